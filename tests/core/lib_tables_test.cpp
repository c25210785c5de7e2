#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/model_paths.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using kcore::KicadPaths;
using kcore::LibTable;

namespace {

using trelvo_test::read_file;

const fs::path kStockFootprints = "/usr/share/kicad/footprints";
const fs::path kStockSymbols = "/usr/share/kicad/symbols";
const fs::path kStockTemplates = "/usr/share/kicad/template";

void write_table_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class LibTables : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = trelvo_test::make_temp_dir("zelk-libtables-"); }
  void TearDown() override { fs::remove_all(dir_); }

  // KiCad 9 installed under /usr (Debian), with settings in our temp folder.
  KicadPaths debian_paths() const {
    KicadPaths paths;
    paths.version = "9.0";
    paths.installDir = "/usr";
    paths.configDir = dir_ / "config";
    paths.documentsDir = dir_ / "documents";
    return paths;
  }

  void need_stock_libraries() const {
    ASSERT_TRUE(fs::is_directory(kStockFootprints / "Resistor_SMD.pretty"))
        << "the Debian kicad-footprints package is missing (" << kStockFootprints << ")";
    ASSERT_TRUE(fs::is_regular_file(kStockSymbols / "Device.kicad_sym"))
        << "the Debian kicad-symbols package is missing (" << kStockSymbols << ")";
    ASSERT_TRUE(fs::is_regular_file(kStockTemplates / "fp-lib-table"))
        << "KiCad's template tables are missing (" << kStockTemplates << ")";
  }

  fs::path dir_;
};

}  // namespace

TEST_F(LibTables, QuotedAtomsDecodeAsKicadDoesAndBareAtomsKeepBackslashes) {
  const fs::path table = dir_ / "fp-lib-table";
  write_table_text(table, R"((fp_lib_table (lib (name "a\"b\nc\\d\Xe")(uri C:\x\y.pretty))))");
  auto read = kcore::parse_lib_table(table);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->rows.size(), 1u);
  // Escapes decode as KiCad reads them (\n is a line break); a backslash
  // before a character KiCad gives no meaning stays, and a bare atom keeps
  // every backslash, so a Windows path written bare keeps them.
  EXPECT_EQ(read->rows[0].name, "a\"b\nc\\d\\Xe");
  EXPECT_EQ(read->rows[0].uri, "C:\\x\\y.pretty");
}

TEST_F(LibTables, TablesReadAndWriteBack) {
  struct Case {
    const char* file_name;
    const char* text;  // nullptr: no file
    const char* written;  // nullptr: the text itself
    const char* why;
  };
  const Case kCases[] = {
      {"fp-lib-table", nullptr, "(fp_lib_table\n  (version 7)\n)\n", "a missing table is an empty one"},
      {"sym-lib-table", nullptr, "(sym_lib_table\n  (version 7)\n)\n", "its kind follows the file name"},
      {"sym-lib-table", "(sym_lib_table)", nullptr, "no version stays no version"},
      {"fp-lib-table", "(fp_lib_table (version x))", nullptr, "an unreadable version is kept as written"},
      {"fp-lib-table", "(fp_lib_table (version +8) (junk 1) (lib (name \"q\\\"x\")(type KiCad)"
                       "(uri C:\\a\\b)(descr \"l1\\nl2\") (disabled)(hidden)))   trailing", nullptr,
       "items the reader ignores, odd spacing and text after the table survive"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const fs::path table = dir_ / "case" / c.file_name;
    fs::remove_all(dir_ / "case");
    if (c.text) write_table_text(table, c.text);
    auto read = kcore::parse_lib_table(table);
    ASSERT_TRUE(read) << read.error().message;
    const fs::path out = dir_ / "out" / c.file_name;
    ASSERT_TRUE(kcore::write_lib_table(*read, out));
    EXPECT_EQ(read_file(out), c.written ? c.written : c.text);
  }

  // A table made in memory is written in KiCad's layout, every field quoted,
  // and reads back to the same rows.
  LibTable made;
  made.kind = "fp_lib_table";
  made.version = 7;
  made.rows.push_back(kcore::lib_table_row("A\"q", "C:\\libs\\a.pretty", "two\nlines"));
  made.rows.back().disabled = true;
  made.rows.push_back(kcore::lib_table_row("B", "/b.pretty", ""));
  made.rows.back().hidden = true;
  const fs::path out = dir_ / "made" / "fp-lib-table";
  ASSERT_TRUE(kcore::write_lib_table(made, out));
  EXPECT_EQ(read_file(out),
            "(fp_lib_table\n  (version 7)\n"
            "  (lib (name \"A\\\"q\")(type \"KiCad\")(uri \"C:\\\\libs\\\\a.pretty\")(options \"\")"
            "(descr \"two\\nlines\")(disabled))\n"
            "  (lib (name \"B\")(type \"KiCad\")(uri \"/b.pretty\")(options \"\")(descr \"\")(hidden))\n)\n");
  auto again = kcore::parse_lib_table(out);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->rows.size(), 2u);
  EXPECT_EQ(again->rows[0].name, "A\"q");
  EXPECT_EQ(again->rows[0].uri, "C:\\libs\\a.pretty");
  EXPECT_TRUE(again->rows[0].disabled);
  EXPECT_EQ(again->rows[1], made.rows[1]);
}

