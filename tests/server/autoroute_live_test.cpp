// kicad_autoroute with the engine "freerouting" on a board open in the real
// PCB editor (KiCad 10 under Xvfb): ecc83 cleared of its copper live, the
// replay router hands back KiCad's own routing of it, and the copper lands
// as one "Freerouting <net>" Undo step per net; KiCad's DRC then agrees with
// kicad-cli 10 on the editor-saved board.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/kiapi.h"
#include "tests/support/files.h"
#include "tests/support/live_editor_suite.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ipc = kcore::ipc;

class AutorouteLive : public trelvo_test::LiveEditorSuite<AutorouteLive> {
 protected:
  static json plain(const std::string& verb, json extra) {
    json args = base_args();
    for (auto& [k, v] : extra.items()) args[k] = v;
    std::optional<json> reply = trelvo::run_row(verb, args);
    return reply ? *reply : json{{"success", false}, {"error", "no family serves " + verb}};
  }
};

std::size_t autoroute_live_copper(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  return pcb ? pcb->segments.size() + pcb->vias.size() : 0;
}

TEST_F(AutorouteLive, AiPlanReadsTheEditorsBoardAsTheLiveRoutingStateDoes) {
  const json plan = plain("kicad_autoroute", {{"engine", "ai"}});
  const json state = plain("kicad_routing_state", json::object());
  const json pads = plain("kicad_board_pads", json::object());
  ASSERT_EQ(plan.value("success", false), true) << plan.dump().substr(0, 1000);
  ASSERT_EQ(state.value("success", false), true) << state.dump().substr(0, 1000);
  EXPECT_EQ(plan["mutated"], false);
  EXPECT_EQ(plan["existing"]["source"], "live-editor");
  EXPECT_FALSE(plan["existing"].contains("live"));
  EXPECT_EQ(plan["revision"], state["revision"]);
  EXPECT_EQ(plan["existing"]["segments"], state["segments"]);
  EXPECT_EQ(plan["existing"]["vias"], state["vias"]);
  EXPECT_EQ(plan["existing"]["netsRemaining"], state["netsRemaining"]);
  EXPECT_EQ(plan["pads"], pads["pads"]) << "the file and the editor hold the same board";
}

