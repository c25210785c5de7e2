// The board verbs' edit routines over board texts, asked through the verbs'
// own argument readers.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/road.h"
#include "tests/support/test_paths.h"

using nlohmann::json;

namespace {

std::string small_board() {
  std::ifstream in(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The routines as each verb asks them.
kcore::Result<kcore::BoardEditResult> flip_footprints(const std::string& text, const json& args) {
  kcore::Result<kcore::FlipRequest> request = trelvo::flip_request(args);
  if (!request) return request.error();
  return kcore::flip_footprints(text, *request);
}

kcore::Result<kcore::BoardEditResult> edit_footprint_fields(const std::string& text, const json& args) {
  kcore::Result<kcore::FootprintFieldsRequest> request = trelvo::footprint_fields_request(args);
  if (!request) return request.error();
  return kcore::edit_footprint_fields(text, *request);
}

kcore::Result<kcore::BoardEditResult> outline_routine(const json& args, const std::string& text) {
  kcore::Result<kcore::OutlineRequest> request = trelvo::outline_request(args);
  if (!request) return request.error();
  return kcore::outline_routine(*request, text);
}

kcore::Result<kcore::BoardEditResult> delete_footprints_routine(const json& args, const std::string& text) {
  auto request = trelvo::delete_footprints_request(args);
  if (!request) return request.error();
  return kcore::delete_footprints_routine(*request, text);
}

kcore::Result<kcore::BoardEditResult> delete_graphics_routine(const json& args, const std::string& text) {
  return kcore::delete_graphics_routine(trelvo::delete_graphics_request(args), text);
}

// The frame as the road reads it for the verb's row (y up unless "kicad").
kcore::Result<kcore::BoardEditResult> remove_items_routine(const json& args, const std::string& text) {
  trelvo::CallContext call = trelvo::make_call_context({}, "kicad_remove_items", args);
  trelvo::read_frame_arg(call, args);
  return kcore::remove_items_routine(trelvo::remove_items_request(args, trelvo::frame_is_y_up(call)), text);
}

kcore::Result<kcore::BoardEditResult> layer_count_routine(const json& args, const std::string& text) {
  auto count = trelvo::layer_count_arg(args);
  if (!count) return count.error();
  return kcore::layer_count_routine(*count, text);
}


const char* kFrontFootprint = R"((footprint "L:X"
		(layer "F.Cu")
		(uuid "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")
		(at 100 50 90)
		(property "Reference" "U1"
			(at 0 -1.5 0)
			(layer "F.SilkS")
			(effects (font (size 1 1)) (justify left mirror))
		)
		(property "Value" "V"
			(at 0 1.5 0)
			(layer "F.Fab")
			(effects (font (size 1 1)))
		)
		(fp_text user "note"
			(at 0 0 0)
			(layer "Dwgs.User")
			(effects (font (size 1 1)) (justify left))
		)
		(fp_line (start -1 -2) (end 1 -2) (layer "F.SilkS"))
		(pad "1" smd rect (at 1.27 -2 90) (size 1 1) (layers "F.Cu" "F.Paste" "F.Mask") (chamfer top_left bottom_right))
		(pad "2" thru_hole circle (at 0 0) (size 2 2) (drill 1 (offset 0.1 0.2)) (layers *.Cu))
		(model "a.step" (offset (xyz 0 0 0)) (rotate (xyz 0 0 90)))
	))";

std::string mirrored(const char* text, bool lr, int copper = 2) {
  auto out = kcore::mirror_footprint_text(text, lr, copper);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : "";
}

std::string edited_text(const kcore::Result<kcore::BoardEditResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().code + ": " + r.error().message);
  return r ? r->text : "";
}

}  // namespace

TEST(BoardEditArgs, RefsReadStringsAndObjects) {
  auto refs = trelvo::refs_arg(json{{"refs", json::array({"u1", {{"ref", " C3 "}}, 5, ""})}});
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<std::string>{"u1", "C3"}));

  auto empty = trelvo::refs_arg(json{{"refs", json::array()}, {"ref", "R1"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "missing_ref");

  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back("R" + std::to_string(i));
  auto too_many = trelvo::refs_arg(json{{"refs", many}});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "At most 256 refs per call");
  many.erase(many.begin());
  EXPECT_TRUE(trelvo::refs_arg(json{{"refs", many}}));
}

TEST(BoardFlip, MirrorsLikeKicad) {
  const std::string lr = mirrored(kFrontFootprint, true);
  const std::string tb = mirrored(kFrontFootprint, false);
  struct Case {
    const std::string* text;
    const char* must_hold;
  };
  const Case cases[] = {
      {&lr, "(at 100 50 90)\n"},         {&tb, "(at 100 50 -90)\n"},
      {&lr, "(layer \"B.Cu\")"},         {&lr, "(at 1.27 2 90)"},
      {&tb, "(at 1.27 2 270)"},          {&lr, "(at 0 1.5 0)\n\t\t\t(layer \"B.SilkS\")"},
      {&tb, "(at 0 1.5 180)"},           {&lr, "(layers \"B.Cu\" \"B.Paste\" \"B.Mask\")"},
      {&lr, "(layers *.Cu)"},        {&lr, "(chamfer bottom_left top_right)"},
      {&lr, "(offset 0.1 -0.2)"},        {&lr, "(start -1 2) (end 1 2) (layer \"B.SilkS\")"},
      {&lr, "(justify left))"},          {&lr, "(effects (font (size 1 1)) (justify mirror))"},
      {&lr, "(layer \"Dwgs.User\")\n\t\t\t(effects (font (size 1 1)) (justify left))"},
  };
  for (const Case& c : cases) EXPECT_NE(c.text->find(c.must_hold), std::string::npos) << c.must_hold << "\n" << *c.text;
}

