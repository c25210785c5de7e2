// The pure pieces of the live copper and silkscreen edits: the route
// planner's copper and refusals, the one-pass removal candidate, the silk
// item texts and the native graphic encoding with its reply check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/route_remove.h"
#include "kicad-core/ipc/silk_graphics_batch.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;
using kcore::RoutePoint;

kcore::Pcb fixture_board() {
  const std::string text = trelvo_test::read_file(trelvo_test::fixtures_dir() / "pcb" / "by_name_form.kicad_pcb");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) throw std::runtime_error(pcb.error().message);
  return *pcb;
}

RoutePoint at(double x, double y, std::optional<std::string> layer = std::nullopt) {
  RoutePoint p;
  p.x = x, p.y = y, p.layer = std::move(layer);
  return p;
}

RoutePoint pad_point(std::string name) {
  RoutePoint p;
  p.pad = std::move(name);
  return p;
}

kcore::RoutePath path_of(std::vector<RoutePoint> points) { return {true, std::move(points)}; }

TEST(RouteNetPaths, LayerChangesBecomeThroughViasAndEveryRefusalHasItsCode) {
  const kcore::Pcb pcb = fixture_board();
  kcore::RouteRequest ok;
  ok.net = "GND";
  ok.paths = {path_of({pad_point("U1.1"), at(45, 50), at(45, 50, "B.Cu"), at(45, 40)})};
  kcore::Result<kcore::PlannedCopper> plan = kcore::route_net_paths(pcb, ok);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->segments.size(), 2);
  EXPECT_EQ(plan->segments[0].startX, 49);  // U1 turned half round: pad 1 lands left of the anchor
  EXPECT_EQ(plan->segments[0].layer, "F.Cu");
  EXPECT_EQ(plan->segments[1].layer, "B.Cu");
  EXPECT_EQ(plan->segments[0].width, 0.25);
  ASSERT_EQ(plan->vias.size(), 1);
  EXPECT_EQ(plan->vias[0].x, 45);
  EXPECT_EQ(plan->vias[0].size, 0.6);
  EXPECT_EQ(plan->itemTexts.size(), 3);
  EXPECT_NE(plan->itemTexts[1].find("(layers \"F.Cu\" \"B.Cu\")"), std::string::npos);
  EXPECT_NE(plan->itemTexts[0].find("(net \"GND\")"), std::string::npos);

  std::vector<RoutePoint> long_path;
  for (int i = 0; i < 400; ++i) long_path.push_back(at(10 + i % 2, 10 + i * 0.01));
  struct Case {
    std::function<void(kcore::RouteRequest&)> change;
    const char* code;
  };
  const Case cases[] = {
      {[](kcore::RouteRequest& r) { r.net = "gnd"; }, "unknown_net"},
      {[](kcore::RouteRequest& r) { r.paths = {path_of({at(10, 10), at(10, 10)})}; }, "zero_length"},
      {[&](kcore::RouteRequest& r) { r.paths = {path_of(long_path), path_of(long_path), path_of(long_path)}; },
       "route_too_large"},
      {[](kcore::RouteRequest& r) { r.paths = {path_of({at(10, 10)})}; }, "invalid_path"},
      {[](kcore::RouteRequest& r) { r.paths.clear(); }, "invalid_path"},
      {[](kcore::RouteRequest& r) { r.paths = {path_of({at(10, 10), at(12, 10, "In1.Cu")})}; }, "unknown_layer"},
      {[](kcore::RouteRequest& r) { r.paths = {path_of({at(10, 10), at(std::nan(""), 10)})}; }, "invalid_geometry"},
      {[](kcore::RouteRequest& r) { r.paths = {path_of({at(10, 10), RoutePoint{}})}; }, "bad_point"},
      {[](kcore::RouteRequest& r) {
         r.layer = "B.Cu";
         r.paths = {path_of({pad_point("U1.1"), at(45, 50)})};
       },
       "pad_layer_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    kcore::RouteRequest r = ok;
    c.change(r);
    kcore::Result<kcore::PlannedCopper> refused = kcore::route_net_paths(pcb, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().detail_or_empty()["mutated"], false);
  }
}

