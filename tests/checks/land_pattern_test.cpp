// Footprints from a datasheet land pattern: the families' worked numbers, the
// refusals, and layouts made from the numbers of KiCad's own footprints
// compared pad by pad with those footprints and loaded by kicad-cli 10 and 9.
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace land_pattern_test {  // named: the folder's tests compile as one unit

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kStockFootprints = "/usr/share/kicad/footprints";

json layout(json args) { return edachecks::engine::run("footprint_from_land_pattern", {{"args", std::move(args)}}); }

json pad_named(const json& reply, const std::string& name) {
  for (const json& p : reply["pads"])
    if (p["name"] == name) return p;
  return nullptr;
}

std::vector<json> lines_on(const json& reply, const std::string& layer) {
  std::vector<json> out;
  for (const json& l : reply["lines"])
    if (l["layer"] == layer) out.push_back(l);
  return out;
}

TEST(LandPattern, WorkedNumbersOfEachFamily) {
  // chip: two pads, only a courtyard without a body, a dot only when asked.
  json chip = layout({{"name", "R"}, {"family", "chip"}, {"span", 1.6}, {"padLength", 0.9}, {"padWidth", 0.95}});
  ASSERT_EQ(chip["success"], true) << chip.dump();
  EXPECT_EQ(chip["padTable"], json::parse(R"([["1",-0.8,0.0,0.9,0.95],["2",0.8,0.0,0.9,0.95]])"));
  EXPECT_EQ(chip["lines"].size(), 4u);
  EXPECT_EQ(lines_on(chip, "courtyard").size(), 4u);
  EXPECT_TRUE(chip["discs"].empty());
  EXPECT_EQ(chip["courtyardMm"], json::parse("[-1.5,-0.73,1.5,0.73]"));
  EXPECT_EQ(chip["description"], "R chip, 2 pads (from the datasheet land pattern)");
  EXPECT_EQ(chip["frame"], "Y up, origin at the centre, pin 1 top-left");
  EXPECT_EQ(chip["body"], nullptr);
  EXPECT_EQ(chip["pads"][0]["cornerRatio"], 0.25);
  EXPECT_EQ(chip["engine"], "zelk-eda-checks 0.24.0");
  json dotted = layout({{"name", "D"}, {"family", "chip"}, {"span", 1.6}, {"padLength", 0.9}, {"padWidth", 0.95},
                        {"polarized", true}});
  EXPECT_EQ(dotted["discs"], json::parse(R"([{"layer":"overlay","r":0.15,"x":-1.75,"y":0.0}])"));

  // The family in capitals is lower-cased, and not being "chip" gets a dot.
  json two = layout({{"name", "C"}, {"family", "2PAD"}, {"span", 1.6}, {"padLength", 0.9}, {"padWidth", 0.95}});
  EXPECT_EQ(two["discs"].size(), 1u);
  EXPECT_EQ(two["description"], "C 2PAD, 2 pads (from the datasheet land pattern)");
  EXPECT_EQ(layout({{"name", "C"}, {"family", "2PAD"}})["error"], "2pad needs span (mm)");

  // dual: pins as numeric text; left column top down, right column bottom up.
  json dual = layout({{"name", "U"}, {"pins", "8"}, {"pitch", 1.27}, {"span", 5.4}, {"padLength", 1.5},
                      {"padWidth", 0.6}, {"padShape", "oval"}});
  ASSERT_EQ(dual["success"], true) << dual.dump();
  EXPECT_EQ(dual["padTable"][0], json::parse(R"(["1",-2.7,1.905,1.5,0.6])"));
  EXPECT_EQ(dual["padTable"][3], json::parse(R"(["4",-2.7,-1.905,1.5,0.6])"));
  EXPECT_EQ(dual["padTable"][4], json::parse(R"(["5",2.7,-1.905,1.5,0.6])"));
  EXPECT_EQ(dual["padTable"][7], json::parse(R"(["8",2.7,1.905,1.5,0.6])"));
  EXPECT_EQ(dual["pads"][0]["shape"], "oval");
  EXPECT_EQ(dual["pads"][0]["cornerRatio"], 0.0);
  EXPECT_EQ(dual["description"], "U dual, 1.27 mm pitch, 8 pads (from the datasheet land pattern)");
  EXPECT_EQ(dual["discs"][0]["x"], -3.95) << "left of pad 1 by clearance, radius and line width";

  // sot 3 + 2: the short side stretched so its outer pads meet the long side's.
  json sot = layout({{"name", "Q"}, {"family", "sot"}, {"leftPins", 3}, {"rightPins", 2}, {"pitch", 0.95},
                     {"span", 2.2}, {"padLength", 1}, {"padWidth", 0.6}});
  ASSERT_EQ(sot["success"], true) << sot.dump();
  std::vector<double> ys;
  for (const json& p : sot["pads"]) ys.push_back(p["y"].get<double>());
  EXPECT_EQ(ys, (std::vector<double>{0.95, 0, -0.95, -0.95, 0.95}));

  // quad: a quarter of the pins per side, counter-clockwise from the top left.
  json quad = layout({{"name", "U"}, {"family", "quad"}, {"pins", 32}, {"pitch", 0.5}, {"span", 4.8},
                      {"padLength", 0.8}, {"padWidth", 0.3}});
  ASSERT_EQ(quad["pads"].size(), 32u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(quad["pads"][k]["x"], -2.4) << k;
  EXPECT_EQ(quad["padTable"][0], json::parse(R"(["1",-2.4,1.75,0.8,0.3])"));
  EXPECT_EQ(quad["padTable"][8], json::parse(R"(["9",-1.75,-2.4,0.3,0.8])"));
  EXPECT_EQ(quad["padTable"][16], json::parse(R"(["17",2.4,-1.75,0.8,0.3])"));
  EXPECT_EQ(quad["padTable"][24], json::parse(R"(["25",1.75,2.4,0.3,0.8])"));
  EXPECT_EQ(layout({{"name", "U"}, {"family", "quad"}, {"pins", 30}, {"pitch", 0.5}, {"span", 4.8},
                    {"padLength", 0.8}, {"padWidth", 0.3}})["error"],
            "quad needs pins divisible by 4, or pinsPerSideX and pinsPerSideY; got 30");
  json sides = layout({{"name", "U"}, {"family", "quad"}, {"pins", 30}, {"pinsPerSideX", 10}, {"pinsPerSideY", 6},
                       {"pitch", 0.5}, {"span", 4.8}, {"spanY", 3.8}, {"padLength", 0.8}, {"padWidth", 0.3}});
  ASSERT_EQ(sides["pads"].size(), 32u);
  EXPECT_EQ(sides["pads"][6]["y"], -1.9) << "bottom side at -spanY/2";

  // bga: JEDEC row letters, from row 20 on two of them; missing balls left out.
  json bga = layout({{"name", "B"}, {"family", "bga"}, {"rows", 21}, {"cols", 2}, {"pitch", 1}, {"ballPad", 0.4},
                     {"missing", {"a1"}}});
  ASSERT_EQ(bga["success"], true) << bga.dump();
  EXPECT_EQ(bga["pads"].size(), 41u);
  EXPECT_EQ(bga["pads"][0]["name"], "A2");
  EXPECT_EQ(bga["pads"][1]["name"], "B1");
  EXPECT_EQ(bga["pads"][40]["name"], "AA2");
  EXPECT_EQ(bga["pads"][0]["shape"], "round");
  EXPECT_EQ(bga["discs"][0], json::parse(R"({"layer":"overlay","r":0.15,"x":-1.05,"y":10.55})"));
  json last = layout({{"name", "B"}, {"family", "bga"}, {"rows", 420}, {"cols", 1}, {"pitch", 1}, {"ballPad", 0.4}});
  EXPECT_EQ(last["pads"][419]["name"], "YY1");
  EXPECT_EQ(last["pads"][20]["name"], "AA1");
  EXPECT_EQ(layout({{"name", "B"}, {"family", "bga"}, {"rows", 0}, {"cols", 4}, {"pitch", 1}, {"ballPad", 0.4}})["error"],
            "no pads");

  // Exposed pad: numbered after the family's pads unless it names itself.
  json qfn = {{"name", "U"}, {"family", "quad"}, {"pins", 16}, {"pitch", 0.5}, {"span", 2.9}, {"padLength", 0.8},
              {"padWidth", 0.25}, {"exposedPad", {{"w", 1.7}, {"h", 1.7}}}};
  json ep = layout(qfn);
  EXPECT_EQ(ep["pads"][16], json::parse(R"({"cornerRatio":0.0,"h":1.7,"hole":0,"name":"17","shape":"rect","w":1.7,"x":0.0,"y":0.0})"));
  qfn["exposedPad"]["number"] = 0;
  EXPECT_EQ(layout(qfn)["pads"][16]["name"], "0");
  qfn["exposedPad"]["number"] = "EP";
  EXPECT_EQ(layout(qfn)["pads"][16]["name"], "EP");
}

// The body outline cut where it passes the pads, and the fab outline.
TEST(LandPattern, SilkscreenIsCutAtThePadsAndShortPiecesDrop) {
  // Chip pads 0.5 mm long with a gap between them: the silkscreen piece
  // between them is the gap less the clearance (0.2 mm plus half the line
  // width) on each side; it stays from 0.2 mm on. Each outer piece stays too.
  const double c = 0.275;
  auto chip = [&](double gap, double body_w) {
    const double pad_w = 0.5;
    return layout({{"name", "X"}, {"family", "chip"}, {"span", gap + pad_w}, {"padLength", pad_w}, {"padWidth", 3},
                   {"body", {{"w", body_w}, {"l", 2}}}});
  };
  for (const auto& [piece, want] : std::vector<std::pair<double, std::size_t>>{{0.19, 2}, {0.2, 3}, {0.5, 3}}) {
    json r = chip(piece + 2 * c, 4);
    ASSERT_EQ(r["success"], true) << r.dump();
    std::size_t top = 0;
    for (const json& l : lines_on(r, "overlay"))
      if (l["y1"] == l["y2"] && l["y1"].get<double>() > 0) ++top;
    EXPECT_EQ(top, want) << "a free piece of " << piece << " mm";
  }
  // A body inside the pads' reach: both sides fully covered, only the ends stay.
  json covered = layout({{"name", "X"}, {"family", "dual"}, {"pins", 2}, {"pitch", 1}, {"span", 2}, {"padLength", 1},
                         {"padWidth", 5}, {"body", {{"w", 2}, {"l", 2}}}});
  for (const json& l : lines_on(covered, "overlay")) EXPECT_NE(l["x1"], l["x2"]) << "vertical edges are under pads";
  EXPECT_EQ(lines_on(covered, "fab").size(), 5u);
  // Fab outline: the pin-1 corner chamfered by a quarter of the short side, at most 1 mm.
  json big = layout({{"name", "X"}, {"family", "chip"}, {"span", 10}, {"padLength", 1}, {"padWidth", 1},
                     {"body", {{"w", 8}, {"h", 6}, {"height", 2}}}});
  const std::vector<json> fab = lines_on(big, "fab");
  ASSERT_EQ(fab.size(), 5u);
  EXPECT_EQ(fab[0], json::parse(R"({"layer":"fab","width":0.1,"x1":-3.0,"y1":3.0,"x2":4.0,"y2":3.0})"));
  EXPECT_EQ(fab[4], json::parse(R"({"layer":"fab","width":0.1,"x1":-4.0,"y1":2.0,"x2":-3.0,"y2":3.0})"));
  EXPECT_EQ(big["body"]["height"], 2) << "the body is passed on for the 3D body";
  EXPECT_EQ(big["courtyardMm"], json::parse("[-5.75,-3.25,5.75,3.25]")) << "the body grows the extents";
}

TEST(LandPattern, RefusalsNameTheField) {
  struct Case {
    json args;
    const char* error;
    bool hint;
  };
  const json dual = {{"name", "U"}, {"pins", 8}, {"pitch", 1.27}, {"span", 5.4}, {"padLength", 1.5}, {"padWidth", 0.6}};
  auto with = [&](json patch) {
    json a = dual;
    a.merge_patch(patch);
    return a;
  };
  const json bga = {{"name", "B"}, {"family", "bga"}, {"rows", 8}, {"cols", 8}, {"pitch", 0.8}, {"ballPad", 0.35}};
  auto bga_with = [&](json patch) {
    json a = bga;
    a.merge_patch(patch);
    return a;
  };
  const std::vector<Case> cases = {
      {json(nullptr), "name is required", false},
      {{{"name", ""}}, "name is required", false},
      {{{"name", 5}}, "name is required", false},
      {with({{"family", "TQFP"}}), "family 'tqfp' is not one of chip, dual, sot, quad, bga", true},
      {with({{"pins", nullptr}}), "dual needs pins (mm)", true},
      {with({{"span", "wide"}}), "dual needs span (mm)", true},
      {with({{"pins", 7}}), "dual needs an even pin count, got 7", true},
      {with({{"pitch", 0}}), "pitch must be more than 0 mm, got 0", true},
      {with({{"pitch", -1.27}}), "pitch must be more than 0 mm, got -1.27", true},
      {with({{"pitch", "inf"}}), "pitch is not a finite number", true},
      {with({{"pitch", "NaN"}}), "pitch is not a finite number", true},
      {with({{"span", "1e999"}}), "span is not a finite number", true},
      {with({{"padWidth", "-Infinity"}}), "padWidth is not a finite number", true},
      {with({{"pins", 1e9}}), "pins ask for 1000000000 pads: a land pattern holds at most 176400", true},
      {with({{"family", "sot"}, {"leftPins", 3}}), "sot needs leftPins and rightPins", true},
      {with({{"exposedPad", {{"w", 2}}}}), "exposedPad needs w and h (mm)", true},
      {with({{"exposedPad", {{"w", 2}, {"h", "NaN"}}}}), "exposedPad.h is not a finite number", true},
      {with({{"body", {{"w", "inf"}, {"l", 4}}}}), "body.w is not a finite number", true},
      {bga_with({{"rows", 421}}), "bga rows is at most 420 (the ball row names run out), got 421", true},
      {bga_with({{"cols", 421}}), "bga cols is at most 420, got 421", true},
      {bga_with({{"ballPad", nullptr}}), "bga needs ballPad (mm)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json input = c.args.is_null() ? json::object() : json{{"args", c.args}};
    json r = edachecks::engine::run("footprint_from_land_pattern", input);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], "bad_args");
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r.contains("_hint"), c.hint);
    EXPECT_EQ(r["engine"], "zelk-eda-checks 0.24.0");
    EXPECT_FALSE(r.contains("pads"));
  }
  // JSON text cannot carry an infinite number, but a caller's own value can.
  EXPECT_EQ(layout(with({{"pitch", std::numeric_limits<double>::infinity()}}))["error"], "pitch is not a finite number");
  // Numbers as text: a whole decimal with an exponent counts, blanks do not.
  EXPECT_EQ(layout(with({{"pitch", "1.27e0"}}))["success"], true);
  EXPECT_EQ(layout(with({{"pitch", "+1.27"}}))["success"], true);
  EXPECT_EQ(layout(with({{"pitch", "1e-999"}}))["error"], "pitch must be more than 0 mm, got 0") << "an underflow is 0";
  EXPECT_EQ(layout(with({{"pitch", " 1.27"}}))["error"], "dual needs pitch (mm)");
}

