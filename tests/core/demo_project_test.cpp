// The tour's demo project: pinned files over real HTTPS on loopback, the
// board's 3D model repair checked by KiCad 10's STEP export and OpenCascade,
// the featured part installed into the maker's libraries and plotted by
// kicad-cli, and the restart rules.
#include "kicad-core/demo/demo_project.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/demo/demo_files.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-core/library_views/residue_removal.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/open_document.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/process.h"
#include "kicad-platform/standin/standin_desktop.h"
#include "tests/support/fake_desktop_api.h"
#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor.h"
#include "tests/support/live_kicad.h"
#include "tests/support/occt_draw.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace kd = kcore::demo;
using nlohmann::json;

const fs::path kEcc83 = trelvo_test::kDemos10 / "ecc83";

std::int64_t demo_test_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The three files the site serves: KiCad 10's ecc83 demo under the demo's names.
struct DemoServedFile {
  std::string sitePath;
  fs::path source;
};
const std::vector<DemoServedFile>& demo_served_files() {
  static const std::vector<DemoServedFile> files = {{"tarn-m7.kicad_sch", kEcc83 / "ecc83-pp.kicad_sch"},
                                                    {"tarn-m7.kicad_pcb", kEcc83 / "ecc83-pp.kicad_pcb"},
                                                    {"src/tarn-m7.kicad_pro", kEcc83 / "ecc83-pp.kicad_pro"}};
  return files;
}

class DemoProjectFetch : public ::testing::Test {
 public:
  static void SetUpTestSuite() { site_ = new trelvo_test::HttpsTestSite(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(site_->error(), "");
    ASSERT_TRUE(fs::exists(kEcc83)) << "KiCad 10's demos are missing: run scripts/install-deps.sh";
    pages_ = site_->dir() / "pages" / "zelk" / "tarn-m7" / "files";
    fs::remove_all(site_->dir() / "pages");
    fs::remove(log_path());
    for (const DemoServedFile& f : demo_served_files()) {
      const std::string bytes = trelvo_test::read_file(f.source);
      serve(f.sitePath, bytes);
      env_.site.pins[f.sitePath] = kcore::sha256_hex(bytes);
    }
    env_.site.host = site_->base();
    env_.site.caFile = site_->cert();
    env_.dir = dir_.path / "zelk-kicad-demo";
    env_.modelDir = dir_.path / "no-models";
    env_.installPart = false;
    env_.fetchLimit = std::chrono::seconds(20);
  }
  void serve(const std::string& site_path, const std::string& bytes) {
    fs::create_directories((pages_ / site_path).parent_path());
    trelvo_test::write_file(pages_ / site_path, bytes);
  }
  static fs::path log_path() { return site_->dir() / "pages.log"; }
  static std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  kd::DemoProject prepare() {
    kd::TourOptions options;
    return kd::prepare_demo_project(kcore::KicadDetection{}, options, env_);
  }
  // Every entry of the demo folder but its manifest.
  std::vector<std::string> demo_folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(env_.dir))
      if (e.path().filename() != kcore::kResidueManifestName) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
  trelvo_test::TempDir dir_{"demo-fetch-"};
  fs::path pages_;
  kd::DemoProjectEnv env_;
};

TEST_F(DemoProjectFetch, PinnedFilesAreFetchedOnceAndReusedWithinADay) {
  const kd::DemoProject first = prepare();
  EXPECT_FALSE(first.fetchErrorCode) << first.warnings.front();
  EXPECT_EQ(first.downloaded, (std::vector<std::string>{"tarn-m7.kicad_sch", "tarn-m7.kicad_pcb", "tarn-m7.kicad_pro"}));
  const std::vector<std::string> asked = requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/api/pages/zelk/tarn-m7/files/tarn-m7.kicad_sch zelk-bridge-kicad demo");
  EXPECT_EQ(asked[2], "/api/pages/zelk/tarn-m7/files/src/tarn-m7.kicad_pro zelk-bridge-kicad demo");
  for (const DemoServedFile& f : demo_served_files())
    EXPECT_EQ(trelvo_test::read_file(env_.dir / fs::path(f.sitePath).filename()), trelvo_test::read_file(f.source));
  EXPECT_EQ(first.stem, "tarn-m7");
  EXPECT_EQ(first.board, kcore::to_forward_slashes(env_.dir / "tarn-m7.kicad_pcb"));
  EXPECT_EQ(first.project, kcore::to_forward_slashes(env_.dir / "tarn-m7.kicad_pro"));
  EXPECT_TRUE(kcore::has_residue_manifest(env_.dir)) << "kicad_uninstall finds the folder by its manifest";
  // The demo board's fixed part is not on this stand-in board: said, not fatal.
  EXPECT_FALSE(first.modelsPresent);
  ASSERT_TRUE(first.models);
  EXPECT_EQ(first.models->why, "no 3dmodels dir under ");

  // The age rule: [0, 24 h) reuses, 24 h or more and a time in the future fetch again.
  const std::int64_t written = *kd::file_mtime_unix(env_.dir / "tarn-m7.kicad_sch");
  struct AgeCase {
    std::int64_t now;
    std::size_t fetched;
  };
  for (const AgeCase& c : {AgeCase{written + 3600, 0}, AgeCase{written + 86399, 0}, AgeCase{written + 86400 + 5, 3},
                           AgeCase{written - 120, 3}}) {
    SCOPED_TRACE(c.now - written);
    for (const char* name : {"tarn-m7.kicad_sch", "tarn-m7.kicad_pcb", "tarn-m7.kicad_pro"})
      fs::last_write_time(env_.dir / name, fs::last_write_time(env_.dir / "tarn-m7.kicad_sch"));
    fs::remove(log_path());
    env_.nowUnix = [&] { return c.now; };
    const kd::DemoProject again = prepare();
    EXPECT_FALSE(again.fetchErrorCode);
    EXPECT_EQ(again.downloaded.size(), c.fetched);
    EXPECT_EQ(requests().size(), c.fetched);
  }
  // A copy too short to be the real file is fetched again, alone.
  env_.nowUnix = demo_test_now;
  trelvo_test::write_file(env_.dir / "tarn-m7.kicad_pro", std::string(1000, 'x'));
  fs::remove(log_path());
  EXPECT_EQ(prepare().downloaded, std::vector<std::string>{"tarn-m7.kicad_pro"});
}

