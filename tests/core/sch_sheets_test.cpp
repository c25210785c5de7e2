// Pages (paper, title block, new sheets), sheet pins, instances and
// references, and adding, moving, renaming and duplicating sheets, on small
// designs written into a temporary folder.
#include <future>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

kcore::SchematicSheet parse(std::string_view text) {
  auto sheet = kcore::parse_schematic(text);
  EXPECT_TRUE(sheet) << sheet.error().message;
  return std::move(*sheet);
}

std::string text_of(const kcore::SchematicSheet& s) { return kcore::sexpr_to_text(s.doc); }

// Every file below a folder with its bytes: what a failed edit must leave alone.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
  return out;
}

// ---- pages ----

TEST(SchPages, PaperReadsAndMeasures) {
  struct Case { const char* paper; const char* name; bool user, portrait; double w, h; };
  const Case cases[] = {
      {"(paper \"A3\" portrait)", "A3", false, true, 297, 420},
      {"(paper \"User\" 100)", "User", true, false, 100, 210},
      {"(paper \"User\" 150 100.25)", "User", true, false, 150, 100.25},
      {"(paper \"a4\")", "a4", false, false, 297, 210},  // names are case-sensitive
      {"(paper \"a4\" portrait)", "a4", false, true, 210, 297},
      {"(paper \"USLetter\")", "USLetter", false, false, 279.4, 215.9},
      {"(paper \"E\" portrait)", "E", false, true, 863.6, 1117.6},
      {"", "A4", false, false, 297, 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paper);
    const auto sheet = parse(std::string("(kicad_sch (uuid \"u\") ") + c.paper + ")");
    const kcore::PaperSpec p = kcore::read_paper(sheet.doc.root);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.portrait, c.portrait);
    EXPECT_EQ(kcore::paper_size_mm(p), std::make_pair(c.w, c.h));
  }
  const auto j = kcore::paper_json(kcore::read_paper(parse("(kicad_sch (paper \"A3\" portrait))").doc.root));
  EXPECT_EQ(j, json({{"paper", "A3"}, {"portrait", true}, {"widthMm", 297}, {"heightMm", 420}}));
}

TEST(SchPages, SetPaperReplacesInPlaceOrInsertsAfterTheHeader) {
  auto sheet = parse("(kicad_sch\n\t(version 20250114)\n\t(uuid \"u\")\n\t(paper \"A4\")\n\t(lib_symbols)\n)\n");
  kcore::PaperSpec custom;
  custom.user = true;
  custom.name = "User";
  custom.width = 150;
  custom.height = 100.25;
  kcore::set_paper(sheet.doc, custom);
  EXPECT_EQ(text_of(sheet),
            "(kicad_sch\n\t(version 20250114)\n\t(uuid \"u\")\n\t(paper \"User\" 150 100.25)\n\t(lib_symbols)\n)\n");
  auto bare = parse("(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"u\")\n\t(lib_symbols)\n)\n");
  kcore::PaperSpec a3;
  a3.name = "A3";
  a3.portrait = true;
  kcore::set_paper(bare.doc, a3);
  kcore::TitleBlockEdit edit;
  edit.title = "Amp";
  EXPECT_EQ(kcore::set_title_block(bare.doc, edit), std::vector<std::string>{"set title"});
  EXPECT_EQ(text_of(bare),
            "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"u\")\n\t(paper \"A3\" portrait)\n"
            "\t(title_block\n\t\t(title \"Amp\")\n\t)\n\t(lib_symbols)\n)\n");
}

TEST(SchPages, TitleFieldsGoInRankAndCommentsInNumberOrder) {
  auto sheet = parse(
      "(kicad_sch\n\t(uuid \"u\")\n\t(title_block\n\t\t(title \"T\")\n\t\t(company \"C\")\n\t\t(comment 1 \"one\")\n"
      "\t\t(comment 2 \"two\")\n\t\t(comment 5 \"five\")\n\t\t(extra \"x\")\n\t)\n)\n");
  kcore::TitleBlockEdit edit;
  edit.date = "2026-03-01";
  edit.comments = {{3, "three"}, {2, "zwei"}};
  EXPECT_EQ(kcore::set_title_block(sheet.doc, edit),
            (std::vector<std::string>{"set date", "set comment 3", "set comment 2"}));
  EXPECT_EQ(text_of(sheet),
            "(kicad_sch\n\t(uuid \"u\")\n\t(title_block\n\t\t(title \"T\")\n\t\t(date \"2026-03-01\")\n\t\t(company "
            "\"C\")\n\t\t(comment 1 \"one\")\n\t\t(comment 2 \"zwei\")\n\t\t(comment 3 \"three\")\n\t\t(comment 5 "
            "\"five\")\n\t\t(extra \"x\")\n\t)\n)\n");
  EXPECT_EQ(kcore::title_block_json(sheet.doc.root),
            json({{"title", "T"},
                  {"date", "2026-03-01"},
                  {"company", "C"},
                  {"comments", {{"1", "one"}, {"2", "zwei"}, {"3", "three"}, {"5", "five"}}}}));

  // Removing only: the closing parenthesis stays where it was.
  auto one_line = parse("(kicad_sch (uuid \"u\") (title_block (title \"T\") (date \"D\")))");
  kcore::TitleBlockEdit remove;
  remove.date = "";
  remove.rev = "";  // absent: nothing to remove, no change text
  EXPECT_EQ(kcore::set_title_block(one_line.doc, remove), std::vector<std::string>{"removed date"});
  EXPECT_EQ(text_of(one_line), "(kicad_sch (uuid \"u\") (title_block (title \"T\")))");
  // A set on a block closed on its last field puts ")" on its own line.
  kcore::TitleBlockEdit rev;
  rev.rev = "B";
  (void)kcore::set_title_block(one_line.doc, rev);
  EXPECT_EQ(text_of(one_line), "(kicad_sch (uuid \"u\") (title_block (title \"T\")\n\t\t(rev \"B\")\n\t))");
}

