// Wiring items: reading, the point tests, drawing with the junction rule,
// labels, moving and removing.
#include <gtest/gtest.h>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "tests/core/sch_test_helpers.h"

namespace {

using namespace sch_test;
using kcore::SchPoint;

kcore::SexprNode sheet_root(std::string_view text) {
  auto s = kcore::parse_schematic(text);
  EXPECT_TRUE(s) << s.error().message;
  return s->doc.root;
}

std::string compact(const kcore::SexprNode& n) { return kcore::sexpr_compact_text(n); }

// The compact text of the last item before the trailing blocks.
std::string last_item(const kcore::SexprNode& root) {
  for (std::size_t i = root.children.size(); i-- > 1;)
    if (!kcore::sexpr_head_is(root.children[i], "sheet_instances") &&
        !kcore::sexpr_head_is(root.children[i], "embedded_fonts"))
      return compact(root.children[i]);
  return {};
}

// Blanks out every uuid so item texts compare exactly.
std::string no_uuids(std::string text) {
  for (std::size_t at = 0; (at = text.find("(uuid \"", at)) != std::string::npos;) {
    const std::size_t end = text.find('"', at + 7);
    text.replace(at + 7, end - at - 7, "U");
    at += 8;
  }
  return text;
}

TEST(SchWiring, PointTestsUseTheAxisTolerance) {
  EXPECT_TRUE(kcore::same_point({0, 0}, {0.0009, 0.0009}));
  EXPECT_FALSE(kcore::same_point({0, 0}, {0.0011, 0}));
  struct Case { SchPoint p; bool on, inside; };
  const SchPoint a{0, 0}, b{10, 0};
  const Case cases[] = {
      {{5, 0.0009}, true, true}, {{5, 0.0011}, false, false}, {{10.0005, 0}, true, false},
      {{-0.0005, 0}, true, false}, {{0.0009, 0.0009}, true, false}, {{10.002, 0}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kcore::point_on_segment(c.p, a, b), c.on) << c.p.x << "," << c.p.y;
    EXPECT_EQ(kcore::point_inside_segment(c.p, a, b), c.inside) << c.p.x << "," << c.p.y;
  }
  EXPECT_TRUE(kcore::point_on_segment({1.0005, 1}, {1, 1}, {1.0004, 1}));  // shorter than 0.001: a point
  EXPECT_FALSE(kcore::point_on_segment({1.0015, 1}, {1, 1}, {1.0004, 1}));
  EXPECT_TRUE(kcore::point_within_corners({5, 5}, {10, 10}, {0, 0}));
  EXPECT_FALSE(kcore::point_within_corners({10.001, 5}, {10, 10}, {0, 0}));
}

TEST(SchWiring, PolylinesDrawOneWirePerDistinctPair) {
  auto root = sheet_root("(kicad_sch (uuid \"r\") (sheet_instances))");
  auto one = kcore::add_segments(root, "wire", {{0, 0}, {0, 0}, {10, 0}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(no_uuids(last_item(root)), "(wire (pts (xy 0 0) (xy 10 0)) (stroke (width 0) (type default)) (uuid \"U\"))");
  struct Bad { std::vector<SchPoint> pts; const char* kind; const char* message; };
  const Bad bad[] = {{{{5, 5}, {5.0004, 5}}, "wire", "all points are the same; nothing to draw"},
                     {{{5, 5}}, "wire", "a wire needs at least two points"},
                     {{}, "bus", "a bus needs at least two points"}};
  for (const Bad& b : bad) {
    const std::string before = compact(root);
    auto r = kcore::add_segments(root, b.kind, b.pts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_arg");
    EXPECT_EQ(r.error().message, b.message);
    EXPECT_EQ(compact(root), before);
  }
  auto bus = kcore::add_segments(root, "bus", {{0, 0}, {1.23456, 0}});
  ASSERT_TRUE(bus);
  EXPECT_EQ(kcore::collect_items_by_kind(root, "bus").at(0).end.x, 1.2346);
}

TEST(SchWiring, JunctionRuleAddsJunctionsWhereThreeWaysMeet) {
  // An existing vertical wire from (0,-10) to (0,10) and a resistor whose pin 1 sits at (40, 46.19).
  const std::string base = read_file(fixture("symbols.kicad_sch"));
  auto fresh = [&] {
    auto s = kcore::parse_schematic(base);
    EXPECT_TRUE(s);
    EXPECT_TRUE(kcore::add_segments(s->doc.root, "wire", {{0, -10}, {0, 10}}));
    return s->doc.root;
  };
  struct Case { const char* why; std::vector<SchPoint> pts; std::vector<SchPoint> junctions; };
  const Case cases[] = {
      {"start on the middle of an old wire", {{0, 0}, {10, 0}}, {{0, 0}}},
      {"end to end with an old wire", {{0, 10}, {10, 10}}, {}},
      {"crossing an old wire", {{-5, 0}, {5, 0}}, {}},
      {"old wire ends on the middle of the new one", {{-5, 10}, {5, 10}}, {{0, 10}}},
      {"across the pin of R1", {{90, 46.19}, {110, 46.19}}, {{100, 46.19}}},
      {"ending on the pin of R1", {{90, 46.19}, {100, 46.19}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto root = fresh();
    auto r = kcore::add_wires(root, c.pts);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->junctions.size(), c.junctions.size());
    for (std::size_t i = 0; i < c.junctions.size(); ++i) {
      EXPECT_TRUE(kcore::same_point(r->junctions[i].at, c.junctions[i]));
      EXPECT_EQ(kcore::find_junction_at(root, c.junctions[i].x, c.junctions[i].y), r->junctions[i].uuid);
    }
  }
  // Two wire ends leaving one pin in different directions need a junction.
  auto root = fresh();
  ASSERT_TRUE(kcore::add_wires(root, {{100, 46.19}, {100, 40}}));
  auto second = kcore::add_wires(root, {{100, 46.19}, {110, 46.19}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->junctions.size(), 1u);
  // The same point twice, or a point that has a junction, gets no second one.
  EXPECT_TRUE(kcore::add_needed_junctions(root, {{100, 46.19}, {100, 46.19}}).empty());
  EXPECT_FALSE(kcore::needs_junction(kcore::ConnectionGeometry{{}, {{1, 1}, {1, 1}, {1, 1}}}, 1, 1));
}

TEST(SchWiring, LabelsAreWrittenAsKicadWritesThem) {
  struct Case { const char* text; kcore::LabelKind kind; double angle; std::optional<std::string> shape; const char* want; };
  const Case cases[] = {
      {"EN", kcore::LabelKind::Local, -90, std::nullopt,
       "(label \"EN\" (at 1 2 270) (effects (font (size 1.27 1.27)) (justify right bottom)) (uuid \"U\"))"},
      {" EN ", kcore::LabelKind::Local, 90, std::nullopt,
       "(label \" EN \" (at 1 2 90) (effects (font (size 1.27 1.27)) (justify left bottom)) (uuid \"U\"))"},
      {"VCC", kcore::LabelKind::Global, 180, std::nullopt,
       "(global_label \"VCC\" (shape bidirectional) (at 1 2 180) (fields_autoplaced yes) (effects (font (size 1.27 "
       "1.27)) (justify right)) (uuid \"U\") (property \"Intersheetrefs\" \"${INTERSHEET_REFS}\" (at 1 2 0) (effects "
       "(font (size 1.27 1.27)) (hide yes))))"},
      {"SDA", kcore::LabelKind::Hierarchical, 0, std::nullopt,
       "(hierarchical_label \"SDA\" (shape input) (at 1 2 0) (fields_autoplaced yes) (effects (font (size 1.27 "
       "1.27)) (justify left)) (uuid \"U\"))"},
      {"SDA", kcore::LabelKind::Hierarchical, 0, std::string(" Output "),
       "(hierarchical_label \"SDA\" (shape output) (at 1 2 0) (fields_autoplaced yes) (effects (font (size 1.27 "
       "1.27)) (justify left)) (uuid \"U\"))"},
  };
  for (const Case& c : cases) {
    auto root = sheet_root("(kicad_sch)");
    auto r = kcore::add_label(root, c.text, c.kind, 1.00001, 2, c.angle, c.shape);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(no_uuids(last_item(root)), c.want);
  }
  struct Bad { const char* text; double angle; std::optional<std::string> shape; const char* message; };
  const Bad bad[] = {
      {"  ", 0, std::nullopt, "label text is required"},
      {"A", 45, std::nullopt, "rotation must be 0, 90, 180 or 270 (got 45)"},
      {"A", 405, std::nullopt, "rotation must be 0, 90, 180 or 270 (got 45)"},
      {"A", 0, std::string("in"), "shape must be input, output, bidirectional, tri_state or passive (got in)"},
  };
  for (const Bad& b : bad) {
    auto root = sheet_root("(kicad_sch)");
    auto r = kcore::add_label(root, b.text, kcore::LabelKind::Global, 0, 0, b.angle, b.shape);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
    EXPECT_EQ(compact(root), "(kicad_sch)");
  }
  struct Kind { const char* text; std::optional<kcore::LabelKind> kind; };
  const Kind kinds[] = {{" Global_Label ", kcore::LabelKind::Global}, {"", kcore::LabelKind::Local},
                        {"hier", kcore::LabelKind::Hierarchical}, {"power", std::nullopt}};
  for (const Kind& k : kinds) EXPECT_EQ(kcore::parse_label_kind(k.text), k.kind) << k.text;
}

TEST(SchWiring, ReadingFindingMovingAndRemoving) {
  auto root = sheet_root(
      "(kicad_sch (wire (pts (xy 0 0) (xy 10 0)) (uuid \"w1\")) (wire (pts (xy 0 0))) (wire (pts (xy 0 x) (xy 1 1))) "
      "(junction (at 5 0) (uuid \"j1\")) (junction (at 5 0)) (no_connect (at 1 2) (uuid \"n1\")) "
      "(label \"A\" (at 3 4 90) (uuid \"l1\")) (global_label \"B\" (shape input) (at 5 6)) "
      "(bus_entry (at 1 1) (size 2.54 -2.54) (uuid \"b1\")) "
      "(global_label \"G\" (at 1 1 0) (effects (font (size 1 1))) (property \"Intersheetrefs\" \"x\" (at 1 1 0))))");
  EXPECT_EQ(kcore::collect_wires(root).size(), 1u);
  EXPECT_EQ(kcore::collect_point_items(root, "junction").size(), 2u);
  const auto labels = kcore::collect_labels(root);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].angle, 90);
  EXPECT_EQ(labels[1].shape, std::string("input"));
  EXPECT_EQ(labels[1].uuid, "");
  EXPECT_EQ(kcore::label_indices(root, std::nullopt, std::string("B"), SchPoint{5.0005, 6}).size(), 1u);
  EXPECT_TRUE(kcore::label_indices(root, std::string("l1"), std::string("B"), std::nullopt).empty());
  EXPECT_EQ(kcore::wires_through_point(root, {5, 0}).size(), 1u);
  EXPECT_TRUE(kcore::wires_through_point(root, {10, 0}).empty());
  EXPECT_EQ(kcore::item_indices_at_points(root, {"junction", "no_connect"}, {{5, 0}, {1, 2}}).size(), 3u);

  auto& kids = root.children;
  kcore::translate_item(kids[9], 1, 1);  // bus entry: position moves, size stays
  EXPECT_EQ(compact(kids[9]), "(bus_entry (at 2 2) (size 2.54 -2.54) (uuid \"b1\"))");
  kcore::translate_item(kids[10], 0.5, 0);  // a label moves with its property
  EXPECT_EQ(compact(kids[10]),
            "(global_label \"G\" (at 1.5 1 0) (effects (font (size 1 1))) (property \"Intersheetrefs\" \"x\" (at 1.5 1 "
            "0)))");
  kcore::translate_item(kids[3], 1, 1);  // unparsable numbers stay as written
  EXPECT_EQ(compact(kids[3]), "(wire (pts (xy 0 x) (xy 2 2)))");
  kcore::set_wire_end(kids[1], 1, 20.00004, 3);
  EXPECT_EQ(compact(kids[1]), "(wire (pts (xy 0 0) (xy 20 3)) (uuid \"w1\"))");

  const std::string before = compact(root);
  auto wrong = kcore::remove_item_by_uuid(root, "wire", "j1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "wrong_kind");
  EXPECT_EQ(wrong.error().message, "j1 is a junction, not a wire");
  auto none = kcore::remove_item_by_uuid(root, "wire", "zz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no item with uuid zz on this sheet");
  EXPECT_EQ(compact(root), before);
  EXPECT_TRUE(kcore::remove_item_by_uuid(root, "wire", "w1"));
  EXPECT_EQ(kcore::remove_point_items_at(root, "junction", 5.0009, 0), (std::vector<std::string>{"j1", ""}));
  EXPECT_TRUE(kcore::collect_point_items(root, "junction").empty());
  auto entry_bad = kcore::add_bus_entry(root, 0, 0, 2.54, 0);
  ASSERT_FALSE(entry_bad);
  EXPECT_EQ(entry_bad.error().message, "a bus entry needs a non-zero size in both x and y (e.g. [2.54, -2.54])");
  ASSERT_TRUE(kcore::add_bus_entry(root, 0, 0, 2.54, -2.54));
  EXPECT_EQ(no_uuids(last_item(root)), "(bus_entry (at 0 0) (size 2.54 -2.54) (stroke (width 0) (type default)) (uuid \"U\"))");
}

}  // namespace
