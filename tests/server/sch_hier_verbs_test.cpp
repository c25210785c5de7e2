// The sheet and hierarchy verbs over real HTTP on copies of KiCad's demo
// projects and on a new KiCad 10 project, with kicad-cli 10's netlist, ERC
// and SVG plot as the judges. One server for the suite; its only kicad-cli
// logs each run and hands over to KiCad 10's.
#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/netlist.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace hier_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;

const fs::path kHierShim = "/var/cache/kicad-trelvo/bin/kicad-cli";

// Every file below a folder with its bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  return out;
}

kcore::KicadNetlist hier_netlist(const fs::path& root) {
  auto parsed = kcore::parse_kicadxml_netlist(trelvo_test::kicad_netlist_export(kHierShim, root));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? std::move(*parsed) : kcore::KicadNetlist{};
}

std::multiset<std::string> erc_types(const fs::path& root) {
  const kcore::CheckRun erc = kcore::run_check_report(kHierShim, kcore::CheckKind::Erc, root, {}, std::chrono::seconds(120));
  EXPECT_TRUE(erc.report) << erc.run.stderr_text;
  std::multiset<std::string> out;
  if (erc.report)
    for (const json& v : kcore::collect_report_violations(*erc.report)) out.insert(v["type"].get<std::string>());
  return out;
}

class SchHierVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = trelvo_test::make_temp_dir("zelk-hier-tools-");
    log_ = tools_ / "runs.log";
    write_file(log_, "");
    write_file(tools_ / "kicad-cli", "#!/bin/sh\necho \"$*\" >> '" + log_.string() +
                                         "'\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + kHierShim.string() + " \"$@\"\n");
    fs::permissions(tools_ / "kicad-cli", fs::perms::owner_all);
    server_ = new trelvo_test::ServerProcess(trelvo_test::ServerOptions()
                                                 .with_env("PATH", tools_.string())
                                                 .with_env("ProgramFiles", "/nonexistent-zelk"));
    trelvo_test::post_command(server_->port(), {{"command", "describe"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(tools_);
  }
  void SetUp() override {
    for (const fs::path& need : {kHierShim, trelvo_test::kDemos9 / "multichannel", trelvo_test::kDemos9 / "complex_hierarchy",
                                 trelvo_test::kDemos9 / "flat_hierarchy"})
      if (!fs::exists(need)) FAIL() << "missing KiCad peer " << need << " (run scripts/install-deps.sh)";
  }
  static json call(const std::string& verb, const json& args) {
    const trelvo_test::HttpResult r = trelvo_test::post_command(server_->port(), {{"command", verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // A private copy of a KiCad 9 demo; its root sheet.
  fs::path demo(const std::string& name, const std::string& root) {
    trelvo_test::copy_project(trelvo_test::kDemos9 / name, t_.path / name);
    return t_.path / name / (root + ".kicad_sch");
  }
  // kicad-cli runs other than version queries since the last call.
  static std::size_t cli_runs_since(std::size_t& seen) {
    std::size_t n = 0;
    for (const std::string& line : kcore::split_lines(read_file(log_)))
      if (!line.empty() && line.rfind("version", 0) != 0) ++n;
    const std::size_t out = n - seen;
    seen = n;
    return out;
  }
  trelvo_test::TempDir t_{"zelk-hier-verbs-"};
  static inline trelvo_test::ServerProcess* server_ = nullptr;
  static inline fs::path tools_, log_;
};

TEST_F(SchHierVerbs, HierarchyIsKicadsSheetListAndRenumberingGoesDepthFirst) {
  const std::pair<const char*, const char*> demos[] = {
      {"complex_hierarchy", "complex_hierarchy"}, {"multichannel", "multichannel_mixer"}, {"flat_hierarchy", "flat_hierarchy"}};
  for (const auto& [name, root_name] : demos) {
    SCOPED_TRACE(name);
    const fs::path root = demo(name, root_name);
    const fs::path project = fs::path(root).replace_extension("kicad_pro");
    // Give the pages in the reverse order, so renumbering has work to do.
    std::string text = read_file(root);
    std::vector<std::string> pages;
    static const std::regex page_re("\\(page \"([0-9]+)\"\\)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), page_re); it != std::sregex_iterator(); ++it)
      pages.push_back((*it)[1]);
    std::string swapped;
    std::size_t k = pages.size();
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), page_re); it != std::sregex_iterator(); ++it) {
      swapped += text.substr(last, it->position() - last) + "(page \"" + pages[--k] + "\")";
      last = it->position() + it->length();
    }
    write_file(root, swapped + text.substr(last));

    const json tree = call("kicad_sch_hierarchy", {{"projectPath", project.string()}});
    ASSERT_TRUE(tree["success"]) << tree.dump();
    std::multiset<std::tuple<std::string, std::string>> ours, kicad;
    std::function<void(const json&)> walk = [&](const json& node) {
      ours.emplace(node["page"].is_string() ? node["page"].get<std::string>() : "", node["sheetPath"].get<std::string>());
      for (const json& child : node["sheets"]) walk(child);
    };
    walk(tree["tree"]);
    for (const kcore::NetlistSheet& s : hier_netlist(root).sheets) kicad.emplace(s.number, s.name);
    EXPECT_EQ(ours, kicad);
    EXPECT_EQ(tree["sheetCount"], ours.size());

    const auto before = tree_bytes(t_.path / name);
    const json plan = call("kicad_sch_hierarchy", {{"filePath", root.string()}, {"renumber", true}, {"dryRun", true}});
    ASSERT_TRUE(plan["success"]) << plan.dump();
    EXPECT_TRUE(plan["dryRun"]);
    EXPECT_FALSE(plan.contains("reloadHint"));
    EXPECT_EQ(tree_bytes(t_.path / name), before) << "a dry run writes nothing";
    const json done = call("kicad_sch_hierarchy", {{"filePath", root.string()}, {"renumber", true}});
    ASSERT_TRUE(done["success"]) << done.dump();
    EXPECT_EQ(done["renumbered"], plan["renumbered"]);
    // Depth first: the order of the reply's tree.
    std::vector<std::string> order;
    std::function<void(const json&)> visit = [&](const json& node) {
      order.push_back(node["sheetPath"]);
      for (const json& child : node["sheets"]) visit(child);
    };
    visit(done["tree"]);
    std::map<std::string, std::string> page_of;
    for (const kcore::NetlistSheet& s : hier_netlist(root).sheets) page_of[s.name] = s.number;
    for (std::size_t n = 0; n < order.size(); ++n) EXPECT_EQ(page_of[order[n]], std::to_string(n + 1)) << order[n];
    EXPECT_TRUE(done["duplicatePages"].empty());
  }
}

TEST_F(SchHierVerbs, ASecondInstanceWithImportedPinsAndADeletedPin) {
  const fs::path root = demo("multichannel", "multichannel_mixer");
  const std::multiset<std::string> erc_before = erc_types(root);
  std::size_t seen = 0;
  cli_runs_since(seen);
  const json added = call("kicad_sch_sheet", {{"filePath", root.string()}, {"action", "add"}, {"name", "CH5"},
                                              {"file", "channel_strip.kicad_sch"}, {"importPins", true}});
  ASSERT_TRUE(added["success"]) << added.dump();
  EXPECT_EQ(cli_runs_since(seen), 1u) << "one ERC after the last write";
  EXPECT_TRUE(added["files"]["erc"]["ran"]) << added["files"].dump();
  ASSERT_EQ(added["sheet"]["pinsAdded"].size(), 1u);
  EXPECT_EQ(added["sheet"]["pinsAdded"][0]["name"], "OUT");
  EXPECT_EQ(added["files"]["changed"].size(), 2u) << "the root and the child's new instances";

  const kcore::KicadNetlist netlist = hier_netlist(root);
  std::set<std::string> sheet_names, refs;
  std::map<std::string, std::string> name_of_path;  // a part's sheetpath is the uuid path
  std::map<std::string, int> per_sheet;
  for (const kcore::NetlistSheet& s : netlist.sheets) {
    sheet_names.insert(s.name);
    name_of_path[s.tstamps] = s.name;
  }
  EXPECT_TRUE(sheet_names.count("/CH5/"));
  for (const kcore::NetlistComponent& c : netlist.components) {
    EXPECT_TRUE(refs.insert(c.ref).second) << "unique " << c.ref;
    EXPECT_EQ(c.ref.find('?'), std::string::npos) << c.ref;
    ++per_sheet[name_of_path[c.sheetpath]];
  }
  EXPECT_GT(per_sheet["/CH1/"], 0);
  EXPECT_EQ(per_sheet["/CH5/"], per_sheet["/CH1/"]) << "the child's parts under the new path too";
  // The new pin is not wired: that is all ERC may add.
  std::multiset<std::string> erc_after = erc_types(root);
  for (const std::string& type : erc_before) {
    auto it = erc_after.find(type);
    if (it != erc_after.end()) erc_after.erase(it);
  }
  for (const std::string& type : erc_after) EXPECT_TRUE(type == "pin_not_connected" || type == "label_dangling" ||
                                                        type == "unconnected_wire_endpoint" || type == "power_pin_not_driven")
      << type;

  // Importing again finds every label pinned; a dry-run edit writes nothing.
  const json again = call("kicad_sch_sheet_pins", {{"filePath", root.string()}, {"sheet", "CH5"}, {"import", true}});
  ASSERT_TRUE(again["success"]) << again.dump();
  EXPECT_EQ(again["output"], "Every hierarchical label already has a pin; nothing written");
  EXPECT_TRUE(again["files"]["wouldWrite"].empty());
  EXPECT_TRUE(again["reloadHint"].is_null());
  const std::string text_before = read_file(root);
  const json planned = call("kicad_sch_sheet_pins", {{"filePath", root.string()}, {"sheet", "CH5"}, {"action", "edit"},
                                                     {"name", "OUT"}, {"side", "top"}, {"dryRun", true}});
  ASSERT_TRUE(planned["success"]) << planned.dump();
  EXPECT_EQ(planned["output"].get<std::string>().rfind("Dry run: ", 0), 0u);
  EXPECT_EQ(planned["files"]["wouldWrite"][0]["path"], kcore::to_forward_slashes(root));
  EXPECT_EQ(read_file(root), text_before);
  const json listed = call("kicad_sch_sheet_pins", {{"filePath", root.string()}, {"sheet", "CH5"}});
  ASSERT_EQ(listed["pins"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["pins"][0]["side"], "right");

  // A pin the child's label still needs: validate says so before ERC does.
  const json gone = call("kicad_sch_sheet_pins", {{"filePath", root.string()}, {"sheet", "CH1"}, {"action", "delete"}, {"name", "OUT"}});
  ASSERT_TRUE(gone["success"]) << gone.dump();
  const json check = call("kicad_sch_sheet_pins", {{"filePath", root.string()}, {"validate", true}});
  ASSERT_TRUE(check["success"]) << check.dump();
  EXPECT_FALSE(check["ok"]);
  bool ch1_missing = false;
  for (const json& s : check["sheets"])
    if (s["sheet"] == "CH1") ch1_missing = s["labelsWithoutPin"].size() == 1 && s["labelsWithoutPin"][0]["name"] == "OUT";
  EXPECT_TRUE(ch1_missing) << check.dump();
  EXPECT_TRUE(erc_types(root).count("hier_label_mismatch"));
}

TEST_F(SchHierVerbs, PageAndDocumentParametersShowInKicadsPlot) {
  const fs::path sheet = t_.path / "fresh" / "fresh.kicad_sch";
  const json made = call("kicad_sch_create", {{"filePath", sheet.string()}, {"createProject", true}});
  ASSERT_TRUE(made["success"]) << made.dump();
  const fs::path project = t_.path / "fresh" / "fresh.kicad_pro";
  const std::string project_before = read_file(project);

  const json page = call("kicad_sch_page", {{"filePath", sheet.string()}, {"paper", "A3"}, {"title", "Zelk board"},
                                            {"comments", {{"2", "second line"}}}});
  ASSERT_TRUE(page["success"]) << page.dump();
  EXPECT_EQ(page["changes"][0], "paper A4 landscape (297 x 210 mm) -> A3 landscape (420 x 297 mm)");
  EXPECT_TRUE(fs::exists(sheet.string() + ".bak"));
  const json again = call("kicad_sch_page", {{"filePath", sheet.string()}, {"paper", "a3"}});
  EXPECT_EQ(again["output"], "Page already as asked; nothing written");

  const json doc = call("kicad_doc_params", {{"sheet", sheet.string()},
                                             {"set", {{"Rev", "C"}, {"DrawnBy", "Tovi Zelk"}, {"Comment1", "By ${DrawnBy}"}}}});
  ASSERT_TRUE(doc["success"]) << doc.dump();
  EXPECT_EQ(doc["textVariables"], json::array({"DrawnBy"}));
  EXPECT_EQ(doc["parameters"]["Revision"], "C");
  EXPECT_EQ(doc["parameters"]["DrawnBy"], "Tovi Zelk");
  EXPECT_EQ(doc["set"], 3);
  // The project file changes inside text_variables only.
  json before = json::parse(project_before), after = json::parse(read_file(project));
  EXPECT_EQ(after["text_variables"]["DrawnBy"], "Tovi Zelk");
  after.erase("text_variables");
  before.erase("text_variables");
  EXPECT_EQ(after, before);

  // KiCad's own plot: the A3 frame and the texts, ${DrawnBy} resolved.
  const fs::path svg_dir = t_.path / "svg";
  const kplat::ChildRun plot = trelvo_test::run_kicad_cli(kHierShim, {"sch", "export", "svg", "-o", svg_dir.string(), sheet.string()});
  ASSERT_EQ(plot.exit_code, 0) << plot.stderr_text;
  std::string svg;
  for (const auto& e : fs::directory_iterator(svg_dir)) svg = read_file(e.path());
  std::smatch size;
  ASSERT_TRUE(std::regex_search(svg, size, std::regex("width=\"([0-9.]+)mm\" height=\"([0-9.]+)mm\""))) << svg.substr(0, 400);
  EXPECT_NEAR(std::stod(size[1]), 420, 0.1);
  EXPECT_NEAR(std::stod(size[2]), 297, 0.1);
  for (const char* text : {"Zelk board", "second line", "By Tovi Zelk"}) EXPECT_NE(svg.find(text), std::string::npos) << text;

  // While KiCad holds the project's lock, text variables wait for allowOpen.
  const fs::path lock = t_.path / "fresh" / "~fresh.kicad_pro.lck";
  write_file(lock, json{{"hostname", "another-machine"}, {"username", "tovi"}}.dump());
  const std::string held = read_file(project);
  const json open = call("kicad_doc_params", {{"sheet", sheet.string()}, {"set", {{"Checker", "A"}}}});
  EXPECT_EQ(open["errorCode"], "project_open") << open.dump();
  EXPECT_EQ(read_file(project), held);
  const json allowed =
      call("kicad_doc_params", {{"sheet", sheet.string()}, {"set", {{"Checker", "A"}}}, {"allowOpen", true}});
  EXPECT_TRUE(allowed["success"]) << allowed.dump();
  EXPECT_EQ(json::parse(read_file(project))["text_variables"]["Checker"], "A");
  fs::remove(lock);

  // No project file beside a sheet: other names are not stored anywhere.
  const fs::path lone = t_.path / "lone" / "lone.kicad_sch";
  ASSERT_TRUE(call("kicad_sch_create", {{"filePath", lone.string()}})["success"]);
  const json unstored = call("kicad_doc_params", {{"sheet", lone.string()}, {"set", {{"DrawnBy", "me"}}}});
  EXPECT_EQ(unstored["notStored"], json::array({"DrawnBy"}));
  EXPECT_EQ(unstored["set"], 0);
}

TEST_F(SchHierVerbs, ANewProjectRootAndASheetLinkedIntoIt) {
  const fs::path root = t_.path / "proj" / "proj.kicad_sch";
  const fs::path project = t_.path / "proj" / "proj.kicad_pro";
  const json made = call("kicad_sch_create", {{"projectPath", project.string()}, {"createProject", true}, {"title", "Top"}});
  ASSERT_TRUE(made["success"]) << made.dump();
  EXPECT_EQ(made["role"], "root");
  ASSERT_TRUE(fs::exists(project));
  const std::string project_text = read_file(project);
  EXPECT_TRUE(hier_netlist(root).components.empty());
  EXPECT_TRUE(erc_types(root).empty()) << "a blank root passes ERC";

  const fs::path child = t_.path / "proj" / "sub" / "power.kicad_sch";
  const json args = {{"filePath", child.string()}, {"projectPath", project.string()}, {"sheetName", "Power"},
                     {"paper", "A3"}, {"title", "Power"}};
  json dry = args;
  dry["dryRun"] = true;
  const auto before = tree_bytes(t_.path / "proj");
  const json planned = call("kicad_sch_create", dry);
  ASSERT_TRUE(planned["success"]) << planned.dump();
  EXPECT_EQ(planned["files"]["wouldWrite"].size(), 2u);
  EXPECT_EQ(tree_bytes(t_.path / "proj"), before) << "a dry run writes nothing";

  const json linked = call("kicad_sch_create", args);
  ASSERT_TRUE(linked["success"]) << linked.dump();
  EXPECT_EQ(linked["role"], "sheet");
  EXPECT_EQ(linked["sheet"]["file"], "sub/power.kicad_sch");
  EXPECT_EQ(linked["files"]["created"], json::array({kcore::to_forward_slashes(child)}));
  EXPECT_EQ(linked["files"]["changed"][0]["path"], kcore::to_forward_slashes(root));
  EXPECT_EQ(read_file(project), project_text) << "an existing project file is never rewritten";
  std::set<std::string> sheets;
  for (const kcore::NetlistSheet& s : hier_netlist(root).sheets) sheets.insert(s.number + " " + s.name);
  EXPECT_EQ(sheets, (std::set<std::string>{"1 /", "2 /Power/"}));
  const json page = call("kicad_sch_page", {{"filePath", child.string()}});
  EXPECT_EQ(page["page"]["paper"], "A3");
  EXPECT_EQ(page["titleBlock"]["title"], "Power");

  // The same name again is refused and writes nothing; so is an existing file.
  const auto linked_state = tree_bytes(t_.path / "proj");
  json again = args;
  again["filePath"] = (t_.path / "proj" / "other.kicad_sch").string();
  again["sheetName"] = "POWER";
  EXPECT_EQ(call("kicad_sch_create", again)["errorCode"], "edit_failed");
  EXPECT_EQ(call("kicad_sch_create", args)["errorCode"], "file_exists");
  EXPECT_EQ(tree_bytes(t_.path / "proj"), linked_state);
}

TEST_F(SchHierVerbs, SheetsAddedCopiedMovedAndDeletedOnAKicad9Design) {
  const fs::path root = demo("complex_hierarchy", "complex_hierarchy");
  const fs::path dir = root.parent_path();
  const std::string r = root.string();
  const std::multiset<std::string> erc_before = erc_types(root);
  const std::size_t parts_before = hier_netlist(root).components.size();

  const json copy = call("kicad_sch_sheet", {{"filePath", r}, {"action", "duplicate"}, {"sheet", "ampli_ht_vertical"}});
  ASSERT_TRUE(copy["success"]) << copy.dump();
  const std::string copy_name = copy["sheet"]["name"];
  EXPECT_EQ(copy["sheet"]["file"], "ampli_ht_copy.kicad_sch");
  const json moved = call("kicad_sch_sheet", {{"filePath", r}, {"action", "move"}, {"sheet", copy_name}, {"by", {0, 50.8}}});
  ASSERT_TRUE(moved["success"]) << moved.dump();
  const json edited = call("kicad_sch_sheet", {{"filePath", r}, {"action", "edit"}, {"sheet", copy_name},
                                               {"newName", "Copy B"}, {"size", {60.96, 40.64}}});
  ASSERT_TRUE(edited["success"]) << edited.dump();
  // A new sheet linked into this KiCad 9 root keeps the root's format, so
  // KiCad 9 still opens the design.
  const json linked = call("kicad_sch_create", {{"filePath", (dir / "extra.kicad_sch").string()},
                                                {"projectPath", (dir / "complex_hierarchy.kicad_pro").string()},
                                                {"sheetName", "Extra"}});
  ASSERT_TRUE(linked["success"]) << linked.dump();
  const std::string version_of_root = read_file(root).substr(0, 60), version_of_new = read_file(dir / "extra.kicad_sch");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(version_of_root, a, std::regex("\\(version ([0-9]+)\\)")));
  ASSERT_TRUE(std::regex_search(version_of_new, b, std::regex("\\(version ([0-9]+)\\)")));
  EXPECT_EQ(a[1], b[1]);

  const kcore::KicadNetlist netlist = hier_netlist(root);
  std::set<std::string> names, refs;
  for (const kcore::NetlistSheet& s : netlist.sheets) names.insert(s.name);
  EXPECT_EQ(names, (std::set<std::string>{"/", "/ampli_ht_vertical/", "/ampli_ht_horizontal/", "/Copy B/", "/Extra/"}));
  std::map<std::string, std::string> name_of_path;  // a part's sheetpath is the uuid path
  for (const kcore::NetlistSheet& s : netlist.sheets) name_of_path[s.tstamps] = s.name;
  std::size_t in_copy = 0, in_source = 0;
  for (const kcore::NetlistComponent& c : netlist.components) {
    EXPECT_TRUE(refs.insert(c.ref).second) << c.ref;
    in_copy += name_of_path[c.sheetpath] == "/Copy B/";
    in_source += name_of_path[c.sheetpath] == "/ampli_ht_vertical/";
  }
  EXPECT_GT(in_source, 0u);
  EXPECT_EQ(in_copy, in_source);
  const kplat::ChildRun kicad9 = trelvo_test::run_kicad_cli(trelvo_test::kCli9, {"sch", "export", "netlist", "--format",
                                                                                 "kicadxml", "-o", (t_.path / "n9.xml").string(), r});
  EXPECT_EQ(kicad9.exit_code, 0) << kicad9.stderr_text;
  EXPECT_NE(read_file(t_.path / "n9.xml").find("/Copy B/"), std::string::npos);

  // Deleting both brings the netlist back; the copied child stays on disk.
  for (const char* name : {"Copy B", "Extra"}) {
    const json gone = call("kicad_sch_sheet", {{"filePath", r}, {"action", "delete"}, {"sheet", name}});
    ASSERT_TRUE(gone["success"]) << gone.dump();
    EXPECT_EQ(gone["sheet"]["childStillUsedElsewhere"], 0);
  }
  EXPECT_TRUE(fs::exists(dir / "ampli_ht_copy.kicad_sch"));
  EXPECT_EQ(hier_netlist(root).components.size(), parts_before);
  EXPECT_EQ(erc_types(root), erc_before);
}

TEST_F(SchHierVerbs, WrittenPartFieldsReachKicadsNetlistAndTheInventory) {
  const fs::path root = demo("multichannel", "multichannel_mixer");
  const fs::path project = fs::path(root).replace_extension("kicad_pro");
  const json inventory = call("kicad_part_parameters", {{"projectPath", project.string()}});
  ASSERT_TRUE(inventory["success"]) << inventory.dump();
  const kcore::KicadNetlist netlist = hier_netlist(root);
  std::size_t parts = 0;
  for (const kcore::NetlistComponent& c : netlist.components) parts += c.ref.starts_with("#") ? 0 : 1;
  EXPECT_EQ(inventory["parts"], parts);

  const json wrote = call("kicad_sheet_params", {{"projectPath", project.string()}, {"designators", "R1, ZZ9"},
                                                 {"params", "MPN=ZELK-7;LCSC=C1"}});
  ASSERT_TRUE(wrote["success"]) << wrote.dump();
  EXPECT_EQ(wrote["notFound"], json::array({"ZZ9"}));
  EXPECT_EQ(wrote["changes"].size(), 2u);
  std::set<std::string> carrying;
  for (const kcore::NetlistComponent& c : hier_netlist(root).components)
    for (const auto& [name, value] : c.fields)
      if (name == "MPN" && value == "ZELK-7") carrying.insert(c.ref);
  std::set<std::string> expected{"R1"};
  for (const json& d : wrote["changes"][0]["sharedWith"]) expected.insert(d.get<std::string>());
  EXPECT_EQ(carrying, expected);
  const json one = call("kicad_part_parameters", {{"projectPath", project.string()}, {"name", "MPN"}});
  std::set<std::string> read_back;
  for (const json& v : one["values"])
    if (v["value"] == "ZELK-7") read_back.insert(v["designator"].get<std::string>());
  EXPECT_EQ(read_back, expected);
  const json refused = call("kicad_sheet_params", {{"projectPath", project.string()}, {"designators", {"R1"}},
                                                   {"params", {{"Reference", "R9"}}}});
  EXPECT_EQ(refused["errorCode"], "edit_failed");
}

// A two-symbol library in KiCad 9's format: a resistor and a unit-split dual
// amplifier whose second unit must not widen the measured box.
const char* const kShowcaseLibrary = R"((kicad_symbol_lib (version 20241209) (generator "kicad_symbol_editor")
  (symbol "R" (pin_numbers (hide yes)) (exclude_from_sim no) (in_bom yes) (on_board yes)
    (property "Reference" "R" (at 2.032 0 90) (effects (font (size 1.27 1.27))))
    (property "Value" "R" (at 0 0 90) (effects (font (size 1.27 1.27))))
    (property "Footprint" "" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))
    (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54) (stroke (width 0.254) (type default)) (fill (type none))))
    (symbol "R_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27) (name "~" (effects (font (size 1.27 1.27)))) (number "1" (effects (font (size 1.27 1.27)))))
      (pin passive line (at 0 -3.81 90) (length 1.27) (name "~" (effects (font (size 1.27 1.27)))) (number "2" (effects (font (size 1.27 1.27)))))))
  (symbol "AMP" (exclude_from_sim no) (in_bom yes) (on_board yes)
    (property "Reference" "U?" (at 0 5.08 0) (effects (font (size 1.27 1.27))))
    (property "Value" "AMP" (at 0 -5.08 0) (effects (font (size 1.27 1.27))))
    (symbol "AMP_1_1"
      (polyline (pts (xy -5.08 5.08) (xy 5.08 0) (xy -5.08 -5.08) (xy -5.08 5.08)) (stroke (width 0.254) (type default)) (fill (type background)))
      (pin input line (at -7.62 2.54 0) (length 2.54) (name "+" (effects (font (size 1.27 1.27)))) (number "3" (effects (font (size 1.27 1.27)))))
      (pin input line (at -7.62 -2.54 0) (length 2.54) (name "-" (effects (font (size 1.27 1.27)))) (number "2" (effects (font (size 1.27 1.27)))))
      (pin output line (at 7.62 0 180) (length 2.54) (name "~" (effects (font (size 1.27 1.27)))) (number "1" (effects (font (size 1.27 1.27))))))
    (symbol "AMP_2_1"
      (pin output line (at 60 0 180) (length 2.54) (name "~" (effects (font (size 1.27 1.27)))) (number "7" (effects (font (size 1.27 1.27))))))))
)";