TEST(SchPages, NewSheetTextCarriesPaperTitleAndFormat) {
  kcore::PaperSpec a3;
  a3.name = "A3";
  kcore::TitleBlockEdit none;
  const auto [a, uuid_a] = kcore::new_sheet_text(a3, none);
  const auto [b, uuid_b] = kcore::new_sheet_text(a3, none);
  EXPECT_NE(uuid_a, uuid_b);
  std::string b_as_a = b;
  b_as_a.replace(b_as_a.find(uuid_b), uuid_b.size(), uuid_a);
  EXPECT_EQ(a, b_as_a) << "two new sheets differ only in their uuid";
  EXPECT_EQ(a, "(kicad_sch\n\t(version 20260306)\n\t(generator \"eeschema\")\n\t(generator_version \"10.0\")\n\t(uuid \"" +
                   uuid_a + "\")\n\t(paper \"A3\")\n\t(lib_symbols)\n\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page "
                            "\"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n");
  kcore::TitleBlockEdit only_empty;
  only_empty.title = "";
  EXPECT_NE(kcore::new_sheet_text(a3, only_empty).first.find("(title_block)"), std::string::npos)
      << "a request of empty texts leaves an empty title block";
  // A KiCad 9 parent: the child is written in its format.
  const auto kicad9 = parse("(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\") "
                            "(uuid \"u\") (embedded_fonts no))");
  const kcore::SheetFileFormat f9 = kcore::sheet_file_format_for(kicad9.doc.root);
  const std::string child = kcore::new_sheet_text(a3, none, f9).first;
  EXPECT_NE(child.find("(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")"),
            std::string::npos)
      << child;
  const auto kicad7 = parse("(kicad_sch (version 20230121) (generator eeschema) (uuid \"u\"))");
  const std::string old = kcore::new_sheet_text(a3, none, kcore::sheet_file_format_for(kicad7.doc.root)).first;
  EXPECT_EQ(old.find("generator_version"), std::string::npos) << old;
  EXPECT_EQ(old.find("embedded_fonts"), std::string::npos) << old;
  const auto kicad10 = parse("(kicad_sch (version 20260306) (uuid \"u\"))");
  EXPECT_EQ(kcore::sheet_file_format_for(kicad10.doc.root).version, "20260306");
}

// ---- a small hierarchy ----

const char* kLib =
    "\t(lib_symbols (symbol \"Device:R\" (symbol \"R_1_1\" (pin passive line (at 0 3.81 270) (name \"~\") (number "
    "\"1\")) (pin passive line (at 0 -3.81 90) (name \"~\") (number \"2\")))))\n";

// root: R1; sheets Power (page 2) and Power B (page 3) both on power.kicad_sch;
// Gone names a missing file. power: labels IN and OUT, a resistor R2 / R3.
void write_design(const fs::path& dir) {
  write_file(dir / "demo.kicad_pro", "{}");
  write_file(dir / "demo.kicad_sch",
             std::string("(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
                         "\t(uuid \"r0\")\n\t(paper \"A4\")\n") +
                 kLib +
                 "\t(symbol (lib_id \"Device:R\") (at 20 20 0) (unit 1) (uuid \"rr1\") (property \"Reference\" \"R1\") "
                 "(instances (project \"demo\" (path \"/r0\" (reference \"R1\") (unit 1)))))\n"
                 "\t(sheet (at 50.8 25.4) (size 25.4 20.32) (uuid \"s1\") (property \"Sheetname\" \"Power\" (at 50.8 "
                 "24.7 0)) (property \"Sheetfile\" \"power.kicad_sch\" (at 50.8 46.3 0)) (pin \"IN\" input (at 50.8 "
                 "27.94 180) (uuid \"p1\")) (pin \"OUT\" output (at 76.2 27.94 0) (uuid \"p2\")) (instances (project "
                 "\"demo\" (path \"/r0\" (page \"2\")))))\n"
                 "\t(sheet (at 101.6 25.4) (size 25.4 20.32) (uuid \"s2\") (property \"Sheetname\" \"Power B\" (at "
                 "101.6 24.7 0)) (property \"Sheetfile\" \"power.kicad_sch\" (at 101.6 46.3 0)) (instances (project "
                 "\"demo\" (path \"/r0\" (page \"3\")))))\n"
                 "\t(sheet (at 152.4 25.4) (size 12.7 12.7) (uuid \"s3\") (property \"Sheetname\" \"Gone\" (at 152.4 "
                 "24.7 0)) (property \"Sheetfile\" \"gone.kicad_sch\" (at 152.4 38.7 0)))\n"
                 "\t(sheet_instances (path \"/\" (page \"1\")))\n\t(embedded_fonts no)\n)\n");
  write_file(dir / "power.kicad_sch",
             std::string("(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"p0\")\n") + kLib +
                 "\t(hierarchical_label \"IN\" (shape input) (at 10 10 180) (uuid \"h1\"))\n"
                 "\t(hierarchical_label \"OUT\" (shape output) (at 30 10 0) (uuid \"h2\"))\n"
                 "\t(hierarchical_label \"IN\" (shape input) (at 10 20 180) (uuid \"h3\"))\n"
                 "\t(symbol (lib_id \"Device:R\") (at 20 20 0) (unit 1) (uuid \"pr\") (property \"Reference\" \"R2\") "
                 "(instances (project \"demo\" (path \"/r0/s1\" (reference \"R2\") (unit 1)) (path \"/r0/s2\" "
                 "(reference \"R3\") (unit 1)))))\n"
                 "\t(sheet_instances (path \"/\" (page \"1\")))\n)\n");
}

