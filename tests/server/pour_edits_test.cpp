// Pours on board texts: the poured copper and settings we read, the settings
// edits asked through the verb's own argument reader, and zone definitions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/pour_edits.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/reason_words.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

using nlohmann::json;

namespace {

std::string pours_board() { return trelvo_test::read_file(trelvo_test::fixtures_dir() / "board_edit" / "pours.kicad_pcb"); }

kcore::Result<kcore::BoardEditResult> pour_edit(const std::string& text, const json& args) {
  kcore::Result<kcore::EditPoursRequest> request = trelvo::edit_pours_request(args);
  if (!request) return request.error();
  return kcore::edit_pours(text, *request);
}

// The zone list with that uuid in a board text.
std::string zone_text(const std::string& board, const std::string& uuid) {
  const std::size_t at = board.find("(uuid \"" + uuid + "\")");
  if (at == std::string::npos) return {};
  return trelvo_test::list_text_at(board, board.rfind("(zone", at));
}

json record_of(std::string_view zone) {
  auto doc = kcore::parse_span_tree(zone);
  EXPECT_TRUE(doc) << zone;
  return doc ? kcore::pour_zone_json(*doc) : json();
}

constexpr const char* kB = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kF = "aaaaaaaa-0000-0000-0000-000000000002";
constexpr const char* kV = "aaaaaaaa-0000-0000-0000-000000000003";
constexpr const char* kAll = "aaaaaaaa-0000-0000-0000-000000000004";

}  // namespace

TEST(PourState, ZonesPerLayerWithTheirPouredCopper) {
  auto state = kcore::pour_state(pours_board(), true, false);
  ASSERT_TRUE(state) << state.error().message;
  const json& zones = (*state)["zones"];
  struct Row {
    int index;
    const char* layer;
    const char* net;
    double filled;
    int islands;
  };
  // F&B.Cu and *.Cu give one record per copper layer; the keepout gives none.
  static constexpr Row kRows[] = {{0, "B.Cu", "GND", 64, 1},   {1, "F.Cu", "GND", 0, 0},
                                  {2, "F.Cu", "VCC", 6.5, 3},  {3, "B.Cu", "VCC", 0, 0},
                                  {4, "F.Cu", "VCC", 0, 0},    {5, "In1.Cu", "VCC", 0, 0},
                                  {6, "In2.Cu", "VCC", 0, 0},  {7, "B.Cu", "VCC", 0, 0}};
  ASSERT_EQ(zones.size(), std::size(kRows)) << zones.dump();
  for (const Row& r : kRows) {
    const json& z = zones[static_cast<std::size_t>(r.index)];
    SCOPED_TRACE(z.dump());
    EXPECT_EQ(z["pourIndex"], r.index);
    EXPECT_EQ(z["layer"], r.layer);
    EXPECT_EQ(z["net"], r.net);
    EXPECT_DOUBLE_EQ(z["filledMm2"].get<double>(), r.filled);
    EXPECT_EQ(z["islands"], r.islands);
    EXPECT_EQ(z["filled"], r.islands > 0);
    EXPECT_FALSE(z.contains("outline"));
  }
  EXPECT_EQ(zones[1]["name"], "top");
  EXPECT_TRUE(zones[0]["name"].is_null());
  EXPECT_EQ(zones[2]["priority"], 2);
  EXPECT_EQ(zones[2]["id"], kV);
  EXPECT_EQ((*state)["filledAreaByLayerMm2"],
            (json{{"B.Cu", 64.0}, {"F.Cu", 6.5}, {"In1.Cu", 0.0}, {"In2.Cu", 0.0}}));
  EXPECT_EQ((*state)["unfilled"].size(), 6u);
  EXPECT_EQ((*state)["unfilled"][0], (json{{"net", "GND"}, {"name", "top"}, {"layer", "F.Cu"}, {"pourIndex", 1}}));
  EXPECT_EQ((*state)["revision"].get<std::string>().size(), 16u);

  // The standard frame differs only in the sign of y.
  auto kicad = kcore::pour_state(pours_board(), true, true);
  auto standard = kcore::pour_state(pours_board(), false, true);
  ASSERT_TRUE(kicad && standard);
  EXPECT_EQ((*kicad)["zones"][0]["outline"][2], json::array({10.0, 10.0}));
  EXPECT_EQ((*standard)["zones"][0]["outline"][2], json::array({10.0, -10.0}));
  EXPECT_EQ((*kicad)["zones"][0]["fills"][0]["fractured"], true);
  EXPECT_EQ((*standard)["zones"][0]["filledMm2"], (*kicad)["zones"][0]["filledMm2"]);

  auto bad = kcore::pour_state("(kicad_sch (version 1))", true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "board_unparsable");
}

