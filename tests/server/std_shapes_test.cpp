#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_paths.h"

using nlohmann::json;
using trelvo::StandardCallOutcome;
using Kind = trelvo::StandardCallOutcome::Kind;

namespace {

struct RewriteCase {
  const char* why;
  const char* sent;
  const char* resolved;  // nullptr: same as sent
  json args;
  const char* verb;  // nullptr: pass
  json expected;     // the native arguments
  bool batched = false;
};

void check_rewrites(const std::vector<RewriteCase>& cases) {
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.why);
    const json before = c.args;
    const StandardCallOutcome out =
        trelvo::normalize_standard_call(c.sent, c.resolved ? c.resolved : c.sent, c.args);
    EXPECT_EQ(c.args, before) << "the caller's arguments are never changed";
    if (c.verb == nullptr) {
      EXPECT_EQ(out.kind, Kind::Pass);
      continue;
    }
    ASSERT_EQ(out.kind, Kind::Rewrite) << (out.reply ? out.reply->dump() : "");
    EXPECT_EQ(out.rewrite->verb, c.verb);
    EXPECT_EQ(out.rewrite->args->dump(), c.expected.dump());
    EXPECT_EQ(out.rewrite->batched, c.batched);
    EXPECT_FALSE(out.rewrite->standardTool);
    EXPECT_TRUE(out.rewrite->standardArgs->is_null());
  }
}

json rewrite_error(const char* sent, const json& args) {
  const StandardCallOutcome out = trelvo::normalize_standard_call(sent, sent, args);
  EXPECT_EQ(out.kind, Kind::Reply) << sent << " " << args.dump();
  return out.reply ? *out.reply : json();
}

std::filesystem::path write_sheet(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& paper) {
  const auto file = dir / name;
  std::ofstream(file) << "(kicad_sch (version 20231120) (generator \"eeschema\")\n  (paper " << paper
                      << ")\n  (lib_symbols)\n)\n";
  return file;
}

}  // namespace

TEST(StandardCall, PassesCallsThatAreNotStandardShaped) {
  check_rewrites({
      {"arguments that are an array", "kicad_sch_wire", nullptr, json::array({1, 2}), nullptr, {}},
      {"a verb outside the lists, even with frame", "kicad_run_drc", nullptr,
       {{"frame", "standard"}, {"filePath", "a.kicad_pcb"}}, nullptr, {}},
      {"native place_symbol arguments are declined by the sheet tools", "kicad_sch_place_part",
       "kicad_sch_place_symbol", {{"libId", "Device:R"}, {"reference", "R1"}, {"at", {10, 20}}},
       nullptr, {}},
      {"sch_label with remove not exactly true stays, but is standard-shaped", "kicad_sch_label",
       nullptr, {{"remove", "yes"}, {"id", "u"}}, "kicad_sch_label", {{"id", "u"}, {"remove", "yes"}}},
  });
}

TEST(StandardCall, FrameMustBeStandardYupOrKicad) {
  struct Case {
    json frame;
    const char* message_end;
  };
  const Case cases[] = {{"YUP", "not \"YUP\""}, {1, "not that"}, {nullptr, "not that"}, {"", "not \"\""}};
  for (const Case& c : cases) {
    const json r = rewrite_error("kicad_sch_wire", {{"frame", c.frame}, {"points", {{0, 1}, {2, 3}}}});
    EXPECT_EQ(r["errorCode"], "bad_args");
    EXPECT_EQ(r["error"], std::string("frame must be \"standard\" (y up) or \"kicad\" (y down), ") + c.message_end);
    EXPECT_EQ(r["_hint"], "Leave frame out for KiCad's own y-down coordinates.");
  }
  check_rewrites({
      {"y-up frame on a list C verb is accepted and changes nothing", "kicad_render_board", nullptr,
       {{"frame", "standard"}, {"at", {1, 2}}}, "kicad_render_board", {{"at", {1, 2}}}},
      {"kicad frame is removed, nothing flips", "kicad_sch_wire", nullptr,
       {{"frame", "kicad"}, {"points", {{0, 1}, {2, 3}}}}, "kicad_sch_wire", {{"points", {{0, 1}, {2, 3}}}}},
      {"a row that answers in the standard's frame by default keeps the frame asked for", "kicad_plan_fanout",
       nullptr, {{"frame", "kicad"}, {"ref", "U1"}}, "kicad_plan_fanout", {{"frame", "kicad"}, {"ref", "U1"}}},
      {"and so judges its text itself", "kicad_plan_fanout", nullptr, {{"frame", "left"}}, "kicad_plan_fanout",
       {{"frame", "left"}}},
  });
}