TEST_F(SchHierVerbs, AShowcaseSheetOfLibrarySymbolsLoadsInKicadWithEveryPin) {
  const fs::path library = t_.path / "Mine.kicad_sym";
  write_file(library, kShowcaseLibrary);
  const fs::path sheet = t_.path / "Mine-sheet.kicad_sch";
  const json request = {{"libraryPath", library.string()}, {"symbolName", " R ;; AMP; R "}, {"drawnBy", "tovi"}};

  json dry = request;
  dry["dryRun"] = true;
  const json planned = call("kicad_place_on_sch", dry);
  ASSERT_TRUE(planned["success"]) << planned.dump();
  EXPECT_FALSE(fs::exists(sheet));
  EXPECT_EQ(planned["sheet"], kcore::to_forward_slashes(sheet));
  EXPECT_EQ(planned["page"], json({{"paper", "A4"}}));
  std::vector<std::string> refs, ids;
  for (const json& op : planned["placements"]) {
    refs.push_back(op["reference"]);
    ids.push_back(op["libId"]);
    for (const json& c : op["at"]) EXPECT_NEAR(std::fmod(c.get<double>() + 1e-6, 2.54), 0, 1e-5) << op.dump();
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"R1", "U1", "R2"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"Mine:R", "Mine:AMP", "Mine:R"}));
  // Unit 2's far pin is left out: R is 2.032 wide, AMP 15.24; 2 gaps, 2 margins.
  EXPECT_NEAR(planned["sizeMm"][0].get<double>(), 2 * 15.24 + 2.032 * 2 + 15.24 + 2 * 12.7, 1e-6);
  EXPECT_NEAR(planned["sizeMm"][1].get<double>(), 2 * 15.24 + 10.16, 1e-6);

  const json placed = call("kicad_place_on_sch", request);
  ASSERT_TRUE(placed["success"]) << placed.dump();
  EXPECT_EQ(placed["placed"].size(), 3u);
  const std::string written = read_file(sheet);
  EXPECT_NE(written.find("Drawn by tovi"), std::string::npos);
  EXPECT_NE(written.find("R, AMP, R"), std::string::npos);
  const kcore::KicadNetlist netlist = hier_netlist(sheet);
  std::map<std::string, std::string> values;
  for (const kcore::NetlistComponent& c : netlist.components) values[c.ref] = c.value;
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"R1", "R"}, {"R2", "R"}, {"U1", "AMP"}}));
  std::multiset<std::string> pins;
  for (const kcore::NetlistNet& net : netlist.nets)
    for (const kcore::NetlistNode& node : net.nodes) pins.insert(node.ref + "." + node.pin);
  EXPECT_EQ(pins, (std::multiset<std::string>{"R1.1", "R1.2", "R2.1", "R2.2", "U1.1", "U1.2", "U1.3"}));

  // Refusals leave the library and the written sheet as they were, and make no sheet.
  const fs::path other = t_.path / "other.kicad_sch";
  const struct {
    json args;
    const char* code;
  } refusals[] = {
      {{{"libraryPath", library.string()}, {"symbolName", "R;NOPE"}, {"schPath", other.string()}}, "symbol_not_found"},
      {{{"libraryPath", (t_.path / "gone.kicad_sym").string()}, {"symbolName", "R"}, {"schPath", other.string()}},
       "file_not_found"},
      {{{"libraryPath", library.string()}, {"symbolName", " ; ;"}, {"schPath", other.string()}}, "missing_arg"},
      {{{"symbolName", "R"}, {"schPath", other.string()}}, "missing_arg"},
      {request, "file_exists"},
  };
  for (const auto& r : refusals) {
    const json reply = call("kicad_place_on_sch", r.args);
    EXPECT_FALSE(reply["success"]) << reply.dump();
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump();
  }
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(read_file(sheet), written);
  EXPECT_EQ(read_file(library), kShowcaseLibrary);
  // A dry run does not look at the path, so an existing sheet still plans.
  EXPECT_TRUE(call("kicad_place_on_sch", dry)["success"]);
}

