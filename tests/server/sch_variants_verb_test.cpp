// Design variants over real HTTP on a copy of a KiCad 10 demo: kicad-cli 10's
// netlist and BOM for the variant and for the default build judge the edit;
// a server that finds only kicad-cli 9 writes the same edit unverified.
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/netlist.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace sch_variants_verb_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;

// Reference -> DNP column of kicad-cli 10's BOM, for a variant or (empty)
// the default build.
std::map<std::string, std::string> bom_dnp(const fs::path& root, const fs::path& dir, const std::string& variant) {
  const fs::path out = dir / ("bom-" + (variant.empty() ? std::string("default") : variant) + ".csv");
  std::vector<std::string> args = {"sch", "export", "bom", "--fields", "Reference,DNP", "--labels", "Ref,DNP",
                                   "--ref-range-delimiter", "", "-o", out.string()};
  if (!variant.empty()) args.insert(args.begin() + 3, {"--variant", variant});
  args.push_back(root.string());
  const auto run = trelvo_test::run_kicad_cli(trelvo_test::kCli10, args);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::map<std::string, std::string> dnp;
  std::istringstream lines(read_file(out));
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find("\",\"");
    if (comma == std::string::npos || line.size() < 2) continue;
    dnp[line.substr(1, comma - 1)] = line.substr(comma + 3, line.size() - comma - 4);
  }
  dnp.erase("Ref");
  return dnp;
}

// Whether kicad-cli 10's netlist for the variant marks the part DNP.
bool netlist_dnp(const fs::path& root, const fs::path& dir, const std::string& variant, const std::string& ref) {
  const fs::path out = dir / ("net-" + (variant.empty() ? std::string("default") : variant) + ".xml");
  std::vector<std::string> args = {"sch", "export", "netlist", "--format", "kicadxml", "-o", out.string()};
  if (!variant.empty()) args.insert(args.begin() + 3, {"--variant", variant});
  args.push_back(root.string());
  const auto run = trelvo_test::run_kicad_cli(trelvo_test::kCli10, args);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string text = read_file(out);
  const std::size_t at = text.find("<comp ref=\"" + ref + "\"");
  EXPECT_NE(at, std::string::npos) << ref;
  const std::string comp = text.substr(at, text.find("</comp>", at) - at);
  const std::size_t variants = comp.find("<variants>");
  const std::string base = comp.substr(0, variants);
  bool dnp = base.find("<property name=\"dnp\"") != std::string::npos;
  if (variants != std::string::npos && !variant.empty()) {
    const std::size_t block = comp.find("<variant name=\"" + variant + "\">", variants);
    if (block != std::string::npos) {
      const std::string b = comp.substr(block, comp.find("</variant>", block) - block);
      if (b.find("<property name=\"dnp\" value=\"1\"/>") != std::string::npos) dnp = true;
      if (b.find("<property name=\"dnp\" value=\"0\"/>") != std::string::npos) dnp = false;
    }
  }
  return dnp;
}

struct SchVariantsVerbServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions()
        .with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/sbin:/nonexistent-zelk")
        .with_env("ProgramFiles", "/nonexistent-zelk");
  }
  static constexpr bool kWarmUp = true;
};

