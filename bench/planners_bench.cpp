// The checks engine's placement planners at scale, each against the plain
// all-pairs (or naive) walk that its index replaces, in the same run:
// plan_fanout on the largest BGA of KiCad's library, check_clearance,
// placement_check and find_space on vme-wren (the largest demo). The
// *Quality benchmarks report plan quality as counters: the ratsnest of
// decoupling placements and orientation advice on KiCad's demos.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "bench/bench_files.h"
#include "tests/support/placement_boards.h"
#include "tests/support/test_paths.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/sexpr/span_tree.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placement.h"
#include "zelk-eda-checks/planners/placetools.h"
#include "zelk-eda-checks/planners/space.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using edachecks::PairSearch;

const fs::path kWren = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const fs::path kDemos10 = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos";
const fs::path kBga = "/usr/share/kicad/footprints/Package_BGA.pretty/Xilinx_FFG1926_FFG1927_FFG1928_FFG1930.kicad_mod";

json snapshot_of(const std::string& text, const fs::path& path) {
  auto snap = kcore::read_board_snapshot(text, path.string(), true);
  if (std::holds_alternative<std::string>(snap)) return json();
  return std::get<json>(snap);
}

const json& wren() {
  static const json board = snapshot_of(bench::read_file(kWren), kWren);
  return board;
}

// A 4-layer board holding the 1924-ball BGA, every ball on a net of its own
// and every tenth on GND, with other nets' tracks and vias round it.
const json& bga_input() {
  static const json input = [] {
    const std::string lib = bench::read_file(kBga);
    kcore::Result<std::string> board = kcore::blank_board_template(std::nullopt, 4);
    if (lib.empty() || !board) return json();
    kcore::Result<std::string> fp = kcore::library_instance(lib, "Package_BGA:Xilinx_FFG1926", 50, 50, 0, false, "U1",
                                                            std::nullopt, 4);
    if (!fp) return json();
    kcore::Result<kcore::SpanDoc> tree = kcore::parse_span_tree(*fp);
    std::vector<kcore::TextEdit> edits;
    int n = 0;
    for (const kcore::SpanNode* pad : kcore::span_children_named(tree->children(), "pad")) {
      const std::string name(kcore::span_text_at(pad->children(), 1).value_or(""));
      const std::string net = ++n % 10 == 0 ? "GND" : "U1_" + name;
      edits.push_back({pad->end - 1, pad->end - 1, " (net " + kcore::json_string_literal(net) + ")"});
    }
    const std::string placed = *kcore::apply_text_edits(*fp, std::move(edits));
    std::vector<std::string> items{"\t" + placed};
    // Copper of other nets round the ball field (which spans 28..72 mm), as on a routed board.
    for (int i = 0; i < 400; ++i) {
      const double t = 20 + (i % 100) * 0.6, off = 4 + (i / 100) * 1.2;
      const bool across = (i / 50) % 2;
      const double x = across ? t : (i % 2 ? 72 + off : 28 - off), y = across ? (i % 2 ? 72 + off : 28 - off) : t;
      const kcore::NetChoice net{std::nullopt, "N" + std::to_string(i % 7), true};
      items.push_back(kcore::segment_sexpr(x, y, across ? x + 0.5 : x, across ? y : y + 0.5, 0.15,
                                           i % 3 ? "F.Cu" : "In1.Cu", net));
      if (i % 4 == 0) items.push_back(kcore::via_sexpr(x, y, 0.6, 0.3, {"F.Cu", "B.Cu"}, net));
    }
    const std::string text = kcore::append_board_items(*board, items);
    json stack = *kcore::read_layer_stack(text);
    return json{{"board", snapshot_of(text, "bga.kicad_pcb")}, {"stack", stack}, {"args", {{"ref", "U1"}}}};
  }();
  return input;
}

