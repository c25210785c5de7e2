// The project family on real files: new projects that kicad-cli 10 opens,
// the sheet tree of KiCad's complex_hierarchy demo against the pages KiCad
// prints, a rename that keeps ERC and the netlist, snapshots, and the
// refusals that leave every file as it was.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/project/project.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace kd = kplat::desktop;

json project(std::string_view verb, const json& args) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

trelvo_test::ArgvResult cli10(std::vector<std::string> args) {
  args.insert(args.begin(), trelvo_test::kKicad10);
  return trelvo_test::run_argv(args, {}, 240);
}

// Every file under a folder with a digest of its bytes.
std::map<std::string, std::size_t> tree_bytes(const fs::path& dir) {
  std::map<std::string, std::size_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = std::hash<std::string>{}(trelvo_test::read_file(e.path()));
  return out;
}

std::string tree_names(const std::map<std::string, std::size_t>& tree) {
  std::string out;
  for (const auto& [name, digest] : tree) out += name + " ";
  return out;
}

fs::path copy_demo10(const trelvo_test::TempDir& tmp, const std::string& folder) {
  const fs::path from = trelvo_test::kDemos10 / folder;
  if (!fs::exists(from)) throw std::runtime_error("KiCad 10's demo is missing: " + from.string());
  trelvo_test::copy_project(from, tmp.path / folder);
  return tmp.path / folder;
}