TEST_F(LibTables, UnparsableTablesNameThePath) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"(fp_lib_table (lib (name a)", "Cannot parse lib table: unbalanced s-expression: the list "
                                      "opened at offset 14 never closes"},
      {")(fp_lib_table)", "Cannot parse lib table: unbalanced s-expression: extra ')' at offset 0"},
      {"fp_lib_table", "Cannot parse lib table: no root expression found"},
      {"((x))", "Cannot parse lib table: no root expression found"},
      {"\"fp_lib_table\"", "Cannot parse lib table: no root expression found"},
      {"", "Cannot parse lib table: unexpected end of input"},
      {" \t\f\r\n", "Cannot parse lib table: unexpected end of input"},
      {"(a (b", "Cannot parse lib table: unbalanced s-expression: the list opened at offset 3 never closes"},
      {"(a \"b", "Cannot parse lib table: unterminated quoted string"},
      {"(a \"b\\", "Cannot parse lib table: unterminated quoted string"},
      {"\"b", "Cannot parse lib table: unterminated quoted string"},
  };
  const fs::path table = dir_ / "fp-lib-table";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    write_table_text(table, c.text);
    auto read = kcore::parse_lib_table(table);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, table.string() + ": " + c.message);
    EXPECT_FALSE(kcore::load_lib_table_rows(table));
  }
  // Hostile nesting is an answer, not a stack overflow.
  write_table_text(table, std::string(200000, '(') + std::string(200000, ')'));
  auto deep = kcore::parse_lib_table(table);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, table.string() + ": Cannot parse lib table: no root expression found");
  write_table_text(table, "(fp_lib_table " + std::string(200000, '(') + std::string(200001, ')'));
  auto deep_row = kcore::parse_lib_table(table);
  ASSERT_TRUE(deep_row) << deep_row.error().message;
  EXPECT_TRUE(deep_row->rows.empty());
}

TEST_F(LibTables, NestedTablesAreFollowedOnceAndAtMostFourDeep) {
  const fs::path a = dir_ / "a-table", b = dir_ / "b-table";
  // a -> b -> a: the cycle is followed once; outer rows win over nested ones.
  write_table_text(a, "(fp_lib_table (lib (name Own)(type KiCad)(uri /own))"
                "(lib (name Nest)(type table)(uri " + b.string() + "))"
                "(lib (name Off)(type Table)(uri " + (dir_ / "off").string() + ")(disabled))"
                "(lib (name Gone)(type TABLE)(uri " + (dir_ / "missing").string() + ")))");
  write_table_text(b, "(fp_lib_table (lib (name Own)(type KiCad)(uri /theirs))"
                "(lib (name FromB)(type KiCad)(uri /b))"
                "(lib (name Back)(type Table)(uri " + a.string() + ")))");
  write_table_text(dir_ / "off", "(fp_lib_table (lib (name Hidden)(type KiCad)(uri /h)))");
  auto rows = kcore::load_lib_table_rows(a);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> names;
  for (const auto& r : rows->rows) names.push_back(r.name + "=" + r.uri);
  EXPECT_EQ(names, (std::vector<std::string>{"Own=/own", "FromB=/b"}));

  // t0 -> t1 -> ... -> t5: each level adds a row; the fifth nesting is lost.
  for (int i = 0; i <= 5; ++i) {
    std::string text = "(fp_lib_table (lib (name L" + std::to_string(i) + ")(type KiCad)(uri /l))";
    if (i < 5) text += "(lib (name N)(type Table)(uri " + (dir_ / ("t" + std::to_string(i + 1))).string() + "))";
    write_table_text(dir_ / ("t" + std::to_string(i)), text + ")");
  }
  auto chain = kcore::load_lib_table_rows(dir_ / "t0");
  ASSERT_TRUE(chain);
  names.clear();
  for (const auto& r : chain->rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"L0", "L1", "L2", "L3", "L4"}));
}

TEST(LibTableRows, RowOperations) {
  LibTable table;
  table.kind = "sym_lib_table";
  kcore::lib_table_add_unique(table, kcore::lib_table_row("Dup", "/one", "first"));
  kcore::lib_table_add_unique(table, kcore::lib_table_row("Dup", "/two", "second"));
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].uri, "/one");
  EXPECT_EQ(table.rows[0].type, "KiCad");
  table.rows.push_back(kcore::lib_table_row("Dup", "/three", ""));
  table.rows.push_back(kcore::lib_table_row("Other", "/o", ""));
  EXPECT_TRUE(kcore::lib_table_has(table.rows, "Other"));
  EXPECT_FALSE(kcore::lib_table_has(table.rows, "other"));
  kcore::lib_table_remove(table, "Dup");
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].name, "Other");

  EXPECT_TRUE(kcore::matches_any_path("C:\\a\\.\\b", {"x", "C:/a//b/"}));
  EXPECT_FALSE(kcore::matches_any_path("C:/a/B", {"C:/a/b"}));
  EXPECT_FALSE(kcore::matches_any_path("/a/b", {"a/b"}));
}

