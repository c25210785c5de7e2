#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;

void put_settings(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class KicadCommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = trelvo_test::make_temp_dir("zelk-kcommon-");
    env_.unset("APPDATA").unset("USERPROFILE").unset("HOMEDRIVE").unset("HOMEPATH")
        .set("HOME", (tmp_ / "home").string()).unset("XDG_CONFIG_HOME").unset("XDG_DATA_HOME");
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path config(const std::string& version) { return tmp_ / "home" / ".config" / "kicad" / version; }
  fs::path tmp_;
  trelvo_test::ScopedEnv env_;
};

}  // namespace

TEST_F(KicadCommonTest, FoldersFollowTheWindowsVariablesElseKicadsLinuxPlaces) {
  EXPECT_EQ(kcore::kicad_config_dir("10.0.6"), tmp_ / "home" / ".config" / "kicad" / "10.0");
  EXPECT_EQ(kcore::kicad_documents_dir("9.0.3"), tmp_ / "home" / ".local" / "share" / "kicad" / "9.0");
  env_.set("XDG_CONFIG_HOME", (tmp_ / "xdg").string());
  EXPECT_EQ(kcore::kicad_config_dir("9.0"), tmp_ / "xdg" / "kicad" / "9.0");
  // A version that names no number (its probe failed) has no folder, not the root.
  for (const char* unknown : {"", "unknown"}) {
    EXPECT_FALSE(kcore::kicad_config_dir(unknown)) << unknown;
    EXPECT_FALSE(kcore::kicad_documents_dir(unknown)) << unknown;
  }
  env_.set("APPDATA", "C:\\Users\\tovi\\AppData\\Roaming");
  EXPECT_EQ(kcore::kicad_config_root(), fs::path("C:\\Users\\tovi\\AppData\\Roaming") / "kicad");
  env_.set("HOMEDRIVE", "C:").set("HOMEPATH", "\\Users\\tovi");
  EXPECT_EQ(kcore::kicad_documents_root(), fs::path("C:\\Users\\tovi") / "Documents" / "KiCad");
  env_.set("USERPROFILE", (tmp_ / "profile").string());
  EXPECT_EQ(kcore::kicad_documents_dir("9.0.3"), tmp_ / "profile" / "Documents" / "KiCad" / "9.0");
  env_.unset("HOME").unset("USERPROFILE").unset("HOMEDRIVE").unset("APPDATA").unset("XDG_CONFIG_HOME");
  EXPECT_FALSE(kcore::kicad_config_root());
  EXPECT_FALSE(kcore::kicad_documents_root());
}

TEST_F(KicadCommonTest, PathVariablesAndLibraryFolders) {
  put_settings(config("9.0") / "kicad_common.json",
      R"({"environment":{"vars":{"KICAD9_3RD_PARTY":"D:\\3p","KICAD_3RD_PARTY":"E:/x","N":1,"Z":null,
          "KICAD9_3DMODEL_DIR":"F:/models"}},"system":{"extra_3d_search_dirs":["G:\\extra","",3]}})");
  kcore::KicadInstall install{"9.0", "/opt/k9", "/opt/k9/bin", "/opt/k9/bin/kicad-cli", "9.0.3", "folder", false};
  const kcore::KicadPaths ctx = kcore::kicad_path_context(install);
  EXPECT_EQ(ctx.pathVars.size(), 3u);  // only the strings
  EXPECT_EQ(ctx.pathVars.at("KICAD9_3RD_PARTY"), "D:\\3p");
  EXPECT_FALSE(ctx.kicadCli);  // the tool file does not exist
  EXPECT_EQ(ctx.installDir, "/opt/k9");
  EXPECT_EQ(kcore::fp_lib_table_path(ctx), config("9.0") / "fp-lib-table");

  const kcore::KicadUserPaths user = kcore::kicad_user_paths(install);
  ASSERT_TRUE(user.kicadCommon);
  const auto third = kcore::third_party_dir(user);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, "D:\\3p");
  EXPECT_EQ(third->second, "kicad_common.json override");
  // The 3D-model override replaces the stock folder.
  EXPECT_EQ(kcore::model_search_dirs(user, std::string("L")),
            (std::vector<std::string>{"L", "F:/models", "D:/3p", "G:/extra"}));
  const auto stock = kcore::stock_library_dirs(user);
  ASSERT_GE(stock.size(), 8u);
  EXPECT_EQ(stock[0], (std::pair<std::string, std::string>{"KICAD9_3DMODEL_DIR", "/opt/k9/share/kicad/3dmodels"}));
  EXPECT_EQ(stock[5].first, "KICAD9_3RD_PARTY");
  EXPECT_EQ(stock[6].first, "KICAD_3RD_PARTY");

  // Not JSON: no variables, nothing reported.
  put_settings(config("9.0") / "kicad_common.json", "{oops");
  EXPECT_TRUE(kcore::kicad_path_context(install).pathVars.empty());
  EXPECT_EQ(kcore::kicad_path_context(std::nullopt).version, "");
}

