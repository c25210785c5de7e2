// The misc and app families over HTTP against the real server.
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class MiscVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = trelvo_test::make_temp_dir("zelk-misc-");
    trelvo_test::ServerOptions options;
    options.with_env("APPDATA", (tmp_ / "roaming").string())
        .with_env("LOCALAPPDATA", (tmp_ / "local").string())
        .with_env("PATH", "/nonexistent-zelk")
        .with_env("ProgramFiles", "/nonexistent-zelk");
    server_ = std::make_unique<trelvo_test::ServerProcess>(options);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(tmp_);
  }
  json call(const std::string& verb, const json& args = json::object()) {
    return trelvo_test::post_command(server_->port(), {{"command", verb}, {"args", args}}).json();
  }
  fs::path tmp_;
  std::unique_ptr<trelvo_test::ServerProcess> server_;
};

}  // namespace

TEST_F(MiscVerbs, IpcApiSwitchFlipsTheNewestSettingsWithABackup) {
  EXPECT_EQ(call("kicad_ipc_api")["errorCode"], "settings_not_found");
  const fs::path dir = tmp_ / "roaming" / "kicad" / "10.0";
  fs::create_directories(dir);
  std::ofstream(dir / "kicad_common.json") << R"({"api":{"enable_server":false},"keep":1})";
  json r = call("kicad_ipc_api", {{"enable", true}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["kicadSettingsVersion"], "10.0");
  EXPECT_EQ(r["mechanism"], "file");
  EXPECT_TRUE(fs::exists(dir / "kicad_common.json.zelk-bak"));
  std::ifstream in(dir / "kicad_common.json");
  const json now = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(now, json::parse(R"({"api":{"enable_server":true},"keep":1})"));
  EXPECT_EQ(call("kicad_ipc_api")["enabled"], true);
}

TEST_F(MiscVerbs, RetiredPluginVerbsAndTheLogTailAnswer) {
  EXPECT_EQ(call("kicad_trelvo_status")["retired"], true);
  EXPECT_EQ(call("kicad_trelvo_call", {{"method", "health"}})["success"], true);
  json r = call("kicad_trelvo_call", {{"method", "symbol_menu"}});
  EXPECT_EQ(r["errorCode"], "plugin_retired");
  EXPECT_EQ(r["replacement"],
            "kicad_open_footprint_editor, kicad_open_symbol_editor or kicad_open_3d_viewer (native menu walk)");
  EXPECT_EQ(call("kicad_trelvo_call", {{"method", "Ping"}})["replacement"],
            "the verb that does the job directly (see kicad_describe)");
  EXPECT_EQ(call("kicad_install_plugin")["installed"], false);
  EXPECT_EQ(call("kicad_plugin_diagnose")["output"], "no plugin expected, none on disk");
  EXPECT_EQ(call("kicad_errors")["count"], 0);
  EXPECT_EQ(call("kicad_log_tail")["available"], false);
  EXPECT_EQ(call("kicad_log_tail", {{"path", "/etc/passwd"}})["errorCode"], "path_not_allowed");
  r = call("kicad_license_status");
  EXPECT_EQ(r["installed"], false);
  EXPECT_EQ(r["version"], nullptr);
  EXPECT_EQ(call("kicad_eval", {{"code", "result = 1"}})["errorCode"], "not_installed");
  EXPECT_EQ(call("kicad_export_ostrel", {{"filePath", "/x.kicad_pcb"}})["errorCode"], "not_installed");
}

// kicad_status shows every caller's calls in flight and lists yours apart.
TEST(CoreStatus, OperationsOfOtherCallersAreActiveButNotYours) {
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions()
                                        .with_env("ZELK_TEST_HOOKS", "1")
                                        .with_env("PATH", "/nonexistent-zelk")
                                        .with_env("ProgramFiles", "/nonexistent-zelk"));
  auto as = [&](const std::string& who, const std::string& verb, const json& args) {
    return trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}},
                                     {{"X-Zelk-Caller-Thread", who}})
        .json();
  };
  std::thread slow([&] { as("agent-a", "kicad_open_board", {{"_testHold", {{"sleepMs", 1500}}}}); });
  json status;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = as("agent-b", "kicad_status", json::object());
    if (!status["operations"]["active"].empty()) break;
  }
  slow.join();
  EXPECT_EQ(status["operations"]["busy"], true);
  ASSERT_FALSE(status["operations"]["active"].empty());
  EXPECT_EQ(status["operations"]["active"][0]["caller"], "agent-a");
  EXPECT_TRUE(status["operations"]["yours"]["active"].empty());
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["install"], nullptr);

  const json later = as("agent-a", "kicad_status", json::object());
  ASSERT_FALSE(later["operations"]["yours"]["recent"].empty());
  // Newest first: agent-a's open_board ended after agent-b's status polls.
  EXPECT_EQ(later["operations"]["recent"][0]["verb"], "open_board");
  bool saw_open = false;
  for (const json& r : later["operations"]["yours"]["recent"]) saw_open = saw_open || r["verb"] == "open_board";
  EXPECT_TRUE(saw_open) << later["operations"].dump();
}
