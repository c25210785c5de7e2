// The sheet tree, page renumbering, the part inventory, field write-back and
// project text variables against what KiCad itself makes of the demo
// projects: kicad-cli's kicadxml netlist is the judge.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/project/text_variables.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/part_params.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "tests/core/sch_test_helpers.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/files.h"

namespace hier_demos_test {

namespace fs = std::filesystem;
using namespace sch_test;
using trelvo_test::kCli10;
using trelvo_test::kDemos10;
using trelvo_test::kDemos9;
using nlohmann::json;

struct HierDemo {
  fs::path dir;
  const char* root;
};
// Hierarchies of both kinds (a file used twice, nested sheets, flat pages)
// in both formats.
const HierDemo kHierDemos[] = {{kDemos9 / "complex_hierarchy", "complex_hierarchy"},
                               {kDemos9 / "multichannel", "multichannel_mixer"},
                               {kDemos9 / "flat_hierarchy", "flat_hierarchy"},
                               {kDemos10 / "complex_hierarchy", "complex_hierarchy"},
                               {kDemos10 / "multichannel", "multichannel_mixer"}};

kcore::KicadNetlist netlist_of(const fs::path& root) {
  auto parsed = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(kCli10, root));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? std::move(*parsed) : kcore::KicadNetlist{};
}

// (page, readable path, uuid path below the root) of every sheet instance.
using SheetRow = std::tuple<std::string, std::string, std::string>;

std::multiset<SheetRow> tree_rows(const kcore::SheetTree& tree) {
  std::multiset<SheetRow> out;
  for (const kcore::SheetEntry& e : tree.entries) {
    const std::size_t cut = e.path.find('/', 1);
    const std::string below = cut == std::string::npos ? "/" : e.path.substr(cut) + "/";
    out.emplace(e.page.value_or(""), e.sheet_path, below);
  }
  return out;
}

std::multiset<SheetRow> netlist_rows(const kcore::KicadNetlist& netlist) {
  std::multiset<SheetRow> out;
  for (const kcore::NetlistSheet& s : netlist.sheets) out.emplace(s.number, s.name, s.tstamps);
  return out;
}

TEST(SchHierOnDemos, TreeAndRenumberingAgreeWithKicadsSheetList) {
  SCH_REQUIRE_PEER(kCli10);
  trelvo_test::TempDir t("zelk-hier-demos-");
  for (const HierDemo& d : kHierDemos) {
    SCOPED_TRACE(d.dir);
    SCH_REQUIRE_PEER(d.dir);
    const fs::path copy = t.path / (std::to_string(&d - kHierDemos) + "-" + d.dir.filename().string());
    trelvo_test::copy_project(d.dir, copy);
    const fs::path root = copy / (std::string(d.root) + ".kicad_sch");
    auto tree = kcore::load_sheet_tree(root);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree_rows(*tree), netlist_rows(netlist_of(root)));

    // Shuffle the pages, then renumber: KiCad reads 1..N depth first.
    auto session = kcore::open_sheet_edit(root);
    ASSERT_TRUE(session) << session.error().message;
    kcore::SheetContext& ctx = session->context;
    for (std::size_t i = 1; i < ctx.tree.entries.size(); ++i) ctx.tree.entries[i].page = "9" + std::to_string(i);
    const kcore::PageRenumbering plan = kcore::renumber_pages(ctx);
    EXPECT_TRUE(plan.problems.empty());
    ASSERT_TRUE(kcore::save_sheet_edit(*session, std::nullopt));
    session->locks.clear();
    auto again = kcore::load_sheet_tree(root);
    ASSERT_TRUE(again);
    std::vector<std::size_t> order;
    kcore::collect_subtree(*again, 0, order);
    std::multiset<SheetRow> expected;
    for (std::size_t n = 0; n < order.size(); ++n) {
      kcore::SheetEntry e = again->entries[order[n]];
      EXPECT_EQ(e.page, std::to_string(n + 1)) << e.sheet_path;
      e.page = std::to_string(n + 1);
      kcore::SheetTree one;
      one.entries.push_back(e);
      expected.insert(*tree_rows(one).begin());
    }
    EXPECT_EQ(netlist_rows(netlist_of(root)), expected);
    // The pages were right already: a second renumbering changes nothing.
    auto third = kcore::open_sheet_edit(root);
    ASSERT_TRUE(third);
    EXPECT_TRUE(kcore::renumber_pages(third->context).renumbered.empty());
    EXPECT_TRUE(third->context.tree.changed.empty());
  }
}

