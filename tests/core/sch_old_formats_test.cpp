// Edits of sheets that KiCad 6 and 7 wrote, judged by KiCad 10 itself: its
// netlist must show a Value or Footprint edit on the root and on every
// instance of a sub-sheet, with nothing else changed and no new ERC error.
// KiCad 6 roots keep those fields per instance in (symbol_instances ...),
// which KiCad reads over the symbols' own fields.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/instance_table.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-core/schematic/symbols.h"
#include "tests/core/sch_test_helpers.h"

namespace old_formats_test {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;
using trelvo_test::kDemos6;

// KiCad 6's demo projects: (folder below the demos, root sheet's stem).
struct OldProject {
  const char* dir;
  const char* root;
  bool kicad10_loads = true;  // else KiCad 9 judges
};
constexpr OldProject kKicad6Projects[] = {
    {"complex_hierarchy", "complex_hierarchy"},  // one sub-sheet used twice
    {"custom_pads_test", "custom_pads_test"},
    {"ecc83", "ecc83-pp"},
    {"ecc83", "ecc83-pp_v2"},
    {"electric", "electric"},  // 20210406
    {"flat_hierarchy", "flat_hierarchy"},
    {"interf_u", "interf_u"},
    // kicad-cli 10.0.6 fails to load even the untouched root; 9.0.8 loads it.
    {"kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213", false},
    {"microwave", "microwave"},  // a project with a board only
    {"pic_programmer", "pic_programmer"},
    {"simulation/laser_driver", "laser_driver"},  // 20210621
    {"simulation/pspice", "pspice"},
    {"simulation/rectifier", "rectifier"},
    {"simulation/sallen_key", "sallen_key"},
    {"simulation/v_i_sources", "v_i_sources"},
    {"sonde xilinx", "sonde xilinx"},
    {"stickhub", "StickHub"},
    {"test_pads_inside_pads", "test_pads_inside_pads"},
    {"test_xil_95108", "carte_test"},
    {"video", "video"},  // seven sub-sheets
};

// A private, writable copy of a KiCad 6 demo folder (the unpacked package's
// files are read-only).
fs::path writable_copy(const fs::path& from, const fs::path& to) {
  trelvo_test::copy_project(from, to);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(to))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  return to;
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> bytes_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  return out;
}

kcore::KicadNetlist netlist_of(const fs::path& cli, const fs::path& root) {
  auto parsed = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(cli, root));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? std::move(*parsed) : kcore::KicadNetlist{};
}

// What the netlist says of the design: each part (ref, value, footprint,
// library part, sheet, uuid) and each net's nodes.
using Part = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
std::map<std::string, Part> parts_of(const kcore::KicadNetlist& n) {
  std::map<std::string, Part> out;
  for (const kcore::NetlistComponent& c : n.components)
    out[c.ref] = {c.ref, c.value, c.footprint, c.libsource, c.sheetpath, c.tstamps};
  return out;
}
std::set<std::tuple<std::string, std::string, std::string>> nodes_of(const kcore::KicadNetlist& n) {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  for (const kcore::NetlistNet& net : n.nets)
    for (const kcore::NetlistNode& node : net.nodes) out.emplace(net.name, node.ref, node.pin);
  return out;
}

// The netlist's sheet paths ("/" or "/sheet-uuid/.../") at which `file` is used.
std::set<std::string> netlist_sheet_paths(const fs::path& file) {
  auto sheet = kcore::read_schematic_as_written(file);
  EXPECT_TRUE(sheet) << sheet.error().message;
  std::set<std::string> out;
  if (!sheet) return out;
  const std::optional<kcore::InstanceScope> uses = kcore::sheet_instance_paths(file, sheet->doc.root);
  if (!uses) return out;
  for (const std::string& p : uses->paths) {
    const std::size_t cut = p.find('/', 1);
    out.insert(cut == std::string::npos ? "/" : p.substr(cut) + "/");
  }
  return out;
}

// The part an edit of `file` changes: a resistor, capacitor or inductor when
// there is one (their values are numbers to the simulator too), else any
// part that is not a power symbol. Empty when the file places none.
struct Target {
  std::string reference, uuid;
  std::set<std::string> sheets;  // netlist sheet paths of the file's uses
};
Target pick_target(const fs::path& file, const kcore::KicadNetlist& before) {
  Target t;
  t.sheets = netlist_sheet_paths(file);
  const kcore::NetlistComponent* fallback = nullptr;
  for (const kcore::NetlistComponent& c : before.components) {
    if (!t.sheets.count(c.sheetpath) || c.ref.empty() || c.ref[0] == '#') continue;
    if (std::string("RCL").find(c.ref[0]) != std::string::npos && c.ref.size() > 1 && std::isdigit(c.ref[1])) {
      t.reference = c.ref;
      t.uuid = c.tstamps;
      return t;
    }
    if (!fallback) fallback = &c;
  }
  if (fallback) {
    t.reference = fallback->ref;
    t.uuid = fallback->tstamps;
  }
  return t;
}

