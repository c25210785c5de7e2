// The live verbs over the real HTTP front, with a fake editor behind them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/fake_kicad.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
using trelvo_test::FakeKicad;

namespace {

const std::string& kVerbsBoard = trelvo_test::kFakeBoardPath;
using trelvo_test::fake_board_text;

json live_call(const trelvo_test::ServerProcess& server, const std::string& verb, const json& args) {
  const auto r = trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}});
  EXPECT_EQ(r.status, 200);
  return r.json();
}

}  // namespace

TEST(LiveVerbsOverHttp, ReadsSelectionsAndRefusalsComeBackInTheReplyShape) {
  FakeKicad fake;
  const std::string text = fake_board_text();
  fake.serve_board(kVerbsBoard, text);
  fake.on("kiapi.common.commands.GetItems",
          trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse",
                               trelvo_test::fake_items_value(
                                   {{"kiapi.board.types.Zone", trelvo_test::fake_zone_value("z1", "", "GND", false)},
                                    {"kiapi.board.types.Zone", trelvo_test::fake_zone_value("k1", "", "VCC", true)}})));
  fake.on("kiapi.common.commands.ClearSelection", trelvo_test::fake_ok("google.protobuf.Empty"));
  fake.on("kiapi.common.commands.AddToSelection", trelvo_test::fake_ok("kiapi.common.commands.SelectionResponse"));
  trelvo_test::ServerProcess server;
  const json base = {{"filePath", kVerbsBoard}, {"socketPath", fake.socket_address()}};

  json args = base;
  args["net"] = "GND";
  json r = live_call(server, "kicad_select_net", args);
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["itemIds"], json({"z1"}));
  EXPECT_EQ(r["byKind"], json({{"zones", 1}}));
  EXPECT_EQ(r["mutated"], false);

  // A net whose only copper is a keepout is not selectable, yet listed.
  args["net"] = "VCC";
  r = live_call(server, "kicad_select_net", args);
  EXPECT_EQ(r["errorCode"], "unknown_net");
  EXPECT_EQ(r["netsOnBoard"], json({"GND", "VCC"}));
  EXPECT_EQ(r["_hint"].get<std::string>().rfind("Read kicad_routing_state", 0), 0u);

  args = base;
  args["expectedRevision"] = std::string(64, 'f');
  args["itemIds"] = {"z1"};
  r = live_call(server, "kicad_remove_zone", args);
  EXPECT_EQ(r["errorCode"], "stale_board");
  EXPECT_EQ(r["currentRevision"], kcore::sha256_hex(text));
  EXPECT_EQ(r["mutated"], false);

  // The 16-digit form that does not match names the current standard revision.
  args["expectedRevision"] = std::string(16, '0');
  r = live_call(server, "kicad_remove_zone", args);
  EXPECT_EQ(r["errorCode"], "stale_board");
  EXPECT_EQ(r["currentRevision"].get<std::string>().size(), 16u);
  EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u);

  // No editor at all. Which advice comes depends on the KiCad settings the
  // server finds: a KiCad that has run under this profile wrote its switch.
  json none = {{"filePath", kVerbsBoard}, {"socketPath", "ipc:///nonexistent/api.sock"}};
  r = live_call(server, "kicad_routing_state", none);
  if (r["errorCode"] == "api_server_off") {
    EXPECT_EQ(r["_hint"].get<std::string>().rfind("Save work and kicad_close", 0), 0u);
  } else {
    EXPECT_EQ(r["errorCode"], "ipc_unavailable");
    EXPECT_EQ(r["_hint"].get<std::string>().rfind("Open the board in the PCB editor", 0), 0u);
  }
  EXPECT_EQ(r["socket"], "/nonexistent/api.sock");
}

TEST(LiveRoadForBoardVerbs, AnEditTheLiveRoadCannotMakeNeverFallsBackToTheOpenFile) {
  kcore::ipc::install_ipc_live_road();
  const std::filesystem::path dir = trelvo_test::make_temp_dir();
  const std::filesystem::path board = dir / "demo.kicad_pcb";
  std::ifstream src(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", std::ios::binary);
  std::stringstream buf;
  buf << src.rdbuf();
  const std::string text = buf.str();
  std::ofstream(board, std::ios::binary) << text;
  FakeKicad fake;
  fake.serve_board(board.string(), text);
  const json base = {{"filePath", board.string()},
                     {"socketPath", fake.socket_address()},
                     {"expectedRevision", kcore::sha256_hex(text)}};
  for (const auto& [verb, extra] : {std::pair<const char*, json>{"kicad_flip_footprint", {{"ref", "R1"}}},
                                    std::pair<const char*, json>{"kicad_edit_footprint", {{"ref", "R1"}, {"value", "X"}}}}) {
    SCOPED_TRACE(verb);
    json args = base;
    for (const auto& [k, v] : extra.items()) args[k] = v;
    const std::optional<json> reply = trelvo::dispatch_verb(verb, args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["success"], false) << reply->dump();
    EXPECT_EQ((*reply)["errorCode"], "not_supported") << reply->dump();
    EXPECT_EQ((*reply)["mutated"], false);
    EXPECT_FALSE(reply->contains("live")) << "fell back to the file: " << reply->dump();
  }
  std::ifstream in(board, std::ios::binary);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), text);
  std::filesystem::remove_all(dir);
}