void BM_FanoutLargestBga(benchmark::State& state, PairSearch search) {
  const json& input = bga_input();
  if (input.is_null()) return state.SkipWithError("kicad-footprints' Xilinx_FFG1926 is missing");
  json plan;
  for (auto _ : state) {
    plan = edachecks::plan_fanout_with(input, search);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["balls"] = plan.value("padCount", 0);
  state.counters["vias"] = plan.value("viaCount", 0);
  state.counters["conflicts"] = static_cast<double>(plan["conflicts"].size());
}
BENCHMARK_CAPTURE(BM_FanoutLargestBga, indexed, PairSearch::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanoutLargestBga, all_pairs, PairSearch::AllPairs)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ClearanceWren(benchmark::State& state, const char* mode, PairSearch search) {
  if (wren().is_null()) return state.SkipWithError("vme-wren is missing: install the KiCad demos");
  const json input = {{"board", wren()}, {"args", {{"mode", mode}}}};
  json r;
  for (auto _ : state) {
    r = edachecks::check_clearance_with(input, search);
    benchmark::DoNotOptimize(r);
  }
  state.counters["pairsChecked"] = r.value("pairsChecked", 0.0);
  state.counters["violations"] = r.value("violationCount", 0.0);
}
BENCHMARK_CAPTURE(BM_ClearanceWren, courtyard_indexed, "courtyard", PairSearch::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClearanceWren, courtyard_all_pairs, "courtyard", PairSearch::AllPairs)
    ->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ClearanceWren, pads_indexed, "pads", PairSearch::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClearanceWren, pads_all_pairs, "pads", PairSearch::AllPairs)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlacementCheckWren(benchmark::State& state, PairSearch search) {
  if (wren().is_null()) return state.SkipWithError("vme-wren is missing: install the KiCad demos");
  const json input = {{"board", wren()}};
  json r;
  for (auto _ : state) {
    r = edachecks::placement_check_with(input, search);
    benchmark::DoNotOptimize(r);
  }
  state.counters["parts"] = r.value("parts", 0.0);
  state.counters["overlaps"] = static_cast<double>(r["courtyardOverlaps"].size());
}
BENCHMARK_CAPTURE(BM_PlacementCheckWren, indexed, PairSearch::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlacementCheckWren, all_pairs, PairSearch::AllPairs)->Unit(benchmark::kMillisecond)->Iterations(2);

