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
#include "kicad-trelvo/road/request_road.h"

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
      // A blank or non-text libraryPath is absent, as every string argument is.
      {"kicad_sym_info", {{"libraryPath", "   "}, {"name", "R"}}, "missing_arg", "libraryPath is required"},
      {"kicad_symbol_prims", {{"libraryPath", 7}}, "missing_arg", "libraryPath is required"},
  };
  for (const Case& c : cases) {
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["errorCode"], c.code) << c.verb << " " << c.args.dump() << " -> " << reply.dump();
    EXPECT_NE(reply.value("error", "").find(c.error_part), std::string::npos) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  // The error names at most 40 of the library's symbols.
  const json missing = call("kicad_sym_info", {{"libraryPath", device.string()}, {"name", "r"}});
  const std::string error = missing.value("error", "");
  EXPECT_EQ(std::count(error.begin(), error.end(), ','), 39) << error;
  // filePath stands in for a libraryPath that is blank or not text.
  for (const json& lib : {json("  "), json(7)}) {
    const json by_file = call("kicad_symbol_prims", {{"libraryPath", lib}, {"filePath", device.string()}, {"name", "R"}});
    EXPECT_EQ(by_file["success"], true) << by_file.dump();
  }
  // libId wins over libraryPath and resolves through the global table.
  const json by_id = call("kicad_sym_info", {{"libId", "Device:R"}, {"libraryPath", garbage.string()}});
  EXPECT_EQ(by_id["success"], true) << by_id.dump();
  EXPECT_EQ(by_id["libraryPath"], (SymLibHome::shelf() / "Device.kicad_sym").string());
}

// ---- creation and deletion ----

json pin_by_number(const json& info, const std::string& number) {
  for (const json& pin : info["pins"])
    if (pin["number"] == number) return pin;
  return nullptr;
}

