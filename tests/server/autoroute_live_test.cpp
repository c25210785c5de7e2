// kicad_autoroute with the engine "freerouting" on a board open in the real
// PCB editor (KiCad 10 under Xvfb): ecc83 cleared of its copper live, the
// replay router hands back KiCad's own routing of it, and the copper lands
// as one "Freerouting <net>" Undo step per net; KiCad's DRC then agrees with
// kicad-cli 10 on the editor-saved board.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/revision_gate.h"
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
  ASSERT_TRUE(ipc::commit_live(s, *ipc::live_board_revision(s), "Zelk test clear",
                               [&](ipc::IpcSession& x) -> std::optional<ipc::IpcErrorParts> {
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


// A session of our own for the live board: `wires` per net, each wire
// [layer, x1, y1, x2, y2] in mm (KiCad's frame), written as a router writes it.
std::string autoroute_live_session(const std::vector<std::pair<std::string, std::vector<json>>>& nets) {
  auto units = [](double mm) { return std::to_string(static_cast<long long>(std::llround(mm * 10000))); };
  std::string out = "(session \"board.ses\"\n (base_design \"board.dsn\")\n (routes\n  (resolution um 10)\n"
                    "  (parser (string_quote \")\n   (space_in_quoted_tokens on))\n  (network_out\n";
  for (const auto& [net, wires] : nets) {
    out += "   (net \"" + net + "\"\n";
    for (const json& w : wires)
      out += "    (wire (path " + w[0].get<std::string>() + " 2500 " + units(w[1]) + " " + units(-w[2].get<double>()) +
             " " + units(w[3]) + " " + units(-w[4].get<double>()) + "))\n";
    out += "   )\n";
  }
  return out + "  )\n )\n)\n";
}

TEST_F(AutorouteLive, AManyItemNetIsOneUndoStepAMovedNetIsNamedAndAnEditWhileRoutingIsStale) {
  trelvo_test::TempDir tmp("zelk-autoroute-batches-");
  ipc::IpcSession s = session();
  const std::string before = live_text(s);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(before);
  ASSERT_TRUE(pcb);
  // A pad of one net, and another net that the router "routes" onto it.
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(*pcb);
  const kcore::PlacedPad* target = nullptr;
  for (const kcore::PlacedPad& p : pads)
    if (!p.net_name.empty() && p.net_name != "GND" && p.net_name.rfind("unconnected", 0) != 0) target = target ? target : &p;
  ASSERT_NE(target, nullptr);
  std::string other;
  for (const kcore::PlacedPad& p : pads)
    if (other.empty() && !p.net_name.empty() && p.net_name != "GND" && p.net_name != target->net_name &&
        p.net_name.rfind("unconnected", 0) != 0)
      other = p.net_name;
  ASSERT_FALSE(other.empty());
  // 1001 short GND wires in a zigzag off the board's parts: more than one batch.
  std::vector<json> chain;
  for (int i = 0; i < 1001; ++i)
    chain.push_back({"F.Cu", 5 + 0.05 * i, 5 + 0.05 * (i % 2), 5 + 0.05 * (i + 1), 5 + 0.05 * ((i + 1) % 2)});
  const json onto_pad = {"F.Cu", target->x, target->y, target->x, target->y - 3};
  trelvo_test::write_file(tmp.path / "many.ses",
                          autoroute_live_session({{"GND", chain}, {other, std::vector<json>{onto_pad}}}));

  const fs::path router = tmp.path / "freerouting";
  fs::copy_file(trelvo_test::source_dir() / "tests/support/replay_router.py", router);
  fs::copy_file(trelvo_test::source_dir() / "tests/support/specctra_text.py", tmp.path / "specctra_text.py");
  fs::permissions(router, fs::perms::owner_all);
  trelvo_test::write_file(tmp.path / "replay_router.json",
                          json({{"session", (tmp.path / "many.ses").string()}, {"layers", json::object()}}).dump());
  ::setenv("ZELK_FREEROUTING_EXE", router.c_str(), 1);

  const json reply = plain("kicad_autoroute", {{"engine", "freerouting"}, {"nets", {"GND", other}}});
  ASSERT_EQ(reply.value("success", false), true) << reply.dump(1).substr(0, 3000);
  EXPECT_EQ(reply["netsCommitted"], json({"GND", other}));
  EXPECT_EQ(reply["undoSteps"], 2) << "1001 GND items in two batches are still one Undo step";
  EXPECT_EQ(reply["itemIds"], 1002);
  ASSERT_EQ(reply["netsChanged"].size(), 1u) << reply["netsChanged"].dump();
  EXPECT_EQ(reply["netsChanged"][0]["net"], other);
  EXPECT_EQ(reply["netsChanged"][0]["movedTo"], json({target->net_name}));
  EXPECT_EQ(reply["routed"]["nets"], json({"GND"})) << "a net moved onto another's pad is not routed";
  EXPECT_EQ(reply["routed"]["netCount"], 1);
  const json& unrouted = reply["routed"]["unroutedNets"];
  EXPECT_NE(std::find(unrouted.begin(), unrouted.end(), json(other)), unrouted.end()) << unrouted.dump();
  const std::string routed = live_text(s);
  EXPECT_EQ(autoroute_live_copper(routed), autoroute_live_copper(before) + 1002);
  const std::string one_back = run_and_wait(s, "common.Interactive.undo", routed);
  EXPECT_EQ(autoroute_live_copper(one_back), autoroute_live_copper(before) + 1001);
  const std::string two_back = run_and_wait(s, "common.Interactive.undo", one_back);
  EXPECT_EQ(autoroute_live_copper(two_back), autoroute_live_copper(before)) << "one Undo takes all of GND back";

  // An edit in the editor while the router works: nothing lands.
  trelvo_test::write_file(tmp.path / "gnd.ses", autoroute_live_session({{"GND", chain}}));
  trelvo_test::write_file(tmp.path / "replay_router.json",
                          json({{"session", (tmp.path / "gnd.ses").string()}, {"layers", json::object()}, {"sleep", 4}})
                              .dump());
  const json job = plain("kicad_autoroute", {{"engine", "freerouting"}, {"nets", {"GND"}}, {"job", true}});
  ASSERT_EQ(job.value("success", false), true) << job.dump(1);
  EXPECT_EQ(job["apply"], "ipc");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const json edit = call("kicad_route_net", {{"net", "GND"}, {"width", 0.3}, {"validate", false},
                                             {"points", {{{"x", 4}, {"y", 20}, {"layer", "F.Cu"}}, {{"x", 4}, {"y", 22}}}}});
  ASSERT_EQ(edit.value("success", false), true) << edit.dump(1);
  const std::string edited = live_text(s);
  json ended;
  for (int i = 0; i < 300; ++i) {
    ended = plain("kicad_autoroute", {{"job", job["job"]}});
    if (ended.value("status", "") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ended["status"], "failed") << ended.dump(1).substr(0, 2000);
  EXPECT_EQ(ended["errorCode"], "stale_board");
  EXPECT_EQ(ended["netsCommitted"], json::array());
  EXPECT_EQ(ended["undoSteps"], 0);
  EXPECT_EQ(ended["mutated"], false);
  EXPECT_EQ(live_text(s), edited) << "nothing from the run reached the board";
  run_and_wait(s, "common.Interactive.undo", edited);
  ::unsetenv("ZELK_FREEROUTING_EXE");
}

}  // namespace