TEST(SchHierOnDemos, PartInventoryIsWhatKicadsNetlistLists) {
  SCH_REQUIRE_PEER(kCli10);
  for (const HierDemo& d : kHierDemos) {
    SCOPED_TRACE(d.dir);
    SCH_REQUIRE_PEER(d.dir);
    const fs::path root = d.dir / (std::string(d.root) + ".kicad_sch");
    auto tree = kcore::load_sheet_tree(root);
    ASSERT_TRUE(tree) << tree.error().message;
    const kcore::PartTable table = kcore::part_table(*tree);
    const kcore::KicadNetlist netlist = netlist_of(root);
    std::set<std::string> listed;
    for (const kcore::NetlistComponent& c : netlist.components) {
      if (c.ref.starts_with("#")) continue;
      listed.insert(c.ref);
      auto it = table.find(c.ref);
      ASSERT_NE(it, table.end()) << c.ref;
      const auto& params = it->second.params;
      EXPECT_EQ(params.at("Reference"), c.ref);
      EXPECT_EQ(params.count("Value") ? params.at("Value") : "", c.value) << c.ref;
      // KiCad lists every field but Reference and Value, the empty
      // Footprint, Datasheet and Description included.
      std::map<std::string, std::string> kicad;
      for (const auto& [name, value] : c.fields) kicad[name] = kcore::trim_ws(value);
      // KiCad writes the "~" of an empty datasheet as nothing; the inventory
      // keeps the file's text. Both are read trimmed here.
      std::map<std::string, std::string> ours;
      for (const auto& [name, value] : params)
        if (name != "Reference" && name != "Value") {
          const std::string shown = kcore::trim_ws(value);
          ours[name] = shown == "~" ? "" : shown;
        }
      for (const char* standard : {"Footprint", "Datasheet", "Description"})
        if (!ours.count(standard) && kicad.count(standard) && kicad[standard].empty()) kicad.erase(standard);
      EXPECT_EQ(ours, kicad) << c.ref;
    }
    std::set<std::string> ours;
    for (const auto& [designator, record] : table) ours.insert(designator);
    EXPECT_EQ(ours, listed);
  }
}

TEST(SchHierOnDemos, WrittenFieldsReachEveryUseOfTheirPart) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos10 / "multichannel");
  trelvo_test::TempDir t("zelk-part-params-");
  const fs::path root = copy_demo(kDemos10 / "multichannel", t.path) / "multichannel_mixer.kicad_sch";
  auto tree = kcore::load_sheet_tree(root);
  ASSERT_TRUE(tree);
  const kcore::PartTable table = kcore::part_table(*tree);
  // One part on the root and one inside the channel strip, used four times.
  std::string on_root, in_channel;
  for (const auto& [designator, record] : table) {
    if (on_root.empty() && record.sheet.ends_with("multichannel_mixer.kicad_sch")) on_root = designator;
    if (in_channel.empty() && record.sheet.ends_with("channel_strip.kicad_sch")) in_channel = designator;
  }
  ASSERT_FALSE(on_root.empty());
  ASSERT_FALSE(in_channel.empty());
  const kcore::ParameterWrite write =
      kcore::set_part_parameters(*tree, {on_root, in_channel, "ZZ999"}, {{"MPN", "ZELK-1"}, {"Value", "4k7"}});
  EXPECT_EQ(write.not_found, std::vector<std::string>{"ZZ999"});
  EXPECT_EQ(write.found, 2u);
  ASSERT_EQ(write.changes.size(), 4u);
  EXPECT_FALSE(write.changes[0].previous) << "MPN is new";
  EXPECT_TRUE(write.changes[1].previous) << "Value was there";
  const kcore::ParameterChange& shared = write.changes[2];
  EXPECT_EQ(shared.designator, in_channel);
  EXPECT_FALSE(shared.shared_with.empty()) << "the channel strip is used more than once";
  EXPECT_EQ(tree->changed.size(), 2u);

  std::vector<kcore::PlannedSheetFile> plan;
  for (std::size_t f : tree->changed)
    plan.push_back({tree->files[f].path, kcore::sexpr_to_text(tree->files[f].sheet.doc),
                    tree->files[f].sheet.readText});
  ASSERT_TRUE(kcore::write_sheet_files(plan));
  const kcore::KicadNetlist netlist = netlist_of(root);
  std::set<std::string> carrying;
  for (const kcore::NetlistComponent& c : netlist.components)
    for (const auto& [name, value] : c.fields)
      if (name == "MPN" && value == "ZELK-1") {
        carrying.insert(c.ref);
        EXPECT_EQ(c.value, "4k7") << c.ref;
      }
  std::set<std::string> expected{on_root, in_channel};
  expected.insert(shared.shared_with.begin(), shared.shared_with.end());
  EXPECT_EQ(carrying, expected);
}