// The worked example: a one-unit regulator in a library that does not exist
// yet, in a folder that does not exist yet.
TEST_F(SymbolLibraryVerbs, CreatesTheRegulatorExampleExactlyAndKicadReadsIt) {
  const fs::path lib = t_.path / "new" / "Mine.kicad_sym";
  const json pins = {{{"number", 3}, {"name", "VI"}, {"type", "power_in"}},
                     {{"number", 2}, {"name", "VO"}, {"type", "power_out"}},
                     {{"number", 1}, {"name", "GND"}, {"type", "power_in"}, {"side", "bottom"}}};
  const json dry = call("kicad_sym_create", {{"libraryPath", lib.string()}, {"name", "LM1117"}, {"pins", pins},
                                             {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["libraryCreated"], true);
  EXPECT_FALSE(fs::exists(lib.parent_path()));
  const json made = call("kicad_sym_create", {{"libraryPath", lib.string()}, {"name", "LM1117"}, {"pins", pins},
                                              {"reference", "U"}, {"fields", {{"MPN", "LM1117IMP"}, {"Value", "ignored"}}}});
  ASSERT_EQ(made["success"], true) << made.dump();
  EXPECT_EQ(made["backup"], nullptr);
  EXPECT_EQ(made["output"], "Symbol LM1117 added in " + lib.string() + " (3 pin(s))");
  const json& info = made["info"];
  struct Where {
    const char* number;
    double x, y, rotation;
  };
  for (const Where w : {Where{"3", -7.62, 0, 0}, Where{"2", 7.62, 0, 180}, Where{"1", 0, -7.62, 90}}) {
    const json pin = pin_by_number(info, w.number);
    EXPECT_EQ(pin["at"], json({w.x, w.y})) << pin.dump();
    EXPECT_EQ(pin["rotation"], w.rotation) << pin.dump();
  }
  EXPECT_EQ(info["fields"]["Value"], "LM1117");
  EXPECT_EQ(info["fields"]["MPN"], "LM1117IMP");
  const json prims = call("kicad_symbol_prims", {{"libraryPath", lib.string()}});
  EXPECT_EQ(prims["bodyRectangle"], json({-5.08, -5.08, 5.08, 5.08}));
  const std::string text = trelvo_test::read_file(lib);
  for (const char* part : {"(property \"Reference\" \"U\"\n\t\t\t(at 0 6.35 0)", "(property \"Value\" \"LM1117\"\n\t\t\t(at 0 -6.35 0)",
                           "(property \"Footprint\" \"\"\n\t\t\t(at 0 -8.89 0)", "(symbol \"LM1117_0_1\"\n\t\t\t(rectangle",
                           "(symbol \"LM1117_1_1\"\n\t\t\t(pin power_in line"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;

  // A three-unit part plots every unit, and placed on a sheet every pin is
  // unconnected and none is off the grid.
  json units = json::array();
  for (int u = 1; u <= 3; ++u)
    for (int k = 1; k <= 3; ++k)
      units.push_back({{"number", std::to_string(u * 10 + k)}, {"name", k == 3 ? "OUT" : "IN" + std::to_string(k)},
                       {"type", k == 3 ? "output" : "input"}, {"unit", u}});
  const json triple = call("kicad_sym_create", {{"libraryPath", lib.string()}, {"name", "TRIPLE"}, {"pins", units}});
  ASSERT_EQ(triple["success"], true) << triple.dump();
  EXPECT_EQ(triple["info"]["unitCount"], 3);
  EXPECT_FALSE(triple["backup"].is_null());
  const std::string with_triple = trelvo_test::read_file(lib);
  EXPECT_TRUE(with_triple.starts_with(text.substr(0, text.rfind(')')))) << "the first symbol's bytes moved";
  for (const char* sub : {"TRIPLE_1_1", "TRIPLE_2_1", "TRIPLE_3_1"}) EXPECT_NE(with_triple.find(sub), std::string::npos);
  EXPECT_EQ(with_triple.find("TRIPLE_0_1"), std::string::npos);
  EXPECT_EQ(plots(lib, "TRIPLE", t_.path / "svg").size(), 3u);

  const fs::path sheet = sheet_with(t_.path, {{lib, "Mine:LM1117", "U1"}, {lib, "Mine:TRIPLE", "U2"}}, &call);
  const std::multiset<std::string> erc = erc_types(sheet);
  EXPECT_EQ(erc.count("pin_not_connected"), 3u + 3u) << "one unit of TRIPLE is placed";
  EXPECT_EQ(erc.count("endpoint_off_grid"), 0u);
}

// The layout rules, each on a fresh library: where pins go and how large the
// body grows.
TEST_F(SymbolLibraryVerbs, CreationLaysOutPinsBySideOnTheGrid) {
  struct Case {
    const char* what;
    json pins;
    json body;                                      // the body rectangle
    std::vector<std::tuple<std::string, double, double, double>> at;  // number, x, y, rotation
  };
  const json four_left = {{{"number", 1}}, {{"number", 2}}, {{"number", 3}}, {{"number", 4}}};
  const std::vector<Case> cases = {
      {"four pins on the left", four_left, {-2.54, -7.62, 2.54, 5.08},
       {{"1", -5.08, 2.54, 0}, {"2", -5.08, 0, 0}, {"3", -5.08, -2.54, 0}, {"4", -5.08, -5.08, 0}}},
      {"long names widen the body",
       {{{"number", 1}, {"name", "ABCDEFGHIJKL"}}, {{"number", 2}, {"name", "WXYZ"}, {"side", "right"}}},
       {-10.16, -2.54, 10.16, 2.54}, {{"1", -12.7, 0, 0}, {"2", 12.7, 0, 180}}},
      {"~ names do not widen it, outputs go right, at places a pin",
       {{{"number", 1}, {"name", "~"}}, {{"number", 2}, {"type", "output"}}, {{"number", 3}, {"at", {10, 5}}}},
       {-2.54, -2.54, 2.54, 2.54}, {{"1", -5.08, 0, 0}, {"2", 5.08, 0, 180}, {"3", 10, 5, 0}}},
      {"position orders a side", {{{"number", 1}, {"position", 2}}, {{"number", 2}, {"position", 1}}},
       {-2.54, -5.08, 2.54, 2.54}, {{"2", -5.08, 0, 0}, {"1", -5.08, -2.54, 0}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path lib = t_.path / ("layout" + std::to_string(n++) + ".kicad_sym");
    const json made = call("kicad_sym_create", {{"libraryPath", lib.string()}, {"name", "P"}, {"pins", c.pins}});
    ASSERT_EQ(made["success"], true) << c.what << ": " << made.dump();
    EXPECT_EQ(call("kicad_symbol_prims", {{"libraryPath", lib.string()}})["bodyRectangle"], c.body) << c.what;
    for (const auto& [number, x, y, rotation] : c.at) {
      const json pin = pin_by_number(made["info"], number);
      EXPECT_EQ(pin["at"], json({x, y})) << c.what << ": " << pin.dump();
      EXPECT_EQ(pin["rotation"], rotation) << c.what << ": " << pin.dump();
    }
  }
}

// Bad input is refused with the documented error, and the library and its
// backup stay as they were.
TEST_F(SymbolLibraryVerbs, RefusedEditsLeaveTheLibraryAndItsBackupAlone) {
  const fs::path device = copy_stock("Device");
  const std::string backup_text = "an older backup";
  trelvo_test::write_file(device.string() + ".zelk-bak", backup_text);
  const fs::path broken = t_.path / "Broken.kicad_sym";
  trelvo_test::write_file(broken, "(kicad_symbol_lib (version 20241209)\n\t(symbol \"R\"\n");
  trelvo_test::write_file(broken.string() + ".zelk-bak", backup_text);
  const std::string device_text = trelvo_test::read_file(device);
  const std::string broken_text = trelvo_test::read_file(broken);
  const std::string lib = device.string();
  struct Case {
    const char* what;
    const char* verb;
    std::string args;  // raw JSON
    const char* code;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"a name with a colon", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"A:B","pins":[{"number":1}]})", "bad_arg",
       "name must be a plain symbol name"},
      {"a pin at a coordinate that is no number", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"X","pins":[{"number":1,"at":["NaN",0]}]})", "bad_arg",
       "pin 1: at must hold numbers"},
      {"a pin without a number", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"X","pins":[{"number":1},{"name":"A"}]})", "bad_arg",
       "pin 2: number is required"},
      {"an unknown type", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"X","pins":[{"number":1,"type":"analog"}]})", "bad_arg",
       R"(pin 1: type must be one of ["input", "output", )"},
      {"a number twice in a unit", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"X","pins":[{"number":1},{"number":2},{"number":1}]})", "bad_arg",
       "pin number 1 appears twice in unit 1"},
      {"a gap in the units", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"X","pins":[{"number":1},{"number":2,"unit":3}]})", "bad_arg",
       "unit 2 has no pins (units must be numbered 1..3 without gaps)"},
      {"no pins", "kicad_sym_create", R"({"libraryPath":")" + lib + R"(","name":"X","pins":[]})", "bad_arg",
       "unit 1 has no pins (units must be numbered 1..1 without gaps)"},
      {"a field without a name", "kicad_sym_create",
       R"({"libraryPath":")" + lib + R"(","name":"X","pins":[{"number":1}],"fields":{"MPN":"1","":"2"}})", "bad_arg",
       "fields has an entry with an empty name (value \"2\")"},
      {"a param without a name", "kicad_set_params", R"({"libraryPath":")" + lib + R"(","name":"R","params":{"":"2"}})",
       "bad_arg", "params has an entry with an empty name (value \"2\")"},
      // A blank text is an absent argument, as everywhere in the family.
      {"a blank name", "kicad_sym_create", R"({"libraryPath":")" + lib + R"(","name":"  ","pins":[{"number":1}]})",
       "missing_arg", "name is required"},
      {"a blank new name", "kicad_rename_symbol", R"({"libraryPath":")" + lib + R"(","from":"R","to":" "})",
       "missing_arg", "from and to are required"},
      {"a blank param beside a field", "kicad_set_visibility",
       R"({"libraryPath":")" + lib + R"(","name":"R","param":"","field":"Nope"})", "bad_arg", "R has no property Nope"},
      {"a blank field alone", "kicad_set_visibility", R"({"libraryPath":")" + lib + R"(","name":"R","param":" "})",
       "missing_arg", "param is required"},
      {"a name taken", "kicad_sym_create", R"({"libraryPath":")" + lib + R"(","name":"R","pins":[{"number":1}]})",
       "symbol_exists", "symbol R already exists in the library; pass overwrite:true"},
      {"deleting a parent", "kicad_sym_delete", R"({"libraryPath":")" + lib + R"(","name":"C_Feedthrough"})",
       "symbol_in_use", "Filter_EMI_C extend C_Feedthrough: delete them first or pass force:true"},
      {"deleting nothing", "kicad_sym_delete", R"({"libraryPath":")" + lib + R"(","name":"NOPE"})",
       "symbol_not_found", "no symbol NOPE in the library"},
      {"renaming onto itself", "kicad_rename_symbol", R"({"libraryPath":")" + lib + R"(","from":"R","to":"R"})",
       "symbol_exists", "symbol R already exists in the library"},
      {"a name that does not read back", "kicad_clone_symbol",
       R"({"libraryPath":")" + lib + R"(","from":"R","to":"R\"Q"})", "bad_arg", "does not read back"},
      {"params without =", "kicad_set_params", R"({"libraryPath":")" + lib + R"(","name":"R","params":"MPN"})",
       "bad_arg", "params entry 'MPN' is not Key=Value"},
      {"a field the symbol lacks", "kicad_set_visibility",
       R"({"libraryPath":")" + lib + R"(","name":"R","field":"MPN","visible":false})", "bad_arg", "R has no property MPN"},
      {"an unparsable library", "kicad_set_params",
       R"({"libraryPath":")" + broken.string() + R"(","name":"R","params":{"MPN":"X"}})", "bad_arg", ""},
      {"an unparsable library", "kicad_sym_create",
       R"({"libraryPath":")" + broken.string() + R"(","name":"X","pins":[{"number":1}]})", "bad_arg", ""},
  };
  for (const Case& c : cases) {
    const json reply = call_text(c.verb, c.args);
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << c.what << ": " << reply.dump();
    EXPECT_NE(reply.value("error", "").find(c.error_part), std::string::npos) << c.what << ": " << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  EXPECT_EQ(trelvo_test::read_file(device), device_text);
  EXPECT_EQ(trelvo_test::read_file(broken), broken_text);
  EXPECT_EQ(trelvo_test::read_file(device.string() + ".zelk-bak"), backup_text);
  EXPECT_EQ(trelvo_test::read_file(broken.string() + ".zelk-bak"), backup_text);
  fs::create_directories(t_.path / "plots-after-refusals");
  EXPECT_EQ(plots(device, "R", t_.path / "plots-after-refusals").size(), 1u) << "KiCad still loads the library";

  // With force the parent goes and its child is reported orphaned.
  const json forced = call("kicad_sym_delete", {{"libraryPath", lib}, {"name", "C_Feedthrough"}, {"force", true}});
  ASSERT_EQ(forced["success"], true) << forced.dump();
  EXPECT_EQ(forced["orphaned"], json({"Filter_EMI_C"}));
  EXPECT_EQ(trelvo_test::read_file(device.string() + ".zelk-bak"), device_text);
}