TEST(RemovalCandidate, CutsOnlyTopLevelCopperNamedByIdAndSkipsParenthesesInStrings) {
  const std::string board =
      "(kicad_pcb (version 1)\n"
      "\t(gr_text \"(segment (uuid \\\"a\\\"))\" (uuid \"t\"))\n"
      "\t(segment (start 0 0) (end 1 0) (uuid \"a\"))\n"
      "\t(via (at 1 0) (tstamp \"b\"))\n"
      "\t(arc (start 0 0) (mid 1 1) (end 2 0) (uuid \"c\"))\n"
      "\t(footprint \"x\" (pad \"1\" smd rect (uuid \"d\")))\n"
      "\t(segment (start 5 5) (end 6 5) (uuid \"ab\"))\n"
      ")\n";
  const kcore::ipc::CutBoard cut = kcore::ipc::cut_copper_items(board, {"a", "b", "c", "d", "a"});
  EXPECT_EQ(cut.cut, 3);
  EXPECT_EQ(cut.text,
            "(kicad_pcb (version 1)\n"
            "\t(gr_text \"(segment (uuid \\\"a\\\"))\" (uuid \"t\"))\n"
            "\t\n\t\n\t\n"
            "\t(footprint \"x\" (pad \"1\" smd rect (uuid \"d\")))\n"
            "\t(segment (start 5 5) (end 6 5) (uuid \"ab\"))\n"
            ")\n");
  EXPECT_EQ(kcore::ipc::cut_root_items(board, {"t"}).cut, 1);
}

TEST(SilkItems, TextsAreEscapedAndGraphicsEncodeTheirKnownBytes) {
  kcore::SilkTextRow row;
  row.id = "id-1";
  row.text = "a(\"b\") (gr_line)\n\\";
  row.layer = "B.SilkS";
  row.x = 10, row.y = 0.5, row.height = 1.2, row.width = 1.2, row.stroke = 0.15;
  row.mirrored = true;
  const std::string text = kcore::gr_text_sexpr(row);
  EXPECT_EQ(text, "(gr_text \"a(\\\"b\\\") (gr_line)\\n\\\\\" (at 10 0.5 0) (layer \"B.SilkS\") (uuid \"id-1\") "
                  "(effects (font (size 1.2 1.2) (thickness 0.15)) (justify mirror)))");
  kcore::Result<kcore::SexprNode> node = kcore::parse_sexpr_snippet(text);
  ASSERT_TRUE(node);
  EXPECT_EQ(kcore::sexpr_arg(*node, 0), row.text) << "one text, never extra items";
  row.align = "left";
  row.mirrored = false;
  EXPECT_NE(kcore::gr_text_sexpr(row).find(")) (justify left))"), std::string::npos);
  row.align = "center";
  EXPECT_NE(kcore::gr_text_sexpr(row).find("(thickness 0.15)) )"), std::string::npos);

  kcore::ipc::SilkGraphicSpec line{"g-1", "F.SilkS", "line", {{0, 0}, {10, -2.5}}, 0.15};
  const std::vector<kcore::ipc::AnyMessage> items = kcore::ipc::silk_graphics_to_kiapi({line});
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].type_name(), "kiapi.board.types.BoardGraphicShape");
  EXPECT_EQ(kcore::ipc::decode_item_ids(items[0].value), "g-1");
  std::string expected_point;
  kcore::pb::pb_write_varint_field(expected_point, 1, 10000000);
  kcore::pb::pb_write_varint_field(expected_point, 2, static_cast<std::uint64_t>(std::int64_t{-2500000}));
  EXPECT_NE(items[0].value.find(expected_point), std::string::npos);
  EXPECT_EQ(kcore::ipc::silk_graphic_sexpr(line),
            "(gr_line (start 0 0) (end 10 -2.5) (stroke (width 0.15) (type solid))  (layer \"F.SilkS\") (uuid \"g-1\"))");

  kcore::ipc::SilkGraphicSpec other = line;
  other.id = "g-2";
  const auto two = kcore::ipc::silk_graphics_to_kiapi({line, other});
  EXPECT_FALSE(kcore::ipc::check_reply_uuids({two[1], two[0]}, {"g-1", "g-2"}));
  EXPECT_TRUE(kcore::ipc::check_reply_uuids({two[0]}, {"g-1", "g-2"}));
  EXPECT_TRUE(kcore::ipc::check_reply_uuids({two[0], two[1]}, {"g-1", "g-3"}));
  EXPECT_FALSE(kcore::ipc::decode_item_ids(two[0].value.substr(0, two[0].value.size() - 3)));
}

TEST(BoardLayerByName, NamesEnumNamesAndNumbers) {
  struct Case {
    const char* name;
    std::optional<int> value;
  };
  const Case cases[] = {{"F.Cu", 3}, {" F.Cu ", 3}, {"BL_F_Cu", 3}, {"3", 3}, {"B.Cu", 34}, {"In1.Cu", 4},
                        {"F.SilkS", 40}, {"F.cu", std::nullopt}, {"99", std::nullopt}, {"-1", std::nullopt},
                        {"+3", 3}, {" +34", 34}, {"003", 3}, {"0099", std::nullopt}, {"+", std::nullopt},
                        {"+-3", std::nullopt}, {"UNDEFINED", 1}, {"BL_UNKNOWN", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kcore::Result<std::int32_t> v = kcore::ipc::board_layer_by_name(c.name);
    if (c.value) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().code, "unknown_layer");
      EXPECT_EQ(v.error().message, std::string("KiCad has no layer named ") + c.name);
    }
  }
}

}  // namespace
