// The board-to-netlist comparison and the text update on small boards of our
// own: the matching rules, the pad-net splice and the row of added parts.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/pcb_sync/board_sync.h"
#include "kicad-core/schematic/netlist.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A part with two pads on a board that names its nets.
std::string sync_part(const std::string& ref, const std::string& value, const std::string& net1,
                      const std::string& extra = "") {
  auto net = [](const std::string& n) { return n.empty() ? std::string() : "\n\t\t\t(net \"" + n + "\")"; };
  return "\t(footprint \"Lib:R\"\n\t\t(layer \"F.Cu\")\n\t\t(uuid \"u-" + ref + "\")\n\t\t(at 5 5)\n\t\t(property \"Reference\" \"" +
         ref + "\")\n\t\t(property \"Value\" \"" + value + "\")" + extra + "\n\t\t(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\")" +
         net(net1) + "\n\t\t\t(uuid \"p1-" + ref + "\")\n\t\t)\n\t\t(pad \"10\" smd rect (at 2 0) (size 1 1) (layers \"F.Cu\"))\n\t)\n";
}

kcore::Pcb sync_board(const std::string& text) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "board");
  EXPECT_TRUE(pcb) << text;
  return pcb ? std::move(*pcb) : kcore::Pcb{};
}

kcore::KicadNetlist sync_netlist() {
  kcore::KicadNetlist n;
  n.components = {{.ref = "R1", .value = "1k", .footprint = "Lib:R", .tstamps = "aa", .sheetpath = "/"},
                  {.ref = "R2", .value = "2k", .footprint = "", .tstamps = "", .sheetpath = "/s1/"},
                  {.ref = "R3", .value = "3k", .footprint = "Lib:R", .tstamps = "cc", .sheetpath = "/s1"}};
  n.nets = {{.name = "/A{x", .nodes = {{.ref = "R1", .pin = "1"}}},
            {.name = "unconnected-(R2-Pad1)", .nodes = {{.ref = "R2", .pin = "1"}}},
            {.name = "/B", .nodes = {{.ref = "R3", .pin = "1"}}},
            {.name = "/C", .nodes = {{.ref = "R3", .pin = "1"}}}};  // the later net wins
  return n;
}