// A written sheet counts once it reads back from disk: bytes that are not
// UTF-8 there refuse the write, and the sheet and its .bak are put back; a
// good one is on disk as planned.
TEST(SchHierOnDemos, AWrittenSheetCountsOnlyWhenItReadsBack) {
  SCH_REQUIRE_PEER(kDemos10 / "ecc83");
  trelvo_test::TempDir t("zelk-read-back-");
  const fs::path sheet = copy_demo(kDemos10 / "ecc83", t.path) / "ecc83-pp.kicad_sch";
  const std::string original = read_file(sheet);
  write_file(sheet.string() + ".bak", "older\n");
  const std::size_t at = original.find("(property \"Value\" \"");
  ASSERT_NE(at, std::string::npos);
  std::string broken = original;
  broken.insert(at + 19, "\xff");
  const auto refused = kcore::write_sheet_files({{sheet, broken, original}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "write_verification_failed") << refused.error().message;
  EXPECT_EQ(read_file(sheet), original);
  EXPECT_EQ(read_file(sheet.string() + ".bak"), "older\n");
  std::string good = original;
  good.insert(at + 19, "Z");
  const auto written = kcore::write_sheet_files({{sheet, good, original}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(sheet), good);
  EXPECT_EQ(read_file(sheet.string() + ".bak"), original);
}

// The text of a project file with its "text_variables" object cut out.
std::string without_text_variables(const std::string& text) {
  const std::size_t at = text.find("\"text_variables\"");
  if (at == std::string::npos) return text;
  std::size_t open = text.find('{', at), depth = 0, end = open;
  for (; end < text.size(); ++end) {
    if (text[end] == '{') ++depth;
    if (text[end] == '}' && --depth == 0) break;
  }
  return text.substr(0, at) + text.substr(end + 1);
}

TEST(SchHierOnDemos, TextVariablesChangeOnlyTheirObject) {
  trelvo_test::TempDir t("zelk-text-vars-");
  for (const HierDemo& d : kHierDemos) {
    SCOPED_TRACE(d.dir);
    SCH_REQUIRE_PEER(d.dir);
    const fs::path dir = t.path / (std::to_string(&d - kHierDemos) + "-" + d.dir.filename().string());
    trelvo_test::copy_project(d.dir, dir);
    const fs::path sheet = dir / (std::string(d.root) + ".kicad_sch");
    auto project = kcore::project_file_for_sheet(sheet);
    ASSERT_TRUE(project && *project) << "the demo's own .kicad_pro";
    EXPECT_EQ((*project)->filename(), std::string(d.root) + ".kicad_pro");
    const std::string before = read_file(**project);
    // No KiCad runs here: any lock a demo carries holds nothing.
    const kcore::KicadProcessProbe none = [] {
      kplat::KicadProcesses p;
      p.running = kplat::KicadRunning::no;
      return p;
    };
    auto planned = kcore::set_text_variables(**project, {{"DrawnBy", "zelk"}, {"Rev2", "C"}}, true, false, none);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->variables.at("DrawnBy"), "zelk") << "a dry run shows the plan";
    EXPECT_EQ(read_file(**project), before) << "and writes nothing";
    auto change = kcore::set_text_variables(**project, {{"DrawnBy", "zelk"}, {"Rev2", "C"}}, false, false, none);
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(change->stored, (std::vector<std::string>{"DrawnBy", "Rev2"}));
    EXPECT_EQ(change->variables.at("DrawnBy"), "zelk");
    const std::string after = read_file(**project);
    EXPECT_EQ(without_text_variables(after), without_text_variables(before));
    EXPECT_EQ(json::parse(after)["text_variables"]["Rev2"], "C");
  }

  // Which project a sheet belongs to, and files that are never written.
  const fs::path dir = t.path / "several";
  fs::create_directories(dir);
  write_file(dir / "a.kicad_pro", "{}\n");
  write_file(dir / "b.kicad_pro", "{}\n");
  write_file(dir / "x.kicad_sch", "(kicad_sch)\n");
  auto ambiguous = kcore::project_file_for_sheet(dir / "x.kicad_sch");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, "ambiguous_project");
  write_file(dir / "x.kicad_pro", "{ not json");
  auto named = kcore::project_file_for_sheet(dir / "x.kicad_sch");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->filename(), "x.kicad_pro");
  auto broken = kcore::set_text_variables(**named, {{"A", "1"}}, false, true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "project_unparsable");
  EXPECT_EQ(read_file(dir / "x.kicad_pro"), "{ not json");
  EXPECT_FALSE(fs::exists(dir / "x.kicad_pro.zelk-bak"));
}

}  // namespace hier_demos_test