// ---- against KiCad's own footprints ----

struct StockPad {
  double x, y, w, h;
  std::string type, shape;
};

// Numbered copper pads of a stock footprint, in file order (KiCad's frame).
std::vector<std::pair<std::string, StockPad>> stock_pads(const fs::path& file) {
  kcore::Result<json> fp = kcore::read_footprint_file(trelvo_test::read_file(file));
  EXPECT_TRUE(fp) << file;
  std::vector<std::pair<std::string, StockPad>> out;
  if (!fp) return out;
  for (const json& p : (*fp)["pads"]) {
    if (!p["number"].is_string() || p["number"] == "") continue;
    out.push_back({p["number"], {p["at"][0], p["at"][1], p["size"][0], p["size"][1], p["type"], p["shape"]}});
  }
  return out;
}

struct StockCase {
  const char* file;  // under the stock footprint folder
  json args;
  const char* differences;  // what is allowed to differ, and why
};

std::vector<StockCase> stock_cases() {
  return {
      {"Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod",
       {{"name", "R_0603"}, {"family", "chip"}, {"span", 1.65}, {"padLength", 0.8}, {"padWidth", 0.95},
        {"body", {{"w", 1.6}, {"l", 0.8}}}},
       "none"},
      {"Package_SO.pretty/SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod",
       {{"name", "SOIC-8"}, {"pins", 8}, {"pitch", 1.27}, {"span", 4.95}, {"padLength", 1.95}, {"padWidth", 0.6},
        {"body", {{"w", 3.9}, {"l", 4.9}}}},
       "none"},
      {"Package_TO_SOT_SMD.pretty/SOT-23.kicad_mod",
       {{"name", "SOT-23"}, {"family", "sot"}, {"leftPins", 2}, {"rightPins", 1}, {"pitch", 1.9}, {"span", 1.875},
        {"padLength", 1.475}, {"padWidth", 0.6}, {"body", {{"w", 1.3}, {"l", 2.9}}}},
       "none"},
      {"Package_DFN_QFN.pretty/QFN-16-1EP_3x3mm_P0.5mm_EP1.7x1.7mm.kicad_mod",
       {{"name", "QFN-16"}, {"family", "quad"}, {"pins", 16}, {"pitch", 0.5}, {"span", 2.925}, {"padLength", 0.825},
        {"padWidth", 0.25}, {"exposedPad", {{"w", 1.7}, {"h", 1.7}}}, {"body", {{"w", 3}, {"l", 3}}}},
       "KiCad's four unnumbered paste apertures on the exposed pad are not lands and are not compared"},
      {"Package_BGA.pretty/BGA-100_11.0x11.0mm_Layout10x10_P1.0mm_Ball0.5mm_Pad0.4mm_NSMD.kicad_mod",
       {{"name", "BGA-100"}, {"family", "bga"}, {"rows", 10}, {"cols", 10}, {"pitch", 1.0}, {"ballPad", 0.4},
        {"body", {{"w", 11}, {"l", 11}}}},
       "KiCad calls the round ball pad 'circle' where the layout says 'round'"},
  };
}

