// The board verbs with roads of their own: align (live as one Undo step on the
// real PCB editor, a plan against a closed file), the live-only refill, save
// and selection, and cross-probing against KiCad 9's pcbnew.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/cross_probe.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/zone_refill.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_kicad.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json verb(const std::string& name, const json& args) {
  std::optional<json> reply = trelvo::run_row(name, args);
  if (!reply) throw std::runtime_error("no family serves " + name);
  return *reply;
}

json with(json args, const json& extra) {
  for (const auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// The footprint's anchor in a board text.
std::pair<double, double> anchor_of(const std::string& text, const std::string& ref) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "b.kicad_pcb");
  if (pcb)
    for (const kcore::PcbFootprint& f : pcb->footprints)
      if (f.reference == ref && f.at) return {f.at->x, f.at->y};
  return {NAN, NAN};
}

const char* const kLiveOnly =
    " This verb is live only: open the board in the PCB editor with the IPC API on (kicad_ipc_api "
    "{\"enable\":true}, relaunch).";

// ---- the real editor (KiCad 10 under Xvfb, the ecc83 demo) ----

class LiveBoardRoads : public trelvo_test::LiveEditorSuite<LiveBoardRoads> {};

TEST_F(LiveBoardRoads, AlignIsOneUndoStepAtThePlannedAnchors) {
  kcore::ipc::IpcSession s = session();
  const std::string original = live_text(s);
  // The two upper mounting holes' courtyards to y 91 (their tops are at 90.93).
  const json reply = call("kicad_align_footprints", {{"refs", {"P5", "P6"}}, {"mode", "top"}, {"to", 91},
                                                      {"gap", 3}, {"by", "courtyard"}, {"_revisionOptional", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["undoSteps"], 1) << reply.dump(1);
  EXPECT_EQ(reply["align"]["moving"], 2);
  EXPECT_EQ(reply["align"]["targets"], json::parse(R"([{"ref":"P5","x":125.095,"y":94.05},{"ref":"P6","x":169.545,"y":94.05}])"));
  const std::string moved = live_text(s);
  EXPECT_EQ(reply["kicadRevision"], kcore::sha256_hex(moved));
  EXPECT_EQ(reply["revision"], standard(moved));
  for (const char* ref : {"P5", "P6"}) {
    const auto [x, y] = anchor_of(moved, ref);
    EXPECT_NEAR(y, 94.05, 1e-6) << ref;
    EXPECT_EQ(x, anchor_of(original, ref).first) << ref;
  }
  const std::string undone = run_and_wait(s, "common.Interactive.undo", moved);
  EXPECT_EQ(standard(undone), standard(original)) << "one undo puts both back";

  // The move takes its revision from the caller only, whatever rides along.
  const json unguarded = verb("kicad_align_footprints", with(base_args(), {{"refs", {"P5", "P6"}}, {"mode", "left"},
                                                                          {"_revisionOptional", true}}));
  EXPECT_EQ(unguarded["errorCode"], "revision_required") << unguarded.dump(1);
  EXPECT_EQ(unguarded["align"]["moving"], 1);
  // A 16-digit revision is answered in kind; a stale one moves nothing.
  json args = with(base_args(), {{"refs", {"P5", "P6"}}, {"mode", "centerY"}, {"expectedRevision", "0000000000000000"}});
  const json stale = verb("kicad_align_footprints", args);
  EXPECT_EQ(stale["errorCode"], "stale_board") << stale.dump(1);
  EXPECT_TRUE(stale.contains("align"));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

TEST_F(LiveBoardRoads, RefillMatchesKicadCliAndSaveWritesTheEditorsBoard) {
  kcore::ipc::IpcSession s = session();
  const json refill = verb("kicad_refill_zones", base_args());
  ASSERT_EQ(refill["success"], true) << refill.dump(1);
  EXPECT_EQ(refill["refilledAll"], true);
  EXPECT_EQ(refill["requestedZoneIds"], json::array());
  EXPECT_EQ(refill["revisionSettled"], true);
  EXPECT_EQ(refill["saved"], false);
  const std::string text = live_text(s);
  EXPECT_EQ(refill["revision"], kcore::sha256_hex(text));
  ASSERT_FALSE(refill["filledAreaByLayerMm2"].empty()) << refill.dump(1);

  // kicad-cli 10 refills a copy of the same board in the same project.
  trelvo_test::TempDir tmp("live-refill-");
  trelvo_test::copy_project(editor_->project_dir(), tmp.path / "p");
  const fs::path copy = tmp.path / "p" / editor_->board_path().filename();
  trelvo_test::write_file(copy, text);
  const trelvo_test::ArgvResult cli = trelvo_test::run_argv(
      {trelvo_test::kKicad10, "pcb", "drc", "--refill-zones", "--save-board", "-o", (tmp.path / "drc.rpt").string(),
       copy.string()});
  ASSERT_NE(cli.exit_code, -2) << cli.err;
  kcore::Result<json> cli_state = kcore::pour_state(trelvo_test::read_file(copy), true, false);
  ASSERT_TRUE(cli_state);
  const json& want = (*cli_state)["filledAreaByLayerMm2"];
  ASSERT_EQ(refill["filledAreaByLayerMm2"].size(), want.size()) << want.dump();
  for (const auto& [layer, area] : want.items()) {
    const double ours = refill["filledAreaByLayerMm2"][layer].get<double>();
    EXPECT_NEAR(ours, area.get<double>(), area.get<double>() * 0.01) << layer;
    std::cout << "[refill] " << layer << " live " << ours << " mm2, kicad-cli 10 " << area << " mm2\n";
  }

  // A zone list: KiCad fills the listed zones, or refuses the list and the
  // verb fills every zone and says why; a non-string id is skipped.
  const std::string zone = refill["zones"][0]["id"];
  const json listed = verb("kicad_refill_zones", with(base_args(), {{"zoneIds", {1, zone}}}));
  ASSERT_EQ(listed["success"], true) << listed.dump(1);
  EXPECT_EQ(listed["requestedZoneIds"], json({zone}));
  EXPECT_EQ(listed["refilledAll"], listed.contains("note")) << listed.dump(1);
  std::cout << "[refill] a zone list: " << listed.value("note", std::string("filled as listed")) << "\n";
  if (listed.contains("note")) {
    EXPECT_TRUE(listed["note"].get<std::string>().starts_with("KiCad answered AS_"));
  }

  // Saved by the editor: the file is the editor's board.
  const json saved = verb("kicad_save_board", base_args());
  ASSERT_EQ(saved["success"], true) << saved.dump(1);
  EXPECT_EQ(standard(trelvo_test::read_file(editor_->board_path())), standard(live_text(s)));
}

TEST_F(LiveBoardRoads, SelectionWrapperAndCrossProbeSelectLive) {
  const json both = verb("kicad_select_items", with(base_args(), {{"refs", {"U1", "X9"}}}));
  ASSERT_EQ(both["success"], true) << both.dump(1);
  EXPECT_EQ(both["selected"], json({"U1"}));
  EXPECT_EQ(both["failed"], json::parse(R"([{"ref":"X9","error":"not on this board"}])"));
  EXPECT_EQ(both["verified"], false);
  json read = verb("kicad_get_selection", base_args());
  EXPECT_EQ(read["references"], json({"U1"})) << read.dump(1);
  EXPECT_EQ(read["mutated"], false);
  EXPECT_EQ(read["boardPath"], editor_->board_path().string());

  const json none = verb("kicad_select_items", with(base_args(), {{"refs", {"X9"}}}));
  EXPECT_EQ(none["errorCode"], "unknown_footprint");
  EXPECT_EQ(none["selected"], json::array());
  EXPECT_EQ(none["verified"], false);

  const json cleared = verb("kicad_select_items", with(base_args(), {{"refs", {"U1"}}, {"clear", true}}));
  ASSERT_EQ(cleared["success"], true) << cleared.dump(1);
  EXPECT_EQ(cleared["selected"], json::array());
  EXPECT_EQ(cleared["failed"], json::array());
  EXPECT_EQ(verb("kicad_get_selection", base_args())["count"], 0);

  // The cross-probe reads the editor's board and the demo's sheet beside it.
  const json probe = verb("kicad_cross_probe", with(base_args(), {{"reference", "r1"}, {"select", true}}));
  ASSERT_EQ(probe["success"], true) << probe.dump(1);
  EXPECT_EQ(probe["source"], "live-editor");
  ASSERT_EQ(probe["count"], 1);
  EXPECT_EQ(probe["matches"][0]["linked"], true);
  EXPECT_EQ(probe["matches"][0]["symbol"]["reference"], "R1");
  EXPECT_EQ(probe["selected"], true);
  EXPECT_EQ(verb("kicad_get_selection", base_args())["references"], json({"R1"}));
}

// A design whose sub-sheet is used twice: one symbol, two footprints, both
// selected in the editor.
TEST(BoardRoadsMultiSheet, CrossProbeSelectsEveryFootprintOfASharedSymbolLive) {
  kcore::ipc::install_ipc_live_road();
  trelvo_test::LiveEditor editor(trelvo_test::LiveEditorOptions{.demo_folder = "complex_hierarchy",
                                                                .board_file = "complex_hierarchy.kicad_pcb"});
  const json args = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}};
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(editor.board_path()), "b.kicad_pcb");
  ASSERT_TRUE(pcb);
  json shared;
  for (const kcore::PcbFootprint& f : pcb->footprints) {
    const json one = verb("kicad_cross_probe", with(args, {{"reference", f.reference}}));
    ASSERT_EQ(one["count"], 1) << one.dump(1);
    if (!one["matches"][0]["symbolUuid"].is_string()) continue;
    shared = verb("kicad_cross_probe", with(args, {{"symbolUuid", one["matches"][0]["symbolUuid"]}, {"select", true}}));
    if (shared["count"] > 1) break;
  }
  ASSERT_EQ(shared["count"], 2) << shared.dump(1);
  EXPECT_EQ(shared["source"], "live-editor");
  EXPECT_EQ(shared["selected"], true);
  EXPECT_NE(shared["matches"][0]["symbolPath"], shared["matches"][1]["symbolPath"]);
  EXPECT_EQ(shared["matches"][0]["symbol"]["file"], "ampli_ht.kicad_sch");
  std::set<std::string> want = {shared["matches"][0]["ref"], shared["matches"][1]["ref"]};
  const json now = verb("kicad_get_selection", args);
  EXPECT_EQ(now["references"].get<std::set<std::string>>(), want) << now.dump(1);
}

