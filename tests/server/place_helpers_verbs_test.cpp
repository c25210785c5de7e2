// The place tool verbs: the file road with its provenance, refusals and dry
// runs on a KiCad 10 demo copy; fanout plans for library packages through the
// verb, written into the board and judged by kicad-cli 10's DRC; and a
// decoupling plan applied live in the real PCB editor, saved and judged again.
#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/placement_boards.h"
#include "tests/support/small_pcb.h"
#include "tests/support/test_paths.h"

namespace place_helpers_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;

class PlaceHelpersFileRoad : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kcore::ipc::install_ipc_live_road();
    dir_ = new trelvo_test::TempDir("zelk-place-helpers-");
    board_ = trelvo_test::copy_demo_board(trelvo_test::kDemos10 / "pic_programmer/pic_programmer.kicad_pcb", dir_->path);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The verb on the copy, with a socket no editor listens on.
  static json call(const std::string& verb, json args) {
    args["filePath"] = board_.string();
    if (!args.contains("source")) args["socketPath"] = "ipc://" + (dir_->path / "no-editor.sock").string();
    return trelvo::run_row(verb, args).value();
  }

  static trelvo_test::TempDir* dir_;
  static fs::path board_;
};
trelvo_test::TempDir* PlaceHelpersFileRoad::dir_ = nullptr;
fs::path PlaceHelpersFileRoad::board_;

TEST_F(PlaceHelpersFileRoad, ProvenanceAndArgumentFailures) {
  const std::string revision = kcore::sha256_hex(trelvo_test::read_file(board_));
  const json file = call("kicad_check_clearance", {{"source", "file"}});
  ASSERT_EQ(file["success"], true) << file.dump(1);
  EXPECT_EQ(file["source"], "file");
  EXPECT_FALSE(file.contains("live"));
  EXPECT_EQ(file["revision"], revision);
  EXPECT_EQ(file["mutated"], false);
  EXPECT_EQ(file["mode"], "courtyard");
  EXPECT_EQ(file["_hint"], "Read from the file (no PCB editor serves this board on the IPC API); unsaved edits in an "
                           "open editor are not in it.");

  const json fallback = call("kicad_score_placement", {{"connectorEdgeMm", "5"}});
  ASSERT_EQ(fallback["success"], true) << fallback.dump(1);
  EXPECT_TRUE(kcore::is_live_fallback_code(fallback["live"]["errorCode"].get<std::string>())) << fallback["live"];
  EXPECT_EQ(fallback["thresholds"]["connectorEdgeMm"], 3.0) << "a text is no number: the default";
  EXPECT_EQ(fallback["deductions"].size(), 5u);
  EXPECT_TRUE(fallback["grade"].is_string());

  struct Fail {
    const char* verb;
    json args;
    const char* code;
    const char* message;
  } fails[] = {
      {"kicad_check_clearance", {{"threshold", "0.3"}}, "invalid_geometry", "threshold must be a finite number"},
      {"kicad_check_clearance", {{"mode", "Pads"}}, "invalid_mode", "mode is courtyard or pads, not Pads"},
      {"kicad_check_clearance", {{"refs", {"u1", " Q9 ", 7}}}, "unknown_footprint", "not on this board: [\"Q9\"]"},
      // A refused threshold comes before the mode and the board's own refs.
      {"kicad_check_clearance", {{"threshold", "0.3"}, {"mode", "Pads"}, {"refs", {"Q9"}}}, "invalid_geometry",
       "threshold must be a finite number"},
      {"kicad_check_clearance", {{"threshold", 0.3}, {"mode", "Pads"}, {"refs", {"Q9"}}}, "unknown_footprint",
       "not on this board: [\"Q9\"]"},
      {"kicad_place_decoupling", {{"ic", "  "}}, "missing_ref", "Pass ic: the IC reference (e.g. \"U1\")"},
      {"kicad_place_decoupling", {{"ref", "U77"}}, "unknown_footprint", "No footprint U77"},
  };
  for (const Fail& f : fails) {
    SCOPED_TRACE(f.args.dump());
    const json e = call(f.verb, f.args);
    EXPECT_EQ(e["success"], false);
    EXPECT_EQ(e["errorCode"], f.code);
    EXPECT_EQ(e["error"], f.message);
    EXPECT_EQ(e["_hint"], "Read kicad_placement_state (or kicad_routing_state) for the refs, pads and nets of this "
                          "board, then call again.");
    EXPECT_EQ(e["boardPath"], kcore::to_forward_slashes(board_));
  }
  const json numeric_mode = call("kicad_check_clearance", {{"mode", 5}, {"refs", {"u1"}}, {"maxPairs", -2}});
  EXPECT_EQ(numeric_mode["mode"], "courtyard");
  EXPECT_GT(numeric_mode["pairsChecked"], 0);
}