TEST(LibraryUri, ExpansionAndNormalisation) {
  KicadPaths win;
  win.version = "9.0.3";
  win.installDir = "C:\\KiCad\\9.0\\";
  win.documentsDir = "C:/Users/u/Documents/KiCad/9.0";
  win.pathVars = {{"MY_LIBS", "D:\\libs\\"}, {"MY_3RD_PARTY", "/nope"}, {"NESTED", "${MY_LIBS}/n"}};
  KicadPaths overridden = win;
  overridden.pathVars["KICAD9_SYMBOL_DIR"] = "E:/sym";
  KicadPaths with_third_party = win;
  with_third_party.pathVars["KICAD_3RD_PARTY"] = "F:/3p";

  trelvo_test::ScopedEnv env;
  env.set("ZELK_TEST_LIBS", "/srv/libs").unset("ZELK_TEST_UNSET").set("KIPRJMOD", "/env/project");

  struct Case {
    const KicadPaths* paths;
    const char* uri;
    const char* want;  // nullptr: does not expand
  };
  const Case kCases[] = {
      {&win, "${KICAD9_SYMBOL_DIR}/Device.kicad_sym", "C:/KiCad/9.0/share/kicad/symbols/Device.kicad_sym"},
      {&win, "${KICAD9_FOOTPRINT_DIR}\\R.pretty", "C:/KiCad/9.0/share/kicad/footprints/R.pretty"},
      {&win, "${KICAD_USER_TEMPLATE_DIR}", "C:/Users/u/Documents/KiCad/9.0/template"},
      {&win, "${KICAD9_3RD_PARTY}/x", "C:/Users/u/Documents/KiCad/9.0/3rdparty/x"},
      {&with_third_party, "${KICAD9_3RD_PARTY}/x", "F:/3p/x"},
      {&win, "${MY_LIBS}/a/../b.pretty", "D:/libs/b.pretty"},
      {&win, "${NESTED}", nullptr},  // a value's own variable was already passed in list order
      {&win, "${MY_3RD_PARTY}/x", nullptr},
      {&overridden, "${KICAD9_SYMBOL_DIR}/Device.kicad_sym", "E:/sym/Device.kicad_sym"},
      {&win, "${KIPRJMOD}/lib.pretty", nullptr},  // never from the environment
      {&win, "/p/lib.pretty", "/p/lib.pretty"},
      {&win, "${FOO}/x", nullptr},
      {&win, "/a/${b", nullptr},
      {&win, "${ZELK_TEST_LIBS}/R.pretty", "/srv/libs/R.pretty"},
      {&win, "${ZELK_TEST_UNSET}/R.pretty", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    const auto got = kcore::expand_library_uri(c.uri, *c.paths);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  // KIPRJMOD is the project folder when a project is known, and unknown
  // otherwise; KiCad also reads the older $(NAME) form.
  struct ProjectCase {
    const char* uri;
    std::optional<fs::path> project;
    const char* want;  // nullptr: does not expand
  };
  const ProjectCase kProjectCases[] = {
      {"${KIPRJMOD}/lib.pretty", fs::path("/p/proj"), "/p/proj/lib.pretty"},
      {"$(KIPRJMOD)/lib.pretty", fs::path("/p/proj"), "/p/proj/lib.pretty"},
      {"${KIPRJMOD}/../shared/x.kicad_sym", fs::path("/p/proj"), "/p/shared/x.kicad_sym"},
      {"$(KIPRJMOD)/lib.pretty", std::nullopt, nullptr},
      {"$(MY_LIBS)a.pretty", std::nullopt, "D:/libs/a.pretty"},
      {"$(ZELK_TEST_LIBS)/R.pretty", std::nullopt, "/srv/libs/R.pretty"},
      {"$(a b)/x", std::nullopt, "$(a b)/x"},
  };
  for (const ProjectCase& c : kProjectCases) {
    SCOPED_TRACE(c.uri);
    const auto got = kcore::expand_library_uri(c.uri, win, c.project);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  const std::pair<const char*, const char*> kNormal[] = {
      {"C:\\libs\\..\\x\\.\\y.pretty", "C:/x/y.pretty"}, {"C:\\..", "C:/.."}, {"a/../..", ".."},
      {"/a/../..", "/.."}, {"/a/..", "/"}, {"", "."}, {"C:", "C:/"}, {"//x//./y/", "/x/y"},
      {"/../../a", "/../a"},
  };
  for (const auto& [in, want] : kNormal) EXPECT_EQ(kcore::normalize_library_path(in), want) << in;
}

TEST_F(LibTables, DebianLibrariesResolveThroughTheGlobalTables) {
  need_stock_libraries();
  KicadPaths paths = debian_paths();
  fs::create_directories(*paths.configDir);
  fs::copy_file(kStockTemplates / "fp-lib-table", *paths.configDir / "fp-lib-table");
  fs::copy_file(kStockTemplates / "sym-lib-table", *paths.configDir / "sym-lib-table");
  const fs::path board = dir_ / "project" / "board.kicad_pcb";
  fs::create_directories(board.parent_path());

  auto text = kcore::resolve_footprint_lib_id(paths, board, "Resistor_SMD:R_0603_1608Metric");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, read_file(kStockFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod"));

  auto file = kcore::load_library_footprint("Resistor_SMD:R_0603_1608Metric", board.parent_path(), paths);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->string(), "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod");

  auto listing = kcore::list_library_footprints(paths, std::string("resistor_smd"));
  ASSERT_EQ(listing.libraries.size(), 1u);
  EXPECT_EQ(listing.libraries[0].nickname, "Resistor_SMD");
  EXPECT_EQ(listing.libraries[0].path, "/usr/share/kicad/footprints/Resistor_SMD.pretty");
  EXPECT_EQ(listing.total, listing.libraries[0].footprints.size());
  EXPECT_TRUE(std::is_sorted(listing.libraries[0].footprints.begin(), listing.libraries[0].footprints.end()));
  EXPECT_NE(std::find(listing.libraries[0].footprints.begin(), listing.libraries[0].footprints.end(),
                      "R_0603_1608Metric"), listing.libraries[0].footprints.end());

  auto symbols = kcore::resolve_library_nickname(paths, std::nullopt, "symbol");
  EXPECT_TRUE(symbols.problems.empty());
  const auto device = std::find_if(symbols.libraries.begin(), symbols.libraries.end(),
                                   [](const auto& r) { return r.nickname == "Device"; });
  ASSERT_NE(device, symbols.libraries.end());
  EXPECT_EQ(device->path, "/usr/share/kicad/symbols/Device.kicad_sym");
  EXPECT_EQ(device->scope, "global");
  EXPECT_TRUE(fs::is_regular_file(device->path));
}

// interf_u's footprint table names its folder as $(KIPRJMOD), which KiCad reads.
TEST_F(LibTables, TheOlderVariableFormOfADemoResolves) {
  const fs::path demo = "/usr/share/kicad/demos/interf_u";
  ASSERT_TRUE(fs::is_regular_file(demo / "fp-lib-table")) << "KiCad's demos are missing";
  const kcore::LibraryResolution fp = kcore::resolve_library_nickname(debian_paths(), demo, "footprint");
  EXPECT_TRUE(fp.problems.empty());
  ASSERT_EQ(fp.libraries.size(), 1u);
  EXPECT_EQ(fp.libraries[0].path, demo.string() + "/interf_u.pretty");
  EXPECT_EQ(fp.libraries[0].scope, "project");
  EXPECT_TRUE(fs::is_directory(fp.libraries[0].path));
}

TEST_F(LibTables, ProjectTableComesFirstAndDisabledRowsAreSkipped) {
  need_stock_libraries();
  KicadPaths paths = debian_paths();
  write_table_text(*paths.configDir / "fp-lib-table",
             "(fp_lib_table (version 7)(lib (name Resistor_SMD)(type KiCad)"
             "(uri ${KICAD9_FOOTPRINT_DIR}/Resistor_SMD.pretty)(options \"\")(descr \"\")))");
  const fs::path project = dir_ / "project";
  const fs::path board = project / "board.kicad_pcb";
  write_table_text(project / "mine.pretty" / "Mine.kicad_mod", "(footprint \"Mine\")\n");
  const std::string stock = read_file(kStockFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod");

  struct Case {
    const char* project_table;  // nullptr: none
    const char* id;
    const char* want_text;      // nullptr: the stock file
    const char* want_error;     // nullptr: success
  };
  const Case kCases[] = {
      {nullptr, "Resistor_SMD:R_0603_1608Metric", nullptr, nullptr},
      {"(fp_lib_table (lib (name Resistor_SMD)(type KiCad)(uri ${KIPRJMOD}/empty.pretty)))", "Resistor_SMD:R_0603_1608Metric", nullptr, nullptr},
      {"(fp_lib_table (lib (name Resistor_SMD)(type KiCad)(uri ${KIPRJMOD}/mine.pretty)(disabled)))", "Resistor_SMD:R_0603_1608Metric", nullptr, nullptr},
      {"(fp_lib_table (lib (name Mine)(type KiCad)(uri ${KIPRJMOD}/mine.pretty)))", "Mine:Mine", "(footprint \"Mine\")\n", nullptr},
      {"(fp_lib_table (lib (name Mine)(type KiCad)(uri ${NOT_SET_ANYWHERE}/mine.pretty)))", "Mine:Mine", nullptr,
       "Mine not found (project table: Mine -> ${NOT_SET_ANYWHERE}/mine.pretty (a path variable is not set))"},
      {nullptr, "Resistor_SMD", nullptr, "'Resistor_SMD' is not a Library:Footprint id"},
      {nullptr, "Nope:X", nullptr, "no library named Nope in the project or global fp-lib-table"},
      {nullptr, "Resistor_SMD:../Capacitor_SMD.pretty/C_0603_1608Metric", nullptr,
       "'Resistor_SMD:../Capacitor_SMD.pretty/C_0603_1608Metric' is not a Library:Footprint id"},
      {nullptr, "Resistor_SMD:", nullptr, "'Resistor_SMD:' is not a Library:Footprint id"},
      {nullptr, "Resistor_SMD:No_Such", nullptr,
       "No_Such not found (global table: /usr/share/kicad/footprints/Resistor_SMD.pretty/No_Such.kicad_mod)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.id) + " with " + (c.project_table ? c.project_table : "no project table"));
    fs::remove(project / "fp-lib-table");
    if (c.project_table) write_table_text(project / "fp-lib-table", c.project_table);
    auto got = kcore::resolve_footprint_lib_id(paths, board, c.id);
    if (c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want_error);
      EXPECT_EQ(got.error().code, "footprint_not_found");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want_text ? std::string(c.want_text) : stock);
  }
}

TEST_F(LibTables, LoadLibraryFootprintStopsAtTheFirstUsableRow) {
  need_stock_libraries();
  KicadPaths paths = debian_paths();
  write_table_text(*paths.configDir / "fp-lib-table",
             "(fp_lib_table (lib (name Resistor_SMD)(type KiCad)(uri ${KICAD9_FOOTPRINT_DIR}/Resistor_SMD.pretty)))");
  const fs::path project = dir_ / "project";
  fs::create_directories(project / "empty.pretty");
  struct Case {
    const char* project_table;
    const char* id;
    std::string want;  // a path, or the error
    bool ok;
  };
  const std::string project_fw = kcore::to_forward_slashes(project);
  const Case kCases[] = {
      {"(fp_lib_table (lib (name Resistor_SMD)(uri ${KIPRJMOD}/empty.pretty)))", "Resistor_SMD:R_0603_1608Metric",
       "R_0603_1608Metric.kicad_mod is not in " + project_fw + "/empty.pretty", false},
      {"(fp_lib_table (lib (name Resistor_SMD)(uri ${KIPRJMOD}/empty.pretty)(disabled)))",
       "Resistor_SMD:R_0603_1608Metric",
       "/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod", true},
      {"(fp_lib_table (lib (name Resistor_SMD)(uri ${UNSET_VAR_X}/x.pretty)))", "Resistor_SMD:R",
       "Resistor_SMD: cannot expand ${UNSET_VAR_X}/x.pretty", false},
      {"(fp_lib_table)", "Device", "Device is not Library:Footprint", false},
      {"(fp_lib_table)", "Resistor_SMD:..\\x", "Resistor_SMD:..\\x is not Library:Footprint", false},
      {"(fp_lib_table)", "Nope:R", "no library named Nope in the project or global fp-lib-table", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.project_table);
    write_table_text(project / "fp-lib-table", c.project_table);
    auto got = kcore::load_library_footprint(c.id, project, paths);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->string(), c.want);
  }
}

TEST_F(LibTables, NicknameResolutionPrefersTheProjectAndReportsProblems) {
  KicadPaths paths = debian_paths();
  write_table_text(*paths.configDir / "fp-lib-table",
             "(fp_lib_table (lib (name Both)(type KiCad)(uri /global/both.pretty))"
             "(lib (name Broken)(type KiCad)(uri /global/broken.pretty)))");
  const fs::path project = dir_ / "project";
  write_table_text(project / "fp-lib-table",
             "(fp_lib_table (lib (name Both)(type KiCad)(uri ${KIPRJMOD}/both.pretty))"
             "(lib (name Broken)(type KiCad)(uri ${NOPE}/b.pretty))"
             "(lib (name Off)(type KiCad)(uri /off)(disabled)))");
  write_table_text(project / "sym-lib-table", "(sym_lib_table (lib (name S)(uri x)");
  auto fp = kcore::resolve_library_nickname(paths, project, "footprint");
  ASSERT_EQ(fp.libraries.size(), 2u);
  EXPECT_EQ(fp.libraries[0].nickname, "Both");
  EXPECT_EQ(fp.libraries[0].scope, "project");
  EXPECT_EQ(fp.libraries[0].path, kcore::to_forward_slashes(project) + "/both.pretty");
  EXPECT_EQ(fp.libraries[1].nickname, "Broken");
  EXPECT_EQ(fp.libraries[1].scope, "global");
  EXPECT_EQ(fp.problems, std::vector<std::string>{"Broken (${NOPE}/b.pretty)"});

  auto sym = kcore::resolve_library_nickname(paths, project, "symbol");
  EXPECT_TRUE(sym.libraries.empty());
  EXPECT_EQ(sym.problems, std::vector<std::string>{kcore::to_forward_slashes(project / "sym-lib-table") + " (unreadable)"});
}

TEST_F(LibTables, AFootprintLibraryIsFoundWhereKicadWouldLookFirst) {
  KicadPaths paths = debian_paths();
  const fs::path project = dir_ / "project";
  const fs::path nested = dir_ / "nested-table";
  for (const fs::path& f : {project / "Mine.pretty" / "P1.kicad_mod", dir_ / "g" / "Mine.pretty" / "G1.kicad_mod",
                            dir_ / "g" / "Upper.pretty" / "U1.kicad_mod", dir_ / "g" / "upper.pretty" / "u1.kicad_mod",
                            dir_ / "g" / "Deep.pretty" / "D1.kicad_mod",
                            *paths.documentsDir / "footprints" / "Loose.pretty" / "L1.kicad_mod"})
    write_table_text(f, "(footprint x)\n");
  const std::string g = kcore::to_forward_slashes(dir_ / "g");
  write_table_text(*paths.configDir / "fp-lib-table",
                   "(fp_lib_table (lib (name Mine)(type KiCad)(uri " + g + "/Mine.pretty))"
                   "(lib (name upper)(type KiCad)(uri " + g + "/upper.pretty))"
                   "(lib (name Upper)(type KiCad)(uri " + g + "/Upper.pretty))"
                   "(lib (name More)(type Table)(uri " + nested.string() + ")))");
  write_table_text(nested, "(fp_lib_table (lib (name Deep)(type KiCad)(uri " + g + "/Deep.pretty)))");
  write_table_text(project / "fp-lib-table",
                   "(fp_lib_table (lib (name Mine)(type KiCad)(uri ${KIPRJMOD}/Mine.pretty)))");

  struct Case {
    std::string nickname;
    bool withProject;
    std::string scope, found, first;  // scope "" when nothing is found
    bool ownRow;
  };
  const Case cases[] = {
      {"Mine", true, "project", "Mine", "P1", true},
      {"Mine", false, "global", "Mine", "G1", true},
      {"Upper", false, "global", "Upper", "U1", true},  // the exact name beats an earlier case-folded one
      {"UPPER", false, "global", "upper", "u1", true},  // else the first that matches in any case
      {"Deep", false, "global", "Deep", "D1", false},   // a nested table's row is no row of the global table
      {"loose", true, "user folder", "Loose", "L1", false},
      {"Nowhere", true, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nickname);
    const auto found = kcore::find_footprint_library(paths, c.withProject ? std::optional(project) : std::nullopt,
                                                     c.nickname);
    if (c.scope.empty()) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->scope, c.scope);
    EXPECT_EQ(found->nickname, c.found);
    EXPECT_EQ(found->footprints, std::vector<std::string>{c.first});
    EXPECT_EQ(found->table.has_value(), c.ownRow);
  }
}

TEST_F(LibTables, SeedingFreshFoldersCopiesKiCadsTemplates) {
  need_stock_libraries();
  KicadPaths paths = debian_paths();
  auto seeded = kcore::seed_lib_tables(paths);
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(read_file(*paths.configDir / "fp-lib-table"), read_file(kStockTemplates / "fp-lib-table"));
  EXPECT_TRUE(fs::is_directory(*paths.documentsDir / "footprints"));

  // Existing folders: nothing is touched again.
  write_table_text(*paths.configDir / "sym-lib-table", "(sym_lib_table)");
  ASSERT_TRUE(kcore::seed_lib_tables(paths));
  EXPECT_EQ(read_file(*paths.configDir / "sym-lib-table"), "(sym_lib_table)");

  KicadPaths none;
  auto refused = kcore::seed_lib_tables(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "KiCad config/user directory not found");
}

TEST_F(LibTables, PathsForAVersionHonourTheXdgConfigFolder) {
  trelvo_test::ScopedEnv env;
  env.unset("APPDATA").unset("USERPROFILE").unset("HOMEDRIVE").unset("HOMEPATH");
  env.set("XDG_CONFIG_HOME", (dir_ / "xdg").string()).set("HOME", (dir_ / "home").string());
  write_table_text(dir_ / "xdg" / "kicad" / "9.0" / "kicad_common.json",
             R"({"environment":{"vars":{"MY_LIBS":"/m","NUM":3}}})");
  const KicadPaths paths = kcore::kicad_paths_for_version("9.0.8", "/usr");
  ASSERT_TRUE(paths.configDir);
  EXPECT_EQ(*paths.configDir, dir_ / "xdg" / "kicad" / "9.0");
  EXPECT_EQ(*kcore::fp_lib_table_path(paths), dir_ / "xdg" / "kicad" / "9.0" / "fp-lib-table");
  EXPECT_EQ(*kcore::sym_lib_table_path(paths), dir_ / "xdg" / "kicad" / "9.0" / "sym-lib-table");
  EXPECT_EQ(paths.pathVars, (std::map<std::string, std::string>{{"MY_LIBS", "/m"}}));
  EXPECT_EQ(kcore::expand_library_uri("${KICAD9_FOOTPRINT_DIR}/R.pretty", paths),
            std::optional<std::string>("/usr/share/kicad/footprints/R.pretty"));

  const KicadPaths none = kcore::kicad_paths_for_version("", std::nullopt);
  EXPECT_FALSE(none.configDir);
  EXPECT_FALSE(kcore::fp_lib_table_path(none));
}

TEST_F(LibTables, FootprintIdsFollowNestedTables) {
  KicadPaths paths = debian_paths();
  const fs::path project = dir_ / "project";
  write_table_text(dir_ / "shared" / "parts.pretty" / "Shared_1.kicad_mod", "(footprint \"Shared_1\")\n");
  write_table_text(dir_ / "shared" / "fp-lib-table",
             "(fp_lib_table (lib (name Shared)(type KiCad)(uri " + (dir_ / "shared" / "parts.pretty").string() + ")))");
  write_table_text(*paths.configDir / "fp-lib-table",
             "(fp_lib_table (lib (name Team)(type Table)(uri " + (dir_ / "shared" / "fp-lib-table").string() + ")))");
  auto text = kcore::resolve_footprint_lib_id(paths, project / "board.kicad_pcb", "Shared:Shared_1");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "(footprint \"Shared_1\")\n");
  // The plain file lookup does not follow nested tables.
  auto file = kcore::load_library_footprint("Shared:Shared_1", project, paths);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "no library named Shared in the project or global fp-lib-table");
}