TEST(BoardFlip, InnerLayersAndRefusals) {
  const char* zone_fp = R"((footprint "L:Z" (layer "F.Cu") (at 10 10) (zone (layer "In1.Cu") (polygon (pts (xy 11 12) (xy 12 12) (xy 12 13))) (filled_polygon (pts (xy 1 1))))))";
  EXPECT_NE(mirrored(zone_fp, true, 6).find("(layer \"In4.Cu\")"), std::string::npos);
  const std::string four = mirrored(zone_fp, true, 4);
  EXPECT_NE(four.find("(layer \"In2.Cu\")"), std::string::npos);
  EXPECT_NE(four.find("(xy 9 12) (xy 8 12)"), std::string::npos);
  EXPECT_EQ(four.find("filled_polygon"), std::string::npos);

  struct Refusal {
    const char* text;
    const char* message;
  };
  const Refusal refusals[] = {
      {R"((footprint "L:X" (at 0 0) (fp_text_box "t")))", "footprint carries a (fp_text_box ...) child the bridge cannot flip"},
      {R"((footprint "L:X" (at 0 0) (model "m.step" (rotate (xyz 0 180 0)))))",
       "the 3D model m.step has a y offset or an x/y rotation that a flip would have to mirror; the bridge does not "
       "reproduce KiCad's model transform"},
      {R"((footprint "L:X" (at 0 0) (pad "3" smd rect (padstack (mode custom)))))",
       "pad 3 has a per-layer padstack the bridge does not flip"},
      {R"((footprint "L:X"))", "footprint has no (at ...)"},
  };
  for (const Refusal& r : refusals) {
    auto out = kcore::mirror_footprint_text(r.text, true, 2);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, r.message);
  }
}