TEST(StandardCall, VerbRenamesAndKeyMoves) {
  check_rewrites({
      {"sch_label remove true deletes", "kicad_sch_label", nullptr,
       {{"remove", true}, {"id", "u1"}, {"text", "VCC"}}, "kicad_sch_delete",
       {{"label", "VCC"}, {"remove", true}, {"uuid", "u1"}}},
      {"library footprint in capitals goes to fp_edit", "kicad_edit_footprint", nullptr,
       {{"filePath", "C:/lib/R.KICAD_MOD"}, {"pads", json::array()}}, "kicad_fp_edit",
       {{"filePath", "C:/lib/R.KICAD_MOD"}, {"pads", json::array()}}},
      {"with ref it stays a board footprint edit", "kicad_edit_footprint", nullptr,
       {{"filePath", "x.kicad_mod"}, {"ref", "R1"}}, "kicad_edit_footprint",
       {{"filePath", "x.kicad_mod"}, {"ref", "R1"}}},
      {"id and uuid both present both stay", "kicad_sch_split_wire", nullptr,
       {{"id", "a"}, {"uuid", "b"}}, "kicad_sch_split_wire", {{"id", "a"}, {"uuid", "b"}}},
      {"a sheet name is not a path", "kicad_sch_items", nullptr, {{"sheet", "Power"}},
       "kicad_sch_items", {{"sheet", "Power"}}},
      {"a sheet path becomes filePath", "kicad_sch_items", nullptr, {{"sheet", "p/top.kicad_sch"}},
       "kicad_sch_items", {{"filePath", "p/top.kicad_sch"}}},
      {"an existing filePath wins", "kicad_sch_items", nullptr,
       {{"sheet", "top.kicad_sch"}, {"filePath", "x.kicad_sch"}}, "kicad_sch_items",
       {{"filePath", "x.kicad_sch"}, {"sheet", "top.kicad_sch"}}},
      {"project path", "kicad_project_info", nullptr, {{"project", "C:\\p\\a.kicad_pro"}},
       "kicad_project_info", {{"projectPath", "C:\\p\\a.kicad_pro"}}},
      {"project name stays", "kicad_project_info", nullptr, {{"project", "demo"}},
       "kicad_project_info", {{"project", "demo"}}},
      {"sheet pins: sheetSymbol to sheet, kind to shape", "kicad_sch_sheet_pins", nullptr,
       {{"sheet", "a/b.kicad_sch"}, {"sheetSymbol", "Power"}, {"kind", "input"}},
       "kicad_sch_sheet_pins", {{"filePath", "a/b.kicad_sch"}, {"shape", "input"}, {"sheet", "Power"}}},
      {"plan_fanout renames all five", "kicad_plan_fanout", nullptr,
       {{"viaMm", 0.6}, {"viaDrillMm", 0.3}, {"widthMm", 0.2}, {"clearanceMm", 0.15}, {"pitchMm", 0.5}},
       "kicad_plan_fanout",
       {{"clearance", 0.15}, {"pitch", 0.5}, {"viaDrill", 0.3}, {"viaSize", 0.6}, {"width", 0.2}}},
      {"dxf renames", "kicad_export_dxf", nullptr,
       {{"contours", true}, {"titleBlock", false}, {"excludeDesignators", true}, {"excludeValues", true}},
       "kicad_export_dxf",
       {{"excludeRefdes", true}, {"excludeValue", true}, {"includeBorderTitle", false}, {"useContours", true}}},
      {"cross probe renames", "kicad_cross_probe", nullptr,
       {{"ref", "U1"}, {"symbolId", "s"}, {"schematic", "a.kicad_sch"}}, "kicad_cross_probe",
       {{"reference", "U1"}, {"schematicPath", "a.kicad_sch"}, {"symbolUuid", "s"}}},
      {"delete_wire ids", "kicad_sch_delete_wire", nullptr, {{"ids", {"a"}}, {"id", "b"}},
       "kicad_sch_delete_wire", {{"uuid", "b"}, {"uuids", {"a"}}}},
      {"page sizes", "kicad_sch_page", nullptr, {{"widthMm", 297}, {"heightMm", 210}}, "kicad_sch_page",
       {{"height", 210}, {"width", 297}}},
      {"update from library", "kicad_sch_update_from_library", nullptr,
       {{"symbols", {"Device:R"}}, {"library", "x.kicad_sym"}}, "kicad_sch_update_from_library",
       {{"libIds", {"Device:R"}}, {"libraryPath", "x.kicad_sym"}}},
      {"delete graphics", "kicad_delete_graphics", nullptr, {{"ids", {"g"}}, {"kinds", {"line"}}},
       "kicad_delete_graphics", {{"type", {"line"}}, {"uuids", {"g"}}}},
      {"part names", "kicad_export_part", nullptr, {{"part", "U1"}, {"footprint", "SOIC"}},
       "kicad_export_part", {{"footprintName", "SOIC"}, {"partName", "U1"}}},
      {"the standard's name refuses existing projects, a flag kept out of the arguments",
       "kicad_create_part_project", "kicad_make_part_project", {{"part", "X"}}, "kicad_make_part_project",
       {{"partName", "X"}}},
      {"overwrite true lets it overwrite", "kicad_create_part_project", "kicad_make_part_project",
       {{"overwrite", true}}, "kicad_make_part_project", {{"overwrite", true}}},
      {"the native name does not refuse", "kicad_make_part_project", nullptr, json::object(),
       "kicad_make_part_project", json::object()},
  });
}

TEST(StandardCall, RefusingExistingProjectsIsTheRewritesFlagNotAnArgument) {
  struct Case {
    const char* sent;
    json args;
    bool refuse;
  };
  for (const Case& c : std::vector<Case>{{"kicad_create_part_project", {{"part", "X"}}, true},
                                         {"kicad_create_part_project", {{"overwrite", "yes"}}, true},
                                         {"kicad_create_part_project", {{"overwrite", true}}, false},
                                         {"kicad_make_part_project", json::object(), false}}) {
    SCOPED_TRACE(std::string(c.sent) + " " + c.args.dump());
    const StandardCallOutcome out = trelvo::normalize_standard_call(c.sent, "kicad_make_part_project", c.args);
    ASSERT_EQ(out.kind, Kind::Rewrite);
    EXPECT_EQ(out.rewrite->refuseExisting, c.refuse);
    EXPECT_FALSE(out.rewrite->args->contains("_refuseExisting"));
  }
}