class SchSheetOps : public ::testing::Test {
 protected:
  void SetUp() override {
    write_design(t_.path);
    auto ctx = kcore::locate_sheet_in_hierarchy(root());
    ASSERT_TRUE(ctx) << ctx.error().message;
    ctx_ = std::move(*ctx);
  }
  fs::path root() const { return t_.path / "demo.kicad_sch"; }
  trelvo_test::TempDir t_{"zelk-sch-sheets-"};
  kcore::SheetContext ctx_;
};

TEST_F(SchSheetOps, ANewChildIsPendingInTheParentsFormat) {
  kcore::AddSheetRequest req;
  req.name = " Aux ";
  req.file = "sub\\aux.kicad_sch";
  auto added = kcore::add_sheet(ctx_, req);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(added->child_created);
  EXPECT_EQ(added->name, "Aux");
  EXPECT_EQ(added->file, "sub/aux.kicad_sch");
  // Right of the rightmost sheet (165.1 + 12.7, snapped), level with the highest.
  EXPECT_EQ(std::make_pair(added->x, added->y), std::make_pair(177.8, 25.4));
  ASSERT_EQ(added->pages.size(), 1u);
  EXPECT_EQ(added->pages[0].path, "/r0/" + added->uuid);
  EXPECT_EQ(added->pages[0].page, "4");
  ASSERT_EQ(ctx_.new_files.size(), 1u);
  EXPECT_FALSE(fs::exists(t_.path / "sub" / "aux.kicad_sch")) << "nothing is written before the save";
  const std::string& child = ctx_.new_files[0].second;
  EXPECT_NE(child.find("(version 20250114)"), std::string::npos) << child;
  EXPECT_NE(child.find("(paper \"A4\")"), std::string::npos);
  EXPECT_NE(child.find("(title \"Aux\")"), std::string::npos);
  const std::string parent = kcore::sexpr_to_text(ctx_.tree.files[0].sheet.doc);
  EXPECT_NE(parent.find("(property \"Sheetname\" \"Aux\"\n\t\t\t(at 177.8 24.6884 0)"), std::string::npos) << parent;
  EXPECT_NE(parent.find("(property \"Sheetfile\" \"sub/aux.kicad_sch\"\n\t\t\t(at 177.8 46.3046 0)"),
            std::string::npos);
  EXPECT_LT(parent.find("\"Aux\""), parent.find("(sheet_instances")) << "before the sheet instances";
  EXPECT_EQ(kcore::added_sheet_json(*added)["childPath"], kcore::to_forward_slashes(t_.path / "sub/aux.kicad_sch"));

  // Saving writes the child and the parent, with the parent's backup.
  const std::string before = read_file(root());
  auto saved = kcore::save_sheet_context(ctx_);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_file(t_.path / "sub" / "aux.kicad_sch"), child);
  EXPECT_EQ(read_file(kcore::schematic_backup_path(root())), before);
  auto reloaded = kcore::load_sheet_tree(root());
  ASSERT_TRUE(reloaded);
  bool found = false;
  for (const auto& e : reloaded->entries)
    if (e.name == "Aux") found = e.file_index.has_value() && e.page == "4";
  EXPECT_TRUE(found);
}

TEST_F(SchSheetOps, ASecondInstanceOfAnExistingChildGetsPinsPagesAndFreeReferences) {
  kcore::AddSheetRequest req;
  req.name = "Power C";
  req.file = "power.kicad_sch";
  req.at = std::make_pair(20.1, 100.0);
  req.import_pins = true;
  auto added = kcore::add_sheet(ctx_, req);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_FALSE(added->child_created);
  EXPECT_EQ(std::make_pair(added->x, added->y), std::make_pair(20.32, 100.33));
  EXPECT_EQ(added->hierarchical_labels_in_child, 2u);
  ASSERT_EQ(added->pins_added.size(), 2u);
  EXPECT_EQ(added->pins_added[0].name, "IN");
  EXPECT_EQ(added->pins_added[0].side, kcore::SheetSide::Left);
  EXPECT_EQ(std::make_pair(added->pins_added[0].x, added->pins_added[0].y), std::make_pair(20.32, 102.87));
  EXPECT_EQ(added->pins_added[1].side, kcore::SheetSide::Right);
  EXPECT_EQ(std::make_pair(added->pins_added[1].x, added->pins_added[1].y), std::make_pair(45.72, 102.87));
  // R1 to R3 are in use: the child's R2 becomes R4 in the new instance.
  EXPECT_EQ(added->renamed, (kcore::ReferenceChanges{{"R2", "R4"}}));
  const auto child = kcore::find_loaded_file(ctx_.tree.files, t_.path / "power.kicad_sch");
  ASSERT_TRUE(child);
  EXPECT_TRUE(ctx_.tree.changed.count(*child));
  const std::string text = kcore::sexpr_to_text(ctx_.tree.files[*child].sheet.doc);
  EXPECT_NE(text.find("(path \"/r0/" + added->uuid + "\"\n\t\t\t\t\t(reference \"R4\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(property \"Reference\" \"R2\")"), std::string::npos) << "without a source the field stays";

  // A second sheet in the same edit gets the next page and other references.
  req.name = "Power D";
  req.at = std::make_pair(60.0, 100.0);
  auto again = kcore::add_sheet(ctx_, req);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->pages[0].page, "5");
  EXPECT_EQ(again->renamed, (kcore::ReferenceChanges{{"R2", "R5"}}));
}

