// The misc and app families over HTTP against the real server, and the misc
// family's verbs called directly where a test sets up their folders.
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/args.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/families/misc/ostrel_export.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/named_process.h"
#include "tests/support/scoped_env.h"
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

// The misc family in this process, with its folders in a temporary place.
class MiscDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = trelvo_test::make_temp_dir("zelk-diag-");
    env_.set("HOME", (tmp_ / "home").string()).set("LOCALAPPDATA", (tmp_ / "local").string()).unset("USERPROFILE")
        .unset("APPDATA").unset("XDG_CONFIG_HOME");
    logs_ = tmp_ / "local" / "Zelk Bridge" / "kicad-logs";
    fs::create_directories(logs_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  json misc(std::string_view verb, const json& args) {
    std::optional<json> reply = trelvo::run_row(verb, args);
    EXPECT_TRUE(reply.has_value()) << verb;
    return reply.value_or(json());
  }
  fs::path tmp_, logs_;
  trelvo_test::ScopedEnv env_;
};

}  // namespace

TEST_F(MiscVerbs, IpcApiSwitchFlipsTheNewestSettingsWithABackup) {
  const json none = call("kicad_ipc_api");
  EXPECT_EQ(none["errorCode"], "settings_not_found");
  EXPECT_EQ(none["_hint"], "KiCad creates <settings>/<version>/kicad_common.json on first launch.");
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

// Only a KiCad over this server's settings writes kicad_common.json back
// when it exits: one of another home, or another user's, is no reason to
// warn, and is never named among the KiCads that would undo the switch.
TEST_F(MiscVerbs, OnlyAKicadOverTheseSettingsCountsWhenTheSwitchChanges) {
  const fs::path dir = tmp_ / "roaming" / "kicad" / "10.0";
  fs::create_directories(dir);
  std::ofstream(dir / "kicad_common.json") << R"({"api":{"enable_server":false}})";
  const std::string ours = "APPDATA=" + (tmp_ / "roaming").string();
  trelvo_test::NamedProcess other_home("pcbnew", {"HOME=" + (tmp_ / "other-home").string()});
  std::optional<trelvo_test::NamedProcess> other_user;
  if (const std::optional<uid_t> nobody = trelvo_test::other_user_for_tests()) other_user.emplace("eeschema", std::vector<std::string>{ours}, nobody);
  auto mine = std::make_unique<trelvo_test::NamedProcess>("pcbnew", std::vector<std::string>{ours});

  const json on = call("kicad_ipc_api", {{"enable", true}});
  ASSERT_EQ(on["changed"], true) << on.dump();
  EXPECT_EQ(on["kicadRunning"], true);
  EXPECT_EQ(on["kicadPids"], json({mine->pid()})) << "only the KiCad over these settings";
  EXPECT_NE(on.value("_hint", "").find("KiCad IS running right now (pid(s) [" + std::to_string(mine->pid()) + "])"),
            std::string::npos)
      << on["_hint"];

  mine.reset();
  const json off = call("kicad_ipc_api", {{"enable", false}});
  ASSERT_EQ(off["changed"], true) << off.dump();
  EXPECT_EQ(off["kicadRunning"], false) << "KiCads of another home and another user still run: " << off.dump();
  EXPECT_FALSE(off.contains("kicadPids"));
  EXPECT_NE(off.value("_hint", "").find("No KiCad is running, so nothing will overwrite this edit"), std::string::npos);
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

TEST(MiscArgs, NumberArgumentsTakeNumbersAndNumericTexts) {
  const json args = {{"a", 1024}, {"b", "1024"}, {"c", "abc"}, {"d", -5}, {"e", 12.9}, {"f", true}, {"g", nullptr}};
  EXPECT_EQ(trelvo::u64_or_numeric_string_arg(args, "a"), 1024u);
  EXPECT_EQ(trelvo::u64_or_numeric_string_arg(args, "b"), 1024u);
  EXPECT_FALSE(trelvo::u64_or_numeric_string_arg(args, "c"));
  EXPECT_EQ(trelvo::u64_or_numeric_string_arg(args, "d"), 0u);
  EXPECT_EQ(trelvo::u64_or_numeric_string_arg(args, "e"), 12u);
  EXPECT_EQ(trelvo::u64_or_numeric_string_arg(args, "f"), 1u);
  EXPECT_FALSE(trelvo::u64_or_numeric_string_arg(args, "g"));
}


TEST_F(MiscDirect, LogTailReadsFromTheOffsetAndRefusesFilesOutsideTheLogFolders) {
  json r = misc("kicad_log_tail", json::object());
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["logDir"], logs_.string());

  std::ofstream(logs_ / "kicad-1.log") << std::string(1000, 'a');
  r = misc("kicad_log_tail", {{"sinceOffset", 1500}});
  EXPECT_EQ(r["sinceOffset"], 0);
  EXPECT_EQ(r["nextOffset"], 1000);

  std::ofstream(logs_ / "kicad-1.log", std::ios::app) << "\nError: y\r\nInfo: w\nFatal: z\n\n";
  r = misc("kicad_log_tail", {{"sinceOffset", "1000"}, {"errorsOnly", true}});
  EXPECT_EQ(r["lines"], json::parse(R"([{"level":"error","text":"Error: y"},{"level":"fatal","text":"Fatal: z"}])"));
  EXPECT_EQ(r["levels"], json::parse(R"({"error":1,"fatal":1})"));
  EXPECT_EQ(r["truncated"], false);

  std::ofstream(logs_ / "big.log") << std::string(500000, 'x');
  fs::last_write_time(logs_ / "big.log", fs::file_time_type::clock::now() + std::chrono::hours(1));
  r = misc("kicad_log_tail", json::object());
  EXPECT_EQ(r["logPath"], (logs_ / "big.log").string());
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["lines"][0]["text"].get<std::string>().size(), 200000u);

  // A log named by path must lie in one of the log folders.
  std::ofstream(tmp_ / "secret.txt") << "password=hunter2\n";
  for (const fs::path& p : {tmp_ / "secret.txt", logs_ / ".." / ".." / ".." / "secret.txt", fs::path("/etc/passwd")}) {
    r = misc("kicad_log_tail", {{"path", p.string()}});
    EXPECT_EQ(r["errorCode"], "path_not_allowed") << p;
    EXPECT_EQ(r.dump().find("hunter2"), std::string::npos);
  }
  r = misc("kicad_log_tail", {{"path", (logs_ / "kicad-1.log").string()}});
  EXPECT_EQ(r["available"], true);
  fs::create_directories(tmp_ / "home" / ".zelk" / "bridge-logs");
  std::ofstream(tmp_ / "home" / ".zelk" / "bridge-logs" / "kicad.log") << "warning: w\n";
  r = misc("kicad_log_tail", {{"path", (tmp_ / "home" / ".zelk" / "bridge-logs" / "kicad.log").string()}});
  EXPECT_EQ(r["lineCount"], 1);
  EXPECT_EQ(r["bridgeLogPath"], (tmp_ / "home" / ".zelk" / "bridge-logs" / "kicad.log").string());
}

