// The SVG artwork reader and the board routine that places its rings as
// gr_poly items with holes.
#include "kicad-core/artwork/svg_artwork.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/svg_import.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/sexpr/span_tree.h"

namespace {

using nlohmann::json;
namespace art = kcore::artwork;

std::string svg_doc(const std::string& attrs, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + attrs + ">" + body + "</svg>";
}

art::SvgArtwork read_ok(const std::string& text, const art::SvgReadOptions& o = {}) {
  auto r = art::read_svg_artwork(text, o);
  if (auto* f = std::get_if<art::SvgFailure>(&r)) {
    ADD_FAILURE() << f->message;
    return {};
  }
  return std::get<art::SvgArtwork>(r);
}

std::optional<art::SvgFailureKind> failure_of(const std::string& text, const art::SvgReadOptions& o = {}) {
  auto r = art::read_svg_artwork(text, o);
  if (auto* f = std::get_if<art::SvgFailure>(&r)) return f->kind;
  return std::nullopt;
}

art::SvgReadOptions in_units(double tolerance) {
  art::SvgReadOptions o;
  o.toleranceUnits = tolerance;
  return o;
}

TEST(SvgArtwork, NumbersLengthsAndTransforms) {
  EXPECT_EQ(art::svg_numbers("1-2"), (std::vector<double>{1, -2}));
  EXPECT_EQ(art::svg_numbers("1.5.5"), (std::vector<double>{1.5, 0.5}));
  EXPECT_EQ(art::svg_numbers("10,20 30"), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(art::svg_numbers("+1e2x-.5E-1"), (std::vector<double>{100, -0.05}));
  struct LengthCase {
    const char* text;
    std::optional<double> mm;
  };
  const LengthCase lengths[] = {{"10mm", 10}, {" 2 cm ", 20}, {"1in", 25.4}, {"72pt", 25.4}, {"6pc", 25.4},
                                {"96px", 25.4}, {"96", 25.4}, {"10em", std::nullopt}, {"50%", std::nullopt},
                                {"1E1mm", std::nullopt}, {"mm", std::nullopt}};
  for (const LengthCase& c : lengths) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = art::svg_length_mm(c.text);
    ASSERT_EQ(got.has_value(), c.mm.has_value());
    if (got) { EXPECT_NEAR(*got, *c.mm, 1e-12); }
  }
  const art::SvgPoint p = art::parse_svg_transform("rotate(90 50 50)").apply({50, 0});
  EXPECT_NEAR(p.x, 100, 1e-12);
  EXPECT_NEAR(p.y, 50, 1e-12);
  const art::SvgPoint q = art::parse_svg_transform("translate(10) , scale(2 3)").apply({1, 1});
  EXPECT_EQ(q.x, 12);
  EXPECT_EQ(q.y, 3);
  std::string error;
  EXPECT_EQ(art::parse_svg_transform("wobble(3) translate(1 2)", &error).e, 1);  // the unknown one is the identity
  EXPECT_EQ(error, "unknown transform wobble with 1 arguments");
}

TEST(SvgArtwork, ScaleFillAndWhatIsNotDrawn) {
  const std::string square = "<rect width=\"10\" height=\"10\"/>";
  struct Case {
    const char* name;
    std::string doc;
    double unit_mm;
    std::size_t rings;
  };
  const double px = 25.4 / 96;
  const Case cases[] = {
      {"viewBox and width in mm", svg_doc("viewBox=\"0 0 100 50\" width=\"10mm\"", square), 0.1, 1},
      {"viewBox and width in inches", svg_doc("viewBox=\"0 0 100 50\" width=\"1in\"", square), 0.254, 1},
      {"a unit that is not read", svg_doc("viewBox=\"0 0 100 50\" width=\"10em\"", square), px, 1},
      {"height when width says nothing", svg_doc("viewBox=\"0 0 100 50\" height=\"5mm\"", square), 0.1, 1},
      {"no viewBox: width over its number", svg_doc("width=\"50mm\"", square), 50.0 / 50, 1},
      {"plain width", svg_doc("width=\"200\"", square), px, 1},
      {"inside defs", svg_doc("", "<defs>" + square + "</defs>"), px, 0},
      {"inside clipPath, mask, symbol, pattern, marker",
       svg_doc("", "<clipPath>" + square + "</clipPath><mask>" + square + "</mask><symbol>" + square +
                       "</symbol><pattern>" + square + "</pattern><marker>" + square + "</marker>"),
       px, 0},
      {"an empty defs hides nothing", svg_doc("", "<defs/>" + square), px, 1},
      {"group fill none", svg_doc("", "<g fill=\"none\">" + square + "<rect fill=\"red\" width=\"1\" height=\"1\"/></g>"), px, 1},
      {"style fill none with blanks", svg_doc("", "<rect style=\"stroke:red; fill : none\" width=\"1\" height=\"1\"/>"), px, 0},
      {"fill transparent", svg_doc("", "<rect fill=\"transparent\" width=\"1\" height=\"1\"/>"), px, 0},
      {"style wins over the attribute", svg_doc("", "<rect fill=\"none\" style=\"fill:#000\" width=\"1\" height=\"1\"/>"), px, 1},
      {"inherit takes the parent's", svg_doc("", "<g fill=\"none\"><rect fill=\"inherit\" width=\"1\" height=\"1\"/></g>"), px, 0},
      {"display none", svg_doc("", "<g style=\"display:none\">" + square + "</g>"), px, 0},
      {"hidden, and a visible child", svg_doc("", "<g visibility=\"hidden\">" + square +
                                                      "<rect visibility=\"visible\" width=\"2\" height=\"2\"/></g>"), px, 1},
      {"a nested svg is a group", svg_doc("", "<svg width=\"1mm\">" + square + "</svg>"), px, 1},
      {"svg below another root", "<html><body>" + svg_doc("width=\"10mm\" viewBox=\"0 0 10 10\"", square) + "</body></html>", 1, 1},
      {"an svg prefix is the same element", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:rect width=\"1\" height=\"1\"/></s:svg>", px, 1},
      {"a prefixed attribute never matches", svg_doc("", "<rect x:width=\"5\" height=\"1\" xmlns:x=\"u\"/>"), px, 0},
      {"zero sizes draw nothing", svg_doc("", "<rect width=\"0\" height=\"1\"/><circle r=\"0\"/><ellipse rx=\"1\"/>"), px, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const art::SvgArtwork a = read_ok(c.doc);
    EXPECT_NEAR(a.unitMm, c.unit_mm, 1e-12);
    EXPECT_EQ(a.rings.size(), c.rings);
  }
  // The viewBox origin moves to 0, 0.
  const art::SvgArtwork moved = read_ok(svg_doc("viewBox=\"5 7 10 10\" width=\"10mm\"", "<rect x=\"5\" y=\"7\" width=\"1\" height=\"1\"/>"));
  ASSERT_EQ(moved.rings.size(), 1u);
  EXPECT_EQ(moved.rings[0][0].x, 0);
  EXPECT_EQ(moved.rings[0][0].y, 0);
  // Text, images and uses are listed with what their fill said; strokes are never read.
  const art::SvgArtwork skipped = read_ok(svg_doc("", "<text>A</text><image/><use fill=\"none\"/><line x2=\"5\"/>"));
  ASSERT_EQ(skipped.skipped.size(), 4u);
  EXPECT_EQ(skipped.skipped[2].element, "use");
  EXPECT_FALSE(skipped.skipped[2].filled);
  EXPECT_EQ(skipped.skipped[3].reason, art::SvgSkipReason::NoArea);
  EXPECT_EQ(failure_of("<html/>"), art::SvgFailureKind::NoSvg);
  EXPECT_EQ(failure_of("<svg><rect"), art::SvgFailureKind::Parse);
}

TEST(SvgArtwork, PathsAndCurves) {
  std::vector<art::SvgRing> two = art::flatten_path("M0 0 L10 0 L10 10 Z M2 2 L2 8 L8 8 Z", 0.1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 3u);  // Z's return point is not repeated
  EXPECT_GT(art::svg_ring_area(two[0]), 0);
  EXPECT_LT(art::svg_ring_area(two[1]), 0);
  // Relative commands, H and V, and line-tos after a move's first pair.
  two = art::flatten_path("m1 1 10 0 v10 h-10 z", 0.1);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NEAR(art::svg_ring_area(two[0]), 100, 1e-12);
  // Circle counts, in user units at a tolerance of 0.02 units.
  struct CountCase {
    const char* body;
    std::size_t points;
  };
  const CountCase counts[] = {{"<circle r=\"0.5\"/>", 24}, {"<circle r=\"1000\"/>", 96}, {"<circle r=\"1e300\"/>", 96}};
  for (const CountCase& c : counts) {
    SCOPED_TRACE(c.body);
    const art::SvgArtwork a = read_ok(svg_doc("", c.body), in_units(0.02));
    ASSERT_EQ(a.rings.size(), 1u);
    EXPECT_EQ(a.rings[0].size(), c.points);
  }
  // A full turn as two half arcs: at least ceil(pi / 0.2) = 16 points a half.
  const std::vector<art::SvgRing> disc = art::flatten_path("M0 0 A1 1 0 0 1 2 0 A1 1 0 0 1 0 0 Z", 10);
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_GE(disc[0].size(), 32u);
  EXPECT_NEAR(std::fabs(art::svg_ring_area(disc[0])), std::numbers::pi, 0.05);
  // Cubic and quadratic curves end on their end points; S and T reflect.
  const std::vector<art::SvgRing> curves = art::flatten_path("M0 0 C0 10 10 10 10 0 S20 -10 20 0 Q25 10 30 0 T40 0 L40 -20 Z", 0.01);
  ASSERT_EQ(curves.size(), 1u);
  bool at_20 = false, at_30 = false;
  for (const art::SvgPoint& p : curves[0]) {
    at_20 = at_20 || (p.x == 20 && p.y == 0);
    at_30 = at_30 || (p.x == 30 && p.y == 0);
  }
  EXPECT_TRUE(at_20 && at_30);
  // Polygons: two points draw nothing, a lone last number is dropped.
  EXPECT_TRUE(read_ok(svg_doc("", "<polygon points=\"0,0 10,0\"/>")).rings.empty());
  const art::SvgArtwork tri = read_ok(svg_doc("", "<polyline points=\"0,0 10,0 10,10 5\"/>"));
  ASSERT_EQ(tri.rings.size(), 1u);
  EXPECT_EQ(tri.rings[0].size(), 3u);
  // A rounded rectangle keeps its corners inside the box and loses the corner area.
  const art::SvgArtwork rr = read_ok(svg_doc("", "<rect width=\"20\" height=\"10\" rx=\"2\"/>"), in_units(0.001));
  ASSERT_EQ(rr.rings.size(), 1u);
  EXPECT_NEAR(std::fabs(art::svg_ring_area(rr.rings[0])), 200 - (4 - std::numbers::pi) * 4, 0.01);
}

// The board import and the checks engine read through one reader; these are
// the options that tell them apart, each shown on the document it changes.
TEST(SvgArtwork, OptionsThatTellTheTwoImportsApart) {
  const std::string dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY sq \"M0 0 L10 0 L10 10 Z\">]>" + svg_doc("", "<path d=\"&sq;\"/>");
  art::SvgReadOptions lenient_dtd;
  lenient_dtd.refuseDoctype = false;
  EXPECT_EQ(failure_of(dtd), art::SvgFailureKind::Doctype);  // refuseDoctype: the board import's default
  const art::SvgArtwork unexpanded = read_ok(dtd, lenient_dtd);
  EXPECT_TRUE(unexpanded.rings.empty());  // the entity is never expanded: d counts as absent

  const std::string bad_tail = svg_doc("", "<path d=\"M0 0 L10 0 L10 10 Z M2 2 L3 x\"/><g transform=\"bogus(1)\"><rect width=\"1\" height=\"1\"/></g>");
  art::SvgReadOptions strict;
  strict.strictSyntax = true;
  EXPECT_EQ(read_ok(bad_tail).rings.size(), 2u);  // the readable part, and the rect under an identity
  const art::SvgArtwork dropped = read_ok(bad_tail, strict);
  EXPECT_TRUE(dropped.rings.empty());
  ASSERT_EQ(dropped.skipped.size(), 2u);
  EXPECT_EQ(dropped.skipped[0].reason, art::SvgSkipReason::BadPathData);
  EXPECT_EQ(dropped.skipped[1].reason, art::SvgSkipReason::BadTransform);
  EXPECT_EQ(dropped.skipped[1].detail, "unknown transform bogus with 1 arguments");

  const std::string nested = svg_doc("", "<svg><rect width=\"1\" height=\"1\"/></svg><switch><rect width=\"1\" height=\"1\"/></switch>");
  art::SvgReadOptions known;
  known.knownContainersOnly = true;
  EXPECT_EQ(read_ok(nested).rings.size(), 2u);
  const art::SvgArtwork only_groups = read_ok(nested, known);
  EXPECT_EQ(only_groups.rings.size(), 1u);
  ASSERT_EQ(only_groups.skipped.size(), 1u);
  EXPECT_EQ(only_groups.skipped[0].reason, art::SvgSkipReason::NotAShape);
  EXPECT_EQ(failure_of("<html>" + svg_doc("", "") + "</html>", known), art::SvgFailureKind::NoSvg);

  art::SvgReadOptions many = in_units(0.02);
  many.counts = {.curveMin = 2, .curveMax = 200, .ellipseMin = 16, .ellipseMax = 360, .arcMax = 360};
  EXPECT_EQ(read_ok(svg_doc("", "<circle r=\"1000\"/>"), many).rings[0].size(), 360u);

  // The bounds both keep.
  art::SvgReadOptions small;
  small.maxBytes = 100;
  EXPECT_EQ(failure_of(svg_doc("", std::string(200, ' ')), small), art::SvgFailureKind::TooLarge);
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<g>";
  for (int i = 0; i < 300; ++i) deep += "</g>";
  EXPECT_EQ(failure_of(svg_doc("", deep)), art::SvgFailureKind::TooDeep);
  small.maxBytes = 1 << 20;
  small.maxVertices = 7;
  EXPECT_EQ(failure_of(svg_doc("", "<rect width=\"1\" height=\"1\"/><rect width=\"2\" height=\"2\"/>"), small),
            art::SvgFailureKind::TooManyVertices);
  // An undeclared reference makes its attribute absent; XML's own and character references read.
  EXPECT_TRUE(read_ok(svg_doc("", "<rect width=\"&w;\" height=\"1\"/>")).rings.empty());
  EXPECT_EQ(read_ok(svg_doc("", "<rect width=\"&#49;&#x30;\" height=\"1\" id=\"a&amp;b\"/><text id=\"a&lt;b\"/>")).skipped[0].id,
            "a<b");
}

// ---- the board routine ----

const char* const kBoard9 =
    "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n"
    "\t(general (thickness 1.6))\n"
    "\t(layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (5 \"F.SilkS\" user) (7 \"B.SilkS\" user))\n"
    "\t(net 0 \"\")\n\t(net 1 \"GND\")\n"
    "\t(footprint \"R\" (layer \"F.Cu\") (at 0 0) (property \"Reference\" \"R1\")\n"
    "\t\t(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\")))\n"
    ")\n";

kcore::SvgImportRequest svg_request(const std::string& svg, json extra = json::object()) {
  kcore::SvgImportRequest r;
  r.svg = svg;
  r.x = 100.0;
  r.y = 50.0;
  if (extra.contains("layer")) r.layer = extra["layer"].get<std::string>();
  if (extra.contains("width")) r.width = extra["width"].get<double>();
  if (extra.contains("scale")) r.scale = extra["scale"].get<double>();
  if (extra.contains("mirror")) r.mirror = extra["mirror"].get<bool>();
  if (extra.contains("center")) r.center = true;
  if (extra.contains("net")) r.net = kcore::net_named(extra["net"].get<std::string>());
  return r;
}

TEST(SvgImportRoutine, HolesSizesPlacementAndNets) {
  const std::string frame = "<path d=\"M0 0 H10 V10 H0 Z M3 3 V7 H7 V3 Z\"/>";
  auto done = kcore::import_svg_routine(svg_request(svg_doc("width=\"10mm\" viewBox=\"0 0 10 10\"", frame)), kBoard9);
  ASSERT_TRUE(done) << done.error().message;
  json rec = done->record_or_empty();
  EXPECT_EQ(rec["polygons"], 1);
  EXPECT_EQ(rec["vertices"], 10);  // outer 4, the hole's 4 and its joining point again, the outer vertex again
  EXPECT_EQ(rec["box"], json::parse(R"({"x0":100,"y0":50,"x1":110,"y1":60})"));
  EXPECT_EQ(done->undoLabel, "Zelk import SVG");
  EXPECT_FALSE(done->copperChanged);
  ASSERT_EQ(done->createdItems.size(), 1u);
  EXPECT_TRUE(done->createdItems[0].starts_with("(gr_poly (pts (xy ")) << done->createdItems[0];
  EXPECT_NE(done->createdItems[0].find(") (stroke (width 0) (type solid)) (fill yes) (layer \"F.SilkS\") (uuid \""), std::string::npos);
  // Inserted as the board's last item, one tab deep.
  EXPECT_NE(done->text.find("\n\t" + done->createdItems[0] + "\n)"), std::string::npos);
  EXPECT_TRUE(done->text.starts_with(std::string(kBoard9).substr(0, std::strlen(kBoard9) - 2)));

  // An O with a dot in its hole: the ring with its hole, and the dot.
  const std::string o = "<circle cx=\"10\" cy=\"10\" r=\"9\"/><circle cx=\"10\" cy=\"10\" r=\"5\"/><circle cx=\"10\" cy=\"10\" r=\"1\"/>";
  done = kcore::import_svg_routine(svg_request(svg_doc("", o)), kBoard9);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->record_or_empty()["polygons"], 2);

  const std::string wide = svg_doc("", "<rect width=\"200\" height=\"100\"/>");
  struct SizeCase {
    const char* name;
    json extra;
    std::optional<double> width;  // none: refused with `error`
    const char* error;
  };
  const SizeCase sizes[] = {
      {"width", {{"width", 10}}, 10, ""},
      {"scale", {{"scale", 2}}, 105.833333, ""},
      {"width wins over scale", {{"width", 10}, {"scale", 2}}, 10, ""},
      {"1000 mm is accepted", {{"width", 1000}}, 1000, ""},
      {"1000.1 mm is not", {{"scale", 1000.1 / 52.916666666666664}}, std::nullopt,
       "the artwork would be 1000.1 x 500."},
      {"zero width", {{"width", 0}}, std::nullopt, "width must be positive"},
      {"negative scale", {{"scale", -1}}, std::nullopt, "scale must be positive"},
  };
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE(c.name);
    auto r = kcore::import_svg_routine(svg_request(wide, c.extra), kBoard9);
    if (!c.width) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "invalid_args");
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      EXPECT_EQ(r.error().detail_or_empty()["mutated"], false);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NEAR(r->record_or_empty()["sizeMm"][0].get<double>(), *c.width, 1e-6);
  }

  // Mirroring flips x within the box: the triangle's left tip goes right.
  const std::string tri = svg_doc("width=\"10mm\" viewBox=\"0 0 10 10\"", "<polygon points=\"0,5 10,0 10,10\"/>");
  struct MirrorCase {
    json extra;
    bool mirrored;
  };
  const MirrorCase mirrors[] = {{{{"layer", "B.SilkS"}}, true},
                                {{{"layer", "B.SilkS"}, {"mirror", false}}, false},
                                {{{"layer", "F.SilkS"}, {"mirror", true}}, true},
                                {{{"layer", "F.SilkS"}}, false}};
  for (const MirrorCase& c : mirrors) {
    SCOPED_TRACE(c.extra.dump());
    auto r = kcore::import_svg_routine(svg_request(tri, c.extra), kBoard9);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record_or_empty()["mirrored"], c.mirrored);
    EXPECT_NE(r->createdItems[0].find(c.mirrored ? "(xy 110 55)" : "(xy 100 55)"), std::string::npos) << r->createdItems[0];
  }

  auto centred = kcore::import_svg_routine(
      svg_request(svg_doc("width=\"20mm\" viewBox=\"0 0 20 10\"", "<rect width=\"20\" height=\"10\"/>"), {{"center", true}}),
      kBoard9);
  ASSERT_TRUE(centred);
  EXPECT_EQ(centred->record_or_empty()["box"], json::parse(R"({"x0":90,"y0":45,"x1":110,"y1":55})"));

  // Nets: ignored off copper; by number on a KiCad 9 board, by name on KiCad 10's.
  const std::string dot = svg_doc("", "<rect width=\"4\" height=\"4\"/>");
  auto silk = kcore::import_svg_routine(svg_request(dot, {{"net", "GND"}}), kBoard9);
  ASSERT_TRUE(silk);
  EXPECT_EQ(silk->createdItems[0].find("(net"), std::string::npos);
  auto cu9 = kcore::import_svg_routine(svg_request(dot, {{"layer", "F.Cu"}, {"net", "GND"}}), kBoard9);
  ASSERT_TRUE(cu9);
  EXPECT_NE(cu9->createdItems[0].find("(layer \"F.Cu\") (net 1) (uuid"), std::string::npos) << cu9->createdItems[0];
  EXPECT_TRUE(cu9->copperChanged);
  auto unknown = kcore::import_svg_routine(svg_request(dot, {{"layer", "F.Cu"}, {"net", "VCC"}}), kBoard9);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_net");
  EXPECT_EQ(unknown.error().detail_or_empty()["nets"], json::array({"", "GND"}));
  auto blank10 = kcore::blank_board_template(std::nullopt, 2);
  ASSERT_TRUE(blank10);
  std::string board10 = *blank10;
  board10.insert(board10.rfind(')'),
                 "\t(footprint \"R\" (layer \"F.Cu\") (at 0 0) (property \"Reference\" \"R1\")\n"
                 "\t\t(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (net \"GND\")))\n");
  auto cu10 = kcore::import_svg_routine(svg_request(dot, {{"layer", "F.Cu"}, {"net", "GND"}}), board10);
  ASSERT_TRUE(cu10) << cu10.error().message;
  EXPECT_NE(cu10->createdItems[0].find("(layer \"F.Cu\") (net \"GND\") (uuid"), std::string::npos) << cu10->createdItems[0];
}

