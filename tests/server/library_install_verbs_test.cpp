// Installing parts over real HTTP on loopback, in a private KiCad home, with
// KiCad's own libraries as the parts: kicad-cli 10 (and 9 for KiCad 9 files)
// must find what was installed, a board placing the parts passes KiCad's
// library check and carries the installed model in its STEP export, bad input
// leaves every file as it was, and installs at the same time keep every row.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "kicad-trelvo/families/install/install_sources.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kInsStockFootprints = "/usr/share/kicad/footprints";

struct InsInstallHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-install-home-");
    return dir;
  }
  // kicad-cli 10 runs with this folder as its home, so it reads the global
  // tables the server writes under its .config.
  static std::vector<std::string> env() {
    return {"XDG_CONFIG_HOME=" + (root() / ".config").string(), "USERPROFILE=" + (root() / "profile").string(),
            "TRELVO_KICAD10_HOME=" + root().string(), "HOME=" + root().string()};
  }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / ".config").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

// A board of one outline rectangle, in KiCad 9's format.
std::string ins_outline_board(double width, double height) {
  const std::string header =
      trelvo_test::read_file(trelvo_test::source_dir() / "tests/fixtures/pcb/arc_outline_corners.kicad_pcb");
  return header.substr(0, header.find("\t(net 0 \"\")")) + "\t(net 0 \"\")\n\t(gr_rect (start 100 80) (end " +
         std::to_string(100 + width) + " " + std::to_string(80 + height) +
         ") (stroke (width 0.1) (type solid)) (fill no) (layer \"Edge.Cuts\") (uuid "
         "\"22222222-2222-4222-8222-222222222222\"))\n)\n";
}

std::size_t ins_solid_count(const fs::path& step) {
  const std::string text = trelvo_test::read_file(step);
  std::size_t n = 0;
  for (std::size_t at = text.find("MANIFOLD_SOLID_BREP"); at != std::string::npos;
       at = text.find("MANIFOLD_SOLID_BREP", at + 1))
    ++n;
  return n;
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> ins_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    files[entry.path().string()] = entry.is_regular_file() ? trelvo_test::read_file(entry.path()) : "<folder>";
  return files;
}

class LibraryInstallVerbs : public trelvo_test::SharedServerTest<InsInstallHome> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<InsInstallHome>::SetUpTestSuite();
    trelvo_test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (InsInstallHome::root() / ".config").string())
        .set("USERPROFILE", (InsInstallHome::root() / "profile").string())
        .unset("APPDATA");
    const kcore::KicadDetection detection = kcore::cached_kicad_install();
    if (detection.installs.empty() || !detection.installs.front().cliVersion.starts_with("10")) return;
    paths_ = new kcore::KicadPaths(kcore::kicad_path_context(detection.installs.front()));
    // A real STEP body: KiCad's own export of a small board, named like the
    // model the stock R_0603 footprint refers to.
    const fs::path parts = InsInstallHome::root() / "parts";
    fs::create_directories(parts / "3dmodels");
    trelvo_test::write_file(parts / "body.kicad_pcb", ins_outline_board(1.6, 0.8));
    const trelvo_test::ArgvResult made = trelvo_test::run_argv(
        {trelvo_test::kCli10.string(), "pcb", "export", "step", "--force", "-o",
         (parts / "3dmodels" / "R_0603_1608Metric.step").string(), (parts / "body.kicad_pcb").string()},
        InsInstallHome::env(), 240);
    step_ok_ = made.exit_code == 0 && fs::exists(parts / "3dmodels" / "R_0603_1608Metric.step");
    // Mini.pretty: two stock footprints, one referring to the model beside it.
    fs::create_directories(parts / "Mini.pretty");
    for (const char* name : {"R_0603_1608Metric", "R_0805_2012Metric"})
      fs::copy_file(kInsStockFootprints / "Resistor_SMD.pretty" / (std::string(name) + ".kicad_mod"),
                    parts / "Mini.pretty" / (std::string(name) + ".kicad_mod"));
  }
  static void TearDownTestSuite() {
    delete paths_;
    paths_ = nullptr;
    trelvo_test::SharedServerTest<InsInstallHome>::TearDownTestSuite();
    fs::remove_all(InsInstallHome::root());
  }
  void SetUp() override {
    ASSERT_NE(paths_, nullptr) << "no kicad-cli 10 found: put /var/cache/kicad-trelvo/bin on PATH";
    ASSERT_TRUE(step_ok_) << "kicad-cli 10 could not export the STEP model the tests install";
    trelvo_test::remove_tree(InsInstallHome::root() / ".config");
    trelvo_test::remove_tree(InsInstallHome::root() / "profile");
    trelvo_test::remove_tree(InsInstallHome::root() / "work");
    fs::create_directories(*paths_->configDir);
    fs::create_directories(*paths_->documentsDir);
    fs::create_directories(work());
  }
  static fs::path parts() { return InsInstallHome::root() / "parts"; }
  static fs::path work() { return InsInstallHome::root() / "work"; }
  static fs::path docs() { return *paths_->documentsDir; }
  static fs::path step_model() { return parts() / "3dmodels" / "R_0603_1608Metric.step"; }
  static kcore::LibTable table(const char* name) { return *kcore::parse_lib_table(*paths_->configDir / name); }
  static std::map<std::string, std::string> home_files() {
    // The global tables and KiCad's documents folder (the server's own state beside them may change).
    std::map<std::string, std::string> all = ins_snapshot(*paths_->configDir);
    all.merge(ins_snapshot(docs()));
    return all;
  }
  static trelvo_test::ArgvResult cli(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return trelvo_test::run_argv(args, InsInstallHome::env(), 240);
  }
  static inline kcore::KicadPaths* paths_ = nullptr;
  static inline bool step_ok_ = false;
};

