#include "kicad-trelvo/families/routing/freerouting_replies.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;

namespace {

// The DRC object of a landed autoroute: advice only where no DRC ran, worded
// for the road that was taken.
TEST(FreeroutingReplies, AutorouteDrcAdvisesWhereNoDrcRan) {
  const struct {
    json drc;
    bool live;
    json hint;  // null: no advice added
  } cases[] = {
      {{{"available", false}, {"reason", "no local kicad-cli"}}, false,
       "Run kicad_run_drc through the service backend, or open the board and call kicad_routing_validate."},
      {{{"available", false}, {"reason", "kicad-cli DRC timed out"}}, false, nullptr},
      {{{"available", false}, {"reason", "no board open"}, {"errorCode", "no_board_open"}}, true,
       "kicad_routing_validate needs kicad-cli beside KiCad; the copper is committed regardless."},
      {{{"available", true}, {"errors", 0}, {"unconnected", 0}}, false, nullptr},
      {{{"available", true}, {"source", "live-editor-snapshot"}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drc.dump());
    json drc = trelvo::autoroute_drc_reply(c.drc, c.live);
    const json hint = drc.contains("_hint") ? drc["_hint"] : json(nullptr);
    EXPECT_EQ(hint, c.hint);
    drc.erase("_hint");
    EXPECT_EQ(drc, c.drc);
  }
}

TEST(FreeroutingReplies, NotInstalledOffersTheInstallAndAsksFirst) {
  kcore::FreeroutingLocation location;
  location.home = "/home/u/.local/share/Zelk Bridge/freerouting";
  location.url = std::string(kcore::kFreeroutingDownloadUrl);
  location.kind = "msi";
  const json reply = trelvo::freerouting_not_installed_reply(location);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["errorCode"], "freerouting_not_installed");
  EXPECT_EQ(reply["engine"], "freerouting");
  EXPECT_EQ(reply["mutated"], false);
  EXPECT_EQ(reply["error"], "Freerouting is not installed on this box");
  EXPECT_EQ(reply["install"], (json{{"call", "kicad_freerouting {\"action\":\"install\"}"}, {"elevation", "none"}}));
  EXPECT_EQ(reply["dir"], "/home/u/.local/share/Zelk Bridge/freerouting");
  EXPECT_EQ(reply["download"]["mb"], 88);
  EXPECT_EQ(reply["download"]["bytes"], 88'235'097);
  EXPECT_EQ(reply["_hint"],
            "ASK THE USER BEFORE INSTALLING: Freerouting 2.4.1 is a 88 MB download and 141 MB on disk (its own Java "
            "runtime, no UAC, into /home/u/.local/share/Zelk Bridge/freerouting). If they say yes, call "
            "kicad_freerouting {\"action\":\"install\"} (about a minute), then this autoroute call again. If they "
            "would rather not install anything, engine ai routes now with kicad_route_net: kicad_autoroute "
            "{\"engine\":\"ai\"}.");
}

}  // namespace

// ---- kicad_freerouting on the real server ----

