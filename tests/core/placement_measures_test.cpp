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
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/placement/align.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/placement/records.h"
#include "kicad-core/sexpr/numbers.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace placement_measures_test {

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
      {"locked", {to("L1", 5, 5)}, "footprint_locked"},
      {"a flip", {to("U1", 5, 5, std::nullopt, "B.Cu")}, "side_change_not_supported"},
      {"overlap before outline", {to("U1", 30.5, 10), to("R1", 60, 10)}, "courtyard_overlap"},
      {"off the board", {to("R1", 60, 10)}, "outside_outline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcore::MoveRequest request;
    request.moves = c.moves;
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

// ---- align and distribute ----

kcore::AlignRequest align(std::vector<std::string> refs, const char* mode, bool anchor = false,
                          std::optional<double> to = std::nullopt, std::optional<double> gap = std::nullopt) {
  kcore::AlignRequest r;
  r.refs = std::move(refs);
  if (mode) r.mode = mode;
  r.byAnchor = anchor;
  r.to = to;
  r.gap = gap;
  return r;
}

TEST(PlacementAlign, TargetsPerMode) {
  // Boxes in x: A [10, 12], B [12, 13], C [15, 18]; centres in y: 1, 2 and 6.
  const kcore::Pcb pcb = board({{"A", 11, 1, 0, rect(-1, -1, 1, 1)},
                                {"B", 12.5, 2, 0, rect(-0.5, -1, 0.5, 1)},
                                {"C", 16, 6, 0, rect(-1, -0.5, 2, 0.5)},
                                {"P", 30, 30, 0, {}, "F.Cu", pad("1", 0, 0, 1, 1)}});
  // Distribute: boxes [0, 2], [3, 4] and [10, 12] in x.
  const kcore::Pcb spread = board({{"D1", 1, 5, 0, rect(-1, -1, 1, 1)},
                                   {"D3", 11, 5, 0, rect(-1, -1, 1, 1)},
                                   {"D2", 3.5, 5, 0, rect(-0.5, -1, 0.5, 1)}});
  using T = std::vector<std::tuple<std::string, double, double>>;
  struct Case {
    const char* what;
    const kcore::Pcb* pcb;
    kcore::AlignRequest request;
    T targets;
    std::size_t moving;
  } cases[] = {
      {"left edges to the least", &pcb, align({"A", "B", "C"}, "left"), {{"A", 11, 1}, {"B", 10.5, 2}, {"C", 11, 6}}, 2},
      {"left edges to a given line", &pcb, align({"A", "B", "C"}, "left", false, 5.0),
       {{"A", 6, 1}, {"B", 5.5, 2}, {"C", 6, 6}}, 3},
      {"anchors, not boxes", &pcb, align({"A", "B", "C"}, "left", true), {{"A", 11, 1}, {"B", 11, 2}, {"C", 11, 6}}, 2},
      {"right edges", &pcb, align({"a", "c"}, "right"), {{"A", 17, 1}, {"C", 16, 6}}, 1},
      {"top edges", &pcb, align({"A", "C"}, "top"), {{"A", 11, 1}, {"C", 16, 0.5}}, 1},
      {"bottom edges", &pcb, align({"A", "C"}, "bottom"), {{"A", 11, 5.5}, {"C", 16, 6}}, 1},
      {"centres on the mean", &pcb, align({"A", "B", "C"}, "centerY"), {{"A", 11, 3}, {"B", 12.5, 3}, {"C", 16, 3}}, 3},
      {"centres on a given line", &pcb, align({"A", "C"}, "centerX", false, 20.0), {{"A", 20, 1}, {"C", 19.5, 6}}, 2},
      {"a pad box grows by 0.25", &pcb, align({"A", "P"}, "left"), {{"A", 11, 1}, {"P", 10.75, 30}}, 1},
      {"distribute keeps the ends, equal spaces", &spread, align({"D1", "D3", "D2"}, "distributeX"),
       {{"D1", 1, 5}, {"D2", 6, 5}, {"D3", 11, 5}}, 1},
      {"distribute at a given gap", &spread, align({"D3", "D2", "D1"}, "distributeX", false, std::nullopt, 1.0),
       {{"D1", 1, 5}, {"D2", 3.5, 5}, {"D3", 6, 5}}, 1},
      {"distribute anchors", &spread, align({"D1", "D2", "D3"}, "distributeX", true), {{"D1", 1, 5}, {"D2", 6, 5}, {"D3", 11, 5}}, 1},
      {"centres on a given line y", &pcb, align({"A", "C"}, "centerY", false, 3.5), {{"A", 11, 3.5}, {"C", 16, 3.5}}, 2},
      {"already met: nothing moves", &spread, align({"D1", "D3"}, "top"), {{"D1", 1, 5}, {"D3", 11, 5}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcore::Result<kcore::AlignPlan> plan = kcore::align_targets(*c.pcb, c.request);
    ASSERT_TRUE(plan) << plan.error().message;
    T got;
    for (const kcore::AlignTarget& t : plan->targets) got.emplace_back(t.ref, t.x, t.y);
    EXPECT_EQ(got, c.targets);
    EXPECT_EQ(plan->moving, c.moving);
    EXPECT_EQ(plan->by, c.request.byAnchor ? "anchor" : "courtyard");
  }
  // The box of a pad-only footprint is its pad grown by 0.25: [29.25, 30.75].
  kcore::Result<kcore::AlignPlan> pads = kcore::align_targets(pcb, align({"A", "P"}, "right"));
  ASSERT_TRUE(pads);
  EXPECT_EQ(pads->targets[0].x, 29.75);
  EXPECT_EQ(kcore::align_plan_json(*pads).dump(),
            R"({"by":"courtyard","mode":"right","moving":1,"targets":[{"ref":"A","x":29.75,"y":1.0},{"ref":"P","x":30.0,"y":30.0}]})");
}

TEST(PlacementAlign, RefusalsInOrder) {
  const kcore::Pcb pcb = board({{"A", 11, 1, 0, rect(-1, -1, 1, 1)}, {"B", 12.5, 2, 0, rect(-0.5, -1, 0.5, 1)}});
  struct Case {
    const char* what;
    kcore::AlignRequest request;
    const char* code;
    const char* message;
  } cases[] = {
      {"one reference before the mode", align({"A"}, nullptr), "invalid_refs", "Align at least two footprints"},
      {"no mode", align({"A", "B"}, nullptr), "missing_arg",
       "mode: left, right, top, bottom, centerX, centerY, distributeX or distributeY"},
      {"an unknown reference before the mode's spelling", align({"A", "X9"}, "Left"), "unknown_footprint",
       "No footprint with reference 'X9'"},
      {"a mode is exact", align({"A", "B"}, "Left"), "invalid_args",
       "mode 'Left' is not left, right, top, bottom, centerX, centerY, distributeX or distributeY"},
      {"distribute two", align({"A", "B"}, "distributeY"), "invalid_refs", "Distribute needs at least three footprints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcore::Result<kcore::AlignPlan> plan = kcore::align_targets(pcb, c.request);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, c.code);
    EXPECT_EQ(plan.error().message, c.message);
    EXPECT_EQ(plan.error().detail_or_empty()["mutated"], false);
  }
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

// A move reads a board's footprints and outline alone, leaving its tracks,
// vias and pours out of the tree: on every demo board it finds what a full
// read finds, and checks each move alike, refusals included.
TEST(PlacementMoves, AMoveReadingFootprintsAloneChecksAsAFullReadDoes) {
  const std::vector<fs::path> boards = demo_boards9();
  ASSERT_FALSE(boards.empty()) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  std::size_t left_out = 0;
  for (const fs::path& file : boards) {
    SCOPED_TRACE(file.string());
    const std::string text = trelvo_test::read_file(file);
    kcore::Result<kcore::Pcb> full = kcore::parse_pcb(text, file.string(), kcore::PcbDetail::Parts);
    kcore::Result<kcore::Pcb> parts = kcore::parse_pcb(text, file.string(), kcore::PcbDetail::Footprints);
    ASSERT_TRUE(full && parts);
    left_out += full->segments.size() + full->vias.size() + full->zones.size();
    EXPECT_TRUE(parts->segments.empty() && parts->vias.empty() && parts->zones.empty());
    ASSERT_EQ(parts->footprints.size(), full->footprints.size());
    for (std::size_t i = 0; i < full->footprints.size(); ++i) {
      const kcore::PcbFootprint &a = parts->footprints[i], &b = full->footprints[i];
      EXPECT_EQ(a.reference, b.reference);
      EXPECT_EQ(a.properties, b.properties);
      EXPECT_EQ(a.pads.size(), b.pads.size());
      EXPECT_EQ(a.courtyard_edges.size(), b.courtyard_edges.size());
    }
    EXPECT_EQ(parts->outline.has_value(), full->outline.has_value());
    EXPECT_EQ(parts->outline_loops.size(), full->outline_loops.size());
    if (full->footprints.empty()) continue;
    // The first, middle and last part a little away, then onto one another.
    std::vector<kcore::MoveTarget> moves;
    for (const std::size_t i : {std::size_t{0}, full->footprints.size() / 2, full->footprints.size() - 1}) {
      const kcore::PcbFootprint& fp = full->footprints[i];
      if (fp.reference.empty() || !fp.at) continue;
      moves.push_back(to(fp.reference, fp.at->x + 1.5, fp.at->y - 0.5));
    }
    for (const bool allow : {false, true})
      for (const bool onto : {false, true}) {
        kcore::MoveRequest request;
        request.moves = moves;
        if (onto && !moves.empty())
          for (kcore::MoveTarget& m : request.moves) m.x = moves[0].x, m.y = moves[0].y;
        request.allowOverlap = request.allowOutside = request.allowLocked = allow;
        const kcore::Result<kcore::MovePlan> want = kcore::move_footprints_checked(*full, request);
        const kcore::Result<kcore::MovePlan> got = kcore::move_footprints_checked(*parts, request);
        ASSERT_EQ(got.ok(), want.ok());
        if (want)
          EXPECT_EQ(kcore::move_report(*got), kcore::move_report(*want));
        else
          EXPECT_EQ(got.error().message + got.error().detail_or_empty().dump(),
                    want.error().message + want.error().detail_or_empty().dump());
      }
  }
  EXPECT_GT(left_out, 1000u);  // the boards had tracks, vias and pours to leave out
}

// pcbnew aligns with its own courtyard boxes and SetPosition; the anchors it
// reaches are ours, and its boxes after the move show the alignment.
TEST(PlacementOnKicad9, AlignTargetsAgreeWithPcbnew) {
  const fs::path file = trelvo_test::kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(file)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  const json cases = json::parse(R"([
    {"refs": ["R1", "R2", "R3", "R4", "C1"], "mode": "left"},
    {"refs": ["R16", "R15", "R9", "U2"], "mode": "centerX"},
    {"refs": ["R17", "R18", "R11", "C4"], "mode": "distributeX"},
    {"refs": ["R17", "R18", "R11"], "mode": "distributeX", "gap": 1.5},
    {"refs": ["D2", "D3", "Q1"], "mode": "top", "by": "anchor"},
    {"refs": ["D4", "R13", "C7"], "mode": "right", "by": "anchor", "to": 150.25},
    {"refs": ["R14", "R8", "Q3"], "mode": "centerY", "to": 80.5},
    {"refs": ["D8", "D9", "D12", "U4"], "mode": "distributeY"},
    {"refs": ["C2", "J1", "D1"], "mode": "bottom"}
  ])");
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(
      {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/align_pcbnew.py").string(), file.string(),
       cases.dump()},
      {}, 120);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing: " << run.err;
  const json kicad = json::parse(run.out);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(file), file.string());
  ASSERT_TRUE(pcb);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    SCOPED_TRACE(c.dump());
    kcore::AlignRequest request = align(c["refs"].get<std::vector<std::string>>(), c["mode"].get<std::string>().c_str(),
                                        c.value("by", "") == "anchor");
    if (c.contains("to")) request.to = std::optional<double>(c["to"].get<double>());
    if (c.contains("gap")) request.gap = std::optional<double>(c["gap"].get<double>());
    kcore::Result<kcore::AlignPlan> plan = kcore::align_targets(*pcb, request);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->targets.size(), kicad[i].size());
    for (std::size_t k = 0; k < plan->targets.size(); ++k) {
      const json& moved = kicad[i][k];
      EXPECT_EQ(plan->targets[k].ref, moved["ref"]);
      EXPECT_NEAR(plan->targets[k].x, moved["x"].get<double>() / 1e6, 1e-6 + 1e-9) << moved["ref"];
      EXPECT_NEAR(plan->targets[k].y, moved["y"].get<double>() / 1e6, 1e-6 + 1e-9) << moved["ref"];
      ++compared;
    }
    // KiCad's boxes after the move: the chosen edges line up.
    const std::string mode = c["mode"];
    if (c.value("by", "") != "anchor" && (mode == "left" || mode == "bottom")) {
      for (const json& moved : kicad[i])
        EXPECT_EQ(moved["courtyard"][mode == "left" ? 0 : 3], kicad[i][0]["courtyard"][mode == "left" ? 0 : 3]);
    }
  }
  std::cout << "[align] pcbnew agrees on " << compared << " targets in " << cases.size() << " cases\n";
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
      std::vector<std::string> refs = trelvo_test::drc_item_refs(v);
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


// ---- the native board checks ----

json snapshot_of(const std::string& text, bool standard = false) {
  auto snap = kcore::read_board_snapshot(text, std::nullopt, standard);
  if (auto* bad = std::get_if<std::string>(&snap)) throw std::runtime_error(*bad);
  return std::get<json>(snap);
}

std::vector<kcore::geo::Pt> outline_of(const json& snapshot) {
  std::vector<kcore::geo::Pt> out;
  for (const json& p : snapshot["outline"]) out.push_back({p[0].get<double>(), p[1].get<double>()});
  return out;
}

TEST(BoardChecks, SegmentBoxDistances) {
  const kcore::geo::Box box{0, 0, 2, 1};
  struct Case {
    kcore::geo::Pt a, b;
    double d;
  } cases[] = {
      {{1, 0.5}, {1, 0.5}, 0},  {{-1, 0.5}, {3, 0.5}, 0},  {{-1, 2}, {3, 2}, 1},     {{3, 2}, {3, 2}, std::hypot(1, 1)},
      {{2, 1}, {5, 5}, 0},      {{-2, -1}, {-1, -2}, std::hypot(1.5, 1.5) - 0.0}, {{4, -3}, {4, 3}, 2},
  };
  for (const Case& c : cases) EXPECT_NEAR(kcore::geo::segment_box_distance(c.a, c.b, box), c.d, 1e-3) << c.a.x << "," << c.a.y;
}

TEST(BoardChecks, FindSpaceRulesAndRefusals) {
  // A 20 x 10 board: R1 on the front at its middle, B1 on the back, a track on the front.
  std::string text = board_text({{"R1", 10, 5, 0, rect(-1, -0.5, 1, 0.5), "F.Cu", pad("1", -0.5, 0, 0.4, 0.4, 0, 1)},
                                 {"B1", 14, 5, 0, rect(-1, -1, 1, 1), "B.Cu"}},
                                false);
  text.insert(text.size() - 2, "(gr_rect (start 0 0) (end 20 10) (layer \"Edge.Cuts\"))\n"
                               "(segment (start 4 1) (end 4 9) (width 0.2) (layer \"F.Cu\") (net 2))\n"
                               "(segment (start 10.4 5) (end 10.4 9) (width 0.2) (layer \"F.Cu\") (net 1))\n");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "t.kicad_pcb");
  ASSERT_TRUE(pcb);
  const std::vector<kcore::geo::Pt> outline = {{0, 0}, {20, 0}, {20, 10}, {0, 10}};
  kcore::FindSpaceRequest req;
  req.size = std::pair{2.0, 1.0};
  req.at = kcore::geo::Pt{14, 5};
  json r = *kcore::board_find_space(*pcb, outline, req);
  ASSERT_EQ(r["found"], true) << r.dump();
  EXPECT_EQ(r["spots"][0]["distanceMm"], 0);  // B1 is on the back: the front is free there
  EXPECT_EQ(r["searched"]["stepMm"], 0.25);
  for (const json& s : r["spots"]) {
    for (const json& t : r["spots"])
      if (&s != &t) { EXPECT_GE(std::hypot(s["x"].get<double>() - t["x"].get<double>(), s["y"].get<double>() - t["y"].get<double>()), 1 - 1e-9); }
    EXPECT_GE(s["extent"][0].get<double>(), 0.3 - 1e-9);  // inside the outline and off the edge
    EXPECT_LE(s["extent"][2].get<double>(), 19.7 + 1e-9);
  }
  // Near the track at x = 4: no spot's box comes within half its width plus the clearance.
  req.at = kcore::geo::Pt{4, 5};
  r = *kcore::board_find_space(*pcb, outline, req);
  for (const json& s : r["spots"])
    EXPECT_GT(std::min(std::fabs(s["extent"][0].get<double>() - 4), std::fabs(s["extent"][2].get<double>() - 4)), 0.35 - 1e-9)
        << s.dump();
  req.copper = false;
  EXPECT_EQ(kcore::board_find_space(*pcb, outline, req)->at("spots")[0]["distanceMm"], 0);
  // The standard frame: y negated in and out, extents still min before max.
  req.standardFrame = true;
  req.at = kcore::geo::Pt{14, -5};
  r = *kcore::board_find_space(*pcb, outline, req);
  EXPECT_EQ(r["near"], json({{"x", 14}, {"y", -5}}));
  EXPECT_LT(r["spots"][0]["extent"][1].get<double>(), r["spots"][0]["extent"][3].get<double>());
  // Part mode: its own net's track does not block it; a letter case differs.
  kcore::FindSpaceRequest own;
  own.part = "r1";
  r = *kcore::board_find_space(*pcb, outline, own);
  EXPECT_EQ(r["part"], "R1");
  EXPECT_EQ(r["spots"][0]["distanceMm"], 0) << r.dump();
  own.count = 0;
  EXPECT_TRUE(kcore::board_find_space(*pcb, outline, own)->at("spots").empty());
  own.check = true;
  EXPECT_EQ(kcore::board_find_space(*pcb, outline, own)->at("ok"), true);
  // Larger than the board: no spot, said so.
  kcore::FindSpaceRequest big;
  big.size = std::pair{30.0, 30.0};
  big.near = "R1";
  r = *kcore::board_find_space(*pcb, outline, big);
  EXPECT_TRUE(r["spots"].empty());
  EXPECT_EQ(r["found"], false);
  EXPECT_TRUE(r.contains("reason"));

  struct Bad {
    const char* what;
    kcore::FindSpaceRequest req;
    std::vector<kcore::geo::Pt> outline;
    const char* code;
  };
  auto with = [](auto f) {
    kcore::FindSpaceRequest q;
    q.size = std::pair{1.0, 1.0};
    q.near = "R1";
    f(q);
    return q;
  };
  const Bad bad[] = {
      {"unknown part", with([](auto& q) { q.part = "U9"; }), outline, "no_such_part"},
      {"neither part nor size", with([](auto& q) { q.size.reset(); }), outline, "bad_args"},
      {"negative size", with([](auto& q) { q.size = std::pair{-1.0, 1.0}; }), outline, "bad_args"},
      {"zero size", with([](auto& q) { q.size = std::pair{2.0, 0.0}; }), outline, "bad_args"},
      {"NaN size", with([](auto& q) { q.size = std::pair{std::nan(""), 1.0}; }), outline, "bad_args"},
      {"unknown near", with([](auto& q) { q.near = "X1"; }), outline, "no_such_part"},
      {"nowhere to look", with([](auto& q) { q.near.reset(); }), outline, "bad_args"},
      {"two outline points, after the rest", with([](auto&) {}), {{0, 0}, {1, 1}}, "no_outline"},
      {"NaN radius", with([](auto& q) { q.radiusMm = std::nan(""); }), outline, "bad_args"},
      {"radius past the grid", with([](auto& q) { q.radiusMm = 10000; }), outline, "bad_args"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    kcore::Result<json> refused = kcore::board_find_space(*pcb, b.outline, b.req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, b.code) << refused.error().message;
  }
  // Byte-identical across runs.
  EXPECT_EQ(kcore::board_find_space(*pcb, outline, with([](auto&) {}))->dump(),
            kcore::board_find_space(*pcb, outline, with([](auto&) {}))->dump());
}

// A track blocks wherever it runs, though both its ends lie far outside the
// search; with the copper test off the spot at the centre is free.
TEST(BoardChecks, FindSpaceMeetsALongTrackThroughTheSearch) {
  std::string text = board_text({}, false);
  text.insert(text.size() - 2, "(gr_rect (start 0 0) (end 200 10) (layer \"Edge.Cuts\"))\n"
                               "(segment (start 1 5) (end 199 5) (width 0.2) (layer \"F.Cu\") (net 2))\n");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "t.kicad_pcb");
  ASSERT_TRUE(pcb);
  const std::vector<kcore::geo::Pt> outline = {{0, 0}, {200, 0}, {200, 10}, {0, 10}};
  kcore::FindSpaceRequest req;
  req.size = std::pair{1.0, 1.0};
  req.at = kcore::geo::Pt{100, 5};
  req.radiusMm = 2;
  const json r = *kcore::board_find_space(*pcb, outline, req);
  ASSERT_FALSE(r["spots"].empty()) << r.dump();
  for (const json& s : r["spots"])
    EXPECT_GT(std::min(std::fabs(s["extent"][1].get<double>() - 5), std::fabs(s["extent"][3].get<double>() - 5)), 0.35 - 1e-9)
        << s.dump();
  req.copper = false;
  EXPECT_EQ(kcore::board_find_space(*pcb, outline, req)->at("spots")[0]["distanceMm"], 0);
}

// The native fanout plan of a perimeter part whose square pads stand turned
// by 45 degrees: each stub starts past its pad's turned corner; the exposed
// pad, turned a quarter, gets its via grid along its long side; a pad that
// would take more vias than any part has gives no plan, and so do pads on one centre.
TEST(BoardChecks, FanoutOfTurnedPadsAndItsViaCap) {
  auto fanout_board = [](double exposed_w, double exposed_h, double exposed_rot) {
    std::string pads;
    const double at[8][2] = {{-2, -1}, {-2, 0}, {-2, 1}, {2, -1}, {2, 0}, {2, 1}, {0, -2}, {0, 2}};
    for (int i = 0; i < 8; ++i) pads += pad(std::to_string(i + 1), at[i][0], at[i][1], 0.5, 0.5, 45, 1);
    pads += pad("9", 0, 0, exposed_w, exposed_h, exposed_rot, 2);
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(board_text({{"U1", 20, 20, 0, {}, "F.Cu", pads}}), "f.kicad_pcb");
    if (!pcb) throw std::runtime_error(pcb.error().message);
    return std::move(*pcb);
  };
  const kcore::Pcb pcb = fanout_board(4, 1, 90);
  kcore::Result<json> plan = kcore::plan_footprint_fanout(pcb, "U1");
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ((*plan)["package"], "perimeter") << plan->dump();
  const double reach = 0.5 * std::sqrt(2.0) / 2;  // a 0.5 mm square turned 45 degrees
  std::size_t stubs = 0, grid = 0;
  for (const json& call : (*plan)["calls"])
    for (const json& path : call["paths"]) {
      if (path[0].is_string()) {
        const std::string name = path[0];
        double px = 0, py = 0;
        for (const kcore::PlacedPad& p : kcore::collect_board_pads(pcb))
          if (p.name == name) px = p.x, py = p.y;
        const double d = std::hypot(path[1][0].get<double>() - px, path[1][1].get<double>() - py);
        EXPECT_NEAR(d, reach + 0.4, 1e-6) << "pad " << name;
        ++stubs;
        continue;
      }
      ++grid;
      EXPECT_NEAR(path[0]["x"].get<double>(), 20, 1e-6) << path.dump();
      EXPECT_LE(std::fabs(path[0]["y"].get<double>() - 20), 2.0) << path.dump();
    }
  EXPECT_EQ(stubs, 8u);
  EXPECT_EQ(grid, 4u) << "0.6 mm vias 1.1 mm apart along the pad's 4 mm";
  kcore::Result<json> huge = kcore::plan_footprint_fanout(fanout_board(80, 80, 0), "U1");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, "no_fanout_plan");
  EXPECT_NE(huge.error().message.find("5329 vias"), std::string::npos) << huge.error().message;
  // Pads on one centre measure no pitch: no plan, not stubs sized by a pitch of 0.
  std::string stacked;
  for (int i = 1; i <= 4; ++i) stacked += pad(std::to_string(i), 0, 0, 0.5, 0.5, 0, 1);
  kcore::Result<kcore::Pcb> one_spot = kcore::parse_pcb(board_text({{"U1", 20, 20, 0, {}, "F.Cu", stacked}}), "s.kicad_pcb");
  ASSERT_TRUE(one_spot);
  kcore::Result<json> none = kcore::plan_footprint_fanout(*one_spot, "U1");
  ASSERT_FALSE(none) << none->dump();
  EXPECT_EQ(none.error().code, "no_fanout_plan");
}

