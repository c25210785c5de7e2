// kicad_import_svg over real HTTP on copies of KiCad's demo boards: librsvg
// draws the same artwork, KiCad 9's pcbnew reads the polygons back, and
// kicad-cli 10's DRC loads every edited board and finds nothing new.
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/png_image.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using BoardArt = SharedServerTest<>;

const fs::path kArtDemo = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb";

// 60 x 40 mm of what logos hold: a ring with a hole and a dot in it, a
// rounded rectangle, a rotated triangle, a cubic and quadratic outline, a
// shape under a stroke-only group, and a text (listed as skipped).
const std::string kLogo =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60mm\" height=\"40mm\" viewBox=\"0 0 60 40\">"
    "<path fill-rule=\"evenodd\" d=\"M2 10 A 8 8 0 1 0 18 10 A 8 8 0 1 0 2 10 Z M7 10 A 3 3 0 1 0 13 10 A 3 3 0 1 0 7 10 Z\"/>"
    "<circle cx=\"10\" cy=\"10\" r=\"1.5\"/>"
    "<rect x=\"22\" y=\"2\" width=\"16\" height=\"10\" rx=\"3\"/>"
    "<g transform=\"translate(42 4) rotate(30 8 8)\"><polygon points=\"2,2 14,2 8,14\"/></g>"
    "<path d=\"M24 34 C 26 26, 34 26, 36 34 Q 30 38 24 34 Z\"/>"
    "<g fill=\"none\" stroke=\"black\"><rect x=\"4\" y=\"24\" width=\"10\" height=\"10\"/></g>"
    "<text x=\"44\" y=\"30\">Z</text>"
    "</svg>";

// The filled area librsvg paints, in mm^2, at 20 pixels a millimetre.
double rsvg_area_mm2(const fs::path& svg, const fs::path& dir) {
  const fs::path png = dir / "raster.png";
  const ArgvResult r = run_argv({"/usr/bin/rsvg-convert", "--dpi-x", "508", "--dpi-y", "508", "-f", "png", "-o",
                                 png.string(), svg.string()});
  EXPECT_EQ(r.exit_code, 0) << "rsvg-convert (librsvg2-bin) is needed: " << r.err;
  auto pixels = kcore::decode_png_rgba(read_file(png));
  if (!pixels) {
    ADD_FAILURE() << pixels.error().message;
    return 0;
  }
  std::size_t filled = 0;
  for (std::size_t i = 3; i < pixels->pixels.size(); i += 4) filled += pixels->pixels[i] >= 128;
  return static_cast<double>(filled) / 400.0;
}

// layer -> the gr_poly records pcbnew 9 reads.
json pcbnew_polys(const fs::path& board) {
  const ArgvResult r =
      run_argv({"/usr/bin/python3", (source_dir() / "tests/support/board_polys_pcbnew.py").string(), board.string()});
  EXPECT_EQ(r.exit_code, 0) << "KiCad 9's pcbnew module is needed: " << r.err;
  return json::parse(r.out, nullptr, false);
}

// kicad-cli 10's DRC report of the board.
json drc10_report(const fs::path& board) {
  const fs::path report = board.parent_path() / (board.stem().string() + "-drc.json");
  const kplat::ChildRun run =
      run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  const json parsed = json::parse(read_file(report), nullptr, false);
  if (!parsed.is_object()) ADD_FAILURE() << "kicad-cli 10 wrote no DRC report for " << board;
  return parsed.is_object() ? parsed : json::object();
}

// violation type -> count.
std::map<std::string, int> drc_types(const json& report) {
  std::map<std::string, int> types;
  for (const char* key : {"violations", "unconnected_items", "schematic_parity"})
    for (const json& v : report.value(key, json::array())) ++types[v.value("type", std::string(key))];
  return types;
}
std::map<std::string, int> drc10_types(const fs::path& board) { return drc_types(drc10_report(board)); }

