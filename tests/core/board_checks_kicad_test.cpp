// The engine's board checks on KiCad's demo boards, as the board-check verbs
// feed them (our snapshot, stack-up and pours of the file): measurements
// against KiCad 9's pcbnew, copper shares against kicad-cli 10's own plots,
// return paths over a ground pour with a slot cut by KiCad's own refill, and
// impedance rules that kicad-cli 10's DRC reads.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/png_image.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace board_checks_kicad_test {

using nlohmann::json;
namespace fs = std::filesystem;
using trelvo_test::kCli10;
using trelvo_test::kDemos9;
using trelvo_test::read_file;
using trelvo_test::write_file;

json snapshot_of(const std::string& text, const fs::path& file) {
  auto snap = kcore::read_board_snapshot(text, file.string(), true);
  if (const auto* msg = std::get_if<std::string>(&snap)) {
    ADD_FAILURE() << file << ": " << *msg;
    return json::object();
  }
  return std::get<json>(snap);
}

// The engine input a board-check verb assembles from the board file.
json engine_input(const fs::path& file) {
  const std::string text = read_file(file);
  auto stack = kcore::read_layer_stack(text);
  auto pours = kcore::pour_state(text, false, true);
  EXPECT_TRUE(stack && pours) << file;
  return {{"board", snapshot_of(text, file)}, {"stack", stack ? *stack : json()}, {"pours", pours ? *pours : json()}};
}

// Two places agree when they hold the same keys, texts and points (to 1e-6 mm).
bool same_place(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-6;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_place(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    for (const auto& [key, value] : a.items())
      if (!b.contains(key) || !same_place(value, b[key])) return false;
    return true;
  }
  return a == b;
}

// A hole pair names its two holes in x order; equal x may come either way.
bool same_pair(const json& a, const json& b) {
  return same_place(a, b) || (a.size() == 2 && b.size() == 2 && same_place(a[0], b[1]) && same_place(a[1], b[0]));
}

TEST(EngineBoardChecksOnKicad, MeasurementsAgreeWithPcbnew) {
  const std::vector<fs::path> boards = {kDemos9 / "video/video.kicad_pcb", kDemos9 / "stickhub/StickHub.kicad_pcb",
                                        kDemos9 / "pic_programmer/pic_programmer.kicad_pcb",
                                        kDemos9 / "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb"};
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/fab_measures_pcbnew.py").string()};
  for (const fs::path& b : boards) {
    ASSERT_TRUE(fs::exists(b)) << "KiCad 9's demos are missing (run scripts/install-deps.sh): " << b;
    argv.push_back(b.string());
  }
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {}, 600);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing: " << run.err;
  const json kicad = json::parse(run.out);
  std::size_t compared = 0;
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.filename().string());
    const json measured = edachecks::measure_board(snapshot_of(read_file(b), b));
    const json& want = kicad[b.string()];
    for (const char* key : {"track", "viaDrill", "viaDiameter", "viaAnnularRing", "padHole", "padAnnularRing", "smdPad",
                            "edgeClearance", "holeToHoleVia", "holeToHolePad"}) {
      SCOPED_TRACE(key);
      ASSERT_EQ(measured.contains(key), want.contains(key)) << measured.dump();
      if (!want.contains(key)) continue;
      EXPECT_NEAR(measured[key]["mm"].get<double>(), want[key]["mm"].get<double>(), 0.001 + 1e-9);
      // Equal features are named in the board's order: ours must be one of those pcbnew finds equal.
      const bool pair = std::string_view(key).starts_with("holeToHole");
      const json& ties = want[key]["ties"];
      const bool named = std::any_of(ties.begin(), ties.end(), [&](const json& t) {
        return pair ? same_pair(measured[key]["at"], t) : same_place(measured[key]["at"], t);
      });
      EXPECT_TRUE(named) << "ours " << measured[key]["at"].dump() << "\npcbnew " << ties.dump();
      ++compared;
    }
  }
  std::cout << "[measure] pcbnew agrees on " << compared << " measurements of " << boards.size() << " boards\n";
}

