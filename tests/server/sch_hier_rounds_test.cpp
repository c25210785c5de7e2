// Rounds of sheet and pin edits over real HTTP, each judged by kicad-cli 10:
// its ERC before and after every edit on copies of KiCad's hierarchical
// demos and on a new KiCad 10 project, its netlist after wiring a reused
// sheet's new instance, and the part inventory against its netlist on every
// demo project. The server sees no kicad-cli, so each edit's own ERC does not
// run and the test's runs are the only ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace hier_rounds_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;
using Types = std::multiset<std::string>;

Types round_erc(const fs::path& root) {
  const kcore::CheckRun erc =
      kcore::run_check_report(trelvo_test::kCli10, kcore::CheckKind::Erc, root, {}, std::chrono::seconds(180));
  EXPECT_TRUE(erc.report) << "kicad-cli 10 could not check " << root << ": " << erc.run.stderr_text;
  Types out;
  if (erc.report)
    for (const json& v : kcore::collect_report_violations(*erc.report)) out.insert(v["type"].get<std::string>());
  return out;
}

kcore::KicadNetlist round_netlist(const fs::path& root) {
  auto parsed = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(trelvo_test::kCli10, root));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? std::move(*parsed) : kcore::KicadNetlist{};
}

// The violation types `after` holds beyond `before`, and those it lost.
std::pair<Types, Types> erc_change(const Types& before, const Types& after) {
  Types added = after, lost;
  for (const std::string& t : before) {
    auto it = added.find(t);
    if (it != added.end())
      added.erase(it);
    else
      lost.insert(t);
  }
  return {added, lost};
}

std::string joined(const Types& types) {
  std::string out;
  for (const std::string& t : types) out += (out.empty() ? "" : ", ") + t;
  return out;
}

struct SchHierRoundsServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions()
        .with_env("PATH", "/usr/sbin:/sbin:/nonexistent-zelk")
        .with_env("ProgramFiles", "/nonexistent-zelk");
  }
  static constexpr bool kWarmUp = true;
};

class SchHierRounds : public trelvo_test::SharedServerTest<SchHierRoundsServer> {
 protected:
  void SetUp() override {
    for (const fs::path& need : {trelvo_test::kCli10, trelvo_test::kDemos9 / "multichannel",
                                 trelvo_test::kDemos9 / "complex_hierarchy", trelvo_test::kDemos9 / "flat_hierarchy"})
      if (!fs::exists(need)) FAIL() << "missing KiCad peer " << need << " (run scripts/install-deps.sh)";
  }
  fs::path demo(const std::string& name, const std::string& root) {
    trelvo_test::copy_project(trelvo_test::kDemos9 / name, t_.path / name);
    return t_.path / name / (root + ".kicad_sch");
  }
  trelvo_test::TempDir t_{"zelk-hier-rounds-"};
};

// One edit of a round and what kicad-cli's ERC may say about it afterwards:
// `mayAdd` the types it may add to the round's starting state; `back` that
// the edit restores the starting state exactly; `copies` that it copies parts,
// which bring their own findings along.
struct RoundStep {
  std::string what, verb;
  json args;
  std::set<std::string> mayAdd;
  bool back = false;
  bool copies = false;
  bool erc = true;  // false: the next step's ERC judges this one too
};

// Runs the steps in order on `root`, ERC before the round and after every
// step, and answers what each step added.
void run_round(const fs::path& root, const std::vector<RoundStep>& steps,
               const std::function<json(const std::string&, const json&)>& call) {
  const Types start = round_erc(root);
  for (const RoundStep& step : steps) {
    SCOPED_TRACE(step.what);
    const json reply = call(step.verb, step.args);
    ASSERT_TRUE(reply["success"]) << reply.dump();
    if (!step.erc) continue;
    const auto [added, lost] = erc_change(start, round_erc(root));
    if (step.back) {
      EXPECT_TRUE(added.empty() && lost.empty()) << "added: " << joined(added) << "; lost: " << joined(lost);
      continue;
    }
    EXPECT_TRUE(lost.empty()) << "lost: " << joined(lost);
    for (const std::string& type : added)
      EXPECT_TRUE(step.mayAdd.count(type) || (step.copies && start.count(type))) << "unexpected ERC " << type;
  }
}

