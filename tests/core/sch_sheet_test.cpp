// Sheet files: lossless reading and writing, backups, per-path edit locks,
// where new items go, and the point and direction texts of replies.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

TEST(SchSheetFile, EveryDemoSheetRoundTripsByteForByte) {
  for (const fs::path& dir : {kDemos9, kDemos10}) {
    SCH_REQUIRE_PEER(dir);
    const auto sheets = sheets_under(dir);
    EXPECT_GT(sheets.size(), 90u) << dir;
    for (const fs::path& p : sheets) {
      auto sheet = kcore::read_schematic(p);
      ASSERT_TRUE(sheet) << p << ": " << sheet.error().message;
      EXPECT_EQ(kcore::sexpr_to_text(sheet->doc), *sheet->readText) << p;
    }
  }
}

TEST(SchSheetFile, ParseFailuresNameTheCause) {
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {"(kicad_pcb (version 1))", "not a schematic: the root list is (kicad_pcb)"},
      {"(KICAD_SCH (version 1))", "not a schematic: the root list is (KICAD_SCH)"},
      {"((a) b)", "not a schematic: the root list is ()"},
      {"(kicad_sch", "unbalanced s-expression: list opened at byte 0 never closes"},
      {"(kicad_sch) x", "trailing content after the root list"},
  };
  for (const Case& c : cases) {
    auto sheet = kcore::parse_schematic(c.text);
    ASSERT_FALSE(sheet) << c.text;
    EXPECT_EQ(sheet.error().message, c.message) << c.text;
  }
  trelvo_test::TempDir t("zelk-sch-");
  auto missing = kcore::read_schematic(t.path / "none.kicad_sch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("cannot read " + (t.path / "none.kicad_sch").string() + ": ", 0), 0u)
      << missing.error().message;
  write_file(t.path / "bad.kicad_sch", "(kicad_sch \"\xff\xfe\")");
  auto bad = kcore::read_schematic(t.path / "bad.kicad_sch");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("not UTF-8"), std::string::npos);
}

TEST(SchSheetFile, ProjectNameFollowsTheProjectFiles) {
  trelvo_test::TempDir t("zelk-sch-");
  struct Case { std::vector<const char*> files; const char* sheet; std::optional<std::string> want; };
  const Case cases[] = {
      {{"amp.kicad_pro"}, "amp.kicad_sch", "amp"},
      {{"amp.kicad_pro"}, "power.kicad_sch", "amp"},
      {{"a.kicad_pro", "b.kicad_pro"}, "c.kicad_sch", "c"},
      {{"a.kicad_pro", "b.kicad_pro"}, "b.kicad_sch", "b"},
      {{"X.KICAD_PRO"}, "y.kicad_sch", "y"},
      {{}, "lone.kicad_sch", "lone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = t.path / std::to_string(n++);
    fs::create_directories(dir);
    for (const char* f : c.files) write_file(dir / f, "{}");
    EXPECT_EQ(kcore::project_name_for_schematic(dir / c.sheet), c.want) << c.sheet;
  }
  EXPECT_EQ(kcore::project_name_for_schematic("bare.kicad_sch"), std::nullopt);
}

TEST(SchSheetFile, DocumentProjectNamePrefersWhatSymbolsCarry) {
  auto sheet = kcore::parse_schematic(
      "(kicad_sch (symbol (lib_id \"a:b\") (instances (project \"\" (path \"/x\")))) "
      "(symbol (lib_id \"a:b\") (instances (project \"demo\" (path \"/x\")))))");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(kcore::document_project_name(*sheet), "demo");
  auto bare = kcore::parse_schematic("(kicad_sch)");
  ASSERT_TRUE(bare);
  EXPECT_EQ(kcore::document_project_name(*bare), "project");
  bare->projectName = "amp";
  EXPECT_EQ(kcore::document_project_name(*bare), "amp");
}

TEST(SchSheetFile, WritingKeepsOneGenerationOfBackup) {
  trelvo_test::TempDir t("zelk-sch-");
  const fs::path p = t.path / "s.kicad_sch";
  const std::string v1 = "(kicad_sch\n\t(version 1)\n)\n";
  write_file(p, v1);
  auto sheet = kcore::read_schematic(p);
  ASSERT_TRUE(sheet);
  auto backup = kcore::write_schematic_with_backup(sheet->doc, p);
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_EQ(*backup, (t.path / "s.kicad_sch.bak").string());
  EXPECT_EQ(read_file(p), v1);
  EXPECT_EQ(read_file(*backup), v1);

  kcore::insert_schematic_item(sheet->doc, kcore::sexpr_list("junction", {}));
  ASSERT_TRUE(kcore::write_schematic_with_backup(sheet->doc, p));
  const std::string v2 = read_file(p);
  EXPECT_EQ(v2, "(kicad_sch\n\t(version 1)\n\t(junction)\n)\n");
  ASSERT_TRUE(kcore::write_schematic_with_backup(sheet->doc, p));
  EXPECT_EQ(read_file(*backup), v2);  // only the state before the last write
  for (const auto& e : fs::directory_iterator(t.path))
    EXPECT_EQ(e.path().string().find("zelk-tmp"), std::string::npos) << e.path();
}

TEST(SchSheetFile, AWriteOverAFileChangedSinceReadingIsRefused) {
  trelvo_test::TempDir t("zelk-sch-");
  const fs::path p = t.path / "s.kicad_sch";
  write_file(p, "(kicad_sch)");
  auto sheet = kcore::read_schematic(p);
  ASSERT_TRUE(sheet);
  write_file(p, "(kicad_sch (junction))");
  auto w = kcore::write_schematic_with_backup(sheet->doc, p, sheet->readText);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "file_changed");
  EXPECT_EQ(read_file(p), "(kicad_sch (junction))");
  EXPECT_FALSE(fs::exists(kcore::schematic_backup_path(p)));
}