TEST(BoardFlip, PlanHonoursLocksAndDirection) {
  const std::string board = small_board();
  auto locked = flip_footprints(board, {{"refs", {"r1", "c1"}}});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, "footprint_locked");
  EXPECT_EQ(locked.error().message, "C1 locked; pass allowLocked:true to edit it anyway");

  auto bad = flip_footprints(board, {{"ref", "R1"}, {"direction", "LR"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "direction must be left_right or top_bottom, not 'LR'");

  auto both = flip_footprints(board, {{"refs", {"r1", "c1"}}, {"allowLocked", true}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->undoLabel, "Zelk flip r1, c1");
  EXPECT_TRUE(both->copperChanged);
  EXPECT_EQ(both->deletedIds.size(), 2u);
  const json& rows = both->record_or_empty()["flipped"];
  EXPECT_EQ(rows[0]["from"], "F.Cu");
  EXPECT_EQ(rows[0]["to"], "B.Cu");
  EXPECT_EQ(rows[0]["rotationAfter"], 90.0);
  auto pcb = kcore::parse_pcb(both->text, "x");
  ASSERT_TRUE(pcb);
  EXPECT_EQ(*pcb->footprints[1].layer, "B.Cu");
  EXPECT_EQ(pcb->footprints[1].at->rotation.value_or(0), 180.0);
}

TEST(BoardFootprintFields, EditsValuesAttributesAndLocks) {
  const std::string board = small_board();
  auto r = edit_footprint_fields(board, {{"ref", "R1"}, {"value", "4k7"}, {"dnp", true}, {"fields", {{"LCSC", "C25804"}, {"Qty", 3}}}});
  const std::string text = edited_text(r);
  EXPECT_NE(text.find("(property \"Value\" \"4k7\""), std::string::npos);
  EXPECT_NE(text.find("(attr smd dnp)"), std::string::npos);
  EXPECT_NE(text.find("(property \"Qty\" \"3\""), std::string::npos);
  EXPECT_NE(text.find("(property \"LCSC\" \"C25804\"\n\t\t\t(at 0 0 90)\n\t\t\t(layer \"F.Fab\")\n\t\t\t(hide yes)"), std::string::npos);
  EXPECT_TRUE(r->copperChanged);
  EXPECT_EQ(r->undoLabel, "Zelk edit R1");
  EXPECT_EQ(r->record_or_empty()["edited"][0]["changed"], json({"value", "field LCSC", "field Qty", "attributes"}));

  auto plain = edit_footprint_fields(board, {{"ref", "R1"}, {"value", "1k"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->copperChanged);

  auto unlock = edit_footprint_fields(board, {{"ref", "C1"}, {"locked", false}});
  EXPECT_EQ(edited_text(unlock).find("(locked yes)"), std::string::npos);
}

TEST(BoardFootprintFields, UnknownAttributeFlagsSurvive) {
  const char* fp = R"((footprint "L:X" (layer "F.Cu") (at 0 0) (attr smd future_flag (opt 1))))";
  kcore::FootprintAttributesChange dnp;
  dnp.flags.emplace_back("dnp", true);
  auto out = kcore::set_footprint_attributes(fp, dnp);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("(attr smd dnp future_flag (opt 1))"), std::string::npos) << *out;
  auto gone = kcore::set_footprint_attributes(R"((footprint "L:X" (at 0 0)
		(attr smd)
	))", kcore::FootprintAttributesChange{std::string("unspecified"), {}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->find("attr"), std::string::npos);
}

TEST(BoardFootprintFields, RefusalsNeverWriteDuplicateReferences) {
  const std::string board = small_board();
  struct Case {
    json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{{"ref", "R1"}, {"newReference", "c1"}}, "duplicate_reference", "c1 is already on the board"},
      {{{"ref", "R1"}, {"newReference", "R1"}}, "duplicate_reference", "R1 is already on the board"},
      {{{"edits", {{{"ref", "R1"}, {"newReference", "R5"}}, {{"ref", "C1"}, {"newReference", "R5"}}}}},
       "duplicate_reference", "R5 is already on the board"},
      {{{"ref", "R1"}, {"fields", {{"Reference", "C1"}}}}, "duplicate_reference", "C1 is already on the board"},
      {{{"ref", "R1"}, {"fields", {{"Note", nullptr}}}}, "invalid_args", "no property named Note"},
      {{{"ref", "R1"}, {"fields", {{"Value", nullptr}}}}, "invalid_args", "Value is a mandatory field and cannot be removed"},
      {{{"edits", {{{"ref", "R1"}}}}}, "missing_arg",
       "Nothing to change: pass value, newReference, fields, attributes (dnp, excludeFromBom, excludeFromPosFiles, ...) or locked"},
      {{{"edits", {{{"ref", "R1"}, {"value", "a"}}, {{"ref", "r1"}, {"value", "b"}}}}}, "invalid_refs",
       "r1 is edited twice; merge its edits into one entry"},
      {{{"refs", {"R1", "C1"}}, {"newReference", "X1"}}, "invalid_args", "newReference renames one footprint; pass a single ref"},
      {{{"ref", "R1"}, {"attributes", {{"type", "bga"}}}}, "invalid_args", "type must be smd, through_hole or unspecified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = edit_footprint_fields(board, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(BoardOutline, ShapesAndRefusals) {
  std::string bare = small_board();
  const std::size_t rect = bare.find("\t(gr_rect");
  bare.erase(rect, bare.find("\t(gr_text") - rect);

  auto plain = outline_routine({{"width", 50}, {"height", 30}, {"x", 5}}, bare);
  EXPECT_NE(edited_text(plain).find("\t(gr_rect (start 100 100) (end 150 130) (stroke (width 0.05) (type solid)) (fill no) (layer \"Edge.Cuts\") (uuid \""),
            std::string::npos);
  EXPECT_EQ(plain->record_or_empty()["outlineAfter"]["width"], 50.0);

  auto rounded = outline_routine({{"width", 40}, {"height", 40}, {"radius", 20}}, bare);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->createdItems.size(), 4u);
  EXPECT_EQ(rounded->record_or_empty()["shape"], "rounded");

  auto exists = outline_routine({{"width", 50}, {"height", 30}}, small_board());
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().code, "outline_exists");
  EXPECT_EQ(exists.error().detail_or_empty()["existing"].size(), 1u);

  auto replaced = outline_routine({{"width", 10}, {"height", 10}, {"replace", true}}, small_board());
  EXPECT_NE(edited_text(replaced).find("(gr_rect (start 100 100) (end 110 110)"), std::string::npos);
  EXPECT_EQ(replaced->record_or_empty()["removedIds"], json({"33333333-3333-4333-8333-333333333331"}));

  struct Refusal {
    json args;
    const char* message;
  };
  const Refusal refusals[] = {
      {{{"width", 40}, {"height", 40}, {"radius", 20.1}}, "radius must be between 0 and half the shorter side"},
      {{{"points", {{0, 0}, {1, 1}}}}, "points needs 3 to 10000 vertices"},
      {{{"width", 4}, {"height", 4}, {"lineWidth", 5}}, "lineWidth must be between 0 and 5 mm"},
      {{{"shape", "oval"}}, "shape must be rectangle, rounded or polygon, not 'oval'"},
      {{{"shape", "rounded"}, {"width", 4}, {"height", 4}}, "radius is required (mm)"},
  };
  for (const Refusal& r : refusals) {
    auto out = outline_routine(r.args, bare);
    ASSERT_FALSE(out) << r.args.dump();
    EXPECT_EQ(out.error().message, r.message);
  }
}

TEST(BoardDeletions, FootprintsAndGraphics) {
  const std::string board = small_board();
  auto r = delete_footprints_routine({{"ref", "r1"}}, board);
  const std::string text = edited_text(r);
  EXPECT_EQ(text.find("\"R1\""), std::string::npos);
  EXPECT_EQ(r->undoLabel, "Zelk delete r1");
  EXPECT_EQ(r->record_or_empty()["deleted"][0]["nets"], json({"GND", "VCC"}));
  EXPECT_FALSE(r->placementChecks[0].present);
  // The deleted block leaves no blank line behind.
  EXPECT_NE(text.find("(net 2 \"VCC\")\n\t(footprint \"Capacitor_SMD"), std::string::npos);

  auto locked = delete_footprints_routine({{"ref", "C1"}}, board);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().detail_or_empty()["lockedRefs"], json({"C1"}));

  auto edge = delete_graphics_routine({{"layer", "Edge.Cuts"}, {"type", {"rect"}}}, board);
  EXPECT_EQ(edited_text(edge).find("Edge.Cuts\")\n\t\t(uuid"), std::string::npos);
  EXPECT_FALSE(edge->copperChanged);
  EXPECT_EQ(edge->record_or_empty()["count"], 1);

  auto unknown = delete_graphics_routine({{"uuids", {"nope"}}, {"layer", "F.SilkS"}}, board);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "1 uuid(s) are not board graphics");

  auto lines = delete_graphics_routine({{"type", "lines"}}, board);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().code, "invalid_args");

  auto none = delete_graphics_routine({{"type", "circle"}}, board);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, board);
}