class SchVariantsVerb : public trelvo_test::SharedServerTest<SchVariantsVerbServer> {
 protected:
  void SetUp() override {
    for (const fs::path& need : {trelvo_test::kCli10, trelvo_test::kCli9, trelvo_test::kDemos10 / "complex_hierarchy"})
      if (!fs::exists(need)) FAIL() << "missing KiCad peer " << need << " (run scripts/install-deps.sh)";
  }
  static json call_on(std::uint16_t port, const std::string& verb, const json& args) {
    const trelvo_test::HttpResult r = trelvo_test::post_command(port, {{"command", verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  static json call(const std::string& verb, const json& args) { return call_on(server_->port(), verb, args); }
  fs::path demo10(const std::string& as) {
    trelvo_test::copy_project(trelvo_test::kDemos10 / "complex_hierarchy", t_.path / as);
    return t_.path / as / "complex_hierarchy.kicad_pro";
  }
  trelvo_test::TempDir t_{"zelk-sch-variants-"};
};

TEST_F(SchVariantsVerb, APartNotFittedInOneVariantOnlyAsKicadReadsIt) {
  const fs::path project = demo10("k10");
  const fs::path root = fs::path(project).replace_extension("kicad_sch");
  const fs::path dir = project.parent_path();
  const auto default_before = bom_dnp(root, t_.path, "");
  ASSERT_FALSE(default_before.empty());
  std::string part;
  for (const auto& [ref, dnp] : default_before)
    if (dnp.empty() && !ref.starts_with("#")) {
      part = ref;
      break;
    }
  ASSERT_FALSE(part.empty());

  const json listed = call("kicad_variants", {{"projectPath", project.string()}});
  ASSERT_TRUE(listed["success"]) << listed.dump();
  const std::size_t variants_before = listed["variants"].size();

  // A dry run writes nothing.
  const std::string sheet_before = read_file(root), project_before = read_file(project);
  const json plan = call("kicad_variants", {{"projectPath", project.string()}, {"name", "Lite"}, {"notFitted", part},
                                            {"dryRun", true}});
  ASSERT_TRUE(plan["success"]) << plan.dump();
  EXPECT_TRUE(plan["files"].empty());
  EXPECT_EQ(read_file(root), sheet_before);
  EXPECT_EQ(read_file(project), project_before);

  const json made = call("kicad_variants", {{"projectPath", project.string()}, {"name", "Lite"}, {"notFitted", part},
                                            {"description", "without " + part}});
  ASSERT_TRUE(made["success"]) << made.dump();
  EXPECT_EQ(made["variant"]["notFitted"], json::array({part}));
  EXPECT_TRUE(made["verified"]);
  EXPECT_EQ(made["verify"]["matches"], true) << made.dump();
  EXPECT_GE(made["changes"].get<int>(), 1);

  // KiCad: DNP in Lite only; the default build as before.
  EXPECT_TRUE(netlist_dnp(root, t_.path, "Lite", part));
  EXPECT_FALSE(netlist_dnp(root, t_.path, "", part));
  const auto lite = bom_dnp(root, t_.path, "Lite");
  EXPECT_FALSE(lite.at(part).empty()) << "DNP in the variant's BOM";
  EXPECT_EQ(bom_dnp(root, t_.path, ""), default_before);

  // The list agrees with the project file.
  const json now = call("kicad_variants", {{"projectPath", project.string()}});
  ASSERT_EQ(now["variants"].size(), variants_before + 1);
  const json pro = json::parse(read_file(project));
  std::set<std::string> in_file, in_list;
  for (const json& v : pro["schematic"]["variants"]) in_file.insert(v["name"].get<std::string>());
  for (const json& v : now["variants"])
    if (v["inProject"] == true) in_list.insert(v["name"].get<std::string>());
  EXPECT_EQ(in_list, in_file);

  // The same name again changes that variant: the part goes back, no second
  // entry appears.
  const json back = call("kicad_variants", {{"projectPath", project.string()}, {"name", "Lite"}, {"fitted", part}});
  ASSERT_TRUE(back["success"]) << back.dump();
  EXPECT_TRUE(back["variant"]["notFitted"].empty());
  EXPECT_EQ(json::parse(read_file(project))["schematic"]["variants"].size(), in_file.size());
  EXPECT_FALSE(netlist_dnp(root, t_.path, "Lite", part));

  const json gone = call("kicad_variants", {{"projectPath", project.string()}, {"name", "Lite"}, {"remove", true}});
  ASSERT_TRUE(gone["success"]) << gone.dump();
  EXPECT_TRUE(gone["variant"].is_null());
  EXPECT_EQ(call("kicad_variants", {{"projectPath", project.string()}})["variants"].size(), variants_before);
}

TEST_F(SchVariantsVerb, WithOnlyKicad9TheEditLandsUnverified) {
  trelvo_test::ServerProcess nine(trelvo_test::ServerOptions()
                                      .with_env("PATH", "/usr/bin:/bin")
                                      .with_env("ProgramFiles", "/nonexistent-zelk"));
  const fs::path project = demo10("k9cli");
  const std::string part = "C201";
  const json made = call_on(nine.port(), "kicad_variants",
                            {{"projectPath", project.string()}, {"name", "Lite"}, {"dnp", {part}}});
  ASSERT_TRUE(made["success"]) << made.dump();
  EXPECT_EQ(made["verified"], false);
  EXPECT_TRUE(made["verify"].is_null());
  EXPECT_NE(made.value("note", std::string()).find("no design variants"), std::string::npos) << made.dump();
  EXPECT_FALSE(made["files"].empty());
  // KiCad 10 reads what was written.
  EXPECT_TRUE(netlist_dnp(fs::path(project).replace_extension("kicad_sch"), t_.path, "Lite", part));
}

TEST_F(SchVariantsVerb, BadInputTouchesNothing) {
  const fs::path project = demo10("bad");
  const fs::path root = fs::path(project).replace_extension("kicad_sch");
  const std::string sheet_before = read_file(root), project_before = read_file(project);
  struct Case {
    const char* why;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"no project", {{"name", "Lite"}}, "missing_arg"},
      {"remove with parts", {{"projectPath", project.string()}, {"name", "Lite"}, {"remove", true}, {"fitted", "C201"}},
       "bad_args"},
      {"a part no sheet places", {{"projectPath", project.string()}, {"name", "Lite"}, {"notFitted", "C201,ZZ9"}},
       "no_such_part"},
      {"a missing project", {{"projectPath", (t_.path / "nope" / "nope.kicad_pro").string()}}, "project_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json reply = call("kicad_variants", c.args);
    EXPECT_FALSE(reply["success"]) << reply.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
  }
  EXPECT_EQ(read_file(root), sheet_before);
  EXPECT_EQ(read_file(project), project_before);
  EXPECT_FALSE(fs::exists(root.string() + ".bak"));
}

// The edit is one: when the project file cannot be written after both
// sheets were, every sheet is put back byte for byte, an earlier .bak comes
// back as it was, and no backup is left that was not there before.
TEST_F(SchVariantsVerb, AProjectFileThatCannotBeWrittenPutsTheSheetsBack) {
  const fs::path project = demo10("ro");
  const fs::path root = fs::path(project).replace_extension("kicad_sch");
  const fs::path child = project.parent_path() / "ampli_ht.kicad_sch";
  trelvo_test::write_file(root.string() + ".bak", "an older backup");
  const std::vector<fs::path> watched = {root, child, project, root.string() + ".bak"};
  std::map<fs::path, std::string> before;
  for (const fs::path& f : watched) before[f] = read_file(f);
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(project.parent_path())) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> files_before = listing();
  fs::permissions(project, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const json refused = call("kicad_variants", {{"projectPath", project.string()}, {"name", "Lite"},
                                               {"notFitted", {"C101", "C201"}}});
  fs::permissions(project, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_FALSE(refused["success"]) << refused.dump();
  EXPECT_EQ(refused["errorCode"], "write_failed") << refused.dump();
  EXPECT_EQ(refused["rolledBack"], true) << refused.dump();
  EXPECT_EQ(refused["restored"].size(), 2u) << "both sheets had been written";
  for (const fs::path& f : watched) EXPECT_EQ(read_file(f), before[f]) << f;
  EXPECT_EQ(listing(), files_before) << "no backup left behind";

  // Writable again, the same edit lands whole.
  const json made = call("kicad_variants", {{"projectPath", project.string()}, {"name", "Lite"},
                                            {"notFitted", {"C101", "C201"}}});
  ASSERT_TRUE(made["success"]) << made.dump();
  EXPECT_EQ(made["files"].size(), 3u) << made.dump();
}

}  // namespace sch_variants_verb_test