TEST(SvgImportRoutine, RefusalsWriteNothing) {
  std::string at_cap = "<polygon points=\"";
  for (int i = 0; i < 200'001; ++i) {
    const double t = 2 * std::numbers::pi * i / 200'001;
    at_cap += std::to_string(1000 * std::cos(t)) + "," + std::to_string(1000 * std::sin(t)) + " ";
  }
  at_cap += "\"/>";
  struct Case {
    const char* name;
    std::string svg;
    json extra;
    const char* code;
    const char* message;  // a prefix
  };
  const Case cases[] = {
      {"not XML", "<svg><g>", {}, "svg_unreadable", "SVG parse error: "},
      {"no svg", "<html/>", {}, "svg_unreadable", "not an SVG document (no <svg> element)"},
      {"a DTD", "<!DOCTYPE svg [<!ENTITY a \"b\">]>" + svg_doc("", "<rect width=\"1\" height=\"1\"/>"), {}, "svg_unreadable",
       "the SVG declares a document type"},
      {"only text", svg_doc("", "<text>Hi</text><image/>"), {}, "svg_empty",
       "The SVG has no filled shape (text must be converted to paths first)"},
      {"a layer of its own", svg_doc("", "<rect width=\"1\" height=\"1\"/>"), {{"layer", "Edge.Cuts"}}, "invalid_layer",
       "layer must be one of F.SilkS, B.SilkS, F.Cu, B.Cu, F.Mask, B.Mask, F.Fab, B.Fab, Dwgs.User, Cmts.User, User.1, "
       "User.2, User.3, User.4"},
      {"over the vertex cap", svg_doc("", at_cap), {{"width", 50}}, "svg_too_complex",
       "200001 vertices; simplify the artwork or raise toleranceMm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kcore::import_svg_routine(svg_request(c.svg, c.extra), kBoard9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().detail_or_empty()["mutated"], false);
  }
  auto empty = kcore::import_svg_routine(svg_request(svg_doc("", "<text>Hi</text><image/><use fill=\"none\"/>")), kBoard9);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail_or_empty()["skipped"],
            json::parse(R"j(["<text> is not imported (convert text to paths first)", "<image> is not imported (convert text to paths first)"])j"));
  // 200,000 points are accepted.
  std::string cap = "<polygon points=\"";
  for (int i = 0; i < 200'000; ++i) {
    const double t = 2 * std::numbers::pi * i / 200'000;
    cap += std::to_string(1000 * std::cos(t)) + "," + std::to_string(1000 * std::sin(t)) + " ";
  }
  auto full = kcore::import_svg_routine(svg_request(svg_doc("", cap + "\"/>"), {{"width", 50}}), kBoard9);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->record_or_empty()["vertices"], 200'000);
}

}  // namespace