TEST_F(DemoProjectFetch, AnUnpinnedWrongOversizedOrCutFileLeavesNothing) {
  struct FailCase {
    std::string name;
    std::function<void(DemoProjectFetch&)> arrange;
    std::string code;
    std::string says;
  };
  const std::string big(51u << 20, 'k');
  const std::vector<FailCase> cases = {
      {"wrong digest", [](DemoProjectFetch& t) { t.serve("tarn-m7.kicad_pcb", std::string(4000, 'b')); },
       "unpinned_download", "SHA-256 of "},
      {"no pin", [](DemoProjectFetch& t) { t.env_.site.pins.erase("src/tarn-m7.kicad_pro"); }, "unpinned_download",
       "no SHA-256 pin for src/tarn-m7.kicad_pro"},
      {"no host", [](DemoProjectFetch& t) { t.env_.site.host = "https://127.0.0.1/elsewhere"; }, "unpinned_download",
       "no demo host is configured"},
      {"51 MiB",
       [&big](DemoProjectFetch& t) {
         t.serve("tarn-m7.kicad_pcb", big);
         t.env_.site.pins["tarn-m7.kicad_pcb"] = kcore::sha256_hex(big);
       },
       "download_failed", "larger than 52428800 bytes"},
      {"cut body", [](DemoProjectFetch& t) { t.serve("tarn-m7.kicad_pcb.cut", ""); }, "download_failed",
       "read failed"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    const kd::DemoProject p = prepare();
    ASSERT_EQ(p.fetchErrorCode, c.code);
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_TRUE(p.warnings[0].starts_with("could not fetch zelk/tarn-m7 from the wiki: ")) << p.warnings[0];
    EXPECT_NE(p.warnings[0].find(c.says), std::string::npos) << p.warnings[0];
    EXPECT_EQ(p.stem, "");
    EXPECT_FALSE(p.board);
    EXPECT_EQ(demo_folder_entries(), std::vector<std::string>{}) << "no file, part file or staging folder is left";
    const std::string reply = kd::demo_project_json(p).dump();
    EXPECT_NE(reply.find("\"errorCode\":\"" + c.code + "\""), std::string::npos) << reply;
    fs::remove_all(env_.dir);
  }
}

TEST_F(DemoProjectFetch, ASiteSettingReplacesTheShippedPinsAndAHostWithAPathIsRefused) {
  const fs::path pins = dir_.path / "pins.json";
  trelvo_test::write_file(pins, R"({"host": "https://demo.example", "pins": {"tarn-m7.kicad_sch": ")" +
                                    std::string(64, 'A') + R"(", "bad": "xyz"}})");
  kd::DemoSite site = kd::demo_site(pins, json::object());
  EXPECT_EQ(site.host, "https://demo.example");
  EXPECT_EQ(site.pins, (std::map<std::string, std::string>{{"tarn-m7.kicad_sch", std::string(64, 'a')}}));
  site = kd::demo_site(pins, {{"demoProjectHost", "https://mirror.example/"}, {"demoProjectPins", json::object()}});
  EXPECT_EQ(site.host, "https://mirror.example");
  EXPECT_TRUE(site.pins.empty());
  EXPECT_EQ(kd::demo_file_url(site, "src/tarn-m7.kicad_pro"),
            "https://mirror.example/api/pages/zelk/tarn-m7/files/src/tarn-m7.kicad_pro");
  EXPECT_TRUE(kd::shipped_demo_pin_file().has_value()) << "resources/demo-project-pins.json ships with the server";
}