TEST(BoardChecks, NetLengthTables) {
  const json snap = json::parse(R"({
    "nets": ["clk", "D+", "D-", "VIA_ONLY", "GND"],
    "tracks": [{"net": "clk", "layer": "F.Cu", "start": {"x": 0, "y": 0}, "end": {"x": 3, "y": 4}},
               {"net": "clk", "layer": "B.Cu", "start": [0, 0], "end": [0, 0]},
               {"net": "D+", "layer": "F.Cu", "start": {"x": 0, "y": 0}, "end": {"x": 10, "y": 0}}],
    "arcs": [{"net": "D-", "layer": "F.Cu", "radius": 1, "startAngle": 350, "endAngle": 10},
             {"net": "GND", "layer": "F.Cu", "radius": 1, "startAngle": 10, "endAngle": 350},
             {"net": "GND", "layer": "F.Cu", "radius": 1, "startAngle": 45, "endAngle": 45}],
    "vias": [{"net": "VIA_ONLY"}, {"net": "clk"}]})");
  kcore::NetLengthsRequest all;
  json r = kcore::board_net_lengths(snap, all, {{std::nullopt, "D+", "D-"}});
  ASSERT_EQ(r["nets"].size(), 4u);  // VIA_ONLY has no copper
  EXPECT_EQ(r["nets"][0]["net"], "D+");
  EXPECT_EQ(r["nets"][1]["net"], "GND");
  EXPECT_NEAR(r["nets"][1]["lengthMm"].get<double>(), 340 * M_PI / 180, 1e-3);  // equal angles add 0
  EXPECT_EQ(r["nets"][1]["segments"], 2);
  EXPECT_EQ(r["nets"][2]["net"], "clk");
  EXPECT_EQ(r["nets"][2]["byLayer"], json({{"B.Cu", 0}, {"F.Cu", 5}}));  // a zero-length track still counts
  EXPECT_EQ(r["nets"][2]["vias"], 1);
  EXPECT_NEAR(r["nets"][3]["lengthMm"].get<double>(), 20 * M_PI / 180, 1e-3);
  EXPECT_EQ(r["pairs"][0]["name"], "D+/D-");
  EXPECT_NEAR(r["pairs"][0]["skewMm"].get<double>(), 10 - 20 * M_PI / 180, 1e-3);
  EXPECT_EQ(r["pairs"][0]["routed"], true);

  kcore::NetLengthsRequest some;
  some.nets = std::vector<std::string>{"CLK", "via_only", "nope"};
  some.pairs = std::vector<kcore::LengthPair>{{std::string("usb"), "d+", "VIA_ONLY"}, {std::nullopt, "D+", "X"}};
  some.groups = {{{"clk", "D+"}, 5.0}, {{"clk", "clk"}, 0.0}, {{"clk", "missing"}, std::nullopt}, {{}, std::nullopt}};
  r = kcore::board_net_lengths(snap, some, {});
  EXPECT_EQ(r["nets"].size(), 1u);
  EXPECT_EQ(r["nets"][0]["net"], "clk");
  EXPECT_EQ(r["unroutedNets"], json({"VIA_ONLY"}));
  EXPECT_EQ(r["unknownNets"], json({"nope"}));
  EXPECT_EQ(r["pairs"][0], json::parse(R"({"name":"usb","pos":"D+","neg":"VIA_ONLY","posMm":10,"negMm":0,"skewMm":10,"routed":false})"));
  EXPECT_EQ(r["pairs"][1]["error"], "not nets on this board");
  EXPECT_EQ(r["groups"][0]["withinTolerance"], true);
  EXPECT_EQ(r["groups"][0]["longest"], "D+");
  EXPECT_EQ(r["groups"][1]["withinTolerance"], true);
  EXPECT_EQ(r["groups"][2]["nets"][1], json::parse(R"({"net":"missing","lengthMm":0,"shortByMm":5})"));
  EXPECT_EQ(r["groups"][2]["toleranceMm"], 0.5);
  EXPECT_EQ(r["groups"][3]["longest"], "");
  EXPECT_EQ(r["groupsOutOfTolerance"], 1);
  kcore::NetLengthsRequest none;
  none.nets = std::vector<std::string>{};
  none.pairs = std::vector<kcore::LengthPair>{};
  r = kcore::board_net_lengths(snap, none, {{std::nullopt, "D+", "D-"}});
  EXPECT_TRUE(r["nets"].empty());
  EXPECT_TRUE(r["pairs"].empty());
  EXPECT_EQ(kcore::routed_net_length(snap, "Clk"), 5);
  EXPECT_EQ(kcore::routed_net_length(snap, "VIA_ONLY"), 0);
  EXPECT_EQ(kcore::routed_net_length(snap, "nope"), std::nullopt);
}