// A fab record that pic_programmer meets, in the shape of the maker's design-rule records.
json roomy_record() {
  return {{"vendor", "ExampleFab"},
          {"process", "standard"},
          {"layerCount", 2},
          {"minTraceWidth", {{"mm", 0.127}}},
          {"minCopperClearance", {{"mm", 0.127}}},
          {"minVia", {{"drillMm", 0.3}, {"padMm", 0.6}}},
          {"annularRing", {{"viaMm", 0.13}}},
          {"minDrill", {{"mm", 0.3}}},
          {"copperToBoardEdge", {{"mm", 0.3}}},
          {"holeToHole", {{"mm", 0.5}}},
          {"maxBoardSize", {{"xMm", 500}, {"yMm", 400}}},
          {"sources", {{{"url", "https://fab.example/capabilities"}, {"dateRead", "2026-01-05"}}}}};
}

TEST(EngineBoardChecksOnKicad, FabCheckOfADemoBoardAgainstRecords) {
  const fs::path file = kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(file)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  json input = engine_input(file);
  input["fab"] = roomy_record();
  input["rules"] = {{{"kind", "clearance"}, {"name", "Net class Default clearance"}, {"clearanceMm", 0.2}}};
  json r = edachecks::engine::run("fab_check", input);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["fits"], true) << r["outsideLimits"].dump();
  EXPECT_EQ(r["notChecked"], json::array());
  EXPECT_EQ(r["fab"]["mismatch"], nullptr);

  // One limit raised past the board at a time: exactly that limit is outside.
  struct Case {
    const char* limit;
    json value;
  };
  const Case cases[] = {{"minTrack", 0.4},          {"minClearance", 0.25},     {"minViaDrill", 0.7},
                        {"minViaDiameter", 1.7},    {"minViaAnnularRing", 0.6}, {"minPadHole", 0.8},
                        {"minPadAnnularRing", 0.3}, {"minSmdPad", 1.2},         {"minEdgeClearance", 1.7},
                        {"minHoleToHoleVia", 2.0},  {"minHoleToHolePad", 1.1},  {"maxDrill", 1.0},
                        {"maxLayers", 1},           {"maxBoardMm", {150, 150}}, {"minBoardMm", {170, 20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    json one = input;
    one["args"] = {{"limits", {{c.limit, c.value}}}};
    r = edachecks::engine::run("fab_check", one);
    ASSERT_EQ(r["outsideLimits"].size(), 1u) << r["outsideLimits"].dump();
    EXPECT_EQ(r["outsideLimits"][0]["limit"], c.limit);
    EXPECT_EQ(r["outsideLimits"][0]["source"]["url"], "https://fab.example/capabilities");
    EXPECT_EQ(r["fits"], false);
  }

  // What the input gives nothing to measure against is listed, not passed.
  json bare = engine_input(file);
  bare.erase("stack");
  bare["args"] = {{"limits", {{"minClearance", 0.1}, {"minSilkText", 0.8}, {"minSilkLine", 0.1}, {"maxLayers", 4}}}};
  r = edachecks::engine::run("fab_check", bare);
  EXPECT_EQ(r["notChecked"], (json{"minClearance", "minSilkText", "minSilkLine", "maxLayers"}));
  EXPECT_EQ(r["fits"], true);

  // A copy with one via's ring thinned to 0.1 mm: the record's ring minimum now fails it, and only it.
  trelvo_test::TempDir tmp("zelk-fab-ring-");
  std::string text = read_file(file);
  const std::size_t via = text.find("(via");
  ASSERT_NE(via, std::string::npos);
  const std::size_t size = text.find("(size 1.6)", via);
  ASSERT_NE(size, std::string::npos);
  text.replace(size, 10, "(size 0.8)");
  const fs::path thin = tmp.path / "thin-ring.kicad_pcb";
  write_file(thin, text);
  json thinned = engine_input(thin);
  thinned["fab"] = roomy_record();
  thinned["rules"] = input["rules"];
  r = edachecks::engine::run("fab_check", thinned);
  ASSERT_EQ(r["outsideLimits"].size(), 1u) << r["outsideLimits"].dump();
  EXPECT_EQ(r["outsideLimits"][0]["limit"], "minViaAnnularRing");
  EXPECT_EQ(r["outsideLimits"][0]["boardMm"], 0.1);
  EXPECT_EQ(r["outsideLimits"][0]["limitMm"], 0.13);
}

// The copper area of a plot rasterised by rsvg-convert at the cell size, in mm².
double plotted_copper_mm2(const fs::path& svg, double cell) {
  const fs::path png = fs::path(svg).replace_extension(".png");
  const std::string dpi = std::to_string(25.4 / cell);
  const trelvo_test::ArgvResult raster = trelvo_test::run_argv(
      {trelvo_test::find_program("rsvg-convert"), "--dpi-x", dpi, "--dpi-y", dpi, "-f", "png", "-o", png.string(), svg.string()});
  EXPECT_EQ(raster.exit_code, 0) << "rsvg-convert is missing or failed: " << raster.err;
  const std::string header = read_file(svg).substr(0, 2000);
  std::smatch m;
  if (!std::regex_search(header, m, std::regex("width=\"([0-9.]+)mm\" height=\"([0-9.]+)mm\""))) {
    ADD_FAILURE() << "no page size in " << svg;
    return 0;
  }
  auto pixels = kcore::decode_png_rgba(read_file(png));
  if (!pixels) {
    ADD_FAILURE() << "rsvg-convert wrote no PNG: " << pixels.error().message;
    return 0;
  }
  std::size_t copper = 0;
  for (std::size_t i = 3; i < pixels->pixels.size(); i += 4) copper += pixels->pixels[i] >= 128;
  const double px_w = std::stod(m[1].str()) / pixels->width, px_h = std::stod(m[2].str()) / pixels->height;
  return static_cast<double>(copper) * px_w * px_h;
}

// kicad-cli 10's plots of the copper layers (no holes, no drawing sheet, the
// board's area as the page), one file per layer in the order given.
std::vector<fs::path> plot_copper_layers(const fs::path& board, const std::vector<std::string>& layers, const fs::path& dir) {
  std::string list;
  for (const std::string& l : layers) list += (list.empty() ? "" : ",") + l;
  const kplat::ChildRun plot = trelvo_test::run_kicad_cli(
      kCli10, {"pcb", "export", "svg", "--mode-multi", "-l", list, "--exclude-drawing-sheet", "--page-size-mode", "2",
               "--black-and-white", "--drill-shape-opt", "0", "-o", dir.string() + "/", board.string()});
  EXPECT_EQ(plot.exit_code, 0) << plot.stderr_text;
  // Files are named after the layers' user names; KiCad reports them in stack order.
  std::vector<fs::path> files;
  const std::regex plotted("Plotted to '([^']+)'");
  for (auto it = std::sregex_iterator(plot.stdout_text.begin(), plot.stdout_text.end(), plotted); it != std::sregex_iterator(); ++it)
    files.emplace_back((*it)[1].str());
  EXPECT_EQ(files.size(), layers.size()) << plot.stdout_text;
  return files;
}

TEST(EngineBoardChecksOnKicad, CopperSharesAgreeWithKicadsPlots) {
  ASSERT_TRUE(fs::exists(kCli10)) << "kicad-cli 10 is missing at " << kCli10 << ": run scripts/install-deps.sh";
  ASSERT_FALSE(trelvo_test::find_program("rsvg-convert").empty()) << "rsvg-convert is missing (librsvg2-bin)";
  constexpr double kCell = 0.1;
  // Points of the board's area: the plots draw copper texts and true round-rect corners the
  // board model does not carry, and the fill takes every cell its span reaches (about one
  // cell more per span and row, which tells most on a small board full of pours).
  constexpr double kTolerancePoints = 2.5;
  trelvo_test::TempDir tmp("zelk-balance-");
  // StickHub's tracks turn in arcs and its outline has round corners.
  for (const char* demo : {"kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb", "stickhub/StickHub.kicad_pcb"}) {
    SCOPED_TRACE(demo);
    const fs::path board = kDemos9 / demo;
    ASSERT_TRUE(fs::exists(board)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
    const fs::path dir = tmp.path / board.stem();
    fs::create_directories(dir);
    fs::copy_file(board, dir / board.filename());
    json input = engine_input(dir / board.filename());
    input["args"] = {{"resolutionMm", kCell}};
    const json r = edachecks::engine::run("copper_balance", input);
    ASSERT_EQ(r["success"], true) << r.dump();
    const double board_mm2 = r["boardMm2"];
    std::vector<std::string> layers;
    for (const json& row : r["layers"]) layers.push_back(row["layer"]);
    const std::vector<fs::path> plots = plot_copper_layers(dir / board.filename(), layers, dir);
    ASSERT_EQ(plots.size(), layers.size());
    std::vector<std::future<double>> areas;
    for (const fs::path& svg : plots) areas.push_back(std::async(std::launch::async, plotted_copper_mm2, svg, kCell));
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const std::string& layer = layers[i];
      const double plotted = areas[i].get();
      const double ours = r["layers"][i]["copperMm2"];
      std::cout << "[balance] " << board.stem().string() << " " << layer << ": ours " << ours << " mm2, kicad-cli "
                << plotted << " mm2 of " << board_mm2 << "\n";
      EXPECT_NEAR(ours / board_mm2 * 100, plotted / board_mm2 * 100, kTolerancePoints) << layer;
    }
  }

  // A plane layer is the whole board: a copy whose In1.Cu KiCad calls a power plane.
  const fs::path video = kDemos9 / "video/video.kicad_pcb";
  std::string text = read_file(video);
  const std::size_t at = text.find("(4 \"In1.Cu\" signal)");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 19, "(4 \"In1.Cu\" power)");
  write_file(tmp.path / "plane.kicad_pcb", text);
  const json r = edachecks::engine::run("copper_balance", engine_input(tmp.path / "plane.kicad_pcb"));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["layers"][1]["plane"], "GND");
  EXPECT_EQ(r["layers"][1]["percent"], 100.0);
  EXPECT_EQ(r["layers"][1]["copperMm2"], r["boardMm2"]);
}

