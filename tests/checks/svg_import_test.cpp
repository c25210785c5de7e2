#include "zelk-eda-checks/writers/svgart.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
using edachecks::engine::run;
namespace fs = std::filesystem;

json import(const std::string& svg, json args = json::object()) {
  if (!args.contains("at")) args["at"] = {0, 0};
  return run("import_svg", {{"svg", svg}, {"args", args}});
}

std::string doc(const std::string& attrs, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + attrs + ">" + body + "</svg>";
}

double region_area(const json& region) {
  const json& p = region["points"];
  double s = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const json& a = p[i];
    const json& b = p[(i + 1) % p.size()];
    s += a[0].get<double>() * b[1].get<double>() - a[1].get<double>() * b[0].get<double>();
  }
  return s / 2;
}

TEST(SvgImport, FailuresAnswerInTheSystemsShape) {
  EXPECT_EQ(run("import_svg", {{"args", {{"at", {0, 0}}}}})["error"], "svg (the SVG text) is required");
  EXPECT_EQ(run("import_svg", {{"svg", "<svg/>"}, {"args", {{"at", {0}}}}})["error"], "args.at [x, y] in mm is required");
  json r = import("not xml <");
  EXPECT_EQ(r["errorCode"], "bad_svg");
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("not an SVG: ")) << r["error"];
  EXPECT_EQ(import("<html/>")["error"], "the document's root is not <svg>");
  r = import(doc("", "<text>hi</text>"));
  EXPECT_EQ(r["errorCode"], "nothing_to_import");
  EXPECT_EQ(r["error"], "the SVG has no filled shape");
  EXPECT_EQ(r["skipped"], json::parse(R"([{"element":"text","why":"text: convert it to paths first"}])"));
  EXPECT_EQ(r["engine"], "zelk-eda-checks 0.24.0");
}

TEST(SvgImport, DocumentTypeDeclarationsAreNeverExpanded) {
  // An internal entity would turn the path into a square; an external one would read a file.
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY sq \"M0 0 L10 0 L10 10 L0 10 Z\">"
      "<!ENTITY leak SYSTEM \"file:///etc/hostname\">]>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10mm\"><path d=\"&sq;\"/><path id=\"&leak;\" d=\"&leak;\"/></svg>";
  const json r = import(svg);
  EXPECT_EQ(r["errorCode"], "nothing_to_import") << r.dump();
  ASSERT_EQ(r["skipped"].size(), 2u);
  for (const json& s : r["skipped"]) EXPECT_TRUE(s["why"].get<std::string>().starts_with("path data not read: "));
  // Nesting beyond any real artwork is refused, not walked.
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "<g>";
  deep += "<rect width=\"1\" height=\"1\"/>";
  for (int i = 0; i < 500; ++i) deep += "</g>";
  EXPECT_EQ(import(doc("", deep))["errorCode"], "bad_svg");
}

TEST(SvgImport, SizesPlacementAndMirror) {
  json r = import(doc("width=\"100\"", "<rect width=\"100\" height=\"50\"/>"));
  EXPECT_EQ(r["sizeMm"], json::array({26.4583, 13.2292}));
  r = import(doc("width=\"50mm\" viewBox=\"0 0 100 100\"", "<rect width=\"100\" height=\"100\"/>"));
  EXPECT_EQ(r["sizeMm"], json::array({50, 50}));
  r = import(doc("width=\"50mm\" viewBox=\"0 0 100 100\"", "<rect width=\"100\" height=\"100\"/>"), {{"widthMm", 20}, {"scale", 7}});
  EXPECT_EQ(r["sizeMm"], json::array({20, 20}));

  const std::string square = doc("width=\"10mm\" viewBox=\"0 0 10 10\"", "<rect width=\"10\" height=\"10\"/>");
  r = import(square, {{"at", {10, 20}}});
  // Counter-clockwise in the board frame: SVG's top-left corner ends at (10, 20).
  EXPECT_EQ(r["regions"][0]["points"], json::parse("[[10,10],[20,10],[20,20],[10,20]]"));
  EXPECT_EQ(r["regions"][0]["layer"], "F.SilkS");
  EXPECT_EQ(r["mirror"], false);
  r = import(square, {{"at", {10, 20}}, {"anchor", "center"}});
  EXPECT_EQ(r["regions"][0]["points"], json::parse("[[5,15],[15,15],[15,25],[5,25]]"));
  const std::string tri = doc("width=\"10mm\" viewBox=\"0 0 10 10\"", "<polygon points=\"0,0 10,5 0,10\"/>");
  r = import(tri, {{"layer", "B.SilkS"}});
  EXPECT_EQ(r["mirror"], true);
  // The SVG's leftmost points (x 0) land on the right edge.
  auto xs = [](const json& region) {
    std::multiset<double> out;
    for (const json& p : region["points"]) out.insert(p[0].get<double>());
    return out;
  };
  EXPECT_EQ(xs(r["regions"][0]), (std::multiset<double>{0, 10, 10}));
  EXPECT_EQ(xs(import(tri, {{"layer", "B.SilkS"}, {"mirror", false}})["regions"][0]), (std::multiset<double>{0, 0, 10}));
}

