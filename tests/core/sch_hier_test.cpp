// The sheet hierarchy and the netlist compiled from it, on small designs
// written into a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_review.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

std::string to_forward(const fs::path& p) { return p.lexically_normal().generic_string(); }

const char* kLib =
    "(lib_symbols (symbol \"D:R\" (symbol \"R_1_1\" (pin passive line (at 0 3.81 270) (name \"~\") (number \"1\")) "
    "(pin passive line (at 0 -3.81 90) (name \"~\") (number \"2\")))) (symbol \"P:GND\" (power) (symbol \"GND_1_1\" "
    "(pin power_in line (at 0 0 270) hide (name \"GND\") (number \"1\")))))\n";

std::string sheet_node(const char* uuid, const char* name, const char* file, const std::string& pins,
                       const std::string& instances) {
  return std::string("(sheet (at 10 20) (size 30 40) (uuid \"") + uuid + "\") (property \"Sheetname\" \"" + name +
         "\") (property \"Sheetfile\" \"" + file + "\") " + pins + " (instances (project \"p\" " + instances + ")))\n";
}

std::string resistor(const char* uuid, const char* ref, double x, double y, const std::string& instances = "") {
  return std::string("(symbol (lib_id \"D:R\") (at ") + std::to_string(x) + " " + std::to_string(y) +
         " 0) (uuid \"" + uuid + "\") (property \"Reference\" \"" + ref + "\") (property \"Value\" \"1k\") " +
         instances + ")\n";
}

// Root: sheets A and B both use child.kicad_sch; a third names a missing file.
// The child has R1 (R11 in A, R12 in B) with pin 1 on hierarchical label IN
// and pin 2 on local label EN.
void write_design(const fs::path& dir) {
  write_file(dir / "top.kicad_pro", "{}");
  write_file(dir / "top.kicad_sch",
       std::string("(kicad_sch (uuid \"root\") ") + kLib +
           sheet_node("sa", "A", "child.kicad_sch", "(pin \"IN\" input (at 10 25 180) (uuid \"pa\"))",
                      "(path \"/root\" (page \"2\"))") +
           sheet_node("sb", "B", "sub\\\\..\\\\child.kicad_sch", "(pin \"IN\" input (at 10 35 180) (uuid \"pb\"))",
                      "(path \"/other\" (page \"9\")) (path \"/root\" (page \"\"))") +
           sheet_node("sc", "C", "gone.kicad_sch", "", "") + sheet_node("sd", "D", "  ", "", "") +
           resistor("r9", "R9", 0, 28.81) +  // R9.1 at (0, 25), R9.2 at (0, 32.62)
           "(wire (pts (xy 0 25) (xy 10 25)))\n(wire (pts (xy 0 32.62) (xy 0 35) (xy 10 35)))\n"
           "(global_label \"SDA\" (at 0 25 0))\n"
           "(sheet_instances (path \"/\" (page \"1\"))))");
  write_file(dir / "child.kicad_sch",
       std::string("(kicad_sch (uuid \"child\") ") + kLib +
           resistor("r1", "R?", 50, 53.81,
                    "(instances (project \"p\" (path \"/root/sa\" (reference \"R11\")) (path \"/root/sb\" (reference "
                    "\"R12\"))))") +
           "(hierarchical_label \"IN\" (at 50 50 0))\n(label \"EN\" (at 50 57.62 0))\n"
           "(symbol (lib_id \"P:GND\") (at 70 70 0) (uuid \"g\") (property \"Reference\" \"#PWR01\") (property "
           "\"Value\" \"GND\"))\n"
           "(hierarchical_label \"NOPIN\" (at 90 90 0))\n)");
  fs::create_directories(dir / "sub");
}

