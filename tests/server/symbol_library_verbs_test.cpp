// Symbol libraries read and edited over real HTTP on loopback, on copies of
// KiCad's own stock libraries. KiCad judges every result: kicad-cli 10
// exports the netlist of a sheet the symbols are placed on, plots the
// written libraries and runs ERC on them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/symbol_library_text.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace symbol_library_verbs_test {

const fs::path kStockSym = "/usr/share/kicad/symbols";
const fs::path kStockFp = "/usr/share/kicad/footprints";

// A private KiCad home whose global tables name copies of a few stock
// libraries (so a test may touch them) and one stock footprint library.
struct SymLibHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("sym-lib-home-");
    return dir;
  }
  static fs::path shelf() { return root() / "shelf"; }
  static trelvo_test::ServerOptions options() {
    fs::create_directories(shelf());
    for (const char* lib : {"Device", "Amplifier_Operational", "power"})
      fs::copy_file(kStockSym / (std::string(lib) + ".kicad_sym"), shelf() / (std::string(lib) + ".kicad_sym"),
                    fs::copy_options::overwrite_existing);
    const fs::path config = root() / "config" / "kicad";
    std::string sym = "(sym_lib_table\n  (version 7)\n";
    for (const char* lib : {"Device", "Amplifier_Operational", "power"})
      sym += std::string("  (lib (name \"") + lib + "\")(type \"KiCad\")(uri \"" +
             (shelf() / (std::string(lib) + ".kicad_sym")).string() + "\")(options \"\")(descr \"\"))\n";
    sym += "  (lib (name \"Gone\")(type \"KiCad\")(uri \"" + (root() / "gone.kicad_sym").string() +
           "\")(options \"\")(descr \"\"))\n)\n";
    const std::string fp = "(fp_lib_table\n  (version 7)\n  (lib (name \"Resistor_SMD\")(type \"KiCad\")(uri \"" +
                           (kStockFp / "Resistor_SMD.pretty").string() + "\")(options \"\")(descr \"\"))\n)\n";
    for (const char* version : {"9.0", "10.0"}) {
      fs::create_directories(config / version);
      trelvo_test::write_file(config / version / "sym-lib-table", sym);
      trelvo_test::write_file(config / version / "fp-lib-table", fp);
    }
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / "config").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

class SymbolLibraryVerbs : public trelvo_test::SharedServerTest<SymLibHome> {
 protected:
  static json call_text(const std::string& verb, const std::string& args) {
    const trelvo_test::HttpResult r =
        trelvo_test::post_command_text(port(), R"({"command":")" + verb + R"(","args":)" + args + "}");
    return json::parse(r.body, nullptr, false);
  }
  trelvo_test::TempDir t_{"sym-lib-verbs-"};

  // A copy of a stock library in the test's folder.
  fs::path copy_stock(const std::string& lib) {
    const fs::path to = t_.path / (lib + ".kicad_sym");
    fs::copy_file(kStockSym / (lib + ".kicad_sym"), to);
    return to;
  }
};

// kicad-cli 10 plots the symbol: KiCad itself loaded the library. The SVG
// files it wrote.
std::vector<fs::path> plots(const fs::path& library, const std::string& symbol, const fs::path& out) {
  const kplat::ChildRun r = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"sym", "export", "svg", "-s", symbol, "-o", out.string(), library.string()});
  EXPECT_EQ(r.exit_code, 0) << library << " " << symbol << ": " << r.stdout_text << r.stderr_text;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

// (number, name, type) of every pin a kicadxml libpart lists.
using PinKey = std::tuple<std::string, std::string, std::string>;
std::map<std::string, std::set<PinKey>> netlist_libpart_pins(const std::string& xml) {
  std::map<std::string, std::set<PinKey>> out;
  const std::regex part_re(R"re(<libpart lib="[^"]*" part="([^"]*)">([\s\S]*?)</libpart>)re");
  const std::regex pin_re(R"re(<pin num="([^"]*)" name="([^"]*)" type="([^"]*)")re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), part_re), end; it != end; ++it) {
    const std::string body = (*it)[2];
    auto& pins = out[(*it)[1]];
    for (std::sregex_iterator p(body.begin(), body.end(), pin_re); p != end; ++p)
      pins.insert({(*p)[1], (*p)[2], (*p)[3]});
  }
  return out;
}