int pdf_pages(const fs::path& pdf) {
  const trelvo_test::ArgvResult r = trelvo_test::run_argv({"pdfinfo", pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << "pdfinfo (poppler-utils) reads " << pdf << ": " << r.err;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Pages:\s+(\d+))"))) return std::stoi(m[1]);
  return -1;
}

TEST(ProjectVerbs, CreatedProjectOpensInKicadCli10) {
  trelvo_test::TempDir tmp{"project-create-"};
  const json made = project("kicad_project_create", {{"parentDir", tmp.path.string()},
                                                     {"name", "amp.v2"},
                                                     {"layers", 4},
                                                     {"title", "Amp \"B\""},
                                                     {"textVariables", {{"REV", "A"}, {"N", 3}}},
                                                     {"fabRules", "jlcpcb"}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const fs::path dir = tmp.path / "amp.v2";
  EXPECT_EQ(made["data"]["textVariables"], json({{"FAB_RULES", "jlcpcb"}, {"N", "3"}, {"REV", "A"}}));
  EXPECT_EQ(made["_next"].size(), 2u);
  EXPECT_EQ(made["_next"][1]["args"]["boardPath"], (dir / "amp.v2.kicad_pcb").string());
  const json pro = json::parse(trelvo_test::read_file(dir / "amp.v2.kicad_pro"));
  EXPECT_EQ(pro["meta"]["filename"], "amp.v2.kicad_pro");
  EXPECT_EQ(pro["schematic"]["top_level_sheets"][0]["uuid"], made["data"]["rootSheetUuid"]);
  EXPECT_NE(trelvo_test::read_file(dir / "amp.v2.kicad_sch").find("(title \"Amp \\\"B\\\"\")"), std::string::npos);

  const fs::path sch = dir / "amp.v2.kicad_sch", pcb = dir / "amp.v2.kicad_pcb";
  const trelvo_test::ArgvResult erc = cli10({"sch", "erc", "-o", (tmp.path / "erc.rpt").string(), sch.string()});
  EXPECT_EQ(erc.exit_code, 0) << erc.out << erc.err;
  const trelvo_test::ArgvResult drc = cli10({"pcb", "drc", "-o", (tmp.path / "drc.rpt").string(), pcb.string()});
  EXPECT_EQ(drc.exit_code, 0) << drc.out << drc.err;
  const trelvo_test::ArgvResult svg = cli10({"pcb", "export", "svg", "--mode-single", "--layers", "F.Cu,In1.Cu,In2.Cu,B.Cu",
                                             "-o", (tmp.path / "b.svg").string(), pcb.string()});
  EXPECT_EQ(svg.exit_code, 0) << svg.out << svg.err;
  const json info = project("kicad_project_info", {{"projectPath", pcb.string()}});
  ASSERT_EQ(info["success"], true) << info.dump();
  EXPECT_EQ(info["board"]["copperLayers"], json({"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  EXPECT_EQ(info["textVariables"]["REV"], "A");

  // Nothing is written over: a second create, or one into a folder holding a same-named board.
  struct Refusal {
    const char* why;
    json args;
    std::string code;
    const char* error = nullptr;
    const char* hint = nullptr;
  };
  fs::create_directories(tmp.path / "loose");
  trelvo_test::write_file(tmp.path / "loose" / "loose.kicad_pcb", "(kicad_pcb)");
  const auto before = tree_bytes(tmp.path);
  const std::vector<Refusal> refusals = {
      {"a folder with a project", {{"name", "amp.v2"}}, "project_exists"},
      {"a folder with a same-named board but no project", {{"name", "loose"}}, "project_exists"},
      {"a name with a slash", {{"name", "a/b"}}, "bad_arg"},
      {"a name ending in a dot", {{"name", "amp."}}, "bad_arg"},
      {"an odd layer count", {{"name", "odd"}, {"layers", 3}}, "bad_arg",
       "layers must be an even number from 2 to 32 (got 3)", "Pass layers: 2, 4, 6, ..."},
      {"too many layers", {{"name", "odd"}, {"layers", 34}}, "bad_arg",
       "layers must be an even number from 2 to 32 (got 34)", "Pass layers: 2, 4, 6, ..."},
      {"no layers", {{"name", "odd"}, {"layers", 0}}, "bad_arg", "layers must be an even number from 2 to 32 (got 0)"},
      {"layers as text", {{"name", "odd"}, {"layers", "4"}}, "bad_arg"},
      {"no name", json::object(), "missing_arg", "name is required", "Pass name: the project name (also the file stem)."},
      {"a bad name", {{"name", "a/b"}}, "bad_arg", "not a usable project name: a/b",
       "Use letters, digits, spaces, '-', '_' or '.'; no path separators."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    json args = r.args;
    args["parentDir"] = tmp.path.string();
    const json reply = project("kicad_project_create", args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump();
    EXPECT_TRUE(reply["_hint"].is_string());
    if (r.error) {
      EXPECT_EQ(reply["error"], r.error);
    }
    if (r.hint) {
      EXPECT_EQ(reply["_hint"], r.hint);
    }
  }
  EXPECT_EQ(tree_bytes(tmp.path), before) << tree_names(before) << "\n" << tree_names(tree_bytes(tmp.path));
  const json dry = project("kicad_project_create", {{"parentDir", tmp.path.string()}, {"name", "dry"}, {"dryRun", true}});
  EXPECT_EQ(dry["output"].get<std::string>().rfind("Would create", 0), 0u);
  EXPECT_FALSE(fs::exists(tmp.path / "dry"));
}

TEST(ProjectVerbs, InfoListsTheSheetTreeKicadPrints) {
  trelvo_test::TempDir tmp{"project-info-"};
  const fs::path dir = copy_demo10(tmp, "complex_hierarchy");
  const json info = project("kicad_project_info", {{"projectPath", dir.string()}});
  ASSERT_EQ(info["success"], true) << info.dump().substr(0, 400);
  EXPECT_EQ(info["sheets"][0]["name"], "Root");
  EXPECT_EQ(info["locks"], json::array());
  const trelvo_test::ArgvResult pdf = cli10({"sch", "export", "pdf", "-o", (tmp.path / "all.pdf").string(),
                                            (dir / "complex_hierarchy.kicad_sch").string()});
  ASSERT_EQ(pdf.exit_code, 0) << pdf.err;
  EXPECT_EQ(pdf_pages(tmp.path / "all.pdf"), static_cast<int>(info["sheets"].size())) << info["sheets"].dump();

  // A sheet that names its own file, and a chain 40 deep: both walks end.
  const fs::path loop = tmp.path / "loop";
  fs::create_directories(loop);
  auto sheet_text = [](const std::string& child) {
    std::string s = "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"u\") (paper \"A4\")";
    if (!child.empty())
      s += " (sheet (at 0 0) (size 10 10) (property \"Sheetname\" \"" + child + "\") (property \"Sheetfile\" \"" +
           child + ".kicad_sch\"))";
    return s + ")\n";
  };
  trelvo_test::write_file(loop / "loop.kicad_pro", "{}");
  trelvo_test::write_file(loop / "loop.kicad_sch", sheet_text("loop"));
  const json looped = project("kicad_project_info", {{"projectPath", (loop / "loop.kicad_pro").string()}});
  ASSERT_EQ(looped["success"], true) << looped.dump();
  EXPECT_EQ(looped["sheets"].size(), 2u) << looped["sheets"].dump();
  const fs::path deep = tmp.path / "deep";
  fs::create_directories(deep);
  trelvo_test::write_file(deep / "deep.kicad_pro", "{}");
  trelvo_test::write_file(deep / "deep.kicad_sch", sheet_text("s1"));
  for (int i = 1; i <= 40; ++i) trelvo_test::write_file(deep / ("s" + std::to_string(i) + ".kicad_sch"), sheet_text("s" + std::to_string(i + 1)));
  const json chain = project("kicad_project_info", {{"projectPath", deep.string()}});
  ASSERT_EQ(chain["success"], true);
  EXPECT_EQ(chain["sheets"].back()["depth"], 33) << "depth 33 is listed, never opened";
  EXPECT_EQ(chain["sheets"].size(), 34u);

  const json kicad5 = [&] {
    trelvo_test::write_file(loop / "loop.kicad_pro", "update=22/05/2015\nversion=1\n");
    return project("kicad_project_info", {{"projectPath", loop.string()}});
  }();
  EXPECT_EQ(kicad5["errorCode"], "bad_project");
}

// ERC violation types and the netlist with the project's name taken out.
struct DesignFacts {
  std::multiset<std::string> ercTypes;
  std::map<std::string, std::string> nodes;
};

DesignFacts design_facts(const fs::path& sch, const fs::path& work) {
  DesignFacts f;
  const fs::path report = work / "erc.json";
  const trelvo_test::ArgvResult erc = cli10({"sch", "erc", "--format", "json", "--severity-all", "-o", report.string(), sch.string()});
  EXPECT_TRUE(erc.exit_code == 0 || erc.exit_code == 5) << erc.err;
  const json r = json::parse(trelvo_test::read_file(report));
  for (const json& s : r["sheets"])
    for (const json& v : s["violations"]) f.ercTypes.insert(v["type"].get<std::string>());
  f.nodes = trelvo_test::kicad_netlist_nodes(trelvo_test::kCli10, sch);
  return f;
}

TEST(ProjectVerbs, RenameKeepsErcAndTheNetlistAndRefusesAnOpenProject) {
  trelvo_test::TempDir tmp{"project-rename-"};
  const fs::path dir = copy_demo10(tmp, "complex_hierarchy");
  const DesignFacts before = design_facts(dir / "complex_hierarchy.kicad_sch", tmp.path);
  ASSERT_FALSE(before.nodes.empty());

  // Refusals first: each leaves the folder byte for byte.
  const auto untouched = tree_bytes(dir);
  kd::ScopedStandinDesktop desk;
  {
    SCOPED_TRACE("a lock file");
    trelvo_test::write_file(dir / "~complex_hierarchy.kicad_sch.lck", "{}");
    const json r = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "hier"}});
    EXPECT_EQ(r["errorCode"], "project_open") << r.dump().substr(0, 300);
    EXPECT_TRUE(r["plan"].is_object());
    fs::remove(dir / "~complex_hierarchy.kicad_sch.lck");
  }
  {
    SCOPED_TRACE("a KiCad window of the project");
    desk->add_process({300, 1, "pcbnew.exe", "C:\\KiCad\\bin\\pcbnew.exe", std::nullopt});
    kd::WindowSpec spec;
    spec.title = "Complex_Hierarchy \xE2\x80\x94 PCB Editor";
    spec.pid = 300;
    const kd::Hwnd editor = desk->add_window(spec);
    const json r = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "hier"}});
    EXPECT_EQ(r["errorCode"], "project_open") << r.dump().substr(0, 300);
    const json dry = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "hier"}, {"dryRun", true}});
    EXPECT_EQ(dry["success"], true);
    EXPECT_EQ(dry["windows"], json({spec.title}));
    desk->set_visible(editor, false);
  }
  struct Refusal {
    const char* why;
    std::string newName;
    std::string code;
  };
  trelvo_test::write_file(tmp.path / "occupied.kicad_pcb", "x");
  fs::copy_file(tmp.path / "occupied.kicad_pcb", dir / "taken.kicad_pcb");
  for (const Refusal& r : std::vector<Refusal>{{"a bad name", "a:b", "bad_arg"},
                                               {"the same name", "complex_hierarchy", "bad_arg"},
                                               {"an occupied target", "taken", "target_exists"}}) {
    SCOPED_TRACE(r.why);
    const json reply = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", r.newName}});
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump().substr(0, 300);
  }
  fs::remove(dir / "taken.kicad_pcb");
  EXPECT_EQ(tree_bytes(dir), untouched);
  {
    SCOPED_TRACE("a write that fails half way puts the old project back");
    const json plan = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "hier"}, {"dryRun", true}});
    fs::path child;
    for (const json& w : plan["plan"]["writes"])
      if (fs::exists(w.get<std::string>())) child = w.get<std::string>();  // rewritten in place
    ASSERT_FALSE(child.empty()) << plan.dump();
    fs::permissions(child, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const json r = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "hier"}});
    fs::permissions(child, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r["errorCode"], "rename_failed") << r.dump().substr(0, 300);
    EXPECT_EQ(r["rolledBack"], true);
    EXPECT_EQ(tree_bytes(dir), untouched);
  }

  const json done = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "hier"}});
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_FALSE(fs::exists(dir / "complex_hierarchy.kicad_pro"));
  EXPECT_TRUE(fs::exists(dir / "hier.kicad_pcb"));
  const DesignFacts after = design_facts(dir / "hier.kicad_sch", tmp.path);
  EXPECT_EQ(after.ercTypes, before.ercTypes);
  EXPECT_EQ(after.nodes, before.nodes);
  const std::string board = trelvo_test::read_file(dir / "hier.kicad_pcb");
  EXPECT_EQ(board.find("complex_hierarchy.kicad_sch"), std::string::npos);
}