TEST_F(SchSheetOps, BadRequestsFailWithTheirTextAndNothingIsWritten) {
  write_file(t_.path / "demo.kicad_sch.bak", "old backup");
  const auto before = snapshot(t_.path);
  struct Case { const char* name; const char* file; std::optional<std::pair<double, double>> size; bool pins; const char* message; };
  const Case cases[] = {
      {"  ", "a.kicad_sch", {}, false, "a sheet needs a name"},
      {"power b", "a.kicad_sch", {}, false,
       "this sheet already has a sheet named power b; sheet names must be unique on a page"},
      {"New", "a.sch", {}, false, "file a.sch must end in .kicad_sch"},
      {"New", "./demo.kicad_sch", {}, false, "./demo.kicad_sch is this sheet or one of its parents: a sheet cannot contain itself"},
      {"New", "power.kicad_sch", std::make_pair(25.4, 2.54), true,
       "no free 2.54 mm slot left on the left edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto ctx = kcore::locate_sheet_in_hierarchy(root());
    ASSERT_TRUE(ctx);
    kcore::AddSheetRequest req;
    req.name = c.name;
    req.file = c.file;
    req.size = c.size;
    req.import_pins = c.pins;
    auto added = kcore::add_sheet(*ctx, req);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, c.message);
  }
  // The child cannot hold its parent either.
  auto child_ctx = kcore::locate_sheet_in_hierarchy(t_.path / "power.kicad_sch");
  ASSERT_TRUE(child_ctx);
  kcore::AddSheetRequest up;
  up.name = "Up";
  up.file = "demo.kicad_sch";
  auto refused = kcore::add_sheet(*child_ctx, up);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "demo.kicad_sch is this sheet or one of its parents: a sheet cannot contain itself");
  kcore::AddSheetRequest upper;
  upper.name = "Upper";
  upper.file = "other.KICAD_SCH";
  EXPECT_TRUE(kcore::add_sheet(*child_ctx, upper)) << "the extension is matched in any case";
  // A missing child cannot be duplicated.
  auto dup = kcore::duplicate_sheet(ctx_, {"Gone", {}, {}, {}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "the sheet's file gone.kicad_sch does not exist; nothing to duplicate");
  EXPECT_EQ(snapshot(t_.path), before) << "every file and backup stays as it was";
}

