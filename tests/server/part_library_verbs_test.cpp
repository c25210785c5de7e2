// Removing libraries, exporting one part and making a project around it, over
// real HTTP on loopback in a private KiCad home whose tables are copies of
// KiCad's own templates; what the verbs write is checked by kicad-cli.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "zelk-eda-checks/writers/body3d.h"
#include "tests/support/files.h"
#include "tests/support/named_process.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct PartHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-part-home-");
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / "config").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};


// Blocks of KiCad's own Device library: a resistor, and a filter derived
// from a feed-through capacitor.
std::string device_block(const std::string& name) {
  static const std::vector<kcore::SymbolBlock> all = *kcore::validate_symbol_library_text(
      trelvo_test::read_file("/usr/share/kicad/symbols/Device.kicad_sym"));
  for (const kcore::SymbolBlock& block : all)
    if (block.name == name) return block.text;
  ADD_FAILURE() << name;
  return {};
}

// A 1.6 x 0.8 x 0.45 mm box as a STEP body.
std::string box_step() {
  using edachecks::body3d::Point3;
  const double x = 0.8, y = 0.4, z = 0.45;
  const Point3 p[8] = {{-x, -y, 0}, {x, -y, 0}, {x, y, 0}, {-x, y, 0}, {-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}};
  edachecks::body3d::BodySolid box;
  box.faces = {{p[0], p[3], p[2], p[1]}, {p[4], p[5], p[6], p[7]}, {p[0], p[1], p[5], p[4]},
               {p[1], p[2], p[6], p[5]}, {p[2], p[3], p[7], p[6]}, {p[3], p[0], p[4], p[7]}};
  return edachecks::body3d::write_step_body("R_0603", {box});
}

class PartLibraryVerbs : public trelvo_test::SharedServerTest<PartHome> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<PartHome>::SetUpTestSuite();
    trelvo_test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (PartHome::root() / "config").string())
        .set("USERPROFILE", (PartHome::root() / "profile").string())
        .unset("APPDATA");
    const kcore::KicadDetection detection = kcore::cached_kicad_install();
    if (!detection.installs.empty() && detection.installs.front().cliVersion.starts_with("10"))
      paths_ = new kcore::KicadPaths(kcore::kicad_path_context(detection.installs.front()));
  }
  static void TearDownTestSuite() {
    delete paths_;
    paths_ = nullptr;
    trelvo_test::SharedServerTest<PartHome>::TearDownTestSuite();
    fs::remove_all(PartHome::root());
  }
  void SetUp() override {
    ASSERT_NE(paths_, nullptr) << "no kicad-cli 10 found: put /var/cache/kicad-trelvo/bin on PATH";
    trelvo_test::remove_tree(PartHome::root() / "config");
    trelvo_test::remove_tree(PartHome::root() / "profile");
    fs::create_directories(*paths_->configDir);
    fs::create_directories(user());
  }
  static fs::path user() { return *paths_->documentsDir; }
  static fs::path sym_table() { return *paths_->configDir / "sym-lib-table"; }
  static fs::path fp_table() { return *paths_->configDir / "fp-lib-table"; }
  static std::string row(const std::string& name, const fs::path& uri) {
    return "  (lib (name \"" + name + "\")(type \"KiCad\")(uri \"" + uri.generic_string() +
           "\")(options \"\")(descr \"\"))\n";
  }
  // KiCad's own template table with these rows added before its end.
  static void table_with(const fs::path& table, const std::string& rows) {
    std::string text = trelvo_test::read_file(fs::path("/usr/share/kicad/template") / table.filename());
    ASSERT_FALSE(text.empty()) << "KiCad's template tables are missing: install kicad";
    text.insert(text.rfind(')'), rows);
    trelvo_test::write_file(table, text);
  }
  static std::vector<std::string> nicknames(const fs::path& table) {
    std::vector<std::string> out;
    const kcore::Result<kcore::LibTable> parsed = kcore::parse_lib_table(table);
    if (!parsed) return out;
    for (const kcore::LibTableRow& r : parsed->rows) out.push_back(r.name);
    return out;
  }
  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // The maker's libraries as installs leave them: R and Filter_EMI_C (with
  // its parent) in Zelk.kicad_sym, KiCad's 0603 resistor footprint in
  // Zelk.pretty pointing at its STEP body in 3dmodels/Zelk.
  static void install_maker_parts() {
    std::string lib = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n";
    for (const char* name : {"R", "C_Feedthrough", "Filter_EMI_C"}) lib += "\t" + device_block(name) + "\n";
    fs::create_directories(user() / "symbols");
    trelvo_test::write_file(user() / "symbols" / "Zelk.kicad_sym", lib + ")\n");
    const fs::path models = user() / "3dmodels" / "Zelk";
    fs::create_directories(models);
    trelvo_test::write_file(models / "R_0603_1608Metric.step", box_step());
    std::string fp = trelvo_test::read_file("/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod");
    const std::string stock_model = "${KICAD9_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0603_1608Metric.step";
    fp.replace(fp.find(stock_model), stock_model.size(), (models / "R_0603_1608Metric.step").generic_string());
    fs::create_directories(user() / "footprints" / "Zelk.pretty");
    trelvo_test::write_file(user() / "footprints" / "Zelk.pretty" / "R_0603_1608Metric.kicad_mod", fp);
  }
  static inline kcore::KicadPaths* paths_ = nullptr;
};