TEST(SchHierarchy, LoadsEveryInstanceOnceWithProblemsKept) {
  trelvo_test::TempDir t("zelk-sch-hier-");
  write_design(t.path);
  auto tree = kcore::load_sheet_tree(t.path / "top.kicad_sch");
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(tree->files.size(), 2u);  // the shared child is read once
  ASSERT_EQ(tree->entries.size(), 5u);
  const auto& e = tree->entries;
  EXPECT_EQ(e[0].path, "/root");
  EXPECT_EQ(e[0].page, std::string("1"));
  EXPECT_EQ(e[1].path, "/root/sa");
  EXPECT_EQ(e[1].sheet_path, "/A/");
  EXPECT_EQ(e[1].page, std::string("2"));
  EXPECT_EQ(e[2].path, "/root/sb");
  EXPECT_EQ(e[2].file_index, e[1].file_index);
  EXPECT_EQ(e[2].page, std::nullopt);  // the page of its own path is empty
  EXPECT_EQ(to_forward(e[2].file), to_forward(t.path / "sub/../child.kicad_sch"));
  EXPECT_EQ(e[3].problem, std::string("file missing"));
  EXPECT_EQ(e[4].problem, std::string("the sheet names no file"));
  const json j = kcore::sheet_tree_json(*tree, 0);
  EXPECT_EQ(j["sheets"].size(), 4u);
  EXPECT_EQ(j["symbolCount"], 1);
  EXPECT_EQ(j["sheets"][0]["pins"][0]["name"], "IN");
  EXPECT_EQ(j["sheets"][0]["symbolCount"], 1);  // #PWR01 is not counted
  EXPECT_FALSE(j["sheets"][2]["exists"].get<bool>());
  EXPECT_EQ(j["sheets"][2]["problem"], "file missing");
  EXPECT_EQ(j["sheets"][1]["page"], nullptr);

  auto no_uuid = t.path / "nouuid.kicad_sch";
  write_file(no_uuid, "(kicad_sch)");
  auto bad = kcore::load_sheet_tree(no_uuid);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "the root sheet has no (uuid ..)");
}

TEST(SchHierarchy, RecursionIsCutAndLocatingFindsTheProjectRoot) {
  trelvo_test::TempDir t("zelk-sch-hier-");
  write_file(t.path / "a.kicad_sch", std::string("(kicad_sch (uuid \"a\") ") +
                                   sheet_node("s1", "B", "b.kicad_sch", "", "") + ")");
  write_file(t.path / "b.kicad_sch", std::string("(kicad_sch (uuid \"b\") ") +
                                   sheet_node("s2", "A", "a.kicad_sch", "", "") + ")");
  auto tree = kcore::load_sheet_tree(t.path / "a.kicad_sch");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->entries.size(), 3u);
  EXPECT_EQ(tree->entries[2].problem, std::string("recursive sheet: the file is already an ancestor"));

  write_design(t.path);
  auto ctx = kcore::locate_sheet_in_hierarchy(t.path / "child.kicad_sch");
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_TRUE(ctx->notes.empty());
  EXPECT_EQ(ctx->edited, 1u);
  EXPECT_EQ(kcore::hierarchy_project_name(*ctx), "top");
  EXPECT_EQ(kcore::instance_paths_of_file(*ctx).size(), 3u);  // the sheet, then its two parents
  auto lone = kcore::locate_sheet_in_hierarchy(t.path / "b.kicad_sch");
  ASSERT_TRUE(lone);
  ASSERT_EQ(lone->notes.size(), 1u);
  EXPECT_NE(lone->notes[0].find("it was edited as its own root."), std::string::npos);
  auto refused = kcore::locate_sheet_in_hierarchy(t.path / "b.kicad_sch", t.path / "top.kicad_sch");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(" is not a sheet of the hierarchy under "), std::string::npos);

  auto top = kcore::locate_sheet_in_hierarchy(t.path / "top.kicad_sch");
  ASSERT_TRUE(top);
  EXPECT_EQ(*kcore::find_sheet(*top, "a"), *kcore::find_sheet(*top, "sa"));
  EXPECT_EQ(kcore::find_sheet(*top, "zz").error().message,
            "no sheet named or with uuid zz on this sheet (sheets here: A, B, C, D)");
  const std::size_t a = *kcore::find_sheet(*top, "A");
  EXPECT_TRUE(kcore::find_sheet_pin(*top, a, "pa"));
  EXPECT_EQ(kcore::find_sheet_pin(*top, a, "OUT").error().message, "sheet has no pin OUT (pins: IN)");
  EXPECT_EQ(kcore::count_sheets_named(kcore::collect_sheet_records(*top), "A"), 1u);
  EXPECT_TRUE(top->tree.changed.empty());
  (void)kcore::edited_root_mut(*top);
  EXPECT_EQ(top->tree.changed, std::set<std::size_t>{0});
  std::size_t cursor = 0;
  auto first = kcore::next_sheet_file(kcore::edited_root(*top), cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "A");
}

