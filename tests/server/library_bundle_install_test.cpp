// Library bundles built by Python's zipfile from KiCad's own library files,
// installed over real HTTP on loopback in a private KiCad home: the layouts a
// vendor ships (at the top or under one folder, stored or deflated), the plan
// that leaves nothing behind, the unsafe archives that write nothing, and what
// kicad-cli makes of the installed libraries.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/board_template.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "tests/support/files.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/writers/body3d.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct BundleInstallHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-bundle-install-");
    return dir;
  }
  static fs::path tmp() { return root() / "tmp"; }
  static trelvo_test::ServerOptions options() {
    fs::create_directories(tmp());
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / "config").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .with_env("TMPDIR", tmp().string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

// Python's zipfile writes the archive: each member "name=source file", or
// "name=" for a folder entry.
const char* kZipScript =
    "import sys, zipfile\n"
    "how = zipfile.ZIP_DEFLATED if sys.argv[2] == 'deflated' else zipfile.ZIP_STORED\n"
    "with zipfile.ZipFile(sys.argv[1], 'w', how) as z:\n"
    "    for m in sys.argv[3:]:\n"
    "        name, src = m.split('=', 1)\n"
    "        if src: z.write(src, name)\n"
    "        else: z.writestr(zipfile.ZipInfo(name), b'x' if not name.endswith('/') else b'')\n";

// A deflated entry of 100 kB that declares another size (argv[2]), in both headers.
const char* kLyingScript =
    "import sys, zipfile, struct\n"
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    z.writestr('Lib.kicad_sym', b'(' * 100000)\n"
    "b = bytearray(open(sys.argv[1], 'rb').read())\n"
    "struct.pack_into('<I', b, 22, int(sys.argv[2]))\n"
    "cd = b.find(b'PK\\x01\\x02')\n"
    "struct.pack_into('<I', b, cd + 24, int(sys.argv[2]))\n"
    "open(sys.argv[1], 'wb').write(bytes(b))\n";

std::string box_step_text() {
  using edachecks::body3d::Point3;
  const double x = 0.8, y = 0.4, z = 0.45;
  const Point3 p[8] = {{-x, -y, 0}, {x, -y, 0}, {x, y, 0}, {-x, y, 0}, {-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}};
  edachecks::body3d::BodySolid box;
  box.faces = {{p[0], p[3], p[2], p[1]}, {p[4], p[5], p[6], p[7]}, {p[0], p[1], p[5], p[4]},
               {p[1], p[2], p[6], p[5]}, {p[2], p[3], p[7], p[6]}, {p[3], p[0], p[4], p[7]}};
  return edachecks::body3d::write_step_body("BUNDLE_BODY", {box});
}

class LibraryBundleInstall : public trelvo_test::SharedServerTest<BundleInstallHome> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<BundleInstallHome>::SetUpTestSuite();
    trelvo_test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (BundleInstallHome::root() / "config").string())
        .set("USERPROFILE", (BundleInstallHome::root() / "profile").string())
        .unset("APPDATA");
    const kcore::KicadDetection detection = kcore::cached_kicad_install();
    if (!detection.installs.empty() && detection.installs.front().cliVersion.starts_with("10"))
      paths_ = new kcore::KicadPaths(kcore::kicad_path_context(detection.installs.front()));
    if (paths_ == nullptr) return;
    fs::create_directories(*paths_->configDir);
    fs::create_directories(*paths_->documentsDir);
    for (const char* t : {"sym-lib-table", "fp-lib-table"})
      trelvo_test::write_file(*paths_->configDir / t, std::string("(") + (t[0] == 's' ? "sym" : "fp") +
                                                          "_lib_table\n  (version 7)\n)\n");
    // The bundle's files: KiCad's resistor symbol naming the bundle's
    // footprint, KiCad's 0603 footprint with its stock model reference, and
    // a STEP and a VRML body of that name.
    const fs::path src = BundleInstallHome::root() / "src";
    fs::create_directories(src);
    std::string r;
    const kcore::Result<std::vector<kcore::SymbolBlock>> device =
        kcore::validate_symbol_library_text(trelvo_test::read_file("/usr/share/kicad/symbols/Device.kicad_sym"));
    ASSERT_TRUE(device) << device.error().message;
    for (const kcore::SymbolBlock& b : *device)
      if (b.name == "R") r = b.text;
    const std::string empty_fp = "(property \"Footprint\" \"\"";
    r.replace(r.find(empty_fp), empty_fp.size(), "(property \"Footprint\" \"Vendor:R_0603_1608Metric\"");
    trelvo_test::write_file(src / "lib.kicad_sym",
                            "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n\t" + r + "\n)\n");
    fs::copy_file("/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod", src / "fp.kicad_mod");
    trelvo_test::write_file(src / "body.step", box_step_text());
    trelvo_test::write_file(src / "body.wrl", "#VRML V2.0 utf8\nShape { geometry Box { size 1.6 0.8 0.45 } }\n");
  }
  static void TearDownTestSuite() {
    delete paths_;
    paths_ = nullptr;
    trelvo_test::SharedServerTest<BundleInstallHome>::TearDownTestSuite();
    fs::remove_all(BundleInstallHome::root());
  }
  void SetUp() override { ASSERT_NE(paths_, nullptr) << "no kicad-cli 10 found: put /var/cache/kicad-trelvo/bin on PATH"; }

  static fs::path src(const char* name) { return BundleInstallHome::root() / "src" / name; }
  static fs::path zip(const std::string& name, const std::string& how, const std::vector<std::string>& members) {
    const fs::path out = BundleInstallHome::root() / "zips" / name;
    fs::create_directories(out.parent_path());
    std::vector<std::string> argv = {"python3", "-c", kZipScript, out.string(), how};
    argv.insert(argv.end(), members.begin(), members.end());
    const trelvo_test::ArgvResult made = trelvo_test::run_argv(argv);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return out;
  }
  // A vendor's bundle: <Lib>.kicad_sym, <Lib>.pretty/ and 3dmodels/, under `prefix`.
  static fs::path vendor_zip(const std::string& name, const std::string& how, const std::string& prefix) {
    return zip(name, how,
               {prefix + "Vendor.kicad_sym=" + src("lib.kicad_sym").string(),
                prefix + "Vendor.pretty/R_0603_1608Metric.kicad_mod=" + src("fp.kicad_mod").string(),
                prefix + "3dmodels/R_0603_1608Metric.step=" + src("body.step").string(),
                prefix + "3dmodels/R_0603_1608Metric.wrl=" + src("body.wrl").string(), prefix + "tools/setup.py="});
  }
  static std::size_t staging_folders() {
    std::size_t n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(BundleInstallHome::tmp()))
      if (e.path().filename().string().starts_with("zelk-lib-bundle-")) ++n;
    return n;
  }
  // The file a nickname names in the global table.
  static fs::path registered(const char* table, const std::string& nickname) {
    const kcore::Result<kcore::LibTable> t = kcore::parse_lib_table(*paths_->configDir / table);
    const kcore::LibTableRow* row = t ? kcore::lib_table_find(t->rows, nickname) : nullptr;
    if (row == nullptr) return {};
    return fs::path(kcore::expand_library_uri(row->uri, *paths_).value_or(row->uri));
  }
  static inline kcore::KicadPaths* paths_ = nullptr;
};