TEST_F(SchHierRounds, EachSheetVerbChangesKicadsErcOnlyAsIntended) {
  struct Demo {
    const char* dir;
    const char* root;
    const char* sheet;  // a sheet of the root that has a child file
  };
  const Demo demos[] = {{"complex_hierarchy", "complex_hierarchy", "ampli_ht_vertical"},
                        {"multichannel", "multichannel_mixer", "CH2"},
                        {"flat_hierarchy", "flat_hierarchy", "sockets"}};
  // A sheet pin whose child has no such label, and the unwired pins and
  // labels of a copied sheet, are what ERC may newly see.
  const std::set<std::string> unwired = {"hier_label_mismatch",       "pin_not_connected", "label_dangling",
                                         "unconnected_wire_endpoint", "wire_dangling",     "power_pin_not_driven",
                                         "isolated_pin_label"};
  std::vector<std::future<void>> running;
  for (const Demo& d : demos) {
    const fs::path root = demo(d.dir, d.root);
    const std::string r = root.string();
    const fs::path project = fs::path(root).replace_extension("kicad_pro");
    const std::vector<RoundStep> steps = {
        {"a pin the child has no label for",
         "kicad_sch_sheet_pins",
         {{"filePath", r}, {"sheet", d.sheet}, {"action", "add"}, {"name", "ZELK_PIN"}, {"side", "left"}},
         {"hier_label_mismatch", "pin_not_connected"}},
        {"that pin deleted",
         "kicad_sch_sheet_pins",
         {{"filePath", r}, {"sheet", d.sheet}, {"action", "delete"}, {"name", "ZELK_PIN"}},
         {},
         true},
        {"the sheet moved off its wires",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "move"}, {"sheet", d.sheet}, {"by", {0, 25.4}}},
         unwired},
        {"the sheet moved back",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "move"}, {"sheet", d.sheet}, {"by", {0, -25.4}}},
         {},
         true},
        {"the sheet renamed",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "edit"}, {"sheet", d.sheet}, {"newName", "Zelk renamed"}},
         {},
         true,
         false,
         false},
        {"the root's page and title",
         "kicad_sch_page",
         {{"filePath", r}, {"paper", "A3"}, {"title", "Zelk round"}, {"rev", "Z"}},
         {},
         true,
         false,
         false},
        {"pages renumbered", "kicad_sch_hierarchy", {{"filePath", r}, {"renumber", true}}, {}, true, false, false},
        {"a document parameter",
         "kicad_doc_params",
         {{"sheet", r}, {"set", {{"Comment3", "round"}}}},
         {},
         true,
         false,
         false},
        {"a new empty child added",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "add"}, {"name", "Zelk empty"}, {"file", "zelk_empty.kicad_sch"}},
         {},
         true},
        {"that child deleted",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "delete"}, {"sheet", "Zelk empty"}},
         {},
         true},
        {"the renamed sheet duplicated",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "duplicate"}, {"sheet", "Zelk renamed"}, {"name", "Zelk copy"}},
         unwired,
         false,
         true},
        {"the copy deleted",
         "kicad_sch_sheet",
         {{"filePath", r}, {"action", "delete"}, {"sheet", "Zelk copy"}},
         {},
         true},
    };
    running.push_back(std::async(std::launch::async, [root, steps] {
      SCOPED_TRACE(root.string());
      run_round(root, steps, &SchHierRounds::call);
    }));
  }
  for (auto& f : running) f.get();

  // KiCad still reads every design, under the new name and no other sheet.
  for (const Demo& d : demos) {
    std::set<std::string> names;
    for (const kcore::NetlistSheet& s : round_netlist(t_.path / d.dir / (std::string(d.root) + ".kicad_sch")).sheets)
      names.insert(s.name);
    EXPECT_TRUE(names.count("/Zelk renamed/")) << d.dir;
    EXPECT_FALSE(names.count("/Zelk copy/") || names.count("/Zelk empty/")) << d.dir;
  }
}