// The courtyard pass of placement_check alone: same-side part boxes that come
// within twice the margin, through the box index or every pair.
void BM_PartPairsWren(benchmark::State& state, PairSearch search) {
  if (wren().is_null()) return state.SkipWithError("vme-wren is missing: install the KiCad demos");
  std::vector<edachecks::Box> boxes;
  for (const auto& [ref, part] : edachecks::part_shapes(wren(), {})) boxes.push_back(part.box);
  std::size_t pairs = 0;
  for (auto _ : state) {
    pairs = edachecks::close_box_pairs(boxes, 0.2, search).size();
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["parts"] = static_cast<double>(boxes.size());
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK_CAPTURE(BM_PartPairsWren, indexed, PairSearch::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PartPairsWren, all_pairs, PairSearch::AllPairs)->Unit(benchmark::kMillisecond);

// At the largest radius the search answers: a small part wanted at the
// board's centre, where it must walk far to find its spots.
void BM_FindSpaceWren(benchmark::State& state, PairSearch search) {
  if (wren().is_null()) return state.SkipWithError("vme-wren is missing: install the KiCad demos");
  const std::optional<edachecks::Box> box = edachecks::outline_bbox(wren());
  const json at = {{"x", (box->min_x + box->max_x) / 2}, {"y", (box->min_y + box->max_y) / 2}};
  const json input = {{"board", wren()},
                      {"args", {{"sizeMm", {6, 6}}, {"at", at}, {"radiusMm", edachecks::kFindSpaceMaxRadiusMm},
                                {"count", 20}}}};
  json r;
  for (auto _ : state) {
    r = edachecks::find_space_with(input, search);
    benchmark::DoNotOptimize(r);
  }
  if (r["success"] != true) return state.SkipWithError(r.dump().c_str());
  state.counters["spots"] = static_cast<double>(r.value("spots", json::array()).size());
  state.counters["farthestMm"] = r["spots"].empty() ? 0.0 : r["spots"].back()["distanceMm"].get<double>();
}
BENCHMARK_CAPTURE(BM_FindSpaceWren, indexed, PairSearch::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindSpaceWren, naive, PairSearch::AllPairs)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- plan quality on KiCad's demos (one pass each; the figures are the counters) ----

// An IC's decoupling caps moved off the board on a copy, planned back with
// the courtyards as bodies, the moves written with the closed-board road:
// the ratsnest of the IC's supply nets against the demo's own placement.
void BM_DecouplingQuality(benchmark::State& state, const char* demo, const char* ic) {
  const fs::path src = kDemos10 / demo;
  if (!fs::exists(src)) return state.SkipWithError("KiCad 10's demos are missing");
  for (auto _ : state) {
    trelvo_test::TempDir dir("zelk-bench-decoupling-");
    const fs::path board = trelvo_test::copy_demo_board(src, dir.path);
    const json original = trelvo_test::engine_board_of(board);
    const json first = edachecks::engine::run(
        "place_decoupling", {{"board", original}, {"bodies", trelvo_test::courtyard_bodies(board)}, {"args", {{"ic", ic}}}});
    if (first["success"] != true) return state.SkipWithError(first.dump().c_str());
    json caps = json::array(), away = json::array();
    std::set<std::string> nets;
    // The caps the default places on the demo as it stands are moved away.
    for (const json& p : first.value("placements", json::array())) caps.push_back(p["cap"]);
    for (const json& net : first["icPowerNets"]) nets.insert(net.get<std::string>());
    const std::optional<edachecks::Box> box = edachecks::outline_bbox(original);
    for (const json& c : caps)
      away.push_back({{"ref", c}, {"x", box->max_x + 10 + 3 * static_cast<double>(away.size())}, {"y", box->min_y},
                      {"rotation", 0}});
    trelvo_test::move_footprints_on_file(board, away);
    const json start = trelvo_test::engine_board_of(board);
    const json plan = edachecks::engine::run("place_decoupling", {{"board", start},
                                                                  {"bodies", trelvo_test::courtyard_bodies(board)},
                                                                  {"args", {{"ic", ic}, {"caps", caps}}}});
    if (plan["success"] != true) return state.SkipWithError(plan.dump().c_str());
    trelvo_test::move_footprints_on_file(board, plan["moveArgs"]["parts"]);
    auto supply = [&](const std::string& net) { return nets.count(net) > 0; };
    const double was = trelvo_test::ratsnest_total(original, supply);
    const double away_mm = trelvo_test::ratsnest_total(start, supply);
    const double planned = trelvo_test::ratsnest_total(trelvo_test::engine_board_of(board), supply);
    state.counters["caps"] = static_cast<double>(caps.size());
    state.counters["placed"] = static_cast<double>(plan["placements"].size());
    state.counters["originalMm"] = was;
    state.counters["awayMm"] = away_mm;
    state.counters["plannedMm"] = planned;
    state.counters["vsOriginal"] = planned / was;
    state.counters["vsAway"] = planned / away_mm;
  }
}
BENCHMARK_CAPTURE(BM_DecouplingQuality, feather_U2, "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb", "U2")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecouplingQuality, stickhub_U1, "stickhub/StickHub.kicad_pcb", "U1")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecouplingQuality, openair_U1, "openair-max/One-Air-Max.kicad_pcb", "U1")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecouplingQuality, coldfire_U102, "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb",
                  "U102")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecouplingQuality, mixer_IC1, "multichannel/multichannel_mixer.kicad_pcb", "IC1")
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// The advised quarter turns of every two-pad part applied on a copy through
// the closed-board road: the whole board's ratsnest before and after.
void BM_OrientationQuality(benchmark::State& state, const char* demo) {
  const fs::path src = kDemos10 / demo;
  if (!fs::exists(src)) return state.SkipWithError("KiCad 10's demos are missing");
  for (auto _ : state) {
    trelvo_test::TempDir dir("zelk-bench-orientation-");
    const fs::path board = trelvo_test::copy_demo_board(src, dir.path);
    const json before = trelvo_test::engine_board_of(board);
    const json advice = edachecks::engine::run("check_orientation", {{"board", before}});
    json moves = json::array();
    for (const json& s : advice["suggestions"])
      for (const json& c : before["components"])
        if (c["ref"] == s["ref"]) moves.push_back({{"ref", s["ref"]}, {"x", c["x"]}, {"y", c["y"]}, {"rotation", s["suggested"]}});
    if (!moves.empty()) trelvo_test::move_footprints_on_file(board, moves);
    const double was = trelvo_test::ratsnest_total(before);
    const double now = trelvo_test::ratsnest_total(trelvo_test::engine_board_of(board));
    state.counters["checked"] = advice.value("checked", 0.0);
    state.counters["turns"] = static_cast<double>(moves.size());
    state.counters["beforeMm"] = was;
    state.counters["afterMm"] = now;
    state.counters["afterVsBefore"] = now / was;
  }
}
BENCHMARK_CAPTURE(BM_OrientationQuality, stickhub, "stickhub/StickHub.kicad_pcb")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrientationQuality, feather, "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrientationQuality, openair, "openair-max/One-Air-Max.kicad_pcb")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrientationQuality, coldfire, "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrientationQuality, tinytapeout, "tiny_tapeout/tinytapeout-demo.kicad_pcb")
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrientationQuality, mixer, "multichannel/multichannel_mixer.kicad_pcb")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
