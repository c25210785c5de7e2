// The library bundle verb's checks over real HTTP on loopback: every refusal
// comes before a byte is unpacked (no staging folder is ever made for it),
// and the installer behind the checks gets an empty private folder that is
// gone after the call, whatever the installer did.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/install/handlers.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct BundleHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-bundle-home-");
    return dir;
  }
  static fs::path tmp() { return root() / "tmp"; }
  static fs::path script() { return root() / "standin-outcome"; }
  static trelvo_test::ServerOptions options() {
    fs::create_directories(tmp());
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / "config").string())
        .with_env("TMPDIR", tmp().string())
        .with_env("ZELK_TEST_HOOKS", "1")
        .with_env("ZELK_TEST_BUNDLE_STANDIN", script().string());
  }
  static constexpr bool kWarmUp = true;
};

class LibraryBundle : public trelvo_test::SharedServerTest<BundleHome> {
 protected:
  static void TearDownTestSuite() {
    trelvo_test::SharedServerTest<BundleHome>::TearDownTestSuite();
    fs::remove_all(BundleHome::root());
  }
  static std::size_t staging_folders() {
    std::size_t n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(BundleHome::tmp()))
      if (e.path().filename().string().starts_with("zelk-lib-bundle-")) ++n;
    return n;
  }
  // A ZIP written by Python's zipfile with these member names.
  static fs::path python_zip(const fs::path& zip, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"python3", "-c",
                                     "import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                     "    for n in sys.argv[2:]: z.writestr(zipfile.ZipInfo(n), b'data')\n",
                                     zip.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    const trelvo_test::ArgvResult made = trelvo_test::run_argv(argv);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return zip;
  }
};

TEST_F(LibraryBundle, RefusalsComeBeforeAnythingIsUnpacked) {
  trelvo_test::TempDir work("bundle-cases-");
  trelvo_test::write_file(BundleHome::script(), "ok");
  const fs::path zip = python_zip(work.path / "My-Lib_2.zip", {"symbols/My-Lib_2.kicad_sym"});
  // One byte over the cap, as a sparse file: nothing of it is read.
  const fs::path huge = work.path / "huge.zip";
  { std::ofstream(huge).flush(); }
  fs::resize_file(huge, 268'435'456ull + 1);
  const fs::path at_cap = work.path / "at-cap.zip";
  { std::ofstream(at_cap).flush(); }
  fs::resize_file(at_cap, 268'435'456ull);
  const fs::path evil = python_zip(work.path / "evil.zip", {"ok.kicad_sym", "../evil", "/abs", "C:x"});

  struct Case {
    const char* what;
    json args;
    const char* code;
    std::string error;
  };
  const std::string name64(64, 'a'), name65(65, 'a');
  const Case cases[] = {
      {"no zipPath", json::object(), "zip_path_required", "No zipPath specified"},
      {"an empty zipPath", {{"zipPath", ""}}, "zip_path_required", "No zipPath specified"},
      {"a folder", {{"zipPath", work.path.string()}}, "file_not_found", "Bundle zip not found: " + work.path.string()},
      {"256 MiB + 1", {{"zipPath", huge.string()}}, "bundle_too_large", "Bundle zip is larger than the 256MB cap"},
      {"exactly 256 MiB passes the cap, then is no ZIP", {{"zipPath", at_cap.string()}}, "bad_archive", ""},
      {"a name with ..", {{"zipPath", zip.string()}, {"libraryName", "..Lib"}}, "invalid_library_name",
       "Library name not usable as a KiCad library id: ..Lib"},
      {"a name of 65", {{"zipPath", zip.string()}, {"libraryName", name65}}, "invalid_library_name",
       "Library name not usable as a KiCad library id: " + name65},
      {"a blank name", {{"zipPath", zip.string()}, {"libraryName", "   "}}, "invalid_library_name",
       "Library name not usable as a KiCad library id: "},
      {"a name with a slash", {{"zipPath", zip.string()}, {"libraryName", "a/b"}}, "invalid_library_name",
       "Library name not usable as a KiCad library id: a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call("kicad_install_library_bundle", c.args);
    EXPECT_FALSE(reply.value("success", true)) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(reply.value("error", ""), c.error);
    }
    EXPECT_TRUE(reply.contains("_hint"));
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    EXPECT_EQ(staging_folders(), 0u);
  }
  // Names that would land outside the staging folder: refused before anything is unpacked, in the words of
  // any unpacking failure, the first such name as the zip stores it.
  const json unsafe = call("kicad_install_library_bundle", {{"zipPath", evil.string()}});
  EXPECT_EQ(unsafe.value("success", true), false) << unsafe.dump();
  EXPECT_EQ(unsafe.value("error", ""), "Could not unpack the bundle: unsafe zip entry: ../evil");
  EXPECT_FALSE(unsafe.contains("errorCode")) << unsafe.dump();
  EXPECT_FALSE(unsafe.contains("_hint"));
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_FALSE(fs::exists(work.path.parent_path() / "evil"));

  // Names that pass: the stem, a trimmed name, 64 characters.
  const std::pair<json, std::string> accepted[] = {{{{"zipPath", zip.string()}}, "My-Lib_2"},
                                                   {{{"zipPath", zip.string()}, {"libraryName", "  MyLib  "}}, "MyLib"},
                                                   {{{"zipPath", zip.string()}, {"libraryName", name64}}, name64}};
  for (const auto& [args, name] : accepted) {
    const json reply = call("kicad_install_library_bundle", args);
    EXPECT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply.value("libraryName", ""), name);
  }
}