TEST(BoardTracks, RemoveItemsByGeometry) {
  const std::string board = small_board();
  const json args = {
      {"tracks",
       {{{"start", {{"x", 115}, {"y", -105.825}}}, {"end", {{"x", 110}, {"y", -105.825}}}},
        {{"start", {{"x", 115}, {"y", -105.825}}}, {"end", {{"x", 110}, {"y", -105.825}}}},
        {{"start", {{"x", 1}, {"y", 1}}}}}},
      {"vias", {{{"position", {{"x", 115}, {"y", -110}}}}}}};
  auto r = remove_items_routine(args, board);
  const std::string text = edited_text(r);
  EXPECT_EQ(r->record_or_empty()["results"], json({"ok", "err:not found", "err:bad item (start and end are required)", "ok"}));
  EXPECT_EQ(r->record_or_empty()["removed"], 2);
  EXPECT_EQ(r->undoLabel, "Zelk remove 2 item(s)");
  EXPECT_EQ(text.find("44444444-4444-4444-8444-444444444441"), std::string::npos);
  EXPECT_EQ(text.find("(via"), std::string::npos);

  auto kicad_frame = remove_items_routine({{"frame", "kicad"}, {"vias", {{115.0009, 110}}}}, board);
  ASSERT_TRUE(kicad_frame);
  EXPECT_EQ(kicad_frame->record_or_empty()["results"], json({"ok"}));
  auto off = remove_items_routine({{"frame", "kicad"}, {"vias", {{115.001, 110}}}}, board);
  EXPECT_EQ(off->record_or_empty()["results"], json({"err:not found"}));

  // Exactly 0.001 mm apart never matches, also where the binary difference
  // rounds below it (85.091 - 85.09); 0.0009 mm always does.
  std::string moved = board;
  moved.replace(moved.find("(at 115 110)"), 12, "(at 85.09 123.19)");
  const struct {
    double x, y;
    const char* result;
  } kNear[] = {{85.09, 123.19, "ok"},        {85.091, 123.19, "err:not found"}, {85.089, 123.19, "err:not found"},
               {85.0909, 123.19, "ok"},      {85.0891, 123.19, "ok"},           {85.09, 123.191, "err:not found"},
               {85.09, 123.1891, "ok"}};
  for (const auto& c : kNear) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    auto at = remove_items_routine({{"frame", "kicad"}, {"vias", {{c.x, c.y}}}}, moved);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->record_or_empty()["results"], json({c.result}));
  }

  auto width = kcore::track_width_routine(board, {"VCC"}, std::nullopt, 0.4);
  EXPECT_NE(edited_text(width).find("(width 0.4)"), std::string::npos);
  EXPECT_EQ(width->record_or_empty()["changed"], 2);
  EXPECT_EQ(width->record_or_empty()["byNet"], json({{"VCC", 2}}));
  EXPECT_FALSE(kcore::track_width_routine(board, {"VCC"}, std::nullopt, 50));
}