TEST_F(AutorouteLive, ReplayedRoutingLandsAsOneUndoStepPerNetAndKicadsDrcAgrees) {
  trelvo_test::TempDir tmp("zelk-autoroute-live-");
  // KiCad 10's own routing of the board as a session.
  const fs::path original = tmp.path / "original.kicad_pcb";
  fs::copy_file(editor_->board_path(), original);
  // KiCad 10's Python stops after the session is written (its track
  // iterator), so only the session and design file of the script are used.
  fs::copy_file(trelvo_test::source_dir() / "tests/support/specctra_text.py", tmp.path / "specctra_text.py");
  const trelvo_test::ArgvResult made = trelvo_test::run_pcbnew_script(
      trelvo_test::KicadPeer::Kicad10, trelvo_test::source_dir() / "tests/support/session_pcbnew.py",
      {tmp.path.string(), trelvo_test::pcbnew_board_path(trelvo_test::KicadPeer::Kicad10, original)});
  ASSERT_TRUE(fs::exists(tmp.path / "board.ses")) << made.err.substr(made.err.size() > 2000 ? made.err.size() - 2000 : 0);
  // KiCad's design file names the copper layers front to back.
  const std::string dsn = trelvo_test::read_file(tmp.path / "board.dsn");
  std::vector<std::string> dsn_layers;
  for (std::size_t at = dsn.find("(layer "); at != std::string::npos && dsn_layers.size() < 2;
       at = dsn.find("(layer ", at + 1)) {
    const std::size_t from = at + 7;
    dsn_layers.push_back(dsn.substr(from, dsn.find_first_of(" \n)", from) - from));
  }
  ASSERT_EQ(dsn_layers.size(), 2u);
  const json kicad = {{"session", (tmp.path / "board.ses").string()},
                      {"layers", {{dsn_layers[0], "F.Cu"}, {dsn_layers[1], "B.Cu"}}}};

  const fs::path router = tmp.path / "freerouting";
  fs::copy_file(trelvo_test::source_dir() / "tests/support/replay_router.py", router);
  fs::permissions(router, fs::perms::owner_all);
  trelvo_test::write_file(tmp.path / "replay_router.json", kicad.dump());
  ::setenv("ZELK_FREEROUTING_EXE", router.c_str(), 1);

  // The editor's board without tracks and vias, in one commit of our own.
  ipc::IpcSession s = session();
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(live_text(s));
  ASSERT_TRUE(pcb);
  std::vector<std::string> ids;
  for (const kcore::PcbSegment& sg : pcb->segments) ids.push_back(*sg.uuid);
  for (const kcore::PcbVia& v : pcb->vias) ids.push_back(*v.uuid);
  ASSERT_FALSE(ids.empty());
  ASSERT_TRUE(ipc::run_live_commit(s, "Zelk test clear", [&](ipc::IpcSession& x) -> std::optional<ipc::IpcErrorParts> {
    auto d = ipc::delete_items(*x.client, x.document, ids);
    if (!ipc::ipc_ok(d)) return ipc::ipc_error_parts(std::get<1>(d));
    return std::nullopt;
  }));
  ASSERT_EQ(autoroute_live_copper(live_text(s)), 0u);

  const json reply = plain("kicad_autoroute", {{"engine", "freerouting"}});
  ASSERT_EQ(reply.value("success", false), true) << reply.dump(1).substr(0, 3000);
  EXPECT_EQ(reply["applied"], "ipc");
  EXPECT_EQ(reply["source"], "live-editor");
  EXPECT_EQ(reply["mutated"], true);
  EXPECT_EQ(reply["saved"], false);
  const std::size_t nets = reply["routed"]["netCount"];
  EXPECT_EQ(reply["undoSteps"], nets) << "one commit per net: no net here has 1000 items";
  EXPECT_EQ(reply["netsCommitted"].size(), nets);
  EXPECT_EQ(reply["itemIds"], ids.size()) << "the board's own routing, item for item";
  EXPECT_EQ(reply["drc"]["available"], true) << reply["drc"].dump();
  EXPECT_EQ(reply["drc"]["source"], "live-editor-snapshot");
  const std::string routed = live_text(s);
  EXPECT_EQ(autoroute_live_copper(routed), ids.size());

  // KiCad's DRC on the live board counts what kicad-cli 10 finds in the saved one.
  const json checked = plain("kicad_routing_validate", json::object());
  ASSERT_EQ(checked.value("success", false), true) << checked.dump().substr(0, 500);
  EXPECT_EQ(checked["unconnected"], 0);
  ASSERT_EQ(plain("kicad_save_board", json::object()).value("success", false), true);
  const fs::path report = tmp.path / "cli-drc.json";
  const trelvo_test::ArgvResult cli =
      trelvo_test::run_argv({trelvo_test::kKicad10, "pcb", "drc", "--format", "json", "--severity-all",
                             "--all-track-errors", "--refill-zones", "-o", report.string(),
                             editor_->board_path().string()});
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  const json drc = json::parse(trelvo_test::read_file(report));
  std::size_t errors = 0;
  for (const json& v : drc["violations"]) errors += v["severity"] == "error";
  EXPECT_EQ(checked["errors"], errors);
  EXPECT_EQ(checked["unconnected"], drc["unconnected_items"].size());

  // Undo takes back exactly the last net's copper.
  const std::string last = reply["netsCommitted"].back();
  std::size_t last_items = 0;
  for (const json& n : reply["routed"]["perNet"])
    if (n["net"] == last) last_items = n["segments"].get<std::size_t>() + n["vias"].get<std::size_t>();
  const std::string undone = run_and_wait(s, "common.Interactive.undo", routed);
  EXPECT_EQ(autoroute_live_copper(undone) + last_items, autoroute_live_copper(routed)) << last;
  ::unsetenv("ZELK_FREEROUTING_EXE");
}

}  // namespace