// KiCad refills the board's pours and saves it: the fills the engine reads.
void refill(const fs::path& board) {
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      kCli10, {"pcb", "drc", "--refill-zones", "--save-board", "--format", "json", "-o",
               (board.parent_path() / "drc.json").string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text << run.stdout_text;
}

double distance_to(const json& track, double x, double y) {
  const double ax = track["start"]["x"], ay = track["start"]["y"], bx = track["end"]["x"], by = track["end"]["y"];
  const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
  const double t = l2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / l2, 0.0, 1.0) : 0;
  return std::hypot(x - ax - t * dx, y - ay - t * dy);
}

const json* row_of(const json& reply, const std::string& net, const std::string& layer) {
  for (const json& row : reply["nets"])
    if (row["net"] == net && row["layer"] == layer) return &row;
  return nullptr;
}

TEST(EngineBoardChecksOnKicad, ReturnPathReportsASlotCutUnderATrack) {
  ASSERT_TRUE(fs::exists(kCli10)) << "kicad-cli 10 is missing at " << kCli10 << ": run scripts/install-deps.sh";
  const fs::path demo = kDemos9 / "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir tmp("zelk-return-");
  const fs::path original = tmp.path / "original" / demo.filename(), slotted = tmp.path / "slotted" / demo.filename();
  for (const fs::path& f : {original, slotted}) {
    fs::create_directories(f.parent_path());
    fs::copy_file(demo, f);
  }
  // Both copies refilled by the same KiCad, so that only the slot tells them apart.
  auto first = std::async(std::launch::async, refill, original);
  const std::string text = read_file(demo);
  const json snap = snapshot_of(text, demo);
  const json before_fills = edachecks::engine::run("return_path", engine_input(demo));

  // A long straight F.Cu track over the In1.Cu ground pour, nothing else near its middle.
  const json* chosen = nullptr;
  double mx = 0, my = 0;
  for (const json& t : snap["tracks"]) {
    const double ax = t["start"]["x"], ay = t["start"]["y"], bx = t["end"]["x"], by = t["end"]["y"];
    if (t["layer"] != "F.Cu" || t["net"] == "GND" || std::hypot(bx - ax, by - ay) < 8 || (ax != bx && ay != by)) continue;
    const double x = (ax + bx) / 2, y = (ay + by) / 2;
    bool clear = std::none_of(snap["tracks"].begin(), snap["tracks"].end(),
                              [&](const json& o) { return &o != &t && distance_to(o, x, y) < 3; });
    for (const char* list : {"vias", "pads"})
      for (const json& item : snap[list]) {
        const json& p = item.contains("position") ? item["position"] : item;
        if (std::hypot(p["x"].get<double>() - x, p["y"].get<double>() - y) < 3) clear = false;
      }
    const json* row = row_of(before_fills, t["net"], "F.Cu");
    if (row)
      for (const json& run : (*row)["gapRuns"])
        if (x > run[0].get<double>() - 3 && x < run[2].get<double>() + 3 && y > run[1].get<double>() - 3 &&
            y < run[3].get<double>() + 3)
          clear = false;
    if (!clear) continue;
    chosen = &t, mx = x, my = y;
    break;
  }
  ASSERT_NE(chosen, nullptr) << "no lone track over the ground pour";
  const std::string net = (*chosen)["net"];
  const bool horizontal = (*chosen)["start"]["y"] == (*chosen)["end"]["y"];

  // A 1 mm slot across the track, 3 mm long, kept free of pour on In1.Cu.
  const double along = 0.5, across = 1.5;
  const double x0 = mx - (horizontal ? along : across), x1 = mx + (horizontal ? along : across);
  const double y0 = my - (horizontal ? across : along), y1 = my + (horizontal ? across : along);
  auto xy = [](double x, double y) { return "(xy " + std::to_string(x) + " " + std::to_string(-y) + ")"; };
  const std::string slot =
      "\t(zone (net 0) (net_name \"\") (layer \"In1.Cu\") (uuid \"5a1c0000-0000-4000-8000-000000000001\") (hatch edge 0.5)"
      " (connect_pads (clearance 0)) (min_thickness 0.25) (filled_areas_thickness no)"
      " (keepout (tracks allowed) (vias allowed) (pads allowed) (copperpour not_allowed) (footprints allowed))"
      " (fill (thermal_gap 0.5) (thermal_bridge_width 0.5))"
      " (polygon (pts " + xy(x0, y0) + " " + xy(x1, y0) + " " + xy(x1, y1) + " " + xy(x0, y1) + ")))\n";
  std::string cut = text;
  cut.insert(cut.rfind(')'), slot);
  write_file(slotted, cut);
  refill(slotted);
  first.get();

  const json before = edachecks::engine::run("return_path", engine_input(original));
  const json after = edachecks::engine::run("return_path", engine_input(slotted));
  ASSERT_EQ(before["success"], true) << before.dump();
  ASSERT_EQ(after["success"], true) << after.dump();
  // Every other row stands as it was; the track's own row grows by the slot's width.
  std::map<std::string, double> was, now;
  for (const json& row : before["nets"]) was[row["net"].get<std::string>() + " " + row["layer"].get<std::string>()] = row["unreferencedMm"];
  for (const json& row : after["nets"]) now[row["net"].get<std::string>() + " " + row["layer"].get<std::string>()] = row["unreferencedMm"];
  const std::string key = net + " F.Cu";
  ASSERT_TRUE(now.count(key)) << net << " is not reported after the slot";
  EXPECT_NEAR(now[key] - (was.count(key) ? was[key] : 0), 2 * along, 0.15) << net;
  now.erase(key);
  was.erase(key);
  EXPECT_EQ(now, was);
  const json& row = *row_of(after, net, "F.Cu");
  const auto runs = row["gapRuns"];
  const auto slot_run = std::find_if(runs.begin(), runs.end(), [&](const json& r) {
    return std::fabs((r[0].get<double>() + r[2].get<double>()) / 2 - mx) < 0.1 &&
           std::fabs((r[1].get<double>() + r[3].get<double>()) / 2 - my) < 0.1;
  });
  ASSERT_NE(slot_run, runs.end()) << row.dump();
  const double extent = horizontal ? (*slot_run)[2].get<double>() - (*slot_run)[0].get<double>()
                                   : (*slot_run)[3].get<double>() - (*slot_run)[1].get<double>();
  EXPECT_NEAR(extent, 2 * along - 0.1, 0.15);
  std::cout << "[return path] " << net << " on F.Cu over a 1 mm slot at (" << mx << ", " << my << "); "
            << now.size() << " other rows unchanged\n";

  // The plan pours ground round that run on In1.Cu, where the pour already is.
  const json& fix = after["fix"];
  ASSERT_TRUE(fix.is_object());
  EXPECT_EQ(fix["verb"], "apply_pours");
  const json* patch = nullptr;
  for (std::size_t i = 0; i < fix["closes"].size(); ++i)
    if (fix["closes"][i] == json{{"net", net}, {"layer", "F.Cu"}}) {
      const json& p = fix["args"]["pours"][i];
      if (p["points"][0][0] <= mx && mx <= p["points"][2][0] && p["points"][0][1] <= my && my <= p["points"][2][1]) patch = &p;
    }
  ASSERT_NE(patch, nullptr) << fix.dump();
  EXPECT_EQ((*patch)["layer"], "In1.Cu");
  EXPECT_EQ((*patch)["net"], "GND");
  EXPECT_EQ((*patch)["removeDead"], true);
  EXPECT_TRUE((*patch)["name"].get<std::string>().starts_with("Return " + net + " "));
  for (const json& f : fix["floating"]) EXPECT_NE(f["name"], (*patch)["name"]);
  const json& nets = snap["nets"];
  EXPECT_NE(std::find(nets.begin(), nets.end(), (*patch)["net"]), nets.end());
  const json& pts = (*patch)["points"];
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0][1], pts[1][1]);
  EXPECT_EQ(pts[1][0], pts[2][0]);
  EXPECT_EQ(pts[2][1], pts[3][1]);
  EXPECT_EQ(pts[3][0], pts[0][0]);
}