std::size_t new_erc_errors(const kcore::SheetEditRun& run) {
  if (!run.before.ran || !run.after.ran) return 0;
  const kcore::ErcChange change = kcore::erc_change(run.before, run.after);
  std::size_t n = 0;
  if (change.added)
    for (const json& v : *change.added) n += v.value("severity", "") == "error";
  return n;
}

// Sets Value and Footprint of the target on `file` in one edit and checks the
// netlist: every use of that part takes both, nothing else moves.
void edit_and_judge(const fs::path& root, const fs::path& file, const kcore::KicadPaths& paths) {
  SCOPED_TRACE(file.filename().string());
  const fs::path cli = *paths.kicadCli;
  const kcore::KicadNetlist before = netlist_of(cli, root);
  const Target target = pick_target(file, before);
  if (target.reference.empty() && kcore::same_file(root, file)) return;  // a root of sheets only
  ASSERT_FALSE(target.reference.empty()) << "no part to edit";
  std::string footprint = "Resistor_SMD:R_0603_1608Metric";
  const auto old_parts = parts_of(before);
  const std::string old_footprint = std::get<2>(old_parts.at(target.reference));
  for (const auto& [ref, p] : old_parts)
    if (!std::get<2>(p).empty() && std::get<2>(p) != old_footprint) footprint = std::get<2>(p);
  const std::string value = std::string("RCL").find(target.reference[0]) != std::string::npos ? "123" : "ZELK1";

  const std::vector<kcore::SheetOpRequest> ops{kcore::SetPropertyRequest{target.reference, "Value", value},
                                               kcore::SetPropertyRequest{target.reference, "Footprint", footprint}};
  const kcore::SheetOpsOutcome done = kcore::run_sheet_ops(file, false, paths, ops);
  ASSERT_TRUE(done.done) << done.done.error().message;
  EXPECT_EQ(new_erc_errors(done.done->run), 0u) << "the edit brought an ERC error";

  const kcore::KicadNetlist after = netlist_of(cli, root);
  auto want = old_parts;
  std::size_t uses = 0;
  for (auto& [ref, p] : want)
    if (std::get<5>(p) == target.uuid && target.sheets.count(std::get<4>(p))) {
      std::get<1>(p) = value;
      std::get<2>(p) = footprint;
      ++uses;
    }
  EXPECT_EQ(uses, target.sheets.size()) << "one part per use of the sheet";
  EXPECT_EQ(parts_of(after), want) << target.reference << ": the edit lands on every use, and nothing else moves";
  EXPECT_EQ(nodes_of(after), nodes_of(before)) << "the nets stay as they were";
}

// The first sub-sheet file of the project that places a part, if any.
std::optional<fs::path> first_sub_sheet(const fs::path& root) {
  auto tree = kcore::load_sheet_tree(root);
  EXPECT_TRUE(tree) << tree.error().message;
  if (!tree) return std::nullopt;
  for (std::size_t i = 1; i < tree->files.size(); ++i)
    for (const kcore::SexprNode& node : kcore::sexpr_children(tree->files[i].sheet.doc.root))
      if (kcore::is_placed_symbol(node) && kcore::property_value(node, "Reference").value_or("#").rfind('#', 0) != 0)
        return tree->files[i].path;
  return std::nullopt;
}