TEST_F(SchHierRounds, TheSecondInstancesWiredPinCarriesTheChildsNet) {
  const fs::path root = demo("multichannel", "multichannel_mixer");
  const json added = call("kicad_sch_sheet", {{"filePath", root.string()},
                                              {"action", "add"},
                                              {"name", "CH5"},
                                              {"file", "channel_strip.kicad_sch"},
                                              {"importPins", true}});
  ASSERT_TRUE(added["success"]) << added.dump();
  ASSERT_EQ(added["sheet"]["pinsAdded"].size(), 1u) << added.dump();
  const json pin = added["sheet"]["pinsAdded"][0];
  ASSERT_EQ(pin["name"], "OUT");
  const double x = pin["at"][0], y = pin["at"][1];
  const Types before = round_erc(root);

  // Wire the new pin on the parent side to a label of its own.
  char wired[512];
  std::snprintf(wired, sizeof wired,
                "\n\t(wire (pts (xy %.4f %.4f) (xy %.4f %.4f)) (stroke (width "
                "0) (type default)) "
                "(uuid \"7d0c2f1e-5a3b-4c6d-9e8f-0a1b2c3d4e5f\"))\n"
                "\t(label \"CH5_MIX\" (at %.4f %.4f 0) (effects (font (size "
                "1.27 1.27)) (justify left bottom)) "
                "(uuid \"7d0c2f1e-5a3b-4c6d-9e8f-0a1b2c3d4e60\"))\n",
                x, y, x + 5.08, y, x + 5.08, y);
  std::string text = read_file(root);
  const std::size_t end = text.rfind("(sheet_instances");
  ASSERT_NE(end, std::string::npos);
  text.insert(end, wired);
  write_file(root, text);

  const kcore::KicadNetlist netlist = round_netlist(root);
  std::map<std::string, std::string> sheet_of, part_of, sheet_name;
  for (const kcore::NetlistSheet& s : netlist.sheets) sheet_name[s.tstamps] = s.name;
  for (const kcore::NetlistComponent& c : netlist.components) {
    sheet_of[c.ref] = sheet_name[c.sheetpath];
    part_of[c.ref] = c.libsource + " " + c.value;
  }
  // The child's parts on the pin's net, once through CH1's pin and once
  // through the new instance's: the same parts and pins, other references.
  // KiCad names the new net after the root's label or the child's.
  auto child_side = [&](std::initializer_list<std::string> names, const std::string& sheet) {
    std::multiset<std::string> out;
    for (const kcore::NetlistNet& n : netlist.nets)
      if (std::any_of(names.begin(), names.end(), [&](const std::string& s) { return n.name == s; }))
        for (const kcore::NetlistNode& node : n.nodes)
          if (sheet_of[node.ref] == sheet) out.insert(part_of[node.ref] + " pin " + node.pin);
    return out;
  };
  const std::multiset<std::string> through_new = child_side({"/CH5_MIX", "CH5_MIX", "/CH5/OUT"}, "/CH5/");
  EXPECT_FALSE(through_new.empty()) << "the label's net reaches into the new instance";
  EXPECT_EQ(through_new, child_side({"/CH1/OUT"}, "/CH1/"));
  std::set<std::string> refs;
  for (const kcore::NetlistComponent& c : netlist.components) EXPECT_TRUE(refs.insert(c.ref).second) << c.ref;
  // The new label reaches one part pin (the child's end of the net): that is
  // all ERC may add.
  const auto [more, fewer] = erc_change(before, round_erc(root));
  for (const std::string& type : more) EXPECT_EQ(type, "isolated_pin_label");
}