std::multiset<std::string> erc_types(const fs::path& sheet) {
  const kcore::CheckRun erc =
      kcore::run_check_report(trelvo_test::kCli10, kcore::CheckKind::Erc, sheet, {}, std::chrono::seconds(120));
  EXPECT_TRUE(erc.report) << erc.run.stderr_text;
  std::multiset<std::string> out;
  if (erc.report)
    for (const json& v : kcore::collect_report_violations(*erc.report)) out.insert(v["type"].get<std::string>());
  return out;
}


// A new sheet in its own project with the symbols placed by one batch:
// [libraryPath, libId, reference] each, a row apart.
fs::path sheet_with(const fs::path& folder, const std::vector<std::tuple<fs::path, std::string, std::string>>& parts,
                    json (*call)(const std::string&, const json&)) {
  const fs::path sheet = folder / "placed" / "placed.kicad_sch";
  const json made = call("kicad_sch_create", {{"filePath", sheet.string()}, {"createProject", true}});
  EXPECT_EQ(made["success"], true) << made.dump();
  json ops = json::array();
  double y = 50.8;
  for (const auto& [library, lib_id, reference] : parts) {
    ops.push_back({{"op", "place_symbol"}, {"libraryPath", library.string()}, {"libId", lib_id},
                   {"reference", reference}, {"at", {101.6, y}}});
    y += 50.8;
  }
  const json placed = call("kicad_sch_batch", {{"filePath", sheet.string()}, {"ops", ops}});
  EXPECT_EQ(placed["success"], true) << placed.dump();
  return sheet;
}

// ---- reading ----

// Each symbol's pins as symbol_info reads them equal the pins KiCad's own
// netlist lists for the placed part; units, body styles, the power flag and
// the parent come along. LM358 is a derived three-unit op-amp, 74LS00 has a
// De Morgan body, GND is a power symbol and Filter_EMI_C a derived Device part.
TEST_F(SymbolLibraryVerbs, SymbolInfoReadsThePinsKicadsNetlistLists) {
  struct Case {
    std::string lib, symbol, reference;
    std::size_t units, styles;
    bool power;
    json extends;
  };
  const std::vector<Case> cases = {{"Amplifier_Operational", "LM358", "U1", 3, 1, false, "LM2904"},
                                   {"74xx", "74LS00", "U2", 5, 2, false, nullptr},
                                   {"power", "GND", "#PWR01", 1, 1, true, nullptr},
                                   {"Device", "Filter_EMI_C", "FL1", 1, 1, false, "C_Feedthrough"}};
  std::vector<std::tuple<fs::path, std::string, std::string>> parts;
  std::map<std::string, std::set<PinKey>> expected;
  for (const Case& c : cases) {
    const fs::path lib = copy_stock(c.lib);
    const json info = call("kicad_sym_info", {{"libraryPath", lib.string()}, {"name", c.symbol}});
    ASSERT_EQ(info["success"], true) << info.dump();
    EXPECT_EQ(info["unitCount"], c.units) << c.symbol;
    EXPECT_EQ(info["bodyStyles"], c.styles) << c.symbol;
    EXPECT_EQ(info["power"], c.power) << c.symbol;
    EXPECT_EQ(info["extends"], c.extends) << c.symbol;
    EXPECT_EQ(info["pinCount"], info["pins"].size());
    EXPECT_EQ(info["output"], c.symbol + ": " + std::to_string(info["pinCount"].get<int>()) + " pin(s) in " +
                                  std::to_string(c.units) + " unit(s)");
    for (const json& pin : info["pins"]) {
      EXPECT_TRUE(pin["at"].is_array() && pin["length"].is_number()) << pin.dump();
      if (pin["bodyStyle"] != 2) expected[c.symbol].insert(PinKey{pin["number"].get<std::string>(), pin["name"].get<std::string>(), pin["type"].get<std::string>()});
    }
    parts.emplace_back(lib, c.lib + ":" + c.symbol, c.reference);
  }
  // The fields a derived symbol shows are its own over its parent's.
  const json lm358 = call("kicad_sym_info", {{"libraryPath", (t_.path / "Amplifier_Operational.kicad_sym").string()},
                                             {"name", "LM358"}});
  EXPECT_EQ(lm358["fields"]["Value"], "LM358");
  EXPECT_EQ(lm358["fields"]["Footprint"], "");
  const json prims = call("kicad_symbol_prims", {{"libraryPath", (t_.path / "74xx.kicad_sym").string()},
                                                 {"symbolName", "74LS00"}});
  ASSERT_EQ(prims["success"], true) << prims.dump();
  EXPECT_EQ(prims["units"], 5);
  EXPECT_EQ(prims["bodyStyles"], 2);
  EXPECT_EQ(prims["pins"], prims["counts"]["pin"]);
  EXPECT_TRUE(prims["bodyRectangle"].is_array()) << prims.dump();

  const fs::path sheet = sheet_with(t_.path, parts, &call);
  const std::string xml = trelvo_test::kicad_netlist_export(trelvo_test::kCli10, sheet);
  const auto listed = netlist_libpart_pins(xml);
  for (const Case& c : cases) {
    if (c.power) {
      // A power symbol is no part of the netlist: its pin names a net.
      EXPECT_NE(xml.find("name=\"" + c.symbol + "\""), std::string::npos) << xml;
      continue;
    }
    const auto it = listed.find(c.symbol);
    ASSERT_NE(it, listed.end()) << c.symbol << " is not among the netlist's parts";
    EXPECT_EQ(it->second, expected[c.symbol]) << c.symbol;
  }
}