TEST_F(PlaceHelpersFileRoad, DecouplingPlansOnlyUnlessAppliedLive) {
  const std::string before = trelvo_test::read_file(board_);
  for (const json& dry : {json(), json(true), json("false")}) {
    SCOPED_TRACE(dry.dump());
    json args = {{"ic", "U1"}};
    if (!dry.is_null()) args["dryRun"] = dry;
    const json plan = call("kicad_place_decoupling", args);
    ASSERT_EQ(plan["success"], true) << plan.dump(1);
    EXPECT_EQ(plan["dryRun"], true);
    EXPECT_EQ(plan["mutated"], false);
    EXPECT_EQ(plan["ic"], "U1");
    EXPECT_EQ(plan["validation"]["ok"], true);
    ASSERT_EQ(plan["placements"].size(), 2u);
    EXPECT_EQ(plan["moveArgs"]["refs"][0]["ref"], "C6");
  }
  const json refused = call("kicad_place_decoupling", {{"ic", "U1"}, {"dryRun", false}, {"expectedRevision", "x"}});
  EXPECT_EQ(refused["errorCode"], "live_required");
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_EQ(refused["plan"]["placements"].size(), 2u);
  EXPECT_EQ(trelvo_test::read_file(board_), before) << "no verb of the family writes the file";
}

TEST_F(PlaceHelpersFileRoad, FanoutRefusals) {
  // The demo's parts are all through-hole: none is a fanout candidate.
  const json no = call("kicad_plan_fanout", {{"ref", "U3"}});
  EXPECT_EQ(no["success"], false);
  EXPECT_EQ(no["_hint"], "ref is a BGA or a QFN/QFP/SOIC on this board: kicad_list_designators lists them.");
  EXPECT_EQ(call("kicad_plan_fanout", {{"ref", "U3"}, {"frame", "left"}})["errorCode"], "bad_args");
}