// kicad-cli's run: its exit code and what it printed.
trelvo_test::ArgvResult kicad_cli(const char* cli, std::vector<std::string> args) {
  args.insert(args.begin(), cli);
  return trelvo_test::run_argv(args);
}

TEST_F(PartLibraryVerbs, UninstallRefusesWhatItMayNotRemoveAndLeavesTheTablesAlone) {
  table_with(sym_table(), row("Zelk", user() / "symbols" / "Zelk.kicad_sym"));
  table_with(fp_table(), "");
  const std::string sym_before = trelvo_test::read_file(sym_table());
  const std::string fp_before = trelvo_test::read_file(fp_table());
  struct Case {
    json args;
    const char* code;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "library_name_required", "libraryName is required"},
      {{{"libraryName", 7}}, "library_name_required", "libraryName is required"},
      {{{"libraryName", "X"}, {"libraryType", "Both-Tables"}}, "bad_library_type",
       "libraryType must be symbol, footprint or both (default), got 'both-tables'"},
      {{{"libraryName", "zelk"}}, "zelk_library_protected", ""},
      {{{"libraryName", "Zelk"}, {"deleteFiles", true}}, "zelk_library_protected", ""},
      {{{"libraryName", "Device"}, {"deleteFiles", true}}, "stock_library_protected",
       "'Device' is one of KiCad's own stock libraries; this verb only removes libraries that were added to the user "
       "tables"},
      // A name is a row's nickname, compared exactly: one no table holds is not registered.
      {{{"libraryName", ".."}, {"deleteFiles", true}}, "library_not_registered",
       "no library named '..' in the symbol or footprint lib table(s) of KiCad " + paths_->version},
      {{{"libraryName", "../footprints"}, {"deleteFiles", true}}, "library_not_registered",
       "no library named '../footprints' in the symbol or footprint lib table(s) of KiCad " + paths_->version},
      {{{"libraryName", "device"}}, "library_not_registered",
       "no library named 'device' in the symbol or footprint lib table(s) of KiCad " + paths_->version},
      {{{"libraryName", "Nope"}, {"libraryType", "Footprint"}}, "library_not_registered",
       "no library named 'Nope' in the footprint lib table(s) of KiCad " + paths_->version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call("kicad_uninstall_library", c.args);
    EXPECT_FALSE(reply.value("success", true)) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(reply.value("error", ""), c.error);
    }
    EXPECT_FALSE(reply.value("Hint", "").empty()) << "the advice key of this verb";
    EXPECT_EQ(reply.value("_hint", ""), reply.value("Hint", ""));
    EXPECT_EQ(reply.value("_hint", "").find("pass kicadVersion"), std::string::npos);
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  const json stock = call("kicad_uninstall_library", {{"libraryName", "Device"}});
  EXPECT_EQ(stock["stock"], (json{"symbol: ${KICAD9_SYMBOL_DIR}/Device.kicad_sym"})) << stock.dump();
  EXPECT_EQ(trelvo_test::read_file(sym_table()), sym_before);
  EXPECT_EQ(trelvo_test::read_file(fp_table()), fp_before);
  EXPECT_FALSE(fs::exists(sym_table().string() + ".zelk-bak")) << "nothing was written";
}