TEST_F(SchHierRounds, SheetAndPinVerbsOnANewKicad10Project) {
  const fs::path root = t_.path / "k10" / "k10.kicad_sch";
  const fs::path project = t_.path / "k10" / "k10.kicad_pro";
  const std::string r = root.string();
  ASSERT_TRUE(call("kicad_sch_create", {{"projectPath", project.string()}, {"createProject", true}})["success"]);
  const json child = call(
      "kicad_sch_sheet",
      {{"filePath", r}, {"action", "add"}, {"name", "Power"}, {"file", "power.kicad_sch"}, {"size", {30.48, 20.32}}});
  ASSERT_TRUE(child["success"]) << child.dump();
  const fs::path power = t_.path / "k10" / "power.kicad_sch";
  ASSERT_TRUE(fs::exists(power));
  EXPECT_NE(read_file(power).find("(version 2026"), std::string::npos) << "a new child is a KiCad 10 sheet";
  EXPECT_TRUE(round_erc(root).empty()) << "an empty child passes ERC";

  // Two hierarchical labels inside, tied together by a wire so the child's
  // side is complete: the parent's pins are then the only open ends.
  std::string text = read_file(power);
  text.insert(text.rfind(')'),
              "\t(hierarchical_label \"VIN\" (shape input) (at 50.8 50.8 180) (effects "
              "(font (size 1.27 1.27)) "
              "(justify right)) (uuid \"1b3f0a9e-2c4d-4e5f-8a7b-6c5d4e3f2a10\"))\n"
              "\t(hierarchical_label \"VOUT\" (shape output) (at 76.2 50.8 0) (effects "
              "(font (size 1.27 1.27)) "
              "(justify left)) (uuid \"1b3f0a9e-2c4d-4e5f-8a7b-6c5d4e3f2a11\"))\n"
              "\t(wire (pts (xy 50.8 50.8) (xy 76.2 50.8)) (stroke (width 0) (type "
              "default)) "
              "(uuid \"1b3f0a9e-2c4d-4e5f-8a7b-6c5d4e3f2a12\"))\n");
  write_file(power, text);
  const Types labels_only = round_erc(root);
  EXPECT_TRUE(labels_only.count("hier_label_mismatch")) << "labels without pins: " << joined(labels_only);

  const json imported = call("kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Power"}, {"import", true}});
  ASSERT_TRUE(imported["success"]) << imported.dump();
  std::map<std::string, std::string> sides;
  const json listed = call("kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Power"}});
  for (const json& p : listed["pins"]) sides[p["name"]] = p["side"];
  EXPECT_EQ(sides, (std::map<std::string, std::string>{{"VIN", "left"}, {"VOUT", "right"}}));
  EXPECT_TRUE(call("kicad_sch_sheet_pins", {{"filePath", r}, {"validate", true}})["ok"]);
  const Types pinned = round_erc(root);
  EXPECT_FALSE(pinned.count("hier_label_mismatch")) << joined(pinned);

  // A renamed pin no longer matches its label: validate and ERC both say so;
  // renaming it back mends both.
  ASSERT_TRUE(call(
      "kicad_sch_sheet_pins",
      {{"filePath", r}, {"sheet", "Power"}, {"action", "edit"}, {"name", "VOUT"}, {"newName", "VOUT2"}})["success"]);
  EXPECT_FALSE(call("kicad_sch_sheet_pins", {{"filePath", r}, {"validate", true}})["ok"]);
  EXPECT_TRUE(round_erc(root).count("hier_label_mismatch"));
  ASSERT_TRUE(call("kicad_sch_sheet_pins", {{"filePath", r},
                                            {"sheet", "Power"},
                                            {"action", "edit"},
                                            {"name", "VOUT2"},
                                            {"newName", "VOUT"},
                                            {"side", "bottom"}})["success"]);
  EXPECT_EQ(round_erc(root), pinned);

  // Moved, copied, the copy renamed: KiCad's sheet list follows, and the copy
  // has the same pins.
  ASSERT_TRUE(call("kicad_sch_sheet",
                   {{"filePath", r}, {"action", "move"}, {"sheet", "Power"}, {"to", {101.6, 63.5}}})["success"]);
  const json copy = call("kicad_sch_sheet", {{"filePath", r}, {"action", "duplicate"}, {"sheet", "Power"}});
  ASSERT_TRUE(copy["success"]) << copy.dump();
  const std::string copy_name = copy["sheet"]["name"];
  ASSERT_TRUE(call("kicad_sch_sheet",
                   {{"filePath", r}, {"action", "edit"}, {"sheet", copy_name}, {"newName", "Power B"}})["success"]);
  std::set<std::string> pages;
  for (const kcore::NetlistSheet& s : round_netlist(root).sheets) pages.insert(s.number + " " + s.name);
  EXPECT_EQ(pages, (std::set<std::string>{"1 /", "2 /Power/", "3 /Power B/"}));
  std::set<std::string> copied;
  const json copied_pins = call("kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Power B"}});
  for (const json& p : copied_pins["pins"]) copied.insert(p["name"].get<std::string>());
  EXPECT_EQ(copied, (std::set<std::string>{"VIN", "VOUT"}));
  // The copy's pins are unwired; its child brings its own findings along.
  const auto [more, fewer] = erc_change(pinned, round_erc(root));
  for (const std::string& type : more)
    EXPECT_TRUE(type == "pin_not_connected" || type == "label_dangling" || pinned.count(type)) << type;

  ASSERT_TRUE(call("kicad_sch_sheet", {{"filePath", r}, {"action", "delete"}, {"sheet", "Power B"}})["success"]);
  ASSERT_TRUE(call("kicad_sch_sheet_pins",
                   {{"filePath", r}, {"sheet", "Power"}, {"action", "delete"}, {"name", "VIN"}})["success"]);
  const json check = call("kicad_sch_sheet_pins", {{"filePath", r}, {"validate", true}});
  EXPECT_FALSE(check["ok"]) << check.dump();
  EXPECT_TRUE(round_erc(root).count("hier_label_mismatch"));
  std::set<std::string> left;
  for (const kcore::NetlistSheet& s : round_netlist(root).sheets) left.insert(s.name);
  EXPECT_EQ(left, (std::set<std::string>{"/", "/Power/"}));
}