TEST(BoardChecks, RatsnestTotalsAndGraphicPoints) {
  const json pads = json::parse(R"J([
    {"ref": "R1", "net": "A", "x": 0, "y": 0}, {"ref": "R2", "net": "A", "x": 3, "y": 4},
    {"ref": "R3", "net": "A", "x": 6, "y": 0}, {"ref": "R4", "net": "", "x": 1, "y": 1},
    {"ref": "R5", "net": "unconnected-(R5-1)", "x": 9, "y": 9}, {"ref": "C1", "net": "P", "x": 0, "y": 10},
    {"ref": "C2", "net": "P", "x": 10, "y": 10}, {"ref": "C3", "net": "P", "x": 20, "y": 10},
    {"ref": "C4", "net": "P", "x": 30, "y": 10}])J");
  kcore::RatsnestContext ctx = kcore::ratsnest_context(pads, 3);  // A (3 pads) a tree, P (4 pads) a plane net
  EXPECT_EQ(kcore::ratsnest_total(ctx, {{3, 5, 5}, {4, 0, 0}}), 0);  // unmapped nets only
  EXPECT_NEAR(kcore::ratsnest_total(ctx, {{0, 0, 0}}), 10, 1e-9);    // at its own place: the untouched MST
  EXPECT_NEAR(kcore::ratsnest_total(ctx, {{1, 3, 0}}), 6, 1e-9);
  EXPECT_NEAR(kcore::ratsnest_total(ctx, {{5, 10, 12}}), 2, 1e-9);  // nearest other pad of the plane net
  EXPECT_EQ(kcore::ratsnest_total(ctx, {{5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {8, 0, 0}}), 0);  // no neighbour left
  ctx.plane_net_pads = 4;  // exactly the threshold: a spanning tree again
  EXPECT_NEAR(kcore::ratsnest_total(ctx, {{5, 0, 10}}), 30, 1e-9);

  const std::string text = "(gr_line (start 1 2) (end 3 4) (xy 5) (at 1 2 90) (mid a b) (stroke (width 0.1)))";
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_span_tree(std::string_view(text));
  ASSERT_TRUE(doc);
  std::vector<kcore::geo::Pt> pts;
  kcore::span_walk_lists(*doc, [&](const kcore::SpanNode& n) { kcore::collect_graphic_points(pts, n); });
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[2].x, 1);
  EXPECT_EQ(pts[2].y, 2);
}

