// kicad_uninstall through the real server on a private HOME, Documents,
// settings root, temporary folder and a stand-in KiCad bin folder: what the
// system left goes (the bridge's payload and loader, the maker's libraries
// and their rows, the software OpenGL files it wrote, discovery files, the
// demo project it made), and nothing else does (a user's own loader, a
// user's libraries and rows, an .exe.local someone else put beside KiCad, a
// folder without the system's manifest, anything reached through a link).
// The dry run lists exactly what the real run removes.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/zip_write.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/kicad_env/software_gl.h"
#include "kicad-core/library_views/residue_removal.h"
#include "tests/support/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct ResidueServerOptions {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("uninstall-residue-");
    return dir;
  }
  static fs::path tmp() { return root() / "tmp"; }
  static fs::path bin() { return root() / "programs" / "bin"; }
  static trelvo_test::ServerOptions options() {
    fs::create_directories(tmp());
    fs::create_directories(bin());
    // A stand-in KiCad install: detection finds its kicad-cli under
    // ProgramFiles, so this folder is one of KiCad's bin folders.
    const fs::path cli = bin() / "kicad-cli";
    trelvo_test::write_file(cli, "#!/bin/sh\necho 9.0.8\n");
    fs::permissions(cli, fs::perms::owner_all);
    return trelvo_test::ServerOptions{}
        .with_env("TMPDIR", tmp().string())
        .with_env("ProgramFiles", (root() / "programs").string())
        .without_env("XDG_CONFIG_HOME")
        .without_env("XDG_DATA_HOME")
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

constexpr const char* kLibHead = "(kicad_symbol_lib\n  (version 20231120)\n  (generator \"kicad_symbol_editor\")\n";

std::string symbol_text(const std::string& name) {
  return "  (symbol \"" + name +
         "\"\n    (exclude_from_sim no)\n    (in_bom yes)\n    (on_board yes)\n"
         "    (property \"Reference\" \"R\"\n      (at 0 0 0)\n      (effects\n        (font\n          (size 1.27 "
         "1.27)\n        )\n      )\n    )\n"
         "    (property \"Value\" \"" +
         name +
         "\"\n      (at 0 -2.54 0)\n      (effects\n        (font\n          (size 1.27 1.27)\n        )\n      )\n"
         "    )\n    (symbol \"" +
         name +
         "_0_1\"\n      (rectangle\n        (start -1.27 2.54)\n        (end 1.27 -2.54)\n        (stroke\n          "
         "(width 0.254)\n          (type default)\n        )\n        (fill\n          (type none)\n        )\n      "
         ")\n    )\n  )\n";
}

std::string table_text(const char* kind, const std::vector<std::string>& names) {
  std::string t = std::string("(") + kind + "\n  (version 7)\n";
  for (const std::string& n : names)
    t += "  (lib (name \"" + n + "\")(type \"KiCad\")(uri \"${KIPRJMOD}/" + n + "\")(options \"\")(descr \"\"))\n";
  return t + ")\n";
}

// Every file and link below a folder with its bytes (links by their target).
std::map<std::string, std::string> residue_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = trelvo_test::read_file(it->path());
    else out[rel] = "<dir>";
  }
  return out;
}

class UninstallResidue : public trelvo_test::SharedServerTest<ResidueServerOptions> {
 protected:
  static void TearDownTestSuite() {
    trelvo_test::SharedServerTest<ResidueServerOptions>::TearDownTestSuite();
    std::error_code ec;
    fs::remove_all(ResidueServerOptions::root(), ec);
  }
  static fs::path home() { return server_->home(); }
  static fs::path docs() { return home() / "Documents"; }
  static fs::path kicad_docs() { return docs() / "KiCad"; }
  static fs::path config() { return home() / ".config" / "kicad"; }
  // A fresh Documents, settings root and temporary folder. Detection runs
  // first: KiCad's own first probe writes its settings, which is no part of
  // what the verb does.
  static void clear_all() {
    (void)call("kicad_list_versions", json::object());
    std::error_code ec;
    for (const fs::path& p : {docs(), config(), ResidueServerOptions::tmp()}) {
      fs::remove_all(p, ec);
      fs::create_directories(p);
    }
  }
};