// Every project folder's root sheet below the KiCad 9 demos.
std::vector<fs::path> demo_roots() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(trelvo_test::kDemos9))
    if (e.path().extension() == ".kicad_pro")
      if (fs::path sch = fs::path(e.path()).replace_extension("kicad_sch"); fs::exists(sch)) out.push_back(sch);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SchHierRounds, TheInventoryIsWhatKicadsNetlistListsOnEveryDemo) {
  const std::vector<fs::path> roots = demo_roots();
  ASSERT_GE(roots.size(), 20u) << "KiCad's demo projects";
  // Exports run a few at a time; later tests of the run reuse them.
  std::map<fs::path, kcore::KicadNetlist> netlists;
  for (std::size_t at = 0; at < roots.size(); at += 3) {
    std::vector<std::future<kcore::KicadNetlist>> batch;
    for (std::size_t k = at; k < std::min(roots.size(), at + 3); ++k)
      batch.push_back(std::async(std::launch::async, [&, k] { return round_netlist(roots[k]); }));
    for (std::size_t k = at; k < std::min(roots.size(), at + 3); ++k) netlists[roots[k]] = batch[k - at].get();
  }
  for (const fs::path& root : roots) {
    SCOPED_TRACE(root.string());
    const json inventory =
        call("kicad_part_parameters", {{"projectPath", fs::path(root).replace_extension("kicad_pro").string()}});
    ASSERT_TRUE(inventory["success"]) << inventory.dump();
    // What KiCad lists per part: Reference, Value and every field, the
    // standard ones even when empty.
    std::map<std::string, std::size_t> listed, listed_with_text;
    std::map<std::string, std::string> footprints;
    std::size_t parts = 0;
    for (const kcore::NetlistComponent& c : netlists[root].components) {
      if (c.ref.starts_with("#")) continue;
      ++parts;
      ++listed["Reference"];
      ++listed_with_text["Reference"];
      ++listed["Value"];
      listed_with_text["Value"] += c.value.empty() ? 0 : 1;
      for (const auto& [name, value] : c.fields) {
        ++listed[name];
        listed_with_text[name] += kcore::trim_ws(value).empty() ? 0 : 1;
        if (name == "Footprint") footprints[c.ref] = kcore::trim_ws(value);
      }
    }
    EXPECT_EQ(inventory["parts"], parts);
    std::set<std::string> names;
    for (const auto& [name, count] : inventory["parameters"].items()) {
      names.insert(name);
      const std::size_t ours = count.get<std::size_t>();
      if (name == "Footprint" || name == "Datasheet" || name == "Description" || name == "Value") {
        EXPECT_LE(listed_with_text[name], ours) << name;
        EXPECT_LE(ours, listed[name]) << name;
      } else {
        EXPECT_EQ(ours, listed[name]) << name;
      }
    }
    for (const auto& [name, count] : listed)
      if (name != "Footprint" && name != "Datasheet" && name != "Description") {
        EXPECT_TRUE(names.count(name)) << "KiCad lists " << name << " on " << count << " part(s)";
      }
    // One parameter's values, part by part.
    const json values =
        call("kicad_part_parameters",
             {{"projectPath", fs::path(root).replace_extension("kicad_pro").string()}, {"name", "Footprint"}});
    for (const json& v : values["values"]) {
      const std::string shown = kcore::trim_ws(v["value"].get<std::string>());
      EXPECT_EQ(shown == "~" ? "" : shown, footprints[v["designator"]]) << v.dump();
    }
  }
}

}  // namespace hier_rounds_test