// ---- the edit runner: clone, rename, fields ----

// name -> block text of every top-level symbol.
std::map<std::string, std::string> blocks_of(const fs::path& library) {
  std::map<std::string, std::string> out;
  kcore::Result<std::vector<kcore::SymbolBlock>> blocks =
      kcore::validate_symbol_library_text(trelvo_test::read_file(library));
  EXPECT_TRUE(blocks) << library;
  if (blocks)
    for (const kcore::SymbolBlock& b : *blocks) out[b.name] = b.text;
  return out;
}

// Every edit rewrites only the symbol it edits (and, on a rename, the
// extends of its children); KiCad plots the results under their new names.
TEST_F(SymbolLibraryVerbs, EditsRewriteOnlyTheirSymbolAndKicadLoadsTheResult) {
  const fs::path device = copy_stock("Device");
  const std::string lib = device.string();
  const auto before = blocks_of(device);
  const std::string original = trelvo_test::read_file(device);

  // Fields: set, added hidden, unchanged; the rest of the library stays.
  const json dry = call("kicad_set_params", {{"libraryPath", lib}, {"name", "R"}, {"params", " MPN = X; LCSC=C1;;"},
                                             {"dryRun", true}});
  ASSERT_EQ(dry["dryRun"], true) << dry.dump();
  EXPECT_EQ(trelvo_test::read_file(device), original);
  const json set = call("kicad_set_params", {{"libraryPath", lib}, {"symbolName", "R"},
                                             {"params", {{"MPN", "X"}, {"Qty", 5}, {"Value", "lost"}}},
                                             {"comment", "10k"}, {"footprint", "Resistor_SMD:R_0603_1608Metric"}});
  ASSERT_EQ(set["success"], true) << set.dump();
  EXPECT_EQ(set["changed"], true);
  EXPECT_EQ(set["output"], "4 field(s) on R");
  // fields is the status of each field the call named; the values land.
  EXPECT_EQ(set["fields"], json({{"Footprint", "set"}, {"MPN", "added"}, {"Qty", "added"}, {"Value", "set"}}));
  const json set_info = call("kicad_sym_info", {{"libraryPath", lib}, {"name", "R"}});
  EXPECT_EQ(set_info["fields"]["Qty"], "5") << set_info.dump();
  EXPECT_EQ(set_info["fields"]["Value"], "10k");
  EXPECT_EQ(trelvo_test::read_file(lib + ".zelk-bak"), original);
  const json again = call("kicad_set_params", {{"libraryPath", lib}, {"symbolName", "R"}, {"params", "MPN=X"}});
  EXPECT_EQ(again["changed"], false) << again.dump();
  EXPECT_EQ(again["fields"], json({{"MPN", "unchanged"}}));

  // Visibility: MPN was added hidden; showing it removes the marker, and
  // the older hide inside effects (Footprint) is read and cleared too.
  const json hidden = call("kicad_set_visibility", {{"libraryPath", lib}, {"name", "R"}, {"field", "MPN"}, {"visible", false}});
  EXPECT_EQ(hidden["changed"], false) << hidden.dump();
  EXPECT_EQ(hidden["output"], "MPN on R already as asked");
  const json shown = call("kicad_set_visibility", {{"libraryPath", lib}, {"name", "R"}, {"param", "Footprint"}, {"visible", 0}});
  EXPECT_EQ(shown["output"], "Footprint on R shown") << shown.dump();
  const json rehidden = call("kicad_set_visibility", {{"libraryPath", lib}, {"name", "R"}, {"param", "Footprint"}, {"visible", false}});
  EXPECT_EQ(rehidden["output"], "Footprint on R hidden") << rehidden.dump();
  const std::string r_block = blocks_of(device)["R"];
  const std::size_t fp = r_block.find("(property \"Footprint\"");
  const std::string fp_item = r_block.substr(fp, r_block.find("\n\t\t)", fp) - fp);
  EXPECT_NE(fp_item.find("(hide yes)\n\t\t\t(effects"), std::string::npos) << fp_item;
  EXPECT_EQ(fp_item.find("hide", fp_item.find("(effects")), std::string::npos) << fp_item;

  // Clone and rename a parent: its child follows.
  const json cloned = call("kicad_clone_symbol", {{"libraryPath", lib}, {"from", "R"}, {"to", "R_MINE"}});
  ASSERT_EQ(cloned["success"], true) << cloned.dump();
  EXPECT_EQ(cloned["output"], "Cloned R as R_MINE");
  const json renamed = call("kicad_rename_symbol", {{"libraryPath", lib}, {"from", "C_Feedthrough"}, {"to", "C_FT"}});
  ASSERT_EQ(renamed["success"], true) << renamed.dump();
  EXPECT_EQ(renamed["extendedBy"], json({"Filter_EMI_C"}));

  const auto after = blocks_of(device);
  EXPECT_EQ(after.size(), before.size() + 1);
  std::size_t same = 0;
  for (const auto& [name, text] : before) {
    if (name == "R" || name == "C_Feedthrough" || name == "Filter_EMI_C") continue;
    EXPECT_EQ(after.count(name) ? after.at(name) : "", text) << name << " changed";
    ++same;
  }
  EXPECT_GT(same, 500u);
  EXPECT_EQ(after.count("C_Feedthrough"), 0u);
  const std::string child = after.at("Filter_EMI_C");
  EXPECT_NE(child.find("(extends \"C_FT\")"), std::string::npos);
  const std::string clone = after.at("R_MINE");
  EXPECT_NE(clone.find("(symbol \"R_MINE_0_1\""), std::string::npos);
  EXPECT_NE(clone.find("(symbol \"R_MINE_1_1\""), std::string::npos);
  // The clone follows R directly.
  EXPECT_EQ(trelvo_test::read_file(device).find("(symbol \"R_MINE\""),
            trelvo_test::read_file(device).find("\n\t(symbol", trelvo_test::read_file(device).find("\n\t(symbol \"R\"") + 5) + 2);

  // The child flattens only through its renamed parent.
  for (const char* symbol : {"R_MINE", "Filter_EMI_C"})
    EXPECT_FALSE(plots(device, symbol, t_.path / (std::string("svg-") + symbol)).empty()) << symbol;

  // A part placed after the edit carries the new fields into KiCad's netlist.
  const fs::path sheet = sheet_with(t_.path, {{device, "Device:R", "R1"}}, &call);
  const std::string xml = trelvo_test::kicad_netlist_export(trelvo_test::kCli10, sheet);
  EXPECT_NE(xml.find("<field name=\"MPN\">X</field>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<value>10k</value>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<footprint>Resistor_SMD:R_0603_1608Metric</footprint>"), std::string::npos) << xml;
}