// ---- closed boards: no editor serves them ----

struct ClosedCopy {
  trelvo_test::TempDir tmp{"board-roads-"};
  fs::path board;
  json args;
  explicit ClosedCopy(const fs::path& demo_folder, const std::string& board_file) {
    if (!fs::exists(demo_folder / board_file)) throw std::runtime_error("KiCad's demo is missing: " + demo_folder.string());
    trelvo_test::copy_project(demo_folder, tmp.path / "p");
    board = tmp.path / "p" / board_file;
    args = {{"filePath", board.string()}, {"socketPath", "ipc://" + (tmp.path / "no-editor.sock").string()}};
  }
};

TEST(BoardRoadsClosed, AlignPlansOnlyAndBadInputWritesNothing) {
  ClosedCopy copy(trelvo_test::kDemos9 / "pic_programmer", "pic_programmer.kicad_pcb");
  const std::string before = trelvo_test::read_file(copy.board);
  const json plan = verb("kicad_align_footprints", with(copy.args, {{"refs", {"R1", "R2", "R3"}}, {"mode", "left"}}));
  EXPECT_EQ(plan["errorCode"], "live_required") << plan.dump(1);
  EXPECT_EQ(plan["mutated"], false);
  EXPECT_EQ(plan["align"]["moving"], 0);  // R1..R3 share their left edge already

  const json dry = verb("kicad_align_footprints",
                        with(copy.args, {{"refs", {"R1", "R2", "R5", "R6"}}, {"mode", "left"}, {"dryRun", true}}));
  ASSERT_EQ(dry["success"], true) << dry.dump(1);
  EXPECT_EQ(dry["source"], "file");
  EXPECT_EQ(dry["revision"], kcore::sha256_hex(before));
  EXPECT_EQ(dry["align"]["moving"], 2);
  EXPECT_EQ(dry["movedRefs"].size(), 4u) << dry.dump(1);
  EXPECT_FALSE(dry.contains("live"));

  struct Bad {
    json extra;
    const char* code;
    const char* message;
  };
  const Bad bad[] = {
      {{{"refs", {"R1"}}, {"mode", "left"}}, "invalid_refs", "Align at least two footprints"},
      {{{"refs", {"R1", "R2"}}, {"mode", "Left"}}, "invalid_args",
       "mode 'Left' is not left, right, top, bottom, centerX, centerY, distributeX or distributeY"},
      {{{"refs", {"R1", "X9"}}, {"mode", "left"}}, "unknown_footprint", "No footprint with reference 'X9'"},
      {{{"refs", {"R1", "R2"}}, {"mode", "left"}, {"to", "far"}}, "invalid_geometry", nullptr},
      {{{"refs", {"R1", "R2"}}, {"mode", "distributeX"}, {"dryRun", true}}, "invalid_refs",
       "Distribute needs at least three footprints"},
      {{{"refs", {"R1", "R2"}}, {"mode", "left"}, {"source", "sideways"}}, "bad_args", "source must be auto, live or file"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.extra.dump());
    const json reply = verb("kicad_align_footprints", with(copy.args, b.extra));
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1);
    if (b.message) {
      EXPECT_EQ(reply["error"], b.message);
    }
  }
  EXPECT_EQ(trelvo_test::read_file(copy.board), before);
  EXPECT_FALSE(fs::exists(copy.board.string() + ".zelk-bak"));
}

