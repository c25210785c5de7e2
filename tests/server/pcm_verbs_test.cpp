// KiCad add-ons through the real server: a small repository on a loopback
// HTTPS site (its own CA, named in the server's settings, which also make it
// KiCad's default repository) and the same library over file://, built by
// tests/support/pcm_site_builder.py and checked against KiCad's own
// pcm.v1.schema.json. Installed libraries are loaded by kicad-cli 10 and 9.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/peak_memory.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string pcm_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file below a folder with its bytes, to show that nothing changed.
std::map<std::string, std::string> pcm_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    out[fs::relative(it->path(), root).string()] = it->is_regular_file() ? pcm_file_text(it->path()) : "<dir>";
  return out;
}

class PcmVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<>::SetUpTestSuite();
    https_ = new trelvo_test::HttpsTestSite();
    if (!https_->error().empty()) return;
    const trelvo_test::ArgvResult built = trelvo_test::run_argv(
        {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/pcm_site_builder.py").string(),
         https_->dir().string(), https_->base() + "/static",
         "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod",
         "/usr/share/kicad/schemas/pcm.v1.schema.json"});
    site_error_ = built.exit_code == 0 ? "" : "the repository could not be built: " + built.err;
    lib_digest_ = built.out.substr(0, 64);
    fs::create_directories(server_->home() / ".zelk");
    std::ofstream(server_->home() / ".zelk" / "kicad-trelvo-settings.json")
        << json{{"pcmOfficialRepository", official()}, {"pcmCaFile", https_->cert().string()}}.dump();
  }
  static void TearDownTestSuite() {
    delete https_;
    https_ = nullptr;
    trelvo_test::SharedServerTest<>::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(https_->error().empty()) << https_->error();
    ASSERT_EQ(site_error_, "");
  }

  static std::string official() { return https_->base() + "/static/repository.json"; }
  static std::string site_url(const std::string& name) { return https_->base() + "/static/" + name; }
  static std::string file_repository() { return "file://" + (https_->dir() / "file-repository.json").string(); }
  static fs::path third_party() {
    const json listed = call("kicad_pcm_list", {{"checkUpdates", false}});
    return fs::path(listed.value("thirdPartyDir", ""));
  }
  // kicad.json's folder, learnt from a registration that writes nothing.
  static fs::path settings_dir() {
    const json r = call("kicad_pcm_remove_repository", {{"url", "https://127.0.0.1:9/none.json"}});
    return fs::path(r.value("file", "")).parent_path();
  }

  static inline trelvo_test::HttpsTestSite* https_ = nullptr;
  static inline std::string site_error_, lib_digest_;
};

}  // namespace