TEST(SchCompiledNetlist, JoinsSheetsByLabelsAndNamesNets) {
  trelvo_test::TempDir t("zelk-sch-hier-");
  write_design(t.path);
  auto tree = kcore::load_sheet_tree(t.path / "top.kicad_sch");
  ASSERT_TRUE(tree);
  const kcore::CompiledNetlist n = kcore::compile_netlist_from_files(*tree);
  EXPECT_EQ(n.sheets_reviewed, 3u);
  ASSERT_EQ(n.notes.size(), 2u);
  EXPECT_EQ(n.notes[0], kcore::kCompiledNetlistNote);
  EXPECT_EQ(n.notes[1], "Sheets not reviewed: /C/: file missing; /D/: the sheet names no file");
  std::map<std::string, std::string> pin_net;
  for (const auto& c : n.components)
    for (const auto& p : c.pins) pin_net[c.reference + "." + p.number] = p.net;
  // R9.1 reaches sheet A's IN through a wire and the global label SDA names it.
  EXPECT_EQ(pin_net.at("R9.1"), "SDA");
  EXPECT_EQ(pin_net.at("R11.1"), "SDA");
  // Sheet B's IN is R9.2's net, named by the hierarchical label below it.
  EXPECT_EQ(pin_net.at("R12.1"), "/B/IN");
  EXPECT_EQ(pin_net.at("R9.2"), "/B/IN");
  // Local labels of the two instances stay apart.
  EXPECT_EQ(pin_net.at("R11.2"), "/A/EN");
  EXPECT_EQ(pin_net.at("R12.2"), "/B/EN");
  EXPECT_EQ(n.power_nets, std::set<std::string>{"GND"});
  EXPECT_EQ(n.components.size(), 3u);
  EXPECT_EQ(n.symbol_units.size(), 3u);
  EXPECT_EQ(n.symbol_units[1].key, "/A/ r1");
  EXPECT_EQ(n.nets.at("SDA").size(), 2u);
  const json j = kcore::compiled_netlist_json(n);
  EXPECT_EQ(j["nets"]["/A/EN"], json::array({"R11.2"}));
  EXPECT_EQ(j["source"], "file");
}

TEST(SchCompiledNetlist, UnitsMergeAndLonePinsAreUnconnected) {
  trelvo_test::TempDir t("zelk-sch-hier-");
  write_file(t.path / "u.kicad_sch",
       std::string("(kicad_sch (uuid \"u\") (lib_symbols (symbol \"L:U\" (symbol \"U_1_1\" (pin input line (at 0 0 0) "
                   "(number \"1\"))) (symbol \"U_2_1\" (pin input line (at 0 5 0) (number \"2\"))) (symbol \"U_0_1\" "
                   "(pin power_in line (at 0 10 0) (number \"8\"))))) ") +
           "(symbol (lib_id \"L:U\") (at 0 0 0) (unit 1) (uuid \"a\") (property \"Reference\" \"U1\"))\n"
           "(symbol (lib_id \"L:U\") (at 50 0 0) (unit 2) (uuid \"b\") (property \"Reference\" \"U1\"))\n"
           "(symbol (lib_id \"L:U\") (at 100 0 0) (unit 1) (uuid \"c\") (property \"Reference\" \"R?\"))\n"
           "(symbol (lib_id \"L:U\") (at 150 0 0) (unit 2) (uuid \"d\") (property \"Reference\" \"R?\"))\n)");
  auto tree = kcore::load_sheet_tree(t.path / "u.kicad_sch");
  ASSERT_TRUE(tree);
  const auto n = kcore::compile_netlist_from_files(*tree);
  ASSERT_EQ(n.components.size(), 2u);
  std::vector<std::string> pins;
  for (const auto& p : n.components[0].pins) pins.push_back(p.number + "=" + p.net);
  // As KiCad names them: the unit's letter after the reference.
  EXPECT_EQ(pins, (std::vector<std::string>{"1=unconnected-(U1A-Pad1)", "8=unconnected-(U1A-Pad8)",
                                            "2=unconnected-(U1B-Pad2)"}));
  EXPECT_EQ(n.components[1].reference, "R?");
  EXPECT_EQ(n.symbol_units.size(), 4u);
}

}  // namespace