TEST(SchOldFormats, Kicad6DemoEditsLandInKicadsNetlistOnTheRootAndEverySubSheetUse) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos6);
  trelvo_test::TempDir t("zelk-kicad6-sheets-");
  const kcore::KicadPaths paths10 = kcore::kicad_path_context(t.path / "config", kCli10);
  const kcore::KicadPaths paths9 = kcore::kicad_path_context(t.path / "config", kCli9);
  std::vector<std::string> with_sub_sheets;
  for (const OldProject& p : kKicad6Projects) {
    SCOPED_TRACE(p.root);
    const kcore::KicadPaths& paths = p.kicad10_loads ? paths10 : paths9;
    const fs::path copy = writable_copy(kDemos6 / p.dir, t.path / std::to_string(&p - kKicad6Projects));
    const fs::path root = copy / (std::string(p.root) + ".kicad_sch");
    if (!fs::exists(root)) continue;  // microwave has a board only
    {
      auto sheet = kcore::read_schematic_as_written(root);
      ASSERT_TRUE(sheet);
      EXPECT_TRUE(kcore::sheet_keeps_instance_table(sheet->doc.root)) << "a KiCad 6 root";
    }
    edit_and_judge(root, root, paths);
    if (const std::optional<fs::path> sub = first_sub_sheet(root)) {
      with_sub_sheets.push_back(p.root);
      edit_and_judge(root, *sub, paths);
    }
  }
  EXPECT_EQ(with_sub_sheets, (std::vector<std::string>{"complex_hierarchy", "flat_hierarchy", "kit-dev-coldfire-xilinx_5213",
                                                       "pic_programmer", "video"}));
}

// Sheets in the newer form (instances inside each symbol, no table): KiCad 7
// (20230121, written by hand in that form, as KiCad can no longer save it),
// the same files marked KiCad 8 (20231120), and KiCad 9 and 10's own demo.
TEST(SchOldFormats, NewerSheetEditsLandInKicadsNetlistOnTheRootAndEverySubSheetUse) {
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-kicad7-sheets-");
  const kcore::KicadPaths paths = kcore::kicad_path_context(t.path / "config", kCli10);
  struct Row {
    fs::path dir;
    const char* root;
    const char* sub;
    const char* version;  // rewrites the files' version when given
  };
  const Row rows[] = {
      {fixture("kicad7"), "kicad7", "sub", nullptr},
      {fixture("kicad7"), "kicad7", "sub", "20231120"},
      {kDemos9 / "complex_hierarchy", "complex_hierarchy", "ampli_ht", nullptr},
      {kDemos10 / "complex_hierarchy", "complex_hierarchy", "ampli_ht", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dir.string() + (r.version ? std::string(" as ") + r.version : std::string()));
    SCH_REQUIRE_PEER(r.dir);
    const fs::path copy = t.path / std::to_string(&r - rows);
    trelvo_test::copy_project(r.dir, copy);
    const fs::path root = copy / (std::string(r.root) + ".kicad_sch");
    const fs::path sub = copy / (std::string(r.sub) + ".kicad_sch");
    if (r.version)
      for (const fs::path& f : {root, sub}) {
        std::string text = read_file(f);
        const std::size_t at = text.find("(version 20230121)");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 18, std::string("(version ") + r.version + ")");
        write_file(f, text);
      }
    {
      auto sheet = kcore::read_schematic(sub);
      ASSERT_TRUE(sheet);
      EXPECT_FALSE(kcore::sheet_keeps_instance_table(sheet->doc.root));
      EXPECT_FALSE(sheet->instanceTable) << "nothing is lifted from a newer sheet";
    }
    edit_and_judge(root, root, paths);
    edit_and_judge(root, sub, paths);
  }
}

// A KiCad 6 sub-sheet read on its own shows each use's reference from the
// root's table, and a read and write without an edit changes no byte of
// either file.
TEST(SchOldFormats, Kicad6SubSheetReadsCarryEachUsesReferenceAndWriteBackUnchanged) {
  SCH_REQUIRE_PEER(kDemos6);
  trelvo_test::TempDir t("zelk-kicad6-reads-");
  const fs::path copy = writable_copy(kDemos6 / "complex_hierarchy", t.path / "complex_hierarchy");
  const fs::path root = copy / "complex_hierarchy.kicad_sch", sub = copy / "ampli_ht.kicad_sch";
  const std::string root_text = read_file(root), sub_text = read_file(sub);

  auto sheet = kcore::read_schematic(sub);
  ASSERT_TRUE(sheet) << sheet.error().message;
  ASSERT_TRUE(sheet->instanceTable);
  EXPECT_EQ(sheet->instanceTable->prefixes,
            (std::vector<std::string>{"/00000000-0000-0000-0000-00004b3a1333", "/00000000-0000-0000-0000-00004b3a13a4"}));
  const auto index = kcore::child_index_by_uuid(sheet->doc.root, "00000000-0000-0000-0000-00004b4f3641");
  ASSERT_TRUE(index);
  const kcore::SexprNode& c12 = sheet->doc.root.children[*index];
  const std::string head = "/5b9623a5-6d01-41fc-9865-e1bc779418c8";
  for (auto [path, ref] : {std::pair{"/00000000-0000-0000-0000-00004b3a1333", "C12"},
                           std::pair{"/00000000-0000-0000-0000-00004b3a13a4", "C14"}}) {
    const kcore::SexprNode* record = kcore::symbol_instance_record(c12, head + path);
    ASSERT_TRUE(record) << path;
    EXPECT_EQ(kcore::sexpr_child_value(*record, "reference"), ref);
  }

  // Pages come from the root's (sheet_instances ...), as KiCad numbers them.
  auto tree = kcore::load_sheet_tree(root);
  ASSERT_TRUE(tree) << tree.error().message;
  std::multiset<std::pair<std::string, std::string>> pages, kicad_pages;
  for (const kcore::SheetEntry& e : tree->entries) pages.emplace(e.sheet_path, e.page.value_or("none"));
  if (fs::exists(kCli10))
    for (const kcore::NetlistSheet& n : netlist_of(kCli10, root).sheets) kicad_pages.emplace(n.name, n.number);
  else
    kicad_pages = {{"/", "1"}, {"/ampli_ht_vertical/", "2"}, {"/ampli_ht_horizontal/", "3"}};
  EXPECT_EQ(pages, kicad_pages);

  auto written = kcore::write_schematic_sheet(*sheet, sub);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(sub), sub_text);
  EXPECT_EQ(read_file(root), root_text) << "an unchanged table is not written";
}

