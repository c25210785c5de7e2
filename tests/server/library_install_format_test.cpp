// Installs write the format the primary KiCad reads. The parts are KiCad 10
// files made by kicad-cli 10 itself (its `sym upgrade` and `fp upgrade` of
// KiCad 9's own resistor): with KiCad 9 as the only KiCad, every install
// verb rewrites them so kicad-cli 9 plots them from the library its table
// names, and the plot matches KiCad 9's own resistor; with KiCad 10 the
// installed bytes are the source's. What KiCad 9 cannot hold is refused.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/kicad_env/library_install_format.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad10_parts.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kFmtPath10 = "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kFmtPath9 = "/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kFmtFootprint = trelvo_test::kKicad10PartsFootprint;

// Every svg of a plot folder with its title line (it holds the time) left out.
std::string fmt_plot(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string text = trelvo_test::read_file(entry.path());
    const std::size_t title = text.find("<title>");
    if (title != std::string::npos) text.erase(title, text.find("</title>", title) - title);
    all += entry.path().filename().string() + "\n" + text;
  }
  return all;
}

class LibraryInstallFormat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = trelvo_test::make_temp_dir("zelk-install-format-");
    // KiCad 9's resistor alone, then KiCad 10's upgrade of it.
    upgraded_ = trelvo_test::make_kicad10_resistor(src(), root_);
    for (const auto& [name, path] : {std::pair{"9", kFmtPath9}, std::pair{"10", kFmtPath10}}) {
      const fs::path home = root_ / ("home" + std::string(name));
      servers_[name] = new trelvo_test::ServerProcess(trelvo_test::ServerOptions{}
                                                          .with_env("PATH", path)
                                                          .with_env("XDG_CONFIG_HOME", (home / ".config").string())
                                                          .with_env("XDG_DATA_HOME", (home / ".local/share").string())
                                                          .without_env("APPDATA"));
    }
  }
  static void TearDownTestSuite() {
    for (auto& [name, server] : servers_) delete server;
    servers_.clear();
    fs::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(trelvo_test::kCli9)) << "KiCad 9's kicad-cli is needed: run scripts/install-deps.sh";
    ASSERT_TRUE(upgraded_) << "kicad-cli 10 (the shim) could not write the KiCad 10 parts";
  }
  static fs::path src() { return root_ / "src"; }
  static json call(const std::string& kicad, const std::string& verb, const json& args) {
    return trelvo_test::post_command(servers_.at(kicad)->port(), {{"command", verb}, {"args", args}}).json();
  }
  // The library a global table names under that nickname.
  static fs::path by_nickname(const std::string& kicad, const char* table, const std::string& nickname) {
    const fs::path config = root_ / ("home" + kicad) / ".config" / "kicad" / (kicad + ".0") / table;
    const kcore::Result<kcore::LibTable> parsed = kcore::parse_lib_table(config);
    if (!parsed) return {};
    const kcore::LibTableRow* row = kcore::lib_table_find(parsed->rows, nickname);
    return row ? fs::path(row->uri) : fs::path();
  }
  // kicad-cli 9's plot of one symbol or footprint; empty when it failed.
  static std::string plot9(const std::vector<std::string>& what, const fs::path& library) {
    static int n = 0;
    const fs::path out = root_ / ("plot" + std::to_string(++n));
    const trelvo_test::ArgvResult run = trelvo_test::plot_with_kicad9(what, library, out, root_);
    EXPECT_EQ(run.exit_code, 0) << library << run.out << run.err;
    return run.exit_code == 0 ? fmt_plot(out) : std::string();
  }
  static inline fs::path root_;
  static inline bool upgraded_ = false;
  static inline std::map<std::string, trelvo_test::ServerProcess*> servers_;
};

TEST_F(LibraryInstallFormat, KicadTenPartsInstalledForKicadNinePlotInKicadNine) {
  const std::string sym10 = trelvo_test::read_file(src() / "R10.kicad_sym");
  const fs::path fp10 = src() / "R10.pretty" / (std::string(kFmtFootprint) + ".kicad_mod");
  ASSERT_NE(sym10.find("(in_pos_files yes)"), std::string::npos) << "not KiCad 10's format:\n" << sym10.substr(0, 200);
  ASSERT_NE(trelvo_test::read_file(fp10).find("(duplicate_pad_numbers_are_jumpers no)"), std::string::npos);
  const std::string stock_symbol = plot9({"sym", "export", "svg", "--symbol", "R"}, src() / "R9.kicad_sym");
  const std::string stock_footprint = plot9({"fp", "export", "svg", "--footprint", kFmtFootprint}, src() / "R9.pretty");

  // Into Zelk: the symbol uploaded, the footprint by path.
  const json symbol = call("9", "kicad_install_symbol", {{"fileName", "R10.kicad_sym"}, {"fileContent", kcore::base64_encode(sym10)}});
  ASSERT_EQ(symbol["success"], true) << symbol.dump();
  EXPECT_EQ(symbol["kicadParser"]["ok"], true) << symbol.dump();
  const json footprint = call("9", "kicad_install_footprint", {{"filePath", fp10.string()}});
  ASSERT_EQ(footprint["success"], true) << footprint.dump();
  EXPECT_EQ(footprint["kicadParser"]["ok"], true) << footprint.dump();
  // Whole libraries under names of their own.
  const json sym_lib = call("9", "kicad_install_library", {{"libraryPath", (src() / "R10.kicad_sym").string()}});
  ASSERT_EQ(sym_lib["success"], true) << sym_lib.dump();
  const json fp_lib = call("9", "kicad_install_library",
                           {{"libraryPath", (src() / "R10.pretty").string()}, {"libraryType", "footprint"}});
  ASSERT_EQ(fp_lib["success"], true) << fp_lib.dump();
  EXPECT_EQ(fp_lib["kicadParser"]["ok"], true) << fp_lib.dump();

  // Each plots in kicad-cli 9 from the library its nickname names, the same as KiCad 9's own resistor.
  for (const std::string nickname : {"Zelk", "R10"}) {
    SCOPED_TRACE(nickname);
    const fs::path sym_file = by_nickname("9", "sym-lib-table", nickname);
    ASSERT_FALSE(sym_file.empty());
    EXPECT_EQ(kcore::kicad_file_version(trelvo_test::read_file(sym_file)).value_or(0) <= 20241209, true);
    EXPECT_EQ(plot9({"sym", "export", "svg", "--symbol", "R"}, sym_file), stock_symbol);
    const fs::path pretty = by_nickname("9", "fp-lib-table", nickname);
    ASSERT_FALSE(pretty.empty());
    EXPECT_EQ(plot9({"fp", "export", "svg", "--footprint", kFmtFootprint}, pretty), stock_footprint);
  }
  // The source is left as it was.
  EXPECT_EQ(trelvo_test::read_file(src() / "R10.kicad_sym"), sym10);
}