TEST(BoardLayerCount, TableAndStackup) {
  const std::string board = small_board();
  auto four = layer_count_routine({{"count", 4}}, board);
  const std::string text = edited_text(four);
  EXPECT_NE(text.find("(0 \"F.Cu\" signal)\n\t\t(4 \"In1.Cu\" signal)\n\t\t(6 \"In2.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)"),
            std::string::npos);
  EXPECT_EQ(four->record_or_empty()["stackup"], nullptr);
  EXPECT_EQ(four->record_or_empty()["copperLayers"], json({"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));

  auto six = layer_count_routine({{"count", 6}}, text);
  EXPECT_NE(edited_text(six).find("(6 \"In2.Cu\" signal)\n\t\t(8 \"In3.Cu\" signal)\n\t\t(10 \"In4.Cu\" signal)"), std::string::npos);

  // Back to two: free inner layers go with their lines, a used one refuses.
  auto two = layer_count_routine({{"layers", 2}}, six->text);
  EXPECT_EQ(edited_text(two), board);
  EXPECT_EQ(two->record_or_empty()["removedLayers"], json({"In1.Cu", "In2.Cu", "In3.Cu", "In4.Cu"}));
  const std::string busy = kcore::append_board_items(six->text, {"(segment (start 1 1) (end 2 2) (width 0.2) (layer \"In3.Cu\") (net 0) (uuid \"x\"))",
                                                                  "(via (at 1 1) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (uuid \"y\"))"});
  auto refused = layer_count_routine({{"count", 4}}, busy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "layers_in_use");
  EXPECT_EQ(refused.error().message, "In3.Cu still carry items; move or delete them before removing the layer");
  EXPECT_EQ(refused.error().detail_or_empty()["itemsPerLayer"], json({{"In3.Cu", 1}}));

  auto same = layer_count_routine({{"count", 2}}, board);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->text, board);
  EXPECT_EQ(same->record_or_empty()["unchanged"], true);

  struct Refusal {
    json args;
    const char* code;
  };
  const Refusal refusals[] = {{json::object(), "missing_arg"}, {{{"count", 3}}, "invalid_args"}, {{{"count", "4"}}, "missing_arg"}};
  for (const Refusal& r : refusals) {
    auto out = layer_count_routine(r.args, board);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, r.code);
  }
}

TEST(BoardLayerCount, StackupDielectricsShareTheThickness) {
  const char* board = R"((kicad_pcb
	(general
		(thickness 1.6)
	)
	(layers
		(0 "F.Cu" signal)
		(2 "B.Cu" signal)
	)
	(setup
		(stackup
			(layer "F.Mask"
				(type "Top Solder Mask")
				(thickness 0.01)
			)
			(layer "F.Cu"
				(type "copper")
				(thickness 0.035)
			)
			(layer "dielectric 1"
				(type "core")
				(thickness 1.51)
			)
			(layer "B.Cu"
				(type "copper")
				(thickness 0.035)
			)
			(layer "B.Mask"
				(type "Bottom Solder Mask")
				(thickness 0.01)
			)
		)
	)
)
)";
  auto four = layer_count_routine({{"count", 4}}, board);
  const std::string text = edited_text(four);
  EXPECT_EQ(four->record_or_empty()["stackup"], json({{"rewritten", true}, {"dielectricMm", 0.48}, {"boardThicknessMm", 1.6}}));
  EXPECT_NE(text.find("(layer \"dielectric 1\"\n\t\t\t\t(type \"prepreg\")\n\t\t\t\t(thickness 0.48)"), std::string::npos) << text;
  EXPECT_NE(text.find("(layer \"dielectric 2\"\n\t\t\t\t(type \"core\")"), std::string::npos);
  EXPECT_NE(text.find("(layer \"In2.Cu\"\n\t\t\t\t(type \"copper\")\n\t\t\t\t(thickness 0.035)\n\t\t\t)"), std::string::npos);
  EXPECT_EQ(text.find("1.51"), std::string::npos);
  auto thin = layer_count_routine({{"count", 8}}, std::string(board).replace(std::string(board).find("1.6"), 3, "0.2"));
  ASSERT_FALSE(thin);
  EXPECT_EQ(thin.error().message, "A 0.2 mm board cannot hold 8 copper layers with these copper thicknesses");
}

namespace {

const char* kLegacyModule = R"((module R_0603 (layer F.Cu) (tedit 5F68FEEE)
  (descr "Resistor")
  (fp_text reference REF** (at 0 -1.43) (layer F.SilkS)
    (effects (font (size 1 1) (thickness 0.15)))
  )
  (fp_text value R_0603 (at 0 1.43) (layer F.Fab)
    (effects (font (size 1 1) (thickness 0.15)))
  )
  (pad 1 smd roundrect (at -0.825 0) (size 0.8 0.95) (layers F.Cu F.Mask F.Paste) (roundrect_rratio 0.25))
  (pad 2 smd roundrect (at 0.825 0) (size 0.8 0.95) (layers F.Cu F.Mask F.Paste) (roundrect_rratio 0.25))
  (zone (layer F.Cu) (polygon (pts (xy 2 0) (xy 3 0) (xy 3 1))))
))";