// The plan's words on small boards written here: why a cap was left out or
// skipped, no cap at all, and a planned spot the move check refuses (a cut-out
// the planner's outline box does not see) keeping the move check's hint.
TEST(PlaceDecouplingWords, LeftOutSkippedNoCapsAndRefusedChecks) {
  using trelvo_test::cap;
  using trelvo_test::ic8;
  using trelvo_test::rpad;
  const trelvo_test::TPart u2{"U2", 35, 20, 0, {rpad("1", 0, 0, "VDD"), rpad("2", 1, 0, "GND"), rpad("3", 2, 0, "Y")}};
  trelvo_test::TPart back = cap("C3", 5, 11, "GND", "VDD");
  back.layer = "B.Cu";
  const json signal_c1 = {{"ref", "C1"},
                          {"reason", "signal_net"},
                          {"net", "XTAL_IN"},
                          {"detail", "XTAL_IN is not named like a supply and has only this cap to ground: a signal (a "
                                     "crystal's load, a filter), not decoupling. Pass caps:[\"C1\"] to place it anyway."}};
  struct Case {
    const char* name;
    std::vector<trelvo_test::TPart> parts;
    std::vector<std::array<double, 4>> cutouts;
    json args;
    json want;  // JSON pointer -> value
  } cases[] = {
      {"left out",
       {ic8(), u2, cap("C1", 10, 30, "GND", "XTAL_IN"), cap("C2", 35, 21.9, "GND", "VDD"),
        cap("C3", 28.25, 20, "GND", "VDD"), cap("C9", 10, 10, "GND", "VDD")},
       {},
       {{"ic", "U1"}},
       {{"/success", true},
        {"/leftOut",
         {signal_c1,
          {{"ref", "C2"},
           {"reason", "nearer_another_ic"},
           {"net", "VDD"},
           {"ic", "U2"},
           {"detail", "C2 is 1.9 mm from U2's VDD pin and 13.6 mm from U1's: it decouples U2. Pass caps:[...] to "
                      "move it anyway."}}}},
        {"/validation/ok", true}}},
      {"other side",
       {ic8(), back},
       {},
       {{"ic", "U1"}, {"caps", {"C3", "C77"}}},
       {{"/success", true},
        {"/skipped",
         {{{"ref", "C3"},
           {"reason", "other_side"},
           {"detail", "C3 is on B.Cu, the IC on F.Cu; flip it first (side changes are not moved by "
                      "kicad_move_footprint)"}},
          {{"ref", "C77"}, {"reason", "unknown_footprint"}}}},
        {"/validation", {{"ok", true}, {"reason", "nothing to place"}}}}},
      {"no caps",
       {ic8(), cap("C1", 10, 30, "GND", "XTAL_IN")},
       {},
       {{"ic", "U1"}},
       {{"/success", false},
        {"/errorCode", "no_caps"},
        {"/error", "no capacitor across ground and a power net of U1; pass caps:[...]"},
        {"/icPowerNets", {"VDD", "XTAL_IN"}},
        {"/leftOut", {signal_c1}},
        {"/_hint", "Read kicad_placement_state (or kicad_routing_state) for the refs, pads and nets of this board, "
                   "then call again."}}},
      {"spot in a cut-out",
       {ic8(), cap("C1", 5, 5, "GND", "VDD")},
       {{15, 19.8, 16.5, 20.2}},
       {{"ic", "U1"}, {"leaveFanout", false}},
       {{"/success", true},
        {"/placements/0/ref", "C1"},
        {"/validation/ok", false},
        {"/validation/errorCode", "outside_outline"},
        {"/validation/outsideRefs", {"C1"}},
        {"/validation/_hint",
         "The courtyard must fit inside the board outline (Edge.Cuts; checks.outline is its box): a rounded or cut "
         "corner, a notch or a cut-out is not board. Pass allowOutside:true to park a footprint off the board on "
         "purpose."}}},
  };
  trelvo_test::TempDir dir("zelk-decoupling-words-");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path board = dir.path / ("b" + std::to_string(i) + ".kicad_pcb");
    trelvo_test::write_file(board, trelvo_test::small_pcb_text(c.parts, std::array<double, 4>{0, 0, 50, 40}, c.cutouts));
    json args = c.args;
    args["filePath"] = board.string();
    args["source"] = "file";
    const json reply = trelvo::run_row("kicad_place_decoupling", args).value();
    for (const auto& [pointer, value] : c.want.items())
      EXPECT_EQ(reply.value(json::json_pointer(pointer), json()), value) << pointer << "\n" << reply.dump(1);
  }
  // Applying a plan the move check refuses moves nothing and says why.
  const fs::path refused = dir.path / "b3.kicad_pcb";  // the cut-out
  const json applied = trelvo::run_row("kicad_place_decoupling", {{"filePath", refused.string()},
                                                                  {"source", "file"},
                                                                  {"ic", "U1"},
                                                                  {"leaveFanout", false},
                                                                  {"dryRun", false},
                                                                  {"expectedRevision", "x"}})
                           .value();
  EXPECT_EQ(applied["errorCode"], "plan_invalid") << applied.dump(1);
  EXPECT_EQ(applied["plan"]["validation"]["errorCode"], "outside_outline");
}

// ---- fanout on library packages ----

// Where each path of a fanout plan ends, per net, in micrometres: the surface
// stub's end, the via, or the via in the pad.
std::multiset<std::tuple<std::string, long long, long long>> fanout_ends(const json& calls) {
  std::multiset<std::tuple<std::string, long long, long long>> out;
  for (const json& c : calls)
    for (const json& path : c["paths"]) {
      const json& end = path.back();
      const double x = end.is_array() ? end[0].get<double>() : end["x"].get<double>();
      const double y = end.is_array() ? end[1].get<double>() : end["y"].get<double>();
      out.insert({c["net"].get<std::string>(), std::llround(x * 1000), std::llround(y * 1000)});
    }
  return out;
}