std::vector<std::string> step_ids(const json& steps) {
  std::vector<std::string> out;
  for (const json& s : steps) out.push_back(s.value("id", ""));
  return out;
}

TEST_F(LibraryBundleInstall, VendorLayoutsInstallAndKicadUsesThemByNickname) {
  struct Case {
    const char* name;
    const char* how;
    const char* prefix;
  };
  // Each layout once and each way of storing once: at the top stored, under
  // one folder deflated.
  const Case cases[] = {{"TopStored", "stored", ""}, {"NestedDeflated", "deflated", "Vendor-KiCad/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path z = vendor_zip(std::string(c.name) + ".zip", c.how, c.prefix);
    const json reply = call("kicad_install_library_bundle", {{"zipPath", z.string()}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    const json& data = reply["data"];
    EXPECT_EQ(data.value("libraryName", ""), c.name);
    EXPECT_EQ(data.value("symbols", 0), 1) << "R's units are not counted";
    EXPECT_EQ(data.value("footprints", 0), 1);
    EXPECT_EQ(data.value("modelsInstalled", 0), 2);
    EXPECT_GE(data.value("modelRefsRewritten", 0), 1);
    EXPECT_EQ(step_ids(data["steps"]), (std::vector<std::string>{"unpack", "symbols", "footprints", "models", "register"}));
    EXPECT_EQ(reply["skipped"], (json{std::string(c.prefix) + "tools/setup.py"}));
    EXPECT_EQ(reply.value("output", "").rfind("Library '" + std::string(c.name) + "' installed: 1 symbols, 1 footprints, 2 3D models. ", 0), 0u)
        << reply.value("output", "");
    EXPECT_EQ(staging_folders(), 0u);
    EXPECT_EQ(registered("sym-lib-table", c.name).filename(), std::string(c.name) + ".kicad_sym")
        << "each library its own file, whatever the bundle calls it";
    EXPECT_TRUE(fs::is_directory(registered("fp-lib-table", c.name)));
  }

  // kicad-cli 10 plots the symbol and the footprint the tables name, and a
  // board holding the footprint exports a STEP that carries the bundle's body.
  const fs::path out = BundleInstallHome::root() / "cli";
  fs::create_directories(out);
  const fs::path sym = registered("sym-lib-table", "NestedDeflated");
  const fs::path pretty = registered("fp-lib-table", "NestedDeflated");
  const trelvo_test::ArgvResult symbol =
      trelvo_test::run_argv({trelvo_test::kKicad10, "sym", "export", "svg", "-o", out.string(), sym.string()});
  EXPECT_EQ(symbol.exit_code, 0) << symbol.out << symbol.err;
  const trelvo_test::ArgvResult footprint =
      trelvo_test::run_argv({trelvo_test::kKicad10, "fp", "export", "svg", "-o", out.string(), pretty.string()});
  EXPECT_EQ(footprint.exit_code, 0) << footprint.out << footprint.err;
  std::size_t svgs = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) svgs += e.path().extension() == ".svg";
  EXPECT_GE(svgs, 2u) << symbol.out << footprint.out;
  std::string fp = trelvo_test::read_file(pretty / "R_0603_1608Metric.kicad_mod");
  ASSERT_NE(fp.find("NestedDeflated.3dshapes/R_0603_1608Metric"), std::string::npos) << fp;
  fp.replace(fp.find("(footprint \"R_0603_1608Metric\""), 30,
             "(footprint \"NestedDeflated:R_0603_1608Metric\" (at 100 100)");
  std::string board = *kcore::blank_board_template(std::nullopt, 2);
  board.insert(board.rfind("\t(embedded_fonts"), fp + "\n");
  trelvo_test::write_file(out / "b.kicad_pcb", board);
  const trelvo_test::ArgvResult step = trelvo_test::run_argv(
      {trelvo_test::kKicad10, "pcb", "export", "step", "--no-dnp", "-o", (out / "b.step").string(), (out / "b.kicad_pcb").string()});
  EXPECT_EQ(step.exit_code, 0) << step.out << step.err;
  EXPECT_NE(trelvo_test::read_file(out / "b.step").find("BUNDLE_BODY"), std::string::npos) << step.out;
}

TEST_F(LibraryBundleInstall, PlanOnlyListsTheSameStepsAndLeavesNothing) {
  const fs::path z = vendor_zip("Planned.zip", "deflated", "Planned/");
  const std::string sym_before = trelvo_test::read_file(*paths_->configDir / "sym-lib-table");
  const json plan = call("kicad_install_library_bundle", {{"zipPath", z.string()}, {"planOnly", true}, {"capture", 1}});
  ASSERT_TRUE(plan.value("success", false)) << plan.dump();
  EXPECT_EQ(plan.value("mutated", true), false);
  const json& p = plan["plan"];
  EXPECT_EQ(step_ids(p["steps"]),
            (std::vector<std::string>{"unpack", "symbols", "footprints", "models", "register", "frame"}));
  EXPECT_EQ(p["steps"][1].dump().find("\"etaSec\":2.0") != std::string::npos, true) << p["steps"][1].dump();
  EXPECT_EQ(p.value("totalEtaSec", 0.0), 1 + 2 + 2 + 2 + 1 + 15.0);
  EXPECT_EQ(p["counts"], (json{{"footprints", 1}, {"models", 2}, {"symbols", 1}}));
  EXPECT_EQ(p.value("libraryFrame", 0), 1);
  EXPECT_EQ(p["expectedEvidence"],
            (json{{{"part", "R"}, {"footprint", "Vendor:R_0603_1608Metric"}, {"slots", {"symbol", "footprint", "3d"}}}}));
  EXPECT_EQ(trelvo_test::read_file(*paths_->configDir / "sym-lib-table"), sym_before);
  EXPECT_FALSE(fs::exists(*paths_->documentsDir / "symbols" / "Planned.kicad_sym"));
  EXPECT_FALSE(fs::exists(*paths_->documentsDir / "footprints" / "Planned.pretty"));
  EXPECT_EQ(staging_folders(), 0u);

  // Only a boolean plans or installs: the text "true" is refused and installs nothing.
  const json text = call("kicad_install_library_bundle", {{"zipPath", z.string()}, {"planOnly", "true"}});
  EXPECT_EQ(text.value("errorCode", ""), "bad_args") << text.dump();
  EXPECT_EQ(text.value("argument", ""), "planOnly");
  EXPECT_EQ(trelvo_test::read_file(*paths_->configDir / "sym-lib-table"), sym_before);
  EXPECT_FALSE(fs::exists(*paths_->documentsDir / "symbols" / "Planned.kicad_sym"));
  const json real = call("kicad_install_library_bundle", {{"zipPath", z.string()}, {"planOnly", false},
                                                          {"capture", true}});
  ASSERT_TRUE(real.value("success", false)) << real.dump();
  EXPECT_TRUE(real.contains("proofSkipped"));
  EXPECT_EQ(step_ids(real["data"]["steps"]),
            (std::vector<std::string>{"unpack", "symbols", "footprints", "models", "register"}));
}

TEST_F(LibraryBundleInstall, UnsafeOrBrokenBundlesWriteNothing) {
  const fs::path truncated = vendor_zip("Truncated.zip", "deflated", "");
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const fs::path lying = BundleInstallHome::root() / "zips" / "Lying.zip";
  ASSERT_EQ(trelvo_test::run_argv({"python3", "-c", kLyingScript, lying.string(), "10"}).exit_code, 0);
  const fs::path over_cap = BundleInstallHome::root() / "zips" / "OverCap.zip";
  ASSERT_EQ(trelvo_test::run_argv({"python3", "-c", kLyingScript, over_cap.string(), "536870913"}).exit_code, 0);
  struct Case {
    const char* what;
    fs::path zip;
    const char* code;  // empty: no errorCode, the exact error below
    std::string error = "";
  };
  const Case cases[] = {
      {"../x", zip("Climb.zip", "stored", {"Lib.kicad_sym=", "../x="}), "",
       "Could not unpack the bundle: unsafe zip entry: ../x"},
      {"/abs", zip("Abs.zip", "stored", {"Lib.kicad_sym=", "/abs="}), "", "Could not unpack the bundle: unsafe zip entry: /abs"},
      {"C:x", zip("Drive.zip", "stored", {"Lib.kicad_sym=", "C:x="}), "", "Could not unpack the bundle: unsafe zip entry: C:x"},
      {"a backslash climb", zip("Back.zip", "stored", {"Lib.kicad_sym=", "a\\..\\..\\x="}), "",
       "Could not unpack the bundle: unsafe zip entry: a\\..\\..\\x"},
      {"a truncated archive", truncated, "bad_archive"},
      {"a size that lies", lying, "unpack_failed"},
      {"a declared size over the cap", over_cap, "bundle_too_large"},
      {"folders only", zip("Folders.zip", "stored", {"a/=", "a/b/="}), "bundle_empty"},
      {"no symbol library", zip("NoSym.zip", "stored", {"Lib.pretty/x.kicad_mod=" + src("fp.kicad_mod").string()}),
       "no_symbol_library"},
  };
  const std::string sym_before = trelvo_test::read_file(*paths_->configDir / "sym-lib-table");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call("kicad_install_library_bundle", {{"zipPath", c.zip.string()}});
    EXPECT_FALSE(reply.value("success", true)) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_FALSE(reply.value("error", "").empty());
    if (*c.code) {
      EXPECT_FALSE(reply.value("_hint", "").empty());
    } else {
      EXPECT_EQ(reply.value("error", ""), c.error);
      EXPECT_FALSE(reply.contains("errorCode"));
    }
    EXPECT_EQ(staging_folders(), 0u);
  }
  EXPECT_EQ(trelvo_test::read_file(*paths_->configDir / "sym-lib-table"), sym_before);
  EXPECT_FALSE(fs::exists(BundleInstallHome::root() / "x"));
  EXPECT_FALSE(fs::exists("/abs"));

}

TEST_F(LibraryBundleInstall, ARunningKicadIsNamedInTheRestartSentence) {
  const fs::path z = vendor_zip("Running.zip", "stored", "");
  // An editor over this server's settings: one of another home would not
  // hold the tables this install changed.
  trelvo_test::LiveEditor editor(trelvo_test::LiveEditorOptions{.peer = trelvo_test::KicadPeer::Kicad9,
                                                                .config_home = BundleInstallHome::root() / "config"});
  const json reply = call("kicad_install_library_bundle", {{"zipPath", z.string()}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  const json& data = reply["data"];
  EXPECT_EQ(data.value("kicadRunning", false), true);
  EXPECT_EQ(data.value("restartNeeded", false), true);
  const json pids = data.value("kicadPids", json::array());
  EXPECT_NE(std::find(pids.begin(), pids.end(), json(editor.editor_pid())), pids.end()) << data.dump();
  EXPECT_NE(reply.value("_hint", "").find("KiCad is running (pid(s) ["), std::string::npos) << reply.dump();
  EXPECT_NE(reply.value("_hint", "").find(std::to_string(editor.editor_pid())), std::string::npos);
}

}  // namespace