// Only a KiCad over these settings keeps these tables in memory: the install
// and the uninstall say the same of it, and a KiCad of another home or of
// another user on the machine does not count.
TEST_F(PartLibraryVerbs, OnlyAKicadOverTheseSettingsHoldsTheTablesAnInstallOrUninstallChanges) {
  const std::string ours = "XDG_CONFIG_HOME=" + (PartHome::root() / "config").string();
  trelvo_test::NamedProcess other_home("pcbnew", {"HOME=" + (PartHome::root() / "other-home").string()});
  std::optional<trelvo_test::NamedProcess> other_user;
  if (const std::optional<uid_t> nobody = trelvo_test::other_user_for_tests())
    other_user.emplace("kicad", std::vector<std::string>{ours}, nobody);
  table_with(sym_table(), "");
  table_with(fp_table(), "");
  const fs::path lib = PartHome::root() / "elsewhere" / "Mine.kicad_sym";
  fs::create_directories(lib.parent_path());
  trelvo_test::write_file(lib, "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"t\")\n\t" + device_block("R") + "\n)\n");
  for (const bool mine_runs : {false, true}) {
    SCOPED_TRACE(mine_runs ? "a KiCad over these settings runs" : "only others' KiCads run");
    std::optional<trelvo_test::NamedProcess> mine;
    if (mine_runs) mine.emplace("eeschema", std::vector<std::string>{ours});
    const json installed = call("kicad_install_library", {{"libraryPath", lib.string()}, {"libraryName", "Mine"}});
    ASSERT_EQ(installed["success"], true) << installed.dump();
    EXPECT_EQ(installed["kicadRunning"], mine_runs) << installed.dump();
    EXPECT_EQ(installed["tableReloadNeeded"], mine_runs);
    const json removed = call("kicad_uninstall_library", {{"libraryName", "Mine"}});
    ASSERT_EQ(removed["success"], true) << removed.dump();
    EXPECT_EQ(removed["kicadRunning"], mine_runs) << removed.dump();
    EXPECT_EQ(removed["tableReloadNeeded"], mine_runs);
    EXPECT_EQ(removed.value("Hint", "").rfind("Removed from the table on disk. KiCad is RUNNING", 0) == 0, mine_runs)
        << removed["Hint"];
  }
}