TEST_F(SchSheetOps, DuplicateCopiesWithFreshUuidsAndFreeReferences) {
  auto first = kcore::duplicate_sheet(ctx_, {"power", {}, {}, {}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->name, "Power2");
  EXPECT_EQ(first->file, "power_copy.kicad_sch");
  EXPECT_EQ(std::make_pair(first->x, first->y), std::make_pair(88.9, 25.4));
  EXPECT_EQ(first->pins_copied, 2u);
  EXPECT_EQ(first->from_uuid, "s1");
  EXPECT_EQ(first->pages[0].page, "4");
  EXPECT_EQ(first->renamed, (kcore::ReferenceChanges{{"R2", "R4"}}));
  auto second = kcore::duplicate_sheet(ctx_, {"Power", {}, {}, {}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->name, "Power3");
  EXPECT_EQ(second->file, "power_copy2.kicad_sch");
  EXPECT_EQ(second->pages[0].page, "5");
  EXPECT_EQ(second->renamed, (kcore::ReferenceChanges{{"R2", "R5"}}));

  ASSERT_EQ(ctx_.new_files.size(), 2u);
  const std::string copy = ctx_.new_files[0].second;
  for (const char* old : {"\"p0\"", "\"pr\"", "\"h1\"", "/r0/s1"}) EXPECT_EQ(copy.find(old), std::string::npos) << old;
  EXPECT_NE(copy.find("(property \"Reference\" \"R4\")"), std::string::npos) << copy;
  EXPECT_NE(copy.find("(path \"/r0/" + first->uuid + "\""), std::string::npos);
  // Pins keep names, shapes and offsets; the right pin keeps angle 0.
  const std::string parent = kcore::sexpr_to_text(ctx_.tree.files[0].sheet.doc);
  EXPECT_NE(parent.find("(pin \"OUT\" output\n\t\t\t(at 114.3 27.94 0)"), std::string::npos) << parent;

  auto exists = kcore::duplicate_sheet(ctx_, {"Power", std::string("P4"), std::string("power.kicad_sch"), {}});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, "power.kicad_sch already exists; pass another file name");
  auto pending = kcore::duplicate_sheet(ctx_, {"Power", std::string("P4"), std::string("power_copy.kicad_sch"), {}});
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "power_copy.kicad_sch already exists; pass another file name");
  auto taken = kcore::duplicate_sheet(ctx_, {"Power", std::string("power2"), {}, {}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "this page already has a sheet named power2");
}

TEST(SchSheetUuids, EqualUuidsGetEqualFreshOnes) {
  auto sheet = parse("(kicad_sch (uuid \"a\") (x (uuid \"b\") (y (uuid \"a\"))) (uuid))");
  kcore::UuidMap map;
  kcore::refresh_uuids(sheet.doc.root, map);
  ASSERT_EQ(map.size(), 2u);
  const std::string a = map["a"], b = map["b"];
  EXPECT_NE(a, b);
  EXPECT_EQ(text_of(sheet), "(kicad_sch (uuid \"" + a + "\") (x (uuid \"" + b + "\") (y (uuid \"" + a + "\"))) (uuid))");
}

TEST_F(SchSheetOps, MoveAndRenameKeepAnglesAndUniqueNames) {
  auto moved = kcore::move_sheet(ctx_, "Power", 60.8, 20.4);
  ASSERT_TRUE(moved) << moved.error().message;
  const std::string text = kcore::sexpr_to_text(ctx_.tree.files[0].sheet.doc);
  for (const char* want : {"(sheet (at 60.8 20.4)", "\"Power\" (at 60.8 19.7 0)", "\"power.kicad_sch\" (at 60.8 41.3 0)",
                           "(pin \"IN\" input (at 60.8 22.94 180)", "(pin \"OUT\" output (at 86.2 22.94 0)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  auto renamed = kcore::rename_sheet(ctx_, "s1", "Supply");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "Power");
  auto clash = kcore::rename_sheet(ctx_, "Supply", "POWER B");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message,
            "this sheet already has a sheet named POWER B; sheet names must be unique on a page");
  EXPECT_TRUE(kcore::rename_sheet(ctx_, "Supply", "supply")) << "a sheet may change its own letter case";

  auto old_style = parse("(kicad_sch (sheet (property \"Sheet name\" \"A\") (property \"Sheetfile\" \"a.kicad_sch\")))");
  kcore::SexprNode& node = old_style.doc.root.children[1];
  EXPECT_EQ(kcore::set_sheet_property(node, "Sheetname", "B"), std::nullopt);
  EXPECT_EQ(kcore::set_sheet_property(node, "Sheetfile", "b.kicad_sch"), "a.kicad_sch");
  EXPECT_EQ(kcore::set_sheet_property(node, "Reference", "x"), std::nullopt);
}

// ---- sheet pins ----

kcore::SheetRecord rect(double x, double y, double w, double h, std::vector<std::pair<double, double>> pins = {}) {
  kcore::SheetRecord r;
  r.x = x, r.y = y, r.w = w, r.h = h;
  for (const auto& [px, py] : pins) {
    kcore::SheetPinRecord p;
    p.x = px, p.y = py;
    r.pins.push_back(p);
  }
  return r;
}

TEST(SchSheetPins, SlotsOnThePitchAndTheirErrors) {
  using kcore::SheetSide;
  using P = std::pair<double, double>;
  struct Case { kcore::SheetRecord sheet; SheetSide side; std::optional<P> at; std::optional<P> want; const char* error; };
  const Case cases[] = {
      {rect(10, 10, 20, 10.16), SheetSide::Left, {}, P{10, 12.54}, ""},
      {rect(10, 10, 20, 10.16, {{10, 12.54}, {10, 15.08}}), SheetSide::Left, {}, P{10, 17.62}, ""},
      {rect(10, 10, 20, 10.16, {{10, 12.54}, {10, 15.08}, {10, 17.62}}), SheetSide::Left, {}, {},
       "no free 2.54 mm slot left on the left edge"},
      {rect(10, 10, 20, 2.54), SheetSide::Left, {}, {},
       "no free 2.54 mm slot left on the left edge"},
      {rect(10, 10, 20, 10), SheetSide::Right, {}, P{30, 12.54}, ""},
      {rect(10, 10, 20, 10), SheetSide::Top, {}, P{12.54, 10}, ""},
      {rect(10, 10, 20, 10), SheetSide::Bottom, {}, P{12.54, 20}, ""},
      {rect(10, 10, 20, 10), SheetSide::Left, P{10, 11.2}, {},
       "the point is off the left edge (the edge runs 10 mm from the sheet corner)"},
      {rect(10, 10, 20, 10), SheetSide::Left, P{10, 11.3}, P{10, 12.54}, ""},
      {rect(10, 10, 20, 10.16), SheetSide::Left, P{10, 20.16}, {},
       "the point is off the left edge (the edge runs 10.16 mm from the sheet corner)"},
      {rect(10, 10, 20, 10, {{11, 12.54}}), SheetSide::Left, P{10, 12.54}, {}, "another pin already sits at (10, 12.54)"},
      {rect(10, 10, 20, 10, {{11.27, 12.54}}), SheetSide::Left, P{10, 12.54}, P{10, 12.54}, ""},
      {rect(10, 10, 20, 10, {{11, 12.54}}), SheetSide::Left, {}, P{10, 15.08}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kcore::sheet_side_name(c.side)) + " " + c.error);
    auto got = kcore::place_sheet_pin(c.sheet, c.side, c.at);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(SchSheetPins, SidesLabelsAndNodes) {
  const auto r = rect(0, 0, 20, 10);
  EXPECT_EQ(kcore::nearest_sheet_side(r, 1, 1), kcore::SheetSide::Left) << "a tie goes left";
  EXPECT_EQ(kcore::nearest_sheet_side(r, 19, 5), kcore::SheetSide::Right);
  EXPECT_EQ(kcore::nearest_sheet_side(r, 10, 9), kcore::SheetSide::Bottom);
  EXPECT_TRUE(kcore::is_output_pin_shape("tri_state"));
  EXPECT_FALSE(kcore::is_output_pin_shape("bidirectional"));
  const auto labels = kcore::read_hierarchical_labels(
      parse("(kicad_sch (hierarchical_label \"A\" (shape output) (uuid \"1\")) (hierarchical_label \"B\") "
            "(hierarchical_label \"A\" (shape input)))")
          .doc.root);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].shape, "output");
  EXPECT_EQ(labels[1].shape, "input");
  auto [node, uuid] = kcore::sheet_pin_node("EN", "input", 10, 12.54, kcore::SheetSide::Bottom);
  EXPECT_EQ(kcore::sexpr_compact_text(node), "(pin \"EN\" input (at 10 12.54 270) (effects (font (size 1.27 1.27)) "
                                             "(justify left)) (uuid \"" + uuid + "\"))");
}

TEST_F(SchSheetOps, ChildLabelsComeFromTheTreeAPendingFileOrTheDisk) {
  const auto records = kcore::collect_sheet_records(ctx_);
  auto loaded = kcore::read_child_labels(ctx_, records[0]);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
  auto missing = kcore::read_child_labels(ctx_, records[2]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the sheet's file gone.kicad_sch does not exist");
  ctx_.new_files.emplace_back(t_.path / "gone.kicad_sch", "(kicad_sch (hierarchical_label \"X\"))");
  auto pending = kcore::read_child_labels(ctx_, records[2]);
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].name, "X");
}

