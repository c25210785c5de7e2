// Add-on versions, KiCad compatibility, the version chosen, file URLs, the
// repository list in kicad.json, and the listing's one fetch per repository.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/pcm_packages.h"
#include "kicad-core/kicad_env/pcm_repository.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

TEST(PcmVersions, OrderCompatibilityAndChoiceFollowKicadsRules) {
  struct Order {
    const char* a;
    const char* b;
    int want;
  };
  for (const Order& o : {Order{"1.10", "1.9", 1}, Order{"2.0", "2.0.0", 0}, Order{" 1.2 ", "1.2", 0},
                         Order{"1.0.0-rc1", "1.0.0", 1}, Order{"1.0.0", "1.0.1", -1}, Order{"10", "9.99", 1},
                         Order{"1.0a", "1.0b", -1}, Order{"", "0", -1}}) {
    SCOPED_TRACE(std::string(o.a) + " vs " + o.b);
    EXPECT_EQ(kcore::compare_pcm_versions(o.a, o.b), o.want);
    EXPECT_EQ(kcore::compare_pcm_versions(o.b, o.a), -o.want);
  }

  struct Compat {
    json version;
    const char* kicad;
    bool want;
  };
  for (const Compat& c : {Compat{{{"kicad_version", "9.99"}}, "9.0.3", false},
                          Compat{{{"kicad_version", "9.0"}, {"kicad_version_max", "9.0"}}, "9.0.3", true},
                          Compat{{{"kicad_version_max", "8.0"}}, "9.0.3", false},
                          Compat{{{"kicad_version_max", "9"}}, "9.0.3", true},
                          Compat{{{"kicad_version", "6.0"}}, "10.0.1", true},
                          Compat{{{"kicad_version", "99.0"}}, "", true}}) {
    SCOPED_TRACE(c.version.dump() + " on " + c.kicad);
    EXPECT_EQ(kcore::is_compatible_version(c.kicad, c.version), c.want);
  }

  auto v = [](const char* version, int epoch, const char* tag, bool url = true) {
    json o = {{"version", version}, {"version_epoch", epoch}, {"tag", tag}, {"kicad_version", "6.0"}};
    if (url) o["download_url"] = "https://h/x.zip";
    return o;
  };
  struct Best {
    const char* name;
    json versions;
    const char* want;  // the chosen tag, or "" for none
  };
  const Best rows[] = {
      {"highest version", json::array({v("1.9", 0, "a"), v("1.10", 0, "b"), v("1.2", 0, "c")}), "b"},
      {"epoch before version", json::array({v("9.9", 0, "a"), v("1.0", 1, "b")}), "b"},
      {"the later of equals", json::array({v("2.0", 0, "a"), v("2.0", 0, "b")}), "b"},
      {"no download URL is never chosen", json::array({v("1.0", 0, "a"), v("5.0", 0, "b", false)}), "a"},
      {"none downloadable", json::array({v("5.0", 0, "b", false)}), ""},
  };
  for (const Best& row : rows) {
    SCOPED_TRACE(row.name);
    const json* best = kcore::best_compatible_version(row.versions, "9.0.3");
    EXPECT_EQ(best ? (*best)["tag"].get<std::string>() : std::string(), row.want);
  }
}

