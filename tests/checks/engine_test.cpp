#include "zelk-eda-checks/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/writers/dispatch.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;

constexpr const char* kStamp = "zelk-eda-checks 0.24.0";

TEST(EngineEntry, ChainHoldsThirtyTwoUniqueNamesAndNoWriter) {
  auto chain = edachecks::chain_tools();
  ASSERT_EQ(chain.size(), 32u);
  std::set<std::string_view> names;
  for (const auto& t : chain) names.insert(t.name);
  EXPECT_EQ(names.size(), 32u);
  for (std::string_view w : edachecks::writers::writer_names()) EXPECT_FALSE(names.count(w)) << w;
  EXPECT_EQ(edachecks::writers::writer_names().size(), 5u);
}

TEST(EngineEntry, NamesThatAreNotToolsAnswerNotSupportedWithEveryName) {
  for (const char* name : {"Assembly_check", "assembly_check ", "", "export_DXF", "dxf"}) {
    SCOPED_TRACE(name);
    const json r = run(name, json::object());
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], "not_supported");
    EXPECT_EQ(r["engine"], kStamp);
    const std::string msg = r["error"];
    EXPECT_EQ(msg.rfind(std::string(name) + " is not a verb this engine answers (checks: ", 0), 0u) << msg;
    EXPECT_EQ(r.size(), 4u);
  }
  const std::string msg = run("x", json::object())["error"];
  // Byte order puts fab_check before find_space and placement_check after plan_route.
  EXPECT_NE(msg.find("estimate_cost, fab_check, find_space, footprint_from_land_pattern, height_check"),
            std::string::npos);
  EXPECT_NE(msg.find("place_decoupling, placement_check, plan_fanout, plan_route, return_path"), std::string::npos);
  EXPECT_NE(msg.find("; writers: export_dxf, export_gencad, export_ipc2581, generate_body, import_svg)"),
            std::string::npos);
}

TEST(EngineEntry, MissingBoardIsBadArgsAndFailedBoardReplyComesBack) {
  for (const json& input : {json::object(), json{{"board", nullptr}}, json::array()}) {
    const json r = run("assembly_check", input);
    EXPECT_EQ(r, (json{{"success", false},
                       {"errorCode", "bad_args"},
                       {"error", "the input has no board: pass the board model (routing_state) as board"},
                       {"engine", kStamp}}));
  }
  const json failed = {{"success", false}, {"errorCode", "board_unparsable"}, {"error", "cannot read"}};
  json expected = failed;
  expected["engine"] = kStamp;
  for (const char* tool : {"assembly_check", "board_report", "export_gencad", "export_ipc2581", "export_dxf"})
    EXPECT_EQ(run(tool, {{"board", failed}}), expected) << tool;
  // The body generator needs no board.
  EXPECT_EQ(run("generate_body", {{"args", {{"family", "chip"}}}})["success"], true);
}

TEST(EngineEntry, BoardAsWholeVerbReplyIsUnwrapped) {
  const json board = {{"outline", {{0, 0}, {20, 0}, {20, 20}, {0, 20}}}};
  const json direct = run("assembly_check", {{"board", board}});
  const json wrapped = run("assembly_check", {{"board", {{"success", true}, {"data", board}}}});
  EXPECT_EQ(direct["success"], true);
  EXPECT_EQ(direct, wrapped);
}

TEST(EngineEntry, EveryChainToolIsBuilt) {
  for (const edachecks::ChainTool& t : edachecks::chain_tools()) {
    EXPECT_NE(t.fn, nullptr) << t.name;
    EXPECT_NE(run(t.name, json::object())["errorCode"], "not_supported") << t.name;
  }
}

TEST(EngineEntry, WriterAnswersCarryTheStamp) {
  const json r = run("export_dxf", {{"board", json::object()}, {"args", {{"layers", {"F.Cu"}}}}});
  EXPECT_EQ(r["engine"], kStamp);
}

}  // namespace