// ---- instances and references ----

TEST(SchInstances, PagesCountOnFromTheHighestNumber) {
  auto entries = [](std::vector<std::optional<std::string>> pages) {
    std::vector<kcore::SheetEntry> out(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) out[i].page = pages[i];
    return out;
  };
  EXPECT_EQ(kcore::highest_page(entries({"1", "2", "Sub"})), 2u);
  EXPECT_EQ(kcore::highest_page(entries({"+7", std::nullopt, "03"})), 7u);
  EXPECT_EQ(kcore::highest_page(entries({"A", std::nullopt})), 1u);
}

std::string symbol(const char* ref, const char* unit = "1", const std::string& instances = "") {
  return std::string("(symbol (lib_id \"Device:R\") (unit ") + unit + ") (uuid \"" + ref + unit +
         "\") (property \"Reference\" \"" + ref + "\")" + instances + ")";
}

TEST(SchInstances, NewInstancesGetFreeReferences) {
  struct Case { std::string symbols; kcore::UsedReferences used; kcore::ReferenceChanges want; const char* why; };
  const Case cases[] = {
      {symbol("R1") + symbol("R2"), {"R1", "R2", "R3"}, {{"R1", "R4"}, {"R2", "R5"}}, "both in use"},
      {symbol("R1") + symbol("R4"), {"R1", "R2", "R3"}, {{"R1", "R4"}, {"R4", "R5"}},
       "a reference handed out in this call is used like any other"},
      {symbol("U1", "1") + symbol("U1", "2"), {"U1"}, {{"U1", "U2"}}, "the units of one part share one reference"},
      {symbol("#PWR01") + symbol("R?"), {"#PWR01", "R?"}, {}, "power symbols and unannotated symbols keep theirs"},
      {symbol("R7") + symbol("R7", "2"), {"R1"}, {}, "a free reference stays for every unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto sheet = parse("(kicad_sch " + c.symbols + ")");
    kcore::UsedReferences used = c.used;
    EXPECT_EQ(kcore::add_instance_references(sheet.doc.root, "/r/new", std::nullopt, "demo", used), c.want);
    for (const auto& s : kcore::sexpr_children(sheet.doc.root)) {
      if (kcore::is_placed_symbol(s)) {
        EXPECT_NE(kcore::reference_for_path(s, "/r/new"), "");
      }
    }
  }
}

TEST(SchInstances, EntriesGoUnderTheFirstProjectOrANewOne) {
  auto sheet = parse(
      "(kicad_sch\n\t" +
      symbol("R1", "1", " (instances (project \"other\" (path \"/r/a\" (reference \"R1\") (unit 1))))") + "\n\t" +
      symbol("R2", "1", " (instances (project \"demo\" (path \"/r/new\" (reference \"R9\") (unit 1))))") + "\n\t" +
      symbol("R3", "2", " (instances)") + "\n)");
  kcore::UsedReferences used{"R1"};
  const auto changes = kcore::add_instance_references(sheet.doc.root, "/r/new", std::string("/r/a"), "demo", used);
  EXPECT_EQ(changes, (kcore::ReferenceChanges{{"R1", "R2"}}));
  const std::string text = text_of(sheet);
  EXPECT_NE(text.find("(project \"other\" (path \"/r/a\" (reference \"R1\") (unit 1))\n\t\t\t\t(path \"/r/new\"\n"
                      "\t\t\t\t\t(reference \"R2\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(uuid \"R11\") (property \"Reference\" \"R2\")"), std::string::npos)
      << "with a source the field follows";
  EXPECT_NE(text.find("(reference \"R9\")"), std::string::npos) << "a symbol that has the path is left alone";
  EXPECT_NE(text.find("(instances\n\t\t\t(project \"demo\"\n\t\t\t\t(path \"/r/new\"\n\t\t\t\t\t(reference \"R3\")\n"
                      "\t\t\t\t\t(unit 2)"),
            std::string::npos)
      << text;
}

TEST(SchInstances, EnsureSheetInstanceSetsOrAddsThePage) {
  auto sheet = parse("(kicad_sch (sheet (instances (project \"p\" (path \"/a\" (page \"2\")) (path \"/b\")))) (sheet))");
  auto& with = sheet.doc.root.children[1];
  EXPECT_EQ(kcore::ensure_sheet_instance(with, "p", "/a", "7"), "2");
  EXPECT_EQ(kcore::ensure_sheet_instance(with, "p", "/b", "8"), std::nullopt);
  EXPECT_EQ(kcore::ensure_sheet_instance(with, "p", "/c", "9"), std::nullopt);
  auto& bare = sheet.doc.root.children[2];
  EXPECT_EQ(kcore::ensure_sheet_instance(bare, "proj", "/d", "3"), std::nullopt);
  EXPECT_EQ(kcore::read_sheet_node(with).instances,
            (std::vector<std::pair<std::string, std::string>>{{"/a", "7"}, {"/b", "8"}, {"/c", "9"}}));
  EXPECT_EQ(kcore::read_sheet_node(bare).instances, (std::vector<std::pair<std::string, std::string>>{{"/d", "3"}}));
  EXPECT_NE(text_of(sheet).find("(project \"proj\""), std::string::npos);
}

}  // namespace

