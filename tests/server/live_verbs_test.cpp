// The live verbs over the real HTTP front, with a fake editor behind them.
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/pb.h"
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

namespace {

std::string created_value(std::size_t ok) {
  std::string out;
  kcore::pb::pb_write_varint_field(out, 2, 1);
  for (std::size_t i = 0; i < ok; ++i) {
    std::string status, result;
    kcore::pb::pb_write_varint_field(status, 1, 1);
    kcore::pb::pb_write_bytes(result, 1, status);
    kcore::pb::pb_write_bytes(out, 3, result);
  }
  return out;
}

std::uint64_t commit_action(const std::string& value) {
  auto fields = kcore::pb::pb_parse_fields(value);
  for (const kcore::pb::PbField& f : std::get<0>(fields))
    if (f.number == 2) return std::get<0>(kcore::pb::pb_varint_value(f.value));
  return 0;
}

}  // namespace

// What the editor answers inside a commit decides the outcome; no failure
// ever falls back to writing the file the editor holds.
TEST(LiveRoadForBoardVerbs, FailuresInsideTheCommitFollowTheOutcomeRuleAndNeverWriteTheOpenFile) {
  kcore::ipc::install_ipc_live_road();
  const std::filesystem::path dir = trelvo_test::make_temp_dir();
  const std::filesystem::path board = dir / "demo.kicad_pcb";
  std::ifstream src(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", std::ios::binary);
  std::stringstream buf;
  buf << src.rdbuf();
  const std::string text = buf.str();
  std::ofstream(board, std::ios::binary) << text;
  using Script = std::function<void(FakeKicad&)>;
  struct Row {
    const char* why;
    const char* verb;
    json args;
    Script script;
    const char* code;
    const char* message;  // a part of the error
  };
  // A footprint KiCad's own encoding cannot be copied for: KiCad's text parser must create it.
  const json holder = {
      {"footprintPath", "/usr/share/kicad/footprints/Battery.pretty/BatteryHolder_Keystone_1057_1x2032.kicad_mod"},
      {"x", 110}, {"y", 110}, {"reference", "R"}};
  // The board has no footprint to copy, so KiCad's text parser answers with `reply`.
  const auto parser_answers = [](FakeKicad& f, const trelvo_test::FakeReply& reply) {
    f.on("kiapi.common.commands.GetItems",
         trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse", trelvo_test::fake_items_value({})));
    f.on("kiapi.common.commands.ParseAndCreateItemsFromString", reply);
  };
  // KiCad's FlipItems answer: request status 1 and one entry per item
  // holding the given status message bytes.
  const auto flip_answers = [](FakeKicad& f, const std::vector<std::string>& statuses) {
    std::string reply;
    kcore::pb::pb_write_varint_field(reply, 2, 1);
    for (const std::string& status : statuses) {
      std::string item;
      kcore::pb::pb_write_bytes(item, 1, status);
      kcore::pb::pb_write_bytes(reply, 3, item);
    }
    f.on("kiapi.board.commands.FlipItems", trelvo_test::fake_ok("kiapi.board.commands.FlipItemsResponse", reply));
    f.on("kiapi.common.commands.GetItems",
         trelvo_test::fake_ok("kiapi.common.commands.GetItemsResponse", trelvo_test::fake_items_value({})));
  };
  const trelvo_test::FakeReply empty_parse = trelvo_test::fake_ok("kiapi.common.commands.CreateItemsResponse", "");
  const Row rows[] = {
      {"a short CreateItems count", "kicad_board_outline", {{"width", 50}, {"height", 40}, {"replace", true}, {"radius", 2}},
       [](FakeKicad& f) {
         f.on("kiapi.common.commands.DeleteItems", trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse",
                                                                       trelvo_test::fake_deleted_value({})));
         f.on("kiapi.common.commands.CreateItems",
              trelvo_test::fake_ok("kiapi.common.commands.CreateItemsResponse", created_value(7)));
       },
       "mutation_rolled_back", "KiCad created 7 of 8 items; rollback requested"},
      {"an empty text-parser reply", "kicad_add_footprint",
       holder,
       [&](FakeKicad& f) { parser_answers(f, empty_parse); },
       "live_create_unsupported", "empty reply"},
      {"a text parser this KiCad does not serve", "kicad_add_footprint",
       holder,
       [&](FakeKicad& f) { parser_answers(f, trelvo_test::fake_status(8, "not here")); },
       "mutation_rolled_back", "AS_UNIMPLEMENTED"},
      {"a DeleteItems this KiCad has no handler for", "kicad_delete_graphics",
       {{"uuids", {"33333333-3333-4333-8333-333333333331"}}},
       [](FakeKicad& f) { f.on("kiapi.common.commands.DeleteItems", trelvo_test::fake_status(5, "no handler")); },
       "mutation_rolled_back", "AS_UNHANDLED"},
      // The commit's own calls, unserved, get the same advice as the calls inside it.
      {"a BeginCommit this KiCad does not serve", "kicad_delete_graphics",
       {{"uuids", {"33333333-3333-4333-8333-333333333331"}}},
       [](FakeKicad& f) { f.on("kiapi.common.commands.BeginCommit", trelvo_test::fake_status(8, "not here")); },
       "mutation_rolled_back", "AS_UNIMPLEMENTED"},
      {"an EndCommit this KiCad does not serve", "kicad_delete_graphics",
       {{"uuids", {"33333333-3333-4333-8333-333333333331"}}},
       [](FakeKicad& f) {
         f.on("kiapi.common.commands.DeleteItems", trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse",
                                                                       trelvo_test::fake_deleted_value({})));
         f.on("kiapi.common.commands.EndCommit", trelvo_test::fake_status(8, "not here"));
       },
       "mutation_outcome_unknown", "AS_UNIMPLEMENTED"},
      {"a BeginCommit KiCad refuses for another cause", "kicad_delete_graphics",
       {{"uuids", {"33333333-3333-4333-8333-333333333331"}}},
       [](FakeKicad& f) { f.on("kiapi.common.commands.BeginCommit", trelvo_test::fake_status(4, "not ready")); },
       "mutation_rolled_back", "AS_NOT_READY"},
      // The commit could not be dropped: nobody can tell the board is as it was.
      {"an empty text-parser reply whose commit will not drop", "kicad_add_footprint",
       holder,
       [&](FakeKicad& f) {
         parser_answers(f, empty_parse);
         f.on("kiapi.common.commands.EndCommit", [](const std::string& value) {
           if (commit_action(value) == 2) return trelvo_test::fake_status(3, "drop refused");
           return trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse");
         });
       },
       "mutation_outcome_unknown", "empty reply"},
      {"a failed EndCommit", "kicad_delete_graphics", {{"uuids", {"33333333-3333-4333-8333-333333333331"}}},
       [](FakeKicad& f) {
         f.on("kiapi.common.commands.DeleteItems", trelvo_test::fake_ok("kiapi.common.commands.DeleteItemsResponse",
                                                                       trelvo_test::fake_deleted_value({})));
         f.on("kiapi.common.commands.EndCommit", [](const std::string& value) {
           if (commit_action(value) == 1) return trelvo_test::fake_status(3, "commit refused");
           return trelvo_test::fake_ok("kiapi.common.commands.EndCommitResponse");
         });
       },
       "mutation_outcome_unknown", "commit refused"},
      {"a board changed after the plan", "kicad_delete_graphics", {{"uuids", {"33333333-3333-4333-8333-333333333331"}}},
       [text](FakeKicad& f) {
         auto calls = std::make_shared<int>(0);
         f.on("kiapi.common.commands.SaveDocumentToString", [text, calls](const std::string&) {
           return trelvo_test::fake_ok("kiapi.common.commands.SavedDocumentResponse",
                                       trelvo_test::fake_saved_document_value(++*calls == 1 ? text : text + "\n"));
         });
       },
       "stale_board", "expectedRevision"},
      {"FlipItems flipping one of two", "kicad_flip_footprint", {{"refs", {"R1", "C1"}}, {"allowLocked", true}},
       [&](FakeKicad& f) { flip_answers(f, {"\x08\x01", "\x08\x02"}); }, "mutation_rolled_back",
       "FlipItems flipped 1 of 2 footprints (request status 1, item codes [1, 2])"},
      // An item's status that does not read fails with the reader's reason,
      // not as an item that did not flip.
      {"FlipItems answering a malformed item status", "kicad_flip_footprint",
       {{"refs", {"R1", "C1"}}, {"allowLocked", true}}, [&](FakeKicad& f) { flip_answers(f, {"\x08\x01", "\x08"}); },
       "mutation_rolled_back", "truncated varint"},
      // The editor holds the board: even a failure whose code sends an
      // "auto" edit to the file when no editor answers stays on the live road.
      {"a command the editor leaves unhandled", "kicad_add_footprint",
       {{"footprintPath", "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0805_2012Metric.kicad_mod"},
        {"x", 110}, {"y", 110}, {"reference", "R"}},
       [](FakeKicad&) {}, "no_pcb_frame", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FakeKicad fake;
    fake.serve_board(board.string(), text);
    row.script(fake);
    json args = {{"filePath", board.string()}, {"socketPath", fake.socket_address()},
                 {"expectedRevision", kcore::sha256_hex(text)}, {"validate", false}};
    for (const auto& [k, v] : row.args.items()) args[k] = v;
    const std::optional<json> reply = trelvo::run_row(row.verb, args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["success"], false) << reply->dump(1);
    EXPECT_EQ((*reply)["errorCode"], row.code) << reply->dump(1);
    EXPECT_NE(reply->value("error", std::string()).find(row.message), std::string::npos) << reply->dump(1);
    EXPECT_FALSE(reply->contains("live")) << "fell back to the file: " << reply->dump();
    const std::string hint = reply->value("_hint", std::string());
    if (std::string(row.code) == "mutation_outcome_unknown") {
      EXPECT_TRUE((*reply)["mutated"].is_null());
      EXPECT_TRUE(reply->contains("rollbackAttempted") || reply->contains("rollbackError")) << reply->dump(1);
      EXPECT_EQ(hint.find("Nothing was changed"), std::string::npos) << reply->dump(1);
    } else {
      EXPECT_EQ((*reply)["mutated"], false);
    }
    if (std::string(row.code) == "mutation_rolled_back") {
      const std::vector<trelvo_test::FakeRequest> sent = fake.requests();
      ASSERT_FALSE(sent.empty());
      // A refused BeginCommit opened nothing to drop.
      if (sent.back().type_name != "kiapi.common.commands.BeginCommit") {
        EXPECT_EQ(sent.back().type_name, "kiapi.common.commands.EndCommit");
        EXPECT_EQ(commit_action(sent.back().value), 2u) << "the commit is dropped";
      }
    }
    if (std::string(row.code) == "stale_board") {
      EXPECT_EQ(fake.count("kiapi.common.commands.BeginCommit"), 0u);
    }
    // The advice follows what KiCad could not do, not the words of its answer.
    const bool unserved = std::string(row.message) == "AS_UNIMPLEMENTED" || std::string(row.message) == "AS_UNHANDLED";
    EXPECT_EQ(hint.find("This KiCad does not serve the IPC call this edit needs") == 0u, unserved) << reply->dump(1);
    if (std::string(row.code) == "live_create_unsupported") {
      EXPECT_EQ(hint.find("KiCad's API does not create board items from text yet"), 0u) << reply->dump(1);
      EXPECT_EQ(reply->value("liveCreateWhy", std::string()).find("Not created through KiCad's protobuf API: no "
                                                                  "Battery"),
                0u)
          << reply->dump(1);
      EXPECT_NE(reply->value("liveCreateWhy", std::string()).find("no Battery:BatteryHolder_Keystone_1057_1x2032 on "
                                                                  "this side of the board to copy KiCad's own encoding "
                                                                  "from, and it cannot be built from its text (pad "),
                std::string::npos)
          << reply->dump(1);
    }
    std::ifstream in(board, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), text);
  }
  std::filesystem::remove_all(dir);
}