// Pad sizes must match KiCad's to this. Positions match to the layout's
// rounding to 0.001 mm: KiCad's QFN pads at 1.4625 come out at 1.463.
constexpr double kSizeTolerance = 0.001;
constexpr double kPlaceTolerance = 0.0005 + 1e-9;

TEST(LandPattern, MatchesKicadsOwnFootprintPadForPad) {
  ASSERT_TRUE(fs::exists(kStockFootprints)) << "KiCad's footprint library (kicad-footprints) is not installed";
  for (const StockCase& c : stock_cases()) {
    SCOPED_TRACE(c.file);
    const json r = layout(c.args);
    ASSERT_EQ(r["success"], true) << r.dump();
    const auto stock = stock_pads(kStockFootprints / c.file);
    ASSERT_EQ(r["pads"].size(), stock.size()) << "numbered copper pads";
    std::map<std::string, json> ours;
    for (std::size_t i = 0; i < stock.size(); ++i) {
      const json& p = r["pads"][i];
      const auto& [number, s] = stock[i];
      // Same numbering order; KiCad's y runs down, the layout's up.
      EXPECT_EQ(p["name"], number) << "pad " << i;
      EXPECT_NEAR(p["x"].get<double>(), s.x, kPlaceTolerance) << number;
      EXPECT_NEAR(p["y"].get<double>(), -s.y, kPlaceTolerance) << number;
      EXPECT_NEAR(p["w"].get<double>(), s.w, kSizeTolerance) << number;
      EXPECT_NEAR(p["h"].get<double>(), s.h, kSizeTolerance) << number;
      const std::string shape = p["shape"];
      EXPECT_EQ(shape == "round" ? "circle" : shape, s.shape) << number << ": " << c.differences;
    }
    // Pin 1 is the top-left pad: nothing lies left of it, and nothing above
    // it in its own column.
    const json& one = r["pads"][0];
    for (const json& p : r["pads"]) {
      EXPECT_GE(p["x"].get<double>(), one["x"].get<double>() - 1e-9) << p["name"];
      if (p["x"] == one["x"]) {
        EXPECT_LE(p["y"].get<double>(), one["y"].get<double>() + 1e-9) << p["name"];
      }
    }

    // The courtyard holds every pad; the silkscreen keeps its clearance
    // (0.2 mm) from every pad's copper, measured with the engine's geometry.
    const json& cy = r["courtyardMm"];
    std::vector<edachecks::BlockerShape> copper;
    for (const json& p : r["pads"]) {
      const double x = p["x"], y = p["y"], w = p["w"], h = p["h"];
      EXPECT_LE(cy[0].get<double>(), x - w / 2) << p["name"];
      EXPECT_LE(cy[1].get<double>(), y - h / 2) << p["name"];
      EXPECT_GE(cy[2].get<double>(), x + w / 2) << p["name"];
      EXPECT_GE(cy[3].get<double>(), y + h / 2) << p["name"];
      copper.push_back(edachecks::pad_copper_polygon(
          {{"x", x}, {"y", y}, {"sizeX", w}, {"sizeY", h}, {"shape", p["shape"] == "round" ? "round" : "rect"}}));
    }
    std::size_t silk = 0;
    for (const json& l : lines_on(r, "overlay")) {
      ++silk;
      const edachecks::Point a{l["x1"], l["y1"]}, b{l["x2"], l["y2"]};
      for (const auto& shape : copper)
        EXPECT_GE(edachecks::distance_to_shape(a, b, shape) - l["width"].get<double>() / 2, 0.2 - 1e-6) << l.dump();
    }
    EXPECT_GT(silk, 0u) << "a body outline leaves some silkscreen";
  }
}