// One planned rule as the custom-rules verb writes it: its constraints as the
// checks family maps them (a pair rule sizes both the width and the gap).
std::string rule_text(const json& rule) {
  auto mm = [](const json& v) { return edachecks::shortest_number(v.get<double>()) + "mm"; };
  auto constraint = [&](const char* type, const json& min, const json& opt, const json& max) {
    return std::string("\n\t(constraint ") + type + " (min " + mm(min) + ") (opt " + mm(opt) + ") (max " + mm(max) + "))";
  };
  std::string text = "(rule \"" + rule["name"].get<std::string>() + "\"\n\t(layer \"" + rule["layer"].get<std::string>() +
                     "\")\n\t(condition \"" + rule["scope"].get<std::string>() + "\")";
  if (rule["kind"] == "diffpair")
    text += constraint("track_width", rule["minWidth"], rule["width"], rule["maxWidth"]) +
            constraint("diff_pair_gap", rule["minGap"], rule["gap"], rule["maxGap"]);
  else
    text += constraint("track_width", rule["min"], rule["preferred"], rule["max"]);
  return text + ")\n";
}

TEST(EngineBoardChecksOnKicad, ImpedanceRulesAreReadByKicadsDrc) {
  ASSERT_TRUE(fs::exists(kCli10)) << "kicad-cli 10 is missing at " << kCli10 << ": run scripts/install-deps.sh";
  const fs::path demo = kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir tmp("zelk-impedance-");
  struct Plan {
    const char* folder;
    json args;
    const char* kind;
  };
  const Plan plans[] = {
      {"width", json{{"z0", 50}, {"apply", {{"scope", "A.NetClass == 'Default'"}}}}, "width"},
      {"pair", json{{"diff", 90}, {"apply", {{"scope", "A.NetClass == 'Default'"}, {"name", "Pair"}}}}, "diffpair"}};
  std::vector<std::pair<fs::path, json>> boards;
  std::vector<std::future<json>> reports;
  for (const Plan& plan : plans) {
    const fs::path dir = tmp.path / plan.folder;
    fs::create_directories(dir);
    const fs::path board = dir / demo.filename();
    fs::copy_file(demo, board);
    fs::copy_file(fs::path(demo).replace_extension(".kicad_pro"), fs::path(board).replace_extension(".kicad_pro"));
    json input = engine_input(board);
    input["args"] = plan.args;
    const json r = edachecks::engine::run("impedance", input);
    ASSERT_EQ(r["success"], true) << r.dump();
    const json& rules = r["apply"]["rules"];
    ASSERT_EQ(rules.size(), 2u) << r.dump();
    std::string dru = "(version 1)\n";
    for (const json& rule : rules) {
      EXPECT_EQ(rule["kind"], plan.kind);
      dru += rule_text(rule);
    }
    write_file(fs::path(board).replace_extension(".kicad_dru"), dru);
    boards.emplace_back(board, rules);
    reports.push_back(std::async(std::launch::async, [board] {
      const fs::path out = board.parent_path() / "drc.json";
      const kplat::ChildRun run = trelvo_test::run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "-o", out.string(), board.string()});
      EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
      return json::parse(read_file(out), nullptr, false);
    }));
  }
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const json report = reports[i].get();
    ASSERT_TRUE(report.is_object()) << "kicad-cli 10 wrote no DRC report";
    // The board's tracks are far narrower than a 50 ohm line on 1.6 mm: KiCad measures them against each rule by name.
    for (const json& rule : boards[i].second) {
      const std::string named = "rule '" + rule["name"].get<std::string>() + "' min width";
      const bool seen = std::any_of(report["violations"].begin(), report["violations"].end(), [&](const json& v) {
        return v["type"] == "track_width" && v["description"].get<std::string>().find(named) != std::string::npos;
      });
      EXPECT_TRUE(seen) << "KiCad did not apply " << rule.dump();
    }
  }
}

