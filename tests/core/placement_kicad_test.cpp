// The checks engine's planners on real boards, with KiCad as the judge: plans
// written back into copies through kicad-core's roads, then checked by
// kicad-cli 10's DRC; distances checked against shapely.
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using edachecks::engine::run;
using trelvo_test::kDemos10;
using trelvo_test::kDemos9;

void require_kicad10() {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(kDemos10)) << "KiCad 10's demos are missing (run scripts/install-deps.sh)";
}

std::map<std::string, int> grown(const json& before, const json& after, const std::set<std::string>& types) {
  return trelvo_test::drc_grown(before, after, types);
}

std::string dump_counts(const std::map<std::string, int>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + std::to_string(v) + " ";
  return s;
}

// ---- fanout ----

TEST(FanoutOnKicad, PlansForLibraryPackagesPassDrc) {
  require_kicad10();
  trelvo_test::TempDir dir("zelk-fanout-");
  const fs::path board = dir.path / "fanout.kicad_pcb";
  const std::vector<trelvo_test::ScratchPart> parts = trelvo_test::fanout_packages();
  const json rules = trelvo_test::fine_pitch_rules();
  trelvo_test::write_scratch_board(board, 4, 100, 70, parts, rules, 0.1);
  const json before = trelvo_test::kicad_drc(board);

  const json snapshot = trelvo_test::engine_board_of(board);
  struct Expect {
    const char* ref;
    const char* package;
    double pitch, via, drill, width;
    const char* style;
  };
  const Expect expected[] = {{"U1", "bga", 0.5, 0.4, 0.2, 0.1, "via-in-pad"},
                             {"U2", "bga", 0.8, 0.45, 0.2, 0.15, "dogbone"},
                             {"U3", "bga", 1.0, 0.6, 0.3, 0.15, "dogbone"},
                             {"U4", "perimeter", 0.5, 0.4, 0.2, 0.1, "stubs"},
                             {"U5", "perimeter", 0.5, 0.4, 0.2, 0.1, "stubs"}};
  json calls = json::array();
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.ref);
    const json plan = run("plan_fanout", {{"board", snapshot},
                                          {"stack", trelvo_test::layer_stack_of(board)},
                                          {"rules", {{{"kind", "clearance"}, {"clearanceMm", 0.1}}}},
                                          {"args", {{"ref", e.ref}}}});
    ASSERT_EQ(plan["success"], true) << plan.dump();
    EXPECT_EQ(plan["package"], e.package);
    EXPECT_EQ(plan["pitchMm"], e.pitch);
    EXPECT_EQ(plan["via"], (json{{"size", e.via}, {"drill", e.drill}}));
    EXPECT_EQ(plan["widthMm"], e.width);
    EXPECT_EQ(plan["style"], e.style);
    EXPECT_EQ(plan["escapeLayer"], "In1.Cu");
    EXPECT_EQ(plan["conflicts"], json::array());
    for (const json& c : plan["calls"]) calls.push_back(c);
  }
  trelvo_test::write_route_calls(board, calls, snapshot);
  const json after = trelvo_test::kicad_drc(board);
  const auto added = grown(before, after,
                           {"clearance", "hole_clearance", "hole_to_hole", "annular_width", "courtyards_overlap",
                            "drill_out_of_range", "via_diameter", "track_width", "shorting_items", "copper_edge_clearance"});
  EXPECT_TRUE(added.empty()) << "new violations: " << dump_counts(added);
  // What the plan adds on purpose: vias and stubs that end on the escape
  // layer wait for the route that continues them.
  std::cout << "[fanout] DRC before: " << dump_counts(trelvo_test::drc_counts(before))
            << "\n[fanout] DRC after:  " << dump_counts(trelvo_test::drc_counts(after)) << "\n";
}

// ---- clearance against shapely ----