TEST(BoardRoadsClosed, LiveOnlyVerbsSaySoAndSheetSelectionsAreRefused) {
  ClosedCopy copy(trelvo_test::kDemos9 / "pic_programmer", "pic_programmer.kicad_pcb");
  for (const char* name : {"kicad_refill_zones", "kicad_save_board", "kicad_get_selection", "kicad_select_items"}) {
    SCOPED_TRACE(name);
    const json reply = verb(name, with(copy.args, {{"refs", {"R1"}}}));
    EXPECT_EQ(reply["errorCode"], "ipc_unavailable") << reply.dump(1);
    EXPECT_TRUE(reply["_hint"].get<std::string>().ends_with(kLiveOnly)) << reply["_hint"];
  }
  const json sheet = verb("kicad_select_items", with(copy.args, {{"refs", {"R1"}}, {"where", "sheet"}}));
  EXPECT_EQ(sheet["errorCode"], "not_supported");
  EXPECT_EQ(sheet["error"], "KiCad's Schematic Editor has no API for its selection, so parts can't be selected on a sheet");
}

// Every footprint's link as pcbnew 9 reads it on a design whose sub-sheet is
// used twice: its path, and the symbol that path names in the sheets.
TEST(BoardRoadsClosed, CrossProbeAgreesWithPcbnewPaths) {
  ClosedCopy copy(trelvo_test::kDemos9 / "complex_hierarchy", "complex_hierarchy.kicad_pcb");
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(
      {"/usr/bin/python3", "-c",
       "import json, sys, pcbnew\n"
       "b = pcbnew.LoadBoard(sys.argv[1])\n"
       "print(json.dumps([[f.GetReference(), f.GetPath().AsString()] for f in b.GetFootprints()]))\n",
       copy.board.string()},
      {}, 120);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing: " << run.err;
  const json kicad = json::parse(run.out);
  std::map<std::string, int> by_symbol;  // symbol uuid -> footprints linked to it
  for (const json& f : kicad) ++by_symbol[kcore::last_path_segment(f[1].get<std::string>())];
  std::string sheets;
  for (const char* name : {"complex_hierarchy.kicad_sch", "ampli_ht.kicad_sch"})
    sheets += trelvo_test::read_file(copy.board.parent_path() / name);

  std::size_t linked = 0, shared = 0;
  for (const json& f : kicad) {
    const std::string ref = f[0], path = f[1];
    SCOPED_TRACE(ref);
    const json by_ref = verb("kicad_cross_probe", with(copy.args, {{"reference", ref}}));
    ASSERT_EQ(by_ref["count"], 1) << by_ref.dump(1);
    const json& m = by_ref["matches"][0];
    EXPECT_EQ(m["symbolPath"], path);
    if (path.empty()) continue;
    const std::string uuid = kcore::last_path_segment(path);
    ASSERT_TRUE(m["symbol"].is_object()) << m.dump();
    EXPECT_EQ(m["symbol"]["uuid"], uuid);
    EXPECT_NE(sheets.find("(uuid \"" + uuid + "\")"), std::string::npos);
    EXPECT_EQ(m["linked"], true);
    const json by_path = verb("kicad_cross_probe", with(copy.args, {{"path", path}}));
    EXPECT_EQ(by_path["matches"][0]["ref"], ref);
    const json by_uuid = verb("kicad_cross_probe", with(copy.args, {{"symbolUuid", uuid}}));
    EXPECT_EQ(by_uuid["count"], by_symbol[uuid]);
    ++linked, shared += by_symbol[uuid] > 1 ? 1 : 0;
  }
  EXPECT_GT(shared, 0u) << "the sub-sheet used twice links two footprints to one symbol";
  std::cout << "[cross-probe] pcbnew agrees on " << linked << " linked footprints, " << shared
            << " of them sharing a symbol\n";

  // A footprint placed by hand (a copy without the schematic link).
  const json added = verb("kicad_add_footprint", with(copy.args, {{"duplicateOf", kicad[0][0]}, {"x", 10}, {"y", 10},
                                                                   {"reference", "HP1"}}));
  ASSERT_EQ(added["success"], true) << added.dump(1);
  const json hand = verb("kicad_cross_probe", with(copy.args, {{"ref", "hp1"}, {"select", true}}));
  ASSERT_EQ(hand["count"], 1) << hand.dump(1);
  EXPECT_EQ(hand["matches"][0]["linked"], false);
  EXPECT_EQ(hand["matches"][0]["symbolPath"], nullptr);
  EXPECT_EQ(hand["matches"][0]["symbol"], nullptr);
  EXPECT_FALSE(hand.contains("selected"));  // a file board is not selected
  EXPECT_EQ(hand["schematicsRead"], json({"ampli_ht.kicad_sch", "complex_hierarchy.kicad_sch"}));

  // A symbol with no footprint, and a query of nothing.
  const std::vector<kcore::SchematicSymbol> symbols =
      kcore::schematic_symbols(kcore::read_sheet_folder(copy.board.parent_path()));
  const auto power = std::find_if(symbols.begin(), symbols.end(),
                                  [](const kcore::SchematicSymbol& s) { return s.reference.starts_with("#PWR"); });
  ASSERT_NE(power, symbols.end());
  const json lone = verb("kicad_cross_probe", with(copy.args, {{"symbolUuid", power->uuid}}));
  EXPECT_EQ(lone["count"], 0);
  EXPECT_EQ(lone["symbolWithoutFootprint"]["uuid"], power->uuid);
  const json nothing = verb("kicad_cross_probe", copy.args);
  EXPECT_EQ(nothing["errorCode"], "missing_arg");
  EXPECT_EQ(nothing["mutated"], false);
}