TEST(PlanFanoutVerb, LibraryPackagesAsDetectedAndDrcClean) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir dir("zelk-fanout-verb-");
  const fs::path board = dir.path / "fanout.kicad_pcb";
  const std::vector<trelvo_test::ScratchPart> parts = trelvo_test::fanout_packages();
  const json rules = trelvo_test::fine_pitch_rules();
  trelvo_test::write_scratch_board(board, 4, 100, 70, parts, rules, 0.1);
  const json before = trelvo_test::kicad_drc(board);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(board), board.string());
  ASSERT_TRUE(pcb);

  struct Expect {
    const char* ref;
    const char* package;  // the engine's; ours says "perimeter" for a QFN or QFP too
    double pitch, via, drill, width;
    const char* style;
    std::size_t exposed;
  } expected[] = {{"U1", "bga", 0.5, 0.4, 0.2, 0.1, "via-in-pad", 0},
                  {"U2", "bga", 0.8, 0.45, 0.2, 0.15, "dogbone", 0},
                  {"U3", "bga", 1.0, 0.6, 0.3, 0.15, "dogbone", 0},
                  {"U4", "perimeter", 0.5, 0.4, 0.2, 0.1, "stubs", 1},
                  {"U5", "perimeter", 0.5, 0.4, 0.2, 0.1, "stubs", 0}};
  json calls = json::array();
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.ref);
    const json plan = trelvo::run_row("kicad_plan_fanout", {{"filePath", board.string()}, {"source", "file"},
                                                                  {"ref", e.ref}}).value();
    ASSERT_EQ(plan["success"], true) << plan.dump();
    EXPECT_EQ(plan["package"], e.package);
    EXPECT_EQ(plan["pitchMm"], e.pitch);
    EXPECT_EQ(plan["via"], (json{{"size", e.via}, {"drill", e.drill}}));
    EXPECT_EQ(plan["widthMm"], e.width);
    EXPECT_EQ(plan["style"], e.style);
    EXPECT_EQ(plan["clearanceMm"], 0.1) << "the project's Default class";
    EXPECT_EQ(plan["conflicts"], json::array());
    for (const json& c : plan["calls"]) calls.push_back(c);

    // The native plan the decoupling planner keeps clear of measures alike.
    kcore::Result<json> native = kcore::plan_footprint_fanout(*pcb, e.ref);
    ASSERT_TRUE(native) << native.error().message;
    EXPECT_EQ((*native)["package"], e.package);
    EXPECT_EQ((*native)["pitchMm"], e.pitch);
    EXPECT_EQ((*native)["calls"][0]["viaSize"], e.via);
    EXPECT_EQ((*native)["calls"][0]["viaDrill"], e.drill);
    EXPECT_EQ((*native)["calls"][0]["width"], e.width);
    EXPECT_EQ((*native)["style"], e.style);
    EXPECT_EQ((*native)["exposedPads"], e.exposed);
    EXPECT_EQ((*native)["escapeLayer"], "In1.Cu");
    // ... and plans the same copper, as the agent's plan reads in KiCad's frame.
    const json kicad_frame = trelvo::run_row("kicad_plan_fanout", {{"filePath", board.string()}, {"source", "file"},
                                                                   {"ref", e.ref}, {"frame", "kicad"}}).value();
    EXPECT_FALSE(fanout_ends(kicad_frame["calls"]).empty());
    EXPECT_EQ(fanout_ends((*native)["calls"]), fanout_ends(kicad_frame["calls"]));
  }
  // The QFN's exposed pad, 3.45 mm square: 0.4 mm vias at a 1 mm step,
  // floor((3.45 - 0.4) / 1) + 1 = 4 a side.
  const json qfn = *kcore::plan_footprint_fanout(*pcb, "u4");
  std::size_t grid = 0;
  for (const json& c : qfn["calls"])
    for (const json& p : c["paths"])
      if (p[0].is_object()) ++grid;
  EXPECT_EQ(grid, 16u);
  EXPECT_EQ(kcore::plan_footprint_fanout(*pcb, "U9").error().code, "unknown_footprint");

  // Old argument names win over the new ones; every call carries what
  // kicad_route_net needs to apply it as it is.
  const json renamed = trelvo::run_row("kicad_plan_fanout", {{"filePath", board.string()}, {"source", "file"},
                                                                   {"ref", "U5"}, {"width", 0.2}, {"widthMm", 0.3},
                                                                   {"frame", "kicad"}}).value();
  ASSERT_EQ(renamed["success"], true) << renamed.dump();
  EXPECT_EQ(renamed["widthMm"], 0.2);
  EXPECT_EQ(renamed["frame"], "kicad");
  EXPECT_FALSE(renamed.contains("live"));
  for (const json& c : renamed["calls"]) {
    EXPECT_EQ(c["filePath"], board.string());
    EXPECT_EQ(c["frame"], "kicad");
    EXPECT_EQ(c["expectedRevision"], renamed["revision"]);
  }
  EXPECT_TRUE(renamed["_hint"].get<std::string>().starts_with("Read from the file: unsaved edits"));

  trelvo_test::write_route_calls(board, calls, trelvo_test::engine_board_of(board));
  const json after = trelvo_test::kicad_drc(board);
  const auto added = trelvo_test::drc_grown(before, after,
                                            {"clearance", "hole_clearance", "hole_to_hole", "annular_width",
                                             "courtyards_overlap", "drill_out_of_range", "via_diameter", "track_width",
                                             "shorting_items", "copper_edge_clearance"});
  std::string grown;
  for (const auto& [k, v] : added) grown += k + "=" + std::to_string(v) + " ";
  EXPECT_TRUE(added.empty()) << "new violations: " << grown;
}