TEST(StandardCall, VerbOwnRewrites) {
  check_rewrites({
      {"power ports are power symbols", "kicad_sch_items", nullptr,
       {{"kinds", {"wires", "powerPorts"}}}, "kicad_sch_items", {{"kinds", {"wires", "powerSymbols"}}}},
      {"field names take KiCad's case", "kicad_sch_reset_fields", nullptr,
       {{"fields", {"designator", "REFERENCE", "value", "Footprint", 3}}}, "kicad_sch_reset_fields",
       {{"fields", {"Reference", "Reference", "Value", "Footprint", 3}}}},
      {"orientation portrait", "kicad_sch_create", nullptr, {{"orientation", "portrait"}},
       "kicad_sch_create", {{"portrait", true}}},
      {"orientation other", "kicad_sch_create", nullptr, {{"orientation", "Portrait"}},
       "kicad_sch_create", {{"portrait", false}}},
      {"an explicit portrait wins", "kicad_sch_create", nullptr,
       {{"orientation", "landscape"}, {"portrait", true}}, "kicad_sch_create", {{"portrait", true}}},
      {"bom fields become columns", "kicad_export_ipc2581", nullptr,
       {{"bomFields", {{"mpn", "MPN"}, {"distributor", "Dist"}}}, {"bomColDist", "keep"}},
       "kicad_export_ipc2581", {{"bomColDist", "keep"}, {"bomColMfgPn", "MPN"}}},
      {"bom fields that are not an object just go", "kicad_export_ipc2581", nullptr,
       {{"bomFields", "x"}}, "kicad_export_ipc2581", json::object()},
      {"footprint edits", "kicad_edit_footprint", nullptr,
       {{"edits",
         {{{"ref", "R1"}, {"newRef", "R9"}, {"mount", "smd"}},
          {{"ref", "R2"}, {"excludeFromPos", true}, {"mount", "tht"}, {"attributes", {{"dnp", true}}}},
          {{"ref", "R3"}, {"mount", "through_hole"}, {"attributes", 5}},
          "not an object"}}},
       "kicad_edit_footprint",
       {{"edits",
         {{{"attributes", {{"type", "smd"}}}, {"newReference", "R9"}, {"ref", "R1"}},
          {{"attributes", {{"dnp", true}, {"type", "unspecified"}}}, {"excludeFromPosFiles", true}, {"ref", "R2"}},
          {{"attributes", 5}, {"ref", "R3"}},
          "not an object"}}}},
      {"library footprint edits", "kicad_fp_edit", nullptr,
       {{"pads", {{{"set", {{"sizeMm", {1, 2}}, {"drillMm", 0.8}}}}}},
        {"addPads", {{{"sizeMm", 1}}}},
        {"graphics", {{{"widthMm", 0.1}}, {{"width", 1}, {"widthMm", 2}}}},
        {"metadata", {{"attributes", {{"mount", "smd"}, {"excludeFromPos", false}}}}}},
       "kicad_fp_edit",
       {{"addPads", {{{"size", 1}}}},
        {"graphics", {{{"width", 0.1}}, {{"width", 1}, {"widthMm", 2}}}},
        {"metadata", {{"attributes", {{"excludeFromPosFiles", false}, {"type", "smd"}}}}},
        {"pads", {{{"set", {{"drill", 0.8}, {"size", {1, 2}}}}}}}}},
  });
}

TEST(StandardCall, YUpSheetCoordinatesAreFlipped) {
  const RewriteCase c0{"every point, list and box of a sheet call", "kicad_sch_wire", nullptr,
                       {{"frame", "yup"},
                        {"at", {1, 2}},
                        {"to", {3, 4.5}},
                        {"from", {1, 2, 3}},
                        {"by", "x"},
                        {"points", {{0, 1}, {2, 3}, 7}},
                        {"via", {{5, 6}}},
                        {"box", {0, 5, 10, 15}},
                        {"remove", {{1, 1}, {{"at", {2, 2}}}}}},
                       "kicad_sch_wire",
                       {{"at", {1, -2.0}},
                        {"box", {0, -15.0, 10, -5.0}},
                        {"by", "x"},
                        {"from", {1, 2, 3}},
                        {"points", {{0, -1.0}, {2, -3.0}, 7}},
                        {"remove", {{1, -1.0}, {{"at", {2, -2.0}}}}},
                        {"to", {3, -4.5}},
                        {"via", {{5, -6.0}}}}};
  check_rewrites({c0});
  const auto out = trelvo::normalize_standard_call("kicad_sch_wire", "kicad_sch_wire", c0.args);
  EXPECT_TRUE(out.rewrite->sheetFrameStandard);
  EXPECT_FALSE(out.rewrite->boardFrameStandard);
}

TEST(StandardCall, BoardVerbsTakeStandardCoordinates) {
  check_rewrites({
      {"align left keeps x", "kicad_align_footprints", nullptr,
       {{"frame", "standard"}, {"mode", "left"}, {"to", 5}, {"gapMm", 1}}, "kicad_align_footprints",
       {{"gap", 1}, {"mode", "left"}, {"to", 5}}},
      {"align top negates", "kicad_align_footprints", nullptr,
       {{"frame", "standard"}, {"mode", "top"}, {"to", 5}}, "kicad_align_footprints",
       {{"mode", "top"}, {"to", -5.0}}},
      {"align centerY on a non-number gives 0.0", "kicad_align_footprints", nullptr,
       {{"frame", "standard"}, {"mode", "centerY"}, {"to", "x"}}, "kicad_align_footprints",
       {{"mode", "centerY"}, {"to", 0.0}}},
      {"svg at becomes x and y, x given wins", "kicad_import_svg", nullptr,
       {{"at", {1, 2}}, {"x", 9}, {"widthMm", 20}}, "kicad_import_svg", {{"width", 20}, {"x", 9}, {"y", 2}}},
      {"svg at flipped first in the y-up frame", "kicad_import_svg", nullptr,
       {{"frame", "standard"}, {"at", {1, 2}}}, "kicad_import_svg", {{"x", 1}, {"y", -2.0}}},
      {"svg at of another shape stays", "kicad_import_svg", nullptr, {{"at", {1, 2, 3}}},
       "kicad_import_svg", {{"at", {1, 2, 3}}}},
      {"copy routing box becomes source", "kicad_copy_routing", nullptr, {{"box", {0, 10, 5, 2}}},
       "kicad_copy_routing", {{"source", {{"maxX", 5.0}, {"maxY", 10.0}, {"minX", 0.0}, {"minY", 2.0}}}}},
      {"copy routing in the y-up frame", "kicad_copy_routing", nullptr,
       {{"frame", "standard"}, {"box", {0, 10, 5, 2}}, {"offset", {1, 1}}}, "kicad_copy_routing",
       {{"offset", {1, -1.0}}, {"source", {{"maxX", 5.0}, {"maxY", -2.0}, {"minX", 0.0}, {"minY", -10.0}}}}},
      {"a given source keeps the box", "kicad_copy_routing", nullptr,
       {{"box", {0, 1, 2, 3}}, {"source", "A"}}, "kicad_copy_routing", {{"box", {0, 1, 2, 3}}, {"source", "A"}}},
      {"a box of the wrong shape is dropped", "kicad_copy_routing", nullptr, {{"box", {0, 1}}},
       "kicad_copy_routing", json::object()},
  });
  const auto out = trelvo::normalize_standard_call("kicad_import_svg", "kicad_import_svg",
                                                   {{"frame", "standard"}});
  EXPECT_TRUE(out.rewrite->boardFrameStandard);
  EXPECT_FALSE(out.rewrite->sheetFrameStandard);
}