// ---- the model repair ----

constexpr std::string_view kRepairBoardHead = "(kicad_pcb\n\t(version 20260206)\n\t(generator \"pcbnew\")\n";

std::string repair_footprint(const std::string& id, const std::string& model) {
  std::string fp = "\t(footprint \"" + id + "\"\n\t\t(layer \"F.Cu\")\n\t\t(at 10 10)\n";
  if (!model.empty()) fp += "\t\t(model \"" + model + "\"\n\t\t\t(offset (xyz 0 0 0))\n\t\t)\n";
  return fp + "\t)\n";
}

class DemoModelRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_.path / "models";
    for (const char* f : {"Package_QFP.3dshapes/LQFP-48_7x7mm_P0.5mm.step", "Resistor_SMD.3dshapes/R_0603.wrl",
                          "Capacitor_THT.3dshapes/CP_Radial_D10.0mm_P5.00mm.step"})
      put_model(f);
  }
  void put_model(const std::string& rel) {
    fs::create_directories((models_ / rel).parent_path());
    fs::copy_file(trelvo_test::fixtures_dir() / "demo_project" / "box.step", models_ / rel,
                  fs::copy_options::overwrite_existing);
  }
  kd::ModelTextRepair pass(const std::string& footprints, std::map<std::string, std::string> vars = {}) {
    return kd::repair_model_text(std::string(kRepairBoardHead) + footprints + ")\n", models_, "${KICAD10_3DMODEL_DIR}",
                                 dir_.path, vars);
  }
  trelvo_test::TempDir dir_{"demo-models-"};
  fs::path models_;
};

TEST_F(DemoModelRepair, DeadReferencesGoStockModelsAreAttachedAndLiveOnesStay) {
  struct RepairCase {
    std::string name;
    std::string footprint;
    std::size_t attached, dead, repointed, skipped;
    std::string holds;  // in the repaired text
  };
  const std::string qfp = "Package_QFP:LQFP-48_7x7mm_P0.5mm";
  const std::vector<RepairCase> cases = {
      {"an absolute path of another machine", repair_footprint(qfp, "C:/Users/x/model.step"), 1, 1, 0, 0,
       "(model \"${KICAD10_3DMODEL_DIR}/Package_QFP.3dshapes/LQFP-48_7x7mm_P0.5mm.step\""},
      {"a live stock reference", repair_footprint(qfp, "${KICAD10_3DMODEL_DIR}/Package_QFP.3dshapes/LQFP-48_7x7mm_P0.5mm.step"),
       0, 0, 0, 0, "LQFP-48_7x7mm_P0.5mm.step\"\n\t\t\t(offset"},
      {"a stock reference to a missing file", repair_footprint(qfp, "${KICAD10_3DMODEL_DIR}/Gone.3dshapes/x.wrl"), 1, 1,
       0, 0, "Package_QFP.3dshapes/LQFP-48_7x7mm_P0.5mm.step"},
      {"the maker's own variable and a relative path",
       repair_footprint("Resistor_SMD:R_0603", "${ZELK_3D}/r.step") +
           repair_footprint("Resistor_SMD:R_0603", "../models/r.step"),
       2, 2, 0, 0, "(model \"${KICAD10_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0603.wrl\""},
      {"another version's variable and the other extension",
       repair_footprint("Capacitor_THT:CP_Radial_D10.0mm_P5.00mm",
                        "${KICAD6_3DMODEL_DIR}/Capacitor_THT.3dshapes/CP_Radial_D10.0mm_P5.00mm.wrl"),
       0, 0, 1, 0, "(model \"${KICAD10_3DMODEL_DIR}/Capacitor_THT.3dshapes/CP_Radial_D10.0mm_P5.00mm.step\""},
      {"no model file and no library", repair_footprint("Nowhere:Part", "") + repair_footprint("LooseName", ""), 0, 0,
       0, 1, "(footprint \"LooseName\""},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kd::ModelTextRepair r = pass(c.footprint);
    EXPECT_EQ(r.attached, c.attached);
    EXPECT_EQ(r.deadDropped, c.dead);
    EXPECT_EQ(r.repointed, c.repointed);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_NE(r.text.find(c.holds), std::string::npos) << r.text;
    const kd::ModelTextRepair again = pass(r.text.substr(kRepairBoardHead.size(), r.text.size() - kRepairBoardHead.size() - 2));
    EXPECT_EQ(again.text, r.text) << "a repaired board is left as it is";
    EXPECT_EQ(again.attached + again.deadDropped + again.repointed, 0u);
  }
  // A variable KiCad defines is the user's choice and stays.
  const kd::ModelTextRepair defined =
      pass(repair_footprint("Capacitor_THT:CP_Radial_D10.0mm_P5.00mm",
                            "${MY_MODELS}/Capacitor_THT.3dshapes/CP_Radial_D10.0mm_P5.00mm.step"),
           {{"MY_MODELS", kcore::to_forward_slashes(models_)}});
  EXPECT_EQ(defined.repointed + defined.deadDropped, 0u);
}

