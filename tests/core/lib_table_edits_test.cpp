// Library table edits keep every byte they do not change: KiCad's templates
// and demo tables, small tables in every layout KiCad wrote, refused edits,
// concurrent writers, and a demo project KiCad 10 still loads after its
// libraries were moved and its tables re-pointed.
#include "kicad-core/kicad_env/lib_tables.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/kicad_env/cli.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using kcore::LibTable;
using kcore::LibTableRow;

namespace {

std::vector<fs::path> stock_and_demo_tables() {
  std::vector<fs::path> tables;
  for (const char* name : {"sym-lib-table", "fp-lib-table"})
    if (fs::is_regular_file(fs::path("/usr/share/kicad/template") / name))
      tables.push_back(fs::path("/usr/share/kicad/template") / name);
  for (const fs::path& root : {trelvo_test::kDemos9, trelvo_test::kDemos10}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "sym-lib-table" || name == "fp-lib-table") tables.push_back(it->path());
    }
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The lines of `after` that `before` lacks, when `after` is `before` with
// lines inserted and nothing else changed; else a marker that says so.
std::vector<std::string> inserted_lines(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = lines_of(before), b = lines_of(after);
  std::vector<std::string> added;
  std::size_t i = 0;
  for (const std::string& line : b) {
    if (i < a.size() && a[i] == line) ++i;
    else added.push_back(line);
  }
  if (i != a.size()) return {"<lines of the old text were changed or lost>"};
  return added;
}

kcore::Result<bool> add_row(const fs::path& table, LibTableRow row) {
  return kcore::update_lib_table(table, [&](LibTable& t) { kcore::lib_table_add_unique(t, row); });
}

kcore::Result<bool> remove_row(const fs::path& table, const std::string& nickname) {
  return kcore::update_lib_table(table, [&](LibTable& t) { kcore::lib_table_remove(t, nickname); });
}

int count_type(const nlohmann::json& report, const std::string& type) {
  int n = 0;
  for (const nlohmann::json& v : kcore::collect_report_violations(report))
    if (v.value("type", "") == type) ++n;
  return n;
}

}  // namespace

TEST(LibTableEdits, StockAndDemoTablesWriteBackByteForByte) {
  const std::vector<fs::path> tables = stock_and_demo_tables();
  ASSERT_GE(tables.size(), 40u) << "KiCad's templates and demos are missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir tmp("zelk-table-edits-");
  std::size_t n = 0;
  for (const fs::path& stock : tables) {
    SCOPED_TRACE(stock.string());
    const std::string original = trelvo_test::read_file(stock);
    // No table KiCad ships holds an escape, so the token tree and the reader
    // it replaced decode every field alike.
    EXPECT_EQ(original.find('\\'), std::string::npos);
    const fs::path table = tmp.path / std::to_string(n++) / stock.filename();
    fs::create_directories(table.parent_path());
    fs::copy_file(stock, table);
    const auto stamp = fs::last_write_time(table);

    auto read = kcore::parse_lib_table(table);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_FALSE(read->rows.empty() && original.find("(lib") != std::string::npos);
    EXPECT_EQ(kcore::lib_table_text(*read), original);
    ASSERT_TRUE(kcore::write_lib_table(*read, table));
    EXPECT_EQ(fs::last_write_time(table), stamp) << "an untouched table is never rewritten";
    EXPECT_FALSE(fs::exists(kcore::backup_path_for(table)));

    auto added = add_row(table, kcore::lib_table_row("Zelk", "/home/u/Zelk.pretty", "added"));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_TRUE(*added);
    const std::vector<std::string> diff = inserted_lines(original, trelvo_test::read_file(table));
    ASSERT_EQ(diff.size(), 1u) << "an added row is a one-line diff";
    EXPECT_NE(diff[0].find("(lib (name \"Zelk\")"), std::string::npos) << diff[0];
    EXPECT_EQ(trelvo_test::read_file(kcore::backup_path_for(table)), original);
    auto again = kcore::parse_lib_table(table);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rows.size(), read->rows.size() + 1);

    auto removed = remove_row(table, "Zelk");
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(trelvo_test::read_file(table), original) << "adding and then removing a row gives the file back";
  }
}