TEST_F(KicadCommonTest, SettingsFilesNewestVersionFirst) {
  for (const char* v : {"8.0", "10.0", "9.0", "notes", "7.0"}) put_settings(config(v) / "kicad_common.json", "{}");
  fs::remove(config("7.0") / "kicad_common.json");
  std::vector<std::string> names;
  for (const fs::path& f : kcore::kicad_common_files(config("").parent_path()))
    names.push_back(f.parent_path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"10.0", "9.0", "8.0", "notes"}));
  EXPECT_TRUE(kcore::kicad_common_files(tmp_ / "missing").empty());
}

TEST_F(KicadCommonTest, SeedingWritesMergesOnceAndSkips) {
  const fs::path dir = config("10.0");
  kcore::SeedReport r = kcore::seed_kicad_settings(dir);
  EXPECT_EQ(r.written, (std::vector<std::string>{"kicad_common.json", "kicad.json", "eeschema.json"}));
  EXPECT_EQ(json::parse(read_file(dir / "kicad_common.json"))["api"]["enable_server"], true);
  r = kcore::seed_kicad_settings(dir);
  EXPECT_EQ(r.skipped.size(), 3u);

  const std::string before =
      R"({"meta":{"filename":"kicad_common","version":2},"keep":7,"graphics":5,
          "do_not_show_again":{"data_collection_prompt":false,"update_check_prompt":false}})";
  put_settings(dir / "kicad_common.json", before);
  r = kcore::seed_kicad_settings(dir);
  EXPECT_EQ(r.merged, std::vector<std::string>{"kicad_common.json"});
  EXPECT_EQ(read_file(dir / "kicad_common.json.zelk-bak"), before);
  const json merged = json::parse(read_file(dir / "kicad_common.json"));
  EXPECT_EQ(merged["meta"]["version"], 2);
  EXPECT_EQ(merged["keep"], 7);
  EXPECT_EQ(merged["graphics"]["canvas_type"], 1);
  EXPECT_EQ(merged["do_not_show_again"].size(), 6u);
  // A second merge keeps the first backup.
  put_settings(dir / "kicad_common.json", R"({"do_not_show_again":{}})");
  r = kcore::seed_kicad_settings(dir);
  EXPECT_EQ(r.merged.size(), 1u);
  EXPECT_EQ(read_file(dir / "kicad_common.json.zelk-bak"), before);
  put_settings(dir / "kicad_common.json", R"({"api":{}})");
  EXPECT_EQ(kcore::seed_kicad_settings(dir).skipped.size(), 3u);
}

