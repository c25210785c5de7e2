// kicad_lint_library over real HTTP against the real server with kicad-cli 10:
// one small library per content rule family, doctored copies of a KiCad demo
// library, every demo footprint folder, a symbol library's linked footprints,
// and bad input. A stand-in kicad-cli shows what no real one does on demand:
// a check that exits 0 without a report, a plot run that dies.
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kLintVerbDemoLib = trelvo_test::kDemos9 / "complex_hierarchy";

struct Kicad10Server {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions().with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

class LibraryLintVerb : public trelvo_test::SharedServerTest<Kicad10Server> {
 protected:
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(kLintVerbDemoLib / "complex_hierarchy.kicad_sym"))
      GTEST_FAIL() << "KiCad 10 (shim) and kicad-demos are needed: run scripts/install-deps.sh";
  }
};

// ---- small library texts ----

std::string pad_text(const std::string& number, double x, double y, double w, double h, int rotation = 0) {
  return "\t(pad \"" + number + "\" smd roundrect (at " + std::to_string(x) + " " + std::to_string(y) +
         (rotation ? " " + std::to_string(rotation) : "") + ") (size " + std::to_string(w) + " " + std::to_string(h) +
         ") (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") (roundrect_rratio 0.25))\n";
}

struct FootprintParts {
  std::string pads = pad_text("1", -0.8, 0, 0.8, 0.9) + pad_text("2", 0.8, 0, 0.8, 0.9) +
                     "\t(pad \"\" np_thru_hole circle (at 0 1.5) (size 1 1) (drill 1) (layers \"*.Cu\" \"*.Mask\"))\n";
  std::string descr = "\t(descr \"A small part\")\n";
  std::string silk = "\t(fp_line (start -1.5 -0.9) (end 1.5 -0.9) (stroke (width 0.12) (type solid)) (layer \"F.SilkS\"))\n";
  std::string courtyard =
      "\t(fp_rect (start -1.6 -1) (end 1.6 2.1) (stroke (width 0.05) (type solid)) (fill no) (layer \"F.CrtYd\"))\n";
  std::string model = "\t(model \"${KICAD9_3DMODEL_DIR}/Resistor_SMD.3dshapes/R_0603_1608Metric.step\")\n";
};

std::string footprint_text(const std::string& name, const FootprintParts& p) {
  return "(footprint \"" + name + "\"\n\t(version 20241229)\n\t(generator \"zelk_fixture\")\n\t(layer \"F.Cu\")\n" +
         p.descr + p.pads + p.silk + p.courtyard + p.model + ")\n";
}

std::string pin_text(const std::string& number, int at) {
  return "\t\t\t(pin passive line (at 0 " + std::to_string(at * 2.54) +
         " 0) (length 2.54) (name \"P\" (effects (font (size 1.27 1.27)))) (number \"" + number +
         "\" (effects (font (size 1.27 1.27)))))\n";
}

struct SymbolParts {
  std::vector<std::string> pins = {"1", "2"};
  std::string footprint = "Rules:Good";
  std::string fields = "\t\t(property \"MPN\" \"ZK-100\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))\n";
  std::vector<std::string> second_style_pins;
  bool power = false;
};

std::string symbol_text(const std::string& name, const SymbolParts& p) {
  std::string out = "\t(symbol \"" + name + "\"\n" + (p.power ? "\t\t(power)\n" : "") +
                    "\t\t(exclude_from_sim no) (in_bom yes) (on_board yes)\n"
                    "\t\t(property \"Reference\" \"U\" (at 0 0 0) (effects (font (size 1.27 1.27))))\n"
                    "\t\t(property \"Value\" \"" + name + "\" (at 0 0 0) (effects (font (size 1.27 1.27))))\n"
                    "\t\t(property \"Footprint\" \"" + p.footprint +
                    "\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))\n" + p.fields + "\t\t(symbol \"" +
                    name + "_1_1\"\n";
  for (std::size_t i = 0; i < p.pins.size(); ++i) out += pin_text(p.pins[i], static_cast<int>(i));
  out += "\t\t)\n";
  if (!p.second_style_pins.empty()) {
    out += "\t\t(symbol \"" + name + "_1_2\"\n";
    for (std::size_t i = 0; i < p.second_style_pins.size(); ++i) out += pin_text(p.second_style_pins[i], static_cast<int>(i));
    out += "\t\t)\n";
  }
  return out + "\t)\n";
}