// ---- the layout as a KiCad footprint file ----

std::string kicad_number(double v) { return edachecks::shortest_number(v); }

// The layout in KiCad's footprint format (y flipped down), the least a
// footprint needs; the land-pattern verb writes the full one.
std::string footprint_text(const json& r) {
  std::ostringstream out;
  out << "(footprint \"" << r["name"].get<std::string>() << "\"\n  (version 20240108)\n  (generator \"zelk_test\")\n"
      << "  (layer \"F.Cu\")\n  (descr \"" << r["description"].get<std::string>() << "\")\n  (attr smd)\n"
      << "  (property \"Reference\" \"REF**\" (at 0 0 0) (layer \"F.SilkS\") (effects (font (size 1 1) (thickness 0.15))))\n"
      << "  (property \"Value\" \"" << r["name"].get<std::string>()
      << "\" (at 0 0 0) (layer \"F.Fab\") (effects (font (size 1 1) (thickness 0.15))))\n";
  const std::map<std::string, std::string> layers = {
      {"overlay", "F.SilkS"}, {"fab", "F.Fab"}, {"courtyard", "F.CrtYd"}};
  for (const json& l : r["lines"])
    out << "  (fp_line (start " << kicad_number(l["x1"]) << " " << kicad_number(-l["y1"].get<double>()) << ") (end "
        << kicad_number(l["x2"]) << " " << kicad_number(-l["y2"].get<double>()) << ") (stroke (width "
        << kicad_number(l["width"]) << ") (type solid)) (layer \"" << layers.at(l["layer"]) << "\"))\n";
  for (const json& d : r["discs"])
    out << "  (fp_circle (center " << kicad_number(d["x"]) << " " << kicad_number(-d["y"].get<double>())
        << ") (end " << kicad_number(d["x"].get<double>() + d["r"].get<double>()) << " "
        << kicad_number(-d["y"].get<double>()) << ") (stroke (width 0) (type solid)) (fill solid) (layer \"F.SilkS\"))\n";
  for (const json& p : r["pads"]) {
    const std::string shape = p["shape"] == "round" ? "circle" : p["shape"].get<std::string>();
    out << "  (pad \"" << p["name"].get<std::string>() << "\" smd " << shape << " (at " << kicad_number(p["x"]) << " "
        << kicad_number(-p["y"].get<double>()) << ") (size " << kicad_number(p["w"]) << " " << kicad_number(p["h"])
        << ") (layers \"F.Cu\" \"F.Mask\" \"F.Paste\")";
    if (shape == "roundrect") out << " (roundrect_rratio " << kicad_number(p["cornerRatio"]) << ")";
    out << ")\n";
  }
  out << ")\n";
  return out.str();
}