TEST_F(MiscDirect, AnUnreadableLogSaysWhyItCannotBeRead) {
  // A log that cannot be read, even by root (a kernel file behind a link,
  // which the one file reader refuses unread): the error is the path and the
  // reader's reason.
  const fs::path log = logs_ / "kicad-2.log";
  fs::create_symlink("/proc/self/mem", log);
  const json r = misc("kicad_log_tail", json::object());
  EXPECT_EQ(r["errorCode"], "log_unreadable") << r.dump();
  EXPECT_EQ(r["error"], log.string() + ": it is not a regular file (a kernel file of procfs)");
  EXPECT_EQ(r["_hint"], "The log exists but cannot be read; check permissions.");
  EXPECT_EQ(r["logDir"], logs_.string());
}


TEST_F(MiscDirect, OstrelPackWithAToolThatCannotRender) {
  // A kicad-cli that writes the STEP but has no render command.
  const fs::path cli = tmp_ / "kicad-cli";
  std::ofstream(cli) << "#!/bin/sh\nif [ \"$3\" = step ]; then echo 'ISO-10303-21;' > \"$5\"; exit 0; fi\nexit 7\n";
  ::chmod(cli.c_str(), 0755);
  const fs::path board = tmp_ / "widget.kicad_pcb";
  std::ofstream(board) << "(kicad_pcb)";
  std::ofstream(tmp_ / "widget.kicad_pro") << "{}";
  const json r = trelvo::ostrel_pack_reply({{"filePath", board.string()}}, cli);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["data"]["step"], (tmp_ / "ostrel_output" / "widget.step").string());
  EXPECT_EQ(r["data"]["silkscreen"], json::object());
  EXPECT_EQ(r["data"]["sch"], nullptr);
  EXPECT_EQ(r["data"]["missing"],
            json::array({"silk-top (kicad-cli pcb render rc=7)", "silk-bottom (kicad-cli pcb render rc=7)",
                         "sch (widget.kicad_sch not next to the board; zelk-ostrel requires it)"}));
  const std::string create = r["data"]["nextSteps"][2];
  EXPECT_NE(create.find("--name \"widget\""), std::string::npos);
  EXPECT_EQ(create.find("--silk-top"), std::string::npos);
  EXPECT_NE(r["output"].get<std::string>().find(": STEP; MISSING: silk-top"), std::string::npos);
  EXPECT_EQ(trelvo::ostrel_pack_reply({{"filePath", board.string()}}, std::nullopt)["errorCode"], "not_installed");
  EXPECT_EQ(trelvo::ostrel_pack_reply(json::object(), cli)["errorCode"], "missing_arg");
}


