// The placement measures: footprint boxes, the placement view, courtyard
// collisions, the ratsnest and the reference orders, on small boards written
// here and on KiCad's demos with KiCad 9's pcbnew and kicad-cli 10's DRC as
// the judges.
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/placement/records.h"
#include "kicad-core/sexpr/numbers.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- small boards ----

struct Part {
  std::string ref;
  double x = 0, y = 0, rotation = 0;
  std::vector<std::pair<double, double>> courtyard;  // local polygon; empty: none
  std::string layer = "F.Cu";
  std::string pads;  // pad lists, as written
  bool locked = false;
  bool uuid = true;
};

std::string part_text(const Part& p) {
  std::ostringstream s;
  s << "(footprint \"t:" << p.ref << "\" (layer \"" << p.layer << "\")" << (p.locked ? " (locked yes)" : "");
  if (p.uuid) s << " (uuid \"00000000-0000-0000-0000-" << std::hash<std::string>{}(p.ref) % 1000000000000 << "\")";
  s << " (at " << p.x << " " << p.y << " " << p.rotation << ")";
  s << " (property \"Reference\" \"" << p.ref << "\" (at 0 0 0) (layer \"F.SilkS\"))";
  s << p.pads;
  if (!p.courtyard.empty()) {
    s << " (fp_poly (pts";
    for (auto [x, y] : p.courtyard) s << " (xy " << x << " " << y << ")";
    s << ") (layer \"" << (p.layer == "B.Cu" ? "B.CrtYd" : "F.CrtYd") << "\") (stroke (width 0.05) (type solid)))";
  }
  return s.str() + ")\n";
}

std::string board_text(const std::vector<Part>& parts, bool outline = true) {
  std::string s =
      "(kicad_pcb (version 20240108) (generator \"test\")\n(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) "
      "(44 \"Edge.Cuts\" user) (45 \"F.CrtYd\" user) (46 \"B.CrtYd\" user))\n(net 0 \"\") (net 1 \"N1\") (net 2 \"N2\")\n";
  if (outline) s += "(gr_rect (start 0 0) (end 50 40) (layer \"Edge.Cuts\") (stroke (width 0.1) (type solid)))\n";
  for (const Part& p : parts) s += part_text(p);
  return s + ")\n";
}

kcore::Pcb board(const std::vector<Part>& parts, bool outline = true) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(board_text(parts, outline), "test.kicad_pcb");
  if (!pcb) throw std::runtime_error(pcb.error().message);
  return std::move(*pcb);
}

std::vector<std::pair<double, double>> rect(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}
// An L: a bar along the top and a column down the left, 4 mm each way, 1 mm thick.
const std::vector<std::pair<double, double>> kEll = {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}};
// The L turned half a turn, fitted into kEll's notch with 0.5 mm to spare.
const std::vector<std::pair<double, double>> kEllTurned = {{5, 5}, {1.5, 5}, {1.5, 3.5}, {3.5, 3.5}, {3.5, 1.5}, {5, 1.5}};

std::string pad(const std::string& n, double x, double y, double w, double h, double rot = 0, int net = 0) {
  std::ostringstream s;
  s << " (pad \"" << n << "\" smd rect (at " << x << " " << y << " " << rot << ") (size " << w << " " << h
    << ") (layers \"F.Cu\")" << (net ? " (net " + std::to_string(net) + " \"N" + std::to_string(net) + "\")" : "")
    << ")";
  return s.str();
}

std::set<std::string> pair_keys(const std::vector<kcore::OverlapPair>& pairs) {
  std::set<std::string> out;
  for (const auto& p : pairs) out.insert(p.a + "/" + p.b);
  return out;
}

// ---- boxes ----