TEST_F(LibraryBundle, TheInstallerGetsAnEmptyPrivateFolderThatIsGoneAfterwards) {
  trelvo_test::TempDir work("bundle-standin-");
  const fs::path zip = python_zip(work.path / "Parts.zip", {"Parts.kicad_sym", "tools/setup.py", "bin/run.EXE"});
  for (const char* outcome : {"ok", "fail", "throw"}) {
    SCOPED_TRACE(outcome);
    trelvo_test::write_file(BundleHome::script(), outcome);
    const json reply = call("kicad_install_library_bundle", {{"zipPath", zip.string()}});
    EXPECT_EQ(reply.value("success", true), std::string(outcome) == "ok") << reply.dump();
    if (std::string(outcome) != "throw") {
      EXPECT_TRUE(reply.value("stagingWasEmpty", false));
      EXPECT_EQ(reply.value("stagingMode", 0), 0700);
      EXPECT_EQ(reply["skipped"], (json{"tools/setup.py", "bin/run.EXE"}));
      EXPECT_FALSE(fs::exists(reply.value("stagingDir", "/")));
    }
    EXPECT_EQ(staging_folders(), 0u) << "the staging folder outlived the call";
  }
}

TEST(LibraryBundleChecks, NoKicadIsRefusedFirst) {
  trelvo_test::TempDir empty("no-kicad-path-");
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions{}
                                        .with_env("PATH", empty.path.string())
                                        .with_env("ProgramFiles", empty.path.string()));
  const trelvo_test::HttpResult r = trelvo_test::post_command(
      server.port(), {{"command", "kicad_install_library_bundle"}, {"args", {{"zipPath", "/nowhere.zip"}}}});
  const json reply = r.json();
  EXPECT_EQ(reply.value("errorCode", ""), "not_installed") << r.body;
  EXPECT_EQ(reply.value("error", ""), "KiCad not installed");
}

TEST(LibraryBundleChecks, TheReloadNoticeFollowsASuccessOnly) {
  json failed = {{"success", false}};
  trelvo::install_family::add_reload_notice(failed, true);
  EXPECT_FALSE(failed.contains("kicadRunning"));
  json closed = {{"success", true}};
  trelvo::install_family::add_reload_notice(closed, false);
  EXPECT_EQ(closed, (json{{"success", true}, {"kicadRunning", false}, {"tableReloadNeeded", false}}));
  json open = {{"success", true}};
  trelvo::install_family::add_reload_notice(open, true);
  EXPECT_TRUE(open.value("tableReloadNeeded", false));
  EXPECT_TRUE(open.value("_reloadHint", "").starts_with("KiCad is RUNNING"));
}

}  // namespace