TEST(EngineBoardChecksOnKicad, AnOutlineThatDoesNotCloseHasNoCopperMap) {
  const fs::path demo = kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  std::string text = read_file(demo);
  // Take one Edge.Cuts line out: the outline no longer closes.
  const std::size_t edge = text.find("(layer \"Edge.Cuts\")");
  ASSERT_NE(edge, std::string::npos);
  const std::size_t open = text.rfind("\t(gr_line", edge), close = text.find("\n\t)\n", edge);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
  text.erase(open, close + 3 - open);
  trelvo_test::TempDir tmp("zelk-open-outline-");
  write_file(tmp.path / "open.kicad_pcb", text);
  const json input = engine_input(tmp.path / "open.kicad_pcb");
  ASSERT_TRUE(input["board"].contains("outlineOpenEdges")) << "the copy's outline still closes";
  for (const char* tool : {"copper_balance", "return_path"}) {
    const json r = edachecks::engine::run(tool, input);
    EXPECT_EQ(r, (json{{"success", false}, {"errorCode", "no_outline"}, {"error", "the board has no outline"},
                       {"engine", "zelk-eda-checks 0.24.0"}}))
        << tool;
  }
  // The measurements without an outline: no size and no edge, the rest as before.
  const json m = edachecks::engine::run("fab_check", input)["measured"];
  EXPECT_FALSE(m.contains("boardSize"));
  EXPECT_FALSE(m.contains("edgeClearance"));
  EXPECT_TRUE(m.contains("track"));
}

}  // namespace board_checks_kicad_test