TEST_F(SchHierVerbs, BadInputIsRefusedAndTouchesNothing) {
  const fs::path root = demo("multichannel", "multichannel_mixer");
  const fs::path dir = root.parent_path();
  write_file(dir / "broken.kicad_sch", "(kicad_sch (version 20250114) (oops");
  const std::string r = root.string();
  struct Case {
    const char* why;
    const char* verb;
    json args;
    const char* code;
    const char* message_part;
  };
  const Case cases[] = {
      {"a sheet containing itself", "kicad_sch_sheet",
       {{"filePath", r}, {"action", "add"}, {"name", "Loop"}, {"file", "multichannel_mixer.kicad_sch"}}, "edit_failed",
       "cannot contain itself"},
      {"a duplicate sheet name", "kicad_sch_sheet", {{"filePath", r}, {"action", "add"}, {"name", "ch1"}}, "edit_failed",
       "already has a sheet named"},
      // A sheet that is not on the page fails the edit like any other of its arguments.
      {"a duplicate of a missing sheet", "kicad_sch_sheet",
       {{"filePath", r}, {"action", "duplicate"}, {"sheet", "Nope"}}, "edit_failed", "no sheet named or with uuid Nope"},
      {"an edit of a missing sheet", "kicad_sch_sheet",
       {{"filePath", r}, {"action", "edit"}, {"sheet", "Nope"}, {"newName", "Q"}}, "edit_failed",
       "no sheet named or with uuid Nope on this sheet (sheets here: "},
      {"a move of a missing sheet", "kicad_sch_sheet", {{"filePath", r}, {"action", "move"}, {"sheet", "Nope"}, {"by", {1, 1}}},
       "edit_failed", "no sheet named or with uuid Nope"},
      {"a delete of a missing sheet", "kicad_sch_sheet", {{"filePath", r}, {"action", "delete"}, {"sheet", "Nope"}},
       "edit_failed", "no sheet named or with uuid Nope"},
      {"no free pin slot", "kicad_sch_sheet_pins",
       {{"filePath", r}, {"sheet", "CH1"}, {"action", "add"}, {"name", "X"}, {"side", "top"}, {"at", {0, 0}}}, "edit_failed",
       "off the top edge"},
      {"a board", "kicad_sch_hierarchy", {{"filePath", (dir / "multichannel_mixer.kicad_pcb").string()}}, "wrong_file_type",
       "is not a .kicad_sch"},
      {"an unparsable sheet", "kicad_sch_page", {{"filePath", (dir / "broken.kicad_sch").string()}, {"paper", "A3"}},
       "parse_failed", ""},
      {"an unknown paper", "kicad_sch_page", {{"filePath", r}, {"paper", "A9"}}, "bad_arg", "unknown paper A9"},
      {"a comment out of range", "kicad_sch_page", {{"filePath", r}, {"comments", {{"10", "x"}}}}, "bad_arg",
       "comment 10 is out of range"},
      // A key reads as the whole number it writes: leading zeros and long keys too.
      {"a comment key with a leading zero", "kicad_sch_page", {{"filePath", r}, {"comments", {{"010", "x"}}}}, "bad_arg",
       "comment 10 is out of range"},
      {"a long comment key", "kicad_sch_page", {{"filePath", r}, {"comments", {{"12345678901", "x"}}}}, "bad_arg",
       "comment 12345678901 is out of range"},
      {"a point of strings", "kicad_sch_sheet", {{"filePath", r}, {"action", "move"}, {"sheet", "CH1"}, {"to", {"1", "2"}}},
       "bad_arg", "to must hold two numbers"},
      // A pin edit names its pin before its sheet is looked for.
      {"a pin add naming no pin", "kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Nope"}, {"action", "add"}},
       "missing_arg", "name is required"},
      // Pin edits of a missing sheet fail the edit; only a list or a validation says not_found.
      {"a pin add on a missing sheet", "kicad_sch_sheet_pins",
       {{"filePath", r}, {"sheet", "Nope"}, {"action", "add"}, {"name", "Z"}}, "edit_failed",
       "no sheet named or with uuid Nope"},
      {"a pin edit on a missing sheet", "kicad_sch_sheet_pins",
       {{"filePath", r}, {"sheet", "Nope"}, {"action", "edit"}, {"name", "Z"}, {"newName", "Y"}}, "edit_failed",
       "no sheet named or with uuid Nope"},
      {"a pin delete on a missing sheet", "kicad_sch_sheet_pins",
       {{"filePath", r}, {"sheet", "Nope"}, {"action", "delete"}, {"name", "Z"}}, "edit_failed",
       "no sheet named or with uuid Nope"},
      {"a pin import on a missing sheet", "kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Nope"}, {"import", true}},
       "edit_failed", "no sheet named or with uuid Nope"},
      {"a pin list of a missing sheet", "kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Nope"}}, "not_found",
       "no sheet named or with uuid Nope"},
      {"a validation of a missing sheet", "kicad_sch_sheet_pins", {{"filePath", r}, {"sheet", "Nope"}, {"validate", true}},
       "not_found", "no sheet named or with uuid Nope"},
      // The action is compared as written, only its case ignored.
      {"an action with a blank", "kicad_sch_sheet", {{"filePath", r}, {"action", " Add"}, {"name", "X"}}, "bad_arg",
       "action  add is not add, edit, move, delete or duplicate"},
      // A move names its sheet before its target is read.
      {"a move of no sheet", "kicad_sch_sheet", {{"filePath", r}, {"action", "move"}, {"to", {"1", "2"}}},
       "missing_arg", "sheet is required"},
  };
  const auto before = tree_bytes(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json reply = call(c.verb, c.args);
    EXPECT_FALSE(reply["success"]) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_NE(reply.value("error", std::string()).find(c.message_part), std::string::npos) << reply.dump();
    if (std::string(c.code) == "edit_failed") {
      EXPECT_EQ(reply["_hint"], "Nothing was written. Fix the argument the error names and retry.");
    }
    if (std::string(c.code) == "not_found") { EXPECT_EQ(reply["_hint"], "kicad_sch_hierarchy lists the sheets on this page."); }
    // A sheet the reader cannot parse keeps the runtime's general code.
    if (std::string(c.code) != "parse_failed") { EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump(); }
    EXPECT_EQ(tree_bytes(dir), before);
  }

  // A write that fails halfway (the root's backup cannot be made: a folder
  // holds its name) puts the new child back: every file as before.
  fs::create_directory(dir / "multichannel_mixer.kicad_sch.bak");
  const auto with_folder = tree_bytes(dir);
  const json failed = call("kicad_sch_sheet", {{"filePath", r}, {"action", "duplicate"}, {"sheet", "CH1"}});
  EXPECT_FALSE(failed["success"]) << failed.dump();
  EXPECT_EQ(failed["rolledBack"], true) << failed.dump();
  EXPECT_EQ(tree_bytes(dir), with_folder);

  // The same blocked backup under a renumbering: its own advice.
  std::string pages = read_file(root);
  static const std::regex page_re("\\(page \"[0-9]+\"\\)");
  pages = std::regex_replace(pages, page_re, "(page \"3\")");
  write_file(root, pages);
  const auto paged = tree_bytes(dir);
  const json renumber = call("kicad_sch_hierarchy", {{"filePath", r}, {"renumber", true}});
  EXPECT_EQ(renumber["errorCode"], "write_failed") << renumber.dump();
  EXPECT_EQ(renumber["_hint"], "Check the files are writable; .bak files hold the previous content of any already written.");
  EXPECT_EQ(tree_bytes(dir), paged);
}

TEST_F(SchHierVerbs, ConcurrentPinEditsOfOneSheetBothLandOrOneIsRefused) {
  const fs::path root = demo("multichannel", "multichannel_mixer");
  auto add = [&](const std::string& name, const std::string& side) {
    return call("kicad_sch_sheet_pins",
                {{"filePath", root.string()}, {"sheet", "CH2"}, {"action", "add"}, {"name", name}, {"side", side}});
  };
  auto a = std::async(std::launch::async, add, "ZA", "top");
  auto b = std::async(std::launch::async, add, "ZB", "bottom");
  const json ra = a.get(), rb = b.get();
  const std::string text = read_file(root);
  for (const auto& [reply, name] : {std::pair{ra, "ZA"}, std::pair{rb, "ZB"}}) {
    if (reply["success"] == true) EXPECT_NE(text.find(std::string("(pin \"") + name + "\""), std::string::npos) << name;
    else EXPECT_EQ(reply["errorCode"], "file_changed") << reply.dump();
  }
  EXPECT_TRUE(ra["success"] == true || rb["success"] == true);
  EXPECT_FALSE(hier_netlist(root).components.empty()) << "KiCad still reads the design";
}

}  // namespace hier_verbs_test
