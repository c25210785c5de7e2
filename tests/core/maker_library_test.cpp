// The maker's shared symbol library in a private KiCad home: made and
// registered once, refused when a folder is in the way, and reported as
// split when KiCad's row names another file than the default one.
#include "kicad-core/schematic/maker_library.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class MakerLibrary : public ::testing::Test {
 protected:
  // KiCad 9 as Debian installs it, with its settings and documents here.
  kcore::KicadPaths paths() const {
    kcore::KicadPaths p;
    p.version = "9.0";
    p.installDir = "/usr";
    p.configDir = tmp_.path / "config";
    p.documentsDir = tmp_.path / "documents";
    return p;
  }
  fs::path table() const { return tmp_.path / "config" / "sym-lib-table"; }
  fs::path default_library() const { return tmp_.path / "documents" / "symbols" / "Zelk.kicad_sym"; }
  std::string default_text() const { return kcore::to_forward_slashes(default_library()); }

  static std::string library_with(const std::vector<std::string>& names) {
    std::string text = "(kicad_symbol_lib\n  (version 20231120)\n";
    for (const std::string& n : names) text += "  (symbol \"" + n + "\" (symbol \"" + n + "_1_1\"))\n";
    return text + ")\n";
  }

  trelvo_test::TempDir tmp_{"zelk-maker-lib-"};
};

}  // namespace

TEST_F(MakerLibrary, IsMadeAndRegisteredOnceThenLeftAlone) {
  ASSERT_TRUE(fs::is_regular_file("/usr/share/kicad/template/sym-lib-table")) << "KiCad's template tables are missing";
  const kcore::MakerLibraryState first = kcore::ensure_zelk_symbol_library(paths(), true);
  EXPECT_EQ(kcore::maker_library_state_json(first),
            (json{{"exists", false}, {"registered", false}, {"created", true}, {"symbols", json::array()}}));
  EXPECT_EQ(trelvo_test::read_file(default_library()),
            "(kicad_symbol_lib\n  (version 20231120)\n  (generator \"zelk-desktop\")\n)\n");
  // The global table came from KiCad's template, with one line added.
  const std::string stock = trelvo_test::read_file("/usr/share/kicad/template/sym-lib-table");
  const std::string written = trelvo_test::read_file(table());
  const std::string row = "  (lib (name \"Zelk\")(type \"KiCad\")(uri \"" + default_text() +
                          "\")(options \"\")(descr \"Zelk Bridge - custom symbols\"))\n";
  EXPECT_EQ(written, stock.substr(0, stock.size() - 2) + row + ")\n");

  const auto table_stamp = fs::last_write_time(table());
  const auto library_stamp = fs::last_write_time(default_library());
  const kcore::MakerLibraryState second = kcore::ensure_zelk_symbol_library(paths(), true);
  EXPECT_EQ(kcore::maker_library_state_json(second),
            (json{{"exists", true}, {"registered", true}, {"created", false}, {"symbols", json::array()}}));
  EXPECT_EQ(fs::last_write_time(table()), table_stamp) << "a second call writes nothing";
  EXPECT_EQ(fs::last_write_time(default_library()), library_stamp);
  EXPECT_EQ(trelvo_test::read_file(table()), written);
}