TEST_F(LibTables, TheMakersLibraryIsTheZelkRowElseTheDefaultFile) {
  KicadPaths paths = debian_paths();
  const fs::path table = dir_ / "config" / "sym-lib-table";
  const fs::path fallback = dir_ / "documents" / "symbols" / "Zelk.kicad_sym";
  // No table yet: the default file, with where the table would be.
  auto where = kcore::zelk_library_location(paths);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->file, fallback);
  EXPECT_EQ(where->table, table);

  write_table_text(table, "(sym_lib_table (version 7)\n"
                          "  (lib (name \"zelk\")(type \"KiCad\")(uri \"/elsewhere/lower.kicad_sym\"))\n"
                          "  (lib (name \"Zelk\")(type \"KiCad\")(uri \"${KICAD9_SYMBOL_DIR}/Zelk.kicad_sym\"))\n)\n");
  where = kcore::zelk_library_location(paths);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->file, kStockSymbols / "Zelk.kicad_sym") << "the row named exactly Zelk, its URI expanded";

  write_table_text(table, "(sym_lib_table (version 7)\n  (lib (name \"Zelk\")(type \"KiCad\")(uri \"${NO_SUCH_VAR}/Z.kicad_sym\"))\n)\n");
  EXPECT_EQ(kcore::zelk_library_location(paths)->file, fallback) << "a row that cannot be expanded falls back";

  paths.documentsDir.reset();
  EXPECT_FALSE(kcore::zelk_library_location(paths)) << "neither can be known";
}