// The pack's refusals in their order: the tool, the board argument, the
// board, then the STEP run; a STEP that kicad-cli did not write is named by
// the path the caller gets, not by a scratch folder of the run.
TEST_F(MiscDirect, OstrelPackRefusalsNameWhatIsMissing) {
  const fs::path board = tmp_ / "widget.kicad_pcb";
  std::ofstream(board) << "(kicad_pcb)";
  const fs::path out = tmp_ / "pack";
  struct Case {
    const char* script;  // the kicad-cli's body; nullptr: no kicad-cli
    json args;
    std::string code, error, hint;
  };
  const std::string step_hint =
      "The STEP is mandatory for the ostrel GLB: fix this first. kicad-cli's stderr names the reason (file version, "
      "missing 3D model).";
  const Case cases[] = {
      {nullptr, {{"filePath", ""}}, "not_installed", "KiCad not installed",
       "Install KiCad first (kicad_upgrade), then retry."},
      {"exit 0", {{"filePath", "  "}}, "missing_arg", "No filePath specified (the .kicad_pcb)",
       "Pass filePath: the absolute desktop path of the .kicad_pcb."},
      {"exit 0", {{"filePath", " " + (tmp_ / "none.kicad_pcb").string() + " "}}, "file_not_found",
       "PCB file not found: " + (tmp_ / "none.kicad_pcb").string(),
       "Path must exist on the desktop host. send_files it first if it lives in the container."},
      {"exit 0", {{"filePath", board.string()}, {"outputDir", out.string()}}, "step_export_failed",
       "STEP export failed: kicad-cli exited 0 but wrote no " + (out / "widget.step").string(), step_hint},
      {"echo 'bad board' >&2; exit 3", {{"filePath", board.string()}, {"outputDir", out.string()}},
       "step_export_failed", "STEP export failed: bad board", step_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.args.dump());
    std::optional<fs::path> cli;
    if (c.script) {
      cli = tmp_ / "kicad-cli";
      std::ofstream(*cli) << "#!/bin/sh\n" << c.script << "\n";
      ::chmod(cli->c_str(), 0755);
    }
    const json r = trelvo::ostrel_pack_reply(c.args, cli);
    EXPECT_EQ(r, json({{"success", false}, {"errorCode", c.code}, {"error", c.error}, {"_hint", c.hint}}));
  }
}