TEST_F(DemoModelRepair, ThirteenMissingModelsListTwelveAndTheVariableFollowsTheVersion) {
  std::string many;
  for (int i = 0; i < 13; ++i) many += repair_footprint("Lib" + std::to_string(i) + ":P", "");
  many += repair_footprint("Lib0:P", "");
  const kd::ModelTextRepair r = pass(many);
  EXPECT_EQ(r.skipped, 14u);
  ASSERT_EQ(r.missingModels.size(), 12u);
  EXPECT_EQ(r.missingModels.front(), "Lib0:P");
  EXPECT_EQ(r.missingModels.back(), "Lib11:P");
  EXPECT_EQ(kd::model_dir_variable("9.0.8"), "${KICAD9_3DMODEL_DIR}");
  EXPECT_EQ(kd::model_dir_variable("10.0.6"), "${KICAD10_3DMODEL_DIR}");
  EXPECT_EQ(kd::model_dir_variable(""), "${KICAD10_3DMODEL_DIR}");
  kd::ModelRepairRequest nowhere;
  nowhere.boardText = "x";
  nowhere.board = dir_.path / "b.kicad_pcb";
  nowhere.modelDir = dir_.path / "none";
  nowhere.installDir = "/opt/kicad";
  EXPECT_EQ(kd::repair_board_models(nowhere, {}).report.why, "no 3dmodels dir under /opt/kicad");
}

// KiCad 10 loads the repaired board and its STEP export carries the bodies
// the repair attached, as OpenCascade counts them.
TEST_F(DemoModelRepair, TheRepairedDemoBoardExportsItsAttachedBodiesToStep) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing: run scripts/install-deps.sh";
  put_model("Footprints.3dshapes/R_Axial_DIN0207_L6.3mm_D2.5mm_P7.62mm_Horizontal.step");
  const fs::path board = dir_.path / "board" / "tarn-m7.kicad_pcb";
  fs::create_directories(board.parent_path());
  fs::copy_file(kEcc83 / "ecc83-pp.kicad_pcb", board);
  const std::string before = trelvo_test::read_file(board);
  kd::ModelRepairRequest request;
  request.boardText = before;
  request.board = board;
  request.stem = "tarn-m7";
  request.modelDir = models_;
  request.kicadVersion = "10.0.6";
  const kd::ModelRepairOutcome done = kd::repair_board_models(request, {});
  const kd::ModelRepair& r = done.report;
  // Four resistors get a body; the capacitor's KiCad 6 reference is pointed
  // at this KiCad's variable and the .step beside it; the rest are dead here.
  EXPECT_EQ(r.attached, 4u);
  EXPECT_EQ(r.repointed, 1u);
  EXPECT_EQ(r.deadDropped, 10u);
  EXPECT_EQ(r.skipped, 10u);
  EXPECT_EQ(r.missingModels.size(), 4u);
  ASSERT_TRUE(r.rewritten) << r.writeError.value_or("");
  EXPECT_EQ(trelvo_test::read_file(kcore::backup_path_for(board)), before) << "the old board is kept";
  EXPECT_EQ(trelvo_test::read_file(board), done.boardText);
  EXPECT_EQ(kd::model_repair_json(r)["variable"], "${KICAD10_3DMODEL_DIR}");

  const fs::path step = dir_.path / "board.step";
  const trelvo_test::ArgvResult exported = trelvo_test::run_argv(
      {trelvo_test::kKicad10, "pcb", "export", "step", "-o", step.string(), board.string()},
      {"KICAD10_3DMODEL_DIR=" + models_.string()}, 240);
  ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
  // Every placed solid, a model used four times counted four times.
  const std::string out =
      trelvo_test::OcctDraw().run("stepread " + step.string() + " s *\nputs \"SOLIDS [llength [explode s_1 so]]\"\n");
  // The board itself, the four resistors and the capacitor.
  EXPECT_NE(out.find("SOLIDS 6\n"), std::string::npos) << out;
}

// ---- the featured part ----

