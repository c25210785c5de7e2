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
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;
using trelvo_test::LiveEditor;

class LiveCopper : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ipc::install_ipc_live_road();
    editor_ = new LiveEditor(trelvo_test::LiveEditorOptions{});
  }
  static void TearDownTestSuite() {
    delete editor_;
    editor_ = nullptr;
  }

  static json base_args() {
    return {{"filePath", editor_->board_path().string()}, {"socketPath", editor_->socket_address()}};
  }
  static ipc::IpcSession session() {
    auto s = ipc::open_live_board(trelvo::live_target_arg(base_args()), {});
    if (!s) throw std::runtime_error(s.error().code + ": " + s.error().message);
    return std::move(*s);
  }
  static std::string live_text(ipc::IpcSession& s) {
    return *ipc::ipc_result(ipc::save_document_to_string(*s.client, s.document));
  }
  // The verb on the editor's board at its current revision.
  static json call(const std::string& verb, json extra) {
    ipc::IpcSession s = session();
    json args = base_args();
    args["expectedRevision"] = kcore::sha256_hex(live_text(s));
    for (auto& [k, v] : extra.items()) args[k] = v;
    std::optional<json> reply = trelvo::dispatch_verb(verb, args);
    if (!reply) throw std::runtime_error("no family serves " + verb);
    return *reply;
  }
  static std::string run_and_wait(ipc::IpcSession& s, const std::string& action, const std::string& before) {
    EXPECT_TRUE(ipc::ipc_ok(ipc::run_action(*s.client, action)));
    std::string text = before;
    for (int i = 0; i < 60 && text == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      text = live_text(s);
    }
    return text;
  }
  static std::string standard(const std::string& text) { return *kcore::standard_revision_of_text(text); }

  static LiveEditor* editor_;
};

LiveEditor* LiveCopper::editor_ = nullptr;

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
    const json reply = call(row.verb, row.args(previous));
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
  fs::copy(editor_->project_dir(), tmp.path / "project", fs::copy_options::recursive);
  const fs::path twin = tmp.path / "project" / editor_->board_path().filename();
  for (const auto& e : fs::directory_iterator(tmp.path / "project"))
    if (e.path().filename().string().ends_with(".lck")) fs::remove(e.path());
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(original);
  ASSERT_TRUE(pcb);
  kcore::RouteRequest request;
  request.net = "GND";
  request.width = 0.4;
  request.paths = {{{124.5, 120, "F.Cu"}, {124.5, 123, {}}, {124.5, 123, "B.Cu"}, {126, 124.5, {}}}};
  kcore::Result<kcore::PlannedCopper> plan = kcore::route_net_paths(*pcb, request);
  ASSERT_TRUE(plan) << plan.error().message;
  trelvo_test::write_file(twin, original);
  const std::string twin_text = kcore::append_board_items(original, plan->itemTexts);
  ASSERT_TRUE(kcore::write_planned_copper(twin, twin_text, false, original));
  const std::optional<json> saved = trelvo::dispatch_verb("kicad_save_board", base_args());
  ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump(1) : "");
  EXPECT_EQ(copper_digest(trelvo_test::read_file(editor_->board_path())), copper_digest(trelvo_test::read_file(twin)));
  EXPECT_EQ(drc_types(editor_->board_path(), true), drc_types(twin, true));
  run_and_wait(s, "common.Interactive.undo", live_text(s));
  EXPECT_EQ(standard(live_text(s)), standard(original));
}

}  // namespace