// ---- what the real editor will not do on demand ----

// A zone list KiCad refuses becomes a refill of every zone, any other refusal
// ends the refill, and a board that never holds still is no settled one.
TEST(BoardRoadsFake, RefillRefusalsAndAFillThatNeverSettles) {
  struct Case {
    std::uint64_t listStatus;  // KiCad's answer to a zone list
    const char* note;          // empty: the refill fails with errorCode
    const char* errorCode;
  } cases[] = {
      {8, "KiCad answered AS_UNIMPLEMENTED (no zone lists) to a zone list; every zone was refilled instead", ""},
      {3, "KiCad answered AS_BAD_REQUEST (no zone lists) to a zone list; every zone was refilled instead", ""},
      {7, "", "ipc_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listStatus);
    trelvo_test::FakeKicad fake;
    const std::string text = trelvo_test::fake_board_text();
    fake.serve_board(trelvo_test::kFakeBoardPath, text);
    int reads = 0;  // every read finds the board changed again
    fake.on("kiapi.common.commands.SaveDocumentToString", [&](const std::string&) {
      return trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse",
                                  trelvo_test::fake_saved_document_value(text + std::string(++reads, '\n')));
    });
    std::size_t whole = 0;
    fake.on("kiapi.board.commands.RefillZones", [&](const std::string& value) {
      if (value.find("0000z1") == std::string::npos) {  // no zone list
        ++whole;
        return trelvo_test::fake_ok("google.protobuf.Empty");
      }
      return trelvo_test::fake_status(c.listStatus, "no zone lists");
    });
    fake.on("kiapi.common.commands.GetItems",
            trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                                 trelvo_test::fake_items_value(
                                     {{"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z1", "a", "GND", false)}})));
    kcore::ipc::RefillRequest request;
    request.target = trelvo::live_target_arg(
        {{"filePath", trelvo_test::kFakeBoardPath}, {"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 1000}});
    request.zoneIds = {"00000000-0000-0000-0000-0000000000z1"};
    request.settle = {std::chrono::milliseconds(20), std::chrono::milliseconds(200), std::chrono::milliseconds(300)};
    kcore::Result<kcore::ipc::RefillOutcome> out = kcore::ipc::refill_zones_live(request, {});
    if (*c.errorCode) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, c.errorCode);
      EXPECT_EQ(whole, 0u);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->note, c.note);
    EXPECT_TRUE(out->refilledAll);
    EXPECT_EQ(whole, 1u);
    EXPECT_FALSE(out->revisionSettled);
    ASSERT_EQ(out->zones.size(), 1u);
    EXPECT_EQ(out->zones[0].id, "z1");
  }
}

}  // namespace
