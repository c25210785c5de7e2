// kicad_uninstall after real installs made by the verbs themselves, with
// KiCad 9 as the KiCad and a private HOME: the maker's libraries, their rows,
// the part export and the part project the verbs made go; the user's own
// library, its row, a library installed under its own name and a project of
// the user's stay; the dry run lists exactly what the real run removes, and
// a second run finds nothing left.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "tests/support/files.h"
#include "tests/support/shared_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct AfterInstallsOptions {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        .without_env("XDG_CONFIG_HOME")
        .without_env("XDG_DATA_HOME")
        .without_env("APPDATA")
        .without_env("USERPROFILE");
  }
  static constexpr bool kWarmUp = true;
};

const fs::path kAfterFootprints = "/usr/share/kicad/footprints";

class UninstallAfterInstalls : public trelvo_test::SharedServerTest<AfterInstallsOptions> {
 protected:
  static fs::path home() { return server_->home(); }
  static fs::path config() { return home() / ".config" / "kicad" / "9.0"; }
};

TEST_F(UninstallAfterInstalls, RemovesWhatTheVerbsMadeAndKeepsTheUsersFiles) {
  ASSERT_TRUE(fs::exists("/usr/bin/kicad-cli")) << "KiCad 9's kicad-cli is needed: run scripts/install-deps.sh";
  // The user's own library and row, and a project of theirs in Documents.
  const fs::path user_lib = home() / "mine" / "MyParts.kicad_sym";
  fs::create_directories(user_lib.parent_path());
  fs::copy_file("/usr/share/kicad/symbols/Device.kicad_sym", user_lib);
  fs::create_directories(config());
  trelvo_test::write_file(config() / "sym-lib-table",
                          "(sym_lib_table\n  (version 7)\n  (lib (name \"MyParts\")(type \"KiCad\")(uri \"" +
                              user_lib.string() + "\")(options \"\")(descr \"\"))\n)\n");
  const fs::path user_project = home() / "Documents" / "My board" / "board.kicad_pro";
  fs::create_directories(user_project.parent_path());
  trelvo_test::write_file(user_project, "{}\n");
  const fs::path mini = home() / "mine" / "Mini.pretty";
  fs::create_directories(mini);
  fs::copy_file(kAfterFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod", mini / "R_0603_1608Metric.kicad_mod");

  // Installs, an export and a project, each made by its verb.
  const std::string device = trelvo_test::read_file("/usr/share/kicad/symbols/Device.kicad_sym");
  const json symbol = call("kicad_install_symbol", {{"fileName", "Device.kicad_sym"}, {"fileContent", kcore::base64_encode(device.substr(0, device.find("\n\t(symbol \"Ammeter_DC\"")) + "\n)\n")}});
  ASSERT_EQ(symbol["success"], true) << symbol.dump();
  const json footprint =
      call("kicad_install_footprint",
           {{"filePath", (kAfterFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod").string()},
            {"footprintName", "Ammeter_AC"},
            {"model", {{"fileName", "Ammeter_AC.step"}, {"fileContent", kcore::base64_encode("ISO-10303-21;\nEND-ISO-10303-21;\n")}}}});
  ASSERT_EQ(footprint["success"], true) << footprint.dump();
  const json library = call("kicad_install_library", {{"libraryPath", mini.string()}, {"libraryType", "footprint"}});
  ASSERT_EQ(library["success"], true) << library.dump();
  const json exported = call("kicad_export_part", {{"partName", "Ammeter_AC"}});
  ASSERT_EQ(exported["success"], true) << exported.dump();
  const json project = call("kicad_make_part_project", {{"partName", "Ammeter_AC"}});
  ASSERT_EQ(project["success"], true) << project.dump();

  const fs::path zelk_sym = symbol["installedPath"].get<std::string>();
  const fs::path zelk_pretty = fs::path(footprint["installedPath"].get<std::string>()).parent_path();
  const fs::path zelk_models = fs::path(footprint["model3d"].get<std::string>()).parent_path();
  const fs::path exports = fs::path(exported["outputDir"].get<std::string>()).parent_path();
  const fs::path projects = fs::path(project["projectFile"].get<std::string>()).parent_path().parent_path();
  const std::vector<std::string> want = {
      "Zelk symbol library: " + zelk_sym.string(),
      "Zelk footprint library: " + zelk_pretty.string(),
      "Zelk 3D model library: " + zelk_models.string(),
      "'Zelk' row in " + (config() / "sym-lib-table").string(),
      "'Zelk' row in " + (config() / "fp-lib-table").string(),
      "one-off part exports: " + exports.string(),
      "part projects: " + projects.string(),
  };

  const json dry = call("kicad_uninstall", {{"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_TRUE(fs::exists(zelk_sym) && fs::exists(exports) && fs::exists(projects)) << "a dry run changes nothing";
  std::vector<std::string> listed = dry["removed"];
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(listed, sorted_want) << dry.dump(2);

  const json real = call("kicad_uninstall", json::object());
  ASSERT_EQ(real["success"], true) << real.dump(2);
  EXPECT_EQ(real["removed"], dry["removed"]);
  for (const fs::path& gone : {zelk_sym, zelk_pretty, zelk_models, exports, projects})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  const kcore::LibTable sym_table = *kcore::parse_lib_table(config() / "sym-lib-table");
  const kcore::LibTable fp_table = *kcore::parse_lib_table(config() / "fp-lib-table");
  EXPECT_FALSE(kcore::lib_table_has(sym_table.rows, "Zelk"));
  EXPECT_FALSE(kcore::lib_table_has(fp_table.rows, "Zelk"));
  // The user's things, and the library installed under its own name, stay.
  EXPECT_TRUE(kcore::lib_table_has(sym_table.rows, "MyParts"));
  EXPECT_TRUE(kcore::lib_table_has(fp_table.rows, "Mini"));
  EXPECT_EQ(trelvo_test::read_file(user_lib), trelvo_test::read_file("/usr/share/kicad/symbols/Device.kicad_sym"));
  EXPECT_EQ(trelvo_test::read_file(user_project), "{}\n");
  EXPECT_TRUE(fs::exists(fs::path(library["data"]["path"].get<std::string>()) / "R_0603_1608Metric.kicad_mod"));

  const json again = call("kicad_uninstall", json::object());
  EXPECT_EQ(again["alreadyClean"], true) << again.dump(2);
  EXPECT_TRUE(again["removed"].empty());
}

}  // namespace