TEST(PcmRepositoryFiles, UrlsIdentifiersAndTheRegisteredList) {
  struct FileUrl {
    const char* url;
    const char* path;
  };
  for (const FileUrl& f : {FileUrl{"file:///C:/pkgs/repository.json", "C:/pkgs/repository.json"},
                           FileUrl{"file://localhost/C:/pkgs/repository.json", "C:/pkgs/repository.json"},
                           FileUrl{"file:///tmp/a%20b/r.json", "/tmp/a b/r.json"},
                           FileUrl{"file:///tmp/100%/r.json", "/tmp/100%/r.json"}}) {
    SCOPED_TRACE(f.url);
    EXPECT_EQ(kcore::file_url_path(f.url).value_or("?").string(), f.path);
  }
  EXPECT_FALSE(kcore::file_url_path("https://h/r.json"));
  for (const char* ok : {"https://h/r.json", "file:///tmp/r.json"}) EXPECT_TRUE(kcore::pcm_url_allowed(ok)) << ok;
  for (const char* bad : {"http://h/r.json", "ftp://h/r.json", "https://", "HTTPS://h/r.json"})
    EXPECT_FALSE(kcore::pcm_url_allowed(bad)) << bad;
  EXPECT_EQ(kcore::repository_id_for_url("https://h/r.json"), kcore::sha256_hex("https://h/r.json").substr(0, 16));
  for (const char* id : {"com.a-b_c.D9"}) EXPECT_TRUE(kcore::is_valid_package_id(id));
  for (const char* id : {"", "a/b", "a b", "a\\b", ".."}) EXPECT_EQ(kcore::is_valid_package_id(id), std::string(id) == "..") << id;
  EXPECT_EQ(kcore::package_folder_name("com.a.b"), "com_a_b");

  const kcore::PcmSite site{.officialUrl = "https://official/r.json"};
  struct List {
    const char* name;
    json doc;
    std::size_t count;
  };
  for (const List& l : {List{"no pcm", json::object(), 1},
                        List{"empty list: no default row", {{"pcm", {{"repositories", json::array()}}}}, 0},
                        List{"rows without a url are skipped",
                             {{"pcm", {{"repositories", {{{"name", "x"}}, {{"url", "https://a/r.json"}}}}}}}, 1},
                        List{"not an object", json::array(), 1}}) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(kcore::pcm_repository_list(l.doc, site).size(), l.count);
  }

  // kicad.json: missing reads fresh, a top-level array is refused, a write keeps other members.
  trelvo_test::TempDir dir("pcm-kicad-json-");
  const fs::path file = dir.path / "kicad.json";
  kcore::Result<json> fresh = kcore::read_kicad_json(file);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["meta"]["filename"], "kicad");
  std::ofstream(file) << "[]";
  EXPECT_FALSE(kcore::read_kicad_json(file));
  EXPECT_EQ(kcore::registered_repositories(dir.path, site).size(), 1u) << "an unreadable kicad.json lists the default";
  std::ofstream(file) << R"({"pcm": {"lib_prefix": "X_"}, "system": {"first_run_shown": true}})";
  auto written = kcore::write_pcm_repositories(file, *kcore::read_kicad_json(file), {{"A", "https://a/r.json"}});
  ASSERT_TRUE(written);
  ASSERT_TRUE(*written);
  const json after = *kcore::read_kicad_json(file);
  EXPECT_EQ(after["pcm"]["lib_prefix"], "X_");
  EXPECT_EQ(after["system"]["first_run_shown"], true);
  EXPECT_EQ(after["pcm"]["repositories"], json::parse(R"([{"name":"A","url":"https://a/r.json"}])"));
}

TEST(PcmListing, OneFetchPerRepositoryAndEachRowSaysWhyItsCheckFailed) {
  trelvo_test::TempDir dir("pcm-listing-");
  const kcore::PcmFolders folders{dir.path / "settings", dir.path / "3rdparty"};
  fs::create_directories(folders.settings);
  const std::string url = "https://repo/r.json";
  const std::string rid = kcore::repository_id_for_url(url);
  auto record = [&](const char* id, const char* version, bool pinned, const std::string& repo_id) {
    json pkg = {{"name", id}, {"type", "library"}};
    if (id[0]) pkg["identifier"] = id;
    return json{{"package", pkg}, {"current_version", version}, {"repository_id", repo_id}, {"pinned", pinned}};
  };
  const json installed = {{"packages",
                           {record("a.one", "1.0", false, rid), record("a.two", "1.0", true, rid),
                            record("a.three", "3.0", false, rid), record("", "1.0", false, rid),
                            record("a.gone", "1.0", false, "0000000000000000")}}};
  std::ofstream(folders.settings / "installed_packages.json") << installed.dump();
  fs::create_directories(folders.thirdParty / "symbols" / "a_one");

  const std::string packages = json{{"packages",
                                     {{{"identifier", "a.one"}, {"versions", {{{"version", "1.1"}, {"download_url", "https://x"}}}}},
                                      {{"identifier", "a.two"}, {"versions", {{{"version", "1.1"}, {"download_url", "https://x"}}}}},
                                      {{"identifier", "a.three"}, {"versions", {{{"version", "2.0"}, {"download_url", "https://x"}}}}}}}}
                                   .dump();
  int fetches = 0;
  bool fail = false;
  const kcore::PcmFetch fetch = [&](const std::string& u, std::uint32_t, std::uint64_t) -> kcore::Result<std::string> {
    ++fetches;
    if (fail) return kcore::core_error("fetch_failed", "URLError: refused");
    if (u == url) return json{{"name", "R"}, {"packages", {{"url", "https://repo/p.json"}, {"sha256", kcore::sha256_hex(packages)}}}}.dump();
    return packages;
  };
  const std::vector<kcore::PcmRepository> repos = {{"R", url}};
  kcore::PcmListing listing = kcore::pcm_installed_rows(folders, repos, true, fetch, "9.0.3");
  EXPECT_EQ(fetches, 2) << "repository.json and packages.json once for all rows";
  ASSERT_EQ(listing.rows.size(), 5u);
  EXPECT_EQ(listing.updatesAvailable, 1u);
  EXPECT_EQ(listing.rows[0]["updateAvailable"], true);
  EXPECT_EQ(listing.rows[0]["onDisk"], true);
  EXPECT_EQ(listing.rows[1]["updateCheck"], "pinned");
  EXPECT_EQ(listing.rows[1]["updateAvailable"], false);
  EXPECT_EQ(listing.rows[2]["updateAvailable"], false) << "an older offer is no update";
  EXPECT_TRUE(listing.rows[3]["identifier"].is_null());
  EXPECT_EQ(listing.rows[3]["onDisk"], false);
  EXPECT_EQ(listing.rows[4]["updateCheck"], "repository_not_registered");

  fetches = 0;
  fail = true;
  listing = kcore::pcm_installed_rows(folders, repos, true, fetch, "9.0.3");
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(listing.rows[0]["updateCheck"], "fetch_failed: URLError: refused");
  EXPECT_EQ(listing.rows[2]["updateCheck"], listing.rows[0]["updateCheck"]);
  fetches = 0;
  listing = kcore::pcm_installed_rows(folders, repos, false, fetch, "9.0.3");
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(listing.rows[0]["updateCheck"], "skipped");
}

TEST(PcmRepositoryRead, EachFailureNamedInKicadsPcmWords) {
  const std::string repo_url = "https://repo/r.json";
  const std::string list_url = "https://repo/p.json";
  const std::string good_list = json{{"packages", json::array()}}.dump();
  auto repository_naming = [&](const std::string& list) {
    return json{{"packages", {{"url", list_url}, {"sha256", kcore::sha256_hex(list)}}}}.dump();
  };
  struct Case {
    const char* name;
    std::string repository;
    std::string list;
    const char* code;
    const char* message;  // a beginning where it ends with a blank
  };
  const Case cases[] = {
      {"repository.json not JSON", "<html>", good_list, "bad_repository", "JSONDecodeError: "},
      {"repository.json an array", "[1]", good_list, "bad_repository", "KeyError: 'packages'"},
      {"no packages.url", json{{"packages", {{"sha256", "x"}}}}.dump(), good_list, "bad_repository",
       "KeyError: 'packages'"},
      {"no digest", json{{"packages", {{"url", list_url}}}}.dump(), good_list, "hash_mismatch",
       "packages.json hash does not match repository.json"},
      {"packages.json not JSON", repository_naming("{oops"), "{oops", "bad_repository", "JSONDecodeError: "},
      {"packages an object", repository_naming(R"({"packages":{}})"), R"({"packages":{}})", "bad_repository",
       "KeyError: 'packages'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kcore::PcmFetch fetch = [&](const std::string& u, std::uint32_t, std::uint64_t) -> kcore::Result<std::string> {
      return u == repo_url ? c.repository : c.list;
    };
    const kcore::Result<kcore::RepositoryFetch> read = kcore::fetch_repository(fetch, repo_url, 20);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, c.code);
    const std::string want(c.message);
    if (want.ends_with(" ")) {
      EXPECT_EQ(read.error().message.rfind(want, 0), 0u) << read.error().message;
      EXPECT_GT(read.error().message.size(), want.size()) << "the parser's words follow";
    } else {
      EXPECT_EQ(read.error().message, want);
    }
  }
}