// ---- the sheet operations on KiCad's demos, checked by kicad-cli ----

namespace demo_ops {

// Components of a netlist whose sheet path ends in the sheet's uuid.
std::vector<const kcore::NetlistComponent*> components_under(const kcore::KicadNetlist& n, const std::string& uuid) {
  std::vector<const kcore::NetlistComponent*> out;
  for (const auto& c : n.components)
    if (c.sheetpath.ends_with("/" + uuid + "/")) out.push_back(&c);
  return out;
}

// Net names seen from one sheet: the sheet path cut off and KiCad's own
// names folded, so a copy's nets read like the source's.
std::multiset<std::string> local_nets(const kcore::KicadNetlist& n, const std::vector<const kcore::NetlistComponent*>& parts) {
  std::set<std::string> refs;
  for (const auto* c : parts) refs.insert(c->ref);
  std::multiset<std::string> out;
  for (const auto& net : n.nets) {
    std::size_t inside = 0;
    for (const auto& node : net.nodes) inside += refs.count(node.ref);
    if (inside == 0) continue;
    std::string name = net.name;
    if (name.starts_with("/")) name = name.substr(name.rfind('/') + 1);
    else if (name.starts_with("Net-(") || name.starts_with("unconnected-(")) name = "<auto>";
    out.insert(name + "#" + std::to_string(inside));
  }
  return out;
}

// ERC violations as "type: items", each designator's number and each
// number in a value folded to "#", so a violation a copied child brings along
// reads like the source's own.
std::multiset<std::string> erc_kinds(const fs::path& cli, const fs::path& root) {
  const kcore::CheckRun erc = kcore::run_check_report(cli, kcore::CheckKind::Erc, root, {}, std::chrono::seconds(120));
  EXPECT_TRUE(erc.report) << "ERC gave no report: " << erc.run.stderr_text;
  std::multiset<std::string> out;
  if (!erc.report) return out;
  static const std::regex digits("[0-9]+");
  for (const json& v : kcore::collect_report_violations(*erc.report)) {
    std::string key = v["type"].get<std::string>() + ":";
    for (const json& item : v["items"]) key += " " + item["description"].get<std::string>();
    out.insert(std::regex_replace(key, digits, "#"));
  }
  return out;
}

}  // namespace demo_ops