TEST_F(SymbolLibraryVerbs, ReadVerbsRefuseWhatTheyCannotRead) {
  const fs::path device = copy_stock("Device");
  const fs::path garbage = t_.path / "Broken.kicad_sym";
  trelvo_test::write_file(garbage, "(kicad_symbol_lib (version 20241209) (symbol \"R\" ");
  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"kicad_sym_info", {{"libraryPath", device.string()}, {"name", "r"}}, "symbol_not_found", "no symbol r in the library (it has: "},
      {"kicad_sym_info", {{"libraryPath", device.string()}}, "missing_arg", "name is required with libraryPath"},
      {"kicad_sym_info", {{"libraryPath", (t_.path / "x.lib").string()}, {"name", "R"}}, "bad_arg", "must be a .kicad_sym"},
      {"kicad_sym_info", {{"libraryPath", (t_.path / "none.kicad_sym").string()}, {"name", "R"}}, "file_not_found", "cannot read"},
      {"kicad_sym_info", {{"libraryPath", garbage.string()}, {"name", "R"}}, "symbol_not_found", ""},
      {"kicad_sym_info", {{"libId", "Device:NoSuchPart"}}, "symbol_not_found", "no symbol NoSuchPart"},
      {"kicad_sym_info", {{"libId", "Nope:R"}}, "library_not_registered", "no symbol library named Nope"},
      {"kicad_symbol_prims", {{"libraryPath", garbage.string()}}, "symbol_not_found", ""},
  };
  for (const Case& c : cases) {
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["errorCode"], c.code) << c.verb << " " << c.args.dump() << " -> " << reply.dump();
    EXPECT_NE(reply.value("error", "").find(c.error_part), std::string::npos) << reply.dump();
    EXPECT_FALSE(reply.contains("_reportIssues")) << reply.dump();
  }
  // The error names at most 40 of the library's symbols.
  const json missing = call("kicad_sym_info", {{"libraryPath", device.string()}, {"name", "r"}});
  const std::string error = missing.value("error", "");
  EXPECT_EQ(std::count(error.begin(), error.end(), ','), 39) << error;
  // libId wins over libraryPath and resolves through the global table.
  const json by_id = call("kicad_sym_info", {{"libId", "Device:R"}, {"libraryPath", garbage.string()}});
  EXPECT_EQ(by_id["success"], true) << by_id.dump();
  EXPECT_EQ(by_id["libraryPath"], (SymLibHome::shelf() / "Device.kicad_sym").string());
}

}  // namespace symbol_library_verbs_test