TEST(ProjectVerbs, SnapshotsCopyTheDocumentsAndPrintPdfs) {
  trelvo_test::TempDir tmp{"project-snap-"};
  const fs::path dir = copy_demo10(tmp, "ecc83");
  trelvo_test::write_file(dir / "~ecc83-pp.kicad_pcb.lck", "{}");
  fs::rename(dir / "ecc83-pp.kicad_pro", dir / "ecc83-pp.kicad_pro");
  const json snap = project("kicad_project_snapshot", {{"projectPath", (dir / "ecc83-pp.kicad_pro").string()}, {"label", "before reroute!"}});
  ASSERT_EQ(snap["success"], true) << snap.dump();
  const std::string snap_dir = snap["data"]["snapshotDir"];
  EXPECT_TRUE(snap_dir.ends_with("-before-reroute")) << snap_dir;
  for (const json& f : snap["data"]["files"]) EXPECT_FALSE(f.get<std::string>().starts_with("~")) << f;
  ASSERT_EQ(snap["data"]["pdfs"].size(), 2u) << snap.dump();
  for (const json& pdf : snap["data"]["pdfs"]) {
    EXPECT_EQ(pdf["ok"], true) << pdf.dump();
    EXPECT_GE(pdf_pages(pdf["file"].get<std::string>()), 1);
  }
  // Two snapshots in the same second: the second gets "-2".
  const fs::path pro = dir / "ecc83-pp.kicad_pro";
  auto first = kcore::snapshot_project(pro, "20260101-000000", std::string("x y"), nullptr);
  auto second = kcore::snapshot_project(pro, "20260101-000000", std::string("x y"), nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->dir.ends_with("/snapshots/20260101-000000-x-y")) << first->dir;
  EXPECT_TRUE(second->dir.ends_with("/snapshots/20260101-000000-x-y-2")) << second->dir;
  struct Slug {
    const char* label;
    const char* slug;
  };
  for (const Slug& s : {Slug{"two words!", "two-words"}, Slug{"!!!", ""}, Slug{"caf\xC3\xA9", "caf"},
                        Slug{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})
    EXPECT_EQ(kcore::snapshot_label_slug(s.label), s.slug) << s.label;
}

TEST(ProjectVerbs, RenameRewritesInstanceHeadersOfSheetsInSubFolders) {
  trelvo_test::TempDir tmp{"project-subsheet-"};
  const json made = project("kicad_project_create", {{"parentDir", tmp.path.string()}, {"name", "old"}});
  ASSERT_EQ(made["success"], true);
  const fs::path dir = tmp.path / "old";
  std::string root = trelvo_test::read_file(dir / "old.kicad_sch");
  root.insert(root.rfind("\t(sheet_instances"),
              "\t(sheet (at 10 10) (size 20 10) (uuid \"11111111-1111-1111-1111-111111111111\")\n"
              "\t\t(property \"Sheetname\" \"Child\" (at 10 9 0))\n"
              "\t\t(property \"Sheetfile\" \"sub/child.kicad_sch\" (at 10 31 0))\n"
              "\t\t(instances (project \"old\" (path \"/\" (page \"2\"))))\n\t)\n");
  trelvo_test::write_file(dir / "old.kicad_sch", root);
  fs::create_directories(dir / "sub");
  trelvo_test::write_file(dir / "sub" / "child.kicad_sch",
                          "(kicad_sch (version 20260306) (generator \"eeschema\") (uuid \"22222222-2222-2222-2222-222222222222\")\n"
                          "  (paper \"A4\")\n  (symbol (lib_id \"Device:R\") (at 0 0 0) (uuid \"33333333-3333-3333-3333-333333333333\")\n"
                          "    (instances (project \"old\" (path \"/x/11111111-1111-1111-1111-111111111111\" (reference \"R1\") (unit 1)))))\n)\n");
  const json done = project("kicad_project_rename", {{"projectPath", dir.string()}, {"newName", "new"}});
  ASSERT_EQ(done["success"], true) << done.dump();
  const std::string child = trelvo_test::read_file(dir / "sub" / "child.kicad_sch");
  EXPECT_NE(child.find("(project \"new\""), std::string::npos) << child;
  EXPECT_EQ(child.find("(project \"old\""), std::string::npos);
  EXPECT_NE(trelvo_test::read_file(dir / "new.kicad_sch").find("(project \"new\""), std::string::npos);
  bool named = false;
  for (const json& c : done["plan"]["changes"]) named |= c == "child.kicad_sch: 1 instance header(s) updated";
  EXPECT_TRUE(named) << done["plan"].dump();
  const trelvo_test::ArgvResult erc = cli10({"sch", "erc", "-o", (tmp.path / "erc.rpt").string(), (dir / "new.kicad_sch").string()});
  EXPECT_EQ(erc.exit_code, 0) << erc.out << erc.err;
}

TEST(ProjectVerbs, ResolvesProjectsAndNames) {
  trelvo_test::TempDir tmp{"project-frame-"};
  trelvo_test::write_file(tmp.path / "a.kicad_pro", "{}");
  trelvo_test::write_file(tmp.path / "a.kicad_pcb", "(kicad_pcb)");
  EXPECT_EQ(*kcore::resolve_project((tmp.path / "a.kicad_pcb").string()), tmp.path / "a.kicad_pro");
  EXPECT_EQ(*kcore::resolve_project(tmp.path.string()), tmp.path / "a.kicad_pro");
  trelvo_test::write_file(tmp.path / "b.kicad_pro", "{}");
  const json two = project("kicad_project_info", {{"projectPath", tmp.path.string()}});
  EXPECT_EQ(two["errorCode"], "ambiguous_project");
  EXPECT_NE(two["_hint"].get<std::string>().find("b.kicad_pro"), std::string::npos);
  EXPECT_EQ(project("kicad_project_info", json::object())["errorCode"], "missing_arg");
  struct Name {
    const char* name;
    bool ok;
  };
  for (const Name& n : {Name{"Verstärker 2", true}, Name{"-lead", true}, Name{"a.b", true}, Name{"", false},
                        Name{".hidden", false}, Name{"end.", false}, Name{"end ", false}, Name{"a|b", false}})
    EXPECT_EQ(kcore::valid_project_name(n.name), n.ok) << n.name;
  EXPECT_FALSE(kcore::valid_project_name(std::string(121, 'a')));
  struct Window {
    const char* title;
    const char* image;
    bool shows;
  };
  for (const Window& w : {Window{"AMP \xE2\x80\x94 PCB Editor", "pcbnew.exe", true},
                          Window{"[amp/main] \xE2\x80\x94 Schematic Editor", "eeschema.exe", true},
                          Window{"amp.kicad_pcb - PCB Editor", "kicad.exe", true},
                          Window{"amplifier \xE2\x80\x94 PCB Editor", "pcbnew.exe", false},
                          Window{"amp \xE2\x80\x94 Notes", "notepad.exe", false}})
    EXPECT_EQ(kcore::project_window_titles({{w.title, w.image}}, "amp").size(), w.shows ? 1u : 0u) << w.title;
  EXPECT_TRUE(kcore::valid_project_name(std::string(120, 'a')));
}

}  // namespace