// A caller's project: used where it lies, its U1 cut out and installed into
// the maker's libraries, which kicad-cli 10 then plots from the rows named "Zelk".
TEST(DemoFeaturedPart, ACustomProjectsPartLandsInZelkAndKicadPlotsIt) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing: run scripts/install-deps.sh";
  trelvo_test::TempDir home("demo-part-home-");
  trelvo_test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (home.path / "config").string())
      .set("USERPROFILE", (home.path / "profile").string())
      .set("HOME", home.path.string())
      .unset("APPDATA");
  const fs::path project_dir = home.path / "mine";
  fs::create_directories(project_dir);
  for (const char* ext : {".kicad_sch", ".kicad_pcb", ".kicad_pro"})
    fs::copy_file(kEcc83 / ("ecc83-pp" + std::string(ext)), project_dir / ("amp" + std::string(ext)));
  const std::string board_before = trelvo_test::read_file(project_dir / "amp.kicad_pcb");

  kcore::KicadDetection detection;
  detection.found = true;
  detection.version = "10.0.6";
  kcore::KicadInstall ten;
  ten.version = "10.0";
  ten.binDir = fs::path(trelvo_test::kKicad10).parent_path().string();
  ten.kicadCli = trelvo_test::kKicad10;
  ten.cliVersion = "10.0.6";
  detection.installs.push_back(ten);
  kd::TourOptions options;
  options.chipRef = "U1";
  options.project = (project_dir / "amp.kicad_pcb").string();
  kd::DemoProjectEnv demo_env;
  demo_env.dir = home.path / "Documents" / "zelk-kicad-demo";
  demo_env.modelDir = home.path / "no-models";
  const kd::DemoProject p = kd::prepare_demo_project(detection, options, demo_env);

  EXPECT_TRUE(p.custom);
  EXPECT_EQ(p.project, kcore::to_forward_slashes(project_dir / "amp.kicad_pro"));
  EXPECT_FALSE(p.models) << "a caller's board is never repaired";
  EXPECT_EQ(trelvo_test::read_file(project_dir / "amp.kicad_pcb"), board_before);
  EXPECT_TRUE(p.downloaded.empty());
  ASSERT_TRUE(p.partInstalled) << json(p.warnings).dump();
  EXPECT_EQ(p.installed, (std::vector<std::string>{"STM32G431C_6-8-B_Tx", "LQFP-48_STM32G431"}));
  EXPECT_TRUE(p.fpNew);
  EXPECT_EQ(p.featuredFootprint, "Zelk:LQFP-48_STM32G431");
  ASSERT_TRUE(p.featuredSymbol.starts_with("Zelk:")) << p.featuredSymbol;
  EXPECT_TRUE(p.focus.contains("schematic") && p.focus.contains("board"));

  // Find the libraries through the global tables' "Zelk" rows, as KiCad does.
  const kcore::KicadPaths paths = kcore::kicad_path_context(detection.installs.front());
  const kcore::Result<kcore::SymbolLibraryChoice> sym = kcore::locate_symbol_library(paths, "Zelk");
  ASSERT_TRUE(sym.ok() && sym->file) << (sym.ok() ? "no file" : sym.error().message);
  const fs::path pretty = kcore::zelk_footprint_library_dir(paths, *paths.documentsDir);
  EXPECT_EQ(kcore::to_forward_slashes(pretty / "LQFP-48_STM32G431.kicad_mod"), p.footprintPath);

  const fs::path svg = home.path / "svg";
  fs::create_directories(svg / "sym");
  fs::create_directories(svg / "fp");
  const std::string symbol_name = p.featuredSymbol.substr(5);
  const kplat::ChildRun sym_plot = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"sym", "export", "svg", "-s", symbol_name, "-o", (svg / "sym").string(), sym->file->string()});
  EXPECT_EQ(sym_plot.exit_code, 0) << sym_plot.stdout_text << sym_plot.stderr_text;
  const kplat::ChildRun fp_plot = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10,
      {"fp", "export", "svg", "--fp", "LQFP-48_STM32G431", "-o", (svg / "fp").string(), pretty.string()});
  EXPECT_EQ(fp_plot.exit_code, 0) << fp_plot.stdout_text << fp_plot.stderr_text;
  const auto plotted = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".svg";
    return n;
  };
  EXPECT_GE(plotted(svg / "sym"), 1u) << "one picture per unit of the symbol";
  EXPECT_EQ(plotted(svg / "fp"), 1u);
}

// ---- the restart ----

kplat::desktop::WindowInfo restart_window(std::uint64_t hwnd, std::string title) {
  kplat::desktop::WindowInfo w;
  w.hwnd = static_cast<kplat::desktop::Hwnd>(hwnd);
  w.title = std::move(title);
  return w;
}

kd::KicadCloseReply restart_reply(bool success, std::string output, std::string error, std::string code) {
  kd::KicadCloseReply reply;
  reply.success = success;
  reply.output = std::move(output);
  reply.error = std::move(error);
  reply.errorCode = std::move(code);
  return reply;
}

