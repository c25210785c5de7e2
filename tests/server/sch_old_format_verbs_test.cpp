// Sheet verbs over real HTTP on KiCad 6 demo sheets: an edit of a sub-sheet
// reports the root whose instance table it also wrote, and an edit the
// KiCad 6 form cannot hold is refused with the upgrade verb named and
// nothing written. KiCad's own view of these edits is tested in
// tests/core/sch_old_formats_test.cpp.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace old_format_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::map<std::string, std::string> files_with_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = trelvo_test::read_file(e.path());
  return out;
}

TEST(SchOldFormatVerbs, SubSheetEditsNameTheRootTheyWroteAndOldFormRefusalsNameTheUpgrade) {
  if (!fs::exists(trelvo_test::kDemos6 / "complex_hierarchy"))
    FAIL() << "KiCad 6's demos are needed: run scripts/install-deps.sh";
  trelvo_test::TempDir t("zelk-k6-verbs-");
  const fs::path copy = t.path / "complex_hierarchy";
  trelvo_test::copy_project(trelvo_test::kDemos6 / "complex_hierarchy", copy);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(copy))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  const fs::path root = copy / "complex_hierarchy.kicad_sch", sub = copy / "ampli_ht.kicad_sch";
  // No KiCad: written edits run no ERC, which this test does not need.
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions()
                                        .with_env("PATH", "/nonexistent-zelk")
                                        .with_env("ProgramFiles", "/nonexistent-zelk"));
  auto call = [&](const std::string& verb, const json& args) {
    const trelvo_test::HttpResult r = trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  (void)call("describe", json::object());

  const json args = {{"filePath", sub.string()}, {"reference", "C14"}, {"name", "Value"}, {"value", "220nF"}};
  const auto before = files_with_bytes(copy);
  json dry_args = args;
  dry_args["dryRun"] = true;
  const json dry = call("kicad_sch_set_property", dry_args);
  EXPECT_EQ(dry.value("success", false), true) << dry.dump(2);
  EXPECT_EQ(files_with_bytes(copy), before) << "a dry run writes nothing";

  const json edit = call("kicad_sch_set_property", args);
  ASSERT_EQ(edit.value("success", false), true) << edit.dump(2);
  EXPECT_EQ(edit["alsoWritten"], json::array({root.string()}));
  const std::string table = trelvo_test::read_file(root);
  EXPECT_NE(table.find("(reference \"C14\") (unit 1) (value \"220nF\")"), std::string::npos)
      << "the second use's row of the root's table";
  EXPECT_NE(table.find("(reference \"C12\") (unit 1) (value \"220nF\")"), std::string::npos)
      << "and the first use's: the value is the part's, on every use";
  EXPECT_EQ(trelvo_test::read_file(sub).find("(instances"), std::string::npos);

  const auto edited = files_with_bytes(copy);
  const json added = call("kicad_sch_sheet", {{"filePath", root.string()}, {"action", "add"}, {"name", "Extra"},
                                              {"file", "extra.kicad_sch"}});
  EXPECT_EQ(added.value("success", true), false);
  EXPECT_EQ(added.value("errorCode", ""), "sheet_format_too_old") << added.dump(2);
  EXPECT_EQ(added.value("fileVersion", 0), 20211123);
  EXPECT_NE(added.value("_hint", "").find("kicad_format_upgrade"), std::string::npos) << added.dump(2);
  EXPECT_EQ(added.contains("_reportIssues"), !trelvo::is_user_failure(added)) << added.dump();
  EXPECT_EQ(files_with_bytes(copy), edited) << "nothing written";
}

}  // namespace old_format_verbs_test