TEST(StandardCall, ListsOfItemsBecomeOneBatch) {
  check_rewrites({
      {"junction remove of uuids and points", "kicad_sch_junction", nullptr,
       {{"remove", {"u1", {10, 20}, 5}}, {"filePath", "a.kicad_sch"}, {"other", 1}}, "kicad_sch_batch",
       {{"filePath", "a.kicad_sch"},
        {"ops", {{{"op", "junction"}, {"points", {{10, 20}}}, {"remove", true}, {"uuids", {"u1"}}}}}},
       true},
      {"junction add then remove", "kicad_sch_junction", nullptr,
       {{"points", {{1, 1}}}, {"remove", {"u"}}, {"dryRun", true}}, "kicad_sch_batch",
       {{"dryRun", true},
        {"ops", {{{"op", "junction"}, {"points", {{1, 1}}}},
                 {{"op", "junction"}, {"points", json::array()}, {"remove", true}, {"uuids", {"u"}}}}}},
       true},
      {"junction remove of nothing usable stays", "kicad_sch_junction", nullptr, {{"remove", {5}}},
       "kicad_sch_junction", {{"remove", {5}}}},
      {"empty pairs stay", "kicad_sch_connect_pins", nullptr, {{"pairs", json::array()}},
       "kicad_sch_connect_pins", {{"pairs", json::array()}}},
      {"a text among pairs stops the batch", "kicad_sch_connect_pins", nullptr,
       {{"pairs", {{{"a", "U1.1"}}, "x"}}}, "kicad_sch_connect_pins", {{"pairs", {{{"a", "U1.1"}}, "x"}}}},
      {"pairs", "kicad_sch_connect_pins", nullptr,
       {{"pairs", {{{"a", "U1.1"}, {"b", "U2.1"}}}}, {"backup", false}}, "kicad_sch_batch",
       {{"backup", false}, {"ops", {{{"a", "U1.1"}, {"b", "U2.1"}, {"op", "connect_pins"}}}}}, true},
      {"label edits rename id", "kicad_sch_edit_label", nullptr,
       {{"edits", {{{"id", "L"}, {"text", "N"}}}}}, "kicad_sch_batch",
       {{"ops", {{{"op", "edit_label"}, {"text", "N"}, {"uuid", "L"}}}}}, true},
      {"y-up texts are flipped before batching", "kicad_sch_text", nullptr,
       {{"frame", "standard"}, {"sheet", "s/top.kicad_sch"}, {"texts", {{{"at", {1, 2}}, {"sizeMm", 2}}}}},
       "kicad_sch_batch",
       {{"filePath", "s/top.kicad_sch"}, {"ops", {{{"at", {1, -2.0}}, {"op", "text"}, {"size", 2}}}}}, true},
      {"bus entries", "kicad_sch_bus_entry", nullptr, {{"entries", {{{"at", {0, 0}}}}}}, "kicad_sch_batch",
       {{"ops", {{{"at", {0, 0}}, {"op", "bus_entry"}}}}}, true},
  });
}