TEST_F(PartLibraryVerbs, UninstallRemovesRowsAndDeletesOnlyTheCopyUnderTheUserFolder) {
  const fs::path outside = PartHome::root() / "elsewhere" / "Vendor.pretty";
  const fs::path symbols = user() / "symbols";
  const fs::path footprints = user() / "footprints";
  const fs::path models = user() / "3dmodels";
  const fs::path escape = user().parent_path() / "escape.3dshapes";
  for (const fs::path& p : {outside, symbols, footprints / "Mine.pretty", footprints / "Kept.pretty", models / "Mine.3dshapes",
                            footprints / "Zelk.pretty", footprints / "v1..2.pretty", models / "v1..2.3dshapes",
                            footprints / "Esc.pretty", escape})
    fs::create_directories(p);
  trelvo_test::write_file(symbols / "Mine.kicad_sym", "(kicad_symbol_lib)\n");
  trelvo_test::write_file(symbols / "Kept.kicad_sym", "(kicad_symbol_lib)\n");
  trelvo_test::write_file(symbols / "Zelk.kicad_sym", "(kicad_symbol_lib)\n");
  trelvo_test::write_file(footprints / "Mine.pretty" / "R.kicad_mod", "(footprint \"R\")\n");
  trelvo_test::write_file(models / "Mine.3dshapes" / "R.step", "ISO-10303-21;\n");
  trelvo_test::write_file(outside / "V.kicad_mod", "(footprint \"V\")\n");
  table_with(sym_table(), row("Mine", symbols / "Mine.kicad_sym") + row("Kept", symbols / "Kept.kicad_sym") +
                              row("Alias", symbols / "Zelk.kicad_sym") + row("Zelk", symbols / "Zelk.kicad_sym") +
                              row("Twice", symbols / "Mine.kicad_sym") + row("Twice", symbols / "Kept.kicad_sym"));
  table_with(fp_table(), row("Mine", footprints / "Mine.pretty") + row("Vendor", outside) +
                             row("Climb", footprints / ".." / ".." / ".." / ".." / "elsewhere" / "Vendor.pretty") +
                             row("Kept", footprints / "Kept.pretty") + row("Device", footprints / "Kept.pretty") +
                             row("v1..2", footprints / "v1..2.pretty") + row("../../escape", footprints / "Esc.pretty"));
  const std::vector<std::string> sym_rows = nicknames(sym_table());
  const std::vector<std::string> fp_rows = nicknames(fp_table());

  // Without deleteFiles: rows go, files stay, each table backed up.
  const json kept = call("kicad_uninstall_library", {{"libraryName", "Kept"}});
  ASSERT_TRUE(kept.value("success", false)) << kept.dump();
  EXPECT_EQ(kept["removed"], (json{{{"table", "sym-lib-table"}, {"uri", (symbols / "Kept.kicad_sym").generic_string()}},
                                   {{"table", "fp-lib-table"}, {"uri", (footprints / "Kept.pretty").generic_string()}}}));
  EXPECT_EQ(kept["filesDeleted"], json::array());
  EXPECT_EQ(kept["filesKept"], json::array());
  // Other KiCad processes on this machine count: the advice follows the scan.
  EXPECT_EQ(kept.value("Hint", "").rfind(kept.value("kicadRunning", true)
                                             ? "Removed from the table on disk. KiCad is RUNNING"
                                             : "Removed from the lib table(s); the library files were left in place.",
                                         0),
            0u)
      << kept.dump();
  EXPECT_EQ(kept["tableReloadNeeded"], kept["kicadRunning"]);
  EXPECT_TRUE(fs::exists(symbols / "Kept.kicad_sym"));
  EXPECT_TRUE(fs::exists(sym_table().string() + ".zelk-bak"));
  EXPECT_FALSE(has(nicknames(sym_table()), "Kept"));
  EXPECT_EQ(nicknames(fp_table()).size(), fp_rows.size() - 1) << "KiCad's stock rows and the others stay";

  // Only the footprint table, then the copy and its models folder deleted.
  const json fp_only = call("kicad_uninstall_library", {{"libraryName", "Mine"}, {"libraryType", "Footprint"},
                                                        {"deleteFiles", true}});
  ASSERT_TRUE(fp_only.value("success", false)) << fp_only.dump();
  EXPECT_EQ(fp_only["filesDeleted"], (json{(footprints / "Mine.pretty").generic_string(),
                                           (models / "Mine.3dshapes").generic_string()}));
  EXPECT_FALSE(fs::exists(footprints / "Mine.pretty"));
  EXPECT_FALSE(fs::exists(models / "Mine.3dshapes"));
  EXPECT_TRUE(has(nicknames(sym_table()), "Mine")) << "the symbol table was not visited";
  EXPECT_TRUE(fs::exists(symbols / "Mine.kicad_sym"));

  // A copy another row still names stays; once that row is gone it can go.
  const json shared = call("kicad_uninstall_library", {{"libraryName", "Mine"}, {"deleteFiles", true}});
  ASSERT_TRUE(shared.value("success", false)) << shared.dump();
  EXPECT_EQ(shared["filesKept"][0].value("why", ""), "still registered as 'Twice' in sym-lib-table: not deleted");
  EXPECT_TRUE(fs::exists(symbols / "Mine.kicad_sym"));
  const json twice = call("kicad_uninstall_library", {{"libraryName", "Twice"}, {"deleteFiles", true}});
  ASSERT_TRUE(twice.value("success", false)) << twice.dump();
  EXPECT_EQ(twice["removed"].size(), 1u) << "two rows of one table are one entry";
  EXPECT_FALSE(has(nicknames(sym_table()), "Twice"));
  EXPECT_FALSE(fs::exists(symbols / "Mine.kicad_sym"));

  // Registered in place outside the user folder, climbing out of it, or the
  // maker's library under another name: the row goes, the files stay.
  const std::string not_a_copy =
      "outside Documents/KiCad/<ver>/symbols|footprints: registered in place, not a copy the bridge made";
  struct Case {
    const char* name;
    std::string why;
  };
  const Case cases[] = {{"Vendor", not_a_copy}, {"Climb", not_a_copy},
                        {"Alias", "holds the maker's shared Zelk library: not deleted"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = call("kicad_uninstall_library", {{"libraryName", c.name}, {"deleteFiles", true}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply["filesDeleted"], json::array());
    ASSERT_EQ(reply["filesKept"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["filesKept"][0].value("why", ""), c.why);
  }
  EXPECT_TRUE(fs::exists(outside / "V.kicad_mod"));
  EXPECT_TRUE(fs::exists(symbols / "Zelk.kicad_sym"));

  // Stock in the symbol table, the user's own in the footprint table.
  const json device = call("kicad_uninstall_library", {{"libraryName", "Device"}});
  ASSERT_TRUE(device.value("success", false)) << device.dump();
  EXPECT_EQ(device["removed"].size(), 1u);
  EXPECT_EQ(device["stockRowsLeft"], (json{"symbol: ${KICAD9_SYMBOL_DIR}/Device.kicad_sym"}));
  EXPECT_TRUE(has(nicknames(sym_table()), "Device"));
  EXPECT_EQ(nicknames(sym_table()).size(), sym_rows.size() - 5);
  EXPECT_TRUE(has(nicknames(sym_table()), "Zelk"));

  // Any nickname a table holds is removed as written; it becomes a path only for the models folder,
  // which is deleted when the name stays one folder inside 3dmodels.
  struct Named {
    const char* name;
    json deleted;
  };
  const Named named[] = {
      {"v1..2", {(footprints / "v1..2.pretty").generic_string(), (models / "v1..2.3dshapes").generic_string()}},
      {"../../escape", {(footprints / "Esc.pretty").generic_string()}},
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.name);
    const json reply = call("kicad_uninstall_library", {{"libraryName", n.name}, {"deleteFiles", true}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply["filesDeleted"], n.deleted);
    EXPECT_FALSE(has(nicknames(fp_table()), n.name));
  }
  EXPECT_TRUE(fs::exists(escape)) << "a name never deletes outside 3dmodels";
}


TEST_F(PartLibraryVerbs, ExportPartWritesSingleEntryLibrariesKicadLoads) {
  install_maker_parts();
  const fs::path out = PartHome::root() / "exports";
  const json reply = call("kicad_export_part", {{"partName", "  Filter_EMI_C "},
                                                {"footprintName", "R_0603_1608Metric"},
                                                {"outputDir", out.string()}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply.value("output", ""), "one-off exports for Filter_EMI_C: footprint, model, symbol");
  const json& ex = reply["exports"];
  EXPECT_EQ(ex["symbol"]["symbolsInLibrary"], (json{"Filter_EMI_C"}));
  EXPECT_TRUE(ex["symbol"].value("single", false));
  EXPECT_TRUE(ex["symbol"].value("flattened", false)) << "the parent is not in the file, so it is folded in";
  EXPECT_EQ(ex["footprint"]["footprintsInLibrary"], (json{"R_0603_1608Metric.kicad_mod"}));
  EXPECT_EQ(ex["model"].value("path", ""), (out / "Filter_EMI_C-model-only.step").generic_string());
  EXPECT_EQ(ex["model"].value("bytes", 0u), box_step().size());
  const fs::path sym = out / "Filter_EMI_C-symbol-only.kicad_sym";
  const fs::path pretty = out / "Filter_EMI_C-footprint-only.pretty";
  EXPECT_EQ(trelvo_test::read_file(sym).find("extends"), std::string::npos);

  // KiCad 9 and 10 both plot the symbol and the footprint; neither takes a
  // bare .kicad_mod path for a footprint library.
  for (const char* cli : {trelvo_test::kKicad10, trelvo_test::kKicad9}) {
    SCOPED_TRACE(cli);
    const fs::path svg = out / (std::string("svg-") + (cli == trelvo_test::kKicad9 ? "9" : "10"));
    const trelvo_test::ArgvResult symbol = kicad_cli(cli, {"sym", "export", "svg", "-o", svg.string(), sym.string()});
    EXPECT_EQ(symbol.exit_code, 0) << symbol.out << symbol.err;
    const trelvo_test::ArgvResult footprint = kicad_cli(cli, {"fp", "export", "svg", "-o", svg.string(), pretty.string()});
    EXPECT_EQ(footprint.exit_code, 0) << footprint.out << footprint.err;
    std::size_t svgs = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(svg)) svgs += e.path().extension() == ".svg";
    EXPECT_GE(svgs, 2u);
    const trelvo_test::ArgvResult bare = kicad_cli(
        cli, {"fp", "export", "svg", "-o", svg.string(), (pretty / "R_0603_1608Metric.kicad_mod").string()});
    EXPECT_EQ(bare.exit_code, 3);
  }
}

TEST_F(PartLibraryVerbs, ExportPartReadsItsArgumentsAsCallersMeanThem) {
  install_maker_parts();
  const fs::path out = PartHome::root() / "exports-args";
  struct Case {
    const char* what;
    json args;
    bool success;
    std::vector<std::string> exported;
    std::string code;
  };
  const std::string o = out.string();
  const Case cases[] = {
      {"partName null is no name, whatever symbolName says", {{"partName", nullptr}, {"symbolName", "R"}}, false, {},
       "part_name_required"},
      {"blank partName", {{"partName", "  "}, {"symbolName", "R"}}, false, {}, "part_name_required"},
      {"a path for a name", {{"partName", "../R"}, {"outputDir", o}}, false, {}, "bad_part_name"},
      {"a path for a footprint", {{"partName", "R"}, {"footprintName", "a/b"}, {"outputDir", o}}, false, {},
       "bad_part_name"},
      {"symbolName without partName", {{"symbolName", "R"}, {"footprintName", "R_0603_1608Metric"}, {"what", "symbol"},
                                       {"outputDir", o}}, true, {"symbol"}, ""},
      {"only the model", {{"partName", "R"}, {"footprintName", "R_0603_1608Metric"}, {"what", "model"},
                          {"outputDir", o}}, true, {"model"}, ""},
      {"a word twice is one asset", {{"partName", "R"}, {"what", {"symbol", "symbol"}}, {"outputDir", o}}, true,
       {"symbol"}, ""},
      {"an empty list is all three", {{"partName", "R"}, {"footprintName", "R_0603_1608Metric"},
                                      {"what", json::array()}, {"outputDir", o}}, true,
       {"footprint", "model", "symbol"}, ""},
      {"no words at all", {{"partName", "R"}, {"what", {1, 2}}, {"outputDir", o}}, true, {}, ""},
      {"an unknown word", {{"partName", "R"}, {"what", {"symbol", "models"}}, {"outputDir", o}}, false, {"symbol"},
       "part_export_incomplete"},
      {"a footprint the library lacks", {{"partName", "R"}, {"outputDir", o}}, false, {"symbol"},
       "part_export_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call("kicad_export_part", c.args);
    EXPECT_EQ(reply.value("success", !c.success), c.success) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    if (!c.success) {
      EXPECT_FALSE(reply.value("_hint", "").empty());
    }
    std::vector<std::string> keys;
    if (reply.contains("exports"))
      for (auto it = reply["exports"].begin(); it != reply["exports"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.exported);
  }
  const json missing = call("kicad_export_part", {{"partName", "R"}, {"outputDir", o}});
  EXPECT_EQ(missing["errors"], (json{"footprint 'R' not in Zelk.pretty", "no 3D model for 'R' in 3dmodels/Zelk"}));
  EXPECT_FALSE(fs::exists(PartHome::root() / "R")) << "no name became a path outside the folder";

  // A blank outputDir is the default one under the user's Documents.
  const json fallback = call("kicad_export_part", {{"partName", "R"}, {"what", "symbol"}, {"outputDir", "  "}});
  EXPECT_EQ(fallback.value("outputDir", ""),
            (PartHome::root() / "profile" / "Documents" / "zelk-part-exports" / "R").generic_string());
  EXPECT_TRUE(fs::exists(PartHome::root() / "profile" / "Documents" / "zelk-part-exports" / "R" / "R-symbol-only.kicad_sym"));
}

TEST_F(PartLibraryVerbs, PartProjectOpensInKicadAndRegeneratesWithBackups) {
  install_maker_parts();
  const fs::path out = PartHome::root() / "projects" / "emi";
  const json args = {{"partName", "Filter_EMI_C"}, {"footprintName", "R_0603_1608Metric"}, {"outputDir", out.string()}};
  const json made = call("kicad_make_part_project", args);
  ASSERT_TRUE(made.value("success", false)) << made.dump();
  EXPECT_EQ(made.value("projectName", ""), "filter-emi-c-demo");
  EXPECT_EQ(made.value("reference", ""), "C1") << "the derived symbol's own Reference";
  const fs::path sch = made.value("schematicFile", "");
  const fs::path pcb = made.value("boardFile", "");
  EXPECT_EQ(made.value("projectFile", ""), (out / "filter-emi-c-demo.kicad_pro").generic_string());

  // KiCad 10 reads all three: ERC and DRC run, and the netlist holds the
  // part with its footprint from the maker's library.
  const trelvo_test::ArgvResult erc =
      kicad_cli(trelvo_test::kKicad10, {"sch", "erc", "-o", (out / "erc.rpt").string(), sch.string()});
  EXPECT_EQ(erc.exit_code, 0) << erc.out << erc.err;
  const trelvo_test::ArgvResult drc =
      kicad_cli(trelvo_test::kKicad10, {"pcb", "drc", "-o", (out / "drc.rpt").string(), pcb.string()});
  EXPECT_EQ(drc.exit_code, 0) << drc.out << drc.err;
  const trelvo_test::ArgvResult net = kicad_cli(
      trelvo_test::kKicad10, {"sch", "export", "netlist", "-o", (out / "part.net").string(), sch.string()});
  EXPECT_EQ(net.exit_code, 0) << net.out << net.err;
  const std::string netlist = trelvo_test::read_file(out / "part.net");
  EXPECT_NE(netlist.find("(ref \"C1\")"), std::string::npos) << netlist;
  EXPECT_NE(netlist.find("(footprint \"Zelk:R_0603_1608Metric\")"), std::string::npos) << netlist;
  const std::string board = trelvo_test::read_file(pcb);
  // The fixed texts: KiCad 8 heads, the one-line project file, the placed footprint.
  EXPECT_TRUE(board.starts_with("(kicad_pcb (version 20240108) (generator \"pcbnew\") (generator_version \"8.0\")\n"));
  EXPECT_TRUE(trelvo_test::read_file(sch).starts_with(
      "(kicad_sch (version 20231120) (generator \"eeschema\") (generator_version \"8.0\")\n"));
  EXPECT_EQ(trelvo_test::read_file(made.value("projectFile", "")),
            "{\"board\":{},\"meta\":{\"filename\":\"filter-emi-c-demo.kicad_pro\",\"version\":1},\"schematic\":{},"
            "\"sheets\":[]}");
  EXPECT_NE(board.find("  (footprint \"Zelk:R_0603_1608Metric\"\n"), std::string::npos) << board;
  EXPECT_NE(board.find("\t(layer \"F.Cu\")\n    (at 108.0 68.0)\n"), std::string::npos) << board;
  EXPECT_NE(board.find("3dmodels/Zelk/R_0603_1608Metric.step"), std::string::npos) << "the model reference stays";
  EXPECT_EQ(std::count(board.begin(), board.end(), '\n') > 10, true);

  // Regenerating writes the same files and keeps the earlier ones; the
  // standard's refusal and a project open in a KiCad elsewhere write nothing.
  const std::string sch_text = trelvo_test::read_file(sch);
  const json again = call("kicad_make_part_project", args);
  ASSERT_TRUE(again.value("success", false)) << again.dump();
  EXPECT_EQ(again["backups"].size(), 3u);
  EXPECT_EQ(trelvo_test::read_file(sch), sch_text) << "fixed UUIDs: the same text again";
  EXPECT_EQ(trelvo_test::read_file(sch.string() + ".zelk-bak"), sch_text);
  // The standard's create name refuses what exists (the native name above replaced it).
  const json exists = call("kicad_create_part_project", args);
  EXPECT_EQ(exists.value("errorCode", ""), "project_exists") << exists.dump();
  EXPECT_EQ(exists.value("error", ""), "A project named filter-emi-c-demo already exists in " + out.generic_string());
  fs::remove(sch.string() + ".zelk-bak");
  trelvo_test::write_file(out / "~filter-emi-c-demo.kicad_sch.lck",
                          "{\"hostname\":\"another-desk\",\"username\":\"ann\"}");
  const json locked = call("kicad_make_part_project", args);
  EXPECT_EQ(locked.value("errorCode", ""), "project_locked") << locked.dump();
  EXPECT_FALSE(fs::exists(sch.string() + ".zelk-bak")) << "nothing was written";
  EXPECT_TRUE(fs::exists(out / "~filter-emi-c-demo.kicad_sch.lck")) << "a lock is never deleted from under a KiCad";

  struct Case {
    const char* what;
    json args;
    const char* code;
    std::string error;
  };
  const Case cases[] = {
      {"no part", {{"symbolName", 5}}, "part_name_required", "partName required"},
      {"a part the library lacks", {{"partName", "LM358"}, {"outputDir", out.string()}}, "part_not_installed",
       "Symbol 'LM358' not in the Zelk library"},
      {"a footprint it lacks", {{"partName", "R"}, {"outputDir", out.string()}}, "part_not_installed",
       "Footprint 'R' not in Zelk.pretty"},
      {"a path for a project", {{"partName", "R"}, {"footprintName", "R_0603_1608Metric"}, {"projectName", "../x"}},
       "bad_part_name", "projectName '../x' cannot name a project file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call("kicad_make_part_project", c.args);
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_EQ(reply.value("error", ""), c.error);
    EXPECT_FALSE(reply.value("_hint", "").empty());
  }

  // Without outputDir the project goes to Documents/Zelk parts/<project>.
  const json fallback = call("kicad_make_part_project", {{"partName", "R"}, {"footprintName", "R_0603_1608Metric"}});
  ASSERT_TRUE(fallback.value("success", false)) << fallback.dump();
  EXPECT_EQ(fallback.value("projectFile", ""),
            (PartHome::root() / "profile" / "Documents" / "Zelk parts" / "r-demo" / "r-demo.kicad_pro").generic_string());
  EXPECT_EQ(fallback.value("reference", ""), "R1");
}

}  // namespace