namespace {

namespace fs = std::filesystem;

// One folder for the whole suite: the server's LOCALAPPDATA, the test-only
// install setting, the prepared image, and the path ZELK_FREEROUTING_EXE names
// (absent until a test puts the fake there).
const fs::path& fr_suite_dir() {
  static const fs::path dir = trelvo_test::make_temp_dir("zelk-fr-verb-");
  return dir;
}

struct FreeroutingServer {
  static trelvo_test::ServerOptions options() {
    const fs::path& dir = fr_suite_dir();
    return trelvo_test::ServerOptions()
        .with_env("ZELK_TEST_HOOKS", "1")
        .with_env("LOCALAPPDATA", (dir / "appdata").string())
        .with_env("ZELK_TEST_FREEROUTING_INSTALL", (dir / "install.json").string())
        .with_env("ZELK_FREEROUTING_EXE", (dir / "own" / "bin" / "freerouting").string());
  }
  static constexpr bool kWarmUp = true;
};

void place_fake(const fs::path& to, const std::optional<json>& settings = std::nullopt) {
  fs::create_directories(to.parent_path());
  fs::copy_file(trelvo_test::source_dir() / "tests/support/fake_freerouting.py", to,
                fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
  if (settings) trelvo_test::write_file(to.parent_path() / "fake_freerouting.json", settings->dump());
}

class FreeroutingVerb : public trelvo_test::SharedServerTest<FreeroutingServer> {
 protected:
  static void SetUpTestSuite() {
    site_ = new trelvo_test::HttpsTestSite();
    SharedServerTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    delete site_;
    site_ = nullptr;
    std::error_code ec;
    fs::remove_all(fr_suite_dir(), ec);
  }
  void SetUp() override {
    ASSERT_TRUE(site_->error().empty()) << site_->error();
    home_ = fr_suite_dir() / "appdata" / "Zelk Bridge" / "freerouting";
    image_ = fr_suite_dir() / "image";
    fs::remove_all(image_);
    place_fake(image_ / "freerouting" / "freerouting.exe");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(fr_suite_dir() / "install.json", ec);
    fs::remove_all(fr_suite_dir() / "own", ec);
  }

  // The package the test server sends for /file?size=4096, with the image
  // unpacked in its place after `sleep_ms`.
  void set_package(int exit_code = 0, int sleep_ms = 0, std::size_t size = 4096) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    trelvo_test::write_file(fr_suite_dir() / "install.json",
                            json{{"url", site_->base() + "/file?size=" + std::to_string(size)},
                                 {"bytes", size},
                                 {"sha256", kcore::sha256_hex(body)},
                                 {"caFile", site_->cert().string()},
                                 {"image", image_.string()},
                                 {"exitCode", exit_code},
                                 {"sleepMs", sleep_ms}}
                                .dump());
  }

  // Polls status until `done` holds of it (60 s at most).
  json status_until(const std::function<bool(const json&)>& done) {
    json reply;
    for (int i = 0; i < 600; ++i) {
      reply = call("kicad_freerouting", {{"action", "status"}});
      if (done(reply)) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "status never reached the state: " << reply.dump();
    return reply;
  }

  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
  fs::path home_, image_;
};

TEST_F(FreeroutingVerb, ActionsAreReadExactlyAndEveryReplyNamesIt) {
  struct Case {
    json args;
    std::string action;
    std::string code;  // empty: a status reply
  };
  const Case cases[] = {
      {json::object(), "status", ""},
      {{{"action", "   "}}, "status", ""},
      {{{"action", 7}}, "status", ""},
      {{{"action", "status"}}, "status", ""},
      {{{"action", "Status"}}, "Status", "unknown_action"},
      {{{"action", " status"}}, " status", "unknown_action"},
      {{{"action", "remove"}}, "remove", "unknown_action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call("kicad_freerouting", c.args);
    EXPECT_EQ(reply["action"], c.action);
    if (c.code.empty()) {
      EXPECT_EQ(reply["success"], true);
      EXPECT_TRUE(reply.contains("installed"));
      continue;
    }
    EXPECT_EQ(reply["errorCode"], c.code);
    EXPECT_EQ(reply["error"], "unknown action '" + c.action + "'");
    EXPECT_EQ(reply["_hint"], "action is \"status\" (disk facts), \"install\" (ask the user first) or \"uninstall\".");
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
}

// Without the test setting the server is what it is on Linux: nothing can be
// unpacked, and an executable named by ZELK_FREEROUTING_EXE is reported as found.
TEST_F(FreeroutingVerb, OnThisSystemInstallIsUnsupportedAndStatusTellsTheTruth) {
  const json none = call("kicad_freerouting", {{"action", "status"}});
  EXPECT_EQ(none["installed"], false);
  EXPECT_EQ(none["supported"], false);
  EXPECT_EQ(none["exe"], nullptr);
  EXPECT_EQ(none["dir"], home_.string());
  EXPECT_EQ(none["bundle"], (json{{"version", "2.4.1"},
                                  {"url", kcore::kFreeroutingDownloadUrl},
                                  {"bytes", 88'235'097},
                                  {"downloadMb", 88.2},
                                  {"onDiskMb", 141},
                                  {"kind", "msi"}}));
  EXPECT_NE(none["_hint"].get<std::string>().find("ZELK_FREEROUTING_EXE"), std::string::npos);

  const json unsupported = call("kicad_freerouting", {{"action", "install"}, {"wait", true}});
  EXPECT_EQ(unsupported["success"], false);
  EXPECT_EQ(unsupported["errorCode"], "install_unsupported");
  EXPECT_EQ(unsupported["action"], "install");
  EXPECT_NE(unsupported["_hint"].get<std::string>().find("ZELK_FREEROUTING_EXE"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_));

  const fs::path own = fr_suite_dir() / "own" / "bin" / "freerouting";
  place_fake(own);
  const json found = call("kicad_freerouting", {{"action", "status"}});
  EXPECT_EQ(found["installed"], true);
  EXPECT_EQ(found["exe"], own.string());
  EXPECT_EQ(found["version"], "2.4.1");
  EXPECT_EQ(found["diskMb"], 0.0);
  // A working copy named by the variable needs no install; the folder stays untouched.
  const json already = call("kicad_freerouting", {{"action", "install"}, {"wait", true}, {"force", "true"}});
  EXPECT_EQ(already["alreadyInstalled"], true) << already.dump();
  EXPECT_EQ(already["exe"], own.string());
  EXPECT_EQ(already["dir"], home_.string());
  EXPECT_FALSE(fs::exists(home_));
  // Uninstall removes the folder only, never the named executable.
  const json clean = call("kicad_freerouting", {{"action", "uninstall"}});
  EXPECT_EQ(clean["alreadyClean"], true);
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(FreeroutingVerb, InstallOnTheCallThenUninstall) {
  set_package();
  const json installed = call("kicad_freerouting", {{"action", "install"}, {"wait", true}});
  ASSERT_EQ(installed["success"], true) << installed.dump();
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["version"], "2.4.1");
  EXPECT_EQ(installed["exe"], (home_ / "freerouting" / "freerouting.exe").string());
  EXPECT_EQ(installed["downloadedBytes"], 4096);
  EXPECT_EQ(installed["kind"], "msi");
  for (const char* step : {"download", "extract", "verify", "total"}) EXPECT_TRUE(installed["timings"].contains(step));
  EXPECT_FALSE(fs::exists(home_ / "download.msi"));

  const json status = call("kicad_freerouting", json::object());
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["supported"], true);
  EXPECT_FALSE(status.contains("installing")) << "an install on the call keeps no record";

  const json removed = call("kicad_freerouting", {{"action", "uninstall"}});
  EXPECT_EQ(removed["removed"], true);
  EXPECT_EQ(removed["dir"], home_.string());
  EXPECT_TRUE(removed["freedMb"].is_number_float());
  EXPECT_FALSE(fs::exists(home_));
  const json again = call("kicad_freerouting", {{"action", "uninstall"}});
  EXPECT_EQ(again["alreadyClean"], true);
  EXPECT_EQ(again["removed"], false);
}

// The install's download tells its progress in the line every download
// shares, not under the install's own prefix.
TEST_F(FreeroutingVerb, ItsDownloadProgressIsTheLineEveryDownloadShares) {
  set_package(0, 0, 25u << 20);
  const json installed = call("kicad_freerouting", {{"action", "install"}, {"wait", true}});
  ASSERT_EQ(installed["success"], true) << installed.dump();
  EXPECT_EQ(installed["downloadedBytes"], 25u << 20);
  EXPECT_TRUE(server_->wait_for_stderr("[kicad-trelvo] kicad_upgrade: downloaded 25 MB...", std::chrono::seconds(10)));
  for (const std::string& line : server_->stderr_lines())
    EXPECT_EQ(line.find("freerouting: [kicad-trelvo]"), std::string::npos) << line;
  EXPECT_EQ(call("kicad_freerouting", {{"action", "uninstall"}})["removed"], true);
}

TEST_F(FreeroutingVerb, BackgroundInstallIsWatchedAndGuardsTheFolder) {
  set_package(0, 4000);
  const json started = call("kicad_freerouting", {{"action", "install"}});
  ASSERT_EQ(started["started"], true) << started.dump();
  EXPECT_EQ(started["jobId"], "freerouting-install");
  EXPECT_EQ(started["statusArgs"], (json{{"action", "status"}}));

  // While it unpacks: a second install answers the running one, and neither an
  // install on the call nor an uninstall may touch the folder.
  const json extracting = status_until([](const json& s) { return s["installing"]["phase"] == "extracting"; });
  EXPECT_EQ(extracting["installing"]["running"], true);
  EXPECT_EQ(extracting["installing"]["percent"], 60);
  EXPECT_EQ(extracting["installing"]["result"], nullptr);
  EXPECT_TRUE(extracting["installing"]["elapsedSec"].is_number_float());
  const json second = call("kicad_freerouting", {{"action", "install"}});
  EXPECT_EQ(second["started"], false);
  EXPECT_EQ(second["alreadyRunning"], true);
  EXPECT_EQ(second["phase"], "extracting");
  for (const json& args : {json{{"action", "uninstall"}}, json{{"action", "install"}, {"wait", true}}}) {
    const json refused = call("kicad_freerouting", args);
    EXPECT_EQ(refused["errorCode"], "freerouting_busy") << refused.dump();
    EXPECT_EQ(refused["error"], "the Freerouting folder is in use by an install");
  }
  EXPECT_TRUE(fs::exists(home_ / "download.msi")) << "uninstall left the running install alone";
  const json status = call("kicad_status", json::object());
  EXPECT_NE(status.dump().find("freerouting_install"), std::string::npos) << status.dump().substr(0, 600);

  const json done = status_until([](const json& s) { return s["installing"]["running"] == false; });
  EXPECT_EQ(done["installing"]["phase"], "done");
  EXPECT_EQ(done["installing"]["percent"], 100);
  EXPECT_EQ(done["installing"]["result"]["version"], "2.4.1");
  EXPECT_EQ(done["installed"], true);

  // A failed background install is kept as such, and the next request replaces it.
  set_package(1603, 0);
  ASSERT_EQ(call("kicad_freerouting", {{"action", "install"}, {"force", true}})["started"], true);
  const json failed = status_until([](const json& s) { return s["installing"]["running"] == false; });
  EXPECT_EQ(failed["installing"]["phase"], "failed");
  EXPECT_EQ(failed["installing"]["percent"], 100);
  EXPECT_EQ(failed["installing"]["result"]["errorCode"], "extract_failed");
  EXPECT_EQ(failed["installing"]["result"]["_hint"],
            "The archive was deleted. Retry the install; if it repeats, the release asset layout changed and the "
            "bridge needs an update.");
  EXPECT_FALSE(fs::exists(home_ / "download.msi"));
  set_package();
  ASSERT_EQ(call("kicad_freerouting", {{"action", "install"}})["started"], true);
  const json replaced = status_until([](const json& s) { return s["installing"]["running"] == false; });
  EXPECT_EQ(replaced["installing"]["phase"], "done");
  EXPECT_EQ(call("kicad_freerouting", {{"action", "uninstall"}})["removed"], true);
}

}  // namespace