TEST(PcbSyncCompare, MatchingRulesOfTheComparison) {
  // R1: value changed, net written with KiCad's escape (no change), path missing.
  // R2: no footprint id on the sheet, no uuid; its pad has no net (the netlist's is unconnected-).
  // R3: missing from the board. X1: extra; H1: board only; R1 twice, the second
  // with another value: values compare against the later one, both pads count.
  const std::string board = "(kicad_pcb\n" + sync_part("R1", "9k", "/A{brace}x") +
                            sync_part("R2", "2k", "") + sync_part("X1", "x", "") +
                            sync_part("H1", "h", "", "\n\t\t(attr smd board_only)") + ")\n";
  const json plan = kcore::compare_schematic_to_board(sync_board(board), sync_netlist());
  EXPECT_EQ(plan["changedValues"], json::parse(R"([{"ref":"R1","from":"9k","to":"1k"}])"));
  EXPECT_EQ(plan["relinks"], json::parse(R"([{"ref":"R1","from":null,"to":"/aa"}])"));
  EXPECT_EQ(plan["padNetChanges"], json::array());
  EXPECT_EQ(plan["missingFootprints"], json::parse(R"([{"ref":"R3","value":"3k","footprint":"Lib:R"}])"));
  EXPECT_EQ(plan["extraFootprints"], json::parse(R"([{"ref":"X1","value":"x","footprint":"Lib:R"}])"));
  EXPECT_EQ(plan["boardOnlyFootprints"], json({"H1"}));
  EXPECT_EQ(plan["changeCount"], 4);

  const std::string twice = "(kicad_pcb\n" + sync_part("R1", "1k", "/B") + sync_part("R1", "1k", "/A{x") + ")\n";
  const json dup = kcore::compare_schematic_to_board(sync_board(twice), sync_netlist());
  EXPECT_EQ(dup["duplicateFootprints"], json({"R1"}));
  EXPECT_EQ(dup["padNetChanges"], json::parse(R"([{"pad":"R1.1","from":"/B","to":"/A{x"}])"));

  kcore::NetlistComponent units{.ref = "U1", .tstamps = "u1 u2", .sheetpath = "/s/"};
  EXPECT_EQ(kcore::expected_symbol_path(units), "/s/u1");
  EXPECT_EQ(kcore::ExpectedPadNets(sync_netlist().nets).find("R3", "1"), "/C");
}

TEST(PcbSyncUpdate, PadNetSplices) {
  const std::string fp = sync_part("R1", "1k", "/Old");
  struct Case {
    const char* name;
    std::string pad;
    std::optional<std::string> net;
    bool by_name;
    std::string want_in, want_out;
  };
  const std::unordered_map<std::string, long long> table = {{"/N", 7}};
  const std::vector<Case> cases = {
      {"replaced", "1", "/N", true, "(net \"/N\")\n\t\t\t(uuid \"p1-R1\")", "/Old"},
      {"numbered", "1", "/N", false, "(net 7 \"/N\")", "/Old"},
      {"not in table", "1", "/Q", false, "(net 0 \"/Q\")", "/Old"},
      {"removed with its line", "1", std::nullopt, true, "(layers \"F.Cu\")\n\t\t\t(uuid \"p1-R1\")", "(net"},
      {"no uuid: before the close", "10", "/N", true, "(layers \"F.Cu\") (net \"/N\"))", "(net \"/N\")\n"},
      {"pad 1 is not pad 10", "1", "/N", true, "(size 1 1) (layers \"F.Cu\"))\n\t)", "(layers \"F.Cu\") (net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = kcore::set_pad_nets_text(fp, c.pad, c.net, c.by_name, &table);
    EXPECT_NE(out.find(c.want_in), std::string::npos) << out;
    EXPECT_EQ(out.find(c.want_out), std::string::npos) << out;
  }
}

// A library footprint made into a placed board footprint's text: the exact
// text (its own uuid kept, every other one new), and each refusal in its turn.
TEST(PcbSyncUpdate, FootprintInstanceTexts) {
  const std::string lib =
      "(footprint \"R\" (version 20240108) (generator \"pcbnew\") (layer \"F.Cu\") (uuid \"aaaa\")\n"
      "\t(property \"Reference\" \"REF**\" (at 0 -1 0) (layer \"F.SilkS\") (uuid \"bbbb\"))\n"
      "\t(property \"Value\" \"R\" (at 0 1 0) (layer \"F.Fab\") (uuid \"cccc\"))\n"
      "\t(pad \"1\" smd rect (at -1 0) (size 1 1) (layers \"F.Cu\") (uuid \"dddd\"))\n"
      "\t(pad \"2\" smd rect (at 1 0 270) (size 1 1) (layers \"F.Cu\")))\n";
  const std::string module =
      "(module R_old (layer F.Cu) (tedit 5E0000)\n"
      "  (fp_text reference REF** (at 0 -1) (layer F.SilkS) (effects (font (size 1 1) (thickness 0.15))))\n"
      "  (fp_text value R_old (at 0 1) (layer F.Fab) (effects (font (size 1 1) (thickness 0.15))))\n"
      "  (pad 1 smd rect (at 0 0) (size 1 1) (layers F.Cu)))\n";
  auto instance = [](std::string text, std::string layer, double rotation) {
    kcore::FootprintInstance f;
    f.libraryText = std::move(text);
    f.libId = "lib:R";
    f.reference = "R7";
    f.value = "10k";
    f.x = 10;
    f.y = 20;
    f.rotation = rotation;
    f.layer = std::move(layer);
    f.uuid = "u-1";
    f.path = "/a/b";
    f.padNet = [](std::string_view pad) { return pad == "1" ? std::optional<std::string>("GND") : std::nullopt; };
    f.netsByName = true;
    return f;
  };
  struct Case {
    const char* why;
    kcore::FootprintInstance in;
    const char* want;  // the text with every uuid but the first read as U, or "code: message"
  };
  const std::vector<Case> cases = {
      {"turned 90 degrees: pads and fields turn, pad 1 takes its net before its uuid", instance(lib, "F.Cu", 90),
       "\t(footprint \"lib:R\"\n\t\t(layer \"F.Cu\")\n\t\t(uuid \"u-1\")\n\t\t(at 10 20 90)\n\t\t(path \"/a/b\")\n"
       "\t\t(property \"Reference\" \"R7\" (at 0 -1 90) (layer \"F.SilkS\") (uuid \"U\"))\n"
       "\t\t(property \"Value\" \"10k\" (at 0 1 90) (layer \"F.Fab\") (uuid \"U\"))\n"
       "\t\t(pad \"1\" smd rect (at -1 0 90) (size 1 1) (layers \"F.Cu\") (net \"GND\")\n\t\t\t(uuid \"U\"))\n"
       "\t\t(pad \"2\" smd rect (at 1 0 0) (size 1 1) (layers \"F.Cu\"))\n\t)"},
      {"the older file form keeps its fp_text fields and becomes a footprint", instance(module, "F.Cu", 0),
       "\t(footprint \"lib:R\"\n\t\t(layer F.Cu)\n\t\t(uuid \"u-1\")\n\t\t(at 10 20)\n\t\t(path \"/a/b\")\n"
       "\t\t(fp_text reference \"R7\" (at 0 -1) (layer F.SilkS) (effects (font (size 1 1) (thickness 0.15))))\n"
       "\t\t(fp_text value \"10k\" (at 0 1) (layer F.Fab) (effects (font (size 1 1) (thickness 0.15))))\n"
       "\t\t(pad 1 smd rect (at 0 0) (size 1 1) (layers F.Cu) (net \"GND\"))\n\t)"},
      {"not a footprint", instance("(kicad_pcb (version 1))", "F.Cu", 0),
       "library_unreadable: lib:R: not a .kicad_mod footprint"},
      {"the back side", instance(lib, "B.Cu", 0),
       "back_side_not_supported: footprints are added on the front; flip them in KiCad afterwards"},
      {"a library text the board reader refuses",
       instance("(footprint \"R\" (layer \"F.Cu\") (fp_poly " + std::string(500, '(') + std::string(501, ')') + ")",
                "F.Cu", 0),
       "library_unparsable: lib:R: "},
      {"a second Reference the first one's edit leaves standing",
       instance("(footprint \"R\" (layer \"F.Cu\") (property \"Reference\" \"A\") (property \"Reference\" \"B\"))", "F.Cu", 0),
       "reference_not_set: lib:R: the footprint reads as B after setting its reference to R7"},
  };
  const std::regex later_uuid(R"rx(\(uuid "(?!u-1")[^"]*"\))rx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::Result<std::string> out = kcore::footprint_instance_text(c.in);
    if (!out) {
      const std::string got = out.error().code + ": " + out.error().message;
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      continue;
    }
    EXPECT_EQ(std::regex_replace(*out, later_uuid, "(uuid \"U\")"), c.want);
    std::set<std::string> ids;
    for (std::sregex_iterator it(out->begin(), out->end(), later_uuid), end; it != end; ++it) ids.insert(it->str());
    EXPECT_EQ(ids.count("(uuid \"bbbb\")") + ids.count("(uuid \"cccc\")") + ids.count("(uuid \"dddd\")"), 0u);
  }
  // A field found nowhere is added before the first graphic or pad.
  const std::string bare = "(footprint \"X\"\n\t\t(layer \"F.Cu\")\n\t\t(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\"))\n\t)";
  const std::string valued = kcore::set_footprint_field_text(bare, "Value", "1k");
  EXPECT_TRUE(std::regex_search(valued, std::regex(R"rx(\n\t\t\n\(property "Value" "1k" \(at 0 0 0\) \(layer "F\.Fab"\) \(uuid "[0-9a-f-]{36}"\) \(effects \(font \(size 1 1\) \(thickness 0\.15\)\)\)\)\n\t\t\(pad "1")rx")))
      << valued;
}

// A replaced front footprint keeps what the board holds of it beyond its
// library's text (its lock, DNP and a field the library lacks); a back one is
// not replaced and says why, while its value is still set.
TEST(PcbSyncUpdate, ReplacedFootprintsKeepTheirBoardStateAndBackOnesAreListed) {
  trelvo_test::TempDir dir("zelk-pcb-sync-swap-");
  fs::create_directories(dir.path / "t.pretty");
  trelvo_test::write_file(dir.path / "t.pretty" / "New.kicad_mod",
                          "(footprint \"New\"\n\t(layer \"F.Cu\")\n\t(property \"Reference\" \"REF**\")\n"
                          "\t(property \"Value\" \"v\")\n\t(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\"))\n)\n");
  trelvo_test::write_file(dir.path / "fp-lib-table",
                          "(fp_lib_table (version 7) (lib (name \"T\")(type \"KiCad\")(uri \"${KIPRJMOD}/t.pretty\")(options \"\")(descr \"\")))\n");
  std::string back = sync_part("R2", "2k", "");
  back.replace(back.find("(layer \"F.Cu\")"), 14, "(layer \"B.Cu\")");
  const std::string board = "(kicad_pcb\n\t(version 20241229)\n" +
                            sync_part("R1", "1k", "", "\n\t\t(property \"MPN\" \"RC0603\")\n\t\t(attr smd dnp)\n\t\t(locked yes)") +
                            back + ")\n";
  kcore::KicadNetlist netlist;
  netlist.components = {{.ref = "R1", .value = "1k", .footprint = "T:New", .tstamps = "a1", .sheetpath = "/"},
                        {.ref = "R2", .value = "22k", .footprint = "T:New", .tstamps = "a2", .sheetpath = "/"}};
  const kcore::KicadPaths paths = kcore::kicad_path_context(std::nullopt);
  const kcore::FootprintLibraryLookup libraries(paths, dir.path / "b.kicad_pcb");
  kcore::Result<kcore::SchematicUpdate> update = kcore::apply_schematic_update(board, sync_board(board), netlist, {}, libraries);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->report["footprintsReplaced"], json::parse(R"([{"ref":"R1","from":"Lib:R","to":"T:New"}])"));
  EXPECT_EQ(update->report["notApplied"],
            json::parse(R"([{"ref":"R2","change":"footprint","to":"T:New","reason":"footprints are added on the front; flip them in KiCad afterwards"}])"));
  EXPECT_EQ(update->report["valuesUpdated"], json::parse(R"([{"ref":"R2","from":"2k","to":"22k"}])"));
  const kcore::Pcb after = sync_board(update->text);
  ASSERT_EQ(after.footprints.size(), 2u);
  EXPECT_EQ(after.footprints[0].lib_id, "T:New");
  EXPECT_EQ(after.footprints[0].uuid, "u-R1");
  EXPECT_TRUE(after.footprints[0].locked);
  EXPECT_NE(after.footprints[0].attributes.end(),
            std::find(after.footprints[0].attributes.begin(), after.footprints[0].attributes.end(), "dnp"));
  EXPECT_NE(update->text.find("(property \"MPN\" \"RC0603\")"), std::string::npos);
  EXPECT_EQ(after.footprints[1].lib_id, "Lib:R");
  EXPECT_EQ(after.footprints[1].value, "22k");
}

TEST(PcbSyncUpdate, MissingPartsLineUpBelowTheOutlineAndNetsAreDeclared) {
  trelvo_test::TempDir dir("zelk-pcb-sync-core-");
  const fs::path lib = dir.path / "t.pretty";
  fs::create_directories(lib);
  // Courtyards 2, 4 and 1 mm wide, 1 mm high.
  for (const auto& [name, w] : std::vector<std::pair<std::string, double>>{{"W2", 2}, {"W4", 4}, {"W1", 1}}) {
    const std::string h = std::to_string(w / 2);
    trelvo_test::write_file(lib / (name + ".kicad_mod"),
                            "(footprint \"" + name + "\"\n\t(layer \"F.Cu\")\n\t(property \"Reference\" \"REF**\")\n"
                            "\t(property \"Value\" \"v\")\n\t(fp_rect (start -" + h + " -0.5) (end " + h +
                                " 0.5) (layer \"F.CrtYd\"))\n"
                                "\t(fp_line (start -" + h + " -0.5) (end " + h + " -0.5) (layer \"F.CrtYd\"))\n"
                                "\t(fp_line (start " + h + " 0.5) (end -" + h + " 0.5) (layer \"F.CrtYd\"))\n"
                                "\t(pad \"1\" smd rect (at 0 0) (size 0.5 0.5) (layers \"F.Cu\"))\n)\n");
  }
  trelvo_test::write_file(dir.path / "fp-lib-table",
                          "(fp_lib_table (version 7) (lib (name \"T\")(type \"KiCad\")(uri \"${KIPRJMOD}/t.pretty\")(options \"\")(descr \"\")))\n");
  const std::string board = "(kicad_pcb\n\t(version 20241229)\n\t(net 0 \"\")\n\t(net 4 \"/A\")\n" +
                            std::string("\t(gr_rect (start 10 20) (end 60 50) (layer \"Edge.Cuts\"))\n") + ")\n";
  kcore::KicadNetlist netlist;
  netlist.components = {{.ref = "A1", .value = "a", .footprint = "T:W2", .tstamps = "t1", .sheetpath = "/"},
                        {.ref = "A2", .value = "b", .footprint = "T:W4", .tstamps = "t2", .sheetpath = "/"},
                        {.ref = "A3", .value = "c", .footprint = "T:W1", .tstamps = "t3", .sheetpath = "/"},
                        {.ref = "A4", .value = "d", .footprint = "T:Nope", .tstamps = "t4", .sheetpath = "/"}};
  netlist.nets = {{.name = "/A", .nodes = {{.ref = "A1", .pin = "1"}}}, {.name = "/B", .nodes = {{.ref = "A2", .pin = "1"}}}};
  const kcore::KicadPaths paths = kcore::kicad_path_context(std::nullopt);
  const kcore::FootprintLibraryLookup libraries(paths, dir.path / "b.kicad_pcb");
  const kcore::Pcb pcb = sync_board(board);
  kcore::Result<kcore::SchematicUpdate> update = kcore::apply_schematic_update(board, pcb, netlist, {}, libraries);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->report["netsDeclared"], json({"/B"}));
  EXPECT_NE(update->text.find("(net 4 \"/A\")\n\t(net 5 \"/B\")"), std::string::npos) << update->text;
  ASSERT_EQ(update->report["notApplied"].size(), 1u);
  EXPECT_EQ(update->report["notApplied"][0]["ref"], "A4");
  const kcore::Pcb after = sync_board(update->text);
  ASSERT_EQ(after.footprints.size(), 3u);
  const double left[] = {10, 13, 18};
  for (std::size_t i = 0; i < 3; ++i) {
    const kcore::PcbFootprint& fp = after.footprints[i];
    const double half = (i == 0 ? 2 : i == 1 ? 4 : 1) / 2.0;
    EXPECT_NEAR(fp.at->x - half, left[i], 1e-6) << fp.reference;
    EXPECT_NEAR(fp.at->y - 0.5, 55, 1e-6) << fp.reference;
    EXPECT_EQ(fp.path, "/t" + std::to_string(i + 1));
  }
  EXPECT_EQ(after.footprints[0].pads[0].net_name, "/A");
  EXPECT_EQ(after.footprints[1].pads[0].net_name, "/B");
  EXPECT_EQ(after.footprints[1].value, "b");

  // A numbered board without a net table cannot take a new net.
  const std::string bare = "(kicad_pcb\n\t(version 20241229)\n" + sync_part("A1", "a", "") + ")\n";
  std::string numbered = bare;
  numbered.replace(numbered.find("(pad \"10\""), 0, "(pad \"9\" smd rect (at 4 0) (size 1 1) (layers \"F.Cu\") (net 3 \"/Z\"))\n\t\t");
  kcore::Result<kcore::SchematicUpdate> refused =
      kcore::apply_schematic_update(numbered, sync_board(numbered), netlist, {}, libraries);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "board_unparsable");
}

}  // namespace