TEST(ModelPaths, ExpandsBothFormsAsKicadDoes) {
  trelvo_test::ScopedEnv env;
  env.set("TRELVO_MODELS_TEST", "/env/models").unset("KICAD9_3DMODEL_DIR").unset("TRELVO_UNSET_TEST");
  const std::map<std::string, std::string> vars = {{"MYLIB", "/libs/mine"}};
  const std::filesystem::path project = "/p/board";
  struct Case {
    const char* path;
    std::optional<std::filesystem::path> models;
    std::optional<std::string> want;
    const char* why;
  };
  const Case cases[] = {
      {"${KIPRJMOD}/m.step", std::nullopt, "/p/board/m.step", "the project folder"},
      {"$(KIPRJMOD)/m.step", std::nullopt, "/p/board/m.step", "the older parenthesised form"},
      {"${MYLIB}/a.wrl", std::nullopt, "/libs/mine/a.wrl", "a path variable of KiCad's"},
      {"${KICAD9_3DMODEL_DIR}/R.3dshapes/R.wrl", "/usr/share/kicad/3dmodels",
       "/usr/share/kicad/3dmodels/R.3dshapes/R.wrl", "the installation's models"},
      {"${KICAD9_3DMODEL_DIR}/R.wrl", std::nullopt, std::nullopt, "no installation and no such variable"},
      {"${KISYS3DMOD}/R.3dshapes/R.wrl", "/usr/share/kicad/3dmodels", "/usr/share/kicad/3dmodels/R.3dshapes/R.wrl",
       "KiCad 5's name for the installation's models"},
      {"${KISYS3DMOD}/R.wrl", std::nullopt, std::nullopt, "KiCad 5's name without an installation"},
      {"$(TRELVO_MODELS_TEST)/x.step", std::nullopt, std::nullopt, "the environment is never read"},
      {"${HOME}/x.step", std::nullopt, std::nullopt, "not even HOME"},
      {"${TRELVO_UNSET_TEST}/x.step", std::nullopt, std::nullopt, "an unknown variable"},
      {"${KIPRJMOD/x.step", std::nullopt, std::nullopt, "never closed"},
      {"plain/x.step", std::nullopt, "plain/x.step", "no variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kcore::expand_model_path(c.path, c.models, project, vars), c.want);
  }
}

// KICADn_SYMBOL_DIR, _FOOTPRINT_DIR, _3DMODEL_DIR and _TEMPLATE_DIR that
// neither the environment nor KiCad's settings set name the installed
// library folders of that KiCad, as KiCad itself resolves them: beside its
// bin folder, beside the real program a link names, or inside the chroot the
// KiCad 10 shim runs; a value in the environment wins.
TEST_F(LibTables, KicadsOwnLibraryVariablesNameThatKicadsInstalledFolders) {
  need_stock_libraries();
  const fs::path root10 = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad";
  const fs::path shim = "/var/cache/kicad-trelvo/bin/kicad-cli";
  ASSERT_TRUE(fs::is_directory(root10 / "footprints" / "Resistor_SMD.pretty"))
      << "KiCad 10's libraries are missing from its chroot (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(shim)) << "the KiCad 10 shim is missing (scripts/install-deps.sh)";
  fs::create_directories(dir_ / "linked" / "bin");
  fs::create_symlink("/usr/bin/kicad-cli", dir_ / "linked" / "bin" / "kicad-cli");

  // What detection makes of the shim: its bin folder's parent as the install.
  KicadPaths kicad10;
  kicad10.version = "10.0";
  kicad10.installDir = "/var/cache/kicad-trelvo";
  kicad10.kicadCli = shim;
  KicadPaths linked = debian_paths();
  linked.installDir = (dir_ / "linked").string();
  linked.kicadCli = dir_ / "linked" / "bin" / "kicad-cli";
  const KicadPaths kicad9 = debian_paths();

  struct Case {
    const char* name;
    const KicadPaths* paths;
    std::string uri;
    fs::path want;
  };
  const Case cases[] = {
      {"KiCad 10 through the shim: footprints", &kicad10, "${KICAD10_FOOTPRINT_DIR}/Resistor_SMD.pretty",
       root10 / "footprints" / "Resistor_SMD.pretty"},
      {"KiCad 10 through the shim: symbols", &kicad10, "${KICAD10_SYMBOL_DIR}/Device.kicad_sym",
       root10 / "symbols" / "Device.kicad_sym"},
      {"KiCad 10 through the shim: templates", &kicad10, "${KICAD10_TEMPLATE_DIR}/kicad.kicad_pro",
       root10 / "template" / "kicad.kicad_pro"},
      {"KiCad 10 through the shim: 3D models", &kicad10, "${KICAD10_3DMODEL_DIR}/R.3dshapes", root10 / "3dmodels" / "R.3dshapes"},
      {"KiCad 9 under /usr", &kicad9, "${KICAD9_FOOTPRINT_DIR}/Resistor_SMD.pretty",
       kStockFootprints / "Resistor_SMD.pretty"},
      {"a link to KiCad 9's kicad-cli in a folder of its own", &linked, "${KICAD9_SYMBOL_DIR}/Device.kicad_sym",
       kStockSymbols / "Device.kicad_sym"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got = kcore::expand_library_uri(c.uri, *c.paths);
    ASSERT_TRUE(got) << c.uri << " is reported unset";
    EXPECT_EQ(*got, c.want.generic_string());
  }

  // The folders named exist (KiCad 10's chroot keeps its library folders,
  // without footprints).
  EXPECT_TRUE(fs::is_directory(*kcore::expand_library_uri("${KICAD10_FOOTPRINT_DIR}/Resistor_SMD.pretty", kicad10)));

  // A row of KiCad's template table in the user's settings, for a KiCad
  // reached through a link: a lookup by nickname finds the footprint.
  linked.configDir = dir_ / "config-linked";
  write_table_text(*linked.configDir / "fp-lib-table",
                   "(fp_lib_table\n  (version 7)\n  (lib (name \"Resistor_SMD\")(type \"KiCad\")"
                   "(uri \"${KICAD9_FOOTPRINT_DIR}/Resistor_SMD.pretty\")(options \"\")(descr \"\"))\n)\n");
  const kcore::FootprintLibraryLookup lookup(linked, dir_ / "board" / "b.kicad_pcb");
  const kcore::Result<std::string> footprint = lookup.resolve("Resistor_SMD:R_0603_1608Metric");
  ASSERT_TRUE(footprint) << footprint.error().message;
  EXPECT_NE(footprint->find("R_0603_1608Metric"), std::string::npos);

  // The environment wins over the installed folder.
  trelvo_test::ScopedEnv env;
  env.set("KICAD9_FOOTPRINT_DIR", "/srv/fp");
  EXPECT_EQ(kcore::expand_library_uri("${KICAD9_FOOTPRINT_DIR}/R.pretty", kicad9), std::optional<std::string>("/srv/fp/R.pretty"));
}