// The planner's labels (centres, y up) become Reference field rows in KiCad's
// frame, in designator order, carrying the field's id and layer.
TEST(BoardChecks, SilkPlanAsFieldRows) {
  const json silk = json::parse(R"({"parts": [
      {"ref": "R10", "designator": {"id": "r10", "layer": "F.SilkS"}},
      {"ref": "R2", "designator": {"id": "r2", "layer": "B.SilkS"}},
      {"ref": "C1", "designator": null}]})");
  const json planned = json::parse(R"([
      {"ref": "R10", "x": 1.23456, "y": 2, "size": 0.8, "rotation": 90, "side": "top", "at": "right, turned"},
      {"ref": "C1", "x": 0, "y": 0, "size": 1, "rotation": 0, "side": "top", "at": "above"},
      {"ref": "R2", "x": 5, "y": -4.5, "size": 1, "rotation": 0, "side": "bottom", "at": "below"}])");
  const json rows = kcore::silk_field_rows(planned, silk);
  EXPECT_EQ(rows, json::parse(R"([
      {"ref": "C1", "id": null, "layer": null, "x": 0, "y": 0, "size": 1, "rotation": 0, "side": "top", "at": "above"},
      {"ref": "R2", "id": "r2", "layer": "B.SilkS", "x": 5, "y": 4.5, "size": 1, "rotation": 0, "side": "bottom", "at": "below"},
      {"ref": "R10", "id": "r10", "layer": "F.SilkS", "x": 1.235, "y": -2, "size": 0.8, "rotation": 90, "side": "top",
       "at": "right, turned"}])")) << rows.dump();
  EXPECT_FALSE(std::signbit(rows[0]["y"].get<double>())) << "no negative zero";
  EXPECT_EQ(kcore::silk_field_rows(json::array(), silk), json::array());
}