TEST_F(MiscDirect, IpcApiSwitchReadsFirstAndWritesOnlyAChange) {
  env_.set("PATH", "/nonexistent-zelk").set("ProgramFiles", "/nonexistent-zelk");  // no KiCad: the files alone
  const fs::path dir = tmp_ / "home" / ".config" / "kicad" / "9.0";
  const json yes = {{"enable", "yes"}};
  EXPECT_EQ(misc("kicad_ipc_api", yes)["errorCode"], "settings_not_found");
  fs::create_directories(dir);
  std::ofstream(dir / "kicad_common.json") << R"({"api":5})";
  json reply = misc("kicad_ipc_api", json::object());
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["changed"], false);
  EXPECT_EQ(reply, misc("kicad_ipc_api", {{"enable", nullptr}}));
  const json refused = misc("kicad_ipc_api", yes);
  EXPECT_EQ(refused, json::parse(R"({"success":false,"errorCode":"invalid_arg","error":"enable must be true or false"})"));

  reply = misc("kicad_ipc_api", {{"enable", true}});
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["needsRestart"], true);
  EXPECT_EQ(reply["backup"], (dir / "kicad_common.json.zelk-bak").string());
  EXPECT_TRUE(reply["_hint"].get<std::string>().rfind("Written to kicad_common.json.", 0) == 0);
  // Same state again: a read, no new backup.
  fs::remove(dir / "kicad_common.json.zelk-bak");
  EXPECT_EQ(misc("kicad_ipc_api", {{"enable", true}})["changed"], false);
  EXPECT_FALSE(fs::exists(dir / "kicad_common.json.zelk-bak"));
  std::ofstream(dir / "kicad_common.json") << "[1]";
  EXPECT_EQ(misc("kicad_ipc_api", json::object()),
            json({{"success", false},
                  {"errorCode", "settings_unreadable"},
                  {"error", (dir / "kicad_common.json").string() + ": top level is not a JSON object"}}));
}

// With KiCad 10 as the server's KiCad and only KiCad 9's settings on disk, the
// switch is KiCad 10's: KiCad 9's file would never reach it, and stays as it was.
TEST_F(MiscDirect, IpcApiSwitchIsTheRunningKicads) {
  ASSERT_TRUE(fs::exists("/var/cache/kicad-trelvo/bin/kicad-cli")) << "the KiCad 10 shim is missing (scripts/install-deps.sh)";
  env_.set("PATH", "/var/cache/kicad-trelvo/bin").set("ProgramFiles", "/nonexistent-zelk");
  const fs::path settings = tmp_ / "home" / ".config" / "kicad";
  fs::create_directories(settings / "9.0");
  const std::string nine = R"({"api":{"enable_server":false},"keep":9})";
  std::ofstream(settings / "9.0" / "kicad_common.json") << nine;

  json reply = misc("kicad_ipc_api", json::object());
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["kicadSettingsVersion"], "10.0");
  EXPECT_EQ(reply["file"], (settings / "10.0" / "kicad_common.json").string());
  EXPECT_EQ(reply["enabled"], false);

  reply = misc("kicad_ipc_api", {{"enable", true}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["kicadSettingsVersion"], "10.0");
  std::ifstream in(settings / "10.0" / "kicad_common.json");
  const json ten = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(ten["api"]["enable_server"], true) << ten.dump();
  EXPECT_EQ(trelvo_test::read_file(settings / "9.0" / "kicad_common.json"), nine);
  EXPECT_EQ(misc("kicad_ipc_api", json::object())["enabled"], true);
}