std::string lib_file(const char* lib, const char* name) {
  const std::string path = std::string("/usr/share/kicad/footprints/") + lib + ".pretty/" + name + ".kicad_mod";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "KiCad's footprint library file is missing: " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A verb's arguments and the library footprint it found for them.
struct Env {
  json args;
  std::optional<kcore::LibraryFootprint> library;
};

Env env_of(json args, const std::string& text = "", const std::string& id = "") {
  Env env{std::move(args), std::nullopt};
  if (!text.empty()) env.library = kcore::LibraryFootprint{text, id};
  return env;
}

kcore::Result<kcore::BoardEditResult> add_footprint_routine(const Env& env, const std::string& text) {
  auto request = trelvo::add_footprint_request(env.args, env.library);
  if (!request) return request.error();
  return kcore::add_footprint_routine(*request, text);
}

kcore::Result<kcore::BoardEditResult> add_mounting_hole_routine(const Env& env, const std::string& text) {
  auto request = trelvo::mounting_hole_request(env.args, env.library);
  if (!request) return request.error();
  return kcore::add_mounting_hole_routine(*request, text);
}

kcore::Result<kcore::BoardEditResult> swap_footprint_routine(const Env& env, const std::string& text) {
  auto request = trelvo::swap_footprint_request(env.args, env.library.value_or(kcore::LibraryFootprint{}));
  if (!request) return request.error();
  return kcore::swap_footprint_routine(*request, text);
}

}  // namespace

TEST(BoardFootprintInstances, ReferencesAndLibraryText) {
  auto root = kcore::parse_board_spans(
      "(kicad_pcb (footprint \"a\" (property \"Reference\" \"R1\")) (footprint \"a\" (property \"Reference\" \"R2\"))"
      " (footprint \"a\" (property \"Reference\" \"r4\")))");
  ASSERT_TRUE(root);
  EXPECT_EQ(*kcore::next_references(root->children(), "R", 3), (std::vector<std::string>{"R3", "R5", "R6"}));
  EXPECT_EQ(*kcore::next_references(root->children(), "R007", 1), std::vector<std::string>{"R7"});
  auto taken = kcore::next_references(root->children(), "R2", 1);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "R2 is already on the board");
  EXPECT_EQ(taken.error().detail_or_empty()["nextFree"], "R3");
  EXPECT_EQ(kcore::next_references(root->children(), "12", 1).error().code, "invalid_args");

  auto inst = kcore::library_instance(kLegacyModule, "Resistor_SMD:R_0603_1608Metric", 10, 10, 90, false, "R9", "1k", 2);
  ASSERT_TRUE(inst) << inst.error().message;
  EXPECT_TRUE(inst->starts_with("(footprint \"Resistor_SMD:R_0603_1608Metric\" (layer F.Cu)\n\t\t(uuid \""));
  EXPECT_NE(inst->find("(at 10 10 90)"), std::string::npos);
  EXPECT_NE(inst->find("(tedit 5F68FEEE)"), std::string::npos);
  EXPECT_NE(inst->find("(pad 1 smd roundrect (at -0.825 0 90)"), std::string::npos);
  // The module's own (fp_text reference …) takes the reference: KiCad reads
  // that one, so a Reference property beside it would be a copy it ignores.
  EXPECT_NE(inst->find("(fp_text reference R9 (at"), std::string::npos) << *inst;
  EXPECT_EQ(inst->find("(property \"Reference\""), std::string::npos) << *inst;
  // Zones inside footprints are in board coordinates: they move and turn along.
  EXPECT_NE(inst->find("(xy 10 8) (xy 10 7) (xy 11 7)"), std::string::npos) << *inst;

  auto back = kcore::library_instance(lib_file("Resistor_SMD", "R_0603_1608Metric"), "L:R", 0, 0, 90, true, "R9",
                                     std::nullopt, 2);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_NE(back->find("(layer \"B.Cu\")"), std::string::npos);
  EXPECT_NE(back->find("(at 0 0 90)"), std::string::npos);

  EXPECT_EQ(kcore::library_instance("(kicad_sym)", "L:X", 0, 0, 0, false, "R1", std::nullopt, 2).error().message,
            "the library file is not a (footprint ...)");
  EXPECT_EQ(kcore::library_instance("(footprint (layer \"F.Cu\"))", "L:X", 0, 0, 0, false, "R1", std::nullopt, 2).error().message,
            "the library footprint has no name");
}

TEST(BoardFootprintInstances, PadNets) {
  const std::string board = small_board();
  auto pcb = kcore::parse_pcb(board, "x");
  ASSERT_TRUE(pcb);
  const char* fp = R"((footprint "L:X" (at 0 0) (pad "1" smd rect (uuid "a")) (pad "1" smd rect) (pad "2" smd rect (net 2 "VCC"))))";
  auto out = kcore::assign_pad_nets(fp, *pcb, {{"1", "GND"}, {"2", "GND"}});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("(pad \"1\" smd rect (net 1 \"GND\") (uuid \"a\"))"), std::string::npos) << *out;
  EXPECT_NE(out->find("(pad \"1\" smd rect(net 1 \"GND\") )"), std::string::npos) << *out;
  EXPECT_NE(out->find("(pad \"2\" smd rect (net 1 \"GND\"))"), std::string::npos);
  struct Refusal {
    kcore::PadNets nets;
    const char* code;
  };
  const Refusal refusals[] = {{{{"3", "GND"}}, "unknown_pad"}, {{{"1", "NOPE"}}, "unknown_net"}};
  for (const Refusal& r : refusals) EXPECT_EQ(kcore::assign_pad_nets(fp, *pcb, r.nets).error().code, r.code);
}