TEST(PlacementMeasures, FootprintBoxesBySource) {
  struct Case {
    const char* what;
    Part part;
    double x, y, rotation;
    kcore::PlaceBox box;
    const char* source;
  } cases[] = {
      {"courtyard turned a quarter", {"A1", 0, 0, 0, rect(-1, -0.5, 1, 0.5)}, 10, 10, 90, {9.5, 9, 10.5, 11}, "courtyard"},
      {"courtyard at another pose than its own", {"A1", 3, 3, 0, rect(-1, -0.5, 1, 0.5)}, 20, 5, 0, {19, 4.5, 21, 5.5}, "courtyard"},
      {"pads turned with the footprint, plus 0.25", {"A1", 0, 0, 45, {}, "F.Cu", pad("1", 0, 0, 2, 1, 45)}, 10, 10, 45,
       {8.689, 8.689, 11.311, 11.311}, "pads+0.25mm"},
      {"two pads, no courtyard", {"A1", 0, 0, 0, {}, "F.Cu", pad("1", -1, 0, 1, 1) + pad("2", 1, 0, 1, 1)}, 5, 5, 0,
       {3.25, 4.25, 6.75, 5.75}, "pads+0.25mm"},
      {"nothing but a position", {"A1"}, 10, 10, 0, {9.5, 9.5, 10.5, 10.5}, "position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kcore::Pcb pcb = board({c.part});
    const kcore::FootprintBox fb = kcore::footprint_box(pcb.footprints[0], c.x, c.y, c.rotation);
    EXPECT_EQ(fb.source, c.source);
    EXPECT_NEAR(fb.box.minX, c.box.minX, 1e-9);
    EXPECT_NEAR(fb.box.minY, c.box.minY, 1e-9);
    EXPECT_NEAR(fb.box.maxX, c.box.maxX, 1e-9);
    EXPECT_NEAR(fb.box.maxY, c.box.maxY, 1e-9);
  }
}

TEST(PlacementMeasures, CourtyardCollisionsTouchingInterlockingNesting) {
  struct Case {
    const char* what;
    std::vector<Part> parts;
    std::set<std::string> pairs;
  } cases[] = {
      {"interlocking Ls whose boxes overlap", {{"U1", 10, 10, 0, kEll}, {"U2", 10, 10, 0, kEllTurned}}, {}},
      {"an L wholly inside a square (nesting)", {{"U1", 10, 10, 0, kEll}, {"U2", 9, 9, 0, rect(0, 0, 8, 8)}}, {"U1/U2"}},
      {"a square fitted exactly into the L's notch", {{"U1", 10, 10, 0, kEll}, {"U2", 11, 11, 0, rect(0, 0, 3, 3)}}, {}},
      {"squares sharing an edge", {{"R1", 10, 10, 0, rect(0, 0, 2, 2)}, {"R2", 12, 10, 0, rect(0, 0, 2, 2)}}, {}},
      {"crossing squares", {{"R10", 10, 10, 0, rect(0, 0, 2, 2)}, {"R2", 11, 11, 0, rect(0, 0, 2, 2)}}, {"R2/R10"}},
      {"the same place on both sides",
       {{"R1", 10, 10, 0, rect(0, 0, 2, 2)}, {"R2", 10, 10, 0, rect(0, 0, 2, 2), "B.Cu"}}, {}},
      {"a pad-only part over a courtyard (box decides)",
       {{"R1", 10, 10, 0, rect(0, 0, 2, 2)}, {"C1", 11, 11, 0, {}, "F.Cu", pad("1", 0, 0, 1, 1)}}, {"C1/R1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kcore::PlacementView view = kcore::placement_view(board(c.parts));
    const auto found = kcore::find_courtyard_overlaps(view.footprints);
    EXPECT_EQ(pair_keys(found), c.pairs);
    EXPECT_EQ(pair_keys(kcore::find_courtyard_overlaps_all_pairs(view.footprints)), c.pairs);
  }
}

TEST(PlacementMeasures, ViewRecordsStateAndValidation) {
  // R1 inside, R2 parked to the right, R3 above the board, two colliding on the back.
  const kcore::Pcb pcb = board({{"R1", 10, 10, 0, rect(-1, -1, 1, 1), "F.Cu", pad("1", 0, 0, 1, 1, 0, 1)},
                                {"R2", 60, 10, 0, rect(-1, -1, 1, 1), "F.Cu", pad("1", 0, 0, 1, 1, 0, 1)},
                                {"R3", 10, -5, 0, rect(-1, -1, 1, 1), "F.Cu", pad("1", 0, 0, 1, 1, 0, 2)},
                                {"C1", 20, 20, 0, {}, "B.Cu", pad("1", 0, 0, 1, 1, 0, 1)},
                                {"C2", 20.5, 20, 0, {}, "B.Cu"}});
  const json state = kcore::placement_state_record(pcb, false);
  EXPECT_EQ(state["outline"], json({{"minX", 0}, {"minY", 0}, {"maxX", 50}, {"maxY", 40}}));
  EXPECT_EQ(state["outsideOutline"], json({"R2", "R3"}));
  EXPECT_EQ(state["parked"], json({"R2"}));
  EXPECT_EQ(state["courtyardOverlapCount"], 1);
  EXPECT_EQ(state["padNetsOmitted"], false);
  EXPECT_EQ(state["footprints"][0]["pads"], json::parse(R"([{"pad":"1","net":"N1"}])"));
  // N1 has three pads (R1, R2, C1), N2 one: the larger net first, a lone pad costs nothing.
  EXPECT_EQ(state["nets"][0]["name"], "N1");
  EXPECT_EQ(state["nets"][0]["refs"], json({"C1", "R1", "R2"}));
  EXPECT_EQ(state["nets"][1], json::parse(R"({"name":"N2","padCount":1,"refs":["R3"],"mstLengthMm":0})"));
  EXPECT_NEAR(state["ratsnest"]["totalMm"].get<double>(), std::hypot(10, 10) + std::hypot(40, 10), 1e-3);
  const json valid = kcore::placement_validation_record(pcb);
  EXPECT_EQ(valid["courtyardOverlaps"], json::parse(R"([{"a":"C1","b":"C2","side":"B.Cu"}])"));
  EXPECT_EQ(valid["withoutCourtyard"], json({"C1", "C2"}));
  EXPECT_EQ(valid["placed"], false);
  // Without an outline nothing is outside and insideness is unknown.
  const json bare = kcore::placement_validation_record(board({{"R1", 10, 10, 0, rect(-1, -1, 1, 1)}}, false));
  EXPECT_EQ(bare["outline"], nullptr);
  EXPECT_EQ(bare["placed"], true);
  EXPECT_EQ(kcore::placement_state_record(board({{"R1", 10, 10}}, false), false)["footprints"][0]["insideOutline"], nullptr);
}

TEST(PlacementMeasures, PadListsAboveTwoHundredFootprints) {
  for (const auto& [count, detail, listed] : {std::tuple{200, false, true}, {201, false, false}, {201, true, true}}) {
    std::vector<Part> parts;
    for (int i = 0; i < count; ++i)
      parts.push_back({"R" + std::to_string(i + 1), 1.0 + (i % 20) * 2, 1.0 + (i / 20) * 2, 0, {}, "F.Cu", pad("1", 0, 0, 0.5, 0.5)});
    const json state = kcore::placement_state_record(board(parts), detail);
    SCOPED_TRACE(std::to_string(count) + (detail ? " detail" : ""));
    EXPECT_EQ(state["padNetsOmitted"], !listed);
    EXPECT_EQ(state["footprints"][count - 1].contains("pads"), listed);
  }
}

TEST(PlacementMeasures, DrcSummaryKeepsPlacementTypes) {
  const json summary = {{"source", "kicad-cli"}, {"errors", 2}, {"warnings", 2},
                        {"violations", {{{"type", "silk_overlap"}, {"severity", "warning"}},
                                        {{"type", "unconnected_items"}, {"severity", "error"}},
                                        {{"type", "courtyards_overlap"}, {"severity", "error"}},
                                        {{"type", 7}, {"severity", "error"}}}},
                        {"violationReportMayBeTruncated", true}};
  const json s = kcore::placement_drc_summary(summary);
  EXPECT_EQ(s["placementViolationCount"], 2);
  EXPECT_EQ(s["placementErrors"], 1);
  EXPECT_EQ(s["otherViolationCount"], 2);
  EXPECT_EQ(s["placementClean"], false);
  EXPECT_EQ(s["unconnected"], 0);
  EXPECT_EQ(s["placementTypes"].size(), 14u);
  EXPECT_EQ(s["violationReportMayBeTruncated"], true);
  EXPECT_FALSE(s.contains("unconnectedCountIsLowerBound"));
  const json warn_only = kcore::placement_drc_summary({{"violations", {{{"type", "silk_overlap"}, {"severity", "warning"}}}}});
  EXPECT_EQ(warn_only["placementClean"], true);
  EXPECT_EQ(kcore::placement_drc_summary(json("junk"))["placementViolationCount"], 0);
}

TEST(PlacementMeasures, ReferenceOrdersAndSpans) {
  struct Case {
    const char* a;
    const char* b;
    bool reference_before, record_before;
  } cases[] = {
      {"R2", "R10", true, true},   {"R10", "R2", false, false}, {"c2", "C2", false, false}, {"C2", "c2", false, false},
      {"TP", "TP1", true, true},   {"U3A", "U3a", true, false}, {"U3a", "U3A", false, false}, {"r1", "R01", false, false},
      {"C9", "D1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(kcore::reference_before(c.a, c.b), c.reference_before);
    EXPECT_EQ(kcore::designator_record_order(c.a, c.b), c.record_before);
  }
  std::vector<std::string> refs = {"C10", "c2", "C2", "C1", "R1"};
  kcore::sort_references(refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"C1", "c2", "C2", "C10", "R1"}));  // stable on ties
  using S = kcore::SpanRecord;
  std::vector<S> spans = {S{{{0, 0}}, std::nullopt}, S{{{0, 0}}, {{3, 4}}}, S{{{1, 1}}, {{1, 1}}}, S{{{0, 0}}, {{0, 6}}}};
  std::stable_sort(spans.begin(), spans.end(), kcore::longest_span_first);
  EXPECT_EQ(kcore::span_length(spans[0]), 6);
  EXPECT_EQ(kcore::span_length(spans[1]), 5);
  EXPECT_FALSE(spans[2].end.has_value());  // the zero-length ones keep their order
}

// ---- the move plan ----

kcore::MoveTarget to(const std::string& ref, double x, double y, std::optional<double> rot = std::nullopt,
                     std::optional<std::string> side = std::nullopt) {
  kcore::MoveTarget t;
  t.ref = ref;
  t.x = x;
  t.y = y;
  if (rot) t.rotation = *rot;
  if (side) t.side = *side;
  return t;
}

TEST(PlacementMoves, RefusalsInOrder) {
  const kcore::Pcb pcb = board({{"U1", 10, 10, 0, rect(-1, -1, 1, 1)},
                                {"R1", 20, 10, 0, rect(-1, -1, 1, 1)},
                                {"L1", 30, 10, 0, rect(-1, -1, 1, 1), "F.Cu", "", true},
                                {"N1", 30, 30, 0, rect(-1, -1, 1, 1), "F.Cu", "", false, false},
                                {"B1", 40, 30, 0, rect(-1, -1, 1, 1), "B.Cu"}});
  struct Case {
    const char* what;
    std::vector<kcore::MoveTarget> moves;
    const char* code;
  } cases[] = {
      {"no ref", {kcore::MoveTarget{}}, "missing_ref"},
      {"unknown before duplicate", {to("U1", 5, 5), to("X9", 5, 5)}, "unknown_footprint"},
      {"the same part twice, any case", {to("U1", 5, 5), to("u1", 6, 6)}, "invalid_refs"},
      {"without a uuid", {to("N1", 5, 5)}, "footprint_without_uuid"},
      {"locked before bad geometry", {to("L1", 5, 5)}, "footprint_locked"},
      {"geometry before side", {to("U1", 5000, 5, std::nullopt, "B.Cu")}, "invalid_geometry"},
      {"a flip", {to("U1", 5, 5, std::nullopt, "B.Cu")}, "side_change_not_supported"},
      {"overlap before outline", {to("U1", 30.5, 10), to("R1", 60, 10)}, "courtyard_overlap"},
      {"off the board", {to("R1", 60, 10)}, "outside_outline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcore::MoveRequest request;
    std::vector<kcore::MoveTarget> moves = c.moves;
    if (std::string(c.what).find("geometry") != std::string::npos)
      moves[0].x = kcore::with_detail(kcore::core_error("invalid_geometry", "x is outside the supported board range"), "mutated", false);
    request.moves = moves;
    kcore::Result<kcore::MovePlan> plan = kcore::move_footprints_checked(pcb, request);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, c.code) << plan.error().message;
  }
  // A moved part onto an unmoved one names it; two moved parts onto each other name none.
  kcore::MoveRequest onto;
  onto.moves = std::vector{to("U1", 20.5, 10)};
  kcore::Result<kcore::MovePlan> refused = kcore::move_footprints_checked(pcb, onto);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The requested position collides with 1 other footprint(s); nothing was moved");
  EXPECT_EQ(refused.error().detail_or_empty()["offendingRefs"], json({"R1"}));
  onto.moves = std::vector{to("U1", 15, 20), to("R1", 15.5, 20)};
  refused = kcore::move_footprints_checked(pcb, onto);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The requested position collides with 0 other footprint(s); nothing was moved");
  EXPECT_EQ(refused.error().detail_or_empty()["offendingRefs"], json::array());
  // Onto a part of the other side is no collision; switches let the rest through.
  onto.moves = std::vector{to("u1", 40, 30, 270.0)};
  kcore::Result<kcore::MovePlan> plan = kcore::move_footprints_checked(pcb, onto);
  ASSERT_TRUE(plan) << plan.error().message;
  const json report = kcore::move_report(*plan);
  EXPECT_EQ(report["movedRefs"], json({"U1"}));
  EXPECT_EQ(report["moves"][0]["after"]["rotation"], -90);
  EXPECT_EQ(report["checks"]["ok"], true);
  onto.moves = std::vector{to("R1", 60, 10), to("L1", 20, 10)};
  onto.allowOutside = onto.allowLocked = true;
  plan = kcore::move_footprints_checked(pcb, onto);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(kcore::move_report(*plan)["checks"]["outsideOutline"], json({"R1"}));
  EXPECT_EQ(kcore::move_report(*plan)["checks"]["ok"], false);
}

TEST(PlacementMoves, UndoLabels) {
  EXPECT_EQ(kcore::move_undo_label({"R1"}), "Zelk: place R1");
  EXPECT_EQ(kcore::move_undo_label({"R10", "R2"}), "Zelk: place R2, R10");
  EXPECT_EQ(kcore::move_undo_label({"U1", "C3", "R10", "R2"}), "Zelk: place C3, R2, R10, U1");
  EXPECT_EQ(kcore::move_undo_label({"C1", "C2", "C10", "C3", "R1"}), "Zelk: place 5 footprints (C1, C2, C3, ...)");
}

// ---- KiCad as the judge ----

// Every KiCad 9 demo board but the 70 MB one.
std::vector<fs::path> demo_boards9() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(trelvo_test::kDemos9))
    if (e.path().extension() == ".kicad_pcb" && e.path().filename() != "vme-wren.kicad_pcb") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlacementOnKicad9, ViewAndRatsnestAgreeWithPcbnew) {
  ASSERT_TRUE(fs::exists(trelvo_test::kDemos9)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  const std::vector<fs::path> boards = demo_boards9();
  ASSERT_GE(boards.size(), 10u);
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/placement_pcbnew.py").string()};
  for (const fs::path& b : boards) argv.push_back(b.string());
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {}, 300);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew or networkx is missing: " << run.err;
  const json facts = json::parse(run.out);
  std::size_t footprints = 0, pads = 0, nets = 0, courtyards = 0;
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.string());
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(b), b.string());
    ASSERT_TRUE(pcb);
    const json& want = facts[b.string()];
    const kcore::PlacementView view = kcore::placement_view(*pcb);
    ASSERT_EQ(view.footprints.size(), want["footprints"].size());
    std::map<std::string, std::vector<const kcore::PlacedPad*>> by_ref;
    const std::vector<kcore::PlacedPad> placed = kcore::collect_board_pads(*pcb);
    std::vector<std::size_t> first_pad(view.footprints.size() + 1, 0);
    for (std::size_t i = 0, k = 0; i < pcb->footprints.size(); ++i) {
      const kcore::PlacementFootprint& f = view.footprints[i];
      const json& w = want["footprints"][i];
      SCOPED_TRACE(f.ref);
      EXPECT_EQ(f.ref, w["ref"]);
      EXPECT_NEAR(f.x, w["x"].get<double>() / 1e6, 1e-6);
      EXPECT_NEAR(f.y, w["y"].get<double>() / 1e6, 1e-6);
      EXPECT_NEAR(kcore::normalize_angle(f.rotation - w["rotation"].get<double>()), 0, 1e-6);
      EXPECT_EQ(f.side, w["side"]);
      for (const json& p : w["pads"]) {
        ASSERT_LT(k, placed.size());
        EXPECT_EQ(placed[k].number, p[0]);
        EXPECT_NEAR(placed[k].x, p[1].get<double>() / 1e6, 1.0001e-6);
        EXPECT_NEAR(placed[k].y, p[2].get<double>() / 1e6, 1.0001e-6);
        ++k, ++pads;
      }
      if (w["courtyard"].is_array()) {
        ++courtyards;
        EXPECT_EQ(f.courtyardSource, "courtyard");
        EXPECT_NEAR(f.courtyard.minX, w["courtyard"][0].get<double>(), 1e-3 + 1e-9);
        EXPECT_NEAR(f.courtyard.minY, w["courtyard"][1].get<double>(), 1e-3 + 1e-9);
        EXPECT_NEAR(f.courtyard.maxX, w["courtyard"][2].get<double>(), 1e-3 + 1e-9);
        EXPECT_NEAR(f.courtyard.maxY, w["courtyard"][3].get<double>(), 1e-3 + 1e-9);
      }
      ++footprints;
    }
    const kcore::Ratsnest rats = kcore::ratsnest_mst(*pcb);
    std::size_t compared = 0;
    for (const kcore::NetCluster& c : rats.nets) {
      if (!want["mst"].contains(c.name)) continue;  // a net only on pads pcbnew leaves netless
      EXPECT_NEAR(c.mstLengthMm, want["mst"][c.name].get<double>(), 5e-4 + 1e-9) << c.name;
      ++compared, ++nets;
    }
    EXPECT_EQ(compared, want["mst"].size());
  }
  std::cout << "[placement] pcbnew agrees on " << boards.size() << " boards: " << footprints << " footprints, "
            << courtyards << " courtyards, " << pads << " pads, " << nets << " net MSTs\n";
}