std::string ins_library_with(const std::string& stock_library, const std::string& symbol) {
  const std::vector<kcore::SymbolBlock> all =
      *kcore::validate_symbol_library_text(trelvo_test::read_file("/usr/share/kicad/symbols/" + stock_library));
  for (const kcore::SymbolBlock& block : all)
    if (block.name == symbol)
      return "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n\t" + block.text + "\n)\n";
  ADD_FAILURE() << symbol;
  return {};
}

TEST_F(LibraryInstallVerbs, InstalledPartsAreFoundByKicadAndPlaceOnABoard) {
  // The resistor of KiCad's Device library, uploaded, merged into Zelk.
  const json symbol = call("kicad_install_symbol", {{"fileName", "R.kicad_sym"},
                                                    {"fileContent", kcore::base64_encode(ins_library_with("Device.kicad_sym", "R"))},
                                                    {"libraryName", "zelk"},
                                                    {"quietInstall", true}});
  ASSERT_EQ(symbol["success"], true) << symbol.dump();
  EXPECT_EQ(symbol["symbolNames"], json::array({"R"}));
  EXPECT_EQ(symbol["ignoredArgs"]["libraryName"], "zelk");
  EXPECT_EQ(symbol["kicadParser"]["ok"], true);
  const std::string zelk_sym = symbol["installedPath"];
  const trelvo_test::ArgvResult plotted_symbol =
      cli(trelvo_test::kCli10, {"sym", "export", "svg", "--symbol", "R", "-o", (work() / "sym").string(), zelk_sym});
  EXPECT_EQ(plotted_symbol.exit_code, 0) << plotted_symbol.out << plotted_symbol.err;
  EXPECT_FALSE(fs::is_empty(work() / "sym"));
  EXPECT_TRUE(kcore::lib_table_has(table("sym-lib-table").rows, "Zelk"));

  // A .pretty with a models folder beside it.
  const json library = call("kicad_install_library",
                            {{"libraryPath", (parts() / "Mini.pretty").string()}, {"libraryType", "footprint"}});
  ASSERT_EQ(library["success"], true) << library.dump();
  EXPECT_EQ(library["data"]["modelsInstalled"], 1);
  EXPECT_EQ(library["data"]["modelRefsRewritten"], 1);
  EXPECT_EQ(library["kicadRunning"], false);
  EXPECT_EQ(library["kicadParser"]["ok"], true) << library.dump();
  const fs::path installed_lib = library["data"]["path"].get<std::string>();
  const fs::path installed_model = docs() / "3dmodels" / "Mini.3dshapes" / "R_0603_1608Metric.step";
  const std::vector<kcore::ModelReference> refs =
      kcore::model_references(trelvo_test::read_file(installed_lib / "R_0603_1608Metric.kicad_mod"));
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, kcore::to_forward_slashes(installed_model));
  EXPECT_EQ(trelvo_test::read_file(installed_model), trelvo_test::read_file(step_model()));
  // A stock model the library does not carry keeps its reference.
  EXPECT_EQ(kcore::model_references(trelvo_test::read_file(installed_lib / "R_0805_2012Metric.kicad_mod"))[0].path,
            "${KICAD9_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0805_2012Metric.step");
  const kcore::LibTable fp_table = table("fp-lib-table");
  const kcore::LibTableRow* row = kcore::lib_table_find(fp_table.rows, "Mini");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(fs::path(row->uri), installed_lib);
  for (const fs::path& program : {trelvo_test::kCli10, trelvo_test::kCli9}) {
    // kicad-cli 10 does not make the folder, and answers 0 when it cannot write.
    const fs::path out = work() / (program == trelvo_test::kCli9 ? "fp9" : "fp10");
    fs::create_directories(out);
    const trelvo_test::ArgvResult plotted = cli(
        program, {"fp", "export", "svg", "--footprint", "R_0603_1608Metric", "-o", out.string(), installed_lib.string()});
    EXPECT_EQ(plotted.exit_code, 0) << program << plotted.out << plotted.err;
    EXPECT_TRUE(fs::exists(out / "R_0603_1608Metric.svg")) << program;
  }

  // One .kicad_mod into Zelk.pretty with an uploaded model; the same call again changes nothing.
  const json sot_args = {
      {"filePath", (kInsStockFootprints / "Package_TO_SOT_SMD.pretty" / "SOT-23.kicad_mod").string()},
      {"model", {{"fileName", "R_0603_1608Metric.step"}, {"fileContent", kcore::base64_encode(trelvo_test::read_file(step_model()))}}}};
  const json sot = call("kicad_install_footprint", sot_args);
  ASSERT_EQ(sot["success"], true) << sot.dump();
  EXPECT_EQ(sot["footprintName"], "SOT-23");
  EXPECT_EQ(sot["existedBefore"], false);
  EXPECT_EQ(sot["kicadParser"]["ok"], true) << sot.dump();
  EXPECT_NE(sot["output"].get<std::string>().find("registered in fp-lib-table"), std::string::npos);
  EXPECT_EQ(kcore::model_references(trelvo_test::read_file(sot["installedPath"].get<std::string>()))[0].path,
            sot["model3d"].get<std::string>());
  const json again = call("kicad_install_footprint", sot_args);
  EXPECT_EQ(again["unchanged"], true) << again.dump();
  EXPECT_EQ(again["existedBefore"], true);
  EXPECT_EQ(again["output"].get<std::string>().find("registered"), std::string::npos);

  // Both placed on a board through the global table: KiCad's DRC finds them
  // in their libraries, and its STEP export carries the installed bodies.
  const fs::path board = work() / "board" / "placed.kicad_pcb";
  fs::create_directories(board.parent_path());
  trelvo_test::write_file(board, ins_outline_board(20, 12));
  trelvo_test::write_file(board.parent_path() / "placed.kicad_pro", "{}\n");
  for (const auto& [id, ref, x] : {std::tuple{"Mini:R_0603_1608Metric", "R1", 105}, std::tuple{"Zelk:SOT-23", "U1", 112}}) {
    const json placed =
        call("kicad_add_footprint", {{"filePath", board.string()}, {"libraryId", id}, {"x", x}, {"y", 86},
                                     {"reference", ref}, {"source", "file"}});
    ASSERT_EQ(placed["success"], true) << placed.dump();
  }
  const fs::path report = work() / "drc.json";
  const trelvo_test::ArgvResult drc =
      cli(trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  ASSERT_TRUE(fs::exists(report)) << drc.out << drc.err;
  const json findings = json::parse(trelvo_test::read_file(report));
  for (const json& v : findings.value("violations", json::array()))
    EXPECT_NE(v.value("type", ""), "lib_footprint_issues") << v.dump();
  const fs::path step = work() / "placed.step";
  const trelvo_test::ArgvResult exported =
      cli(trelvo_test::kCli10, {"pcb", "export", "step", "--force", "-o", step.string(), board.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
  // The board's own body and one body per placed model (the model is itself a board body).
  EXPECT_EQ(ins_solid_count(step), 3 * ins_solid_count(step_model())) << exported.out;
}

// A footprint library named without its type is still a footprint library:
// it lands under footprints/ with a row in fp-lib-table, and a board placing
// one of its footprints through the global table passes KiCad's library check
// (a single .kicad_mod becomes a library of its own, the footprint under the name it declares).
TEST_F(LibraryInstallVerbs, AFootprintLibraryWithoutATypeIsInstalledAsOne) {
  fs::create_directories(work() / "Loose");
  fs::copy_file(parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod", work() / "Loose" / "R_Loose.kicad_mod");
  struct Case {
    const char* what;
    json args;
    const char* nickname;
  };
  const Case cases[] = {
      {"a .pretty folder", {{"libraryPath", (parts() / "Mini.pretty").string()}, {"libraryName", "NoType"}}, "NoType"},
      {"a type that is no text", {{"libraryPath", (parts() / "Mini.pretty").string()}, {"libraryName", "Numbered"},
                                  {"libraryType", 5}}, "Numbered"},
      {"one .kicad_mod", {{"libraryPath", (work() / "Loose" / "R_Loose.kicad_mod").string()}}, "R_Loose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call("kicad_install_library", c.args);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["table"], "fp-lib-table") << reply.dump();
    const kcore::LibTable fp_rows = table("fp-lib-table");
    const kcore::LibTableRow* row = kcore::lib_table_find(fp_rows.rows, c.nickname);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->uri.starts_with(kcore::to_forward_slashes(docs() / "footprints") + "/")) << row->uri;
    EXPECT_FALSE(fs::exists(*paths_->configDir / "sym-lib-table") &&
                 kcore::lib_table_has(table("sym-lib-table").rows, c.nickname));
  }
  EXPECT_FALSE(fs::exists(docs() / "symbols" / "Mini.pretty"));

  const fs::path board = work() / "typeless" / "placed.kicad_pcb";
  fs::create_directories(board.parent_path());
  trelvo_test::write_file(board, ins_outline_board(20, 12));
  trelvo_test::write_file(board.parent_path() / "placed.kicad_pro", "{}\n");
  for (const auto& [id, ref, x] : {std::tuple{"NoType:R_0805_2012Metric", "R1", 105}, std::tuple{"R_Loose:R_0805_2012Metric", "R2", 112}}) {
    const json placed = call("kicad_add_footprint", {{"filePath", board.string()}, {"libraryId", id}, {"x", x}, {"y", 86},
                                                     {"reference", ref}, {"source", "file"}});
    ASSERT_EQ(placed["success"], true) << placed.dump();
  }
  const fs::path report = work() / "typeless.json";
  const trelvo_test::ArgvResult drc =
      cli(trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  ASSERT_TRUE(fs::exists(report)) << drc.out << drc.err;
  for (const json& v : json::parse(trelvo_test::read_file(report)).value("violations", json::array()))
    EXPECT_NE(v.value("type", ""), "lib_footprint_issues") << v.dump();
}

// A footprint with a token KiCad does not know.
const std::string kBrokenFootprint = "(footprint \"B\" (layer \"F.Cu\") (wobble 3))\n";

TEST_F(LibraryInstallVerbs, BadInputAnswersItsCodeAndChangesNoFile) {
  // An installed library, and a row of another name that points elsewhere.
  ASSERT_EQ(call("kicad_install_library", {{"libraryPath", (parts() / "Mini.pretty").string()},
                                           {"libraryType", "footprint"}})["success"],
            true);
  ASSERT_TRUE(kcore::update_lib_table(*paths_->configDir / "fp-lib-table", [](kcore::LibTable& t) {
    kcore::lib_table_add_unique(t, kcore::lib_table_row("Other", "/nowhere/Other.pretty", ""));
  }));
  fs::create_directories(work() / "Other.pretty");
  fs::copy_file(parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod", work() / "Other.pretty" / "R.kicad_mod");
  // A symbol library KiCad's parser refuses: a token it does not know.
  trelvo_test::write_file(work() / "Broken.kicad_sym",
                          "(kicad_symbol_lib (version 20241209) (generator \"kicad_symbol_editor\")\n"
                          "  (symbol \"BROKEN\" (in_bom yes) (on_board yes)\n"
                          "    (property \"Reference\" \"U\" (at 0 0 0) (effects (font (size 1.27 1.27))))\n"
                          "    (symbol \"BROKEN_1_1\" (rectangle (start -2.54 2.54) (end 2.54 -2.54) (wobble 3)))))\n");
  // A footprint library with one footprint KiCad cannot read.
  fs::create_directories(work() / "Broken.pretty");
  fs::copy_file(parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod", work() / "Broken.pretty" / "R.kicad_mod");
  trelvo_test::write_file(work() / "Broken.pretty" / "B.kicad_mod", kBrokenFootprint);
  // Files that are no 3D model, one a private key under a model's name.
  const std::string key_text = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
  for (const char* name : {"id_ed25519", "id_ed25519.step", "id_ed25519.wrz"}) {
    trelvo_test::write_file(work() / name, key_text);
    fs::permissions(work() / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string fp_file = (parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod").string();
  auto with_model = [&](const json& model) { return json{{"filePath", fp_file}, {"model", model}}; };
  const std::map<std::string, std::string> before = home_files();

  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* error = nullptr;  // the sentence, where the verb's own words are fixed
  };
  const std::vector<Case> cases = {
      {"kicad_install_footprint",
       {{"fileName", "x.kicad_mod"}, {"fileContent", kcore::base64_encode("(footprint \"../../x\" (layer \"F.Cu\"))\n")}},
       "bad_args"},
      {"kicad_install_footprint", {{"filePath", (parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod").string()},
                                   {"footprintName", "sub/R"}}, "bad_args"},
      {"kicad_install_library",
       {{"libraryPath", (parts() / "Mini.pretty").string()}, {"libraryType", "footprint"}, {"libraryName", "a..b"}},
       "bad_args"},
      {"kicad_install_footprint", with_model({{"filePath", (work() / "id_ed25519").string()}}), "bad_args"},
      {"kicad_install_footprint", with_model({{"filePath", (work() / "id_ed25519.step").string()}}), "bad_args"},
      {"kicad_install_footprint", with_model({{"filePath", (work() / "id_ed25519.wrz").string()}}), "bad_args"},
      {"kicad_install_footprint", with_model({{"fileName", "m.wrl"}, {"fileContent", kcore::base64_encode(key_text)}}),
       "bad_args"},
      {"kicad_install_footprint", {{"fileName", "B.kicad_mod"}, {"fileContent", kcore::base64_encode(kBrokenFootprint)}},
       "kicad_refuses_footprint"},
      {"kicad_install_library", {{"libraryPath", (work() / "Broken.pretty").string()}, {"libraryType", "footprint"}},
       "kicad_refuses_footprint"},
      {"kicad_install_symbol", {{"fileName", "L.kicad_sym"}, {"fileContent", kcore::base64_encode("(kicad_symbol_lib \xe9\xe8)")}},
       "not_utf8"},
      {"kicad_install_symbol", {{"fileName", "L.kicad_sym"}, {"fileContent", "not base64!"}}, "bad_base64"},
      {"kicad_install_footprint", {{"filePath", (work() / "missing.kicad_mod").string()}}, "file_not_found"},
      {"kicad_install_footprint", json::object(), "missing_file_name", "No fileName specified"},
      {"kicad_install_symbol", {{"filePath", " "}}, "missing_file_name", "No fileName specified"},
      {"kicad_install_symbol", {{"fileName", "L.kicad_sym"}}, "missing_file_content",
       "No fileContent specified (or pass filePath)"},
      {"kicad_install_library", json::object(), "missing_library_path"},
      {"kicad_install_library", {{"libraryPath", (work() / "Broken.kicad_sym").string()}}, "kicad_refuses_library"},
      {"kicad_install_library", {{"libraryPath", (docs() / "footprints" / "Mini.pretty").string()},
                                 {"libraryType", "footprint"}}, "source_is_target"},
      {"kicad_install_library", {{"libraryPath", (work() / "Other.pretty").string()}, {"libraryType", "footprint"}},
       "row_points_elsewhere"},
      {"kicad_install_library", {{"libraryPath", (work() / "Other.pretty").string()}, {"libraryType", "Footprint"}},
       "unknown_library_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump().substr(0, 160));
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_FALSE(reply.value("error", "").empty());
    if (c.error) {
      EXPECT_EQ(reply.value("error", ""), c.error);
    }
    EXPECT_FALSE(reply.value("_hint", "").empty());
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    const std::map<std::string, std::string> after = home_files();
    for (const auto& [file, bytes] : after)
      EXPECT_TRUE(before.contains(file) && before.at(file) == bytes) << "changed: " << file;
    for (const auto& [file, bytes] : before) EXPECT_TRUE(after.contains(file)) << "removed: " << file;
  }
}

// A model read from a file the caller alone may read stays so once copied.
// KiCad's folders that cannot be made (here under a regular file) refuse a
// library install with the words of each verb, before anything is copied.
TEST(LibraryInstallBootstrap, UnmadeFoldersAnswerEachVerbsOwnWords) {
  trelvo_test::TempDir tmp{"zelk-install-boot-"};
  trelvo_test::write_file(tmp.path / "blocker", "a file where a folder must go");
  kcore::KicadPaths paths;
  paths.version = "10.0";
  paths.configDir = tmp.path / "blocker" / "config";
  paths.documentsDir = tmp.path / "blocker" / "documents";
  fs::copy_file(kInsStockFootprints / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod", tmp.path / "R.kicad_mod");
  trelvo_test::write_file(tmp.path / "S.kicad_sym", "(kicad_symbol_lib (version 20241209) (generator \"t\"))\n");
  struct Case {
    const char* what;
    kcore::Result<kcore::LibraryInstall> installed;
    const char* error;
    const char* hint;
  };
  const Case cases[] = {
      {"a footprint library", kcore::install_footprint_library(paths, {.source = tmp.path / "R.kicad_mod"}),
       "KiCad config/user directory not found and could not be bootstrapped",
       "Is KiCad installed? Run kicad_list_versions. If it's freshly installed and never launched, this bootstrap "
       "should have created %APPDATA%/kicad/<ver>/."},
      {"a symbol library", kcore::install_symbol_library(paths, {.source = tmp.path / "S.kicad_sym"}),
       "KiCad config directory not found and could not be bootstrapped",
       "Run kicad_list_versions to confirm KiCad is installed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.installed);
    const json reply = trelvo::install_family::install_error_reply(c.installed.error());
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["_hint"], c.hint);
  }
}

// The merge's refusals reach the caller in its own words: the refused upload
// and the damaged library each with their hint, a library KiCad already
// refuses (balanced, so only KiCad can tell) with none, and none of them
// touches the library or its backup.
TEST_F(LibraryInstallVerbs, SymbolMergeRefusalsCarryTheMergeWords) {
  const std::string resistor = ins_library_with("Device.kicad_sym", "R");
  const json first = call("kicad_install_symbol", {{"fileName", "R.kicad_sym"}, {"fileContent", kcore::base64_encode(resistor)}});
  ASSERT_EQ(first["success"], true) << first.dump();
  const fs::path lib = first["installedPath"].get<std::string>();
  const std::string sound = trelvo_test::read_file(lib);
  const std::string refused_symbol =
      "\t(symbol \"BAD\" (in_bom yes) (bogus_token 1)\n"
      "\t\t(symbol \"BAD_0_1\" (rectangle (start -1 -1) (end 1 1) (stroke (width 0) (type default)) (fill (type none)))))\n";
  const std::string broken_upload =
      "(kicad_symbol_lib (version 20241209) (generator \"kicad_symbol_editor\")\n" + refused_symbol + ")\n";
  struct Case {
    const char* what;
    std::string library;
    std::string upload;
    const char* code;
    std::string error_start;
    std::string error_end;
    const char* hint;  // null: no _hint
  };
  const Case cases[] = {
      {"an upload KiCad refuses", sound, broken_upload, "kicad_refuses_symbol",
       "KiCad's own parser refuses the uploaded symbol(s) [\"BAD\"]: ",
       ". The library on disk was NOT touched, because one refused symbol makes KiCad drop the whole library.",
       "Fix the .kicad_sym so `kicad-cli sym export svg` accepts it (common: bare `hide yes` inside (effects ...) "
       "instead of `(hide yes)`, or a pre-20231120 shape). kicad_lint_library reports KiCad's verdict as kicadParser."},
      {"a damaged library", sound.substr(0, sound.size() - 3), resistor, "library_corrupt",
       "REFUSING to merge: the existing library at " + kcore::to_forward_slashes(lib) + " is corrupt (",
       "). Repair or restore it first - merging into a broken file can only spread the damage.",
       "kicad_lint_library {libraryPath} now reports structural balance; a .bak written by a previous merge sits "
       "beside the library if one exists."},
      {"a library KiCad already refuses", sound.substr(0, sound.rfind(')')) + refused_symbol + ")\n", resistor,
       "kicad_refuses_merged_library", "KiCad's parser accepts the upload alone but refuses the merged library: ",
       ". Nothing was written. The existing library is probably already refused by KiCad; run "
       "kicad_zelk_library_status (kicadParser) and kicad_zelk_library_heal mode:prune to drop the culprit.",
       nullptr},
  };
  const fs::path bak = fs::path(lib.string() + ".bak");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trelvo_test::write_file(lib, c.library);
    fs::remove(bak);
    const json reply =
        call("kicad_install_symbol", {{"fileName", "U.kicad_sym"}, {"fileContent", kcore::base64_encode(c.upload)}});
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    if (c.hint) {
      EXPECT_EQ(reply.value("_hint", ""), c.hint);
    } else {
      EXPECT_FALSE(reply.contains("_hint")) << reply.dump();
    }
    if (std::string(c.code) != "library_corrupt") {
      EXPECT_EQ(reply["kicadParser"]["ok"], false) << reply.dump();
    }
    EXPECT_EQ(trelvo_test::read_file(lib), c.library);
    EXPECT_FALSE(fs::exists(bak));
  }
}

TEST_F(LibraryInstallVerbs, ModelCopyIsNeverMoreOpenThanItsSource) {
  const fs::path model = work() / "private.step";
  fs::copy_file(step_model(), model, fs::copy_options::overwrite_existing);
  fs::permissions(model, fs::perms::owner_read | fs::perms::owner_write);
  const json reply = call("kicad_install_footprint",
                          {{"filePath", (parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod").string()},
                           {"footprintName", "PrivateModel"}, {"model", {{"filePath", model.string()}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path copied = reply["model3d"].get<std::string>();
  EXPECT_EQ(trelvo_test::read_file(copied), trelvo_test::read_file(step_model()));
  EXPECT_EQ(fs::status(copied).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LibraryInstallVerbs, InstallsAtTheSameTimeKeepEveryRow) {
  const std::vector<std::string> names = {"ParA", "ParB", "ParC", "ParD"};
  for (const std::string& name : names) {
    fs::create_directories(work() / (name + ".pretty"));
    fs::copy_file(parts() / "Mini.pretty" / "R_0805_2012Metric.kicad_mod", work() / (name + ".pretty") / "R.kicad_mod");
  }
  std::vector<json> replies(names.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&, i] {
      replies[i] = call("kicad_install_library",
                        {{"libraryPath", (work() / (names[i] + ".pretty")).string()}, {"libraryType", "footprint"}});
    });
  for (std::thread& t : threads) t.join();
  for (const json& reply : replies) EXPECT_EQ(reply["success"], true) << reply.dump();
  const kcore::LibTable after = table("fp-lib-table");
  for (const std::string& name : names) EXPECT_TRUE(kcore::lib_table_has(after.rows, name)) << name;
}

}  // namespace