std::set<std::pair<std::string, std::string>> name_rules(const json& findings) {
  std::set<std::pair<std::string, std::string>> out;
  for (const json& f : findings) out.insert({f["name"].get<std::string>(), f["rule"].get<std::string>()});
  return out;
}

// One small library folder with a footprint and a symbol per content rule
// family: exactly its rule fires, and the clean parts stay silent. KiCad 10
// loads the symbol library.
TEST_F(LibraryLintVerb, EachContentRuleFamilyFiresOnItsOwnPart) {
  trelvo_test::TempDir tmp("zelk-liblint-verb-");
  const fs::path dir = tmp.path / "Rules";
  fs::create_directories(dir);
  auto footprint = [&](const std::string& name, auto change) {
    FootprintParts p;
    change(p);
    trelvo_test::write_file(dir / (name + ".kicad_mod"), footprint_text(name, p));
  };
  footprint("Good", [](FootprintParts&) {});
  footprint("NoPads", [](FootprintParts& p) { p.pads.clear(); });
  footprint("ZeroPad", [](FootprintParts& p) { p.pads = pad_text("1", -0.8, 0, 0.8, 0.9) + pad_text("2", 0.8, 0, 0, 0); });
  footprint("TwoLands", [](FootprintParts& p) { p.pads = pad_text("1", -0.8, 0, 0.8, 0.9) + pad_text("1", 0.8, 0, 0.8, 0.9); });
  // A pad turned 90 degrees reaches the second pad "1": one land, not two.
  footprint("Turned", [](FootprintParts& p) {
    p.pads = pad_text("1", 0, 0, 3, 0.5, 90) + pad_text("1", 0, 1.6, 0.5, 0.5) + pad_text("2", 1.2, 0, 0.5, 0.5);
  });
  footprint("Unnumbered", [](FootprintParts& p) { p.pads += pad_text("", 0, -0.5, 0.3, 0.3); });
  footprint("NoCourtyard", [](FootprintParts& p) { p.courtyard.clear(); });
  footprint("OffOrigin", [](FootprintParts& p) {
    p.pads = pad_text("1", 5, 0, 0.8, 0.9) + pad_text("2", 6.6, 0, 0.8, 0.9);
    p.courtyard = "\t(fp_rect (start 4 -1) (end 7.6 1) (stroke (width 0.05) (type solid)) (fill no) (layer \"F.CrtYd\"))\n";
  });
  footprint("NoSilk", [](FootprintParts& p) { p.silk.clear(); });
  footprint("NoBody", [](FootprintParts& p) { p.model.clear(); });
  footprint("HiddenBody", [](FootprintParts& p) { p.model = "\t(model \"x.step\" (hide yes))\n"; });
  footprint("NoDescr", [](FootprintParts& p) { p.descr.clear(); });

  std::string symbols = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"zelk_fixture\")\n";
  auto symbol = [&](const std::string& name, auto change) {
    SymbolParts p;
    change(p);
    symbols += symbol_text(name, p);
  };
  symbol("Good2", [](SymbolParts&) {});
  symbol("NoPins", [](SymbolParts& p) { p.pins.clear(); p.footprint.clear(); });
  symbol("DupPin", [](SymbolParts& p) { p.pins = {"1", "1", "2"}; });
  symbol("NoNumber", [](SymbolParts& p) { p.pins = {"1", "2", ""}; });
  symbol("NoLink", [](SymbolParts& p) { p.footprint.clear(); });
  symbol("Missing", [](SymbolParts& p) { p.footprint = "Rules:Nope"; });
  symbol("ThreePins", [](SymbolParts& p) { p.pins = {"1", "2", "3"}; });
  symbol("OnePin", [](SymbolParts& p) { p.pins = {"1"}; });
  symbol("NoMpn", [](SymbolParts& p) { p.fields.clear(); });
  symbol("BlankMpn", [](SymbolParts& p) {
    p.fields = "\t\t(property \"MFR_PART_NUMBER\" \"   \" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))\n";
  });
  symbol("LongKey", [](SymbolParts& p) {
    p.fields = "\t\t(property \"Manufacturer Part Number\" \"ZK-2\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))\n";
  });
  // Pins of the second body style are another drawing of the same pins.
  symbol("Styled", [](SymbolParts& p) { p.second_style_pins = {"9"}; });
  // A power symbol is no part: no footprint, no part number asked of it.
  symbol("PWR", [](SymbolParts& p) { p.power = true; p.pins = {"1"}; p.footprint.clear(); p.fields.clear(); });
  trelvo_test::write_file(dir / "Rules.kicad_sym", symbols + ")\n");

  const json reply = call("kicad_lint_library", {{"libraryPath", dir.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["kind"], "mixed_dir");
  EXPECT_EQ(reply["kicadParser"]["ok"], true) << reply["kicadParser"].dump();
  EXPECT_EQ(reply["kicadParser"]["symbols"].size(), 13u);
  const std::set<std::pair<std::string, std::string>> expected = {
      {"NoPads", "no_pads"},          {"ZeroPad", "zero_size_pad"},      {"TwoLands", "duplicate_pad_number"},
      {"Unnumbered", "unnumbered_pad"}, {"NoCourtyard", "no_courtyard"}, {"OffOrigin", "origin_off_part"},
      {"NoSilk", "no_silkscreen"},    {"NoBody", "no_3d_body"},          {"HiddenBody", "no_3d_body"},
      {"NoDescr", "no_description"},  {"NoPins", "no_pins"},             {"NoPins", "no_footprint"},
      {"DupPin", "duplicate_pin_number"}, {"NoNumber", "unnumbered_pin"}, {"NoLink", "no_footprint"},
      {"Missing", "footprint_not_found"}, {"ThreePins", "pin_without_pad"}, {"OnePin", "pad_without_pin"},
      {"NoMpn", "no_part_number"},    {"BlankMpn", "no_part_number"},
  };
  EXPECT_EQ(name_rules(reply["findings"]), expected) << reply["findings"].dump(1);
  EXPECT_EQ(reply["checked"], 12 + 12) << "twelve footprints and twelve symbols; the power symbol is none";
  EXPECT_EQ(reply["errors"], 5);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["_hint"].get<std::string>().starts_with("\xE2\x9D\x8C The maker's content rules find 5 error(s)"))
      << reply["_hint"];
  EXPECT_TRUE(reply["output"].get<std::string>().ends_with("; 5 error(s), 9 warning(s), 6 info(s) by the standard's rules"))
      << reply["output"];
  for (const json& f : reply["findings"])
    if (f["rule"] == "pin_without_pad") { EXPECT_EQ(f["detail"], "pin 3 has no pad on Rules:Good"); }

  // names narrows the content rules, never the structural checks.
  const json narrowed = call("kicad_lint_library", {{"filePath", dir.string()}, {"names", {"Good", "NoPads"}}});
  EXPECT_EQ(narrowed["checked"], 2);
  EXPECT_EQ(name_rules(narrowed["findings"]), (std::set<std::pair<std::string, std::string>>{{"NoPads", "no_pads"}}));
  EXPECT_EQ(narrowed["data"]["summary"]["footprintCount"], 12);
}

// Doctored copies of a KiCad 9 demo library: KiCad's refusal is a finding
// and a "do not install"; a cut file is a file error; a name defined twice
// is a warning; a symbol the reader cannot take is unread.
TEST_F(LibraryLintVerb, DoctoredDemoLibrariesGetTheirVerdict) {
  trelvo_test::TempDir tmp("zelk-liblint-verb-");
  const std::string stock = trelvo_test::read_file(kLintVerbDemoLib / "complex_hierarchy.kicad_sym");
  const std::size_t hide = stock.find("(hide yes)");
  const std::size_t first = stock.find("\n\t(symbol \"");
  const std::size_t second = stock.find("\n\t(symbol \"", first + 1);
  const std::size_t close = stock.rfind(')');
  struct Case {
    const char* file;
    std::string text;
    const char* hint_start;
    bool ok;
    std::string refusal;  // the tool_refuses_file finding's detail, or empty
  };
  const Case cases[] = {
      {"bare_hide.kicad_sym", stock.substr(0, hide) + "hide yes" + stock.substr(hide + 10),
       "\xE2\x9D\x8C KICAD REFUSES 1 symbol file(s) that the bridge's structural check passed: bare_hide.kicad_sym: "
       "Unable to load library.",
       false, "kicad-cli: Unable to load library"},
      {"cut.kicad_sym", stock.substr(0, second), "\xE2\x9D\x8C 1 symbol file(s) + 0 footprint file(s) failed to parse.",
       false, "kicad-cli: Unable to load library"},
      {"twice.kicad_sym", stock.substr(0, second) + stock.substr(first, second - first) + stock.substr(second),
       "\xE2\x9A\xA0\xEF\xB8\x8F  1 warning(s) in files KiCad loads: twice.kicad_sym: symbol \"+12V\" is defined 2 times",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = tmp.path / c.file;
    trelvo_test::write_file(file, c.text);
    const json reply = call("kicad_lint_library", {{"libraryPath", file.string()}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    const std::string hint = reply["_hint"];
    EXPECT_NE(hint.find(c.hint_start), std::string::npos) << hint;
    std::string refusal;
    for (const json& f : reply["findings"])
      if (f["rule"] == "tool_refuses_file") {
        EXPECT_EQ(f["name"], c.file);
        EXPECT_EQ(f["kind"], "library");
        refusal = f["detail"];
      }
    EXPECT_EQ(refusal, c.refusal);
    if (!c.ok) { EXPECT_EQ(reply["ok"], false); }
  }

  // A derived symbol whose parent is missing: KiCad refuses the file and our
  // symbol reader lists the symbol as unread.
  const fs::path orphan = tmp.path / "orphan.kicad_sym";
  trelvo_test::write_file(orphan, stock.substr(0, close) + "\t(symbol \"Orphan\"\n\t\t(extends \"No_Such_Parent\")\n\t)\n)\n");
  const json reply = call("kicad_lint_library", {{"libraryPath", orphan.string()}});
  ASSERT_EQ(reply["unread"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["unread"][0]["name"], orphan.string() + ":Orphan");
  EXPECT_EQ(reply["unread"][0]["error"], "the symbol reader could not take it");
  EXPECT_EQ(reply["ok"], false);
}

// KiCad's demo libraries: the demo symbol library loads in KiCad 10 with the
// symbols our scan counts, and every demo footprint folder is near-silent:
// each finding that remains is one the file really shows.
TEST_F(LibraryLintVerb, DemoLibrariesAreNearSilentAndEachFindingIsReal) {
  const json sym = call("kicad_lint_library", {{"libraryPath", (kLintVerbDemoLib / "complex_hierarchy.kicad_sym").string()}});
  ASSERT_EQ(sym["success"], true) << sym.dump();
  EXPECT_EQ(sym["kicadParser"]["ok"], true);
  EXPECT_EQ(sym["kicadParser"]["symbols"].size(), sym["data"]["summary"]["symbolCount"]);
  EXPECT_EQ(sym["data"]["symbols"][0]["formatAge"], "KiCad 9");
  // The only errors: two transistors link "TO92-CBE" without a library
  // nickname, which no footprint table can resolve. The demo's generic
  // symbols link no footprint (warnings) and carry no part number (infos).
  std::set<std::pair<std::string, std::string>> errors;
  for (const json& f : sym["findings"]) {
    if (f["severity"] == "error") errors.insert(std::pair{f["name"].get<std::string>(), f["rule"].get<std::string>()});
    else EXPECT_TRUE(f["rule"] == "no_footprint" || f["rule"] == "no_part_number") << f.dump();
  }
  EXPECT_EQ(errors, (std::set<std::pair<std::string, std::string>>{{"MPSA42", "footprint_not_found"},
                                                                   {"MPSA92", "footprint_not_found"}}));

  std::size_t folders = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(trelvo_test::kDemos9)) {
    if (e.path().extension() != ".pretty" || e.path().string().find("vme-wren") != std::string::npos) continue;
    ++folders;
    SCOPED_TRACE(e.path().string());
    const json reply = call("kicad_lint_library", {{"libraryPath", e.path().string()}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    std::map<std::string, json> records;  // by footprint name, read by our footprint reader
    for (const json& r : reply["data"]["footprints"]) {
      if (r.contains("_error")) continue;
      kcore::Result<json> record = kcore::read_footprint_file(trelvo_test::read_file(r["path"].get<std::string>()));
      ASSERT_TRUE(record);
      records[r["name"].get<std::string>()] = *record;
    }
    for (const json& f : reply["findings"]) {
      const json& fp = records[f["name"].get<std::string>()];
      const std::string rule = f["rule"];
      // Artwork (logos, masks, a QR code, a placeholder) has no pads and
      // usually no courtyard: no_pads is the only error the demos raise.
      if (f["severity"] == "error") {
        EXPECT_EQ(rule, "no_pads") << f.dump();
        EXPECT_TRUE(fp["pads"].empty()) << f.dump();
      } else if (rule == "duplicate_pad_number") {
        // Mounting lugs and shield tabs that share one number.
        const std::string number = f["detail"].get<std::string>().substr(11, f["detail"].get<std::string>().find(" is on") - 11);
        std::size_t same = 0;
        for (const json& pad : fp["pads"]) same += pad["number"] == number;
        EXPECT_GE(same, 2u) << f.dump();
      } else if (rule == "no_courtyard") {
        EXPECT_TRUE(fp["courtyard"].is_null()) << f.dump();
      } else if (rule == "unnumbered_pad") {
        bool blank = false;
        for (const json& pad : fp["pads"]) blank = blank || pad["number"] == "" || pad["number"].is_null();
        EXPECT_TRUE(blank) << f.dump();
      } else {
        EXPECT_EQ(f["severity"], "info") << f.dump();
      }
    }
    // One demo footprint really is cut: it is the only unread file.
    for (const json& u : reply["unread"])
      EXPECT_TRUE(u["name"].get<std::string>().ends_with("CONN-SMD_5P-P0.50_HCTL_HC-FPC-05-09-5RLTAG.kicad_mod")) << u.dump();
  }
  EXPECT_GE(folders, 15u);
}

// A symbol library alone: the footprints it links are read from the .pretty
// folder beside it, or through the global footprint table, for the
// pin-to-pad rules, and their own findings dropped.
TEST_F(LibraryLintVerb, LinkedFootprintsServeThePinToPadRulesOnly) {
  trelvo_test::TempDir tmp("zelk-liblint-verb-");
  FootprintParts bare;
  bare.descr.clear();  // a finding of the footprint's own, which must not show
  fs::create_directories(tmp.path / "Near.pretty");
  trelvo_test::write_file(tmp.path / "Near.pretty" / "Two.kicad_mod", footprint_text("Two", bare));
  SymbolParts three;
  three.pins = {"1", "2", "3"};
  three.footprint = "Near:Two";
  SymbolParts unknown;
  unknown.footprint = "Far:Away";
  // A library only the server's global footprint table knows.
  fs::create_directories(tmp.path / "elsewhere" / "Tabled.pretty");
  trelvo_test::write_file(tmp.path / "elsewhere" / "Tabled.pretty" / "One.kicad_mod", footprint_text("One", bare));
  const fs::path table = server_->home() / ".config" / "kicad" / "10.0" / "fp-lib-table";
  fs::create_directories(table.parent_path());
  trelvo_test::write_file(table, "(fp_lib_table\n  (version 7)\n  (lib (name \"Tabled\")(type \"KiCad\")(uri \"" +
                                     (tmp.path / "elsewhere" / "Tabled.pretty").string() + "\")(options \"\")(descr \"\"))\n)\n");
  SymbolParts tabled;
  tabled.footprint = "Tabled:One";
  trelvo_test::write_file(tmp.path / "Parts.kicad_sym", "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"zelk_fixture\")\n" +
                                                            symbol_text("Three", three) + symbol_text("Lost", unknown) +
                                                            symbol_text("Listed", tabled) + ")\n");
  const json reply = call("kicad_lint_library", {{"libraryPath", (tmp.path / "Parts.kicad_sym").string()}});
  fs::remove(table);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["footprintsReferenced"], json::array({"Near:Two", "Tabled:One"}));
  EXPECT_EQ(name_rules(reply["findings"]), (std::set<std::pair<std::string, std::string>>{
                                               {"Three", "pin_without_pad"}, {"Lost", "footprint_not_found"}}));
  EXPECT_EQ(reply["checked"], 3) << "the linked footprints are not counted as checked";
  EXPECT_EQ(reply["errors"], 2);
}

TEST_F(LibraryLintVerb, BadInputIsRefusedWithItsReason) {
  trelvo_test::TempDir tmp("zelk-liblint-verb-");
  trelvo_test::write_file(tmp.path / "notes.txt", "x");
  fs::create_directories(tmp.path / "Empty.pretty");
  struct Case {
    json args;
    const char* code;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "missing_arg", "libraryPath is required"},
      {{{"libraryPath", "  "}}, "missing_arg", "libraryPath is required"},
      {{{"libraryPath", (tmp.path / "none.kicad_sym").string()}}, "bad_input",
       "path not found: " + (tmp.path / "none.kicad_sym").string()},
      // A relative path is refused before anything looks at it: never an option of kicad-cli.
      {{{"libraryPath", "-o.kicad_sym"}}, "bad_args", "libraryPath must be an absolute path, not \"-o.kicad_sym\""},
      {{{"filePath", (tmp.path / "notes.txt").string()}}, "bad_input", "unsupported file extension: .txt"},
      {{{"libraryPath", (tmp.path / "Empty.pretty").string()}}, "bad_input",
       "directory contains no .kicad_sym or .kicad_mod files: " + (tmp.path / "Empty.pretty").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call("kicad_lint_library", c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code);
    if (std::string(c.code) == "bad_input") EXPECT_EQ(reply["error"], c.error);
    else EXPECT_EQ(reply["error"], c.error);
    EXPECT_FALSE(reply["_hint"].get<std::string>().empty());
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
}

// ---- a stand-in kicad-cli ----

// Says it is KiCad 10, so the server picks it first; a DRC or ERC run exits 0
// without writing its report; a symbol plot dies by a signal.
struct StandInServer {
  static fs::path folder() {
    static const fs::path dir = [] {
      fs::path d = fs::temp_directory_path() / ("zelk-standin-cli-" + std::to_string(::getpid()));
      fs::create_directories(d);
      trelvo_test::write_file(d / "kicad-cli",
                              "#!/bin/sh\ncase \"$1\" in\n  version) echo 10.0.6 ;;\n  pcb|sch) exit 0 ;;\n"
                              "  sym) kill -9 $$ ;;\nesac\nexit 0\n");
      fs::permissions(d / "kicad-cli", fs::perms::owner_all);
      return d;
    }();
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions().with_env("PATH", folder().string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

class LintStandInCli : public trelvo_test::SharedServerTest<StandInServer> {
 protected:
  static void TearDownTestSuite() {
    SharedServerTest<StandInServer>::TearDownTestSuite();
    fs::remove_all(StandInServer::folder());
  }
};

// kicad-cli ending well without a report is no clean bill: the verdict is
// neither a pass nor a refusal. A plot run that dies is no refusal either.
TEST_F(LintStandInCli, NoReportAndNoAnswerAreNeverAVerdict) {
  trelvo_test::TempDir tmp("zelk-standin-");
  trelvo_test::copy_project(kLintVerbDemoLib, tmp.path / "demo");
  for (const auto& [verb, file] : {std::pair{"kicad_lint_board", "complex_hierarchy.kicad_pcb"},
                                  std::pair{"kicad_lint_schematic", "complex_hierarchy.kicad_sch"}}) {
    SCOPED_TRACE(verb);
    const json reply = call(verb, {{"filePath", (tmp.path / "demo" / file).string()}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["reportMissing"], true);
    EXPECT_EQ(reply["data"]["summary"]["total"], 0);
    const std::string hint = reply["_hint"];
    EXPECT_TRUE(hint.starts_with("KiCad produced no report")) << hint;
    EXPECT_EQ(hint.find("\xE2\x9C\x85"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("DRC clean"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("ERC clean"), std::string::npos) << hint;
  }
  const json lib = call("kicad_lint_library", {{"libraryPath", (tmp.path / "demo" / "complex_hierarchy.kicad_sym").string()}});
  ASSERT_EQ(lib["success"], true) << lib.dump();
  EXPECT_EQ(lib["kicadParser"]["available"], true);
  EXPECT_TRUE(lib["kicadParser"]["ok"].is_null()) << lib["kicadParser"].dump();
  for (const json& f : lib["findings"]) EXPECT_NE(f["rule"], "tool_refuses_file");
  EXPECT_NE(lib["_hint"].get<std::string>().find("KiCad's verdict is unavailable for 1 symbol file(s)"), std::string::npos)
      << lib["_hint"];
  EXPECT_EQ(lib["_hint"].get<std::string>().find("KICAD REFUSES"), std::string::npos);
}

}  // namespace