TEST(DemoRestart, OnlyTheServersOwnSavedKicadIsClosed) {
  struct RestartCase {
    std::string name;
    bool fpNew;
    std::vector<kplat::desktop::WindowInfo> windows;
    std::vector<std::uint64_t> userOwned;
    kd::KicadCloseReply reply;
    int closesAfter;  // the list is empty from this look on; -1 never
    std::string reason;
    bool closed;
    bool restarted;
  };
  const auto pcb = restart_window(1, "tarn-m7 \xE2\x80\x94 PCB Editor");
  const auto manager = restart_window(2, "KiCad 10.0.6 \xE2\x80\x94 tarn-m7");
  const auto unsaved = restart_window(3, "*tarn-m7 \xE2\x80\x94 Schematic Editor");
  const std::vector<RestartCase> cases = {
      {"not wanted", false, {pcb}, {}, {}, -1, std::string(kd::kRestartNotWanted), false, false},
      {"not running", true, {}, {}, {}, -1, std::string(kd::kRestartNotRunning), false, false},
      {"the user's KiCad", true, {pcb, manager}, {2}, {}, -1, std::string(kd::kRestartUserOwned), false, false},
      {"unsaved work", true, {pcb, unsaved}, {}, {}, -1, std::string(kd::kRestartUnsaved), false, false},
      {"closes", true, {pcb, manager}, {}, restart_reply(true, "KiCad closed (2 windows).", "", ""), 3,
       std::string(kd::kRestartDone), true, true},
      {"stays open", true, {pcb}, {}, restart_reply(true, "KiCad closed (1 window).", "", ""), -1,
       std::string(kd::kRestartStuck), true, false},
      {"documents in use", true, {pcb}, {}, restart_reply(false, "", "another AI thread has x open", "documents_in_use"),
       -1, std::string(kd::kRestartStuck), true, false},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    int looks = 0, closes = 0, captions = 0;
    auto clock = std::chrono::steady_clock::time_point{};
    std::chrono::milliseconds slept{0};
    kd::RestartHooks hooks;
    hooks.listWindows = [&] {
      ++looks;
      return c.closesAfter >= 0 && closes > 0 && looks >= c.closesAfter ? std::vector<kplat::desktop::WindowInfo>{}
                                                                        : c.windows;
    };
    hooks.owned = [&](const kplat::desktop::WindowInfo& w) {
      return std::find(c.userOwned.begin(), c.userOwned.end(), static_cast<std::uint64_t>(w.hwnd)) == c.userOwned.end();
    };
    hooks.close = [&]() -> std::optional<kd::KicadCloseReply> {
      ++closes;
      return c.reply;
    };
    hooks.caption = [&](std::string_view, std::uint32_t) { ++captions; };
    hooks.sleep = [&](std::chrono::milliseconds ms) {
      slept += ms;
      clock += ms;
    };
    hooks.now = [&] { return clock; };
    kd::DemoProject project;
    project.fpNew = c.fpNew;
    const kd::RestartResult r = kd::restart_kicad_for_new_footprint(project, hooks);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(closes, c.closed ? 1 : 0);
    EXPECT_EQ(captions, c.closed ? 1 : 0);
    EXPECT_EQ(r.restarted, c.restarted);
    const json shown = kd::restart_json(r);
    if (c.name == "the user's KiCad") {
      EXPECT_EQ(shown["userWindows"], json::array({manager.title}));
    }
    if (c.name == "unsaved work") {
      EXPECT_EQ(shown["unsavedWindows"], json::array({unsaved.title}));
    }
    if (c.name == "stays open") {
      EXPECT_EQ(slept, std::chrono::milliseconds(20000)) << "waits 20 s, then says so";
    }
    if (c.name == "documents in use") {
      EXPECT_EQ(slept.count(), 0) << "nothing was closed: no wait";
      EXPECT_EQ(shown["errorCode"], "documents_in_use");
      EXPECT_EQ(shown["close"], "another AI thread has x open");
    }
  }
}

// ---- the warm-up ----