// ---- alternate bodies and art ----

// A two-unit part made here (KiCad 10 format) gets its De Morgan body and
// art fitted inside its body rectangle; KiCad plots both bodies.
TEST_F(SymbolLibraryVerbs, DeMorganBodiesAndArtPlotInKicad) {
  const fs::path lib = t_.path / "Gates.kicad_sym";
  const json pins = {{{"number", 1}, {"name", "A"}, {"type", "input"}, {"unit", 1}},
                     {{"number", 2}, {"name", "Y"}, {"type", "output"}, {"unit", 1}},
                     {{"number", 3}, {"name", "A"}, {"type", "input"}, {"unit", 2}},
                     {{"number", 4}, {"name", "Y"}, {"type", "output"}, {"unit", 2}}};
  ASSERT_EQ(call("kicad_sym_create", {{"libraryPath", lib.string()}, {"name", "INV2"}, {"pins", pins}})["success"], true);
  const json graphics = {{{"polyline", {{-2.54, 2.54}, {2.54, 0}, {-2.54, -2.54}, {-2.54, 2.54}}}, {"fill", "background"}},
                         {{"circle", {{"center", {3.1, 0}}, {"radius", 0.5}}}}};
  const std::string before = trelvo_test::read_file(lib);
  const json dry = call("kicad_build_symbol_modes", {{"libraryPath", lib.string()}, {"symbolName", "INV2"},
                                                     {"graphics", graphics}, {"pinShapes", {{"1", "inverted"}}},
                                                     {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["units"], json({1, 2}));
  EXPECT_EQ(trelvo_test::read_file(lib), before);
  EXPECT_FALSE(fs::exists(lib.string() + ".bak"));
  const json modes = call("kicad_build_symbol_modes", {{"libraryPath", lib.string()}, {"symbolName", "INV2"},
                                                       {"graphics", graphics}, {"pinShapes", {{"1", "inverted"}}}});
  ASSERT_EQ(modes["success"], true) << modes.dump();
  EXPECT_EQ(modes["output"], "INV2: De Morgan body written for 2 unit(s)");
  EXPECT_EQ(trelvo_test::read_file(lib.string() + ".bak"), before);
  const json info = call("kicad_sym_info", {{"libraryPath", lib.string()}, {"name", "INV2"}});
  EXPECT_EQ(info["bodyStyles"], 2);
  std::map<std::string, std::string> shape_by_style;
  for (const json& pin : info["pins"])
    if (pin["number"] == "1") shape_by_style[std::to_string(pin["bodyStyle"].get<int>())] = pin["shape"];
  EXPECT_EQ(shape_by_style, (std::map<std::string, std::string>{{"1", "line"}, {"2", "inverted"}}));
  const std::string text = trelvo_test::read_file(lib);
  EXPECT_NE(text.find("(body_styles demorgan)"), std::string::npos);
  EXPECT_NE(text.find("(circle\n\t\t\t\t(center 3.1 0)\n\t\t\t\t(radius 0.5)"), std::string::npos) << text;
  struct Refusal {
    json args;
    const char* error;
  };
  for (const Refusal& r :
       {Refusal{{{"graphics", graphics}}, "INV2 already has an alternate body: pass replace:true to rewrite it"},
        Refusal{{{"graphics", {{{"polyline", {{0, 0}}}}}}}, "a polyline needs two points or more"},
        Refusal{{{"graphics", {{{"rectangle", {{"start", "0 0"}, {"end", {1, 1}}}}}}}}, "bad point in "},
        Refusal{{{"graphics", json::array()}}, "graphics is required: the alternate body's drawing"}}) {
    json args = r.args;
    args["libraryPath"] = lib.string();
    args["symbolName"] = "INV2";
    const json reply = call("kicad_build_symbol_modes", args);
    EXPECT_EQ(reply["errorCode"], "bad_args") << reply.dump();
    EXPECT_NE(reply.value("error", "").find(r.error), std::string::npos) << reply.dump();
  }
  const json again = call("kicad_build_symbol_modes", {{"libraryPath", lib.string()}, {"symbolName", "INV2"},
                                                       {"graphics", graphics}, {"replace", true}});
  ASSERT_EQ(again["success"], true) << again.dump();
  const std::string replaced = trelvo_test::read_file(lib);
  std::size_t count = 0;
  for (std::size_t at = replaced.find("body_styles"); at != std::string::npos; at = replaced.find("body_styles", at + 1)) ++count;
  EXPECT_EQ(count, 1u);

  // Art: a 10 x 5 box fitted into the standard body of the first unit.
  const json art = call("kicad_add_symbol_art", {{"libraryPath", lib.string()}, {"symbolName", "INV2"},
                                                 {"art", {{{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, {{0, 0}, {10, 5}}}}});
  ASSERT_EQ(art["success"], true) << art.dump();
  EXPECT_EQ(art["polylines"], 2);
  EXPECT_EQ(art["points"], 7);
  const json body = art["bodyRectMm"];
  std::vector<double> xs, ys;
  const std::string drawn = blocks_of(lib)["INV2"];
  const std::size_t unit1 = drawn.find("(symbol \"INV2_1_1\"");
  const std::string unit1_text = drawn.substr(unit1, drawn.find("(symbol \"INV2_2_1\"") - unit1);
  const std::regex xy_re(R"(\(xy ([-0-9.]+) ([-0-9.]+)\))");
  for (std::sregex_iterator it(unit1_text.begin(), unit1_text.end(), xy_re), end; it != end; ++it) {
    xs.push_back(std::stod((*it)[1]));
    ys.push_back(std::stod((*it)[2]));
  }
  ASSERT_EQ(xs.size(), 7u) << unit1_text;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_TRUE(xs[i] >= body[0].get<double>() && xs[i] <= body[2].get<double>()) << xs[i] << " " << body;
    EXPECT_TRUE(ys[i] >= body[1].get<double>() && ys[i] <= body[3].get<double>()) << ys[i] << " " << body;
  }
  bool demorgan_plot = false;
  for (const fs::path& svg : plots(lib, "INV2", t_.path / "svg-drawn"))
    demorgan_plot |= svg.filename().string().find("demorgan") != std::string::npos;
  EXPECT_TRUE(demorgan_plot) << "kicad-cli wrote no De Morgan plot";

  const json no_art = call("kicad_add_symbol_art", {{"libraryPath", lib.string()}, {"symbolName", "INV2"},
                                                    {"art", {{{0, 0}}, {"x"}}}});
  EXPECT_EQ(no_art["error"], "art is required: polylines of two points or more") << no_art.dump();
}

// ---- clean-up ----

// A copy of the ecc83 demo whose library gains two copies of R: one placed
// on a sheet in a sub-folder, one placed nowhere.
TEST_F(SymbolLibraryVerbs, CleanupPlansFromEverySheetAndKicadStillReadsTheProject) {
  const fs::path demo = t_.path / "ecc83";
  trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", demo);
  const fs::path lib = demo / "ecc83-pp.kicad_sym";
  const fs::path root = demo / "ecc83-pp.kicad_sch";
  const fs::path project = demo / "ecc83-pp.kicad_pro";
  for (const char* copy : {"R_SUB", "R_DUP"})
    ASSERT_EQ(call("kicad_clone_symbol", {{"libraryPath", lib.string()}, {"from", "R"}, {"to", copy}})["success"], true);
  const json sheet = call("kicad_sch_sheet", {{"filePath", root.string()}, {"action", "add"}, {"name", "Sub"},
                                              {"file", "sub/sub.kicad_sch"}, {"at", {25.4, 25.4}}, {"size", {20.32, 10.16}}});
  ASSERT_EQ(sheet["success"], true) << sheet.dump();
  const json placed = call("kicad_sch_place_symbol", {{"filePath", (demo / "sub" / "sub.kicad_sch").string()},
                                                      {"libId", "ecc83-pp:R_SUB"}, {"reference", "R99"},
                                                      {"at", {101.6, 50.8}}, {"libraryPath", lib.string()}});
  ASSERT_EQ(placed["success"], true) << placed.dump();

  const std::string before = trelvo_test::read_file(lib);
  const json plan = call("kicad_cleanup_libs", {{"libraryPath", lib.string()}, {"projects", {project.string()}},
                                                {"apply", true}, {"remove", json::array()}});
  ASSERT_EQ(plan["success"], true) << plan.dump();
  EXPECT_EQ(plan["plan"], true);
  EXPECT_EQ(plan["unused"], json({"R_DUP"})) << "R_SUB is placed in sub/";
  // R itself differs: its Value "R" is its own name, masked in it alone.
  EXPECT_EQ(plan["duplicates"], json::array({json::array({"R_DUP", "R_SUB"})}));
  EXPECT_EQ(trelvo_test::read_file(lib), before) << "a plan writes nothing";
  EXPECT_FALSE(fs::exists(lib.string() + ".bak"));
  const json bare = call("kicad_cleanup_libs", {{"libraryPath", lib.string()}});
  EXPECT_EQ(bare["unused"], json::array());
  EXPECT_EQ(bare["output"], "10 part(s): 0 unused, 1 duplicate group(s) (no projects given: nothing can be called unused)");

  const json refused = call("kicad_cleanup_libs", {{"libraryPath", lib.string()}, {"projects", {project.string()}},
                                                   {"apply", true}, {"remove", {"C", "R_DUP"}}});
  EXPECT_EQ(refused["errorCode"], "not_a_candidate") << refused.dump();
  EXPECT_EQ(refused["error"], "C is neither unused nor a duplicate");
  const json applied = call("kicad_cleanup_libs", {{"libraryPath", lib.string()}, {"projects", {project.string()}},
                                                   {"apply", true}, {"remove", {"R_DUP"}}});
  ASSERT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(applied["removed"], json({"R_DUP"}));
  EXPECT_EQ(trelvo_test::read_file(lib.string() + ".bak"), before);
  EXPECT_EQ(blocks_of(lib).count("R_DUP"), 0u);
  const std::multiset<std::string> erc = erc_types(root);
  EXPECT_EQ(erc.count("lib_symbol_issues"), 0u);
  EXPECT_EQ(erc.count("lib_symbol_mismatch"), 0u);

  // Footprints: a renamed copy is a duplicate; removing it parks the file.
  const fs::path pretty = demo / "footprints.pretty";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(pretty)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  const std::string stem = files[0].stem().string();
  std::string copy = trelvo_test::read_file(files[0]);
  const std::size_t at = copy.find("\"" + stem + "\"");
  ASSERT_NE(at, std::string::npos);
  copy.replace(at, stem.size() + 2, "\"" + stem + "_COPY\"");
  trelvo_test::write_file(pretty / (stem + "_COPY.kicad_mod"), copy);
  const json fp_plan = call("kicad_cleanup_libs", {{"libraryPath", pretty.string()}});
  EXPECT_EQ(fp_plan["duplicates"], json::array({json::array({stem, stem + "_COPY"})})) << fp_plan.dump();
  const json parked = call("kicad_cleanup_libs", {{"libraryPath", pretty.string()}, {"apply", true},
                                                  {"remove", {stem + "_COPY", "../ecc83-pp"}}, {"force", true}});
  ASSERT_EQ(parked["success"], true) << parked.dump();
  EXPECT_EQ(parked["removed"], json({stem + "_COPY"}));
  EXPECT_TRUE(fs::exists(demo / "footprints.pretty.removed" / (stem + "_COPY.kicad_mod")));
  EXPECT_TRUE(fs::exists(demo / "ecc83-pp.kicad_pro")) << "a name with a separator moves nothing";
}

// ---- search ----

TEST_F(SymbolLibraryVerbs, SearchRanksStockPartsAcrossTheRegisteredLibraries) {
  const json lm358 = call("kicad_search_library", {{"query", "LM358"}, {"kind", "symbol"}, {"limit", 3}});
  ASSERT_EQ(lm358["success"], true) << lm358.dump();
  EXPECT_EQ(lm358["hits"][0]["libId"], "Amplifier_Operational:LM358") << lm358.dump();
  EXPECT_EQ(lm358["hits"][0]["scope"], "global");
  EXPECT_EQ(lm358["librariesSearched"], 3) << "the missing Gone library is passed over";
  EXPECT_EQ(lm358["skippedLibraries"], json::array());
  const json resistor = call("kicad_search_library", {{"q", "0603 resistor"}});
  ASSERT_EQ(resistor["success"], true) << resistor.dump();
  // Metric 0603 (R_0201_0603Metric) scores the same; ties go by libId.
  const json top = resistor["hits"][0]["score"];
  bool stock_0603_on_top = false;
  for (const json& hit : resistor["hits"])
    stock_0603_on_top |= hit["score"] == top && hit["libId"] == "Resistor_SMD:R_0603_1608Metric";
  EXPECT_TRUE(stock_0603_on_top) << resistor["hits"].dump();
  EXPECT_EQ(resistor["hits"][0]["kind"], "footprint");
  // The same words split at a comma; hits best first, equal scores by libId.
  const json comma = call("kicad_search_library", {{"query", "0603,resistor"}});
  EXPECT_EQ(comma.value("hits", json()), resistor["hits"]);
  for (std::size_t i = 1; i < resistor["hits"].size(); ++i) {
    const json &a = resistor["hits"][i - 1], &b = resistor["hits"][i];
    EXPECT_GE(a["score"].get<double>(), b["score"].get<double>()) << a << b;
  }

  struct Limit {
    json limit;
    std::size_t hits;
  };
  for (const Limit& l : {Limit{0, 1}, Limit{10000, 500}, Limit{"10", 25}, Limit{7, 7}}) {
    const json r = call("kicad_search_library", {{"query", "R"}, {"kind", "symbol"}, {"limit", l.limit}});
    EXPECT_EQ(r["hits"].size(), l.hits) << l.limit;
  }
  const json device_only = call("kicad_search_library", {{"query", "R"}, {"libraries", {"device"}}, {"limit", 500}});
  for (const json& hit : device_only["hits"]) EXPECT_EQ(hit["library"], "Device");

  struct Refusal {
    json args;
    const char* code;
  };
  for (const Refusal& r : {Refusal{{{"query", "  "}}, "missing_arg"}, Refusal{{{"query", "x"}, {"kind", "both "}}, "bad_arg"},
                           Refusal{{{"query", "x"}, {"libraries", json::array()}}, "no_libraries"}}) {
    const json reply = call("kicad_search_library", r.args);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  const json none = call("kicad_search_library", {{"query", "zzqqxx"}});
  EXPECT_EQ(none["success"], true);
  EXPECT_EQ(none["hits"], json::array());
}

}  // namespace symbol_library_verbs_test