// What seeding does with a kicad_common.json that is there but not as KiCad
// writes it: the report names the file and, for broken JSON, the parser's
// words, and the file stays as it was.
TEST_F(KicadCommonTest, SeedingReportsEachKicadCommonItCannotMerge) {
  struct Case {
    const char* text;
    const char* error_start;  // nullptr: no error, the file is skipped
    const char* error_holds;
  };
  const Case cases[] = {
      {"{nope", "kicad_common.json: ", "parse error at line 1, column 3"},
      {"{\"a\": 1,}", "kicad_common.json: ", "parse error at line 1, column 9"},
      {"[1, 2]", nullptr, nullptr},
      {"{\"do_not_show_again\": 3}", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path dir = config("10.0");
    fs::remove_all(dir);
    put_settings(dir / "kicad_common.json", c.text);
    const kcore::SeedReport r = kcore::seed_kicad_settings(dir);
    EXPECT_EQ(r.written, (std::vector<std::string>{"kicad.json", "eeschema.json"}));
    EXPECT_TRUE(r.merged.empty());
    if (c.error_start) {
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_EQ(r.errors[0].rfind(c.error_start, 0), 0u) << r.errors[0];
      EXPECT_NE(r.errors[0].find(c.error_holds), std::string::npos) << r.errors[0];
    } else {
      EXPECT_TRUE(r.errors.empty());
      EXPECT_EQ(r.skipped, std::vector<std::string>{"kicad_common.json"});
    }
    EXPECT_EQ(read_file(dir / "kicad_common.json"), c.text);
    EXPECT_FALSE(fs::exists(dir / "kicad_common.json.zelk-bak"));
  }
}

// A background start answers only KiCad's first-start prompts in settings
// KiCad already wrote: the user's API switch and canvas stay as they are.
TEST_F(KicadCommonTest, ABackgroundStartSeedsOnlyTheFirstRunPrompts) {
  const fs::path dir = config("10.0");
  put_settings(dir / "kicad_common.json",
               R"({"api":{"enable_server":false},"graphics":{"canvas_type":0},
                   "do_not_show_again":{"data_collection_prompt":false}})");
  const kcore::SeedReport r = kcore::seed_kicad_settings(dir, kcore::SeedScope::FirstRunPrompts);
  EXPECT_EQ(r.merged, std::vector<std::string>{"kicad_common.json"});
  EXPECT_EQ(r.written, (std::vector<std::string>{"kicad.json", "eeschema.json"}));
  const json merged = json::parse(read_file(dir / "kicad_common.json"));
  EXPECT_EQ(merged["api"]["enable_server"], false);
  EXPECT_EQ(merged["graphics"]["canvas_type"], 0);
  EXPECT_EQ(merged["do_not_show_again"]["data_collection_prompt"], true);
  EXPECT_EQ(merged["do_not_show_again"].size(), 6u);
  EXPECT_EQ(json::parse(read_file(dir / "kicad.json"))["system"]["first_run_shown"], true);
}

TEST_F(KicadCommonTest, FirstRunFlag) {
  const fs::path dir = config("9.0");
  fs::create_directories(dir);
  auto changed = kcore::mark_first_run_shown(dir);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(fs::exists(dir / "kicad.json"));
  put_settings(dir / "kicad.json", R"({"system":3,"x":1})");
  changed = kcore::mark_first_run_shown(dir);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(json::parse(read_file(dir / "kicad.json")), json::parse(R"({"system":{"first_run_shown":true},"x":1})"));
  EXPECT_FALSE(*kcore::mark_first_run_shown(dir));
  put_settings(dir / "kicad.json", "{nope");
  EXPECT_FALSE(kcore::mark_first_run_shown(dir));
}

TEST_F(KicadCommonTest, IpcApiSwitchReadsAndFlipsTheNewestSettings) {
  EXPECT_EQ(kcore::read_ipc_api_switch().error().code, "settings_not_found");

  put_settings(config("8.0") / "kicad_common.json", R"({"api":{"enable_server":true}})");
  put_settings(config("9.0") / "kicad_common.json", R"({"api":5,"other":{"a":1}})");
  kcore::Result<kcore::IpcApiSwitch> state = kcore::read_ipc_api_switch();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->enabled, false);
  EXPECT_EQ(state->settingsVersion, "9.0");
  EXPECT_EQ(state->file, config("9.0") / "kicad_common.json");

  kcore::Result<kcore::IpcApiWrite> written = kcore::write_ipc_api_switch(*state, true);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->backup, config("9.0") / "kicad_common.json.zelk-bak");
  EXPECT_EQ(json::parse(read_file(config("9.0") / "kicad_common.json")),
            json::parse(R"({"api":{"enable_server":true},"other":{"a":1}})"));
  EXPECT_EQ(json::parse(read_file(config("9.0") / "kicad_common.json.zelk-bak"))["api"], 5);
  EXPECT_TRUE(kcore::read_ipc_api_switch()->enabled);

  // A folder where the temporary sibling cannot be made: the original stays.
  if (::geteuid() != 0) {
    ::chmod(config("9.0").c_str(), 0555);
    written = kcore::write_ipc_api_switch(*kcore::read_ipc_api_switch(), false);
    ::chmod(config("9.0").c_str(), 0755);
    EXPECT_EQ(written.error().code, "backup_failed");
  }
  put_settings(config("9.0") / "kicad_common.json", "[1]");
  EXPECT_EQ(kcore::read_ipc_api_switch().error().message,
            (config("9.0") / "kicad_common.json").string() + ": top level is not a JSON object");
}

