// The maker's library repaired over real HTTP on loopback, in a private KiCad
// home: a split library merged or repointed, and a library KiCad refuses
// pruned down to what kicad-cli 10 loads, derived symbols kept.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct HealHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("zelk-heal-home-");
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

// Blocks of KiCad's own op-amp library: NE5534, and AD797 which extends it.
std::string stock_block(const std::string& name) {
  static const std::vector<kcore::SymbolBlock> all = *kcore::validate_symbol_library_text(
      trelvo_test::read_file("/usr/share/kicad/symbols/Amplifier_Operational.kicad_sym"));
  for (const kcore::SymbolBlock& block : all)
    if (block.name == name) return block.text;
  ADD_FAILURE() << name;
  return {};
}

// A symbol KiCad's parser cannot read: a token it does not know.
const std::string kBrokenSymbol =
    "(symbol \"BROKEN\" (in_bom yes) (on_board yes)\n"
    "  (property \"Reference\" \"U\" (at 0 0 0) (effects (font (size 1.27 1.27))))\n"
    "  (symbol \"BROKEN_1_1\" (rectangle (start -2.54 2.54) (end 2.54 -2.54) (wobble 3))))";

std::string library_of(const std::vector<std::string>& blocks) {
  std::string text = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n";
  for (const std::string& block : blocks) text += "\t" + block + "\n";
  return text + ")\n";
}

class ZelkLibraryHeal : public trelvo_test::SharedServerTest<HealHome> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<HealHome>::SetUpTestSuite();
    trelvo_test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (HealHome::root() / "config").string())
        .set("USERPROFILE", (HealHome::root() / "profile").string())
        .unset("APPDATA");
    const kcore::KicadDetection detection = kcore::cached_kicad_install();
    // The server finds the same KiCad: kicad-cli 10 must be the newest.
    if (!detection.installs.empty() && detection.installs.front().cliVersion.starts_with("10"))
      paths_ = new kcore::KicadPaths(kcore::kicad_path_context(detection.installs.front()));
  }
  static void TearDownTestSuite() {
    delete paths_;
    paths_ = nullptr;
    trelvo_test::SharedServerTest<HealHome>::TearDownTestSuite();
    fs::remove_all(HealHome::root());
  }
  void SetUp() override {
    ASSERT_NE(paths_, nullptr) << "no kicad-cli 10 found: put /var/cache/kicad-trelvo/bin on PATH";
    trelvo_test::remove_tree(HealHome::root() / "config");
    trelvo_test::remove_tree(HealHome::root() / "profile");
    fs::create_directories(*paths_->configDir);
    fs::create_directories(*paths_->documentsDir / "symbols");
  }
  static fs::path table() { return *paths_->configDir / "sym-lib-table"; }
  static fs::path default_file() { return *paths_->documentsDir / "symbols" / "Zelk.kicad_sym"; }
  // The row points elsewhere than the default file: a split.
  static fs::path registered_elsewhere() {
    const fs::path file = *paths_->configDir / "elsewhere" / "Zelk.kicad_sym";
    fs::create_directories(file.parent_path());
    trelvo_test::write_file(table(), "(sym_lib_table\n  (version 7)\n  (lib (name \"Zelk\")(type \"KiCad\")(uri \"" +
                                         file.string() + "\")(options \"\")(descr \"\"))\n)\n");
    return file;
  }
  static inline kcore::KicadPaths* paths_ = nullptr;
};

TEST_F(ZelkLibraryHeal, WithoutASplitEveryModeButPruneSaysSo) {
  trelvo_test::write_file(table(), "(sym_lib_table\n  (version 7)\n  (lib (name \"Zelk\")(type \"KiCad\")(uri \"" +
                                       default_file().string() + "\")(options \"\")(descr \"\"))\n)\n");
  trelvo_test::write_file(default_file(), library_of({}));
  for (const json& args : {json::object(), json{{"mode", "repoint"}}, json{{"mode", "foo"}}, json{{"mode", "Prune"}}}) {
    SCOPED_TRACE(args.dump());
    const json reply = call("kicad_zelk_library_heal", args);
    EXPECT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply.value("reason", ""), "no split");
    EXPECT_EQ(reply.value("healed", true), false);
    EXPECT_EQ(reply.value("registeredPath", ""), default_file().string());
  }
}