// A part the root's table does not name is read from its own fields by
// KiCad, and an edit elsewhere leaves the table without it.
TEST(SchOldFormats, Kicad6PartsMissingFromTheTableStayOut) {
  SCH_REQUIRE_PEER(kDemos6);
  trelvo_test::TempDir t("zelk-kicad6-rows-");
  const fs::path copy = writable_copy(kDemos6 / "complex_hierarchy", t.path / "complex_hierarchy");
  const fs::path root = copy / "complex_hierarchy.kicad_sch";
  std::string text = read_file(root);
  const std::string c1 = "    (path \"/00000000-0000-0000-0000-00004b03cec2\"\n      (reference \"C1\")";
  const std::size_t at = text.find(c1);
  ASSERT_NE(at, std::string::npos);
  text.erase(at, text.find("    )\n", at) + 6 - at);
  write_file(root, text);

  auto sheet = kcore::read_schematic(root);
  ASSERT_TRUE(sheet) << sheet.error().message;
  ASSERT_TRUE(kcore::set_symbol_property(sheet->doc.root, "C2", "Value", "100uF"));
  auto written = kcore::write_schematic_sheet(*sheet, root);
  ASSERT_TRUE(written) << written.error().message;
  std::string want = text;
  const std::string c2 = "(reference \"C2\") (unit 1) (value \"47uF/20V\")";
  ASSERT_NE(want.find(c2), std::string::npos);
  want.replace(want.find(c2), c2.size(), "(reference \"C2\") (unit 1) (value \"100uF\")");
  const std::string field = "(property \"Value\" \"47uF/20V\"";
  ASSERT_NE(want.find(field), std::string::npos);
  want.replace(want.find(field), field.size(), "(property \"Value\" \"100uF\"");
  EXPECT_EQ(read_file(root), want) << "the edited field and its row change, nothing else";
}

