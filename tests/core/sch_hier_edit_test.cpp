// Editing a design's sheets as one: the paper a request asks for, writing an
// edit's files all or nothing, editing and deleting sheets, sheet pins and
// page numbers, on a small hierarchy written into a temporary folder.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_pins.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-core/sexpr/numbers.h"
#include "tests/core/sch_test_helpers.h"

namespace hier_edit_test {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

// Every file below a folder with its bytes: what a refused or failed edit
// must leave alone (backups included).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  return out;
}

std::string sheet_text(const char* uuid, const char* name, const char* file, double x, double y, double w, double h,
                       const std::string& pins, const std::string& instances) {
  auto n = [](double v) { return kcore::format_decimal4(v); };
  return std::string("\t(sheet (at ") + n(x) + " " + n(y) + ") (size " + n(w) + " " + n(h) + ") (uuid \"" + uuid +
         "\") (property \"Sheetname\" \"" + name + "\" (at " + n(x) + " " + n(y - 0.7) +
         " 0)) (property \"Sheetfile\" \"" + file + "\" (at " + n(x) + " " + n(y + h + 0.6) + " 0)) " + pins +
         " (instances (project \"top\" " + instances + ")))\n";
}

std::string resistor_text(const char* uuid, const char* ref, const std::string& instances) {
  return std::string("\t(symbol (lib_id \"Device:R\") (at 20 20 0) (unit 1) (uuid \"") + uuid +
         "\") (property \"Reference\" \"" + ref + "\" (at 20 18 0)) (property \"Value\" \"1k\" (at 20 22 0)) " +
         "(instances (project \"top\" " + instances + ")))\n";
}

constexpr const char* kHead = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n";

// top: R1, sheets Amp (page 3) and Amp 2 (page 2) on amp.kicad_sch and Filt
// (no page) on filt.kicad_sch; no sheet instances of its own. amp: labels IN
// and OUT, R2 (R3 in Amp 2) and a nested sheet Bias. bias: R4 / R5. filt:
// label VIN. Depth first: top, Amp, Amp/Bias, Amp 2, Amp 2/Bias, Filt.
void write_small_design(const fs::path& dir) {
  write_file(dir / "top.kicad_pro", "{\n  \"meta\": {\n    \"filename\": \"top.kicad_pro\"\n  }\n}\n");
  write_file(dir / "top.kicad_sch",
             std::string(kHead) + "\t(uuid \"t0\")\n\t(paper \"A4\")\n\t(lib_symbols)\n" +
                 resistor_text("tr1", "R1", "(path \"/t0\" (reference \"R1\") (unit 1))") +
                 sheet_text("a1", "Amp", "amp.kicad_sch", 50.8, 25.4, 25.4, 20.32,
                            "(pin \"IN\" input (at 50.8 27.94 180) (uuid \"a1p1\")) (pin \"OUT\" output (at 76.2 "
                            "27.94 0) (uuid \"a1p2\")) (pin \"B\" input (at 63.5 45.72 270) (uuid \"a1p3\"))",
                            "(path \"/t0\" (page \"3\"))") +
                 sheet_text("a2", "Amp 2", "amp.kicad_sch", 101.6, 25.4, 25.4, 20.32, "",
                            "(path \"/t0\" (page \"2\"))") +
                 sheet_text("f1", "Filt", "filt.kicad_sch", 152.4, 25.4, 25.4, 5.08,
                            "(pin \"VIN\" output (at 152.4 27.94 180) (uuid \"f1p1\")) (pin \"EXTRA\" input (at 177.8 "
                            "27.94 0) (uuid \"f1p2\"))",
                            "(path \"/t0\")") +
                 "\t(embedded_fonts no)\n)\n");
  write_file(dir / "amp.kicad_sch",
             std::string(kHead) + "\t(uuid \"am0\")\n\t(paper \"A4\")\n\t(lib_symbols)\n" +
                 "\t(hierarchical_label \"IN\" (shape input) (at 10 10 180) (uuid \"h1\"))\n"
                 "\t(hierarchical_label \"OUT\" (shape output) (at 30 10 0) (uuid \"h2\"))\n" +
                 resistor_text("ar2", "R2", "(path \"/t0/a1\" (reference \"R2\") (unit 1)) (path \"/t0/a2\" "
                                            "(reference \"R3\") (unit 1))") +
                 sheet_text("b1", "Bias", "bias.kicad_sch", 50.8, 50.8, 25.4, 20.32, "",
                            "(path \"/t0/a1\" (page \"4\")) (path \"/t0/a2\" (page \"5\"))") +
                 "\t(sheet_instances (path \"/\" (page \"1\")))\n\t(embedded_fonts no)\n)\n");
  write_file(dir / "bias.kicad_sch",
             std::string(kHead) + "\t(uuid \"bi0\")\n\t(paper \"A4\")\n\t(lib_symbols)\n" +
                 resistor_text("br4", "R4", "(path \"/t0/a1/b1\" (reference \"R4\") (unit 1)) (path \"/t0/a2/b1\" "
                                            "(reference \"R5\") (unit 1))") +
                 "\t(sheet_instances (path \"/\" (page \"1\")))\n\t(embedded_fonts no)\n)\n");
  write_file(dir / "filt.kicad_sch",
             std::string(kHead) + "\t(uuid \"fi0\")\n\t(paper \"A4\")\n\t(lib_symbols)\n" +
                 "\t(hierarchical_label \"VIN\" (shape input) (at 10 10 180) (uuid \"h3\"))\n" +
                 "\t(hierarchical_label \"GAIN\" (shape passive) (at 10 20 180) (uuid \"h4\"))\n" +
                 "\t(sheet_instances (path \"/\" (page \"1\")))\n\t(embedded_fonts no)\n)\n");
}

