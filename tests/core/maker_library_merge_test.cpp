// Symbols merged into the maker's library in a private KiCad home, with
// KiCad's own symbols (the Debian library) as uploads and kicad-cli 10 as
// the judge; kicad-cli 9 checks that a derived symbol lands after its parent,
// which KiCad 9 needs to load the library at all.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/maker_library_merge.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

const fs::path kOpAmps = "/usr/share/kicad/symbols/Amplifier_Operational.kicad_sym";
const fs::path kKicad9Cli = "/usr/bin/kicad-cli";

// Blocks of KiCad's own library, by name.
std::vector<kcore::SymbolBlock> stock_blocks(const std::vector<std::string>& names) {
  kcore::Result<std::vector<kcore::SymbolBlock>> all =
      kcore::validate_symbol_library_text(trelvo_test::read_file(kOpAmps));
  EXPECT_TRUE(all.ok());
  std::vector<kcore::SymbolBlock> out;
  for (const std::string& name : names)
    for (const kcore::SymbolBlock& block : *all)
      if (block.name == name) out.push_back(block);
  EXPECT_EQ(out.size(), names.size());
  return out;
}

std::string upload_of(const std::vector<kcore::SymbolBlock>& blocks) {
  std::string text = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n";
  for (const kcore::SymbolBlock& block : blocks) text += "\t" + block.text + "\n";
  return text + ")\n";
}

class MakerLibraryMerge : public ::testing::Test {
 protected:
  // One detection for the suite (it runs every kicad-cli found); each test
  // starts from an empty private home.
  static void SetUpTestSuite() {
    home_ = new fs::path(trelvo_test::make_temp_dir("maker-merge-home-"));
    env_ = new trelvo_test::ScopedEnv();
    env_->set("XDG_CONFIG_HOME", (*home_ / "config").string())
        .set("USERPROFILE", (*home_ / "profile").string())
        .unset("APPDATA");
    const kcore::KicadDetection detection = kcore::cached_kicad_install();
    if (detection.installs.empty()) return;
    suite_paths_ = new kcore::KicadPaths(kcore::kicad_path_context(detection.installs.front()));
    cli_version_ = new std::string(detection.installs.front().cliVersion);
  }
  static void TearDownTestSuite() {
    delete suite_paths_;
    delete cli_version_;
    delete env_;
    fs::remove_all(*home_);
    delete home_;
  }
  void SetUp() override {
    ASSERT_NE(suite_paths_, nullptr) << "no kicad-cli found: put /var/cache/kicad-trelvo/bin on PATH";
    ASSERT_TRUE(cli_version_->starts_with("10")) << "kicad-cli 10 must be the newest found";
    fs::remove_all(*home_ / "config");
    fs::remove_all(*home_ / "profile");
    paths_ = *suite_paths_;
  }
  kcore::Result<kcore::SymbolMerge> merge(const std::string& upload) {
    return kcore::merge_symbol_into_library(paths_, true, upload);
  }
  // A merge without KiCad's verdict, to set a library up quickly.
  kcore::Result<kcore::SymbolMerge> merge_unjudged(const std::string& upload) {
    kcore::KicadPaths blind = paths_;
    blind.kicadCli = *home_ / "no-kicad-cli";
    return kcore::merge_symbol_into_library(blind, true, upload);
  }

  static inline fs::path* home_ = nullptr;
  static inline trelvo_test::ScopedEnv* env_ = nullptr;
  static inline kcore::KicadPaths* suite_paths_ = nullptr;
  static inline std::string* cli_version_ = nullptr;
  kcore::KicadPaths paths_;
};

TEST_F(MakerLibraryMerge, StockSymbolsMergeAndKicadPlotsThemThenOneIsReplacedInPlace) {
  // AD797 extends NE5534; the upload names the derived one first.
  const std::vector<kcore::SymbolBlock> three = stock_blocks({"AD797", "NE5534", "OPA1641"});
  kcore::Result<kcore::SymbolMerge> first = merge(upload_of(three));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->added, (std::vector<std::string>{"AD797", "NE5534", "OPA1641"}));
  EXPECT_EQ(first->verdict.ok, std::optional<bool>(true)) << first->verdict.error;
  const fs::path lib = first->library;

  // KiCad 10 plots all three; KiCad 9 loads it too, so the parent stands first.
  const kcore::ParserVerdict ten = kcore::kicad_parser_check(paths_.kicadCli, lib);
  ASSERT_EQ(ten.ok, std::optional<bool>(true)) << ten.error;
  for (const char* name : {"AD797", "NE5534", "OPA1641"})
    EXPECT_NE(std::find(ten.symbols.begin(), ten.symbols.end(), name), ten.symbols.end()) << name;
  ASSERT_TRUE(fs::exists(kKicad9Cli)) << "kicad-cli 9 expected at /usr/bin";
  const kcore::ParserVerdict nine = kcore::kicad_parser_check(kKicad9Cli, lib);
  EXPECT_EQ(nine.ok, std::optional<bool>(true)) << nine.error;
  EXPECT_EQ(nine.symbols.size(), 3u);

  // A second merge replaces OPA1641 where it stands; every other item is unchanged.
  const std::string before = trelvo_test::read_file(lib);
  kcore::SymbolBlock changed = three[2];
  const std::string value = "(property \"Value\" \"";
  const std::size_t at = changed.text.find(value + "OPA1641\"");
  ASSERT_NE(at, std::string::npos);
  changed.text.replace(at + value.size(), 7, "OPA1641XX");
  kcore::Result<kcore::SymbolMerge> second = merge(upload_of({changed}));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second->backupWritten);
  EXPECT_EQ(trelvo_test::read_file(second->backup), before);
  const std::string after = trelvo_test::read_file(lib);
  kcore::Result<std::vector<kcore::LibraryItem>> old_items = kcore::scan_symbol_library_items(before);
  kcore::Result<std::vector<kcore::LibraryItem>> new_items = kcore::scan_symbol_library_items(after);
  ASSERT_TRUE(old_items.ok() && new_items.ok());
  ASSERT_EQ(old_items->size(), new_items->size());
  for (std::size_t i = 0; i < old_items->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*new_items)[i].name, (*old_items)[i].name);
    if ((*new_items)[i].name == std::optional<std::string>("OPA1641"))
      EXPECT_NE((*new_items)[i].text.find("OPA1641XX"), std::string::npos);
    else
      EXPECT_EQ((*new_items)[i].text, (*old_items)[i].text);
  }
  // The library is laid out as KiCad writes it, so only the replaced block's bytes differ.
  std::string expected = before;
  expected.replace(expected.find(value + "OPA1641\"") + value.size(), 7, "OPA1641XX");
  EXPECT_EQ(after, expected);
}