// Rename, delete, place and annotate on a KiCad 6 sub-sheet used twice:
// KiCad's netlist shows each use as the edit left it.
TEST(SchOldFormats, Kicad6SubSheetRenameDeletePlaceAndAnnotateLandOnEachUse) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos6);
  SCH_REQUIRE_PEER(kSymbols9);
  trelvo_test::TempDir t("zelk-kicad6-ops-");
  const kcore::KicadPaths paths = kcore::kicad_path_context(t.path / "config", kCli10);
  const fs::path copy = writable_copy(kDemos6 / "complex_hierarchy", t.path / "complex_hierarchy");
  const fs::path root = copy / "complex_hierarchy.kicad_sch", sub = copy / "ampli_ht.kicad_sch";
  const auto before = parts_of(netlist_of(kCli10, root));
  ASSERT_TRUE(before.count("C12") && before.count("C14") && before.count("C3") && before.count("C6"));

  kcore::PlacePartRequest place;
  place.place.libId = "Device:R";
  place.place.reference = "R?";
  place.place.x = 50.8;
  place.place.y = 50.8;
  place.place.value = "4k7";
  place.libraryPath = (kSymbols9 / "Device.kicad_sym").string();
  const std::vector<kcore::SheetOpRequest> ops{
      kcore::SetPropertyRequest{"C14", "Reference", "C40"},  // the second use only
      kcore::DeleteRequest{kcore::DeleteBy::Reference, "C3", std::nullopt},
      place, kcore::AnnotateRequest{}};
  const kcore::SheetOpsOutcome done = kcore::run_sheet_ops(sub, false, paths, ops);
  ASSERT_TRUE(done.done) << done.done.error().message;
  EXPECT_EQ(done.done->run.alsoWritten, std::vector<std::string>{kcore::to_forward_slashes(root)});

  const auto after = parts_of(netlist_of(kCli10, root));
  EXPECT_TRUE(after.count("C12")) << "the first use keeps its reference";
  EXPECT_FALSE(after.count("C14"));
  ASSERT_TRUE(after.count("C40"));
  EXPECT_EQ(std::get<5>(after.at("C40")), std::get<5>(before.at("C14")));
  EXPECT_FALSE(after.count("C3")) << "a deleted part leaves both uses";
  EXPECT_FALSE(after.count("C6"));
  std::vector<std::string> placed;
  for (const auto& [ref, p] : after)
    if (std::get<1>(p) == "4k7") placed.push_back(ref);
  ASSERT_EQ(placed.size(), 2u) << "the new part is on both uses";
  EXPECT_NE(placed[0], placed[1]) << "annotation gives each use its own number";
  for (const std::string& ref : placed) EXPECT_FALSE(before.count(ref)) << ref << " was taken";
  EXPECT_EQ(after.size(), before.size()) << "two deleted, two placed";
  EXPECT_EQ(read_file(sub).find("(instances"), std::string::npos) << "the sub-sheet stays in KiCad 6's form";
}

// Pages of a KiCad 6 design live in the root's (sheet_instances ...): a
// renumbering lands there, as KiCad's netlist shows, and nowhere else.
TEST(SchOldFormats, Kicad6PagesRenumberInTheRootsTable) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos6);
  trelvo_test::TempDir t("zelk-kicad6-pages-");
  const fs::path copy = writable_copy(kDemos6 / "video", t.path / "video");
  const fs::path root = copy / "video.kicad_sch";
  std::string text = read_file(root);
  const std::string page3 = "(path \"/00000000-0000-0000-0000-00004bf03683\" (page \"3\"))";
  const std::size_t at = text.find(page3);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, page3.size(), "(path \"/00000000-0000-0000-0000-00004bf03683\" (page \"9\"))");
  write_file(root, text);
  const auto before = bytes_below(copy);

  kcore::SheetEditSession session = [&] {
    auto s = kcore::open_sheet_edit(root);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }();
  const kcore::PageRenumbering renumbered = kcore::renumber_pages(session.context);
  EXPECT_FALSE(renumbered.renumbered.empty());
  auto saved = kcore::save_sheet_edit(session, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  auto after = bytes_below(copy);
  for (auto& [name, bytes] : after) {
    if (name == "video.kicad_sch" || name.find(".bak") != std::string::npos) continue;
    EXPECT_EQ(bytes, before.at(name)) << name << " stays as it was";
  }
  std::vector<std::string> numbers;
  for (const kcore::NetlistSheet& n : netlist_of(kCli10, root).sheets) numbers.push_back(n.number);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

// An edit a KiCad 6 sheet cannot hold is refused with the upgrade advice's
// code, and nothing is written: a new sheet symbol (its page would need the
// newer form).
TEST(SchOldFormats, Kicad6SheetRefusesWhatItsFormCannotHoldAndWritesNothing) {
  SCH_REQUIRE_PEER(kDemos6);
  trelvo_test::TempDir t("zelk-kicad6-refuse-");
  const fs::path copy = writable_copy(kDemos6 / "pic_programmer", t.path / "pic_programmer");
  const fs::path root = copy / "pic_programmer.kicad_sch";
  const auto before = bytes_below(copy);
  auto context = kcore::locate_sheet_in_hierarchy(root);
  ASSERT_TRUE(context) << context.error().message;
  auto added = kcore::add_sheet(*context, {"Extra", "extra.kicad_sch", std::pair{50.8, 50.8}, std::nullopt, false});
  ASSERT_TRUE(added) << added.error().message;
  auto saved = kcore::save_sheet_context(*context);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "sheet_format_too_old");
  EXPECT_NE(saved.error().message.find("version 20211123"), std::string::npos) << saved.error().message;
  EXPECT_EQ(bytes_below(copy), before) << "nothing written";
}

}  // namespace old_formats_test