TEST(DemoWarmUp, OpensTheSchematicAndBoardUnlessBothAreShown) {
  kd::DemoProject project;
  project.stem = "tarn-m7";
  project.schematic = "/d/tarn-m7.kicad_sch";
  project.board = "/d/tarn-m7.kicad_pcb";
  std::vector<std::string> calls;
  std::vector<std::string> shown;
  kd::WarmHooks hooks;
  hooks.findWindow = [&](std::string_view title) -> std::optional<kplat::desktop::Hwnd> {
    if (std::find(shown.begin(), shown.end(), std::string(title)) == shown.end()) return std::nullopt;
    return 7;
  };
  hooks.launch = [&](const kcore::windows::LaunchRequest& request) -> kcore::Result<kcore::windows::LaunchOutcome> {
    calls.push_back("launch " + request.project + " " + std::to_string(static_cast<int>(request.waitSeconds)));
    kcore::windows::LaunchOutcome out;
    out.alreadyRunning = true;
    return out;
  };
  hooks.open = [&](const kcore::windows::OpenEditor& editor,
                   const kcore::windows::OpenDocumentRequest& request) -> kcore::Result<kcore::windows::OpenDocumentOutcome> {
    calls.push_back(std::string(editor.program) + " " + request.filePath);
    if (editor.program == "pcbnew") return kcore::core_error("file_not_found", "no such board");
    kcore::windows::OpenDocumentOutcome out;
    out.reused = true;
    out.window = restart_window(9, "tarn-m7 \xE2\x80\x94 Schematic Editor");
    return out;
  };
  std::chrono::milliseconds slept{0};
  hooks.sleep = [&](std::chrono::milliseconds ms) { slept += ms; };

  // Only the schematic shows: launch without a project file, both opened.
  shown = {"tarn-m7 \xE2\x80\x94 Schematic Editor"};
  const kd::WarmResult r = kd::warm_demo_project(project, hooks);
  EXPECT_EQ(calls, (std::vector<std::string>{"launch  15", "eeschema /d/tarn-m7.kicad_sch", "pcbnew /d/tarn-m7.kicad_pcb"}));
  EXPECT_EQ(slept, std::chrono::milliseconds(14000));
  EXPECT_TRUE(r.eeschema);
  EXPECT_FALSE(r.pcbnew);
  EXPECT_FALSE(r.warmed);
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(r.launch.alreadyRunning, std::optional<bool>(true));
  EXPECT_EQ(r.schematic.hwnd, std::optional<std::uint64_t>(9));
  EXPECT_EQ(r.board.error, std::optional<std::string>("no such board"));

  // Both show: nothing is launched or opened.
  calls.clear();
  shown.push_back("tarn-m7 \xE2\x80\x94 PCB Editor");
  const kd::WarmResult reused = kd::warm_demo_project(project, hooks);
  EXPECT_TRUE(reused.reused && reused.warmed);
  EXPECT_TRUE(calls.empty());

  // Nothing to open.
  shown.clear();
  project.board.reset();
  EXPECT_EQ(kd::warm_demo_project(project, hooks).why, std::optional<std::string>("no schematic or board to open"));
  EXPECT_TRUE(calls.empty());
}

}  // namespace

// ---- real KiCad under Xvfb ----

// KiCad's programs really start on a private X display; the stand-in desktop
// gives each one the window title KiCad shows for its document, and closing
// that window ends the real program, as KiCad's own close does.
class DemoLiveKicad : public trelvo_test::LiveKicadTest<trelvo_test::DesktopApiTest> {
 protected:
  DemoLiveKicad() {
    trelvo_test::use_live_kicad_home(env_, home_, xvfb_->name());
    env_.set("PATH", "/usr/bin:/bin")
        .set("LOCALAPPDATA", (home_ / "local").string())
        .unset("XDG_CONFIG_HOME");
    trelvo_test::skip_kicad9_first_run(home_);
    trelvo_test::write_file(home_ / ".config" / "kicad" / "9.0" / "kicad_common.json",
                            R"({"do_not_show_again":{"data_collection_prompt":true,"update_check_prompt":true}})");
    for (const char* table : {"fp-lib-table", "sym-lib-table"})
      trelvo_test::write_file(home_ / ".config" / "kicad" / "9.0" / table,
                              std::string("(") + (table[0] == 'f' ? "fp" : "sym") + "_lib_table (version 7))\n");
    kcore::windows::invalidate_window_cache();
    bind_started(*desk_, window_title, "", true);
  }
  ~DemoLiveKicad() override {
    kcore::windows::invalidate_window_cache();
    kcore::advance_detection_clock_for_tests(std::chrono::seconds(3600));
  }
  // The title KiCad gives the program's window for what it was started on.
  static std::string window_title(const kplat::desktop::DetachedStart& s) {
    const std::string program = fs::path(s.exe).filename().string();
    const std::string file = s.args.empty() ? "" : fs::path(s.args.back()).stem().string();
    const std::string dash = " \xE2\x80\x94 ";
    return program == "eeschema" ? file + dash + "Schematic Editor"
           : program == "pcbnew" ? file + dash + "PCB Editor"
                                 : "KiCad" + dash + (file.empty() ? "untitled" : file);
  }
  static bool running(std::uint32_t pid) { return trelvo_test::live_process_runs(pid); }
  // The files on the command lines of the programs of that name this test
  // started and that still run (other tests on the machine run KiCad too).
  std::vector<std::string> program_files(const std::string& name) const {
    std::vector<std::string> files;
    for (const kplat::ProcessInfo& p : kplat::find_processes({name}).processes)
      if (!p.cmdline.empty() && std::find(started_.begin(), started_.end(), p.pid) != started_.end())
        files.push_back(p.cmdline.size() > 1 ? p.cmdline.back() : "");  // a reaped-late child has no command line
    return files;
  }
  kd::DemoProject demo_copy() {
    const fs::path dir = home_ / "Documents" / "zelk-kicad-demo";
    fs::create_directories(dir);
    for (const char* ext : {".kicad_sch", ".kicad_pcb", ".kicad_pro"})
      fs::copy_file(trelvo_test::kDemos9 / "ecc83" / ("ecc83-pp" + std::string(ext)), dir / ("tarn-m7" + std::string(ext)));
    kd::DemoProject p;
    p.dir = kcore::to_forward_slashes(dir);
    p.stem = "tarn-m7";
    p.schematic = kcore::to_forward_slashes(dir / "tarn-m7.kicad_sch");
    p.board = kcore::to_forward_slashes(dir / "tarn-m7.kicad_pcb");
    p.project = kcore::to_forward_slashes(dir / "tarn-m7.kicad_pro");
    return p;
  }
  static kd::KicadCloseReply close_every_kicad_window() {
    for (const kplat::desktop::WindowInfo& w : kcore::windows::window_list_or_empty())
      (void)kcore::windows::close_window_and_wait(w.hwnd, "test close", std::chrono::milliseconds(3000));
    kd::KicadCloseReply reply;
    reply.success = true;
    reply.output = "KiCad closed.";
    return reply;
  }