// The KiCad the server runs is newer than every version that wrote settings:
// its own file is the switch, read as off and seeded when set.
TEST_F(KicadCommonTest, IpcApiSwitchOfAKicadThatWroteNoSettingsYet) {
  EXPECT_FALSE(kcore::read_ipc_api_switch("9.0")->exists) << "nothing written yet: the running KiCad's own file";
  const std::string nine = R"({"api":{"enable_server":true},"keep":9})";
  put_settings(config("9.0") / "kicad_common.json", nine);
  for (const char* runs : {"9.0", "8.0"}) {
    kcore::Result<kcore::IpcApiSwitch> state = kcore::read_ipc_api_switch(runs);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->exists && state->enabled) << runs << ": not newer, so the newest file";
  }
  kcore::Result<kcore::IpcApiSwitch> state = kcore::read_ipc_api_switch("10.0");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->exists);
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(state->settingsVersion, "10.0");
  EXPECT_EQ(state->file, config("10.0") / "kicad_common.json");
  EXPECT_FALSE(fs::exists(config("10.0")));

  kcore::Result<kcore::IpcApiWrite> written = kcore::write_ipc_api_switch(*state, true);
  ASSERT_TRUE(written) << written.error().message;
  const json ten = json::parse(read_file(config("10.0") / "kicad_common.json"));
  EXPECT_EQ(ten["api"]["enable_server"], true);
  EXPECT_EQ(ten["do_not_show_again"]["data_collection_prompt"], true) << "seeded as an install seeds it";
  EXPECT_EQ(read_file(config("9.0") / "kicad_common.json"), nine);
  EXPECT_TRUE(kcore::read_ipc_api_switch("10.0")->exists);
}

TEST_F(KicadCommonTest, ARunningPcbnewCountsAsKicadRunning) {
  const fs::path fake = tmp_ / "pcbnew";
  fs::copy_file("/bin/sleep", fake);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(fake.c_str(), "pcbnew", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const kcore::KicadRunningState state = kcore::kicad_running_state();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(state.running);
  EXPECT_TRUE(*state.running);
  EXPECT_TRUE(state.mayBeRunning);
  EXPECT_NE(std::find(state.pids.begin(), state.pids.end(), static_cast<std::uint32_t>(pid)), state.pids.end());
}

// Only a KiCad that keeps its settings in the folder asked about counts: an
// editor of another home (a test's own, or the user's beside a test) is no
// reason to leave this folder's settings alone.
TEST_F(KicadCommonTest, ARunningKicadCountsOnlyOverItsOwnSettings) {
  const fs::path fake = tmp_ / "pcbnew";
  fs::copy_file("/bin/sleep", fake);
  const fs::path mine = tmp_ / "home", other = tmp_ / "other-home";
  std::vector<pid_t> pids;
  for (const fs::path& home : {mine, other}) {
    const std::string var = "HOME=" + home.string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char* const argv[] = {const_cast<char*>("pcbnew"), const_cast<char*>("5"), nullptr};
      char* const envp[] = {const_cast<char*>(var.c_str()), nullptr};
      ::execve(fake.c_str(), argv, envp);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const kcore::KicadRunningState state = kcore::kicad_running_over(mine / ".config" / "kicad");
  for (const pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const auto listed = [&](pid_t pid) {
    return std::find(state.pids.begin(), state.pids.end(), static_cast<std::uint32_t>(pid)) != state.pids.end();
  };
  EXPECT_TRUE(listed(pids[0])) << "the KiCad of this settings folder";
  EXPECT_FALSE(listed(pids[1])) << "a KiCad of another home";
  EXPECT_TRUE(state.mayBeRunning);
}