TEST(LibTableEdits, EditsTouchOnlyTheirOwnRows) {
  const LibTableRow extra = kcore::lib_table_row("N", "/n", "");
  auto add = [&](LibTable& t) { t.rows.push_back(extra); };
  auto drop_b = [](LibTable& t) { kcore::lib_table_remove(t, "B"); };
  auto repoint_b = [](LibTable& t) {
    for (LibTableRow& r : t.rows)
      if (r.name == "B") r.uri = "/moved/b";
  };
  struct Case {
    const char* before;
    std::function<void(LibTable&)> edit;
    const char* after;
    const char* why;
  };
  const Case kCases[] = {
      {"(fp_lib_table\n  (version 7)\n  (lib (name \"A\")(type \"KiCad\")(uri \"/a\")(options \"\")(descr \"\"))\n"
       "  (lib (name \"B\")(type \"KiCad\")(uri \"/b\")(options \"\")(descr \"\"))\n)\n",
       add,
       "(fp_lib_table\n  (version 7)\n  (lib (name \"A\")(type \"KiCad\")(uri \"/a\")(options \"\")(descr \"\"))\n"
       "  (lib (name \"B\")(type \"KiCad\")(uri \"/b\")(options \"\")(descr \"\"))\n"
       "  (lib (name \"N\")(type \"KiCad\")(uri \"/n\")(options \"\")(descr \"\"))\n)\n",
       "KiCad 9's layout: a new row after the last one"},
      {"(fp_lib_table\n\t(version 7)\n\t(lib (name \"A\") (type \"KiCad\") (uri \"/a\") (options \"\") (descr \"\"))\n)\n",
       add,
       "(fp_lib_table\n\t(version 7)\n\t(lib (name \"A\") (type \"KiCad\") (uri \"/a\") (options \"\") (descr \"\"))\n"
       "\t(lib (name \"N\") (type \"KiCad\") (uri \"/n\") (options \"\") (descr \"\"))\n)\n",
       "KiCad 10's layout: tabs and blanks copied from the rows"},
      {"(sym_lib_table\n  (version 7)\n)\n", add,
       "(sym_lib_table\n  (version 7)\n  (lib (name \"N\")(type \"KiCad\")(uri \"/n\")(options \"\")(descr \"\"))\n)\n",
       "an empty table gets its first row after the version"},
      {"(fp_lib_table (version 7))", add,
       "(fp_lib_table (version 7)\n  (lib (name \"N\")(type \"KiCad\")(uri \"/n\")(options \"\")(descr \"\")))",
       "a one-line table"},
      {"(sym_lib_table\r\n  (lib (name A)(uri /a))\r\n)\r\n", add,
       "(sym_lib_table\r\n  (lib (name A)(uri /a))\r\n"
       "  (lib (name \"N\")(type \"KiCad\")(uri \"/n\")(options \"\")(descr \"\"))\r\n)\r\n",
       "Windows line ends stay Windows line ends"},
      {"(fp_lib_table\n  (lib (name A)(uri /a)(visible yes))  \n  (lib (name B)(uri /b))\n  (lib (name C)(uri /c))\n)\n",
       drop_b, "(fp_lib_table\n  (lib (name A)(uri /a)(visible yes))  \n  (lib (name C)(uri /c))\n)\n",
       "a removed row takes its line; items the reader ignores stay"},
      {"(fp_lib_table\n  (lib (name A)(uri /a))\n  (lib (name B)(uri /b)))", drop_b,
       "(fp_lib_table\n  (lib (name A)(uri /a)))", "the last row on the table's closing line"},
      {"(fp_lib_table\n  (lib (name A)(uri /a))\n  (lib (name B)(uri /b))\n  (lib (name C)(uri /c))\n)\n",
       repoint_b,
       "(fp_lib_table\n  (lib (name A)(uri /a))\n"
       "  (lib (name \"B\")(type \"\")(uri \"/moved/b\")(options \"\")(descr \"\"))\n  (lib (name C)(uri /c))\n)\n",
       "a re-pointed row changes its own line, in place"},
      {"(fp_lib_table\n  (version 6)\n  (lib (name A)(uri /a))\n)\n", [](LibTable& t) { t.version = 7; },
       "(fp_lib_table\n  (version 7)\n  (lib (name A)(uri /a))\n)\n", "a new version changes only its item"},
      {"(fp_lib_table\n  (lib (name A)(uri /a))\n)\n", [](LibTable& t) { t.version = 7; },
       "(fp_lib_table\n  (version 7)\n  (lib (name A)(uri /a))\n)\n", "a version where there was none"},
  };
  trelvo_test::TempDir tmp("zelk-table-cases-");
  const fs::path table = tmp.path / "fp-lib-table";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    trelvo_test::write_file(table, c.before);
    auto changed = kcore::update_lib_table(table, c.edit);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_TRUE(*changed);
    EXPECT_EQ(trelvo_test::read_file(table), c.after);
  }
}