  void warm_up_then_restart(const std::string& kicad_exe, const std::string& major, bool with_user_editor) {
    ASSERT_TRUE(fs::exists(kicad_exe)) << "KiCad " << major << " is missing: run scripts/install-deps.sh";
    const kcore::KicadDetection found = kcore::refresh_kicad_install_cache();
    ASSERT_FALSE(found.installs.empty()) << "no KiCad found";
    ASSERT_EQ(kcore::major_version(found.version), major);
    const kd::DemoProject project = demo_copy();

    kd::WarmHooks warm = kd::standard_warm_hooks();
    warm.schematicPause = warm.boardPause = std::chrono::milliseconds(200);
    const kd::WarmResult first = kd::warm_demo_project(project, warm);
    ASSERT_TRUE(first.warmed) << first.why.value_or("") << " " << first.board.error.value_or("") << " "
                              << first.schematic.error.value_or("");
    EXPECT_EQ(first.launch.alreadyRunning, std::optional<bool>(false));
    EXPECT_EQ(program_files("kicad"), std::vector<std::string>{*project.project});
    EXPECT_EQ(program_files("eeschema"), std::vector<std::string>{*project.schematic});
    EXPECT_EQ(program_files("pcbnew"), std::vector<std::string>{*project.board});
    EXPECT_TRUE(kd::warm_demo_project(project, warm).reused) << "both editors show it: nothing more starts";
    EXPECT_EQ(started_.size(), 3u);

    kd::RestartHooks hooks = kd::standard_restart_hooks();
    int closes = 0;
    hooks.close = [&]() -> std::optional<kd::KicadCloseReply> {
      ++closes;
      return close_every_kicad_window();
    };
    kd::DemoProject fresh = project;
    fresh.fpNew = true;
    if (with_user_editor) {
      // A board editor the user started beside it: no restart, nothing closed.
      const fs::path mine = home_ / "mine" / "mine.kicad_pcb";
      fs::create_directories(mine.parent_path());
      fs::copy_file(*project.board, mine);
      kplat::desktop::DetachedStart user;
      user.exe = (fs::path(kicad_exe).parent_path() / "pcbnew").string();
      user.args = {mine.string()};
      const auto user_pid = desk_->start_detached(user);
      ASSERT_TRUE(static_cast<bool>(user_pid)) << user_pid.error();
      kcore::windows::invalidate_window_cache();
      const kd::RestartResult refused = kd::restart_kicad_for_new_footprint(fresh, hooks);
      EXPECT_EQ(refused.reason, kd::kRestartUserOwned);
      EXPECT_EQ(refused.userWindows, std::vector<std::string>{"mine \xE2\x80\x94 PCB Editor"});
      EXPECT_EQ(closes, 0);
      EXPECT_TRUE(running(started_.front()));

      // The user's KiCad gone, the server's own is closed and waited for.
      for (const kplat::desktop::WindowInfo& w : kcore::windows::window_list_or_empty())
        if (w.pid == *user_pid) desk_->destroy_window(w.hwnd);
      kplat::kill_detached_child(static_cast<int>(*user_pid));
      kcore::windows::invalidate_window_cache();
    }
    const kd::RestartResult done = kd::restart_kicad_for_new_footprint(fresh, hooks);
    EXPECT_EQ(done.reason, kd::kRestartDone) << kd::restart_json(done).dump();
    EXPECT_TRUE(done.restarted);
    EXPECT_EQ(closes, 1);
    for (int i = 0; i < 50 && !program_files("pcbnew").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(program_files("kicad").empty() && program_files("eeschema").empty() && program_files("pcbnew").empty())
        << json(program_files("kicad")).dump() << json(program_files("eeschema")).dump() << json(program_files("pcbnew")).dump();
  }
};

TEST_F(DemoLiveKicad, KicadNineWarmsUpAndOnlyTheServersOwnRestarts) { warm_up_then_restart("/usr/bin/kicad", "9", true); }

TEST_F(DemoLiveKicad, KicadTenThroughItsShimWarmsUpAndItsOwnKicadRestarts) {
  env_.set("PATH", "/var/cache/kicad-trelvo/bin:/usr/bin:/bin");
  warm_up_then_restart("/var/cache/kicad-trelvo/bin/kicad", "10", false);
}