// Every routed net's copper on KiCad 9's demos, against pcbnew's track and arc lengths.
TEST(BoardChecksOnKicad9, NetLengthsAndRatsnestTotalsAgreeWithPcbnew) {
  ASSERT_TRUE(fs::exists(trelvo_test::kDemos9)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  const std::vector<fs::path> boards = {trelvo_test::kDemos9 / "stickhub/StickHub.kicad_pcb",
                                        trelvo_test::kDemos9 / "pic_programmer/pic_programmer.kicad_pcb",
                                        trelvo_test::kDemos9 / "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb"};
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/placement_pcbnew.py").string()};
  for (const fs::path& b : boards) argv.push_back(b.string());
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {}, 300);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew or networkx is missing: " << run.err;
  const json facts = json::parse(run.out);
  std::size_t nets = 0, trees = 0, planes = 0;
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.string());
    const json& want = facts[b.string()];
    for (bool standard : {false, true}) {
      const json snap = snapshot_of(trelvo_test::read_file(b), standard);
      const json r = kcore::board_net_lengths(snap, {}, {});
      std::map<std::string, double> ours;
      for (const json& n : r["nets"]) ours[n["net"]] = n["lengthMm"].get<double>();
      for (const auto& [net, len] : want["copper"].items()) {
        EXPECT_NEAR(ours[net], len.get<double>(), 1e-3) << net << (standard ? " (standard frame)" : "");
        if (!standard) ++nets;
      }
    }
    // Below 13 pads the total is networkx's MST of the snapshot's pads; above, the nearest-pad sum.
    const json snap = snapshot_of(trelvo_test::read_file(b));
    const kcore::RatsnestContext ctx = kcore::ratsnest_context(snap["pads"]);
    json groups = json::object();
    for (const auto& [net, members] : ctx.nets)
      if (members.size() <= ctx.plane_net_pads)
        for (std::size_t k : members) groups[net].push_back({ctx.pads[k].at.x, ctx.pads[k].at.y});
    trelvo_test::TempDir tmp("zelk-mst-");
    trelvo_test::write_file(tmp.path / "points.json", groups.dump());
    const trelvo_test::ArgvResult mst = trelvo_test::run_argv(
        {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/placement_pcbnew.py").string(), "--mst",
         (tmp.path / "points.json").string()});
    ASSERT_EQ(mst.exit_code, 0) << mst.err;
    const json networkx = json::parse(mst.out);
    for (const auto& [net, members] : ctx.nets) {
      const std::size_t first = members.front();
      const double total = kcore::ratsnest_total(ctx, {{first, ctx.pads[first].at}});
      if (members.size() <= ctx.plane_net_pads) {
        EXPECT_NEAR(total, networkx[net].get<double>(), 1e-9) << net;
        ++trees;
      } else {
        double nearest = std::numeric_limits<double>::infinity();
        for (std::size_t k : members)
          if (k != first) nearest = std::min(nearest, std::hypot(ctx.pads[k].at.x - ctx.pads[first].at.x, ctx.pads[k].at.y - ctx.pads[first].at.y));
        EXPECT_NEAR(total, nearest, 1e-9) << net;
        ++planes;
      }
    }
  }
  std::cout << "[board checks] pcbnew agrees on " << nets << " routed nets; " << trees << " spanning trees and " << planes
            << " plane nets\n";
}

