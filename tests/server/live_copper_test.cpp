// Copper edits on a board open in the real PCB editor (KiCad 10 under Xvfb):
// a route, its removal and a net rip-up are each one native Undo step that
// KiCad undoes and redoes; the DRC preflight refuses a route that shorts
// another net; a rip-up's dry run predicts what kicad-cli finds unconnected.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "tests/support/live_rows.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_kicad.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;
using trelvo_test::LiveEditor;

class LiveCopper : public trelvo_test::LiveEditorSuite<LiveCopper> {};

// A GND route in a free spot of the board: F.Cu, a via, B.Cu (into the pour).
const json kRoute = {
    {"net", "GND"},
    {"width", 0.4},
    {"points", {{{"x", 124.5}, {"y", 120}, {"layer", "F.Cu"}},
                {{"x", 124.5}, {"y", 123}},
                {{"x", 124.5}, {"y", 123}, {"layer", "B.Cu"}},
                {{"x", 126}, {"y", 124.5}}}}};

// Error violations and unconnected items of kicad-cli 10's DRC by type.
std::map<std::string, int> drc_types(const fs::path& board, bool refill) {
  const fs::path report = board.parent_path() / (board.stem().string() + "-drc.json");
  std::vector<std::string> argv = {trelvo_test::kKicad10, "pcb", "drc", "--format", "json", "--severity-all",
                                   "--all-track-errors"};
  if (refill) argv.push_back("--refill-zones");
  for (std::string a : {std::string("-o"), report.string(), board.string()}) argv.push_back(a);
  trelvo_test::ArgvResult r = trelvo_test::run_argv(argv);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, int> out;
  const json parsed = json::parse(trelvo_test::read_file(report), nullptr, false);
  if (parsed.is_object()) {
    for (const json& v : parsed.value("violations", json::array()))
      if (v.value("severity", "") == "error") ++out[v.value("type", std::string("?"))];
    for (const json& v : parsed.value("unconnected_items", json::array())) ++out["unconnected:" + v.value("type", std::string("?"))];
  }
  return out;
}

// Tracks and vias of a board, leaving aside UUIDs: nm positions, layers,
// widths, nets.
std::multiset<std::string> copper_digest(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  std::multiset<std::string> out;
  if (!pcb) return {pcb.error().message};
  auto nm = [](double v) { return std::to_string(std::llround(v * 1e6)); };
  for (const kcore::PcbSegment& sg : pcb->segments)
    out.insert("segment " + nm(sg.start->x) + " " + nm(sg.start->y) + " " + nm(sg.end->x) + " " + nm(sg.end->y) +
               " " + nm(*sg.width) + " " + sg.layer.value_or("") + " " + sg.net.name.value_or("?"));
  for (const kcore::PcbVia& v : pcb->vias)
    out.insert("via " + nm(v.at->x) + " " + nm(v.at->y) + " " + nm(*v.size) + " " + nm(*v.drill) + " " +
               (v.layers.empty() ? "" : v.layers.front() + "-" + v.layers.back()) + " " + v.net.name.value_or("?"));
  return out;
}

std::string first_zone_id(const std::string& text) {
  const std::size_t at = text.find("\n\t(zone");
  const std::size_t u = text.find("(uuid \"", at) + 7;
  return text.substr(u, text.find('"', u) - u);
}

std::vector<std::string> ids_of_net(const std::string& text, const std::string& net) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  std::vector<std::string> out;
  for (const kcore::PcbSegment& sg : pcb->segments)
    if (sg.net.name == net && sg.uuid) out.push_back(*sg.uuid);
  for (const kcore::PcbVia& v : pcb->vias)
    if (v.net.name == net && v.uuid) out.push_back(*v.uuid);
  return out;
}