TEST(BoardAddFootprint, RowsGridsCopiesAndHoles) {
  const std::string board = small_board();
  const std::string r0603 = lib_file("Resistor_SMD", "R_0603_1608Metric");
  auto row = add_footprint_routine(env_of({{"x", 100}, {"y", 50}, {"reference", "C"}, {"count", 4}, {"pitch", {1.5, 0}}}, r0603, "Resistor_SMD:R_0603_1608Metric"),
                                          board);
  edited_text(row);
  const json& added = row->record_or_empty()["added"];
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0]["ref"], "C2");
  EXPECT_EQ(added[3]["ref"], "C5");
  EXPECT_EQ(added[3]["at"]["x"], 104.5);
  EXPECT_EQ(row->undoLabel, "Zelk add C2, C3, C4, C5");

  auto grid = add_footprint_routine(env_of({{"x", 10}, {"y", 10}, {"reference", "R"}, {"count", 6}, {"columns", 3}, {"pitch", {2, 5}}}, r0603, "L:R"), board);
  edited_text(grid);
  EXPECT_EQ(grid->record_or_empty()["added"][3]["at"], json({{"x", 10.0}, {"y", 15.0}}));

  auto copy = add_footprint_routine(env_of({{"duplicateOf", "R1"}, {"x", 5}, {"y", 6}, {"side", " Bottom "}}), board);
  const std::string copied = edited_text(copy);
  EXPECT_EQ(copy->record_or_empty()["added"][0]["ref"], "R2");
  EXPECT_EQ(copy->record_or_empty()["added"][0]["side"], "B.Cu");
  EXPECT_EQ(copy->record_or_empty()["added"][0]["at"]["rotation"], 90.0);
  EXPECT_EQ(copied.find("11111111-1111-4111-8111-111111111115", copied.find("\"R2\"")), std::string::npos);

  struct Refusal {
    json args;
    const char* code;
    const char* message;
  };
  const Refusal refusals[] = {
      {{{"x", 1}, {"y", 1}, {"reference", "R"}, {"count", 2}}, "missing_arg", "count > 1 needs pitch: [dx, dy] in mm"},
      {{{"x", 1}, {"y", 1}, {"reference", "R"}, {"count", 101}, {"pitch", 1}}, "invalid_args", "count must be 1..100"},
      {{{"x", 1}, {"y", 1}, {"reference", "R"}, {"side", "inner"}}, "invalid_side", "side must be F.Cu or B.Cu, not 'inner'"},
      {{{"x", 1}, {"y", 1}}, "missing_arg", "reference is required (\"R\" for the next free number, or \"R7\")"},
      {{{"x", 1}, {"y", 1}, {"reference", "R1"}}, "duplicate_reference", "R1 is already on the board"},
  };
  for (const Refusal& r : refusals) {
    auto out = add_footprint_routine(env_of(r.args, r0603, "L:R"), board);
    ASSERT_FALSE(out) << r.args.dump();
    EXPECT_EQ(out.error().code, r.code);
    EXPECT_EQ(out.error().message, r.message);
  }

  const std::string stock = lib_file("MountingHole", "MountingHole_3.2mm_M3");
  auto lib_hole = add_mounting_hole_routine(env_of({{"x", 1}, {"y", 2}, {"drill", 3.2}}, stock, "MountingHole:MountingHole_3.2mm_M3"), board);
  edited_text(lib_hole);
  EXPECT_EQ(lib_hole->record_or_empty()["footprint"], "MountingHole:MountingHole_3.2mm_M3");
  EXPECT_EQ(lib_hole->record_or_empty()["ref"], "H1");
  EXPECT_TRUE(lib_hole->copperChanged) << "an unplated hole cuts copper too";

  auto plated = add_mounting_hole_routine(env_of({{"x", 1}, {"y", 2}, {"drill", 3.0}, {"net", "GND"}}), board);
  const std::string text = edited_text(plated);
  EXPECT_EQ(plated->record_or_empty()["footprint"], "generated");
  EXPECT_EQ(plated->record_or_empty()["padDiameter"], 6.0);
  EXPECT_TRUE(plated->copperChanged);
  EXPECT_NE(text.find("(footprint \"MountingHole:MountingHole_3mm_Pad\""), std::string::npos);
  EXPECT_NE(text.find("(pad \"1\" thru_hole circle (at 0 0) (size 6 6) (drill 3) (layers \"*.Cu\" \"*.Mask\") (remove_unused_layers no) (net 1 \"GND\") (uuid"),
            std::string::npos);
  EXPECT_EQ(add_mounting_hole_routine(env_of({{"x", 1}, {"y", 2}, {"drill", 3.0}, {"plated", true}, {"padDiameter", 3}}), board).error().message,
            "padDiameter must exceed the drill for a plated hole");
  EXPECT_EQ(add_mounting_hole_routine(env_of({{"x", 1}, {"y", 2}, {"drill", 51}}), board).error().message,
            "drill must be 0.1 to 50 mm");
}

