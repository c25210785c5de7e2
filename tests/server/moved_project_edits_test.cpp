// Sheet edits of real projects copied under another name, or whose instance
// records name another project or none: KiCad matches a symbol's instance
// records by their path (root sheet uuid, then sheet uuids), never by the
// project's name, so such a copy must edit as the original does. Judged by
// kicad-cli 10's netlist of the copy's root sheet.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace moved_project_edits {

using nlohmann::json;
namespace fs = std::filesystem;

// Rewrites every (project "<from>" of the project's sheets to `to`.
void rename_instance_project(const fs::path& dir, const std::string& from, const std::string& to) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".kicad_sch") continue;
    std::string text = read_file(e.path());
    const std::string needle = "(project \"" + from + "\"";
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
      text.replace(at, needle.size(), "(project \"" + to + "\""), at += to.size();
    write_file(e.path(), text);
  }
}

// A demo project copied into `dir` as `name`: its root sheet and project file
// take the new name, the other files keep theirs.
fs::path copy_renamed(const fs::path& demo, const std::string& stem, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(demo)) {
    const fs::path from = e.path();
    if (from.stem() == stem && (from.extension() == ".kicad_sch" || from.extension() == ".kicad_pro")) {
      fs::copy_file(from, dir / (name + from.extension().string()));
      continue;
    }
    if (from.extension() == ".kicad_pcb" || from.extension() == ".kicad_prl") continue;
    trelvo_test::copy_project(from, dir / from.filename());
  }
  return dir / (name + ".kicad_sch");
}

using MovedProjectEdits = SharedServerTest<>;

struct MovedCase {
  const char* name;
  fs::path demo;
  const char* stem;
  const char* records_project;  // what the copy's instance records name; nullptr: as shipped
  const char* sheet;            // the edited sheet, in the copy; empty: the root
  const char* reference;
  const char* field;
  const char* value;
  // kicad-cli 10's netlist afterwards: parts that must be there with these
  // values ("" for any value), and references that must be gone.
  std::map<std::string, std::string> present;
  std::vector<std::string> gone;
};

TEST_F(MovedProjectEdits, RenamedAndForeignRecordsEditAsTheOriginal) {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(kDemos10 / "complex_hierarchy")) << "KiCad 10's demos are missing (scripts/install-deps.sh)";
  const MovedCase cases[] = {
      {"KiCad 9 pic_programmer copied as renamed", kDemos9 / "pic_programmer", "pic_programmer", nullptr, "", "R1",
       "Value", "4k7", {{"R1", "4k7"}}, {}},
      {"its records naming no project", kDemos9 / "pic_programmer", "pic_programmer", "", "", "R1", "Value", "4k7",
       {{"R1", "4k7"}}, {}},
      {"its records naming a third project", kDemos9 / "pic_programmer", "pic_programmer", "elsewhere",
       "pic_sockets.kicad_sch", "C6", "Value", "220n", {{"C6", "220n"}}, {}},
      {"KiCad 10 complex_hierarchy renamed, one use of a sheet used twice renamed", kDemos10 / "complex_hierarchy",
       "complex_hierarchy", nullptr, "ampli_ht.kicad_sch", "R306", "Reference", "R399",
       {{"R399", ""}, {"R206", ""}}, {"R306"}},
      {"the same with records naming no project", kDemos10 / "complex_hierarchy", "complex_hierarchy", "",
       "ampli_ht.kicad_sch", "R206", "Reference", "R298", {{"R298", ""}, {"R306", ""}}, {"R206"}},
  };
  for (const MovedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("zelk-moved-");
    const fs::path root = copy_renamed(c.demo, c.stem, tmp.path / "moved", "renamed");
    if (c.records_project != nullptr) rename_instance_project(root.parent_path(), c.stem, c.records_project);
    const fs::path sheet = std::string(c.sheet).empty() ? root : root.parent_path() / c.sheet;
    const std::string before = read_file(sheet);
    const json args = {{"filePath", sheet.string()}, {"reference", c.reference}, {"name", c.field}, {"value", c.value}};

    json dry = args;
    dry["dryRun"] = true;
    const json planned = call("kicad_sch_set_property", dry);
    ASSERT_EQ(planned["success"], true) << planned.dump().substr(0, 800);
    EXPECT_EQ(read_file(sheet), before) << "a dry run writes nothing";

    const json done = call("kicad_sch_set_property", args);
    ASSERT_EQ(done["success"], true) << done.dump().substr(0, 800);
    const std::map<std::string, std::string> parts = kicad_netlist_values(kKicad10, root);
    for (const auto& [ref, value] : c.present) {
      const auto it = parts.find(ref);
      ASSERT_NE(it, parts.end()) << ref << " is in kicad-cli 10's netlist of the copy";
      if (!value.empty()) { EXPECT_EQ(it->second, value) << ref; }
    }
    for (const std::string& ref : c.gone) EXPECT_EQ(parts.count(ref), 0u) << ref << " was renamed";
  }
}

}  // namespace moved_project_edits
}  // namespace trelvo_test