TEST(LandPattern, LayoutsLoadInKicad10And9WithTheirPads) {
  for (const fs::path& cli : {trelvo_test::kCli10, trelvo_test::kCli9})
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing: scripts/install-deps.sh installs KiCad 10 and 9";
  trelvo_test::TempDir tmp("zelk-landpattern-");
  const fs::path lib = tmp.path / "layouts.pretty";
  fs::create_directories(lib);
  std::map<std::string, json> layouts;
  for (const StockCase& c : stock_cases()) {
    const json r = layout(c.args);
    ASSERT_EQ(r["success"], true) << r.dump();
    layouts[r["name"]] = r;
    trelvo_test::write_file(lib / (r["name"].get<std::string>() + ".kicad_mod"), footprint_text(r));
  }
  for (const auto& [cli, tag] : {std::pair{trelvo_test::kCli10, "10"}, std::pair{trelvo_test::kCli9, "9"}}) {
    SCOPED_TRACE(std::string("kicad-cli ") + tag);
    const fs::path out = tmp.path / (std::string("upgraded") + tag + ".pretty");
    const kplat::ChildRun up =
        trelvo_test::run_kicad_cli(cli, {"fp", "upgrade", "--force", "-o", out.string(), lib.string()});
    ASSERT_EQ(up.exit_code, 0) << up.stderr_text << up.stdout_text;
    // KiCad 10 does not make the output folder (and still exits 0).
    const fs::path svg = tmp.path / (std::string("svg") + tag);
    fs::create_directories(svg);
    const kplat::ChildRun plot = trelvo_test::run_kicad_cli(cli, {"fp", "export", "svg", "-o", svg.string(), lib.string()});
    ASSERT_EQ(plot.exit_code, 0) << plot.stderr_text << plot.stdout_text;
    for (const auto& [name, r] : layouts) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::exists(svg / (name + ".svg"))) << "KiCad plots the footprint";
      // KiCad's own save of the file holds the same pads where the layout put them.
      const auto pads = stock_pads(out / (name + ".kicad_mod"));
      ASSERT_EQ(pads.size(), r["pads"].size());
      for (std::size_t i = 0; i < pads.size(); ++i) {
        const json& p = r["pads"][i];
        EXPECT_EQ(pads[i].first, p["name"]);
        EXPECT_NEAR(pads[i].second.x, p["x"].get<double>(), 1e-6);
        EXPECT_NEAR(pads[i].second.y, -p["y"].get<double>(), 1e-6);
        EXPECT_NEAR(pads[i].second.w, p["w"].get<double>(), 1e-6);
        EXPECT_NEAR(pads[i].second.h, p["h"].get<double>(), 1e-6);
      }
    }
  }
}

}  // namespace land_pattern_test