TEST(LibTableEdits, RefusedEditsWriteNothing) {
  trelvo_test::TempDir tmp("zelk-table-refused-");
  const fs::path table = tmp.path / "sym-lib-table";
  const std::string good = "(sym_lib_table\n  (version 7)\n  (lib (name \"A\")(type \"KiCad\")(uri \"/a\"))\n)\n";
  struct Case {
    const char* before;  // nullptr: the good table
    std::function<void(LibTable&)> edit;
    const char* code;
    std::string message;
  };
  const Case kCases[] = {
      {"(sym_lib_table (lib (name \"A\")", [](LibTable&) {}, "lib_table_unreadable",
       table.string() + ": Cannot parse lib table: unbalanced s-expression: the list opened at offset 15 never closes"},
      {nullptr, [](LibTable& t) { t.rows.push_back(kcore::lib_table_row("Device:R", "/x", "")); }, "invalid_nickname",
       "invalid library nickname 'Device:R': a nickname cannot hold ':' (it separates the library from the item in "
       "Library:Item)"},
      {nullptr, [](LibTable& t) { t.rows.push_back(kcore::lib_table_row("", "/x", "")); }, "invalid_nickname",
       "invalid library nickname '': a nickname cannot be empty"},
      {nullptr,
       [&](LibTable& t) {
         // Another program rewrites the file while the edit is planned.
         trelvo_test::write_file(table, "(sym_lib_table)\n");
         t.rows.push_back(kcore::lib_table_row("B", "/b", ""));
       },
       "file_changed", table.string() + " changed while the edit was planned; read it again"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    fs::remove(kcore::backup_path_for(table));
    trelvo_test::write_file(table, c.before ? c.before : good);
    const std::string before = trelvo_test::read_file(table);
    auto changed = kcore::update_lib_table(table, c.edit);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, c.code);
    EXPECT_EQ(changed.error().message, c.message);
    if (c.before || std::string(c.code) == "invalid_nickname") {
      EXPECT_EQ(trelvo_test::read_file(table), before);
    }
    EXPECT_FALSE(fs::exists(kcore::backup_path_for(table)));
  }
  EXPECT_EQ(trelvo_test::read_file(table), "(sym_lib_table)\n") << "the other program's text stays";

  // A row KiCad could never look up is refused also in a table written whole.
  LibTable made;
  made.kind = "fp_lib_table";
  made.rows.push_back(kcore::lib_table_row("a:b", "/x", ""));
  const fs::path fresh = tmp.path / "new" / "fp-lib-table";
  EXPECT_FALSE(kcore::write_lib_table(made, fresh));
  EXPECT_FALSE(fs::exists(fresh));
}

TEST(LibTableEdits, ConcurrentUpdatesKeepEveryRow) {
  trelvo_test::TempDir tmp("zelk-table-threads-");
  const fs::path table = tmp.path / "sym-lib-table";
  trelvo_test::write_file(table, "(sym_lib_table\n  (version 7)\n)\n");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        const std::string name = "T" + std::to_string(i) + "_" + std::to_string(k);
        EXPECT_TRUE(add_row(table, kcore::lib_table_row(name, "/" + name, "")));
      }
    });
  for (std::thread& t : writers) t.join();
  auto read = kcore::parse_lib_table(table);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->rows.size(), 40u) << trelvo_test::read_file(table);
}

// complex_hierarchy keeps its symbols and footprints in project libraries:
// move both, re-point the rows, and KiCad 10 must still find every part.
TEST(LibTableEdits, KicadLoadsADemoWhoseLibrariesWereMovedAndRepointed) {
  const fs::path demo = trelvo_test::kDemos9 / "complex_hierarchy";
  ASSERT_TRUE(fs::is_regular_file(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  ASSERT_TRUE(fs::is_directory(demo)) << "KiCad's demos are missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir tmp("zelk-table-demo-");
  const fs::path project = tmp.path / "complex_hierarchy";
  trelvo_test::copy_project(demo, project);
  fs::create_directories(project / "moved");
  fs::rename(project / "complex_hierarchy.kicad_sym", project / "moved" / "renamed_symbols.kicad_sym");
  fs::rename(project / "complex_hierarchy.pretty", project / "moved" / "renamed_footprints.pretty");
  auto repoint = [](const fs::path& table, const std::string& uri) {
    return kcore::update_lib_table(table, [&](LibTable& t) {
      for (LibTableRow& r : t.rows)
        if (r.name == "complex_hierarchy") r.uri = uri;
    });
  };
  const std::string sym_before = trelvo_test::read_file(project / "sym-lib-table");
  ASSERT_TRUE(repoint(project / "sym-lib-table", "${KIPRJMOD}/moved/renamed_symbols.kicad_sym"));
  ASSERT_TRUE(repoint(project / "fp-lib-table", "${KIPRJMOD}/moved/renamed_footprints.pretty"));
  EXPECT_EQ(inserted_lines(sym_before, trelvo_test::read_file(project / "sym-lib-table")).size(), 1u);

  // Our own resolution finds the moved files too.
  const kcore::LibraryResolution symbols = kcore::resolve_library_nickname({}, project, "symbol");
  ASSERT_EQ(symbols.libraries.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(symbols.libraries[0].path)) << symbols.libraries[0].path;

  kcore::CheckRun erc;
  std::thread sch([&] {
    erc = kcore::run_check_report(trelvo_test::kCli10, kcore::CheckKind::Erc, project / "complex_hierarchy.kicad_sch",
                                  {}, std::chrono::seconds(180));
  });
  const kcore::CheckRun drc = kcore::run_check_report(
      trelvo_test::kCli10, kcore::CheckKind::Drc, project / "complex_hierarchy.kicad_pcb", {}, std::chrono::seconds(180));
  sch.join();
  ASSERT_TRUE(erc.report) << erc.run.stderr_text;
  ASSERT_TRUE(drc.report) << drc.run.stderr_text;
  EXPECT_EQ((*erc.report)["kicad_version"].get<std::string>().substr(0, 3), "10.");
  EXPECT_EQ(count_type(*erc.report, "lib_symbol_issues"), 0);
  EXPECT_EQ(count_type(*drc.report, "lib_footprint_issues"), 0);
}