TEST(SchSheetFile, ConcurrentEditsOfOneSheetAreSerialised) {
  trelvo_test::TempDir t("zelk-sch-");
  const fs::path p = t.path / "s.kicad_sch";
  write_file(p, "(kicad_sch\n)\n");
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // Two spellings of one path share one lock.
        const fs::path road = (k % 2) ? p : t.path / "." / "s.kicad_sch";
        auto r = kcore::edit_schematic_file(road, [&](kcore::SchematicSheet& s) {
          std::vector<kcore::SexprNode> kids;
          kids.push_back(kcore::sexpr_atom(std::to_string(i * 100 + k)));
          kcore::insert_schematic_item(s.doc, kcore::sexpr_list("text", std::move(kids)));
          std::this_thread::yield();
          return kcore::ok_status();
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto sheet = kcore::read_schematic(p);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->doc.root.children.size(), 1u + kThreads * kEach);
}

TEST(SchSheetFile, LockingSeveralSheetsNeverDeadlocks) {
  trelvo_test::TempDir t("zelk-sch-");
  const fs::path a = t.path / "a.kicad_sch", b = t.path / "b.kicad_sch";
  int shared = 0;
  auto worker = [&](std::vector<fs::path> order) {
    for (int i = 0; i < 200; ++i) {
      auto locks = kcore::lock_sheet_files(order);
      EXPECT_EQ(locks.size(), 2u);  // duplicates are locked once
      ++shared;
    }
  };
  std::thread one(worker, std::vector<fs::path>{a, b, a});
  std::thread two(worker, std::vector<fs::path>{b, a});
  one.join();
  two.join();
  EXPECT_EQ(shared, 400);
  EXPECT_EQ(kcore::sheet_lock_key(t.path / "x" / ".." / "a.kicad_sch"), kcore::sheet_lock_key(a));
}

TEST(SchSheetFile, NewItemsGoBeforeTheTrailingBlocks) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"(kicad_sch\n\t(wire)\n\t(sheet_instances)\n\t(embedded_fonts no)\n)",
       "(kicad_sch\n\t(wire)\n\t(junction\n\t\t(at 1 2)\n\t)\n\t(sheet_instances)\n\t(embedded_fonts no)\n)"},
      {"(kicad_sch\n\t(wire)\n\t(embedded_fonts no)\n)",
       "(kicad_sch\n\t(wire)\n\t(junction\n\t\t(at 1 2)\n\t)\n\t(embedded_fonts no)\n)"},
      {"(kicad_sch\n\t(wire)\n)", "(kicad_sch\n\t(wire)\n\t(junction\n\t\t(at 1 2)\n\t)\n)"},
  };
  for (const Case& c : cases) {
    auto sheet = kcore::parse_schematic(c.text);
    ASSERT_TRUE(sheet);
    std::vector<kcore::SexprNode> at;
    at.push_back(kcore::sexpr_number(1));
    at.push_back(kcore::sexpr_number(2));
    std::vector<kcore::SexprNode> kids;
    kids.push_back(kcore::sexpr_list("at", std::move(at)));
    kcore::insert_schematic_item(sheet->doc, kcore::sexpr_list("junction", std::move(kids)));
    EXPECT_EQ(kcore::sexpr_to_text(sheet->doc), c.want);
  }
  auto sym = kcore::parse_sexpr_snippet("(symbol (uuid \"u\") (instances))");
  ASSERT_TRUE(sym);
  auto pts = kcore::parse_sexpr_snippet("(pts (xy 1 2) (xy 3 4))");
  ASSERT_TRUE(pts);
  kcore::insert_before_instances(*sym, *pts);
  std::string out;
  kcore::sexpr_write(*sym, out);
  EXPECT_EQ(out, "(symbol (uuid \"u\")\n\t\t(pts\n\t\t\t(xy 1 2) (xy 3 4)\n\t\t) (instances))");
}