TEST(PcmRepositoryRead, KicadJsonThatCannotBeReadNamesThePathAndTheReason) {
  trelvo_test::TempDir dir("pcm-kicad-json-");
  const fs::path file = dir.path / "kicad.json";
  const std::string shown = file.generic_string() + ": ";
  std::ofstream(file) << "{oops";
  kcore::Result<json> read = kcore::read_kicad_json(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "settings_unreadable");
  EXPECT_EQ(read.error().message.rfind(shown + "parse error at line 1, column 2: ", 0), 0u) << read.error().message;
  std::ofstream(file, std::ios::trunc) << "[]";
  read = kcore::read_kicad_json(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, shown + "top level is not a JSON object");
  // A folder in the file's place: the system's own reason.
  fs::remove(file);
  fs::create_directories(file);
  read = kcore::read_kicad_json(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message.rfind(shown, 0), 0u) << read.error().message;
  EXPECT_GT(read.error().message.size(), shown.size());
  EXPECT_EQ(read.error().message.find("cannot be read"), std::string::npos) << read.error().message;
}

TEST(PcmRepositoryRead, AFileThatCannotBeReadIsAnOSError) {
  trelvo_test::TempDir dir("pcm-file-url-");
  const fs::path missing = dir.path / "no such" / "repository.json";
  const kcore::Result<std::string> read =
      kcore::fetch_pcm_url("file://" + missing.generic_string(), kcore::FetchOptions{.class_named_failures = true});
  ASSERT_FALSE(read);
  const std::string want = "OSError: " + missing.generic_string() + ": ";
  EXPECT_EQ(read.error().message.rfind(want, 0), 0u) << read.error().message;
  EXPECT_GT(read.error().message.size(), want.size()) << "the system's reason follows";
}