TEST_F(MakerLibraryMerge, RefusalsWriteNothing) {
  ASSERT_TRUE(merge_unjudged(upload_of(stock_blocks({"NE5534"}))).ok());
  const fs::path lib = kcore::zelk_library_location(paths_)->file;
  const fs::path bak = fs::path(lib.string() + ".bak");
  fs::remove(bak);
  const std::string sound = trelvo_test::read_file(lib);

  struct Case {
    const char* what;
    std::string library;  // written first; empty keeps the sound one
    std::string upload;
    const char* code;
  };
  const Case cases[] = {
      {"a derived symbol without its parent", "", upload_of(stock_blocks({"AD8001AN"})), "kicad_refuses_symbol"},
      {"a corrupt library", sound.substr(0, sound.size() - 3), upload_of(stock_blocks({"OPA1641"})), "library_corrupt"},
      {"an upload that is no library", "", "(kicad_symbol_lib (symbol \"X\"", "symbol_library_invalid"},
      {"an upload without symbols", "", "(kicad_symbol_lib (version 20241209))", "no_symbols"},
      // Balanced, so only KiCad tells: it refuses the whole library, and a
      // sound upload must not rewrite it as a success.
      {"a library KiCad already refuses",
       sound.substr(0, sound.rfind(')')) + "\t(symbol \"BAD\" (in_bom yes) (bogus_token 1))\n)\n",
       upload_of(stock_blocks({"OPA1641"})), "kicad_refuses_merged_library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string on_disk = c.library.empty() ? sound : c.library;
    trelvo_test::write_file(lib, on_disk);
    kcore::Result<kcore::SymbolMerge> merged = merge(c.upload);
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().code, c.code) << merged.error().message;
    EXPECT_EQ(trelvo_test::read_file(lib), on_disk);
    EXPECT_FALSE(fs::exists(bak));
  }
}

TEST_F(MakerLibraryMerge, RebuiltTextKeepsOrderAndPlacesNewSymbolsByName) {
  auto sym = [](const std::string& name) { return kcore::SymbolBlock{name, "(symbol \"" + name + "\" (in_bom yes))", 0}; };
  struct Case {
    const char* what;
    std::string library;
    std::vector<kcore::SymbolBlock> upload;
    std::string expected;
  };
  const std::string head = "(kicad_symbol_lib\n\t(version 20231120)\n\t(generator \"zelk-desktop\")\n";
  const Case cases[] = {
      {"new ones after the last symbol, in name order",
       "(kicad_symbol_lib (version 20231120) (generator \"zelk-desktop\")\n\n  (symbol \"X\")\n\n  (symbol \"Y\"))",
       {sym("B"), sym("A")},
       head + "\t(symbol \"X\")\n\t(symbol \"Y\")\n\t(symbol \"A\" (in_bom yes))\n\t(symbol \"B\" (in_bom yes))\n)\n"},
      {"a fresh library takes them after its header",
       "(kicad_symbol_lib (version 20231120) (generator \"zelk-desktop\"))",
       {sym("S"), kcore::SymbolBlock{"S", "(symbol \"S\" (second))", 0}},
       head + "\t(symbol \"S\" (second))\n)\n"},
      {"a replaced one keeps its place",
       "(kicad_symbol_lib (version 20231120) (generator \"zelk-desktop\") (symbol \"X\") (symbol \"Y\"))",
       {kcore::SymbolBlock{"X", "(symbol \"X\" (new))", 0}},
       head + "\t(symbol \"X\" (new))\n\t(symbol \"Y\")\n)\n"},
      {"a derived symbol follows its parent",
       "(kicad_symbol_lib (version 20231120) (generator \"zelk-desktop\"))",
       {kcore::SymbolBlock{"A", "(symbol \"A\" (extends \"Z\"))", 0}, sym("Z")},
       head + "\t(symbol \"Z\" (in_bom yes))\n\t(symbol \"A\" (extends \"Z\"))\n)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcore::Result<std::string> text = kcore::merged_library_text(c.library, c.upload);
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST_F(MakerLibraryMerge, WithoutKicadCliTheMergeGoesThroughAndSaysTheVerdictIsUnknown) {
  kcore::Result<kcore::SymbolMerge> merged = merge_unjudged(upload_of(stock_blocks({"NE5534"})));
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_FALSE(merged->verdict.available);
  EXPECT_FALSE(merged->verdict.ok.has_value());
}

}  // namespace