TEST_F(MakerLibrary, FailuresSayWhyAndWriteNothingTheyShouldNot) {
  struct Case {
    const char* why;
    std::function<void()> setup;
    bool installed;
    bool with_documents;
    std::string error;
    bool library_written;
  };
  const Case kCases[] = {
      {"no KiCad", [] {}, false, true, "KiCad not installed", false},
      {"no documents folder", [] {}, true, false, "KiCad config/user directory not found", false},
      {"a folder where the library goes", [&] { fs::create_directories(default_library()); }, true, true,
       "cannot create " + default_text() + ": a folder (or other non-file) stands there", false},
      {"an unparsable global table", [&] {
         fs::create_directories(table().parent_path());
         trelvo_test::write_file(table(), "(sym_lib_table (lib");
       }, true, true,
       "Failed to parse sym-lib-table: " + table().string() +
           ": Cannot parse lib table: unbalanced s-expression: the list opened at offset 15 never closes",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(tmp_.path / "config");
    fs::remove_all(tmp_.path / "documents");
    c.setup();
    const std::string table_before = trelvo_test::read_file(table());
    kcore::KicadPaths p = paths();
    if (!c.with_documents) p.documentsDir.reset();
    const kcore::MakerLibraryState state = kcore::ensure_zelk_symbol_library(p, c.installed);
    EXPECT_EQ(kcore::maker_library_state_json(state),
              (json{{"exists", false}, {"registered", false}, {"created", false}, {"symbols", json::array()},
                    {"error", c.error}}));
    EXPECT_EQ(trelvo_test::read_file(table()), table_before) << "the table is never touched";
    EXPECT_FALSE(fs::exists(kcore::backup_path_for(table())));
    EXPECT_EQ(fs::is_regular_file(default_library()), c.library_written);
  }
}

TEST_F(MakerLibrary, SplitReports) {
  const fs::path other = tmp_.path / "elsewhere" / "Zelk.kicad_sym";
  auto zelk_row = [&](const std::string& uri) {
    fs::create_directories(table().parent_path());
    trelvo_test::write_file(table(), "(sym_lib_table\n  (version 7)\n  (lib (name \"Zelk\")(type \"KiCad\")(uri \"" +
                                         uri + "\")(options \"\")(descr \"\"))\n)\n");
  };
  std::string upper = default_text();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string backslashed = upper;
  for (char& ch : backslashed)
    if (ch == '/') ch = '\\';
  const json not_split = {{"split", false},
                          {"registeredPath", default_text()},
                          {"registeredSymbols", nullptr},
                          {"bridgeDefaultPath", default_text()},
                          {"bridgeDefaultSymbols", nullptr}};
  struct Case {
    const char* why;
    std::function<void()> setup;
    json want;
  };
  const Case kCases[] = {
      {"no row: the default file", [] {}, not_split},
      {"a row KiCad could only expand inside a project", [&] { zelk_row("${KIPRJMOD}/Zelk.kicad_sym"); }, not_split},
      {"the default file written another way, before it exists", [&] { zelk_row(backslashed); },
       {{"split", false},
        {"registeredPath", kcore::to_forward_slashes(fs::path(upper))},
        {"registeredSymbols", nullptr},
        {"bridgeDefaultPath", default_text()},
        {"bridgeDefaultSymbols", nullptr}}},
      {"a row naming another file",
       [&] {
         zelk_row(kcore::to_forward_slashes(other));
         fs::create_directories(other.parent_path());
         fs::create_directories(default_library().parent_path());
         trelvo_test::write_file(other, library_with({"a", "C"}));
         trelvo_test::write_file(default_library(), library_with({"A", "B", "c"}));
       },
       {{"split", true},
        {"registeredPath", kcore::to_forward_slashes(other)},
        {"registeredSymbols", 2},
        {"bridgeDefaultPath", default_text()},
        {"bridgeDefaultSymbols", 3},
        {"orphanMissingFromRegistered", 1},
        {"orphanedLibrary", default_text()},
        {"orphanMissingSample", {"B"}}}},
      {"split, but nothing is missing",
       [&] {
         zelk_row(kcore::to_forward_slashes(other));
         fs::create_directories(other.parent_path());
         fs::create_directories(default_library().parent_path());
         trelvo_test::write_file(other, library_with({"A"}));
         trelvo_test::write_file(default_library(), library_with({"a"}));
       },
       {{"split", true},
        {"registeredPath", kcore::to_forward_slashes(other)},
        {"registeredSymbols", 1},
        {"bridgeDefaultPath", default_text()},
        {"bridgeDefaultSymbols", 1},
        {"orphanMissingFromRegistered", 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(tmp_.path / "config");
    fs::remove_all(tmp_.path / "documents");
    fs::remove_all(tmp_.path / "elsewhere");
    c.setup();
    EXPECT_EQ(kcore::maker_library_split_json(kcore::zelk_library_split_report(paths())), c.want);
  }
  kcore::KicadPaths no_documents = paths();
  no_documents.documentsDir.reset();
  EXPECT_EQ(kcore::maker_library_split_json(kcore::zelk_library_split_report(no_documents)), (json{{"split", false}}));
}