TEST_F(ZelkLibraryHeal, ASplitIsMergedIntoTheRegisteredFileOrRepointed) {
  const fs::path registered = registered_elsewhere();
  trelvo_test::write_file(registered, library_of({"(symbol \"ne5534\" (in_bom yes))"}));
  // The orphan holds NE5534 (present, letter case aside), AD797 derived from it, and OPA1641.
  const std::string orphan = library_of({stock_block("NE5534"), stock_block("AD797"), stock_block("OPA1641")});
  trelvo_test::write_file(default_file(), orphan);
  const std::string table_before = trelvo_test::read_file(table());

  // A dryRun given as a text is refused before anything is read or written; a
  // mode outside the three is refused.
  const json text = call("kicad_zelk_library_heal", {{"dryRun", "false"}});
  EXPECT_EQ(text.value("errorCode", ""), "bad_args") << text.dump();
  EXPECT_EQ(text.value("argument", ""), "dryRun");
  EXPECT_EQ(trelvo_test::read_file(table()), table_before);
  const json dry = call("kicad_zelk_library_heal", {{"dryRun", true}});
  EXPECT_EQ(dry["wouldAdd"], (json{"AD797", "OPA1641"})) << dry.dump();
  EXPECT_EQ(dry["alreadyPresent"], (json{"NE5534"}));
  const json foo = call("kicad_zelk_library_heal", {{"mode", "foo"}});
  EXPECT_EQ(foo.value("error", ""), "unknown mode foo");
  EXPECT_EQ(foo["allowed"], (json{"merge", "repoint", "prune"}));
  const json repoint_dry = call("kicad_zelk_library_heal", {{"mode", "repoint"}, {"dryRun", true}});
  EXPECT_EQ(repoint_dry.value("rowNowPointsAt", ""), default_file().string());
  EXPECT_EQ(repoint_dry.value("healed", true), false);
  EXPECT_EQ(trelvo_test::read_file(table()), table_before);

  // The real merge: AD797 joins its parent, already registered, and OPA1641 lands.
  trelvo_test::write_file(registered, library_of({stock_block("NE5534")}));
  const json merged = call("kicad_zelk_library_heal", json::object());
  EXPECT_TRUE(merged.value("success", false)) << merged.dump();
  EXPECT_EQ(merged["added"], (json{"AD797", "OPA1641"}));
  EXPECT_EQ(merged["registeredSymbolsAfter"], 3);
  EXPECT_EQ(trelvo_test::read_file(default_file()), orphan) << "the orphan is never changed";
  EXPECT_EQ(kcore::read_library_symbol_names(registered), (std::vector<std::string>{"NE5534", "AD797", "OPA1641"}));

  const json repointed = call("kicad_zelk_library_heal", {{"mode", "repoint"}});
  EXPECT_EQ(repointed.value("healed", false), true) << repointed.dump();
  EXPECT_NE(trelvo_test::read_file(table()).find("(uri \"" + default_file().string() + "\")"), std::string::npos);
}

TEST_F(ZelkLibraryHeal, PruneKeepsDerivedSymbolsAndDropsWhatKicadCannotRead) {
  trelvo_test::write_file(table(), "(sym_lib_table\n  (version 7)\n  (lib (name \"Zelk\")(type \"KiCad\")(uri \"" +
                                       default_file().string() + "\")(options \"\")(descr \"\"))\n)\n");
  const std::string broken = library_of({stock_block("NE5534"), stock_block("AD797"), kBrokenSymbol});
  trelvo_test::write_file(default_file(), broken);

  const json pruned = call("kicad_zelk_library_heal", {{"mode", "prune"}});
  ASSERT_TRUE(pruned.value("success", false)) << pruned.dump();
  EXPECT_EQ(pruned.value("healed", false), true);
  EXPECT_EQ(pruned["kept"], (json{"NE5534", "AD797"}));
  ASSERT_TRUE(pruned["dropped"].contains("BROKEN")) << pruned.dump();
  EXPECT_EQ(pruned["kicadParserBefore"].value("ok", true), false);
  EXPECT_EQ(pruned["kicadParserAfter"].value("ok", false), true);
  EXPECT_EQ(trelvo_test::read_file(default_file().string() + ".pruned.bak"), broken);
  // kicadParserAfter is kicad-cli 10 plotting the very text that was written.
  std::vector<std::string> loaded = pruned["kicadParserAfter"].value("symbols", std::vector<std::string>{});
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"AD797", "NE5534"}));
  EXPECT_EQ(kcore::read_library_symbol_names(default_file()), (std::vector<std::string>{"NE5534", "AD797"}));

  // Run again: KiCad loads it, so nothing is pruned.
  const json again = call("kicad_zelk_library_heal", {{"mode", "prune"}});
  EXPECT_EQ(again.value("healed", true), false);
  EXPECT_EQ(again.value("_hint", ""), "KiCad already loads this library; nothing to prune.");
}

}  // namespace