TEST_F(BoardArt, ArtworkMatchesRsvgAndKicadReadsIt) {
  ASSERT_TRUE(fs::exists(kArtDemo)) << "KiCad's demo board is missing: " << kArtDemo << " (install kicad-demos)";
  TempDir tmp("board-art-");
  const fs::path board9 = tmp.path / "ecc83-pp.kicad_pcb", board10 = tmp.path / "ecc83-pp-10.kicad_pcb";
  fs::copy_file(kArtDemo, board9);
  fs::copy_file(kArtDemo, board10);
  const kplat::ChildRun up = run_kicad_cli(kCli10, {"pcb", "upgrade", "--force", board10.string()});
  ASSERT_EQ(up.exit_code, 0) << up.stdout_text << up.stderr_text;
  const fs::path logo = tmp.path / "logo.svg";
  write_file(logo, kLogo);
  const std::map<std::string, int> drc_before = drc10_types(board9);

  // Off the board's left edge, where nothing else is: silkscreen on the KiCad 9
  // board, GND copper on KiCad 10's (nets by name).
  json reply = command({{"command", "kicad_import_svg"},
                        {"args", {{"filePath", board9.string()}, {"svgPath", logo.string()}, {"x", 40}, {"y", 90}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["mutated"], true);
  EXPECT_EQ(reply["source"], "file");
  EXPECT_EQ(reply["layer"], "F.SilkS");
  EXPECT_EQ(reply["polygons"], 5);  // the ring (with its hole), the dot, the rectangle, the triangle, the curve
  EXPECT_EQ(reply["skipped"], json::array({"<text> is not imported (convert text to paths first)"}));
  EXPECT_EQ(reply["box"]["x0"], 40);
  EXPECT_TRUE(fs::exists(board9.string() + ".zelk-bak"));

  const json polys = pcbnew_polys(board9);
  ASSERT_TRUE(polys.is_object() && polys.contains("F.Silkscreen")) << polys.dump();
  const json& silk = polys["F.Silkscreen"];
  EXPECT_EQ(silk.size(), reply["polygons"]);
  double area = 0;
  std::size_t points = 0;
  for (const json& p : silk) {
    area += p["areaMm2"].get<double>();
    points += p["points"].get<std::size_t>();
    EXPECT_EQ(p["filled"], true);
  }
  EXPECT_EQ(points, reply["vertices"]);
  // At its natural size a user unit is a millimetre, as in the raster; librsvg
  // paints strokes and text, so it draws the logo without them.
  std::string filled_only = kLogo;
  for (const char* cut : {"<g fill=\"none\" stroke=\"black\"><rect x=\"4\" y=\"24\" width=\"10\" height=\"10\"/></g>",
                          "<text x=\"44\" y=\"30\">Z</text>"}) {
    const std::size_t at = filled_only.find(cut);
    ASSERT_NE(at, std::string::npos) << cut;
    filled_only.erase(at, std::strlen(cut));
  }
  write_file(tmp.path / "filled.svg", filled_only);
  const double raster = rsvg_area_mm2(tmp.path / "filled.svg", tmp.path);
  EXPECT_NEAR(area, raster, raster * 0.01) << "pcbnew " << area << " mm2, rsvg " << raster << " mm2";

  EXPECT_EQ(drc10_types(board9), drc_before) << "the artwork added DRC findings";

  reply = command({{"command", "kicad_import_svg"},
                   {"args", {{"filePath", board10.string()}, {"svg", kLogo}, {"x", 40}, {"y", 90}, {"scale", 1},
                             {"layer", "F.Cu"}, {"net", "GND"}, {"mirror", true}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(reply["mirrored"], true);
  const std::string text10 = read_file(board10);
  EXPECT_NE(text10.find("(layer \"F.Cu\") (net \"GND\") (uuid"), std::string::npos);
  // Each GND polygon is an island off the board: the one finding it adds is
  // that it is not connected to the rest of GND. (pcbnew 9 cannot read KiCad 10's file.)
  const json report10 = drc10_report(board10);
  std::map<std::string, int> expected = drc_before;  // the upgrade finds what KiCad 9's file had
  expected["unconnected_items"] += reply["polygons"].get<int>();
  EXPECT_EQ(drc_types(report10), expected) << report10.dump(1);
  for (const json& u : report10.value("unconnected_items", json::array()))
    for (const json& item : u.value("items", json::array()))
      EXPECT_NE(item.value("description", std::string()).find("[GND]"), std::string::npos) << item.dump();
}

TEST_F(BoardArt, RefusedArtworkLeavesTheBoardAlone) {
  TempDir tmp("board-art-refused-");
  const fs::path board = tmp.path / "ecc83-pp.kicad_pcb";
  fs::copy_file(kArtDemo, board);
  const std::string before = read_file(board);
  const fs::path big = tmp.path / "big.svg";
  write_file(big, "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(8 * 1024 * 1024, ' ') + "</svg>");
  std::string many = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  for (int i = 0; i < 2100; ++i)
    many += "<circle cx=\"" + std::to_string(i % 50 * 3) + "\" cy=\"" + std::to_string(i / 50 * 3) + "\" r=\"1\"/>";
  many += "</svg>";
  struct Case {
    const char* name;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"a DTD with an entity",
       {{"svg", "<!DOCTYPE svg [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><svg xmlns=\"http://www.w3.org/2000/svg\">"
                "<rect width=\"&e;\" height=\"1\"/></svg>"}},
       "svg_unreadable"},
      {"over the size cap", {{"svgPath", big.string()}}, "svg_too_large"},
      {"over the vertex cap", {{"svg", many}, {"toleranceMm", 1e-6}}, "svg_too_complex"},
      {"no such file", {{"svgPath", (tmp.path / "none.svg").string()}}, "svg_not_found"},
      {"neither svg nor svgPath", json::object(), "missing_arg"},
      {"no x", {{"svg", kLogo}, {"x", nullptr}}, "missing_arg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["filePath"] = board.string();
    if (!args.contains("x")) args["x"] = 10;
    args["y"] = 10;
    const json reply = command({{"command", "kicad_import_svg"}, {"args", args}});
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_NE(reply.value("mutated", false), true);
    EXPECT_EQ(read_file(board), before);
    EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
  }
}

// Several bad arguments at once: the one refused is the first the import
// meets (the layer, the SVG, then its size, then its place, then the net),
// and the board is left as it was.
TEST_F(BoardArt, TheFirstBadArgumentIsTheOneRefused) {
  ASSERT_TRUE(fs::exists(kArtDemo)) << "KiCad's demo board is missing: " << kArtDemo << " (install kicad-demos)";
  TempDir tmp("board-art-args-");
  const fs::path board = tmp.path / "ecc83-pp.kicad_pcb";
  fs::copy_file(kArtDemo, board);
  const std::string before = read_file(board);
  const std::string square =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4mm\" height=\"4mm\" viewBox=\"0 0 4 4\">"
      "<rect width=\"4\" height=\"4\"/></svg>";
  struct Case {
    const char* name;
    json args;  // over {svg, filePath, x: 10, y: 10}
    const char* code;
    const char* message;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"a zero tolerance before a bad width", {{"toleranceMm", 0}, {"width", "w"}}, "bad_args",
       "toleranceMm must be a number of millimetres above 0 and at most 10, not 0"},
      {"a bad width before a bad scale", {{"width", "w"}, {"scale", "s"}}, "invalid_geometry",
       "width must be a finite number"},
      {"a bad scale before a missing x", {{"scale", "s"}, {"x", nullptr}}, "invalid_geometry",
       "scale must be a finite number"},
      {"a missing x before a bad y", {{"x", nullptr}, {"y", "y"}}, "missing_arg", "x is required (mm)"},
      {"a y past the board range", {{"y", 1e9}}, "invalid_geometry", "y "},
      // The layer and the SVG are judged before the size and the place.
      {"an unknown layer before a bad width", {{"layer", "Edge.Cuts"}, {"width", "w"}}, "invalid_layer",
       "layer must be one of F.SilkS, B.SilkS"},
      {"an unknown layer before a missing x", {{"layer", "Edge.Cuts"}, {"x", nullptr}}, "invalid_layer",
       "layer must be one of"},
      {"an SVG that does not parse before a missing x", {{"svg", "<svg><rect"}, {"x", nullptr}}, "svg_unreadable",
       "SVG parse error"},
      {"an SVG that does not parse before a bad width", {{"svg", "<svg><rect"}, {"width", "w"}}, "svg_unreadable",
       "SVG parse error"},
      {"an SVG without a shape before a bad scale",
       {{"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>Hi</text></svg>"}, {"scale", "s"}}, "svg_empty",
       "The SVG has no filled shape"},
      // The size is judged before the place.
      {"a zero width before a missing x", {{"width", 0}, {"x", nullptr}}, "invalid_args", "width must be positive"},
      {"a zero scale before a bad y", {{"scale", 0}, {"y", "y"}}, "invalid_args", "scale must be positive"},
      {"artwork too large before a missing x", {{"width", 1500}, {"x", nullptr}}, "invalid_args",
       "the artwork would be 1500.0 x 1500.0 mm; pass width or scale"},
      {"a missing x before an unknown net", {{"x", nullptr}, {"layer", "F.Cu"}, {"net", "nope"}}, "missing_arg",
       "x is required (mm)"},
      {"a layer that is no text before an unknown net", {{"layer", 5}, {"net", "nope"}}, "invalid_layer",
       "layer must be one of"},
      {"a negative width", {{"width", -5}, {"layer", "F.Cu"}}, "invalid_args", "width must be positive"},
      {"a net not on the board", {{"layer", "F.Cu"}, {"net", "nope"}}, "unknown_net", "No exact net matching 'nope'"},
      {"a fractional net", {{"layer", "B.Cu"}, {"net", 2.5}}, "unknown_net", "No exact net matching 2.5"},
      {"a net that is a boolean", {{"layer", "F.Cu"}, {"net", true}}, "unknown_net", "No exact net matching True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"svg", square}, {"filePath", board.string()}, {"x", 10}, {"y", 10}};
    for (const auto& [key, value] : c.args.items()) args[key] = value;
    const json reply = command({{"command", "kicad_import_svg"}, {"args", args}});
    EXPECT_EQ(reply["success"], false) << reply.dump(1);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump(1);
    EXPECT_TRUE(reply.value("error", "").starts_with(c.message)) << reply.dump(1);
    EXPECT_NE(reply.value("mutated", false), true);
    EXPECT_EQ(read_file(board), before);
  }
  // The same net by its number lands on copper.
  const json placed = command({{"command", "kicad_import_svg"},
                               {"args", {{"svg", square}, {"filePath", board.string()}, {"x", -20}, {"y", 10},
                                         {"layer", "F.Cu"}, {"net", 1}}}});
  ASSERT_EQ(placed["success"], true) << placed.dump(1);
  EXPECT_NE(read_file(board).find("(net 1)"), std::string::npos);
}

}  // namespace
}  // namespace trelvo_test