class SchHierEdit : public ::testing::Test {
 protected:
  void SetUp() override { write_small_design(t_.path); }
  fs::path top() const { return t_.path / "top.kicad_sch"; }
  kcore::SheetEditSession open(const fs::path& sheet) {
    auto session = kcore::open_sheet_edit(sheet);
    EXPECT_TRUE(session) << session.error().message;
    return std::move(*session);
  }
  trelvo_test::TempDir t_{"zelk-hier-edit-"};
};

// ---- paper ----

TEST(SchPaperChoice, RequestsGiveThePageOrTheirMessage) {
  kcore::PaperSpec a4;
  kcore::PaperSpec custom;
  custom.user = true;
  custom.name = "User";
  custom.width = 300;
  custom.height = 200;
  struct Case {
    const char* why;
    kcore::PaperRequest request;
    std::optional<kcore::PaperSpec> current;
    const char* page;  // page_description, "-" for no change; else the message
    bool fails;
  };
  auto req = [](std::optional<std::string> paper, std::optional<double> w, std::optional<double> h,
                std::optional<bool> portrait, std::optional<std::string> orientation) {
    return kcore::PaperRequest{std::move(paper), w, h, portrait, std::move(orientation)};
  };
  const std::string list = "A5, A4, A3, A2, A1, A0, A, B, C, D, E, USLetter, USLegal, USLedger";
  const std::string unknown = "unknown paper Folio; use one of " + list + " or custom with width and height";
  const Case cases[] = {
      {"nothing asked", req({}, {}, {}, {}, {}), a4, "-", false},
      {"a height alone asks nothing", req({}, {}, 100.0, {}, {}), a4, "-", false},
      {"letter", req("letter", {}, {}, {}, {}), {}, "USLetter landscape (279.4 x 215.9 mm)", false},
      {"US-Letter", req("US-Letter", {}, {}, {}, {}), {}, "USLetter landscape (279.4 x 215.9 mm)", false},
      {"us_letter", req("us_letter", {}, {}, {}, {}), {}, "USLetter landscape (279.4 x 215.9 mm)", false},
      {"Tabloid", req("Tabloid", {}, {}, {}, {}), {}, "USLedger landscape (431.8 x 279.4 mm)", false},
      {"a3 in any case", req("a3", {}, {}, {}, {}), {}, "A3 landscape (420 x 297 mm)", false},
      {"custom without height", req("custom", 300.0, {}, {}, {}), {}, "a custom paper needs width and height in millimetres", true},
      {"custom too small", req("custom", 5.0, 200.0, {}, {}), {},
       "custom paper 5 x 200 mm is out of range (10 to 4000 mm per side)", true},
      {"custom at both limits", req("user", 10.0, 4000.0, {}, {}), {}, "User landscape (10 x 4000 mm)", false},
      {"portrait with blanks", req({}, {}, {}, {}, " Portrait "), {}, "A4 portrait (210 x 297 mm)", false},
      {"a boolean portrait wins", req({}, {}, {}, false, "portrait"), {}, "A4 landscape (297 x 210 mm)", false},
      {"the text is not read beside a boolean", req({}, {}, {}, true, "sideways"), {}, "A4 portrait (210 x 297 mm)", false},
      {"a bad orientation", req({}, {}, {}, {}, "Sideways"), {}, "orientation sideways is not portrait or landscape", true},
      {"orientation keeps the current paper", req({}, {}, {}, {}, "portrait"), kcore::PaperSpec{false, 0, 0, "A3", false},
       "A3 portrait (297 x 420 mm)", false},
      {"a custom page stays landscape", req({}, {}, {}, {}, "portrait"), custom, "User landscape (300 x 200 mm)", false},
      {"sizes alone leave a named paper", req({}, 500.0, 300.0, {}, {}), a4, "A4 landscape (297 x 210 mm)", false},
      {"sizes alone resize a custom one", req({}, 500.0, 300.0, {}, {}), custom, "User landscape (500 x 300 mm)", false},
      {"an unknown name", req("Folio", {}, {}, {}, {}), {}, unknown.c_str(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = kcore::choose_paper(c.request, c.current);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "bad_arg");
      EXPECT_EQ(got.error().message, c.page);
      EXPECT_TRUE(kcore::reason_of<kcore::SchReason>(got.error()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got ? kcore::page_description(**got) : std::string("-"), c.page);
  }
}

// ---- paths and the tree ----

TEST_F(SchHierEdit, SameSheetPathAndDepthFirstOrder) {
  EXPECT_TRUE(kcore::same_sheet_path(t_.path / "amp.kicad_sch", t_.path / "sub" / ".." / "amp.kicad_sch"));
  EXPECT_TRUE(kcore::same_sheet_path(t_.path / "new.kicad_sch", t_.path / "new.kicad_sch")) << "need not exist";
#ifndef _WIN32
  EXPECT_FALSE(kcore::same_sheet_path(t_.path / "amp.kicad_sch", t_.path / "AMP.kicad_sch"))
      << "two files on a case-sensitive system";
#endif
  auto tree = kcore::load_sheet_tree(top());
  ASSERT_TRUE(tree) << tree.error().message;
  std::vector<std::size_t> order;
  kcore::collect_subtree(*tree, 0, order);
  std::vector<std::string> paths;
  for (std::size_t i : order) paths.push_back(tree->entries[i].sheet_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/Amp/", "/Amp/Bias/", "/Amp 2/", "/Amp 2/Bias/", "/Filt/"}));
}

// ---- writing all or nothing ----

TEST_F(SchHierEdit, AnEditsFilesAreWrittenTogetherWithBackups) {
  write_file(t_.path / "amp.kicad_sch.bak", "an older backup");
  kcore::SheetEditSession s = open(top());
  auto dup = kcore::duplicate_sheet(s.context, {"Amp", std::string("Amp 3"), std::string("sub/amp3.kicad_sch"), {}});
  ASSERT_TRUE(dup) << dup.error().message;
  const auto plan = kcore::planned_sheet_writes(s.context);
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::string> order;
  for (const auto& p : *plan) order.push_back(fs::relative(p.path, t_.path).generic_string() + (p.is_new() ? "+" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"top.kicad_sch", "bias.kicad_sch", "sub/amp3.kicad_sch+"}))
      << "changed files in index order, then new ones";
  const auto before = files_below(t_.path);
  auto written = kcore::save_sheet_edit(s, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_FALSE(written->erc.ran);
  EXPECT_TRUE(written->erc.no_cli);
  EXPECT_FALSE(written->erc.reason);
  ASSERT_EQ(written->written.size(), 3u);
  EXPECT_EQ(written->written[0].path, t_.path / "sub/amp3.kicad_sch") << "new files first";
  EXPECT_FALSE(written->written[0].backup);
  EXPECT_EQ(read_file(t_.path / "top.kicad_sch.bak"), before.at("top.kicad_sch"));
  EXPECT_EQ(read_file(t_.path / "bias.kicad_sch.bak"), before.at("bias.kicad_sch"));
  EXPECT_EQ(read_file(t_.path / "amp.kicad_sch.bak"), "an older backup") << "amp was not written";
  auto again = kcore::load_sheet_tree(top());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.size(), 8u) << "Amp 3 and its Bias join the six";
}

TEST_F(SchHierEdit, AFailedWriteHalfwayPutsEveryFileBack) {
  write_file(t_.path / "top.kicad_sch.bak", "the previous top backup");
  kcore::SheetEditSession s = open(top());
  ASSERT_TRUE(kcore::duplicate_sheet(s.context, {"Amp", std::string("Amp 3"), std::string("new/deeper/amp3.kicad_sch"), {}}));
  const auto before = files_below(t_.path);
  // The new file and top are written before bias, whose backup cannot be
  // made: a folder holds its name (file modes would not stop root).
  fs::create_directory(t_.path / "bias.kicad_sch.bak");
  auto failed = kcore::save_sheet_edit(s, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "write_failed");
  EXPECT_NE(failed.error().message.find("; every file this call had written was put back"), std::string::npos)
      << failed.error().message;
  const json detail = failed.error().detail_or_empty();
  EXPECT_EQ(detail["rolledBack"], true);
  EXPECT_EQ(detail["restored"].size(), 2u) << detail.dump();
  EXPECT_EQ(files_below(t_.path), before) << "every file and backup as before";
  EXPECT_FALSE(fs::exists(t_.path / "new")) << "the folders made for the new file go too";
}

TEST_F(SchHierEdit, WhatCanBeKnownBeforeWritingRefusesTheWholeEdit) {
  struct Case {
    const char* why;
    std::function<void(kcore::SheetEditSession&)> spoil;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"a new file that appeared meanwhile",
       [&](kcore::SheetEditSession&) { write_file(t_.path / "amp3.kicad_sch", "someone else's"); }, "write_failed",
       (t_.path / "amp3.kicad_sch").generic_string() + " already exists; nothing was written"},
      {"a changed file edited meanwhile",
       [&](kcore::SheetEditSession&) { write_file(t_.path / "bias.kicad_sch", read_file(t_.path / "bias.kicad_sch") + "\n"); },
       "file_changed",
       (t_.path / "bias.kicad_sch").generic_string() +
           " changed on disk since it was read; read it again and redo the edit"},
      {"a text that does not parse",
       [&](kcore::SheetEditSession& s) { s.context.new_files.back().second = "(kicad_sch (oops"; }, "write_verification_failed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_small_design(t_.path);
    fs::remove(t_.path / "amp3.kicad_sch");
    kcore::SheetEditSession s = open(top());
    ASSERT_TRUE(kcore::duplicate_sheet(s.context, {"Amp", std::string("Amp 3"), std::string("amp3.kicad_sch"), {}}));
    c.spoil(s);
    const auto before = files_below(t_.path);
    auto refused = kcore::save_sheet_edit(s, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    if (*c.message.c_str()) EXPECT_EQ(refused.error().message, c.message);
    else EXPECT_NE(refused.error().message.find("; nothing was written"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(refused.error().detail_or_empty().contains("rolledBack"));
    EXPECT_EQ(files_below(t_.path), before);
  }
}

// ---- editing and deleting sheets ----

TEST_F(SchHierEdit, EditingASheetFollowsItsRules) {
  struct Case {
    const char* why;
    kcore::SheetEditRequest request;
    std::string error;  // empty: succeeds
  };
  using P = std::pair<double, double>;
  const std::string self = (t_.path / "top.kicad_sch").generic_string();
  const Case cases[] = {
      {"another sheet's name, in other case", {"Amp", std::string("amp 2"), {}, {}, {}},
       "another sheet on this page is already named amp 2"},
      {"its own name only", {"Amp", std::string("Amp"), {}, {}, {}}, "nothing to change: pass newName, file, size or at"},
      {"a board for a file", {"Amp", {}, std::string("x.kicad_pcb"), {}, {}}, "file x.kicad_pcb must end in .kicad_sch"},
      {"the page itself", {"Amp", {}, std::string("./top.kicad_sch"), {}, {}},
       (t_.path / "./top.kicad_sch").generic_string() + " is this sheet or one of its parents: a sheet cannot contain itself"},
      {"too small", {"Amp", {}, {}, P{2, 10}, {}}, "sheet size 2 x 10 mm is out of range"},
      {"a pin would be left below", {"Amp", {}, {}, P{25.4, 2.54}, {}},
       "pin IN at y 27.94 would fall outside the new size; move or delete it first"},
      {"a pin would be left right of it", {"Amp", {}, {}, P{10.16, 20.32}, {}},
       "pin B at x 63.5 would fall outside the new size; move or delete it first"},
      {"no such sheet", {"Nope", std::string("X"), {}, {}, {}},
       "no sheet named or with uuid Nope on this sheet (sheets here: Amp, Amp 2, Filt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::SheetEditSession s = open(top());
    auto edited = kcore::edit_sheet(s.context, c.request);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message, c.error);
  }

  kcore::SheetEditSession s = open(top());
  auto edited = kcore::edit_sheet(s.context, {"a1", std::string("Amplifier"), std::string("sub\\amp_b.kicad_sch"),
                                              P{30.48, 25.4}, P{40.64, 30.48}});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->changes,
            (std::vector<std::string>{"name Amp -> Amplifier", "file amp.kicad_sch -> sub/amp_b.kicad_sch (created blank)",
                                      "size 25.4x20.32 -> 30.48x25.4", "at (50.8, 25.4) -> (40.64, 30.48)"}));
  EXPECT_TRUE(edited->child_created);
  const auto sheets = kcore::collect_sheet_records(s.context);
  const kcore::SheetRecord& amp = sheets[0];
  EXPECT_EQ(amp.name, "Amplifier");
  EXPECT_EQ(std::make_pair(amp.w, amp.h), (P{30.48, 25.4}));
  // The right-edge pin followed the width, the bottom one the height, and
  // then all moved with the sheet.
  std::map<std::string, P> pins;
  for (const auto& p : amp.pins) pins[p.name] = {p.x, p.y};
  EXPECT_EQ(pins["IN"], (P{40.64, 33.02}));
  EXPECT_EQ(pins["OUT"], (P{71.12, 33.02}));
  EXPECT_EQ(pins["B"], (P{53.34, 55.88}));
  ASSERT_EQ(s.context.new_files.size(), 1u);
  EXPECT_EQ(s.context.new_files[0].first, t_.path / "sub/amp_b.kicad_sch");
}

TEST_F(SchHierEdit, DeletingASheetKeepsItsFileAndCountsItsOtherUses) {
  kcore::SheetEditSession s = open(top());
  auto deleted = kcore::delete_sheet(s.context, "amp");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->name, "Amp");
  EXPECT_EQ(deleted->used_elsewhere, 1u) << "Amp 2 still uses amp.kicad_sch";
  EXPECT_EQ(deleted->pins_removed, 3u);
  ASSERT_TRUE(kcore::save_sheet_edit(s, std::nullopt));
  EXPECT_TRUE(fs::exists(t_.path / "amp.kicad_sch"));
  auto tree = kcore::load_sheet_tree(top());
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->entries.size(), 4u);
}

// ---- sheet pins ----

TEST_F(SchHierEdit, PinsGoOnTheEdgesByTheirRules) {
  using P = std::pair<double, double>;
  struct Case {
    const char* why;
    const char* sheet;
    kcore::SheetPinAdd add;
    std::string expect;  // "side x y" or the error
  };
  const Case cases[] = {
      {"an output without side goes right, first slot", "Amp 2", {"Q", "output", {}, {}}, "right 127 27.94"},
      {"at 3.9 mm below the corner rounds to two steps", "Amp 2", {"Q", "input", {}, P{100, 29.3}}, "left 101.6 30.48"},
      {"at above the corner", "Amp 2", {"Q", "input", kcore::SheetSide::Left, P{101.6, 20}},
       "the point is off the left edge (the edge runs 20.32 mm from the sheet corner)"},
      {"at on a pin", "Amp", {"Q", "input", {}, P{49, 28}}, "another pin already sits at (50.8, 27.94)"},
      {"the one slot of a short edge is taken", "Filt", {"Q", "input", kcore::SheetSide::Left, {}},
       "no free 2.54 mm slot left on the left edge"},
      {"a shape outside the five", "Amp 2", {"Q", "weird", {}, {}},
       "shape weird is not one of input, output, bidirectional, tri_state, passive"},
      {"a name in use", "Amp", {"OUT", "output", {}, {}}, "sheet Amp already has a pin named OUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::SheetEditSession s = open(top());
    auto index = kcore::find_sheet(s.context, c.sheet);
    ASSERT_TRUE(index);
    auto added = kcore::add_sheet_pin(s.context, *index, c.add);
    if (!added) {
      EXPECT_EQ(added.error().message, c.expect);
      continue;
    }
    EXPECT_EQ(std::string(kcore::sheet_side_name(added->side)) + " " + kcore::format_decimal4(added->x) + " " +
                  kcore::format_decimal4(added->y),
              c.expect);
  }
  // A second output goes one step further down; the child has no label Q.
  kcore::SheetEditSession s = open(top());
  const std::size_t amp2 = *kcore::find_sheet(s.context, "Amp 2");
  ASSERT_TRUE(kcore::add_sheet_pin(s.context, amp2, {"Q", "output", {}, {}}));
  auto second = kcore::add_sheet_pin(s.context, amp2, {"OUT", "output", {}, {}});
  ASSERT_TRUE(second);
  EXPECT_EQ(std::make_pair(second->x, second->y), (P{127, 30.48}));
  EXPECT_TRUE(second->child_has_label);
}

TEST_F(SchHierEdit, PinEditsImportAndValidation) {
  kcore::SheetEditSession s = open(top());
  const std::size_t amp = *kcore::find_sheet(s.context, "Amp");
  auto none = kcore::edit_sheet_pin(s.context, amp, {"IN", std::string("IN"), {}, {}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "nothing to change: pass newName, shape, side or at");
  auto taken = kcore::edit_sheet_pin(s.context, amp, {"IN", std::string("OUT"), {}, {}, {}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "sheet Amp already has a pin named OUT");
  auto moved = kcore::edit_sheet_pin(s.context, amp, {"a1p1", std::string("IN2"), std::string("Bidirectional"),
                                                      kcore::SheetSide::Top, {}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->changes, (std::vector<std::string>{"name IN -> IN2", "shape input -> bidirectional",
                                                      "moved to the top edge at (53.34, 25.4)"}));
  const std::string text = kcore::sexpr_to_text(s.context.tree.files[0].sheet.doc);
  EXPECT_NE(text.find("(pin \"IN2\" bidirectional (at 53.34 25.4 90)"), std::string::npos) << text;

  // Validation of every sheet on the page: IN2 and the missing IN; Filt's
  // VIN is an output pin on an input label, EXTRA has no label, GAIN no pin.
  const auto checks = kcore::check_sheet_pins(s.context, std::nullopt);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(kcore::sheet_pin_check_json(checks[0])["labelsWithoutPin"][0]["name"], "IN");
  EXPECT_EQ(kcore::sheet_pin_check_json(checks[0])["pinsWithoutLabel"].size(), 2u) << "IN2 and B";
  EXPECT_TRUE(checks[1].ok() == false) << "Amp 2 has no pins for IN and OUT";
  const json filt = kcore::sheet_pin_check_json(checks[2]);
  EXPECT_EQ(filt["shapeMismatch"], json::parse(R"([{"name":"VIN","pinShape":"output","labelShape":"input","pinUuid":"f1p1"}])"));
  EXPECT_EQ(filt["pinsWithoutLabel"][0]["name"], "EXTRA");
  EXPECT_EQ(filt["labelsWithoutPin"][0]["name"], "GAIN");
  EXPECT_EQ(checks[2].problems(), 3u);

  // Import: Amp 2 gets IN on the left and OUT on the right; again, nothing.
  const std::size_t amp2 = *kcore::find_sheet(s.context, "Amp 2");
  auto imported = kcore::import_sheet_pins(s.context, amp2);
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->added.size(), 2u);
  EXPECT_EQ(imported->added[0].side, kcore::SheetSide::Left);
  EXPECT_EQ(imported->added[1].side, kcore::SheetSide::Right);
  auto again = kcore::import_sheet_pins(s.context, amp2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->added.empty());
  EXPECT_EQ(again->already_present, 2u);
  auto gone = kcore::delete_sheet_pin(s.context, amp2, "OUT");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(kcore::check_sheet_pins(s.context, amp2)[0].labels_without_pin.size() == 1);

  // A child that is missing: the check says so and counts one problem. The
  // first session lets go of its files first: a second one would wait for it.
  s.locks.clear();
  kcore::SheetEditSession broken = open(top());
  ASSERT_TRUE(kcore::edit_sheet(broken.context, {"Filt", {}, std::string("gone.kicad_sch"), {}, {}}));
  broken.context.new_files.clear();
  const auto missing = kcore::check_sheet_pins(broken.context, *kcore::find_sheet(broken.context, "Filt"));
  EXPECT_EQ(missing[0].problems(), 1u);
  EXPECT_EQ(kcore::sheet_pin_check_json(missing[0])["error"], "the sheet's file gone.kicad_sch does not exist");
}

// ---- page numbers ----

TEST_F(SchHierEdit, RenumberingGoesDepthFirstAndWritesOnlyWhatChanges) {
  kcore::SheetEditSession s = open(top());
  const kcore::PageRenumbering plan = kcore::renumber_pages(s.context);
  EXPECT_TRUE(plan.problems.empty());
  std::vector<std::string> moves;
  for (const auto& r : plan.renumbered)
    moves.push_back(s.context.tree.entries[r.entry].sheet_path + " " + r.from.value_or("-") + ">" + r.to);
  EXPECT_EQ(moves, (std::vector<std::string>{"/ ->1", "/Amp/ 3>2", "/Amp/Bias/ 4>3", "/Amp 2/ 2>4", "/Filt/ ->6"}))
      << "Amp 2/Bias keeps its 5";
  EXPECT_EQ(s.context.tree.changed, (std::set<std::size_t>{0, 1})) << "top and amp; bias and filt untouched";
  ASSERT_TRUE(kcore::save_sheet_edit(s, std::nullopt));
  const std::string top_text = read_file(top());
  EXPECT_NE(top_text.find("\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)"),
            std::string::npos)
      << "a root without sheet instances gets them before the fonts:\n"
      << top_text;
  auto tree = kcore::load_sheet_tree(top());
  ASSERT_TRUE(tree);
  std::vector<std::string> pages;
  std::vector<std::size_t> order;
  kcore::collect_subtree(*tree, 0, order);
  for (std::size_t i : order) pages.push_back(tree->entries[i].page.value_or("-"));
  EXPECT_EQ(pages, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

  s.locks.clear();
  kcore::SheetEditSession again = open(top());
  EXPECT_TRUE(kcore::renumber_pages(again.context).renumbered.empty());
  EXPECT_TRUE(again.context.tree.changed.empty());

  // A sheet whose symbol is gone from its parent keeps its page.
  again.locks.clear();
  write_small_design(t_.path);
  kcore::SheetEditSession lost = open(top());
  auto& amp_root = lost.context.tree.files[1].sheet.doc.root;
  for (auto it = amp_root.children.begin(); it != amp_root.children.end(); ++it)
    if (kcore::sexpr_head_is(*it, "sheet")) {
      amp_root.children.erase(it);
      break;
    }
  const kcore::PageRenumbering partial = kcore::renumber_pages(lost.context);
  ASSERT_EQ(partial.problems.size(), 1u) << "Amp 2's Bias is numbered right already";
  EXPECT_EQ(lost.context.tree.entries[partial.problems[0].first].sheet_path, "/Amp/Bias/");
  for (const auto& r : partial.renumbered) EXPECT_EQ(lost.context.tree.entries[r.entry].name == "Bias", false);
}

}  // namespace hier_edit_test