// The references of a DRC violation's items ("Footprint C12 ..." descriptions).
std::vector<std::string> drc_item_refs(const json& violation) {
  std::vector<std::string> out;
  for (const json& item : violation.value("items", json::array())) {
    std::string d = item.value("description", "");
    const std::size_t at = d.find("Footprint ");
    if (at == std::string::npos) continue;
    d = d.substr(at + 10);
    out.push_back(d.substr(0, d.find_first_of(" \t[")));
  }
  return out;
}

TEST(PlacementOnKicad10, CourtyardOverlapsEqualKicadDrc) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir dir("zelk-overlaps-");
  const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos10 / "stickhub/StickHub.kicad_pcb", dir.path);
  // Push parts together: onto neighbours, half onto one, and one only touching its neighbour.
  kcore::Result<kcore::Pcb> before = kcore::parse_pcb(trelvo_test::read_file(board), board.string());
  ASSERT_TRUE(before);
  const kcore::PlacementView view = kcore::placement_view(*before);
  auto find = [&](const std::string& ref) {
    for (const auto& f : view.footprints)
      if (f.ref == ref) return f;
    throw std::runtime_error("no " + ref);
  };
  json moves = json::array();
  const auto c22 = find("C22"), c2 = find("C2"), r2 = find("R2");
  moves.push_back({{"ref", "C28"}, {"x", c22.x + 0.4}, {"y", -c22.y}, {"rotation", c22.rotation}});
  // C2's courtyard's left edge onto R2's right edge: touching only.
  moves.push_back({{"ref", "C2"}, {"x", c2.x + (r2.courtyard.maxX - c2.courtyard.minX)},
                   {"y", -(c2.y + (r2.courtyard.minY - c2.courtyard.minY))}, {"rotation", c2.rotation}});
  ASSERT_EQ(trelvo_test::move_footprints_on_file(board, moves)["success"], true);
  // The demo's rules ignore courtyard overlaps; the copy reports them.
  const fs::path pro = fs::path(board).replace_extension(".kicad_pro");
  json project = json::parse(trelvo_test::read_file(pro));
  project["board"]["design_settings"]["rule_severities"]["courtyards_overlap"] = "error";
  trelvo_test::write_file(pro, project.dump(2));
  const json drc = trelvo_test::kicad_drc(board);
  std::set<std::string> kicad;
  for (const json& v : drc["violations"])
    if (v["type"] == "courtyards_overlap") {
      std::vector<std::string> refs = drc_item_refs(v);
      ASSERT_EQ(refs.size(), 2u) << v.dump();
      if (kcore::reference_before(refs[1], refs[0])) std::swap(refs[0], refs[1]);
      kicad.insert(refs[0] + "/" + refs[1]);
    }
  kcore::Result<kcore::Pcb> after = kcore::parse_pcb(trelvo_test::read_file(board), board.string());
  ASSERT_TRUE(after);
  // KiCad compares courtyards only; a part without one collides here by its box.
  const kcore::PlacementView moved = kcore::placement_view(*after);
  std::set<std::string> drawn;
  for (const auto& f : moved.footprints)
    if (f.courtyardSource == "courtyard") drawn.insert(f.ref);
  std::set<std::string> ours;
  for (const kcore::OverlapPair& p : kcore::find_courtyard_overlaps(moved.footprints))
    if (drawn.count(p.a) && drawn.count(p.b)) ours.insert(p.a + "/" + p.b);
  std::string only_ours, only_kicad;
  for (const auto& k : ours)
    if (!kicad.count(k)) only_ours += k + " ";
  for (const auto& k : kicad)
    if (!ours.count(k)) only_kicad += k + " ";
  EXPECT_EQ(only_kicad, "");
  // KiCad's courtyards flatten arcs with chords inside the curve; a pair it
  // misses must come apart when one part steps back 0.01 mm.
  for (const kcore::OverlapPair& p : kcore::find_courtyard_overlaps(moved.footprints)) {
    if (kicad.count(p.a + "/" + p.b) || !drawn.count(p.a) || !drawn.count(p.b)) continue;
    std::vector<kcore::PlacementFootprint> two;
    for (const auto& f : moved.footprints)
      if (f.ref == p.a || f.ref == p.b) two.push_back(f);
    ASSERT_EQ(two.size(), 2u);
    const double dx = two[0].x - two[1].x, dy = two[0].y - two[1].y, len = std::hypot(dx, dy);
    const double sx = dx / len * 0.01, sy = dy / len * 0.01;
    for (auto& s : two[0].outline) s.first.x += sx, s.first.y += sy, s.second.x += sx, s.second.y += sy;
    two[0].courtyard = {two[0].courtyard.minX + sx, two[0].courtyard.minY + sy, two[0].courtyard.maxX + sx,
                        two[0].courtyard.maxY + sy};
    EXPECT_TRUE(kcore::find_courtyard_overlaps(two).empty()) << p.a << "/" << p.b << " overlaps by more than 0.01 mm";
  }
  EXPECT_TRUE(ours.count("C22/C28")) << "the pushed part must collide";
  std::cout << "[placement] courtyard overlaps on pushed StickHub: KiCad " << kicad.size() << ", ours " << ours.size() << "\n";
}

}  // namespace