TEST(StandardSheet, PaperHeightsSnapDownToTheGrid) {
  struct Case {
    const char* sheet;
    double height;
  };
  const Case cases[] = {
      {"(paper \"A4\")", 209.55},
      {"(paper \"A3\" portrait)", 419.1},
      {"(paper \"User\" 500 300)", 299.72},
      {"(paper \"User\" 500)", 209.55},
      {"(paper \"User\" 500 x)", 209.55},
      {"(paper \"User\" 100 200 portrait)", 199.39},
      {"(paper \"A5\")", 147.32},
      {"(paper \"A\")", 215.9},
      {"(paper \"USLetter\" portrait)", 279.4},
      {"(paper \"USLedger\")", 279.4},
      {"(paper \"E\")", 863.6},
      {"(paper \"a3\")", 209.55},
      {"(paper A0)", 840.74},
      {"(paper )", 209.55},
      {"no paper at all", 209.55},
      {"", 209.55},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(trelvo::paper_height_of_sheet_text(c.sheet), c.height) << c.sheet;

  const auto dir = trelvo_test::make_temp_dir();
  EXPECT_DOUBLE_EQ(trelvo::paper_size(write_sheet(dir, "a3.kicad_sch", "\"A3\"")), 295.91);
  EXPECT_DOUBLE_EQ(trelvo::paper_size(dir / "missing.kicad_sch"), 209.55);
  EXPECT_DOUBLE_EQ(trelvo::paper_size(std::nullopt), 209.55);
  std::filesystem::remove_all(dir);
}

TEST(StandardSheet, MilsAndSheetMillimetres) {
  const auto p = trelvo::mil_point_to_sheet_mm(1000, 1000, 209.55);
  EXPECT_DOUBLE_EQ(p[0], 25.4);
  EXPECT_DOUBLE_EQ(p[1], 184.15);
  EXPECT_DOUBLE_EQ(trelvo::mil_point_to_sheet_mm(3010, 0, 209.55)[0], 76.2);
  EXPECT_EQ(trelvo::point_to_standard_mil({25.4, 184.15}, 209.55).dump(), "[1000.0,1000.0]");
  EXPECT_EQ(trelvo::point_to_standard_mil({0, 209.55, 9}, 209.55).dump(), "[0.0,0.0]");
  EXPECT_TRUE(trelvo::point_to_standard_mil({1}, 209.55).is_null());
  EXPECT_TRUE(trelvo::point_to_standard_mil({"a", 1}, 209.55).is_null());
  EXPECT_TRUE(trelvo::point_to_standard_mil(nullptr, 209.55).is_null());
}

namespace {

struct SheetCase {
  const char* why;
  const char* sent;
  json args;
  const char* verb;   // nullptr: an error reply
  json expected;      // native arguments, or the error reply's code and message
};

void check_sheet_tools(const std::vector<SheetCase>& cases) {
  for (const SheetCase& c : cases) {
    SCOPED_TRACE(c.why);
    const auto out = trelvo::normalize_standard_call(c.sent, c.sent, c.args);
    if (c.verb == nullptr) {
      ASSERT_EQ(out.kind, Kind::Reply);
      EXPECT_EQ((*out.reply)["errorCode"], c.expected[0]);
      EXPECT_EQ((*out.reply)["error"], c.expected[1]);
      EXPECT_EQ((*out.reply)["success"], false);
      continue;
    }
    ASSERT_EQ(out.kind, Kind::Rewrite) << (out.reply ? out.reply->dump() : "");
    EXPECT_EQ(out.rewrite->verb, c.verb);
    EXPECT_EQ(out.rewrite->args->dump(), c.expected.dump());
    EXPECT_EQ(*out.rewrite->standardArgs, c.args);
    EXPECT_EQ(out.rewrite->batched, std::string(c.verb) == "kicad_sch_batch");
    ASSERT_TRUE(out.rewrite->standardTool);
  }
}

}  // namespace

TEST(StandardSheet, PlacePartResolvesTheLibraryAndMils) {
  check_sheet_tools({
      {"full id, default position", "kicad_sch_place_part",
       {{"symbol", "Device:R"}, {"designator", "R1"}, {"comment", "10k"}, {"save", true}, {"pcbLib", "x"}},
       "kicad_sch_place_symbol", {{"at", {25.4, 184.15}}, {"libId", "Device:R"}, {"reference", "R1"}, {"value", "10k"}}},
      {"library file with backslashes", "sch_place_part",
       {{"library", "C:\\p\\MyLib.kicad_sym"}, {"symbol", "R1"}, {"x", 3010}, {"y", 0}, {"partId", 2}},
       "kicad_sch_place_symbol",
       {{"at", {76.2, 209.55}}, {"libId", "MyLib:R1"}, {"libraryPath", "C:\\p\\MyLib.kicad_sym"}, {"unit", 2}}},
      {"library file without folders", "kicad_kicad_sch_place_part",
       {{"library", "MyLib.KICAD_SYM"}, {"symbol", "R1"}}, "kicad_sch_place_symbol",
       {{"at", {25.4, 184.15}}, {"libId", "MyLib:R1"}, {"libraryPath", "MyLib.KICAD_SYM"}}},
      {"library nickname", "kicad_sch_place_part", {{"library", "Device"}, {"symbol", "R"}},
       "kicad_sch_place_symbol", {{"at", {25.4, 184.15}}, {"libId", "Device:R"}}},
      {"a bare symbol is refused", "kicad_sch_place_part", {{"symbol", "R"}}, nullptr,
       {"missing_arg", "library and symbol are required"}},
      {"a designator alone is refused", "kicad_sch_place_part", {{"designator", "R1"}}, nullptr,
       {"missing_arg", "library and symbol are required"}},
  });
  const auto dir = trelvo_test::make_temp_dir();
  const std::string sheet = write_sheet(dir, "a3.kicad_sch", "\"A3\" portrait").string();
  check_sheet_tools({
      {"the sheet's paper sets y", "kicad_sch_place_part",
       {{"symbol", "Device:R"}, {"sheet", sheet}, {"x", 0}, {"y", 0}}, "kicad_sch_place_symbol",
       {{"at", {0.0, 419.1}}, {"filePath", sheet}, {"libId", "Device:R"}}},
  });
  std::filesystem::remove_all(dir);
}

TEST(StandardSheet, SwapPartOps) {
  check_sheet_tools({
      {"comment follows the symbol", "kicad_sch_swap_part",
       {{"designator", "C10"}, {"symbol", "Device:C_Small:x"}, {"filePath", "a.kicad_sch"}, {"dryRun", true}},
       "kicad_sch_batch",
       {{"dryRun", true}, {"filePath", "a.kicad_sch"},
        {"ops", {{{"force", true}, {"joinMoved", true}, {"libId", "Device:C_Small:x"}, {"op", "replace_symbol"}, {"reference", "C10"}},
                 {{"name", "Value"}, {"op", "set_property"}, {"reference", "C10"}, {"value", "C_Small"}}}}}},
      {"keepComment with a footprint", "kicad_sch_swap_part",
       {{"designator", "C10"}, {"library", "a/L.kicad_sym"}, {"symbol", "C"}, {"keepComment", true},
        {"footprint", "C_0603"}},
       "kicad_sch_batch",
       {{"ops", {{{"force", true}, {"joinMoved", true}, {"libId", "L:C"}, {"libraryPath", "a/L.kicad_sym"},
                  {"op", "replace_symbol"}, {"reference", "C10"}},
                 {{"name", "Footprint"}, {"op", "set_property"}, {"reference", "C10"}, {"value", "C_0603"}}}}}},
      {"no designator", "kicad_sch_swap_part", {{"symbol", "Device:C"}}, nullptr,
       {"missing_arg", "designator is required"}},
  });
}

TEST(StandardSheet, ConnectOps) {
  check_sheet_tools({
      {"every kind", "kicad_sch_connect",
       {{"connections",
         {{{"designator", "U2"}, {"pin", 3}, {"net", "GND"}, {"kind", "power"}},
          {{"designator", "U2"}, {"pin", "EN"}, {"net", 5}},
          {{"designator", "R1"}, {"pin", 1}, {"kind", "wire"}, {"stubMil", 10}},
          {{"designator", "R1"}, {"pin", 2}, {"kind", "noerc"}},
          {{"designator", "J1"}, {"pin", 1}, {"kind", "port"}, {"net", "SDA"}, {"io", "bidirectional"}, {"stubMil", 3010}}}}},
       "kicad_sch_batch",
       {{"ops",
         {{{"kind", "power"}, {"length", 5.08}, {"net", "GND"}, {"op", "connect_to_net"}, {"pin", "U2.3"}},
          {{"kind", "local"}, {"length", 5.08}, {"net", "5"}, {"op", "connect_to_net"}, {"pin", "U2.EN"}},
          {{"kind", "wire"}, {"length", 1.27}, {"op", "connect_to_net"}, {"pin", "R1.1"}},
          {{"op", "no_connect"}, {"pin", "R1.2"}},
          {{"kind", "hierarchical"}, {"length", 76.2}, {"net", "SDA"}, {"op", "connect_to_net"}, {"pin", "J1.1"},
           {"shape", "bidirectional"}}}}}},
      {"empty list", "kicad_sch_connect", {{"connections", json::array()}}, nullptr,
       {"missing_arg", "connections is required"}},
      {"unknown kind", "kicad_sch_connect",
       {{"connections", {{{"designator", "U2"}, {"pin", 1}, {"net", "A"}}, {{"designator", "U2"}, {"pin", 2}, {"kind", "bus"}}}}},
       nullptr, {"bad_args", "connections[1]: kind bus is not label, power, wire, noerc or port"}},
      {"no pin", "kicad_sch_connect", {{"connections", {{{"designator", "U2"}, {"pin", 1.5}}}}}, nullptr,
       {"bad_args", "connections[0] needs designator and pin"}},
      {"no net", "kicad_sch_connect", {{"connections", {{{"designator", "U2"}, {"pin", "3"}}}}}, nullptr,
       {"bad_args", "connections[0] (U2.3) has no net"}},
  });
}

TEST(StandardSheet, EditOps) {
  check_sheet_tools({
      {"every action", "kicad_sch_edit",
       {{"edits",
         {{{"designator", "R1"}, {"action", "move"}, {"x", 1000}, {"y", 1000}},
          {{"designator", "R1"}, {"action", "moveBy"}, {"dy", 100}},
          {{"designator", "R1"}, {"action", "rotate"}, {"degrees", 90}},
          {{"designator", "R1"}, {"action", "designator"}, {"to", "R7"}},
          {{"designator", "R7"}, {"action", "comment"}, {"text", "1k"}},
          {{"designator", "R7"}, {"action", "delete"}}}}},
       "kicad_sch_batch",
       {{"ops",
         {{{"op", "move"}, {"reference", "R1"}, {"to", {25.4, 184.15}}},
          {{"by", {0.0, -2.54}}, {"op", "move"}, {"reference", "R1"}},
          {{"op", "rotate"}, {"reference", "R1"}, {"rotation", 90}},
          {{"name", "Reference"}, {"op", "set_property"}, {"reference", "R1"}, {"value", "R7"}},
          {{"name", "Value"}, {"op", "set_property"}, {"reference", "R7"}, {"value", "1k"}},
          {{"op", "delete"}, {"reference", "R7"}}}}}},
      {"no designator", "kicad_sch_edit", {{"edits", {{{"action", "delete"}}}}}, nullptr,
       {"bad_args", "edits[0] has no designator"}},
      {"move without y", "kicad_sch_edit", {{"edits", {{{"designator", "R1"}, {"action", "move"}, {"x", 1}}}}},
       nullptr, {"bad_args", "edits[0] move needs x and y (mil)"}},
      {"rotate without degrees", "kicad_sch_edit",
       {{"edits", {{{"designator", "R1"}, {"action", "delete"}}, {{"designator", "R1"}, {"action", "rotate"}}}}},
       nullptr, {"bad_args", "edits[1] rotate needs degrees"}},
      {"unknown action", "kicad_sch_edit", {{"edits", {{{"designator", "R1"}, {"action", "flip"}}}}}, nullptr,
       {"bad_args", "edits[0]: action flip is not move, moveBy, rotate, designator, comment or delete"}},
      {"no action at all", "kicad_sch_edit", {{"edits", {{{"designator", "R1"}}}}}, nullptr,
       {"bad_args", "edits[0]: action  is not move, moveBy, rotate, designator, comment or delete"}},
      {"empty edits", "kicad_sch_edit", {{"edits", json::array()}}, nullptr, {"missing_arg", "edits is required"}},
  });
}

// ---- replies ----

namespace {

trelvo::StandardRewrite record(const char* verb, json caller = nullptr) {
  trelvo::StandardRewrite rw;
  rw.verb = verb;
  rw.args = std::make_shared<json>(json::object());
  rw.standardArgs = std::make_shared<json>(std::move(caller));
  return rw;
}

}  // namespace

TEST(StandardReply, BatchResultsAreMerged) {
  auto rw = record("kicad_sch_batch");
  rw.batched = true;
  json reply = {{"success", true},
                {"results", {{{"result", {{"added", 1}, {"skipped", {{1, 2}}}, {"note", "a"}}}},
                             {{"result", {{"added", 1}, {"skipped", {{3, 4}}}, {"note", "b"}}}},
                             {{"output", "no result"}}}}};
  trelvo::rewrite_standard_reply(rw, reply);
  EXPECT_EQ(reply["added"].dump(), "2.0");
  EXPECT_EQ(reply["skipped"], json({{1, 2}, {3, 4}}));
  EXPECT_EQ(reply["note"], "b");
  EXPECT_EQ(reply["batchedAs"], "kicad_sch_batch");
  json own = {{"success", true}, {"added", 7}, {"results", {{{"result", {{"added", 1}}}}}}};
  trelvo::rewrite_standard_reply(rw, own);
  EXPECT_EQ(own["added"], 7);
}

TEST(StandardReply, SheetToolsReportInTheStandardsWords) {
  json caller = {{"connections",
                  {{{"designator", "U1"}, {"pin", 1}, {"net", "A"}},
                   {{"designator", "U1"}, {"pin", 2}, {"kind", "wire"}},
                   {{"designator", "U1"}, {"pin", 3}, {"net", "C"}}}}};
  auto rw = record("kicad_sch_batch", caller);
  rw.standardTool = "sch_connect";
  rw.batched = true;
  rw.sheetHeightMm = 209.55;
  json failed = {{"success", false}, {"errorCode", "op_failed"}, {"error", "pin not found"}, {"failedOp", 1},
                 {"results", {{{"output", "ok"}, {"result", {{"connected", {{{"end", {25.4, 184.15}}}}}}}}}}};
  trelvo::rewrite_standard_reply(rw, failed);
  EXPECT_EQ(failed["connected"], 0);
  EXPECT_EQ(failed["results"],
            json({{{"designator", "U1"}, {"endMil", {1000.0, 1000.0}}, {"kind", "label"}, {"net", "A"},
                   {"pin", 1}, {"result", "ok"}}}));
  EXPECT_EQ(failed["failed"], json({{{"error", "pin not found"}, {"index", 1}}}));
  EXPECT_FALSE(failed.contains("saved"));
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["errorCode"], "op_failed");

  auto edit = record("kicad_sch_batch", {{"edits", {{{"designator", "R1"}, {"action", "delete"}}}}});
  edit.standardTool = "sch_edit";
  json ok = {{"success", true}, {"dryRun", true}, {"results", {{{"output", "deleted"}}, {{"output", "extra"}}}}};
  trelvo::rewrite_standard_reply(edit, ok);
  EXPECT_EQ(ok["applied"], 1);
  EXPECT_EQ(ok["results"], json({{{"action", "delete"}, {"designator", "R1"}, {"result", "deleted"}}}));
  EXPECT_EQ(ok["failed"], json::array());
  EXPECT_EQ(ok["saved"], false);

  auto place = record("kicad_sch_place_symbol");
  place.standardTool = "sch_place_part";
  place.sheetHeightMm = 209.55;
  json placed = {{"success", true}, {"data", {{"at", {25.4, 184.15}}}}, {"reference", "R1"}, {"libId", "Device:R"}};
  trelvo::rewrite_standard_reply(place, placed);
  EXPECT_EQ(placed["atMil"].dump(), "[1000.0,1000.0]");
  EXPECT_EQ(placed["designator"], "R1");
  EXPECT_EQ(placed["libref"], "Device:R");
  EXPECT_EQ(placed["saved"], true);

  auto swap = record("kicad_sch_batch", {{"footprint", "C_0603"}});
  swap.standardTool = "sch_swap_part";
  json swapped = {{"success", true},
                  {"results", {{{"result", {{"pinsAdded", {"3"}}, {"libId", "Device:C"}}}}}}};
  trelvo::rewrite_standard_reply(swap, swapped);
  EXPECT_EQ(swapped["newPinsNotOnOld"], json({"3"}));
  EXPECT_EQ(swapped["oldPinsNotOnNew"], json::array());
  EXPECT_EQ(swapped["pinsJoined"], json::array());
  EXPECT_EQ(swapped["now"], json({{"footprints", {"C_0603"}}, {"libReference", "Device:C"}}));
}