// ---- a decoupling plan applied live ----

class PlaceDecouplingLive : public trelvo_test::LiveEditorSuite<PlaceDecouplingLive> {
 public:
  static trelvo_test::LiveEditorOptions editor_options() {
    return {.demo_folder = "pic_programmer", .board_file = "pic_programmer.kicad_pcb"};
  }
};

// The spanning-tree length over the pads of U1's supply net.
double supply_ratsnest(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "live");
  if (!pcb) return -1;
  std::vector<kcore::geo::Pt> pts;
  for (const kcore::PlacedPad& p : kcore::collect_board_pads(*pcb))
    if (p.net_name == "/pic_sockets/VCC_PIC") pts.push_back({p.x, p.y});
  return kcore::geo::mst_length(pts);
}

TEST_F(PlaceDecouplingLive, AppliedAsOneUndoStepSavedAndClean) {
  const fs::path original = editor_->board_path().parent_path() / "original.kicad_pcb";
  fs::copy_file(editor_->board_path(), original);
  const json drc_original = trelvo_test::kicad_drc(original);

  // The caps that decouple U1 pushed into the board's corner.
  const json scattered = call("kicad_move_footprint", {{"refs", {{{"ref", "C6"}, {"x", 80}, {"y", 130}}, {{"ref", "C7"}, {"x", 86}, {"y", 130}}}},
                                                      {"allowOverlap", true}});
  ASSERT_EQ(scattered["success"], true) << scattered.dump(1);
  kcore::ipc::IpcSession s = session();
  const std::string start = live_text(s);

  json args = base_args();
  // Caps this far from U1 are nearer other ICs of the net: named, not picked.
  args["ic"] = "U1";
  args["caps"] = {"C6", "C7"};
  args["dryRun"] = false;
  const json unguarded = trelvo::run_row("kicad_place_decoupling", args).value();
  EXPECT_EQ(unguarded["errorCode"], "revision_required");
  EXPECT_EQ(unguarded.value("plan", json::object()).value("source", ""), "live-editor");
  EXPECT_EQ(live_text(s), start);

  const json applied = call("kicad_place_decoupling", {{"ic", "U1"}, {"caps", {"C6", "C7"}}, {"dryRun", false}});
  ASSERT_EQ(applied["success"], true) << applied.dump(1);
  EXPECT_EQ(applied["source"], "live-editor");
  EXPECT_EQ(applied["undoSteps"], 1);
  ASSERT_EQ(applied["plan"]["placements"].size(), 2u);
  const std::string moved = live_text(s);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(moved, "live");
  ASSERT_TRUE(pcb);
  for (const json& m : applied["plan"]["moveArgs"]["refs"])
    for (const kcore::PcbFootprint& f : pcb->footprints)
      if (f.reference == m["ref"]) {
        EXPECT_NEAR(f.at->x, m["x"].get<double>(), 1e-6) << f.reference;
        EXPECT_NEAR(f.at->y, m["y"].get<double>(), 1e-6) << f.reference;
      }
  const double rats_start = supply_ratsnest(start), rats_planned = supply_ratsnest(moved);
  EXPECT_LT(rats_planned, rats_start);
  std::cout << "[decoupling] U1 supply ratsnest: scattered " << rats_start << " mm, planned " << rats_planned
            << " mm\n";

  // One step back is the scattered board.
  const std::string undone = run_and_wait(s, "common.Interactive.undo", moved);
  EXPECT_EQ(standard(undone), standard(start));
  const std::string redone = run_and_wait(s, "common.Interactive.redo", undone);
  EXPECT_EQ(standard(redone), standard(moved));

  const json saved = trelvo::run_row("kicad_save_board", base_args()).value();
  ASSERT_EQ(saved["success"], true) << saved.dump(1);
  const json drc_saved = trelvo_test::kicad_drc(editor_->board_path());
  const auto added = trelvo_test::drc_grown(drc_original, drc_saved, {"courtyards_overlap"});
  EXPECT_TRUE(added.empty()) << "the plan added courtyard overlaps";
}

}  // namespace place_helpers_verbs_test