TEST_F(LibraryInstallFormat, KicadTenKeepsTheFilesAsGiven) {
  const json sym_lib = call("10", "kicad_install_library", {{"libraryPath", (src() / "R10.kicad_sym").string()}});
  ASSERT_EQ(sym_lib["success"], true) << sym_lib.dump();
  const json fp_lib = call("10", "kicad_install_library",
                           {{"libraryPath", (src() / "R10.pretty").string()}, {"libraryType", "footprint"}});
  ASSERT_EQ(fp_lib["success"], true) << fp_lib.dump();
  const json symbol = call("10", "kicad_install_symbol",
                           {{"fileName", "R10.kicad_sym"}, {"fileContent", kcore::base64_encode(trelvo_test::read_file(src() / "R10.kicad_sym"))}});
  ASSERT_EQ(symbol["success"], true) << symbol.dump();
  EXPECT_EQ(trelvo_test::read_file(by_nickname("10", "sym-lib-table", "R10")),
            trelvo_test::read_file(src() / "R10.kicad_sym"));
  const std::string name = std::string(kFmtFootprint) + ".kicad_mod";
  EXPECT_EQ(trelvo_test::read_file(by_nickname("10", "fp-lib-table", "R10") / name),
            trelvo_test::read_file(src() / "R10.pretty" / name));
  EXPECT_NE(trelvo_test::read_file(by_nickname("10", "sym-lib-table", "Zelk")).find("(in_pos_files yes)"),
            std::string::npos);
}

TEST_F(LibraryInstallFormat, WhatKicadNineCannotHoldIsRefusedAndNothingWritten) {
  std::string jumpers = trelvo_test::read_file(src() / "R10.kicad_sym");
  const std::size_t at = jumpers.find("(duplicate_pin_numbers_are_jumpers no)");
  ASSERT_NE(at, std::string::npos);
  jumpers.replace(at, std::string("(duplicate_pin_numbers_are_jumpers no)").size(), "(duplicate_pin_numbers_are_jumpers yes)");
  fs::create_directories(src() / "Jump.pretty");
  std::string pads = trelvo_test::read_file(src() / "R10.pretty" / (std::string(kFmtFootprint) + ".kicad_mod"));
  const std::size_t pad_at = pads.find("(duplicate_pad_numbers_are_jumpers no)");
  ASSERT_NE(pad_at, std::string::npos);
  pads.insert(pad_at, "(jumper_pad_groups (\"1\" \"2\"))\n\t");
  trelvo_test::write_file(src() / "Jump.pretty" / "J.kicad_mod", pads);
  const fs::path config = root_ / "home9" / ".config";
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const fs::path& folder : {config, root_ / "home9" / ".local/share"})
      if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
          files[entry.path().string()] = entry.is_regular_file() ? trelvo_test::read_file(entry.path()) : "<folder>";
    return files;
  };
  // The symbol's upload seeds the tables and Zelk first, so the snapshot is taken after one good install.
  ASSERT_EQ(call("9", "kicad_install_footprint", {{"filePath", (src() / "R9.pretty" / (std::string(kFmtFootprint) + ".kicad_mod")).string()}})["success"], true);
  ASSERT_EQ(call("9", "kicad_install_symbol", {{"fileName", "R.kicad_sym"}, {"fileContent", kcore::base64_encode(trelvo_test::read_file(src() / "R9.kicad_sym"))}})["success"], true);
  const auto before = snapshot();
  const std::vector<std::pair<std::string, json>> cases = {
      {"kicad_install_symbol", {{"fileName", "J.kicad_sym"}, {"fileContent", kcore::base64_encode(jumpers)}}},
      {"kicad_install_footprint", {{"filePath", (src() / "Jump.pretty" / "J.kicad_mod").string()}}},
      {"kicad_install_library", {{"libraryPath", (src() / "Jump.pretty").string()}, {"libraryType", "footprint"}}},
  };
  for (const auto& [verb, args] : cases) {
    SCOPED_TRACE(verb);
    const json reply = call("9", verb, args);
    EXPECT_EQ(reply.value("errorCode", ""), "kicad9_cannot_express") << reply.dump();
    EXPECT_FALSE(reply.value("_hint", "").empty());
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    ASSERT_TRUE(reply.contains("constructs")) << reply.dump();
    EXPECT_NE(reply["constructs"][0].get<std::string>().find("jumper"), std::string::npos) << reply.dump();
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