// A part placed with the standard's mils that lands at the sheet's edge
// (within KiCad's 10 mm frame margin of the paper, or past it) says where,
// and how x and y were read: mm given as mil land in the corner.
TEST(StandardReply, APartAtTheSheetsEdgeSaysWhereItLanded) {
  const trelvo_test::TempDir dir("zelk-std-edge-");
  const std::string a4 = write_sheet(dir.path, "a4.kicad_sch", "\"A4\"").string();
  struct Case {
    const char* why;
    double x, y;
    const char* where;  // nullptr: no warning
  };
  const Case cases[] = {
      {"mm given as mil", 96.52, 57.15, "at the sheet's left and bottom edges"},
      {"inside the frame", 3000, 4000, nullptr},
      {"past the right edge of A4", 20000, 4000, "at the sheet's right edge"},
      {"at the top", 3000, 8200, "at the sheet's top edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json args = {{"sheet", a4}, {"library", "Device"}, {"symbol", "R"}, {"designator", "R9"}, {"x", c.x}, {"y", c.y}};
    const StandardCallOutcome out = trelvo::normalize_standard_call("kicad_sch_place_part", "kicad_sch_place_part", args);
    ASSERT_EQ(out.kind, Kind::Rewrite);
    EXPECT_EQ(out.rewrite->sheetWidthMm, 297);
    json placed = {{"success", true}, {"at", (*out.rewrite->args)["at"]}, {"reference", "R9"}, {"libId", "Device:R"}};
    trelvo::rewrite_standard_reply(*out.rewrite, placed);
    if (!c.where) {
      EXPECT_FALSE(placed.contains("_warning")) << placed.dump();
      continue;
    }
    const std::string warning = placed.value("_warning", "");
    EXPECT_NE(warning.find(c.where), std::string::npos) << warning;
    EXPECT_NE(warning.find("x and y are mil from the grid point at the sheet's lower-left corner, y up"), std::string::npos);
  }
  const json corner = {{"sheet", a4}, {"library", "Device"}, {"symbol", "R"}, {"x", 96.52}, {"y", 57.15}};
  const StandardCallOutcome out = trelvo::normalize_standard_call("kicad_sch_place_part", "kicad_sch_place_part", corner);
  json placed = {{"success", true}, {"at", (*out.rewrite->args)["at"]}};
  trelvo::rewrite_standard_reply(*out.rewrite, placed);
  EXPECT_EQ(placed["_warning"],
            "The part landed at (2.54, 208.28) mm, at the sheet's left and bottom edges (within 10 mm of the paper's "
            "edge or past it, outside KiCad's drawing frame): x and y are mil from the grid point at the sheet's "
            "lower-left corner, y up, so x 96.52 is 2.4516 mm. For millimetres use kicad_sch_place_symbol's at "
            "[x_mm, y_mm] (top-left origin, y down).");
}

TEST(StandardReply, VerbKeysAndIdAliases) {
  json render = {{"success", true}, {"data", {{"output_path", "/t/b.png"}}}};
  trelvo::rewrite_standard_reply(record("kicad_render_board"), render);
  EXPECT_EQ(render["image"], "/t/b.png");

  json project = {{"success", true}, {"projectFile", "p.kicad_pro"}, {"boardFile", "p.kicad_pcb"}};
  trelvo::rewrite_standard_reply(record("kicad_make_part_project"), project);
  EXPECT_EQ(project["project"], "p.kicad_pro");
  EXPECT_EQ(project["board"], "p.kicad_pcb");
  EXPECT_FALSE(project.contains("schematic"));

  json pins = {{"success", true},
               {"symbols", {{{"reference", "U1"}, {"pins", {{{"number", "1"}}}}},
                            {{"ref", "U2"}, {"pins", {{{"number", "2"}}}}},
                            {{"pins", {{{"number", "3"}}}}}}}};
  trelvo::rewrite_standard_reply(record("kicad_sch_pins"), pins);
  EXPECT_EQ(pins["pins"], json({{{"number", "1"}, {"ref", "U1"}},
                                {{"number", "2"}, {"ref", "U2"}},
                                {{"number", "3"}, {"ref", nullptr}}}));
  json own_pins = {{"pins", {1}}, {"symbols", {{{"reference", "U1"}, {"pins", {{{"n", 1}}}}}}}};
  trelvo::rewrite_standard_reply(record("kicad_sch_pins"), own_pins);
  EXPECT_EQ(own_pins["pins"], json({1}));
  json no_symbols = {{"success", true}};
  trelvo::rewrite_standard_reply(record("kicad_sch_pins"), no_symbols);
  EXPECT_EQ(no_symbols["pins"], json::array());

  json items = {{"powerSymbols", {1}}, {"labels", {{{"uuid", "a"}}, {{"uuid", "b"}, {"id", "keep"}}}},
                {"uuids", {"x"}}};
  trelvo::rewrite_standard_reply(record("kicad_sch_items"), items);
  EXPECT_EQ(items["powerPorts"], json({1}));
  EXPECT_EQ(items["labels"][0]["id"], "a");
  EXPECT_EQ(items["labels"][1]["id"], "keep");
  EXPECT_EQ(items["ids"], json({"x"}));
}

TEST(StandardReply, YUpRepliesFlipKnownPoints) {
  auto rw = record("kicad_sch_wire");
  rw.sheetFrameStandard = true;
  json reply = {{"success", true},
                {"wires", {{{"start", {10, 20}}, {"end", {30, 20}}}}},
                {"box", {0, 5, 10, 15}},
                {"points", {{1, 2}, 3}},
                {"data", {{"bbox", {1, 2, 3, 4}}, {"at", {1, 2, 3}}, {"nearest", {5, 5}}}},
                {"name", {1, 2}}};
  trelvo::rewrite_standard_reply(rw, reply);
  EXPECT_EQ(reply["wires"][0]["start"].dump(), "[10,-20.0]");
  EXPECT_EQ(reply["wires"][0]["end"].dump(), "[30,-20.0]");
  EXPECT_EQ(reply["box"].dump(), "[0,-15.0,10,-5.0]");
  EXPECT_EQ(reply["points"].dump(), "[[1,-2.0],3]");
  EXPECT_EQ(reply["data"]["bbox"].dump(), "[1,-4.0,3,-2.0]");
  EXPECT_EQ(reply["data"]["at"].dump(), "[1,2,3]");
  EXPECT_EQ(reply["data"]["nearest"].dump(), "[5,-5.0]");
  EXPECT_EQ(reply["name"].dump(), "[1,2]");
  EXPECT_EQ(reply["frame"], "standard");

  auto board = record("kicad_copy_routing");
  board.boardFrameStandard = true;
  json moved = {{"success", true}, {"at", {1, 2}}};
  trelvo::rewrite_standard_reply(board, moved);
  EXPECT_EQ(moved["at"].dump(), "[1,2]");
  EXPECT_EQ(moved["inputFrame"], "standard");
  EXPECT_EQ(moved["_frameNote"].get<std::string>().rfind("Your coordinates were taken in the standard's y-up frame;", 0), 0u);
}