TEST(SchSheetFile, PointsAndDirectionsReadAsRepliesShowThem) {
  EXPECT_EQ(kcore::round_point4(-0.00004, 1.23456), std::make_pair(0.0, 1.2346));
  EXPECT_FALSE(std::signbit(kcore::round_point4(-0.00004, 0).first));
  EXPECT_EQ(kcore::json_point(2.00015, -2.00015).dump(), "[2.0002,-2.0002]");
  EXPECT_EQ(kcore::json_point(std::nan(""), 1).dump(), "[null,1.0]");
  EXPECT_EQ(kcore::optional_json_point(std::nullopt).dump(), "null");
  EXPECT_EQ(kcore::json_box(1, 2, 3.00004, 4).dump(), "[1.0,2.0,3.0,4.0]");
  EXPECT_EQ(kcore::point_text(127, 81.28), "(127, 81.28)");
  EXPECT_EQ(kcore::point_text_rounded(1.23456, -0.00001), "(1.2346, 0)");
  struct Dir { double x, y; const char* want; };
  const Dir dirs[] = {{1, 0, "right"}, {-1, 0, "left"}, {0, -1, "up"}, {0.0005, 1.0009, "down"},
                      {0.7071, -0.7071, "45deg"}, {-0.7071, 0.7071, "-135deg"}};
  for (const Dir& d : dirs) EXPECT_EQ(kcore::direction_text(d.x, d.y), d.want) << d.x << "," << d.y;
  EXPECT_EQ(kcore::sexpr_compact_text(kcore::default_font_node()), "(font (size 1.27 1.27))");
}

TEST(SchSheetFile, ABlankSheetLoadsInKicad10) {
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-sch-");
  const auto [text, uuid] = kcore::blank_sheet_text();
  auto sheet = kcore::parse_schematic(text);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(kcore::sexpr_child_value(sheet->doc.root, "uuid"), uuid);
  EXPECT_EQ(kcore::sexpr_child_value(sheet->doc.root, "version"), std::string(kcore::kSheetFileVersion));
  write_file(t.path / "blank.kicad_sch", text);
  const auto run = run_kicad_cli(kCli10, {"sch", "export", "svg", "-o", (t.path / "svg").string(),
                                    (t.path / "blank.kicad_sch").string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text << run.stdout_text;
  EXPECT_NE(kcore::blank_sheet_text().second, uuid);
}

}  // namespace