TEST(SvgImport, RingsBecomeOneContourWithASlit) {
  const std::string ring = doc("width=\"20mm\" viewBox=\"0 0 20 20\"",
                               "<circle cx=\"10\" cy=\"10\" r=\"9\"/><circle cx=\"10\" cy=\"10\" r=\"4\"/>"
                               "<rect x=\"9\" y=\"9\" width=\"2\" height=\"2\"/>");
  const json r = import(ring);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["polygons"], 2);  // the ring, and the square inside its hole
  EXPECT_EQ(r["holes"], 1);
  const std::size_t ring_points = r["regions"][0]["points"].size();
  EXPECT_EQ(r["points"], ring_points + 4);
  // Outer minus inner circle (polygonal) is near the true annulus.
  EXPECT_NEAR(region_area(r["regions"][0]), M_PI * (81 - 16), 1.0);
  EXPECT_GT(region_area(r["regions"][1]), 0);
  for (const json& region : r["regions"])
    for (const json& p : region["points"])
      for (const json& c : p) EXPECT_EQ(std::round(c.get<double>() * 10000) / 10000, c.get<double>());
}

TEST(SvgImport, ReaderRules) {
  using edachecks::svgart::read_svg_shapes;
  auto shapes = [](const std::string& body, double tol = 0.5) {
    auto r = read_svg_shapes(doc("", body), tol);
    EXPECT_TRUE(std::holds_alternative<edachecks::svgart::SvgShapes>(r));
    return std::get<edachecks::svgart::SvgShapes>(r);
  };
  auto s = shapes("<rect id=\"a\" fill=\"none\" width=\"1\" height=\"1\"/><rect style=\"fill:none\" width=\"1\" height=\"1\"/>"
                  "<g fill=\"none\"><rect fill=\"inherit\" width=\"1\" height=\"1\"/></g>");
  EXPECT_TRUE(s.rings.empty());
  ASSERT_EQ(s.skipped.size(), 3u);
  EXPECT_EQ(s.skipped[0]["id"], "a");
  EXPECT_EQ(s.skipped[1]["id"], nullptr);
  s = shapes("<g style=\"display:none\"><rect width=\"1\" height=\"1\"/></g>"
             "<g visibility=\"hidden\"><rect width=\"1\" height=\"1\"/><rect visibility=\"visible\" width=\"2\" height=\"2\"/></g>");
  ASSERT_EQ(s.rings.size(), 1u);
  EXPECT_EQ(s.rings[0][2].x, 2);
  s = shapes("<g><rect x=\"5\" width=\"1\" height=\"1\"/></g><g><rect x=\"7\" width=\"1\" height=\"1\"/></g><rect x=\"3\" width=\"1\" height=\"1\"/>");
  // A stack walk: the root's own shape first, then the later group's, then the earlier group's.
  ASSERT_EQ(s.rings.size(), 3u);
  EXPECT_EQ(s.rings[0][0].x, 3);
  EXPECT_EQ(s.rings[1][0].x, 7);
  EXPECT_EQ(s.rings[2][0].x, 5);
  s = shapes("<path d=\"M0 0 L1 0\"/><path d=\"M0 0 L1 0 L1 1\"/><path d=\"M0 0 L1 0 L1 1 Z M2 2 L3 x\"/>");
  EXPECT_EQ(s.rings.size(), 1u);
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_TRUE(s.skipped[0]["why"].get<std::string>().starts_with("path data not read: "));
  s = shapes("<svg><rect width=\"1\" height=\"1\"/></svg><g transform=\"bogus(1)\"><rect width=\"1\" height=\"1\"/></g>");
  EXPECT_TRUE(s.rings.empty());
  EXPECT_EQ(s.skipped[0]["element"], "svg");
  EXPECT_EQ(s.skipped[0]["why"], "not a shape this import reads");
  EXPECT_EQ(s.skipped[1]["element"], "g");
  EXPECT_TRUE(s.skipped[1]["why"].get<std::string>().starts_with("transform not read: "));
  const std::size_t plain = shapes("<circle r=\"1\"/>", 0.01).rings[0].size();
  const std::size_t scaled = shapes("<g transform=\"scale(10)\"><circle r=\"1\"/></g>", 0.1).rings[0].size();
  EXPECT_EQ(plain, scaled);
  EXPECT_GE(plain, 16u);
  EXPECT_LE(plain, 360u);
  EXPECT_EQ(shapes("<circle r=\"1e300\"/>").rings[0].size(), 360u);
  EXPECT_EQ(import(doc("", "<circle r=\"1e300\"/>"), {{"scale", 1e300}, {"at", {0, 0}}})["errorCode"], "bad_svg");
}