std::set<std::pair<std::string, std::string>> pair_set(const json& pairs, double below) {
  std::set<std::pair<std::string, std::string>> out;
  for (const json& p : pairs) {
    const double d = p.is_array() ? p[2].get<double>() : p["distanceMm"].get<double>();
    if (!(d < below)) continue;
    std::string a = p.is_array() ? p[0].get<std::string>() : p["a"].get<std::string>();
    std::string b = p.is_array() ? p[1].get<std::string>() : p["b"].get<std::string>();
    if (b < a) std::swap(a, b);
    out.insert({a, b});
  }
  return out;
}

TEST(ClearanceOnKicad, PairsAgreeWithShapely) {
  require_kicad10();
  trelvo_test::TempDir dir("zelk-clearance-");
  const fs::path script = trelvo_test::source_dir() / "tests/support/clearance_shapely.py";
  struct Case {
    const char* board;
    const char* mode;
    double threshold;
  };
  const Case cases[] = {{"pic_programmer/pic_programmer.kicad_pcb", "courtyard", 1.0},
                        {"pic_programmer/pic_programmer.kicad_pcb", "pads", 1.5},
                        {"stickhub/StickHub.kicad_pcb", "courtyard", 0.5},
                        {"stickhub/StickHub.kicad_pcb", "pads", 0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.mode);
    const json snapshot = trelvo_test::engine_board_of(kDemos10 / c.board);
    const fs::path in = dir.path / "board.json", out = dir.path / "pairs.json";
    trelvo_test::write_file(in, snapshot.dump());
    const trelvo_test::ArgvResult py = trelvo_test::run_argv(
        {"/usr/bin/python3", script.string(), in.string(), c.mode, std::to_string(c.threshold), out.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err << " (python3-shapely comes with scripts/install-deps.sh)";
    const json theirs = json::parse(trelvo_test::read_file(out))["pairs"];
    const json ours = run("check_clearance", {{"board", snapshot},
                                              {"args", {{"mode", c.mode}, {"thresholdMm", c.threshold}, {"maxPairs", 100000}}}});
    ASSERT_EQ(ours["success"], true) << ours.dump();
    ASSERT_FALSE(ours["pairs"].empty()) << "a case that measures nothing shows nothing";
    // The same pairs under the threshold; those shapely puts at it (within
    // 1e-9, the arithmetic's noise on 1e-6 mm coordinates) are not reported.
    const std::set<std::pair<std::string, std::string>> under = pair_set(theirs, c.threshold - 1e-9);
    const std::set<std::pair<std::string, std::string>> mine = pair_set(ours["pairs"], c.threshold + 1);
    EXPECT_EQ(mine, under);
    std::size_t at_threshold = 0;
    for (const auto& p : pair_set(theirs, c.threshold + 1e-9))
      if (!under.count(p)) {
        ++at_threshold;
        EXPECT_FALSE(mine.count(p)) << "reported at the threshold: " << p.first << " / " << p.second;
      }
    std::cout << "[clearance] " << c.board << " " << c.mode << " < " << c.threshold << " mm: " << mine.size()
              << " pairs as shapely; " << at_threshold << " exactly at it, not reported\n";
    // And the distances agree to the reported 0.001 mm.
    std::map<std::pair<std::string, std::string>, double> dist;
    for (const json& t : theirs) {
      std::string a = t[0], b = t[1];
      if (b < a) std::swap(a, b);
      dist[{a, b}] = t[2];
    }
    for (const json& p : ours["pairs"]) {
      std::string a = p["a"], b = p["b"];
      if (b < a) std::swap(a, b);
      const double theirs_d = dist[std::pair{a, b}];
      EXPECT_NEAR(p["distanceMm"].get<double>(), theirs_d, 0.0005 + 1e-9) << a << " / " << b;
    }
  }
}

}  // namespace

namespace {

// ---- placement review against KiCad's courtyard check ----

const fs::path kFeather = kDemos10 / "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb";

std::vector<std::string> item_refs(const json& violation) { return trelvo_test::drc_item_refs(violation); }

TEST(PlacementOnKicad, CourtyardOverlapsAndEdgesAsKicadSeesThem) {
  require_kicad10();
  trelvo_test::TempDir dir("zelk-placement-");
  const fs::path board = trelvo_test::copy_demo_board(kFeather, dir.path);
  // Push parts onto their neighbours, one over the board edge and one off it.
  const json moves = {{{"ref", "C1"}, {"x", 148.9}, {"y", -105.0}, {"rotation", 0}},
                      {{"ref", "C4"}, {"x", 147.7}, {"y", -98.82}, {"rotation", 90}},
                      {{"ref", "R1"}, {"x", 177.3}, {"y", -105}, {"rotation", 0}},
                      {{"ref", "R2"}, {"x", 190}, {"y", -105}, {"rotation", 0}}};
  const json written = trelvo_test::move_footprints_on_file(board, moves);
  ASSERT_EQ(written["success"], true) << written.dump();
  const json drc = trelvo_test::kicad_drc(board);
  std::set<std::vector<std::string>> kicad_pairs;
  for (const json& v : drc["violations"])
    if (v["type"] == "courtyards_overlap") kicad_pairs.insert(item_refs(v));
  ASSERT_FALSE(kicad_pairs.empty()) << "the pushed parts must overlap in KiCad's eyes";

  // Courtyard boxes as bodies and a hair of margin: boxes that cover the
  // courtyards overlap wherever the courtyards do.
  const json review = run("placement_check", {{"board", trelvo_test::engine_board_of(board)},
                                              {"bodies", trelvo_test::courtyard_bodies(board)},
                                              {"args", {{"marginMm", 0.005}}}});
  ASSERT_EQ(review["success"], true) << review.dump();
  std::set<std::vector<std::string>> ours;
  for (const char* key : {"courtyardOverlaps", "stacked"})
    for (const json& o : review[key]) {
      std::vector<std::string> p = o["parts"];
      std::sort(p.begin(), p.end());
      ours.insert(p);
    }
  for (const auto& p : kicad_pairs) {
    ASSERT_EQ(p.size(), 2u) << "unreadable DRC items";
    EXPECT_TRUE(ours.count(p)) << "KiCad's courtyard overlap " << p[0] << " / " << p[1] << " is not among the findings";
  }
  // The demo's connectors hang over the edge on purpose; the pushed parts join them.
  const json& edges = review["offOrOverEdge"];
  EXPECT_NE(std::find(edges.begin(), edges.end(), json{{"ref", "R1"}, {"where", "over the board edge"}}), edges.end())
      << edges.dump();
  EXPECT_NE(std::find(edges.begin(), edges.end(), json{{"ref", "R2"}, {"where", "off the board"}}), edges.end())
      << edges.dump();
  std::cout << "[placement] KiCad courtyard overlaps " << kicad_pairs.size() << ", ours " << ours.size() << "\n";
}

// ---- decoupling placement written back ----

TEST(DecouplingOnKicad, PlannedMovesLoadWithoutNewCourtyardOverlaps) {
  require_kicad10();
  trelvo_test::TempDir dir("zelk-decoupling-");
  const fs::path board = trelvo_test::copy_demo_board(kFeather, dir.path);
  const json original = trelvo_test::engine_board_of(board);
  const json before = trelvo_test::kicad_drc(board);
  // Courtyards as bodies keep the planned caps' courtyards apart, as KiCad checks them.
  const json bodies = trelvo_test::courtyard_bodies(board);
  const json first = run("place_decoupling", {{"board", original}, {"bodies", bodies}, {"args", {{"ic", "U2"}}}});
  ASSERT_EQ(first["success"], true) << first.dump();
  json caps = json::array(), away = json::array();
  std::set<std::string> nets;
  for (const json& net : first["icPowerNets"]) nets.insert(net.get<std::string>());
  for (const json& p : first["placements"]) {
    caps.push_back(p["cap"]);
    // Off to the right of the board, in a row.
    away.push_back({{"ref", p["cap"]}, {"x", 185.0 + 3 * static_cast<double>(away.size())}, {"y", -100.0}, {"rotation", 0}});
  }
  ASSERT_GE(caps.size(), 4u);
  ASSERT_EQ(trelvo_test::move_footprints_on_file(board, away)["success"], true);
  const json moved_away = trelvo_test::engine_board_of(board);

  const json plan = run("place_decoupling", {{"board", moved_away},
                                             {"bodies", trelvo_test::courtyard_bodies(board)},
                                             {"args", {{"ic", "U2"}, {"caps", caps}}}});
  ASSERT_EQ(plan["success"], true) << plan.dump();
  // A cap whose pin's side is full stays where it was and is reported.
  for (const json& s : plan["skipped"]) EXPECT_EQ(s["why"], "no_free_spot") << s.dump();
  EXPECT_EQ(plan["validation"]["ok"], true) << plan["validation"].dump();
  const json written = trelvo_test::move_footprints_on_file(board, plan["moveArgs"]["parts"]);
  ASSERT_EQ(written["success"], true) << written.dump();
  EXPECT_EQ(written["verified"], true) << written.dump();
  const json after = trelvo_test::kicad_drc(board);
  const auto added = grown(before, after, {"courtyards_overlap", "malformed_courtyard", "copper_edge_clearance"});
  EXPECT_TRUE(added.empty()) << "new violations: " << dump_counts(added);

  auto supply = [&](const std::string& net) { return nets.count(net) > 0; };
  const double was = trelvo_test::ratsnest_total(original, supply);
  const double start = trelvo_test::ratsnest_total(moved_away, supply);
  const double planned = trelvo_test::ratsnest_total(trelvo_test::engine_board_of(board), supply);
  EXPECT_LT(planned, start);
  std::cout << "[decoupling] U2 supply ratsnest: original " << was << " mm, moved away " << start << " mm, planned "
            << planned << " mm (" << planned / was << " x original)\n";
}

}  // namespace

namespace {

// ---- free space, orientation and designators written back ----

TEST(FindSpaceOnKicad, SpotsTakeNewFootprintsWithoutCourtyardOrEdgeViolations) {
  require_kicad10();
  trelvo_test::TempDir dir("zelk-space-");
  const fs::path board = trelvo_test::copy_demo_board(kFeather, dir.path);
  const json before = trelvo_test::kicad_drc(board);
  const std::vector<double> court = trelvo_test::library_courtyard("Resistor_SMD", "R_0805_2012Metric");
  const double w = court[2] - court[0], h = court[3] - court[1];
  // Spots near three parts in the crowded middle; courtyards as bodies so boxes are courtyards.
  const json input = {{"board", trelvo_test::engine_board_of(board)}, {"bodies", trelvo_test::courtyard_bodies(board)}};
  json spots = json::array();
  for (const char* near : {"U2", "U6", "C18"}) {
    json in = input;
    in["args"] = {{"sizeMm", {w, h}}, {"near", near}, {"count", 1}, {"clearanceMm", 0.1}, {"edgeMm", 0.5}};
    // Spots already taken by an earlier part count as parts: plan on the board as it grows.
    in["board"] = trelvo_test::engine_board_of(board);
    in["bodies"] = trelvo_test::courtyard_bodies(board);
    const json r = run("find_space", in);
    ASSERT_EQ(r["success"], true) << r.dump();
    const json& s = r["spots"][0];
    // The library footprint's origin sits at its courtyard's centre offset.
    const double x = s["x"].get<double>() - (court[0] + court[2]) / 2, y = s["y"].get<double>() - (court[1] + court[3]) / 2;
    const json added = trelvo_test::add_footprint_on_file(board, "Resistor_SMD", "R_0805_2012Metric", x, y, "R");
    ASSERT_EQ(added["success"], true) << added.dump();
    spots.push_back(s);
  }
  const json after = trelvo_test::kicad_drc(board);
  const auto added = grown(before, after, {"courtyards_overlap", "copper_edge_clearance", "edge_clearance",
                                           "silk_edge_clearance"});
  EXPECT_TRUE(added.empty()) << "new violations: " << dump_counts(added) << " spots " << spots.dump();
}

// The video demo's card edge has a slot up from its bottom edge at x 157.226
// to 159.004 (to y 154.94, KiCad's frame). A part searched for over it gets
// spots beside or above the slot, from the engine's tool and from the native
// search alike, on the KiCad 9 and 10 demos.
TEST(FindSpaceOnKicad, NoSpotStandsOverTheVideoCardEdgeSlot) {
  struct Search {
    double w, h, x, y, radius;  // y in KiCad's frame
  } searches[] = {{4, 3, 158.115, 161, 12}, {2.6, 2, 158.115, 154.5, 2}};
  auto over_slot = [](double x0, double x1, double y1_down) { return x0 < 159.004 && x1 > 157.226 && y1_down > 154.94; };
  for (const fs::path& demo : {kDemos9 / "video/video.kicad_pcb", kDemos10 / "video/video.kicad_pcb"}) {
    ASSERT_TRUE(fs::exists(demo)) << demo;
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(demo), demo.string());
    ASSERT_TRUE(pcb);
    ASSERT_FALSE(pcb->outline_loops.empty());
    const json board = trelvo_test::engine_board_of(demo);
    for (const Search& q : searches) {
      SCOPED_TRACE(demo.string() + " at y " + std::to_string(q.y));
      // The engine works in the standard frame (y up).
      const json r = run("find_space", {{"board", board},
                                        {"args", {{"sizeMm", {q.w, q.h}}, {"at", {{"x", q.x}, {"y", -q.y}}},
                                                  {"radiusMm", q.radius}, {"count", 30}, {"copper", false}}}});
      EXPECT_TRUE(r["success"] == true || r["errorCode"] == "no_space") << r.dump();
      for (const json& s : r["spots"]) {
        const json& e = s["extent"];
        EXPECT_FALSE(over_slot(e[0].get<double>(), e[2].get<double>(), -e[1].get<double>())) << "engine: " << s.dump();
      }
      kcore::FindSpaceRequest req;
      req.size = std::pair{q.w, q.h};
      req.at = kcore::geo::Pt{q.x, q.y};
      req.radiusMm = q.radius;
      req.count = 30;
      req.copper = false;
      const json n = *kcore::board_find_space(*pcb, pcb->outline_loops.front(), req);
      for (const json& s : n["spots"]) {
        const json& e = s["extent"];
        EXPECT_FALSE(over_slot(e[0].get<double>(), e[2].get<double>(), e[3].get<double>())) << "native: " << s.dump();
      }
    }
  }
}

TEST(OrientationOnKicad, AdvisedTurnsShortenTheRatsnestAndKeepCourtyardsApart) {
  require_kicad10();
  struct Row {
    const char* name;
    fs::path board;
    bool courtyards;  // hand the courtyards over as bodies
  };
  // pic_programmer's two-pad parts sit close: turns that ignored the
  // neighbours' courtyards added 15 courtyard overlaps there.
  const Row rows[] = {
      {"StickHub, pads only", kDemos10 / "stickhub/StickHub.kicad_pcb", false},
      {"pic_programmer, courtyards as bodies", kDemos10 / "pic_programmer/pic_programmer.kicad_pcb", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    trelvo_test::TempDir dir("zelk-orientation-");
    const fs::path board = trelvo_test::copy_demo_board(r.board, dir.path);
    const json before = trelvo_test::kicad_drc(board);
    const json snapshot = trelvo_test::engine_board_of(board);
    json input = {{"board", snapshot}};
    if (r.courtyards) input["bodies"] = trelvo_test::courtyard_bodies(board);
    const json advice = run("check_orientation", input);
    ASSERT_EQ(advice["success"], true) << advice.dump();
    ASSERT_FALSE(advice["suggestions"].empty()) << advice.dump();
    json moves = json::array();
    for (const json& s : advice["suggestions"])
      for (const json& c : snapshot["components"])
        if (c["ref"] == s["ref"])
          moves.push_back({{"ref", s["ref"]}, {"x", c["x"]}, {"y", c["y"]}, {"rotation", s["suggested"]}});
    ASSERT_EQ(trelvo_test::move_footprints_on_file(board, moves)["success"], true);
    const double was = trelvo_test::ratsnest_total(snapshot);
    const double now = trelvo_test::ratsnest_total(trelvo_test::engine_board_of(board));
    EXPECT_LT(now, was);
    const json after = trelvo_test::kicad_drc(board);
    const auto added = grown(before, after, {"courtyards_overlap"});
    std::string overlaps;
    for (const json& v : after.value("violations", json::array()))
      if (v.value("type", "") == "courtyards_overlap")
        for (const json& item : v.value("items", json::array())) overlaps += item.value("description", "") + "; ";
    EXPECT_TRUE(added.empty()) << "new violations: " << dump_counts(added) << " (" << overlaps << ") after " << moves.dump()
                               << " turns; left out: " << advice.value("collides", json::array()).dump();
    std::cout << "[orientation] " << r.name << ": " << moves.size() << " turns, " << advice.value("collides", json::array()).size()
              << " left out as colliding, ratsnest " << was << " -> " << now << " mm\n";
  }
}

TEST(SilkOnKicad, PlannedDesignatorsAddNoSilkViolations) {
  require_kicad10();
  // StickHub shows its designators (the feather demo hides them all); on
  // video, P8's value stands on the silkscreen where its label would go.
  const fs::path boards[] = {kDemos10 / "stickhub/StickHub.kicad_pcb", kDemos10 / "video/video.kicad_pcb",
                             kDemos9 / "video/video.kicad_pcb"};
  for (const fs::path& demo : boards) {
    SCOPED_TRACE(demo.string());
    trelvo_test::TempDir dir("zelk-silk-");
    const fs::path board = trelvo_test::copy_demo_board(demo, dir.path);
    const json before = trelvo_test::kicad_drc(board);
    const json plan = run("silk_designators", {{"board", trelvo_test::engine_board_of(board)},
                                               {"silk", trelvo_test::silk_state_of(board)},
                                               {"args", {{"size", 0.8}, {"minSize", 0.6}}}});
    ASSERT_EQ(plan["success"], true) << plan.dump();
    ASSERT_FALSE(plan["planned"].empty());
    const json written = trelvo_test::place_designators_on_file(board, plan["applyArgs"]["names"]);
    ASSERT_EQ(written["success"], true) << written.dump();
    const json after = trelvo_test::kicad_drc(board);
    const auto added = grown(before, after, {"silk_over_copper", "silk_overlap", "silk_edge_clearance"});
    std::string where;
    for (const json& v : after.value("violations", json::array()))
      if (v.value("type", "") == "silk_overlap")
        for (const json& item : v.value("items", json::array())) where += item.value("description", "") + "; ";
    EXPECT_TRUE(added.empty()) << "new violations: " << dump_counts(added) << " (" << where << ")";
    std::cout << "[silk] " << demo.filename().string() << ": " << plan["planned"].size() << " planned, "
              << plan["unplaced"].size() << " unplaced; DRC before " << dump_counts(trelvo_test::drc_counts(before))
              << "\n[silk] after " << dump_counts(trelvo_test::drc_counts(after)) << "\n";
  }
}

}  // namespace

namespace {

// ---- net classes over the demos' net names ----

TEST(AutoClassesOnKicad, ClassesAndPairsAcrossTheDemos) {
  require_kicad10();
  struct Expect {
    const char* board;
    json pairs;  // pairs that must be proposed
    json classed;  // {net: class} that must hold
  };
  const Expect demos[] = {
      {"stickhub/StickHub.kicad_pcb",
       {{{"name", "/D"}, {"pos", "/D+"}, {"neg", "/D-"}}, {{"name", "/U1D"}, {"pos", "/U1D+"}, {"neg", "/U1D-"}}},
       {{"+5V", "Power"}, {"+3.3V", "Power"}, {"GND", "GND"}}},
      {"openair-max/One-Air-Max.kicad_pcb",
       {{{"name", "/USB"}, {"pos", "/USB+"}, {"neg", "/USB-"}}, {{"name", "/USB_D"}, {"pos", "/USB_D+"}, {"neg", "/USB_D-"}}},
       {{"/USB_D+", "HighSpeed"}, {"+5VUSB", "Power"}, {"+3V3", "Power"}}},
      {"cm5_minima/CM5_MINIMA_3.kicad_pcb",
       {{{"name", "/CM5/DPHY0_P.C"}, {"pos", "/CM5/DPHY0_P.C_P"}, {"neg", "/CM5/DPHY0_P.C_N"}}},
       {{"+1V8", "Power"}}},
      {"royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb",
       {{{"name", "/DEBUGGER/D"}, {"pos", "/Debugger/D+"}, {"neg", "/Debugger/D-"}}},
       {{"/Debugger/SWD_TRG.SWDCLK", "Clock"}, {"/Debugger/USB.VBUS", "Power"}}},
      {"pic_programmer/pic_programmer.kicad_pcb", json::array(), {{"/pic_sockets/VCC_PIC", nullptr}}},
      {"kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb", json::array(),
       {{"/QSPI_CLK", "HighSpeed"}, {"/CLKMOD0", "Clock"}}},
      {"video/video.kicad_pcb", json::array(), {{"+3.3V", "Power"}}},
  };
  std::cout << "[auto_classes] board: nets GND/Power/HighSpeed/Clock unclassified, pairs\n";
  for (const Expect& e : demos) {
    SCOPED_TRACE(e.board);
    const json snapshot = trelvo_test::engine_board_of(kDemos10 / e.board);
    const json r = run("auto_classes", {{"board", snapshot}});
    ASSERT_EQ(r["success"], true) << r.dump();
    const json& classes = r["proposal"]["classes"];
    auto count = [&](const char* c) { return classes.contains(c) ? classes[c].size() : 0u; };
    std::string pairs;
    for (const json& p : r["proposal"]["pairs"]) pairs += " " + p["name"].get<std::string>();
    std::cout << "[auto_classes] " << e.board << ": " << snapshot["nets"].size() << " nets " << count("GND") << "/"
              << count("Power") << "/" << count("HighSpeed") << "/" << count("Clock") << " "
              << r["proposal"]["unclassified"] << "," << pairs << "\n";
    for (const json& want : e.pairs) {
      const json& got = r["proposal"]["pairs"];
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want.dump() << " in " << got.dump();
    }
    for (const auto& [net, cls] : e.classed.items()) {
      std::string found;
      for (const auto& [name, nets] : classes.items())
        if (std::find(nets.begin(), nets.end(), net) != nets.end()) found = name;
      EXPECT_EQ(found, cls.is_null() ? "" : cls.get<std::string>()) << net;
    }
    // Every proposed pair differs only by a positive and a negative suffix of the table.
    for (const json& p : r["proposal"]["pairs"]) {
      const std::string pos = p["pos"], neg = p["neg"];
      bool matched = false;
      for (const auto& [sp, sn] : {std::pair{"_DP", "_DN"}, {"_DP", "_DM"}, {"DP", "DN"}, {"DP", "DM"}, {"_P", "_N"},
                                   {"+", "-"}, {"P", "N"}}) {
        const std::string a = std::string(sp), b = std::string(sn);
        if (pos.size() > a.size() && neg.size() > b.size() &&
            edachecks::ascii_upper(pos.substr(pos.size() - a.size())) == a &&
            edachecks::ascii_upper(neg.substr(neg.size() - b.size())) == b &&
            edachecks::ascii_upper(pos.substr(0, pos.size() - a.size())) ==
                edachecks::ascii_upper(neg.substr(0, neg.size() - b.size())))
          matched = true;
      }
      EXPECT_TRUE(matched) << p.dump();
    }
  }
}

}  // namespace