TEST_F(PcmVerbs, RepositoriesAreRegisteredAndDroppedInKicadJsonWithABackup) {
  const fs::path settings = settings_dir();
  const fs::path kicad_json = settings / "kicad.json";
  ASSERT_FALSE(kicad_json.empty());
  ASSERT_FALSE(fs::exists(kicad_json)) << "a fresh KiCad config folder";

  struct Refused {
    json args;
    const char* code;
  };
  for (const Refused& r : {Refused{{{"url", "http://127.0.0.1:9/repository.json"}}, "invalid_arg"},
                           Refused{{{"url", "ftp://127.0.0.1/repository.json"}}, "invalid_arg"},
                           Refused{{{"url", "https://"}}, "invalid_arg"},
                           Refused{json::object(), "invalid_arg"},
                           Refused{{{"url", "https://127.0.0.1:9/repository.json"}}, "repository_unreachable"}}) {
    SCOPED_TRACE(r.args.dump());
    const json reply = call("kicad_pcm_add_repository", r.args);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  EXPECT_FALSE(fs::exists(kicad_json)) << "a refusal writes nothing";

  // A page that is no JSON is named with the parser's words.
  const fs::path not_json = https_->dir() / "not-json.json";
  std::ofstream(not_json) << "<html>no repository</html>";
  const json no_json = call("kicad_pcm_add_repository", {{"url", "file://" + not_json.string()}});
  EXPECT_EQ(no_json["errorCode"], "repository_unreachable") << no_json.dump();
  EXPECT_EQ(no_json.value("error", "").rfind("could not read the repository and no name was given: the URL does not "
                                             "serve JSON: parse error at line 1, column 1: ",
                                             0),
            0u)
      << no_json.dump();

  // The first registration keeps KiCad's default in front and makes no backup.
  const json added = call("kicad_pcm_add_repository", {{"url", file_repository()}});
  ASSERT_EQ(added["success"], true) << added.dump();
  EXPECT_EQ(added["verified"], true);
  EXPECT_EQ(added["name"], "Trelvo file repository");
  EXPECT_TRUE(added["backup"].is_null());
  EXPECT_EQ(added["repositoryId"], kcore::sha256_hex(file_repository()).substr(0, 16));
  ASSERT_EQ(added["repositories"].size(), 2u);
  EXPECT_EQ(added["repositories"][0]["url"], official());
  const json written = json::parse(pcm_file_text(kicad_json));
  EXPECT_EQ(written["meta"]["filename"], "kicad");
  EXPECT_EQ(written["pcm"]["repositories"][1], json({{"name", "Trelvo file repository"}, {"url", file_repository()}}));

  // Again: nothing written. An unreachable one with a name: registered, unverified.
  const std::string before = pcm_file_text(kicad_json);
  const json again = call("kicad_pcm_add_repository", {{"url", file_repository()}});
  EXPECT_EQ(again["alreadyRegistered"], true) << again.dump();
  EXPECT_EQ(pcm_file_text(kicad_json), before);
  const json unverified = call("kicad_pcm_add_repository", {{"url", "https://127.0.0.1:9/r.json"}, {"name", "Later"}});
  ASSERT_EQ(unverified["success"], true) << unverified.dump();
  EXPECT_EQ(unverified["verified"], false);
  EXPECT_EQ(unverified["warning"].get<std::string>().rfind("registered unverified: ", 0), 0u) << unverified["warning"];
  EXPECT_EQ(unverified["backup"], (settings / "kicad.json.zelk-bak").string());
  EXPECT_EQ(pcm_file_text(settings / "kicad.json.zelk-bak"), before);

  // Dropping: an unknown URL writes nothing; the last entries leave an empty list.
  const std::string three = pcm_file_text(kicad_json);
  const json unknown = call("kicad_pcm_remove_repository", {{"url", "https://127.0.0.1:9/other.json"}});
  EXPECT_EQ(unknown["removed"], false);
  EXPECT_EQ(unknown["restartNeeded"], false);
  EXPECT_EQ(pcm_file_text(kicad_json), three);
  for (const std::string& url : {std::string("https://127.0.0.1:9/r.json"), file_repository(), official()}) {
    const json dropped = call("kicad_pcm_remove_repository", {{"url", url}});
    EXPECT_EQ(dropped["removed"], true) << dropped.dump();
  }
  EXPECT_EQ(json::parse(pcm_file_text(kicad_json))["pcm"]["repositories"], json::array());
  EXPECT_EQ(call("kicad_pcm_list", json::object())["repositories"], json::array()) << "an empty list has no default row";
  // Back to KiCad's default for the other tests.
  fs::remove(kicad_json);
}

TEST_F(PcmVerbs, ALibraryPackageInstallsLoadsInKicadUpdatesAndUninstalls) {
  const json empty = call("kicad_pcm_list", json::object());
  ASSERT_EQ(empty["success"], true) << empty.dump();
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["_hint"].get<std::string>().rfind("Every installed package", 0), 0u);
  const fs::path third = third_party();
  const fs::path settings = settings_dir();

  const json first_without_url = call("kicad_pcm_install", {{"identifier", "com.trelvo.testlib"}});
  EXPECT_EQ(first_without_url["errorCode"], "not_installed") << first_without_url.dump();

  const json installed =
      call("kicad_pcm_install", {{"repositoryUrl", official()}, {"identifier", "com.trelvo.testlib"}, {"version", "1.0"}});
  ASSERT_EQ(installed["success"], true) << installed.dump();
  EXPECT_EQ(installed["version"], "1.0");
  EXPECT_TRUE(installed["previousVersion"].is_null());
  EXPECT_EQ(installed["filesInstalled"], 2);
  EXPECT_EQ(installed["symbolLibraries"], json({"PCM_TLib"}));
  EXPECT_EQ(installed["footprintLibraries"], json({"PCM_TLib"}));
  ASSERT_EQ(installed["libraryRows"].size(), 2u);
  EXPECT_EQ(installed["libraryRows"][1]["uri"], "${KICAD10_3RD_PARTY}/footprints/com_trelvo_testlib/TLib.pretty");
  EXPECT_EQ(installed["libraryRows"][0]["uri"], "${KICAD10_3RD_PARTY}/symbols/com_trelvo_testlib/TLib.kicad_sym");
  const fs::path pretty = third / "footprints/com_trelvo_testlib/TLib.pretty";
  const fs::path symbols = third / "symbols/com_trelvo_testlib/TLib.kicad_sym";

  // The record carries the repository and the digest the bytes were checked against.
  const json record = json::parse(pcm_file_text(settings / "installed_packages.json"))["packages"][0];
  EXPECT_EQ(record["current_version"], "1.0");
  EXPECT_EQ(record["repository_id"], kcore::sha256_hex(official()).substr(0, 16));
  EXPECT_EQ(record["repository_name"], "Trelvo test repository");
  EXPECT_EQ(record["package"]["versions"][0]["download_sha256"], lib_digest_);

  trelvo_test::TempDir out("pcm-load-");
  for (const auto& [tag, cli] : {std::pair{"10", trelvo_test::kKicad10}, std::pair{"9", trelvo_test::kKicad9}}) {
    SCOPED_TRACE(cli);
    const std::string to = (out.path / tag).string();
    fs::create_directories(to + "-fp");  // KiCad 10 does not make it
    fs::create_directories(to + "-sym");
    const auto fp = trelvo_test::run_argv({cli, "fp", "export", "svg", "-o", to + "-fp", pretty.string()});
    EXPECT_EQ(fp.exit_code, 0) << fp.out << fp.err;
    EXPECT_TRUE(fs::exists(to + "-fp/R_0603.svg"));
    const auto sym = trelvo_test::run_argv({cli, "sym", "export", "svg", "-o", to + "-sym", symbols.string()});
    EXPECT_EQ(sym.exit_code, 0) << sym.out << sym.err;
    EXPECT_TRUE(fs::exists(to + "-sym/R_unit1.svg"));
  }

  const json listed = call("kicad_pcm_list", json::object());
  ASSERT_EQ(listed["count"], 1) << listed.dump();
  EXPECT_EQ(listed["updatesAvailable"], 1);
  EXPECT_EQ(listed["packages"][0]["updateAvailable"], true);
  EXPECT_EQ(listed["packages"][0]["latestVersion"], "1.1") << "2.0 is for a KiCad nobody runs";
  EXPECT_EQ(listed["packages"][0]["repositoryUrl"], official());
  EXPECT_EQ(listed["packages"][0]["onDisk"], true);

  const json same = call("kicad_pcm_install", {{"repositoryUrl", official()}, {"identifier", "com.trelvo.testlib"}, {"version", "1.0"}});
  EXPECT_EQ(same["alreadyInstalled"], true) << same.dump();

  // The update finds the package's own repository and replaces its folders whole.
  const json updated = call("kicad_pcm_install", {{"identifier", "com.trelvo.testlib"}, {"update", true}});
  ASSERT_EQ(updated["success"], true) << updated.dump();
  EXPECT_EQ(updated["previousVersion"], "1.0");
  EXPECT_EQ(updated["version"], "1.1");
  EXPECT_EQ(updated["updated"], true);
  EXPECT_FALSE(fs::exists(pretty / "R_0603.kicad_mod")) << "the old version's files go";
  EXPECT_TRUE(fs::exists(pretty / "R_0805.kicad_mod"));
  const json records = json::parse(pcm_file_text(settings / "installed_packages.json"))["packages"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["current_version"], "1.1");
  const json newest = call("kicad_pcm_install", {{"identifier", "com.trelvo.testlib"}, {"update", true}});
  EXPECT_EQ(newest["upToDate"], true) << newest.dump();

  const json removed = call("kicad_pcm_uninstall", {{"identifier", " com.trelvo.testlib "}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["recordRemoved"], true);
  EXPECT_EQ(removed["removedDirs"].size(), 2u);
  EXPECT_FALSE(fs::exists(third / "footprints/com_trelvo_testlib"));
  EXPECT_FALSE(fs::exists(third / "symbols/com_trelvo_testlib"));
  EXPECT_EQ(call("kicad_pcm_list", json::object())["count"], 0);
  const json invalid = call("kicad_pcm_uninstall", {{"identifier", "com/trelvo x"}});
  EXPECT_EQ(invalid["errorCode"], "invalid_identifier");
}

TEST_F(PcmVerbs, RefusalsLeaveTheAddOnsAndKicadJsonByteIdentical) {
  const fs::path third = third_party();
  const fs::path settings = settings_dir();
  // An installed package whose failed update must leave it whole, and a
  // registered repository whose packages.json digest is wrong.
  ASSERT_EQ(call("kicad_pcm_install", {{"repositoryUrl", official()}, {"identifier", "com.trelvo.testlib"}, {"version", "1.0"}})["success"], true);
  ASSERT_EQ(call("kicad_pcm_add_repository", {{"url", site_url("bad-repository.json")}})["success"], true);
  // A packages.json registered as if it were a repository, unverified.
  ASSERT_EQ(call("kicad_pcm_add_repository", {{"url", site_url("packages.json")}, {"name", "Not a repository"}})["success"], true);
  ASSERT_EQ(call("kicad_pcm_add_repository", {{"url", site_url("missing-repository.json")}, {"name", "Gone"}})["success"], true);

  struct Row {
    const char* name;
    json args;
    const char* code;
    const char* message_part;
    const char* hint = nullptr;  // the whole hint, where it is the point
  };
  auto from_official = [&](const char* id) { return json{{"repositoryUrl", official()}, {"identifier", id}}; };
  const Row rows[] = {
      {"no digest", from_official("com.trelvo.nodigest"), "unverified_package", "names no SHA-256"},
      {"wrong digest", from_official("com.trelvo.wrongdigest"), "sha256_mismatch", "download sha256 mismatch"},
      {"packages.json digest differs", {{"repositoryUrl", site_url("bad-repository.json")}, {"identifier", "com.trelvo.testlib"}},
       "hash_mismatch", "packages.json hash does not match repository.json"},
      {"a page that names no packages.url", {{"repositoryUrl", site_url("packages.json")}, {"identifier", "com.trelvo.testlib"}},
       "bad_repository", "could not read repository: KeyError: 'packages'"},
      {"a repository page that is not there", {{"repositoryUrl", site_url("missing-repository.json")}, {"identifier", "com.trelvo.testlib"}},
       "fetch_failed", "could not read repository: HTTPError: http status: 404"},
      {"plain http repository", {{"repositoryUrl", "http://127.0.0.1:9/repository.json"}, {"identifier", "com.trelvo.testlib"}},
       "insecure_url", "only https:// and file://"},
      {"plain http package", from_official("com.trelvo.plainhttp"), "insecure_url", "download_url"},
      {"unregistered URL, never fetched", {{"repositoryUrl", site_url("repository.json?x")}, {"identifier", "com.trelvo.testlib"}},
       "repository_not_registered", "it was not fetched"},
      {"../x", from_official("com.trelvo.slipparent"), "bad_archive", "unsafe zip entry: ../x"},
      {"/abs", from_official("com.trelvo.slipabs"), "bad_archive", "unsafe zip entry: /abs"},
      {"C:x", from_official("com.trelvo.slipdrive"), "bad_archive", "unsafe zip entry: C:x"},
      {"symbols/../../x", from_official("com.trelvo.slipclimb"), "bad_archive", "unsafe zip entry: symbols/../../x"},
      {"an update to a version with an unsafe entry",
       {{"identifier", "com.trelvo.testlib"}, {"version", "2.0"}}, "bad_archive", "unsafe zip entry"},
      {"truncated archive", from_official("com.trelvo.truncated"), "bad_archive", "install failed: "},
      {"only for a newer KiCad", from_official("com.trelvo.future"), "no_compatible_version",
       "package has no downloadable version", "No version with a download_url is compatible with KiCad "},
      {"over the cap", from_official("com.trelvo.huge"), "bad_archive", "over the 536870912 cap"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto third_before = pcm_tree(third);
    const auto settings_before = pcm_tree(settings);
    const json reply = call("kicad_pcm_install", row.args);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply["errorCode"], row.code) << reply.dump();
    EXPECT_NE(reply.value("error", "").find(row.message_part), std::string::npos) << reply["error"];
    if (row.hint) {
      EXPECT_EQ(reply["error"], row.message_part);
      EXPECT_EQ(reply.value("_hint", "").rfind(row.hint, 0), 0u) << reply["_hint"];
    }
    EXPECT_TRUE(pcm_tree(third) == third_before) << "the 3rdparty folder is untouched";
    EXPECT_TRUE(pcm_tree(settings) == settings_before) << "kicad.json and the records are untouched";
    if (std::string(row.code) == "sha256_mismatch") {
      EXPECT_EQ(reply["expected"].get<std::string>().size(), 64u);
      EXPECT_NE(reply["expected"], reply["got"]);
    }
  }
  EXPECT_TRUE(fs::exists(third / "footprints/com_trelvo_testlib/TLib.pretty/R_0603.kicad_mod")) << "1.0 stays installed";

  // A record that cannot be written after the new files are in place: the
  // old package's folders come back whole (a folder where the record's
  // backup goes makes the write fail).
  fs::remove(settings / "installed_packages.json.zelk-bak");
  fs::create_directories(settings / "installed_packages.json.zelk-bak" / "in-the-way");
  const auto third_before = pcm_tree(third);
  const std::string record_before = pcm_file_text(settings / "installed_packages.json");
  const json blocked = call("kicad_pcm_install", {{"identifier", "com.trelvo.testlib"}, {"update", true}});
  EXPECT_EQ(blocked["errorCode"], "write_failed") << blocked.dump();
  EXPECT_EQ(blocked.value("error", "").rfind("install failed: could not write installed_packages.json: ", 0), 0u)
      << blocked["error"];
  EXPECT_TRUE(pcm_tree(third) == third_before) << "1.0's files are back, 1.1's are gone";
  EXPECT_EQ(pcm_file_text(settings / "installed_packages.json"), record_before);
  fs::remove_all(settings / "installed_packages.json.zelk-bak");

  // An upper-case digest is the same digest.
  const json upper = call("kicad_pcm_install", from_official("com.trelvo.upper"));
  EXPECT_EQ(upper["success"], true) << upper.dump();
  // The same library from a file:// repository, once it is registered.
  ASSERT_EQ(call("kicad_pcm_add_repository", {{"url", file_repository()}})["success"], true);
  const json local = call("kicad_pcm_install", {{"repositoryUrl", file_repository()}, {"identifier", "com.trelvo.testlib"}, {"force", true}});
  EXPECT_EQ(local["success"], true) << local.dump();
  EXPECT_EQ(local["repositoryUrl"], file_repository());

  for (const char* id : {"com.trelvo.upper", "com.trelvo.testlib"})
    EXPECT_EQ(call("kicad_pcm_uninstall", {{"identifier", id}})["recordRemoved"], true) << id;
  fs::remove(settings / "kicad.json");
}

TEST_F(PcmVerbs, ALocalZipIsRecordedWithItsDigestAndAnUpdateReplacesIt) {
  const fs::path settings = settings_dir();
  const fs::path zip = https_->dir() / "lib-1.0.zip";
  const json installed = call("kicad_pcm_install", {{"zipPath", "file://" + zip.string()}});
  ASSERT_EQ(installed["success"], true) << installed.dump();
  EXPECT_EQ(installed["sha256"], lib_digest_);
  EXPECT_EQ(installed["zipPath"], zip.string());
  const json record = json::parse(pcm_file_text(settings / "installed_packages.json"))["packages"][0];
  EXPECT_EQ(record["package"]["versions"][0]["download_sha256"], lib_digest_);
  EXPECT_EQ(record["repository_name"], "Local package zip");
  const json listed = call("kicad_pcm_list", json::object());
  EXPECT_EQ(listed["packages"][0]["updateCheck"], "repository_not_registered") << listed.dump();

  const json again = call("kicad_pcm_install", {{"zipPath", zip.string()}});
  EXPECT_EQ(again["alreadyInstalled"], true) << again.dump();
  const json newer = call("kicad_pcm_install", {{"zipPath", (https_->dir() / "lib-1.1.zip").string()}});
  ASSERT_EQ(newer["success"], true) << newer.dump();
  EXPECT_EQ(newer["previousVersion"], "1.0");
  EXPECT_EQ(newer["updated"], true);
  EXPECT_EQ(call("kicad_pcm_uninstall", {{"identifier", "com.trelvo.testlib"}})["recordRemoved"], true);
}

// A site that sends without end is read only up to the index cap: the
// registration is refused (never registered unverified), an install from a
// repository registered by hand fails, and the server's peak memory stays
// far below the package cap either way.
TEST_F(PcmVerbs, EndlessIndexesAreCutAtTheCapAndNeverAnswerSuccess) {
  const fs::path kicad_json = settings_dir() / "kicad.json";
  ASSERT_TRUE(kicad_json.is_absolute()) << kicad_json;
  const std::string before = fs::exists(kicad_json) ? pcm_file_text(kicad_json) : "";
  const std::string endless = https_->base() + "/nolength?size=" + std::to_string(600u << 20);
  auto peak_bytes = [] { return trelvo_test::peak_resident_bytes(server_->pid()); };
  auto reset_peak = [] { trelvo_test::reset_peak_resident(server_->pid()); };

  reset_peak();
  const json added = call("kicad_pcm_add_repository", {{"url", endless}, {"name", "Endless"}});
  EXPECT_EQ(added.value("success", true), false) << added.dump();
  EXPECT_EQ(added.value("errorCode", ""), "repository_too_large") << added.dump();
  EXPECT_NE(added.value("error", "").find("larger than 8388608 bytes"), std::string::npos) << added.dump();
  if (trelvo_test::kResidentBoundsHold) { EXPECT_LT(peak_bytes(), 300ull << 20); }
  EXPECT_EQ(fs::exists(kicad_json) ? pcm_file_text(kicad_json) : "", before) << "nothing registered";

  json doc = before.empty() ? json::object() : json::parse(before);
  doc["pcm"]["repositories"] = json::array({{{"name", "Endless"}, {"url", endless}}});
  fs::create_directories(kicad_json.parent_path());
  trelvo_test::write_file(kicad_json, doc.dump(2));
  reset_peak();
  const json installed = call("kicad_pcm_install", {{"repositoryUrl", endless}, {"identifier", "com.trelvo.testlib"}});
  EXPECT_EQ(installed.value("success", true), false) << installed.dump();
  EXPECT_NE(installed.value("error", "").find("larger than 8388608 bytes"), std::string::npos) << installed.dump();
  if (trelvo_test::kResidentBoundsHold) { EXPECT_LT(peak_bytes(), 300ull << 20); }
  if (before.empty()) fs::remove(kicad_json);
  else trelvo_test::write_file(kicad_json, before);
}

// A package that streams without end goes to disk beside the add-ons only up
// to the package cap, never into memory: the install fails, nothing of it is
// left, and the server's peak memory stays far below the cap. A good package
// still installs under the same bound and leaves no staging file either.
TEST_F(PcmVerbs, EndlessPackagesStopAtTheCapAndGoodOnesStillInstall) {
  const fs::path third = third_party();
  ASSERT_FALSE(third.empty());
  auto peak_bytes = [] { return trelvo_test::peak_resident_bytes(server_->pid()); };
  auto reset_peak = [] { trelvo_test::reset_peak_resident(server_->pid()); };
  auto staged_files = [&] {
    std::vector<std::string> found;
    for (const auto& [name, bytes] : pcm_tree(third))
      if (name.find(".zelk-download-") != std::string::npos) found.push_back(name);
    return found;
  };
  const auto third_before = pcm_tree(third);

  reset_peak();
  const json endless = call("kicad_pcm_install", {{"repositoryUrl", official()}, {"identifier", "com.trelvo.endless"}});
  EXPECT_EQ(endless.value("success", true), false) << endless.dump();
  EXPECT_EQ(endless.value("errorCode", ""), "fetch_failed") << endless.dump();
  EXPECT_NE(endless.value("error", "").find("larger than 536870912 bytes"), std::string::npos) << endless.dump();
  if (trelvo_test::kResidentBoundsHold) { EXPECT_LT(peak_bytes(), 300ull << 20); }
  EXPECT_TRUE(pcm_tree(third) == third_before) << "nothing of the cut download is left";

  reset_peak();
  const json good = call("kicad_pcm_install",
                         {{"repositoryUrl", official()}, {"identifier", "com.trelvo.testlib"}, {"version", "1.0"}, {"force", true}});
  ASSERT_EQ(good["success"], true) << good.dump();
  EXPECT_EQ(good["filesInstalled"], 2);
  if (trelvo_test::kResidentBoundsHold) { EXPECT_LT(peak_bytes(), 300ull << 20); }
  EXPECT_TRUE(fs::exists(third / "footprints/com_trelvo_testlib/TLib.pretty/R_0603.kicad_mod"));
  EXPECT_EQ(staged_files(), std::vector<std::string>{});
  EXPECT_EQ(call("kicad_pcm_uninstall", {{"identifier", "com.trelvo.testlib"}})["recordRemoved"], true);
}