// What one reading gives for small documents: the order of the rings (their
// first x), the point count of each, what was skipped and whether the size is known.
TEST(SvgImport, ReaderWalkPaintAndCurveCounts) {
  using edachecks::svgart::read_svg_shapes;
  struct Case {
    const char* what;
    std::string svg;
    double tolerance;
    std::vector<double> first_x;
    std::vector<std::size_t> points;
    std::vector<std::string> skipped;  // "element: why"
    bool size_known;
  };
  const std::string sq = "width=\"1\" height=\"1\"";
  const std::vector<Case> cases = {
      {"groups are read after their siblings, the last pushed first",
       doc("width=\"10mm\"", "<g><rect x=\"1\" " + sq + "/><g><rect x=\"2\" " + sq + "/></g></g><g><rect x=\"4\" " + sq +
                                 "/></g><rect x=\"5\" " + sq + "/>"),
       0.5, {5, 4, 1, 2}, {4, 4, 4, 4}, {}, true},
      {"only none unfills and only hidden hides",
       doc("width=\"10mm\"", "<rect x=\"1\" fill=\"transparent\" " + sq + "/><rect x=\"2\" visibility=\"collapse\" " +
                                 sq + "/>"),
       0.5, {1, 2}, {4, 4}, {}, true},
      {"a circle by its perimeter: ceil((r + r) pi / sqrt(8 t)) points",
       doc("width=\"10mm\"", "<circle r=\"5\"/>"), 0.02, {5}, {79}, {}, true},
      {"a rounded rectangle as four quarter turns of ceil(sqrt(r / t)) steps",
       doc("width=\"10mm\"", "<rect width=\"10\" height=\"10\" rx=\"2\"/>"), 0.02, {8}, {44}, {}, true},
      {"a rounded corner takes at most 24 steps",
       doc("width=\"10mm\"", "<rect width=\"10\" height=\"10\" ry=\"2\"/>"), 1e-6, {8}, {100}, {}, true},
      {"a corner radius beyond the half width still gives 4 (n + 1) points, meeting ends and all",
       doc("width=\"10mm\"", "<rect width=\"10\" height=\"10\" rx=\"1000\"/>"), 0.01, {5}, {96}, {}, true},
      {"a circle of radius 0 is its 16 equal points", doc("width=\"10mm\"", "<circle cx=\"3\" r=\"0\"/>"), 0.5, {3},
       {16}, {}, true},
      {"a rectangle of no width is its four corners", doc("width=\"10mm\"", "<rect x=\"2\" height=\"5\"/>"), 0.5,
       {2}, {4}, {}, true},
      {"a ring drawn back to its start keeps that point",
       doc("width=\"10mm\"", "<path d=\"M1 0 L10 0 L10 10 L1 0 Z\"/>"), 0.5, {1}, {4}, {}, true},
      {"a close too early leaves the ring open for the next line",
       doc("width=\"10mm\"", "<path d=\"M1 0 L2 0 Z L2 1\"/>"), 0.5, {1}, {3}, {}, true},
      {"a quadratic is flattened as its cubic",
       doc("width=\"10mm\"", "<path d=\"M0 0 Q5 10 10 0 Z\"/>"), 0.02, {0}, {32}, {}, true},
      {"an unknown element without fill says so; hidden, it is silent",
       doc("width=\"10mm\"", "<foo id=\"f\" fill=\"none\"/><bar visibility=\"hidden\"/><baz/>"), 0.5, {}, {},
       {"foo: no fill (stroke only): give the SVG filled shapes", "baz: not a shape this import reads"}, true},
      {"a hidden element whose transform does not parse is named",
       doc("width=\"10mm\"", "<g style=\"display:none\" transform=\"bogus(1)\"/>"), 0.5, {}, {},
       {"g: transform not read: unknown transform bogus with 1 arguments"}, true},
      {"the root's own transform is not read",
       doc("width=\"10mm\" transform=\"translate(100 0)\"", "<rect x=\"1\" " + sq + "/>"), 0.5, {1}, {4}, {}, true},
      {"a height alone gives no physical size",
       doc("height=\"10mm\" viewBox=\"0 0 10 10\"", "<rect " + sq + "/>"), 0.5, {0}, {4}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_svg_shapes(c.svg, c.tolerance);
    ASSERT_TRUE(std::holds_alternative<edachecks::svgart::SvgShapes>(r)) << std::get<std::string>(r);
    const auto& s = std::get<edachecks::svgart::SvgShapes>(r);
    std::vector<double> first_x;
    std::vector<std::size_t> points;
    for (const auto& ring : s.rings) {
      first_x.push_back(ring.front().x);
      points.push_back(ring.size());
    }
    EXPECT_EQ(first_x, c.first_x);
    EXPECT_EQ(points, c.points);
    std::vector<std::string> skipped;
    for (const json& e : s.skipped) skipped.push_back(e["element"].get<std::string>() + ": " + e["why"].get<std::string>());
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(s.size_known, c.size_known);
  }
}

// librsvg draws the same file: its filled pixel area must match our polygon area.
TEST(SvgImport, AreasMatchRsvgRasters) {
  const std::string rsvg = trelvo_test::find_program("rsvg-convert");
  ASSERT_FALSE(rsvg.empty()) << "rsvg-convert (librsvg2-bin) is needed";
  const std::string svg = doc(
      "width=\"60mm\" height=\"40mm\" viewBox=\"0 0 60 40\"",
      // The ring is one even-odd path: separate circles would paint the hole over.
      "<path fill-rule=\"evenodd\" d=\"M2 10 A 8 8 0 1 0 18 10 A 8 8 0 1 0 2 10 Z M7 10 A 3 3 0 1 0 13 10 A 3 3 0 1 0 7 10 Z\"/>"
      "<rect x=\"22\" y=\"2\" width=\"16\" height=\"10\" rx=\"3\"/>"
      "<path d=\"M4 24 A 6 4 0 1 0 16 24 A 6 4 0 1 0 4 24 Z\"/>"
      "<g transform=\"translate(42 4) rotate(30 8 8)\"><polygon points=\"2,2 14,2 8,14\"/></g>"
      "<path d=\"M24 34 C 26 26, 34 26, 36 34 Q 30 38 24 34 Z\"/>");
  const json r = import(svg);
  ASSERT_EQ(r["success"], true) << r.dump();
  double ours = 0;
  for (const json& region : r["regions"]) ours += region_area(region);

  const fs::path dir = trelvo_test::make_temp_dir("zelk-svg-");
  const fs::path in = dir / "art.svg", out = dir / "art.png";
  std::ofstream(in) << svg;
  const auto res = trelvo_test::run_argv({rsvg, "--dpi-x", "508", "--dpi-y", "508", "-f", "png", "-o", out.string(), in.string()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_TRUE(f);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_16, nullptr);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  png_bytepp rows = png_get_rows(png, info);
  std::size_t filled = 0;
  for (png_uint_32 y = 0; y < height; ++y)
    for (png_uint_32 x = 0; x < width; ++x)
      if (rows[y][x * channels + channels - 1] >= 128) ++filled;
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  ASSERT_EQ(width, 1200u);  // 60 mm at 508 dpi: 20 pixels per millimetre
  const double raster = static_cast<double>(filled) / 400.0;
  EXPECT_NEAR(ours, raster, raster * 0.01) << "ours " << ours << " mm2, rsvg " << raster << " mm2";
  fs::remove_all(dir);
}

}  // namespace