TEST(PourZoneRecord, SettingsReadFromTheZoneText) {
  struct Case {
    const char* zone;
    json want;  // the keys it must hold
  };
  const Case kCases[] = {
      {"(zone (net 1) (net_name \"GND\") (layer \"B.Cu\") (connect_pads (clearance 0.3)))",
       {{"net", "GND"}, {"layers", {"B.Cu"}}, {"connection", "thermal"}, {"clearanceMm", 0.3},
        {"thermals", {{"on", true}, {"spokeMm", nullptr}, {"gapMm", nullptr}}}, {"id", nullptr}}},
      {"(zone (net \"VCC\") (layers \"F.Cu\" \"B.Cu\") (connect_pads yes (clearance 0.2)) (uuid \"u\"))",
       {{"net", "VCC"}, {"layers", {"F.Cu", "B.Cu"}}, {"connection", "solid"}, {"id", "u"}}},
      {"(zone (net 3) (connect_pads no (clearance 0.2)) (tstamp \"t\") (priority 7))",
       {{"net", ""}, {"layers", json::array()}, {"connection", "none"}, {"id", "t"}, {"priority", 7}}},
      {"(zone (net 3) (connect_pads thru_hole_only (clearance 0.2)))",
       {{"connection", "reliefsOnThroughHole"}, {"thermals", {{"on", true}, {"spokeMm", nullptr}, {"gapMm", nullptr}}}}},
      {"(zone (fill yes (thermal_gap 0.5) (thermal_bridge_width 0.6) (island_removal_mode 2) (island_area_min 10)))",
       {{"keepIslands", false}, {"islandAreaMinMm2", 10.0},
        {"thermals", {{"on", true}, {"spokeMm", 0.6}, {"gapMm", 0.5}}}, {"minWidthMm", nullptr}}},
      {"(zone (fill (island_removal_mode 1)) (min_thickness 0.25) (priority x))",
       {{"keepIslands", true}, {"minWidthMm", 0.25}, {"priority", 0}, {"name", nullptr}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zone);
    const json got = record_of(c.zone);
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << key << " in " << got.dump();
    if (!c.want.contains("islandAreaMinMm2")) { EXPECT_FALSE(got.contains("islandAreaMinMm2")); }
  }
}

TEST(PourNetNames, QuotedNamesOnly) {
  const std::string text =
      "(kicad_pcb (net 0 \"\") (net 1 \"GND\") (zone (net 3) (net_name \"GND\")) (segment (net \"B\")) "
      "(footprint (pad 1 (net 1 \"GND\"))))";
  auto doc = kcore::parse_span_tree(std::string_view(text));
  ASSERT_TRUE(doc);
  EXPECT_EQ(kcore::collect_net_names(*doc), (std::vector<std::string>{"", "B", "GND"}));
}

TEST(PourEdits, SettingsRewrittenInPlace) {
  const std::string board = pours_board();
  struct Case {
    json args;
    std::vector<std::pair<const char*, const char*>> zones;  // uuid, text the new zone holds
    std::size_t edited;
    const char* why;
  };
  const Case kCases[] = {
      {{{"pours", {{{"net", "GND"}, {"layer", "B.Cu"}, {"clearanceMm", 0.3}}}}},
       {{kB, "(connect_pads (clearance 0.3))"}, {kB, "(net 1)\n\t\t(net_name \"GND\")"}},
       1, "net+layer picks one zone; its net is rewritten unchanged"},
      {{{"pours", {{{"net", "VCC"}, {"layer", "In2.Cu"}, {"minWidthMm", 0.3}}}}},
       {{kAll, "(min_thickness 0.3)"}}, 1, "*.Cu matches an inner layer, F&B.Cu does not"},
      {{{"pours", {{{"net", "VCC"}, {"layer", "B.Cu"}, {"minWidthMm", 0.3}}}}},
       {{kV, "(min_thickness 0.3)"}, {kAll, "(min_thickness 0.3)"}}, 2, "F&B.Cu matches B.Cu"},
      {{{"pours", {{{"id", kB}, {"thermals", {{"on", false}}}}}}},
       {{kB, "(connect_pads yes (clearance 0.5))"}}, 1, "thermals off is a solid connection"},
      {{{"pours", {{{"id", kV}, {"thermals", {{"on", true}, {"gapMm", 0.6}}}}}}},
       {{kV, "(connect_pads thru_hole_only (clearance 0.3))"}, {kV, "(thermal_gap 0.6)"}}, 1,
       "thermals on keeps reliefs on through holes"},
      {{{"pours", {{{"name", "top"}, {"keepIslands", true}}}}},
       {{kF, "(fill (island_removal_mode 1)) (polygon"}}, 1, "a fill child is made before the polygon"},
      {{{"pours", {{{"name", "top"}, {"clearanceMm", 99.9}, {"priority", 999}}}}},
       {{kF, "(connect_pads (clearance 99.9)) (priority 999) (min_thickness 0.25)"}}, 1,
       "connect_pads and priority are made before min_thickness"},
      {{{"pours", {{{"id", kB}, {"clearanceMm", 0}, {"connection", "none"}}}}},
       {{kB, "(connect_pads no (clearance 0))"}}, 1, "0 is a clearance"},
      {{{"pourIndex", 2}, {"net", "GND"}}, {{kV, "(net 1)\n\t\t(net_name \"GND\")"}}, 1,
       "the arguments are the pour; pourIndex finds the zone and net is a change"},
      {{{"pours", {{{"net", "GND"}, {"priority", 3}}}}}, {{kB, "(priority 3)"}, {kF, "(priority 3)"}}, 2,
       "a net selector edits every zone of the net"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto result = pour_edit(board, c.args);
    ASSERT_TRUE(result) << result.error().message;
    const json& rec = result->record_or_empty();
    EXPECT_EQ(rec["count"], c.edited);
    EXPECT_EQ(rec["edited"].size(), c.edited);
    for (const auto& [uuid, want] : c.zones)
      EXPECT_NE(zone_text(result->text, uuid).find(want), std::string::npos) << zone_text(result->text, uuid);
    // Only the edited zones' bytes change.
    std::string restored = result->text;
    for (const json& e : rec["edited"]) {
      const std::string id = e["id"];
      const std::string now = zone_text(restored, id);
      restored.replace(restored.find(now), now.size(), zone_text(board, id));
      EXPECT_EQ(e["after"], record_of(zone_text(result->text, id)));
      EXPECT_EQ(e["before"], record_of(zone_text(board, id)));
    }
    EXPECT_EQ(restored, board);
    EXPECT_EQ(result->deletedIds.size(), result->createdItems.size());
    EXPECT_TRUE(result->copperChanged);
    EXPECT_EQ(result->undoLabel, "Zelk edit " + std::to_string(c.edited) + " pour(s)");
  }
}

TEST(PourEdits, ValuesTheZoneAlreadyHasChangeNothing) {
  const std::string board = pours_board();
  auto result = pour_edit(board, {{"pours", {{{"name", "top"}, {"priority", 0}}, {{"id", kB}, {"minWidthMm", 0.25}}}}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, board);
  EXPECT_TRUE(result->deletedIds.empty());
  const json& edited = result->record_or_empty()["edited"];
  ASSERT_EQ(edited.size(), 2u);
  EXPECT_EQ(edited[1]["entry"], 1);
  EXPECT_EQ(edited[1]["before"], edited[1]["after"]);
}

TEST(PourEdits, NetsByName) {
  // KiCad 10 names nets in each item and has no table.
  const std::string board =
      "(kicad_pcb (version 20260206) (generator \"pcbnew\") (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal))\n"
      "\t(segment (start 0 0) (end 1 0) (width 0.2) (layer \"F.Cu\") (net \"VCC\") (uuid \"s1\"))\n"
      "\t(zone (net \"GND\") (layer \"F.Cu\") (uuid \"z1\") (min_thickness 0.25) (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))\n"
      "\t(zone (layer \"F.Cu\") (uuid \"z2\") (polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))\n)\n";
  auto result = pour_edit(board, {{"pours", {{{"id", "z1"}, {"net", "VCC"}}, {{"id", "z2"}, {"net", "GND"}}}}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(zone_text(result->text, "z1").find("(zone (net \"VCC\") (layer"), std::string::npos);
  EXPECT_NE(zone_text(result->text, "z2").find("(zone (net \"GND\") (layer"), std::string::npos);
}

TEST(PourEdits, RefusalsNameTheFaultAndWriteNothing) {
  const std::string board = pours_board();
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case kCases[] = {
      {json::object(), "invalid_args",
       "pours is required: [{id or net+layer, clearanceMm?, minWidthMm?, thermals?: {on, spokeMm, gapMm}, priority?, "
       "net?, keepIslands?}]"},
      {{{"pours", json::array()}}, "invalid_args",
       "pours is required: [{id or net+layer, clearanceMm?, minWidthMm?, thermals?: {on, spokeMm, gapMm}, priority?, "
       "net?, keepIslands?}]"},
      {{{"pours", {{{"id", kB}, {"priority", nullptr}}}}}, "invalid_args",
       "pour {\"id\":\"aaaaaaaa-0000-0000-0000-000000000001\",\"priority\":null} changes nothing: give one of "
       "clearanceMm, minWidthMm, thermals, connection, priority, net, keepIslands"},
      {{{"pours", {{{"layer", "F.Cu"}, {"priority", 1}}}}}, "invalid_args",
       "each pour needs id (from kicad_pour_state), pourIndex, name, or net with an optional layer"},
      {{{"pours", {{{"pourIndex", 8}, {"priority", 1}}}}}, "pour_not_found", "no pour has pourIndex 8"},
      {{{"pours", {{{"name", "nope"}, {"priority", 1}}}}}, "pour_not_found",
       "no pour matches {\"name\":\"nope\",\"priority\":1}"},
      // The pour is searched for before its values are judged.
      {{{"pours", {{{"name", "nope"}, {"priority", 1000}}}}}, "pour_not_found",
       "no pour matches {\"name\":\"nope\",\"priority\":1000}"},
      {{{"pours", {{{"id", "missing"}, {"priority", 1}}}}}, "pour_not_found",
       "no pour matches {\"id\":\"missing\",\"priority\":1}"},
      {{{"pours", {{{"id", kB}, {"priority", 1000}}}}}, "invalid_args", "priority must be a whole number 0 to 999, not 1000"},
      {{{"pours", {{{"id", kB}, {"priority", 2.5}}}}}, "invalid_args", "priority must be a whole number 0 to 999, not 2.5"},
      {{{"pours", {{{"id", kB}, {"priority", 3.0}}}}}, "invalid_args", "priority must be a whole number 0 to 999, not 3.0"},
      {{{"pours", {{{"id", kB}, {"clearanceMm", 100}}}}}, "invalid_args",
       "clearanceMm must be a distance in mm (0 to 100), not 100"},
      {{{"pours", {{{"id", kB}, {"minWidthMm", -0.1}}}}}, "invalid_args",
       "minWidthMm must be a distance in mm (0 to 100), not -0.1"},
      {{{"pours", {{{"id", kB}, {"thermals", {{"spokeMm", "1"}}}}}}}, "invalid_args",
       "spokeMm must be a distance in mm (0 to 100), not \"1\""},
      {{{"pours", {{{"id", kB}, {"connection", "star"}}}}}, "invalid_args",
       "connection must be thermal, solid, none or reliefsOnThroughHole, not 'star'"},
      {{{"pours", {{{"id", kB}, {"keepIslands", "yes"}}}}}, "invalid_args", "keepIslands is true or false"},
      {{{"pours", {{{"id", kB}, {"net", "AUX"}}}}}, "unknown_net", "the board has no net 'AUX'"},
      {{{"pours", {{{"id", kB}, {"priority", 1}}, {{"net", "GND"}, {"layer", "B.Cu"}, {"priority", 2}}}}},
       "invalid_args", "pour aaaaaaaa-0000-0000-0000-000000000001 is named by two entries; give each pour once"},
      // One pour at a time, in order: an earlier pour's refusal comes before a later pour's own.
      {{{"pours", {{{"net", "NOPE"}, {"clearanceMm", 0.3}}, {{"name", "x"}}}}}, "pour_not_found",
       "no pour matches {\"clearanceMm\":0.3,\"net\":\"NOPE\"}"},
      {{{"pours", {{{"name", "nope"}, {"priority", 1}}, {{"priority", 1}}}}}, "pour_not_found",
       "no pour matches {\"name\":\"nope\",\"priority\":1}"},
      {{{"pours", {{{"pourIndex", 8}, {"priority", 1}}, {{"layer", "F.Cu"}}}}}, "pour_not_found",
       "no pour has pourIndex 8"},
      {{{"pours", {{{"id", kB}, {"priority", 1000}}, {{"priority", 1}}}}}, "invalid_args",
       "priority must be a whole number 0 to 999, not 1000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    auto result = pour_edit(board, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(trelvo::error_message(result.error()), c.message) << "as the agent reads it";
    ASSERT_TRUE(result.error().detail);
    EXPECT_EQ((*result.error().detail)["mutated"], false);
  }
  auto unknown = pour_edit(board, {{"pours", {{{"id", kB}, {"net", "AUX"}}}}});
  EXPECT_EQ((*unknown.error().detail)["nets"], (json{"", "GND", "VCC"}));
  auto none = pour_edit(board, {{"pours", {{{"name", "nope"}, {"priority", 1}}}}});
  EXPECT_EQ((*none.error().detail)["pours"].size(), 4u);
  EXPECT_EQ((*none.error().detail)["pours"][1], (json{{"id", kF}, {"net", "GND"}, {"layers", {"F.Cu"}}, {"name", "top"}}));
}

TEST(PourEdits, KicadNineNetTableOnlyTakesItsOwnNets) {
  // A name the table lacks would be written as net 0, which KiCad 9 loads as no net.
  std::string board = pours_board();
  board.replace(board.find("(gr_text \"AUX\""), 0, "(segment (start 0 0) (end 1 0) (width 0.2) (layer \"F.Cu\") (net_name \"STRAY\") (uuid \"s\"))\n\t");
  auto result = pour_edit(board, {{"pours", {{{"id", kB}, {"net", "STRAY"}}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "unknown_net");
  EXPECT_EQ((*result.error().detail)["nets"], (json{"", "GND", "VCC"}));
  auto vcc = pour_edit(board, {{"pours", {{{"id", kB}, {"net", "VCC"}}}}});
  ASSERT_TRUE(vcc) << vcc.error().message;
  EXPECT_NE(zone_text(vcc->text, kB).find("(net 2)\n\t\t(net_name \"VCC\")"), std::string::npos);
}

TEST(ZoneDefinition, CanonicalWhateverTheOrderAndDefaults) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    const char* why;
  };
  static constexpr Case kCases[] = {
      {"(zone (net 1) (layer \"F.Cu\") (uuid \"a\") (priority 0) (filled_polygon (pts (xy 0 0))))",
       "(zone (layer \"F.Cu\") (net 1) (uuid \"b\"))", true, "uuid, fills, order and priority 0"},
      {"(zone (fill yes (thermal_gap 0.5) (thermal_bridge_width 0.5)))",
       "(zone (fill (thermal_bridge_width 0.5) (thermal_gap 0.5)))", true, "fill yes and order"},
      {"(zone (locked no) (filled_areas_thickness no) (fill (island_removal_mode 0)))", "(zone (fill))", true,
       "defaults"},
      {"(zone (net 3) (net_name \"GND\") (layer \"B.Cu\"))", "(zone (net \"GND\") (layer \"B.Cu\"))", true,
       "a KiCad 9 net code with its name and a KiCad 10 net name"},
      {"(zone (net 3) (net_name \"GND\"))", "(zone (net \"VCC\"))", false, "another net"},
      {"(zone (priority 1))", "(zone)", false, "priority 1 stays"},
      {"(zone (locked yes))", "(zone)", false, "locked stays"},
      {"(zone (tstamp \"t\"))", "(zone)", false, "tstamp stays"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto a = kcore::parse_sexpr_snippet(c.a);
    auto b = kcore::parse_sexpr_snippet(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(kcore::zone_definition_json(*a) == kcore::zone_definition_json(*b), c.same)
        << kcore::zone_definition_json(*a).dump() << " vs " << kcore::zone_definition_json(*b).dump();
  }
  auto fill = kcore::parse_sexpr_snippet("(zone (fill yes (thermal_gap 0.5) (thermal_bridge_width 0.5)))");
  ASSERT_TRUE(fill);
  EXPECT_EQ(kcore::zone_definition_json(*fill),
            json::parse(R"(["zone", ["fill", ["thermal_bridge_width", "0.5"], ["thermal_gap", "0.5"]]])"));

  auto doc = kcore::parse_sexpr_file("(kicad_pcb (net 1 \"A\")\n\t(zone (uuid \"u\") (net 1))\n\t(zone (tstamp \"t\")))");
  ASSERT_TRUE(doc);
  const std::vector<json> entries = kcore::zone_plan_entries(kcore::sexpr_children(doc->root));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], "u");
  EXPECT_EQ(entries[0]["definitionSexpr"], "\n\t(zone (net 1))");
  EXPECT_EQ(entries[1]["id"], "t") << "a zone of an older board is known by its tstamp, as KiCad knows it";
}