TEST(SchSheetOpsOnDemos, EachEditLoadsInKicadWithFreshReferencesAndPages) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kCli9);
  struct Demo { fs::path dir; const char* root; fs::path cli; };
  const Demo demos[] = {{kDemos10 / "complex_hierarchy", "complex_hierarchy", kCli10},
                        {kDemos10 / "multichannel", "multichannel_mixer", kCli10},
                        {kDemos9 / "flat_hierarchy", "flat_hierarchy", kCli9}};
  trelvo_test::TempDir t("zelk-sch-demo-ops-");
  // ERC of the untouched copies, all at once.
  std::vector<fs::path> roots;
  std::vector<std::future<std::multiset<std::string>>> erc_runs;
  for (const Demo& d : demos) {
    SCH_REQUIRE_PEER(d.dir);
    roots.push_back(copy_demo(d.dir, t.path) / (std::string(d.root) + ".kicad_sch"));
    erc_runs.push_back(std::async(std::launch::async, demo_ops::erc_kinds, d.cli, roots.back()));
  }
  for (std::size_t demo = 0; demo < std::size(demos); ++demo) {
    const Demo& d = demos[demo];
    SCOPED_TRACE(d.dir);
    const fs::path& root = roots[demo];
    const std::multiset<std::string> erc_before = erc_runs[demo].get();
    auto ctx = kcore::locate_sheet_in_hierarchy(root);
    ASSERT_TRUE(ctx) << ctx.error().message;
    const auto records = kcore::collect_sheet_records(*ctx);
    ASSERT_FALSE(records.empty());
    const kcore::SheetRecord source = records.front();

    // A sheet with a new child, a second instance of an existing child with
    // its pins, and a duplicate, in one edit.
    auto created = kcore::add_sheet(*ctx, {"Zelk New", "zelk_new.kicad_sch", std::make_pair(25.4, 25.4), {}, false});
    ASSERT_TRUE(created) << created.error().message;
    auto second = kcore::add_sheet(*ctx, {"Zelk Second", source.file, std::make_pair(50.8, 25.4), {}, true});
    ASSERT_TRUE(second) << second.error().message;
    auto copy = kcore::duplicate_sheet(*ctx, {source.uuid, std::string("Zelk Copy"), {}, std::make_pair(101.6, 25.4)});
    ASSERT_TRUE(copy) << copy.error().message;
    // Then move and rename it, and give the root A3 with a title.
    ASSERT_TRUE(kcore::move_sheet(*ctx, copy->uuid, 127, 25.4));
    ASSERT_TRUE(kcore::rename_sheet(*ctx, copy->uuid, "Zelk Copy B"));
    auto& doc = ctx->tree.files[ctx->edited].sheet.doc;
    kcore::PaperSpec a3;
    a3.name = "A3";
    kcore::set_paper(doc, a3);
    kcore::TitleBlockEdit title;
    title.title = "Zelk demo edit";
    kcore::set_title_block(doc, title);
    ctx->tree.changed.insert(ctx->edited);
    auto saved = kcore::save_sheet_context(*ctx);
    ASSERT_TRUE(saved) << saved.error().message;

    // KiCad loads the root and lists the new instances with their own references.
    auto erc_after_run = std::async(std::launch::async, demo_ops::erc_kinds, d.cli, root);
    const fs::path svg_dir = root.parent_path() / "zelk-svg";
    auto plot_run = std::async(std::launch::async, [&] {
      return run_kicad_cli(d.cli, {"sch", "export", "svg", "--output", svg_dir.string(), root.string()});
    });
    auto netlist = kcore::netlist_from_schematic(d.cli, root);
    ASSERT_TRUE(netlist) << netlist.error().message << " " << netlist.error().detail_or_empty().dump();
    std::set<std::string> refs;
    for (const auto& c : netlist->components) EXPECT_TRUE(refs.insert(c.ref).second) << "twice: " << c.ref;
    const auto originals = demo_ops::components_under(*netlist, source.uuid);
    const auto seconds = demo_ops::components_under(*netlist, second->uuid);
    const auto copies = demo_ops::components_under(*netlist, copy->uuid);
    EXPECT_FALSE(originals.empty());
    EXPECT_EQ(seconds.size(), originals.size()) << "every part of the child under the second instance";
    EXPECT_EQ(copies.size(), originals.size()) << "every part of the child under the copy";
    EXPECT_EQ(second->pins_added.size(), source.pins.size());
    // The duplicate's nets mirror the source's.
    EXPECT_EQ(demo_ops::local_nets(*netlist, copies), demo_ops::local_nets(*netlist, originals));

    // ERC finds nothing new but what the edits mean to bring:
    // - more of a kind the design already had (the child's symbols, copied);
    // - the second instance's imported pins, not yet wired in the parent: each
    //   is an unconnected sheet pin, and its label in the child is isolated
    //   in that instance;
    // - two power outputs on one net: a copied sheet that drives a global
    //   power net (a PWR_FLAG, a regulator's output) now drives it twice.
    const std::multiset<std::string> erc_after = erc_after_run.get();
    std::multiset<std::string> fresh;
    std::set_difference(erc_after.begin(), erc_after.end(), erc_before.begin(), erc_before.end(),
                        std::inserter(fresh, fresh.end()));
    std::set<std::string> intended;
    static const std::regex digits("[0-9]+");
    for (const auto& pin : second->pins_added) {
      intended.insert(std::regex_replace("pin_not_connected: Hierarchical Sheet Pin '" + pin.name + "'", digits, "#"));
      intended.insert(std::regex_replace("isolated_pin_label: Hierarchical Label '" + pin.name + "'", digits, "#"));
    }
    std::size_t named = 0;
    for (const std::string& v : fresh) {
      if (erc_before.count(v)) continue;
      const bool doubled_driver = v.starts_with("pin_to_pin:") && v.find("Power output") != v.rfind("Power output");
      EXPECT_TRUE(doubled_driver || intended.count(v)) << "a new kind of ERC violation: " << v;
      ++named;
    }
    std::cerr << d.dir.filename() << ": " << fresh.size() << " new ERC violations, " << named
              << " of them of a kind the design had not\n";

    // The pages the model gave are the pages the hierarchy reads back.
    auto tree = kcore::load_sheet_tree(root);
    ASSERT_TRUE(tree) << tree.error().message;
    std::map<std::string, std::string> pages;
    for (const auto& e : tree->entries) pages[e.path] = e.page.value_or("");
    for (const auto* added : {&created->pages, &second->pages, &copy->pages})
      for (const auto& p : *added) EXPECT_EQ(pages[p.path], p.page) << p.path;
    // KiCad numbers each new page as the model did: its title block reads
    // "Id: <page>/<pages>".
    const auto plot = plot_run.get();
    ASSERT_EQ(plot.exit_code, 0) << plot.stderr_text;
    std::vector<fs::path> svgs;
    for (const auto& e : fs::directory_iterator(svg_dir)) svgs.push_back(e.path());
    std::sort(svgs.begin(), svgs.end());
    std::size_t pages_seen = 0;
    for (const auto* added : {&created->pages, &second->pages, &copy->pages})
      for (const auto& p : *added) {
        const auto entry = std::find_if(tree->entries.begin(), tree->entries.end(),
                                        [&](const kcore::SheetEntry& e) { return e.path == p.path; });
        ASSERT_NE(entry, tree->entries.end()) << p.path;
        auto svg = kcore::choose_sheet_svg(svgs, root, kcore::RenderSheet{entry->name, entry->sheet_path});
        ASSERT_TRUE(svg) << svg.error().message;
        EXPECT_NE(read_file(*svg).find("<desc>Id: " + p.page + "/"), std::string::npos)
            << entry->sheet_path << " should be page " << p.page;
        ++pages_seen;
      }
    EXPECT_GE(pages_seen, 3u);
    const std::string text = read_file(root);
    EXPECT_NE(text.find("(paper \"A3\")"), std::string::npos);
    EXPECT_NE(text.find("(title \"Zelk demo edit\")"), std::string::npos);
  }
}