TEST(BoardSwapFootprint, KeepsWhatTheBoardKnows) {
  std::string board = small_board();
  const std::string soic = lib_file("Package_SO", "SOIC-8_3.9x4.9mm_P1.27mm");
  auto swapped = swap_footprint_routine(
      env_of({{"ref", "C1"}, {"assigns", " 3=GND; 4 = VCC ;"}}, soic, "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm"), board);
  const std::string text = edited_text(swapped);
  const json& r = swapped->record_or_empty();
  EXPECT_EQ(r["from"], "Capacitor_SMD:C_0603_1608Metric");
  EXPECT_EQ(r["netsKeptOnPads"], json({"1", "2"}));
  EXPECT_EQ(r["padsWithoutNet"], json({"5", "6", "7", "8"}));
  EXPECT_EQ(r["padsAfter"], 8);
  EXPECT_EQ(swapped->undoLabel, "Zelk swap C1 to Package_SO:SOIC-8_3.9x4.9mm_P1.27mm");
  auto pcb = kcore::parse_pcb(text, "x");
  ASSERT_TRUE(pcb);
  const kcore::PcbFootprint& fp = pcb->footprints[1];
  EXPECT_EQ(fp.reference, "C1");
  EXPECT_EQ(fp.value, "100n");
  EXPECT_TRUE(fp.locked);
  EXPECT_EQ(*fp.uuid, "22222222-2222-4222-8222-222222222221");
  EXPECT_EQ(fp.lib_id, "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm");
  EXPECT_EQ(fp.at->x, 120);
  EXPECT_EQ(*fp.pads[0].net->name, "VCC");
  EXPECT_EQ(*fp.pads[2].net->name, "GND");

  EXPECT_EQ(swap_footprint_routine(env_of({{"ref", "C1"}, {"assigns", "9=GND;;10"}}, soic, "L:S"), board).error().message,
            "assigns entry '10' is not pad=NET");
  EXPECT_EQ(swap_footprint_routine(env_of({{"refs", {"C1", "R1"}}}, soic, "L:S"), board).error().code, "invalid_args");
}

TEST(BoardLayerCount, ItemsOnALayerTheStackupLacksStillRefuse) {
  // The stack-up names In3.Cu only; the track on In4.Cu must still count.
  const char* board = R"((kicad_pcb
	(layers
		(0 "F.Cu" signal)
		(4 "In1.Cu" signal)
		(6 "In2.Cu" signal)
		(8 "In3.Cu" signal)
		(10 "In4.Cu" signal)
		(2 "B.Cu" signal)
	)
	(setup
		(stackup
			(layer "In3.Cu" (type "copper"))
		)
	)
	(segment (start 1 1) (end 2 2) (width 0.2) (layer "In4.Cu") (net 0) (uuid "s"))
)
)";
  auto out = layer_count_routine({{"count", 4}}, board);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "layers_in_use");
  EXPECT_EQ(out.error().detail_or_empty()["itemsPerLayer"], json({{"In4.Cu", 1}}));
}

// A flip and the flip back give back the footprint's bytes, on every
// footprint of real boards (a removed (justify mirror) takes the white space
// the flip put before it; a rotation written as 0 stays written).
TEST(BoardFlip, FlippingTwiceGivesBackTheBytes) {
  const char* kBoards[] = {"video/video.kicad_pcb",
                           "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb",
                           "pic_programmer/pic_programmer.kicad_pcb", "custom_pads_test/custom_pads_test.kicad_pcb"};
  for (const char* name : kBoards) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = std::filesystem::path("/usr/share/kicad/demos") / name;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing (kicad-demos from bookworm-backports)";
    std::ostringstream s;
    s << in.rdbuf();
    const std::string board = s.str();
    auto root = kcore::parse_board_spans(board);
    ASSERT_TRUE(root);
    const int copper = kcore::board_copper_layer_count(root->children());
    int flipped = 0;
    for (const kcore::SpanNode* fp : kcore::footprints_of_board(root->children())) {
      const std::string text(kcore::node_text(board, *fp));
      for (bool lr : {true, false}) {
        auto once = kcore::mirror_footprint_text(text, lr, copper);
        if (!once) continue;  // a footprint the flip refuses (its own test covers why)
        auto twice = kcore::mirror_footprint_text(*once, lr, copper);
        ASSERT_TRUE(twice) << twice.error().message;
        if (text.find("filled_polygon") != std::string::npos) continue;  // refilled by KiCad, not kept
        if (*twice != text) {
          const auto diff = std::mismatch(text.begin(), text.end(), twice->begin(), twice->end());
          const std::size_t at = static_cast<std::size_t>(diff.first - text.begin());
          const std::size_t from = at < 60 ? 0 : at - 60;
          ADD_FAILURE() << kcore::footprint_reference(fp->children()) << (lr ? " left-right" : " top-bottom")
                        << " differs at byte " << at << ":\nwas:   " << text.substr(from, 120)
                        << "\nafter: " << twice->substr(from, 120);
        }
        ++flipped;
      }
    }
    EXPECT_GE(flipped, 10);
  }
}