TEST_F(LiveCopper, RouteRemoveAndRipupAreEachOneUndoStepThatMatchesTheFileRoad) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  struct Row {
    const char* verb;
    std::function<json(const json& previous)> args;
  };
  const Row rows[] = {
      {"kicad_route_net", [](const json&) { return kRoute; }},
      {"kicad_remove_route", [](const json& routed) { return json{{"itemIds", routed["itemIds"]}}; }},
      {"kicad_ripup_nets", [](const json&) { return json{{"nets", "net-(p3-p1)"}}; }},
  };
  json previous;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb);
    const std::string before = live_text(s);
    json reply = call(row.verb, row.args(previous));
    ASSERT_EQ(reply["success"], true) << reply.dump(1);
    EXPECT_EQ(reply["mutated"], true);
    EXPECT_EQ(reply["undoSteps"], 1);
    EXPECT_EQ(reply["verified"], true) << reply.dump(1);
    const std::string edited = live_text(s);
    EXPECT_EQ(reply["revision"], kcore::sha256_hex(edited));
    ASSERT_NE(edited, before);
    const std::string undone = run_and_wait(s, "common.Interactive.undo", edited);
    EXPECT_EQ(standard(undone), standard(before)) << "one undo restores the board";
    const std::string redone = run_and_wait(s, "common.Interactive.redo", undone);
    EXPECT_EQ(standard(redone), standard(edited)) << "one redo brings the edit back";
    previous = reply;
  }
  // The rip-up counted the net's copper under the name as asked.
  EXPECT_EQ(previous["perNet"]["net-(p3-p1)"], ids_of_net(original, "Net-(P3-P1)").size());
  EXPECT_EQ(previous["lockedKept"], 0);
  EXPECT_TRUE(ids_of_net(live_text(s), "Net-(P3-P1)").empty());
  for (int i = 0; i < 3; ++i) run_and_wait(s, "common.Interactive.undo", live_text(s));
  ASSERT_EQ(standard(live_text(s)), standard(original));

  // Live against file: the route made live and saved by the editor equals the
  // planned copper written into a closed copy.
  const json routed = call("kicad_route_net", kRoute);
  ASSERT_EQ(routed["success"], true) << routed.dump(1);
  trelvo_test::TempDir tmp("live-copper-");
  trelvo_test::copy_project(editor_->project_dir(), tmp.path / "project");
  const fs::path twin = tmp.path / "project" / editor_->board_path().filename();
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(original);
  ASSERT_TRUE(pcb);
  kcore::RouteRequest request;
  request.net = "GND";
  request.width = 0.4;
  auto at = [](double x, double y, std::optional<std::string> layer) {
    kcore::RoutePoint p;
    p.x = x, p.y = y, p.layer = std::move(layer);
    return p;
  };
  request.paths = {{true, {at(124.5, 120, "F.Cu"), at(124.5, 123, {}), at(124.5, 123, "B.Cu"), at(126, 124.5, {})}}};
  // The via the live route left unsized comes from the net's class, on both roads.
  kcore::Result<kcore::RouteRequest> sized = kcore::take_via_rule(request, editor_->board_path(), *pcb);
  ASSERT_TRUE(sized) << sized.error().message;
  kcore::Result<kcore::PlannedCopper> plan = kcore::route_net_paths(*pcb, *sized);
  ASSERT_TRUE(plan) << plan.error().message;
  trelvo_test::write_file(twin, original);
  const std::string twin_text = kcore::append_board_items(original, plan->itemTexts);
  ASSERT_TRUE(kcore::write_planned_copper(twin, twin_text, false, original));
  const std::optional<json> saved = trelvo::run_row("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump(1) : "");
  EXPECT_EQ(copper_digest(trelvo_test::read_file(editor_->board_path())), copper_digest(trelvo_test::read_file(twin)));
  EXPECT_EQ(drc_types(editor_->board_path(), true), drc_types(twin, true));
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

TEST_F(LiveCopper, DrcPreflightRefusesAShortWithAndWithoutThePourAndValidateFalseCommits) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  // GND from a GND pad of C1 on B.Cu across a Net-(P3-P1) track.
  const json across = {{"net", "GND"}, {"layer", "B.Cu"}, {"width", 0.4},
                       {"points", {{{"pad", "C1.2"}}, {143.2, 96.0}, {143.2, 101.5}}}};
  json with_pour = call("kicad_route_net", across);
  EXPECT_EQ(with_pour["errorCode"], "drc_rejected") << with_pour.dump(1).substr(0, 2000);
  EXPECT_EQ(with_pour["error"], "Candidate route adds DRC errors; no live copper was changed");
  EXPECT_EQ(with_pour["mutated"], false);
  EXPECT_TRUE(live_text(s) == original);
  // The hint names what KiCad's DRC refused, not the IPC API the call already used.
  const std::string hint = with_pour.value("_hint", "");
  ASSERT_FALSE(with_pour["violations"].empty()) << with_pour.dump(1).substr(0, 2000);
  EXPECT_TRUE(hint.starts_with("KiCad's DRC refused it: " + with_pour["violations"][0].value("type", ""))) << hint;
  EXPECT_EQ(hint.find("IPC API"), std::string::npos) << hint;

  // Without the pour the check runs without a refill, and still refuses.
  json zone_gone = call("kicad_remove_zone", {{"zoneIds", {first_zone_id(original)}}});
  ASSERT_EQ(zone_gone["success"], true) << zone_gone.dump(1);
  const std::string no_pour = live_text(s);
  json without_pour = call("kicad_route_net", across);
  EXPECT_EQ(without_pour["errorCode"], "drc_rejected") << without_pour.dump(1).substr(0, 2000);
  EXPECT_FALSE(without_pour["violations"].empty());
  EXPECT_TRUE(live_text(s) == no_pour);
  // A clean route there reports how its check ran.
  json dry = kRoute;
  dry["dryRun"] = true;
  json checked = call("kicad_route_net", dry);
  ASSERT_EQ(checked["success"], true) << checked.dump(1).substr(0, 2000);
  EXPECT_EQ(checked["drc"]["zonesRefilled"], false);
  EXPECT_EQ(checked["mutated"], false);
  EXPECT_EQ(checked["revision"], kcore::sha256_hex(no_pour));
  EXPECT_TRUE(live_text(s) == no_pour);

  json forced = across;
  forced["validate"] = false;
  json committed = call("kicad_route_net", forced);
  ASSERT_EQ(committed["success"], true) << committed.dump(1);
  EXPECT_TRUE(committed["drc"].is_null());
  EXPECT_EQ(committed["undoSteps"], 1);
  EXPECT_EQ(committed["mutated"], true);
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

TEST_F(LiveCopper, RipupDryRunPredictsWhatKicadCliFindsUnconnectedAfterTheRealRipup) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  json dry = call("kicad_ripup_nets", {{"nets", {"Net-(P3-P1)", "Net-(P2-P1)"}}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(1).substr(0, 2000);
  EXPECT_EQ(dry["mutated"], false);
  EXPECT_EQ(dry["wouldRemove"].size(),
            ids_of_net(original, "Net-(P3-P1)").size() + ids_of_net(original, "Net-(P2-P1)").size());
  EXPECT_EQ(dry["wouldRemove"][0]["kind"], "track");
  ASSERT_TRUE(dry["unconnectedAfter"].is_number() && dry["unconnectedBefore"].is_number());
  EXPECT_GT(dry["unconnectedAfter"].get<int>(), dry["unconnectedBefore"].get<int>());
  EXPECT_TRUE(live_text(s) == original);

  json real = call("kicad_ripup_nets", {{"nets", "Net-(P3-P1), Net-(P2-P1)"}});
  ASSERT_EQ(real["success"], true) << real.dump(1);
  EXPECT_EQ(real["verified"], true);
  const std::optional<json> saved = trelvo::run_row("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true);
  int unconnected = 0;
  for (const auto& [type, n] : drc_types(editor_->board_path(), true))
    if (type.starts_with("unconnected:")) unconnected += n;
  EXPECT_EQ(dry["unconnectedAfter"], unconnected);
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

TEST_F(LiveCopper, BadInputChangesNothing) {
  ipc::IpcSession s = session();
  const std::string original = live_text(s);
  const std::string track = ids_of_net(original, "Net-(P3-P1)").front();
  // Paths of 343, 343 and 342 points: 1025 segments.
  json long_route = json::array();
  for (int p = 0; p < 3; ++p) {
    json path = json::array();
    for (int i = 0; i < 342 + (p < 2); ++i) path.push_back({130 + (i % 2), 100 + p * 3.35 + i * 0.01});
    long_route.push_back(path);
  }
  json many_ids = json::array();
  for (int i = 0; i < 1025; ++i) many_ids.push_back(track);
  struct Bad {
    const char* verb;
    json args;
    const char* code;
    const char* message;  // empty: not checked
  };
  const Bad bad[] = {
      {"kicad_route_net", {{"net", "NoSuchNet"}, {"points", {{130, 100}, {131, 100}}}}, "unknown_net", ""},
      {"kicad_route_net", {{"net", "gnd"}, {"points", {{130, 100}, {131, 100}}}}, "unknown_net", ""},
      {"kicad_route_net", {{"net", "GND"}, {"paths", long_route}}, "route_too_large",
       "Limit each call to 1024 copper items"},
      {"kicad_route_net", {{"net", "GND"}, {"layer", "F.cu"}, {"points", {{130, 100}, {131, 100}}}}, "unknown_layer", ""},
      {"kicad_route_net", {{"net", "GND"}, {"points", {{{"x", "a"}, {"y", 1}}, {130, 100}}}}, "invalid_geometry",
       "coordinate must be a finite number"},
      {"kicad_route_net", {{"net", "GND"}, {"points", {{{"x", 130}}, {130, 100}}}}, "invalid_geometry", ""},
      {"kicad_route_net", {{"net", "GND"}, {"points", {"NOPE.1", {130, 100}}}}, "unknown_pad", ""},
      {"kicad_route_net", {{"net", "GND"}, {"points", {{130, 100}, {130, 100}}}}, "zero_length",
       "No nonzero segments or layer transitions"},
      {"kicad_route_net", {{"points", {{130, 100}, {131, 100}}}}, "missing_net", ""},
      {"kicad_route_net", {{"net", "GND"}, {"viaSize", 0.3}, {"viaDrill", 0.4}, {"points", {{130, 100}, {131, 100}}}},
       "invalid_geometry", ""},
      {"kicad_remove_route", {{"itemIds", many_ids}}, "invalid_item_ids",
       "Supply 1..1024 copper itemIds returned by route_net"},
      {"kicad_remove_route", {{"itemIds", json::array()}}, "invalid_item_ids", ""},
      {"kicad_remove_route", {{"itemIds", {track, 5}}}, "invalid_item_ids", ""},
      {"kicad_remove_route", {{"itemIds", {track, "no-such-id"}}}, "invalid_item_ids",
       "Some IDs are missing, locked, or are not copper; nothing removed"},
      {"kicad_remove_route", {{"itemIds", {first_zone_id(original)}}}, "invalid_item_ids", ""},
      {"kicad_ripup_nets", {{"nets", " , ,"}}, "missing_arg", "nets is required: [\"GND\", \"/SDA\"]"},
      {"kicad_ripup_nets", {{"nets", {1, 2}}}, "missing_arg", ""},
      {"kicad_remove_route", {{"itemIds", {track}}, {"expectedRevision", std::string(64, '0')}}, "stale_board", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.verb + (" " + b.args.dump().substr(0, 120)));
    json reply = call(b.verb, b.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], b.code) << reply.dump(1).substr(0, 1500);
    if (*b.message) {
      EXPECT_EQ(reply["error"], b.message);
    }
    EXPECT_NE(reply.value("mutated", json(false)), true);
    EXPECT_TRUE(live_text(s) == original);
  }
  // An id given twice: listed twice, deleted once; the dry run cannot check it.
  json twice = call("kicad_remove_route", {{"itemIds", {track, track}}, {"dryRun", true}});
  ASSERT_EQ(twice["success"], true) << twice.dump(1);
  EXPECT_EQ(twice["wouldRemove"].size(), 2);
  EXPECT_EQ(twice["drc"], json({{"available", false}, {"why", "1 of 2 items were found in the board text"}}));
  EXPECT_TRUE(live_text(s) == original);
  // A closed board gets the live road's own refusal.
  trelvo_test::TempDir tmp("live-closed-");
  trelvo_test::write_file(tmp.path / "closed.kicad_pcb", original);
  json closed = base_args();
  closed["filePath"] = (tmp.path / "closed.kicad_pcb").string();
  closed["expectedRevision"] = kcore::sha256_hex(original);
  closed["itemIds"] = {track};
  const std::optional<json> refused = trelvo::run_row("kicad_remove_route", closed);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_TRUE(refused->contains("_hint")) << refused->dump(1);
}

}  // namespace

// The copper commit against a fake editor: what the real one never does on
// demand.
namespace {

using trelvo_test::FakeKicad;

TEST(LiveCopperFake, ShortCreateCountRollsBackAndAStaleBoardAtCommitTimeIsRefused) {
  FakeKicad fake;
  const std::string text = trelvo_test::fake_board_text();
  fake.serve_board(trelvo_test::kFakeBoardPath, text);
  fake.on("kiapi.board.commands.GetNets",
          trelvo_test::fake_ok("kiapi.board.commands.NetsResponse", trelvo_test::fake_nets_value({{1, "GND"}, {2, "VCC"}})));
  const json args = {{"filePath", trelvo_test::kFakeBoardPath}, {"socketPath", fake.socket_address()},
                     {"expectedRevision", kcore::sha256_hex(text)}, {"validate", false}, {"net", "GND"},
                     {"points", {{10, 10}, {12, 10}, {{"x", 12}, {"y", 10}, {"layer", "B.Cu"}}}}};

  struct Case {
    std::size_t short_by;
    const char* code;
  };
  for (const Case c : {Case{1, "mutation_rolled_back"}, Case{0, ""}}) {
    SCOPED_TRACE(c.short_by);
    const std::size_t ends = fake.count("kiapi.common.commands.EndCommit");
    fake.on("kiapi.common.commands.CreateItems",
            [&](const std::string& v) { return trelvo_test::fake_created_echo(v, c.short_by); });
    json reply = *trelvo_test::live_row("kicad_route_net", args, {});
    if (*c.code) {
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
      EXPECT_EQ(reply["error"], "KiCad did not create every requested copper item");
      EXPECT_EQ(reply["mutated"], false);
      EXPECT_FALSE(reply.contains("ipcTimeout"));
    } else {
      EXPECT_EQ(reply["success"], true) << reply.dump(1);
      EXPECT_EQ(reply["itemIds"].size(), 2);  // a track and a via
      EXPECT_EQ(reply["undoSteps"], 1);
    }
    EXPECT_EQ(fake.count("kiapi.common.commands.EndCommit"), ends + 1) << "dropped or committed, once";
  }

  // The board changes between the snapshot and the commit.
  int reads = 0;
  fake.on("kiapi.common.commands.SaveDocumentToString", [&](const std::string&) {
    return trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse",
                                trelvo_test::fake_saved_document_value(++reads == 1 ? text : text + "\n"));
  });
  const std::size_t begins = fake.count("kiapi.common.commands.BeginCommit");
  json stale = *trelvo_test::live_row("kicad_route_net", args, {});
  EXPECT_EQ(stale["errorCode"], "stale_board") << stale.dump(1);
  EXPECT_EQ(stale["mutated"], false);
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), begins);
}

}  // namespace
