#include "kicad-platform/folders.h"

#include "kicad-platform/time_stamps.h"
#include "tests/platform/env_guard.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using kplat::OptPath;

struct VarSet {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
};

const char* const kFolderVars[] = {"USERPROFILE", "HOMEDRIVE",       "HOMEPATH",      "HOME",
                                   "LOCALAPPDATA", "APPDATA",        "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                   "ProgramFiles", "ProgramData"};

// Starts from a blank slate of folder variables, then sets the given ones.
void use_only(trelvo_test::EnvGuard& env, const VarSet& set) {
  for (const char* name : kFolderVars) env.set(name, std::nullopt);
  for (const auto& [name, value] : set.vars) env.set(name, value);
}

std::string shown(const OptPath& p) { return p ? p->string() : "<none>"; }

TEST(UserFolders, WindowsVariablesWinAndLinuxFallbacksApply) {
  struct Case {
    VarSet vars;
    std::string profile, documents, local, roaming, home, logs;
  };
  const Case cases[] = {
      {{{{"USERPROFILE", ""}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\u1"}}},
       "C:\\Users\\u1", "C:\\Users\\u1/Documents", "C:\\Users\\u1/AppData/Local",
       "C:\\Users\\u1/AppData/Roaming", "<none>", "<none>"},
      {{{{"HOME", "/home/u"}}},
       "/home/u", "/home/u/Documents", "/home/u/.local/share", "/home/u/.config", "/home/u",
       "/home/u/.local/share/Zelk Bridge/kicad-logs"},
      {{{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/conf"}}},
       "/home/u", "/home/u/Documents", "/x/data", "/x/conf", "/home/u",
       "/home/u/.local/share/Zelk Bridge/kicad-logs"},
      {{{{"HOME", "/home/u"}, {"USERPROFILE", "/p"}, {"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}}},
       "/p", "/p/Documents", "/l", "/r", "/home/u", "/l/Zelk Bridge/kicad-logs"},
      {{{{"USERPROFILE", "/p"}}},
       "/p", "/p/Documents", "/p/AppData/Local", "/p/AppData/Roaming", "/p",
       "/p/.local/share/Zelk Bridge/kicad-logs"},
      {{{{"HOME", ""}}}, "<none>", "<none>", "<none>", "<none>", "", "<none>"},
      {{}, "<none>", "<none>", "<none>", "<none>", "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    trelvo_test::EnvGuard env;
    use_only(env, c.vars);
    SCOPED_TRACE(c.profile + " / " + c.home);
    EXPECT_EQ(shown(kplat::user_profile_dir()), c.profile);
    EXPECT_EQ(shown(kplat::documents_dir()), c.documents);
    EXPECT_EQ(shown(kplat::local_app_data_dir()), c.local);
    EXPECT_EQ(shown(kplat::roaming_app_data_dir()), c.roaming);
    EXPECT_EQ(shown(kplat::home_dir()), c.home);
    EXPECT_EQ(shown(kplat::kicad_logs_dir()), c.logs);
  }
}

TEST(UserFolders, ProgramFoldersAndStateFolder) {
  trelvo_test::EnvGuard env;
  use_only(env, {});
  EXPECT_EQ(kplat::program_files_dir(), fs::path("/usr"));
  EXPECT_EQ(kplat::program_data_dir(), fs::path("/var/lib"));
  EXPECT_EQ(kplat::zelk_state_dir(), fs::temp_directory_path() / ".zelk");
  use_only(env, {{{"ProgramFiles", "/pf"}, {"ProgramData", "/pd"}, {"HOME", "/h"}}});
  EXPECT_EQ(kplat::program_files_dir(), fs::path("/pf"));
  EXPECT_EQ(kplat::program_data_dir(), fs::path("/pd"));
  EXPECT_EQ(kplat::zelk_state_dir(), fs::path("/h/.zelk"));
  env.set("USERPROFILE", "/p");
  EXPECT_EQ(kplat::zelk_state_dir(), fs::path("/p/.zelk"));
  EXPECT_EQ(kplat::env_path("ProgramFiles"), fs::path("/pf"));
  env.set("ProgramFiles", "");
  EXPECT_FALSE(kplat::env_path("ProgramFiles"));
}

// A relative cache folder would follow the working folder: it falls back.
TEST(UserFolders, CacheFolderIsAnAbsoluteSettingOrTheStateFolders) {
  trelvo_test::EnvGuard env;
  use_only(env, {{{"HOME", "/h"}}});
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "/h/.zelk/cache"}, {"", "/h/.zelk/cache"}, {"/c/d", "/c/d"}, {"c/d", "/h/.zelk/cache"}};
  for (const auto& [value, folder] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    env.set("ZELK_CACHE_DIR", value);
    EXPECT_EQ(kplat::zelk_cache_dir(), fs::path(folder));
  }
}

TEST(KicadLogFiles, NewestFirstAndOnlyExactLogFiles) {
  const fs::path dir = trelvo_test::make_temp_dir();
  const auto now = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    int age_s;
  };
  for (const File& f : {File{"old.log", 300}, File{"new.log", 10}, File{"b-same.log", 100},
                        File{"a-same.log", 100}, File{"run.LOG", 1}, File{"notes.txt", 1},
                        File{"log", 1}}) {
    std::ofstream(dir / f.name) << "x";
    fs::last_write_time(dir / f.name, now - std::chrono::seconds(f.age_s));
  }
  fs::create_directory(dir / "old-dir.log");
  const std::vector<fs::path> expected = {dir / "new.log", dir / "b-same.log", dir / "a-same.log",
                                          dir / "old.log"};
  EXPECT_EQ(kplat::list_kicad_log_files(dir), expected);
  EXPECT_TRUE(kplat::list_kicad_log_files(dir / "missing").empty());
  fs::remove_all(dir);
}

TEST(DirSize, CountsFilesOnceAndNeverFails) {
  const fs::path dir = trelvo_test::make_temp_dir();
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "one") << std::string(100, 'x');
  std::ofstream(dir / "a" / "two") << std::string(20, 'x');
  std::ofstream(dir / "a" / "b" / "three") << std::string(3, 'x');
  fs::create_directory_symlink(dir, dir / "a" / "loop");  // would count everything again
  fs::create_symlink(dir / "one", dir / "link-to-one");
  EXPECT_EQ(kplat::dir_size_bytes(dir), 123u);
  EXPECT_EQ(kplat::dir_size_bytes(dir / "missing"), 0u);
  fs::remove_all(dir);
}

TEST(TempPaths, PrivateAndPrefixed) {
  std::string error;
  const fs::path dir = kplat::make_temp_dir("zelk-", &error);
  ASSERT_FALSE(dir.empty()) << error;
  EXPECT_EQ(dir.filename().string().rfind("zelk-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir));
  const fs::path file = kplat::make_temp_file("zelk-", ".json", &error);
  ASSERT_FALSE(file.empty()) << error;
  EXPECT_EQ(file.extension(), ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(kplat::make_temp_file("zelk-", ".json"), file);
  fs::remove(file);
  fs::remove(dir);
  EXPECT_TRUE(kplat::make_temp_dir("no-such-folder/zelk-", &error).empty());
  EXPECT_EQ(error.rfind("cannot make a temporary folder ", 0), 0u) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(TimeStamps, CivilDatesInUtc) {
  using std::chrono::system_clock;
  struct Case {
    long long secs;
    const char* compact;
    const char* iso;
  };
  const Case cases[] = {
      {0, "19700101-000000", "1970-01-01T00:00:00Z"},
      {-86400, "19700101-000000", "1970-01-01T00:00:00Z"},
      {951827696, "20000229-123456", "2000-02-29T12:34:56Z"},
      {946684799, "19991231-235959", "1999-12-31T23:59:59Z"},
      {1709251199, "20240229-235959", "2024-02-29T23:59:59Z"},
      {4107542400, "21000301-000000", "2100-03-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const auto at = system_clock::time_point(std::chrono::seconds(c.secs)) + std::chrono::milliseconds(999);
    EXPECT_EQ(kplat::compact_utc_stamp(at), c.compact);
    EXPECT_EQ(kplat::utc_iso_timestamp(at), c.iso);
  }
  EXPECT_EQ(kplat::compact_utc_stamp().size(), 15u);
  EXPECT_EQ(kplat::utc_iso_timestamp().size(), 20u);
}

TEST(LogOnce, SameTextPrintsOneLine) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(kplat::log_once("[kicad-trelvo] once-only test line"));
  EXPECT_FALSE(kplat::log_once("[kicad-trelvo] once-only test line"));
  EXPECT_FALSE(kplat::log_once("[kicad-trelvo] once-only test line"));
  EXPECT_TRUE(kplat::log_once("[kicad-trelvo] another line"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kicad-trelvo] once-only test line\n[kicad-trelvo] another line\n");
}

}  // namespace