void report_courtyards(const fs::path& board) {
  const fs::path pro = fs::path(board).replace_extension(".kicad_pro");
  json project = json::parse(trelvo_test::read_file(pro));
  project["board"]["design_settings"]["rule_severities"]["courtyards_overlap"] = "error";
  trelvo_test::write_file(pro, project.dump(2));
}

TEST(BoardChecksOnKicad10, FreeSpotsTakeNewPartsAndDesignatorsAddNoSilkViolations) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir dir("zelk-board-checks-");
  const fs::path feather = trelvo_test::copy_demo_board(
      trelvo_test::kDemos10 / "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb", dir.path / "feather");
  report_courtyards(feather);
  const json before = trelvo_test::kicad_drc(feather);
  const std::vector<double> court = trelvo_test::library_courtyard("Resistor_SMD", "R_0805_2012Metric");
  for (const char* near : {"U2", "U6", "C18"}) {
    SCOPED_TRACE(near);
    const std::string text = trelvo_test::read_file(feather);
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, feather.string());
    ASSERT_TRUE(pcb);
    kcore::FindSpaceRequest req;
    req.size = std::pair{court[2] - court[0], court[3] - court[1]};
    req.near = near;
    req.count = 1;
    req.standardFrame = true;
    kcore::Result<json> r = kcore::board_find_space(*pcb, outline_of(snapshot_of(text)), req);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ((*r)["found"], true) << r->dump();
    const json& s = (*r)["spots"][0];
    const auto& box = *pcb->outline;
    EXPECT_GE(s["extent"][0].get<double>(), box.min_x);
    EXPECT_LE(s["extent"][2].get<double>(), box.max_x);
    EXPECT_GE(-s["extent"][3].get<double>(), box.min_y);
    EXPECT_LE(-s["extent"][1].get<double>(), box.max_y);
    const double x = s["x"].get<double>() - (court[0] + court[2]) / 2, y = s["y"].get<double>() - (court[1] + court[3]) / 2;
    ASSERT_EQ(trelvo_test::add_footprint_on_file(feather, "Resistor_SMD", "R_0805_2012Metric", x, y, "R")["success"], true);
  }
  const json placed = trelvo_test::kicad_drc(feather);
  const auto added = trelvo_test::drc_grown(before, placed, {"courtyards_overlap", "copper_edge_clearance", "edge_clearance"});
  EXPECT_TRUE(added.empty()) << "new violations after three parts: " << json(added).dump();

  // StickHub shows its designators.
  const fs::path board = trelvo_test::copy_demo_board(trelvo_test::kDemos10 / "stickhub/StickHub.kicad_pcb", dir.path / "stickhub");
  const json silk_before = trelvo_test::kicad_drc(board);
  // The planner's labels as field rows in KiCad's frame, written centred on their spots.
  kcore::Result<json> input = kcore::silk_planner_input(trelvo_test::read_file(board), board.string());
  ASSERT_TRUE(input) << input.error().message;
  (*input)["args"] = {{"size", 0.8}, {"minSize", 0.6}, {"anchor", "centre"}};
  const json plan = edachecks::engine::run("silk_designators", *input);
  ASSERT_FALSE(plan["planned"].empty()) << plan.dump();
  json names = json::array();
  for (const json& p : kcore::silk_field_rows(plan["planned"], (*input)["silk"]))
    names.push_back({{"ref", p["ref"]}, {"x", p["x"]}, {"y", -p["y"].get<double>()}, {"size", p["size"]},
                     {"rotation", p["rotation"]}, {"centred", true}});
  ASSERT_EQ(trelvo_test::place_designators_on_file(board, names)["success"], true);
  const json after = trelvo_test::kicad_drc(board);
  const auto silk_added = trelvo_test::drc_grown(silk_before, after, {"silk_over_copper", "silk_overlap"});
  EXPECT_TRUE(silk_added.empty()) << "new silk violations: " << json(silk_added).dump();
  std::cout << "[board checks] feather: 3 parts placed in free spots; StickHub: " << plan["planned"].size() << " designators planned, "
            << plan["unplaced"].size() << " unplaced\n";
}

}  // namespace