TEST_F(UninstallResidue, RemovesOnlyWhatCarriesTheSystemsMarkAndTheDryRunListsExactlyThat) {
  clear_all();
  const fs::path v9 = kicad_docs() / "9.0", v10 = kicad_docs() / "10.0";
  const fs::path site9 = v9 / "3rdparty/Python311/site-packages", site10 = v10 / "3rdparty/Python311/site-packages";
  fs::create_directories(site9 / "__pycache__");
  fs::create_directories(site10 / "__pycache__");
  // 9.0: the bridge's payload, but the user's own loader.
  trelvo_test::write_file(site9 / "zelk_bridge.py", "\"\"\"Zelk Bridge plugin payload.\"\"\"\nimport pcbnew\n");
  trelvo_test::write_file(site9 / "usercustomize.py", "import site\nsite.addsitedir('/home/me/py')\n");
  trelvo_test::write_file(site9 / "__pycache__/zelk_bridge.cpython-311.pyc", "pyc");
  trelvo_test::write_file(site9 / "__pycache__/usercustomize.cpython-311.pyc", "user pyc");
  // 10.0: the bridge's loader.
  trelvo_test::write_file(site10 / "usercustomize.py", "try:\n    import zelk_bridge\nexcept ImportError:\n    pass\n");
  trelvo_test::write_file(site10 / "__pycache__/usercustomize.cpython-311.pyc", "our pyc");
  // The maker's libraries beside the user's own.
  fs::create_directories(v9 / "symbols");
  trelvo_test::write_file(v9 / "symbols/Zelk.kicad_sym", std::string(kLibHead) + symbol_text("R_ZELK") + ")\n");
  trelvo_test::write_file(v9 / "symbols/MyParts.kicad_sym", std::string(kLibHead) + symbol_text("MINE") + ")\n");
  fs::create_directories(v9 / "footprints/Zelk.pretty");
  fs::copy_file("/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod",
                v9 / "footprints/Zelk.pretty/R_0603_1608Metric.kicad_mod");
  fs::create_directories(v9 / "footprints/Mine.pretty");
  fs::copy_file("/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod",
                v9 / "footprints/Mine.pretty/R_0603_1608Metric.kicad_mod");
  fs::create_directories(v9 / "3dmodels/Zelk");
  trelvo_test::write_file(v9 / "3dmodels/Zelk/r.step", "ISO-10303-21;\n");
  // 10.0's Zelk.pretty is a link to a user's folder: never followed.
  const fs::path outside = ResidueServerOptions::root() / "user-footprints.pretty";
  fs::create_directories(outside);
  trelvo_test::write_file(outside / "keep.kicad_mod", "(footprint \"keep\")\n");
  fs::create_directories(v10 / "footprints");
  fs::create_directory_symlink(outside, v10 / "footprints/Zelk.pretty");
  // The tables: the maker's rows and the user's.
  fs::create_directories(config() / "9.0");
  trelvo_test::write_file(config() / "9.0/sym-lib-table", table_text("sym_lib_table", {"MyParts", "Zelk"}));
  trelvo_test::write_file(config() / "9.0/fp-lib-table", table_text("fp_lib_table", {"Zelk", "Mine"}));
  // Documents: the demo project the system made, a staging folder it did not.
  fs::create_directories(docs() / "zelk-kicad-demo");
  ASSERT_TRUE(kcore::write_residue_manifest(docs() / "zelk-kicad-demo", "demo project"));
  trelvo_test::write_file(docs() / "zelk-kicad-demo/demo.kicad_pro", "{}");
  fs::create_directories(docs() / "zelk-part-staging");
  trelvo_test::write_file(docs() / "zelk-part-staging/notes.txt", "mine");
  // Discovery files of the retired plugin.
  trelvo_test::write_file(ResidueServerOptions::tmp() / "zelk-kicad-trelvo-4242.json", "{}");
  trelvo_test::write_file(ResidueServerOptions::tmp() / "other.json", "{}");
  // The software OpenGL files, written by the system's own deployment (its
  // record lands in the server's state folder), beside an .exe.local of
  // someone else's.
  const fs::path bin = ResidueServerOptions::bin();
  trelvo_test::write_file(bin / "pcbnew.exe", "MZ");
  trelvo_test::write_file(bin / "tool.exe.local", "");
  {
    trelvo_test::ScopedEnv env;
    env.set("USERPROFILE", home().string()).set("HOME", home().string());
    const std::vector<kcore::ZipMember> members = {
        {"mesa/opengl32.dll", "GL"}, {"mesa/libgallium_wgl.dll", "GALLIUM"}, {"mesa/dxil.dll", "DXIL"}};
    const kcore::Result<kcore::Bytes> zip = kcore::zip_stored(members);
    ASSERT_TRUE(zip);
    const kcore::Result<kcore::SoftwareGlDeployment> done = kcore::deploy_software_gl(*zip, {bin});
    ASSERT_TRUE(done && done->errors.empty());
  }
  // The server's own Freerouting copy.
  fs::path freerouting;
  {
    trelvo_test::ScopedEnv env;
    env.set("USERPROFILE", home().string()).set("HOME", home().string()).unset("LOCALAPPDATA");
    freerouting = kcore::freerouting_home_dir();
  }
  ASSERT_EQ(freerouting.string().rfind(home().string(), 0), 0u) << freerouting;
  fs::create_directories(freerouting / "image" / "bin");
  trelvo_test::write_file(freerouting / "image" / "bin" / "freerouting", "#!/bin/sh\n");
  // A DLL someone else replaced after the system wrote it stays.
  trelvo_test::write_file(bin / "dxil.dll", "someone else's");

  const std::map<std::string, std::string> before = residue_tree(ResidueServerOptions::root());
  const auto home_tree = [&] {
    std::map<std::string, std::string> out = residue_tree(docs());
    out.merge(residue_tree(config()));
    out["written-record"] = trelvo_test::read_file(home() / ".zelk/kicad-trelvo-written-files.json");
    out.merge(residue_tree(home() / "AppData"));
    return out;
  };
  const std::map<std::string, std::string> home_before = home_tree();
  const json dry = call("kicad_uninstall", {{"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_EQ(residue_tree(ResidueServerOptions::root()), before) << "a dry run changes nothing";
  EXPECT_EQ(home_tree(), home_before) << "a dry run changes nothing";
  EXPECT_TRUE(dry["summary"].get<std::string>().starts_with("would remove ")) << dry["summary"];

  const auto item = [](const std::string& label, const fs::path& p) { return label + ": " + p.string(); };
  const std::vector<std::string> want = {
      item("plugin payload", site9 / "zelk_bridge.py"),
      item("plugin pycache", site9 / "__pycache__/zelk_bridge.cpython-311.pyc"),
      item("Zelk symbol library", v9 / "symbols/Zelk.kicad_sym"),
      item("Zelk footprint library", v9 / "footprints/Zelk.pretty"),
      item("Zelk 3D model library", v9 / "3dmodels/Zelk"),
      item("plugin loader", site10 / "usercustomize.py"),
      item("plugin pycache", site10 / "__pycache__/usercustomize.cpython-311.pyc"),
      "'Zelk' row in " + (config() / "9.0/sym-lib-table").string(),
      "'Zelk' row in " + (config() / "9.0/fp-lib-table").string(),
      item("mesa fallback", bin / "opengl32.dll"),
      item("mesa fallback", bin / "libgallium_wgl.dll"),
      item("mesa dotlocal", bin / "pcbnew.exe.local"),
      item("plugin discovery file", ResidueServerOptions::tmp() / "zelk-kicad-trelvo-4242.json"),
      item("Freerouting engine (kicad_freerouting install)", freerouting),
      item("demo project", docs() / "zelk-kicad-demo"),
  };
  std::vector<std::string> listed = dry["removed"];
  std::vector<std::string> sorted_want = want;
  std::sort(listed.begin(), listed.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(listed, sorted_want);
  std::vector<std::string> skipped;
  for (const json& s : dry["skipped"]) skipped.push_back(s["item"]);
  std::sort(skipped.begin(), skipped.end());
  std::vector<std::string> want_skipped = {
      item("plugin loader", site9 / "usercustomize.py"),
      item("plugin pycache", site9 / "__pycache__/usercustomize.cpython-311.pyc"),
      item("Zelk footprint library", v10 / "footprints/Zelk.pretty"),
      item("mesa fallback", bin / "dxil.dll"),
      item("mesa dotlocal", bin / "tool.exe.local"),
      item("part install staging", docs() / "zelk-part-staging"),
  };
  std::sort(want_skipped.begin(), want_skipped.end());
  EXPECT_EQ(skipped, want_skipped) << dry["skipped"].dump(2);

  const json real = call("kicad_uninstall", {{"cascade", true}});
  ASSERT_EQ(real["success"], true) << real.dump(2);
  EXPECT_EQ(real["removed"], dry["removed"]) << "the dry run listed exactly what goes";
  EXPECT_EQ(real["skipped"], dry["skipped"]);
  EXPECT_EQ(real["cascade"], true);
  for (const std::string& text : want) {
    const std::size_t colon = text.find(": ");
    if (text.starts_with("'")) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(text.substr(colon + 2)))) << text;
  }
  // The user's things are as they were.
  const std::pair<fs::path, std::string> kKept[] = {
      {site9 / "usercustomize.py", "import site\nsite.addsitedir('/home/me/py')\n"},
      {site9 / "__pycache__/usercustomize.cpython-311.pyc", "user pyc"},
      {bin / "tool.exe.local", ""},
      {bin / "dxil.dll", "someone else's"},
      {outside / "keep.kicad_mod", "(footprint \"keep\")\n"},
      {docs() / "zelk-part-staging/notes.txt", "mine"},
      {ResidueServerOptions::tmp() / "other.json", "{}"},
  };
  for (const auto& [path, text] : kKept) EXPECT_EQ(trelvo_test::read_file(path), text) << path;
  EXPECT_TRUE(fs::is_symlink(v10 / "footprints/Zelk.pretty"));
  EXPECT_TRUE(fs::exists(v9 / "symbols/MyParts.kicad_sym"));
  EXPECT_TRUE(fs::exists(v9 / "footprints/Mine.pretty/R_0603_1608Metric.kicad_mod"));
  EXPECT_TRUE(fs::exists(bin / "kicad-cli"));
  EXPECT_TRUE(fs::exists(bin / "pcbnew.exe"));
  EXPECT_EQ(trelvo_test::read_file(config() / "9.0/sym-lib-table"), table_text("sym_lib_table", {"MyParts"}));
  EXPECT_EQ(trelvo_test::read_file(config() / "9.0/fp-lib-table"), table_text("fp_lib_table", {"Mine"}));
  EXPECT_EQ(trelvo_test::read_file(config() / "9.0/fp-lib-table.zelk-bak"), table_text("fp_lib_table", {"Zelk", "Mine"}));

  // KiCad 9 still reads the user's tables.
  const trelvo_test::ArgvResult listed_libs = trelvo_test::run_argv(
      {"/usr/bin/kicad-cli", "fp", "upgrade", (v9 / "footprints/Mine.pretty").string(), "--output",
       (ResidueServerOptions::root() / "upgraded.pretty").string()},
      {"HOME=" + home().string()}, 60);
  EXPECT_EQ(listed_libs.exit_code, 0) << listed_libs.err;

  // A second run finds everything gone.
  const json again = call("kicad_uninstall", json::object());
  EXPECT_EQ(again["success"], true) << again.dump(2);
  EXPECT_EQ(again["alreadyClean"], true);
  EXPECT_TRUE(again["removed"].empty());
  EXPECT_TRUE(again["summary"].get<std::string>().starts_with("removed 0 item(s), 0 failed, ")) << again["summary"];
}

TEST_F(UninstallResidue, TestResidueTakesOnlyTheVerbRunnersLeftovers) {
  clear_all();
  const fs::path v9 = kicad_docs() / "9.0";
  fs::create_directories(v9 / "symbols");
  fs::create_directories(v9 / "footprints/Zelk.pretty");
  const std::string lib_before = std::string(kLibHead) + symbol_text("ZELK_VERBTEST") + symbol_text("R_ZELK") +
                                 symbol_text("ZELK_VERBTEST") + ")\n";
  trelvo_test::write_file(v9 / "symbols/Zelk.kicad_sym", lib_before);
  trelvo_test::write_file(v9 / "footprints/Zelk.pretty/ZELK_VERBTEST.kicad_mod", "(footprint \"ZELK_VERBTEST\")\n");
  trelvo_test::write_file(v9 / "footprints/Zelk.pretty/R.kicad_mod", "(footprint \"R\")\n");
  fs::create_directories(config() / "9.0");
  trelvo_test::write_file(config() / "9.0/sym-lib-table", table_text("sym_lib_table", {"Zelk", "ZelkVerbTest"}));
  // fp-lib-table is missing: neither counted nor reported.
  const fs::path tmp = ResidueServerOptions::tmp();
  const std::string live = "zelk-kicad-trelvo-" + std::to_string(::getpid()) + ".json";
  for (const std::string& name :
       {std::string("zelk-kicad-trelvo-.json"), std::string("zelk-kicad-trelvo-abc.json"),
        std::string("zelk-kicad-trelvo-4000000000.json"), live})
    trelvo_test::write_file(tmp / name, "{}");

  const json dry = call("kicad_uninstall", {{"testResidue", true}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_EQ(trelvo_test::read_file(v9 / "symbols/Zelk.kicad_sym"), lib_before);
  const json real = call("kicad_uninstall", {{"testResidue", true}});
  ASSERT_EQ(real["success"], true) << real.dump(2);
  EXPECT_EQ(real["removed"], dry["removed"]);
  EXPECT_EQ(real["testResidue"], true);
  EXPECT_FALSE(real.contains("cascade"));
  std::vector<std::string> removed = real["removed"];
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {
      "test footprint: " + (v9 / "footprints/Zelk.pretty/ZELK_VERBTEST.kicad_mod").string(),
      "ZELK_VERBTEST symbol in " + (v9 / "symbols/Zelk.kicad_sym").string(),
      "'ZelkVerbTest' row in " + (config() / "9.0/sym-lib-table").string(),
      "legacy discovery file: " + (tmp / "zelk-kicad-trelvo-.json").string(),
      "legacy discovery file: " + (tmp / "zelk-kicad-trelvo-abc.json").string(),
      "stale discovery file: " + (tmp / "zelk-kicad-trelvo-4000000000.json").string(),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_EQ(real["summary"], "removed 6 test-residue item(s), 0 failed");
  EXPECT_TRUE(fs::exists(tmp / live)) << "a running process's discovery file stays";
  EXPECT_TRUE(fs::exists(v9 / "footprints/Zelk.pretty/R.kicad_mod"));
  // Both test symbols went in one write; the rest of the library is intact
  // and KiCad 9 still loads it.
  EXPECT_EQ(trelvo_test::read_file(v9 / "symbols/Zelk.kicad_sym"),
            std::string(kLibHead) + symbol_text("R_ZELK") + ")\n");
  EXPECT_EQ(trelvo_test::read_file(v9 / "symbols/Zelk.kicad_sym.zelk-bak"), lib_before);
  const fs::path svg = ResidueServerOptions::root() / "svg";
  const trelvo_test::ArgvResult loaded = trelvo_test::run_argv(
      {"/usr/bin/kicad-cli", "sym", "export", "svg", (v9 / "symbols/Zelk.kicad_sym").string(), "-o", svg.string()},
      {"HOME=" + home().string()}, 60);
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_TRUE(fs::exists(svg / "R_ZELK_unit1.svg")) << loaded.out;
  EXPECT_EQ(trelvo_test::read_file(config() / "9.0/sym-lib-table"), table_text("sym_lib_table", {"Zelk"}));
}

}  // namespace
