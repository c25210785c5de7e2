// The copper raster's tools (copper balance, return paths), the impedance
// tool against closed-form line models, the board design review and the
// failures the board checks answer for bad input.
#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"

namespace copper_review_test {

using nlohmann::json;
using edachecks::engine::run;

json rect(double x0, double y0, double x1, double y1) { return json::array({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

json seg(const char* layer, const char* net, double x1, double y1, double x2, double y2, double w = 0.2) {
  return {{"layer", layer}, {"net", net}, {"width", w}, {"start", {{"x", x1}, {"y", y1}}}, {"end", {{"x", x2}, {"y", y2}}}};
}

json pour(const char* layer, const char* net, json fills, bool filled = true) {
  json f = json::array();
  for (json& outline : fills) f.push_back({{"outline", outline}, {"holes", json::array()}});
  return {{"layer", layer}, {"net", net}, {"fills", f}, {"filled", filled}};
}

json stack_of_layers(std::initializer_list<json> layers) {
  json list = json::array();
  for (const json& l : layers) list.push_back(l);
  return {{"layers", list}};
}
json signal_layer() { return {{"kind", "signal"}, {"copperUm", 35}}; }
json plane_layer(const char* net) { return {{"kind", "plane"}, {"net", net}, {"copperUm", 35}}; }

json board_10x5(json tracks = json::array()) { return {{"outline", rect(0, 0, 10, 5)}, {"tracks", tracks}}; }

// ---- copper_balance ----

double percent_of(const json& r, const char* layer) {
  for (const json& row : r["layers"])
    if (row["layer"] == layer) return row["percent"].get<double>();
  return -1;
}

TEST(CopperBalance, SharesPairsPlanesAndPoursWithoutRegions) {
  const json two = stack_of_layers({signal_layer(), signal_layer()});
  json r = run("copper_balance", {{"board", board_10x5()},
                                  {"stack", two},
                                  {"pours", {pour("F.Cu", "GND", {rect(0, 0, 6, 5)}), pour("B.Cu", "GND", {rect(0, 0, 3.5, 5)})}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["boardMm2"], 50.0);
  EXPECT_EQ(r["resolutionMm"], 0.1);
  EXPECT_EQ(r["layers"], (json{{{"layer", "F.Cu"}, {"copperMm2", 30.0}, {"percent", 60.0}},
                               {{"layer", "B.Cu"}, {"copperMm2", 17.5}, {"percent", 35.0}}}));
  EXPECT_EQ(r["pairs"], (json{{{"layers", {"F.Cu", "B.Cu"}}, {"percent", {60.0, 35.0}}, {"differencePoints", 25.0}, {"ok", false}}}));
  EXPECT_EQ(r["balanced"], false);
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("A mirrored pair differs by more than 20 points"));

  // Exactly 20 points apart is balanced.
  r = run("copper_balance", {{"board", board_10x5()},
                             {"stack", two},
                             {"pours", {pour("F.Cu", "GND", {rect(0, 0, 5.5, 5)}), pour("B.Cu", "GND", {rect(0, 0, 3.5, 5)})}}});
  EXPECT_EQ(r["pairs"][0]["differencePoints"], 20.0);
  EXPECT_EQ(r["balanced"], true);

  // Four layers pair outer with outer and inner with inner; a plane is the whole board.
  const json four = stack_of_layers({signal_layer(), plane_layer("GND"), signal_layer(), signal_layer()});
  r = run("copper_balance", {{"board", board_10x5()}, {"stack", four}});
  EXPECT_EQ(r["layers"][1], (json{{"layer", "In1.Cu"}, {"copperMm2", 50.0}, {"percent", 100.0}, {"plane", "GND"}}));
  EXPECT_FALSE(r["layers"][0].contains("plane"));
  EXPECT_EQ(r["pairs"][1]["layers"], (json{"In1.Cu", "In2.Cu"}));
  const json three = stack_of_layers({signal_layer(), signal_layer(), signal_layer()});
  r = run("copper_balance", {{"board", board_10x5()}, {"stack", three}});
  EXPECT_EQ(r["pairs"].size(), 1u);
  EXPECT_EQ(r["pairs"][0]["layers"], (json{"F.Cu", "B.Cu"}));

  // A zone is listed when no pour of its layer and net is filled; copper graphics are no zones.
  json board = board_10x5();
  board["polygons"] = {{{"layer", "F.Cu"}, {"net", "GND"}, {"kind", "zone"}},
                       {{"layer", "B.Cu"}, {"net", "GND"}, {"kind", "zone"}},
                       {{"layer", "F.Cu"}, {"net", ""}, {"kind", "graphic"}}};
  r = run("copper_balance", {{"board", board},
                             {"stack", two},
                             {"pours", {pour("F.Cu", "GND", {rect(0, 0, 1, 1)}, false), pour("B.Cu", "GND", {rect(0, 0, 1, 1)})}}});
  EXPECT_EQ(r["poursWithoutRegions"], (json{{{"layer", "F.Cu"}, {"net", "GND"}}}));
}

TEST(CopperBalance, DrawingRules) {
  const json two = stack_of_layers({signal_layer(), signal_layer()});
  struct Case {
    const char* why;
    json board;
    json pours;
    double top;  // F.Cu percent
    double bottom;
  };
  auto with = [](const char* key, json items) {
    json b = board_10x5();
    b[key] = std::move(items);
    return b;
  };
  json holed = pour("F.Cu", "GND", {rect(0, 0, 10, 5)});
  holed["fills"][0]["holes"] = {rect(2, 1, 4, 3)};
  const Case cases[] = {
      // The fill takes every cell its span reaches: the hole keeps 19 x 20 of its 20 x 20 cells.
      {"a hole in a fill stays empty", board_10x5(), {holed}, 92.4, 0},
      // A span that starts on a cell edge takes the cell before it too: 2 + 2.1 mm of 10.
      {"two fills of one pour", board_10x5(), {pour("F.Cu", "GND", {rect(0, 0, 2, 5), rect(5, 0, 7, 5)})}, 41, 0},
      {"copper beyond the outline is cleared", board_10x5({seg("F.Cu", "A", -5, 2.5, 15, 2.5, 1)}), json::array(), 20, 0},
      {"a *.Cu track is drawn on every layer", board_10x5({seg("*.Cu", "A", 0, 2.5, 10, 2.5, 1)}), json::array(), 20, 20},
      {"a via is drawn on every layer", with("vias", {{{"position", {{"x", 5}, {"y", 2.5}}}, {"size", 2}, {"net", "A"}}}),
       json::array(), 6.32, 6.32},
      {"a pad with three copper points is its polygon",
       with("pads", {{{"layer", "F.Cu"}, {"x", 9}, {"y", 4}, {"sizeX", 9}, {"sizeY", 9}, {"shape", "rect"},
                      {"copperPoints", rect(0, 0, 5, 5)}}}),
       json::array(), 50, 0},
      {"a rect pad rotated 90 degrees", with("pads", {{{"layer", "B.Cu"}, {"x", 5}, {"y", 2.5}, {"sizeX", 4}, {"sizeY", 1},
                                                       {"rotation", 90}, {"shape", "rect"}}}),
       json::array(), 0, 8},
      {"a bare non-plated hole carries no copper",
       with("pads", {{{"layer", "*.Cu"}, {"x", 5}, {"y", 2.5}, {"sizeX", 3}, {"sizeY", 3}, {"drill", 3},
                      {"padType", "np_thru_hole"}, {"shape", "circle"}}}),
       json::array(), 0, 0},
      {"a *.Cu pad that lists its layers is drawn on those only",
       with("pads", {{{"layer", "*.Cu"}, {"layers", {"B.Cu"}}, {"x", 5}, {"y", 2.5}, {"sizeX", 4}, {"sizeY", 1},
                      {"shape", "rect"}}}),
       json::array(), 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = run("copper_balance", {{"board", c.board}, {"stack", two}, {"pours", c.pours}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_NEAR(percent_of(r, "F.Cu"), c.top, 0.051);
    EXPECT_NEAR(percent_of(r, "B.Cu"), c.bottom, 0.051);
  }
  // An oval pad is a capsule: its round ends leave the rectangle's corners empty.
  const json oval = {{"layer", "F.Cu"}, {"x", 5}, {"y", 2.5}, {"sizeX", 4}, {"sizeY", 2}, {"shape", "round"}};
  json rect_pad = oval;
  rect_pad["shape"] = "oval";
  json b = board_10x5();
  b["pads"] = {oval};
  const double capsule = percent_of(run("copper_balance", {{"board", b}, {"stack", two}}), "F.Cu");
  b["pads"] = {rect_pad};
  const double box = percent_of(run("copper_balance", {{"board", b}, {"stack", two}}), "F.Cu");
  EXPECT_NEAR(box, 16, 0.051);
  EXPECT_NEAR(capsule, (8 - 4 + M_PI) * 2, 0.3);
}

TEST(CopperBalance, CellSizeAndBudget) {
  const json two = stack_of_layers({signal_layer(), signal_layer()});
  struct Case {
    json resolution;
    double cell;
  };
  for (const Case& c : {Case{0.001, 0.02}, Case{5, 1.0}, Case{"0.5", 0.1}, Case{0.25, 0.25}}) {
    const json r = run("copper_balance", {{"board", board_10x5()}, {"stack", two}, {"args", {{"resolutionMm", c.resolution}}}});
    EXPECT_EQ(r["resolutionMm"], c.cell) << c.resolution;
    EXPECT_EQ(r["boardMm2"], 50.0) << c.resolution;
  }
  // An arc's sweep counts one turn at most: equal angles and an absurd end angle draw the same circle.
  auto arc = [](double end) {
    json b = board_10x5();
    b["arcs"] = {{{"layer", "F.Cu"}, {"net", "A"}, {"center", {{"x", 5}, {"y", 2.5}}}, {"radius", 2}, {"width", 0.4},
                  {"startAngle", 30}, {"endAngle", end}}};
    return b;
  };
  const double circle = percent_of(run("copper_balance", {{"board", arc(30)}, {"stack", two}}), "F.Cu");
  EXPECT_NEAR(circle, 2 * M_PI * 2 * 0.4 / 50 * 100, 0.2);
  EXPECT_EQ(percent_of(run("copper_balance", {{"board", arc(1e300)}, {"stack", two}}), "F.Cu"), circle);
  EXPECT_LT(percent_of(run("copper_balance", {{"board", arc(120)}, {"stack", two}}), "F.Cu"), circle / 3);

  // A board whose outline has no width still answers, against one cell.
  const json flat = {{"outline", {{0, 0}, {10, 0}, {5, 0}}}};
  json r = run("copper_balance", {{"board", flat}, {"stack", two}});
  EXPECT_EQ(r["boardMm2"], 0.0);
  EXPECT_EQ(r["layers"][0]["percent"], 0.0);
}

// ---- return_path ----

json rp(json input) { return run("return_path", input); }

json two_layers() { return stack_of_layers({signal_layer(), signal_layer()}); }

TEST(ReturnPath, StretchesOverNoReferenceCopper) {
  // A GND pour under the whole board: nothing to report.
  json r = rp({{"board", board_10x5({seg("F.Cu", "SIG", 1, 2.5, 9, 2.5)})},
               {"stack", two_layers()},
               {"pours", {pour("B.Cu", "GND", {rect(0, 0, 10, 5)})}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["nets"], json::array());
  EXPECT_EQ(r["fix"], nullptr);
  EXPECT_EQ(r["referenceNets"], json{"GND"});
  EXPECT_EQ(r["note"], nullptr);
  EXPECT_EQ(r["layersWithNoReferenceCopper"], json{"F.Cu"});
  EXPECT_EQ(r["_hint"], "Every signal track runs over pour or plane copper on a neighbouring layer.");

  // The pour stops at x = 5: the track's right half runs over nothing.
  r = rp({{"board", board_10x5({seg("F.Cu", "SIG", 1, 2.5, 9, 2.5)})},
          {"stack", two_layers()},
          {"pours", {pour("B.Cu", "GND", {rect(0, 0, 5, 5)})}}});
  ASSERT_EQ(r["nets"].size(), 1u) << r.dump();
  const json& row = r["nets"][0];
  EXPECT_EQ(row["net"], "SIG");
  EXPECT_EQ(row["layer"], "F.Cu");
  EXPECT_EQ(row["lengthMm"], 8.0);
  EXPECT_EQ(row["unreferencedMm"], 4.0);
  EXPECT_EQ(row["percent"], 50.0);
  EXPECT_EQ(row["firstGapAt"], (json{5.05, 2.5}));
  EXPECT_EQ(row["gapRuns"], (json{{5.05, 2.5, 8.95, 2.5}}));
  ASSERT_TRUE(r["fix"].is_object());
  const json& fix = r["fix"];
  EXPECT_EQ(fix["verb"], "apply_pours");
  EXPECT_EQ(fix["patches"], 1);
  EXPECT_EQ(fix["args"]["pours"], (json{{{"net", "GND"},
                                          {"layer", "B.Cu"},
                                          {"name", "Return SIG 1"},
                                          {"removeDead", true},
                                          {"points", {{4.05, 1.5}, {9.7, 1.5}, {9.7, 3.5}, {4.05, 3.5}}}}}));
  EXPECT_EQ(fix["closes"], (json{{{"net", "SIG"}, {"layer", "F.Cu"}}}));
  EXPECT_EQ(fix["floating"], json::array());  // the patch overlaps the pour it extends
}

TEST(ReturnPath, WhichTracksAreWalkedAndWhichCopperIsReference) {
  const json four = stack_of_layers({signal_layer(), plane_layer("GND"), signal_layer(), signal_layer()});
  json r = rp({{"board", board_10x5({seg("F.Cu", "SIG", 1, 1, 9, 1), seg("In2.Cu", "SIG", 1, 2, 9, 2),
                                     seg("B.Cu", "SIG", 1, 3, 9, 3), seg("B.Cu", "GND", 1, 4, 9, 4),
                                     seg("B.Cu", "", 1, 4.5, 9, 4.5)})},
               {"stack", four}});
  ASSERT_EQ(r["nets"].size(), 1u) << r.dump();
  EXPECT_EQ(r["nets"][0]["layer"], "B.Cu");
  // Its only neighbour, In2.Cu, is a signal layer: the patch goes there, of the first reference net.
  EXPECT_EQ(r["fix"]["args"]["pours"][0]["layer"], "In2.Cu");
  EXPECT_EQ(r["fix"]["args"]["pours"][0]["net"], "GND");
  EXPECT_EQ(r["fix"]["floating"], (json{{{"name", "Return SIG 1"}, {"layer", "In2.Cu"}}}));

  // Named reference nets: a +3V3 pour still counts (pours are never filtered), GND tracks do, +3V3 tracks do not.
  json board = board_10x5({seg("F.Cu", "SIG", 1, 1, 9, 1), seg("F.Cu", "SIG2", 1, 4, 9, 4),
                           seg("B.Cu", "GND", 0, 1, 10, 1, 0.6), seg("B.Cu", "+3V3", 0, 4, 10, 4, 0.6)});
  auto reported = [](const json& reply) {
    std::set<std::string> nets;
    for (const json& row : reply["nets"]) nets.insert(row["net"].get<std::string>() + " " + row["layer"].get<std::string>());
    return nets;
  };
  r = rp({{"board", board}, {"stack", two_layers()}, {"args", {{"referenceNets", {"GND"}}}}});
  EXPECT_EQ(reported(r), (std::set<std::string>{"SIG2 F.Cu", "+3V3 B.Cu"})) << r.dump();
  r = rp({{"board", board}, {"stack", two_layers()}, {"args", {{"referenceNets", {"GND"}}}},
          {"pours", {pour("B.Cu", "+3V3", {rect(0, 3, 10, 5)})}}});
  EXPECT_EQ(reported(r), (std::set<std::string>{"+3V3 B.Cu"})) << r.dump();

  // No pour, plane or named net: every signal is reported and nothing can be planned.
  r = rp({{"board", board_10x5({seg("F.Cu", "SIG", 1, 1, 9, 1), seg("F.Cu", "CLK", 1, 2, 2, 2)})}, {"stack", two_layers()}});
  EXPECT_EQ(r["note"], "No net owns a pour or a plane on this board: there is no reference copper, so every signal is "
                       "reported. Pour GND (apply_pours) or name referenceNets.");
  EXPECT_EQ(r["nets"].size(), 2u);
  EXPECT_EQ(r["nets"][0]["net"], "SIG");  // the longest gap first
  EXPECT_EQ(r["fix"], nullptr);
  r = rp({{"board", board_10x5({seg("F.Cu", "USB_D+", 1, 1, 9, 1), seg("F.Cu", "CLK", 1, 2, 2, 2)})},
          {"stack", two_layers()},
          {"args", {{"nets", {"usb_d+"}}}}});
  ASSERT_EQ(r["nets"].size(), 1u);
  EXPECT_EQ(r["nets"][0]["net"], "USB_D+");
  r = rp({{"board", board_10x5({seg("F.Cu", "USB_D+", 1, 1, 9, 1)})}, {"stack", two_layers()}, {"args", {{"nets", json::array()}}}});
  EXPECT_EQ(r["ok"], true);
  // A track of no length alone adds no unreferenced length.
  r = rp({{"board", board_10x5({seg("F.Cu", "SIG", 3, 3, 3, 3)})}, {"stack", two_layers()}});
  EXPECT_EQ(r["nets"], json::array());
}

TEST(ReturnPath, PatchLayerAndClipping) {
  // The bottom layer is a plane: never a patch layer; the track leaves the board, so it has a gap.
  const json plane_below = stack_of_layers({signal_layer(), plane_layer("GND")});
  json r = rp({{"board", board_10x5({seg("F.Cu", "SIG", 5, 2.5, 14, 2.5)})}, {"stack", plane_below}});
  ASSERT_EQ(r["nets"].size(), 1u) << r.dump();
  EXPECT_EQ(r["nets"][0]["unreferencedMm"], 4.0);
  EXPECT_EQ(r["fix"], nullptr);
  // Two signal neighbours without reference copper: the lower one wins the tie.
  const json three = stack_of_layers({signal_layer(), signal_layer(), signal_layer()});
  r = rp({{"board", board_10x5({seg("In1.Cu", "SIG", 1, 2.5, 3, 2.5)})}, {"stack", three}, {"args", {{"referenceNets", {"GND"}}}}});
  EXPECT_EQ(r["fix"]["args"]["pours"][0]["layer"], "B.Cu");
  // A run near the edge is clipped 0.3 mm inside the outline's box; a run wholly outside keeps its number.
  json board = board_10x5({seg("F.Cu", "SIG", 0.5, 0.5, 1, 0.5), seg("F.Cu", "SIG", 20, 20, 21, 20),
                           seg("F.Cu", "SIG", 8, 4, 9, 4)});
  r = rp({{"board", board}, {"stack", two_layers()}, {"args", {{"referenceNets", {"GND"}}, {"fixMarginMm", 1}}}});
  ASSERT_EQ(r["nets"][0]["gapRuns"].size(), 3u) << r.dump();
  const json& pours = r["fix"]["args"]["pours"];
  ASSERT_EQ(pours.size(), 2u);
  EXPECT_EQ(pours[0]["name"], "Return SIG 1");
  EXPECT_EQ(pours[0]["points"][0], (json{0.3, 0.3}));
  EXPECT_EQ(pours[1]["name"], "Return SIG 3");
  EXPECT_EQ(pours[1]["points"][2], (json{9.7, 4.7}));
}

// The grouping of gap points as the rule states it: each point joins the
// first run within 1 mm, then the first touching pair merges, again and
// again from the start, until no pair touches.
json runs_by_the_rule(const std::vector<std::pair<double, double>>& points) {
  struct B {
    double x0, y0, x1, y1;
  };
  std::vector<B> boxes;
  for (auto [x, y] : points) {
    bool joined = false;
    for (B& b : boxes)
      if (b.x0 - 1 <= x && x <= b.x1 + 1 && b.y0 - 1 <= y && y <= b.y1 + 1) {
        b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
        joined = true;
        break;
      }
    if (!joined) boxes.push_back({x, y, x, y});
  }
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < boxes.size() && !merged; ++j) {
        const B a = boxes[i], b = boxes[j];
        if (b.y0 <= a.y1 + 1 && b.x0 <= a.x1 + 1 && a.x0 <= b.x1 + 1 && a.y0 <= b.y1 + 1) {
          boxes[i] = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
          boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        }
      }
  }
  json out = json::array();
  auto r3 = [](double v) { return std::round(v * 1000) / 1000; };
  for (const B& b : boxes) out.push_back({r3(b.x0), r3(b.y0), r3(b.x1), r3(b.y1)});
  return out;
}

// Short tracks (one sample each, at their middle) on a board without reference copper.
json gap_runs_of(const std::vector<std::pair<double, double>>& points) {
  json tracks = json::array();
  for (auto [x, y] : points) tracks.push_back(seg("F.Cu", "SIG", x - 0.02, y, x + 0.02, y));
  json board = {{"outline", rect(0, 0, 60, 60)}, {"tracks", tracks}};
  const json r = rp({{"board", board}, {"stack", two_layers()}, {"args", {{"resolutionMm", 0.5}}}});
  return r["nets"].empty() ? json() : r["nets"][0]["gapRuns"];
}

TEST(ReturnPath, GapRunsGroupPointsWithinOneMillimetre) {
  EXPECT_EQ(gap_runs_of({{2, 2.5}, {2.9, 2.5}}), (json{{2, 2.5, 2.9, 2.5}}));
  EXPECT_EQ(gap_runs_of({{2, 2.5}, {3.1, 2.5}}), (json{{2, 2.5, 2, 2.5}, {3.1, 2.5, 3.1, 2.5}}));
  EXPECT_EQ(gap_runs_of({{2, 2.5}, {3.5, 2.5}, {2.75, 2.5}}), (json{{2, 2.5, 3.5, 2.5}}));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(2, 40);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<double, double>> points;
    const int n = 5 + round;
    for (int i = 0; i < n; ++i) points.push_back({coord(rng) * 0.5, coord(rng) * 0.5});
    // The sample sits where the tool puts it: start + (end - start) x 0.5.
    std::vector<std::pair<double, double>> samples;
    for (auto [x, y] : points) samples.push_back({(x - 0.02) + ((x + 0.02) - (x - 0.02)) * 0.5, y});
    EXPECT_EQ(gap_runs_of(points), runs_by_the_rule(samples)) << "round " << round;
  }
}

// ---- impedance ----

double elliptic_k(double k) {
  double a = 1, b = std::sqrt(1 - k * k);
  for (int i = 0; i < 40; ++i) std::tie(a, b) = std::pair{(a + b) / 2, std::sqrt(a * b)};
  return M_PI / (2 * a);
}

// A zero-thickness strip centred between planes b apart, by conformal mapping (Cohn).
double stripline_exact(double w, double b, double er) {
  const double x = M_PI * w / (2 * b);
  return 30 * M_PI / std::sqrt(er) * elliptic_k(1 / std::cosh(x)) / elliptic_k(std::tanh(x));
}

// Wheeler's closed form for a zero-thickness microstrip (the one IPC-2141A adopts).
double microstrip_wheeler(double w, double h, double er) {
  const double r = 4 * h / w, c = (14 + 8 / er) / 11 * r;
  return 42.4 / std::sqrt(er + 1) * std::log(1 + r * (c + std::sqrt(c * c + M_PI * M_PI * (1 + 1 / er) / 2)));
}

json entry(const char* name, double dielectric_um, double dk, double copper_um = 0) {
  json e = {{"name", name}, {"copperUm", copper_um}, {"dielectricUm", dielectric_um}};
  if (dk > 0) e["dk1000"] = dk * 1000;
  return e;
}

TEST(Impedance, WidthsMatchClosedFormModels) {
  struct Case {
    double h, er, z0;
  };
  for (const Case& c : {Case{1.6, 4.3, 50}, Case{0.2, 4.3, 50}, Case{1.0, 1.0, 120}, Case{0.635, 9.8, 50},
                        Case{0.5, 2.2, 75}, Case{0.1, 3.5, 90}}) {
    SCOPED_TRACE(testing::Message() << "microstrip h " << c.h << " er " << c.er << " z0 " << c.z0);
    const json stack = {{"layers", {entry("F.Cu", c.h * 1000, c.er), entry("B.Cu", 0, 0)}}};
    const json r = run("impedance", {{"stack", stack}, {"args", {{"z0", c.z0}}}});
    ASSERT_EQ(r["success"], true) << r.dump();
    const json& row = r["layers"][0];
    EXPECT_EQ(row["model"], "microstrip");
    EXPECT_NEAR(row["z0"].get<double>(), c.z0, 0.11);
    EXPECT_NEAR(microstrip_wheeler(row["width"].get<double>(), c.h, c.er), c.z0, c.z0 * 0.015);
  }
  for (const Case& c : {Case{0.2, 4.3, 50}, Case{0.5, 3.7, 40}, Case{0.15, 4.5, 60}, Case{0.3, 1.0, 100}}) {
    SCOPED_TRACE(testing::Message() << "stripline h " << c.h << " er " << c.er << " z0 " << c.z0);
    const json stack = {{"layers", {entry("F.Cu", c.h * 1000, c.er), entry("In1.Cu", c.h * 1000, c.er), entry("B.Cu", 0, 0)}}};
    const json r = run("impedance", {{"stack", stack}, {"args", {{"z0", c.z0}}}});
    const json& row = r["layers"][1];
    EXPECT_EQ(row["model"], "stripline");
    EXPECT_NEAR(stripline_exact(row["width"].get<double>(), 2 * c.h, c.er), c.z0, c.z0 * 0.006);
  }
  // The edge-coupled pair on a microstrip: 2 Z0 (1 - 0.48 exp(-0.96 s / h)).
  const json stack = {{"layers", {entry("F.Cu", 200, 4.3), entry("B.Cu", 0, 0)}}};
  const json r = run("impedance", {{"stack", stack}, {"args", {{"diff", 90}, {"gapMm", 0.15}}}});
  const json& row = r["layers"][0];
  EXPECT_EQ(row["diffGap"], 0.15);
  EXPECT_NEAR(row["zdiff"].get<double>(), 90, 0.051);
  EXPECT_NEAR(2 * row["diffZ0"].get<double>() * (1 - 0.48 * std::exp(-0.96 * 0.15 / 0.2)), 90, 0.2);
}

TEST(Impedance, LayersTargetsWarningsAndRules) {
  // An inner layer between 0.2 mm of dk 4 and 0.3 mm of dk 4.6 is a stripline of er 4.36 and H 0.5.
  const json mixed = {{"layers", {entry("F.Cu", 200, 4.0, 35), entry("In1.Cu", 300, 4.6, 17.5), entry("B.Cu", 0, 0, 35)}},
                      {"copperLayers", 3}, {"totalUm", 570}};
  const json even = {{"layers", {entry("F.Cu", 200, 4.36, 35), entry("In1.Cu", 300, 4.36, 17.5), entry("B.Cu", 0, 0, 35)}}};
  const json args = {{"z0", 50}, {"diff", 90}};
  json a = run("impedance", {{"stack", mixed}, {"args", args}}), b = run("impedance", {{"stack", even}, {"args", args}});
  EXPECT_EQ(a["layers"][1], b["layers"][1]);
  EXPECT_EQ(a["layers"][1]["model"], "stripline");
  EXPECT_EQ(a["layers"][1]["dielectricMm"], (json{0.2, 0.3}));
  EXPECT_EQ(a["layers"][1]["copperUm"], 17.5);
  EXPECT_EQ(a["stack"], (json{{"copperLayers", 3}, {"totalUm", 570}}));
  EXPECT_EQ(b["stack"], (json{{"copperLayers", nullptr}, {"totalUm", nullptr}}));

  // No arguments: 50 ohm single-ended on every layer; the bottom one is a microstrip over the dielectric above.
  json r = run("impedance", {{"stack", mixed}});
  EXPECT_EQ(r["targets"], (json{{"z0", 50}, {"diff", nullptr}, {"gapMm", nullptr}}));
  for (const json& row : r["layers"]) EXPECT_TRUE(row.contains("width")) << row.dump();
  EXPECT_EQ(r["layers"][2]["model"], "microstrip");
  EXPECT_EQ(r["layers"][2]["boardLayer"], "B.Cu");
  EXPECT_EQ(r["apply"], nullptr);

  // Out of reach either way; the text begins with the target.
  r = run("impedance", {{"stack", mixed}, {"args", {{"z0", 200}, {"diff", 1000}}}});
  EXPECT_EQ(r["layers"][0]["z0Error"], "200 ohm is out of reach on this layer (0.01 to 20 mm)");
  EXPECT_EQ(r["layers"][0]["diffError"], "1000 ohm differential is out of reach on this layer with that gap");
  r = run("impedance", {{"stack", mixed}, {"args", {{"z0", 0.5}}}});
  EXPECT_EQ(r["layers"][1]["z0Error"], "0.5 ohm is out of reach on this layer (0.01 to 20 mm)");

  // The layer filter matches either name; a layer with no dielectric gets its error row and nothing else.
  const json bare = {{"layers", {{{"layer", "F.Cu"}, {"name", "Top"}, {"copperUm", 35}}, entry("B.Cu", 0, 0)}}};
  r = run("impedance", {{"stack", bare}, {"args", {{"layers", {"f.cu"}}, {"apply", {{"scope", "A.NetClass == 'RF'"}}}}}});
  EXPECT_EQ(r["layers"], (json{{{"layer", "Top"}, {"error", "no dielectric next to this layer in the stack"}, {"boardLayer", "F.Cu"}}}));
  EXPECT_EQ(r["warnings"], json::array());
  EXPECT_EQ(r["apply"]["rules"], json::array());
  r = run("impedance", {{"stack", mixed}, {"args", {{"layers", {"in1.CU", 3}}}}});
  ASSERT_EQ(r["layers"].size(), 1u);
  EXPECT_EQ(r["layers"][0]["layer"], "In1.Cu");
  EXPECT_EQ(run("impedance", {{"stack", mixed}, {"args", {{"layers", json::array()}}}})["layers"], json::array());

  // A thin dielectric warns once per layer; a width under 0.075 mm warns.
  const json thin = {{"layers", {entry("F.Cu", 30, 3.2, 12), entry("In1.Cu", 40, 3.2, 12), entry("B.Cu", 0, 0, 12)}}};
  r = run("impedance", {{"stack", thin}, {"args", {{"z0", 50}}}});
  const std::vector<std::string> warnings = r["warnings"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) { return w.starts_with("In1.Cu: a "); }), 1);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "F.Cu: a 0.03 mm dielectric next to it (a flex coverlay or a stack-up typo?): check the stack-up in the tool"),
            warnings.end());
  const double width = r["layers"][0]["width"];
  ASSERT_LT(width, 0.075);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "F.Cu: width " + edachecks::shortest_number(width) + " mm is below what most fabs make (0.075 to 0.1 mm)"),
            warnings.end());

  // Rules: width rules without a pair target, pair rules with one.
  r = run("impedance", {{"stack", mixed}, {"args", {{"z0", 50}, {"apply", {{"scope", "A.NetClass == 'RF'"}}}}}});
  const json& rule = r["apply"]["rules"][0];
  const double w = r["layers"][0]["width"];
  EXPECT_EQ(rule, (json{{"name", "Impedance F.Cu"}, {"scope", "A.NetClass == 'RF'"}, {"layer", "F.Cu"},
                        {"toolLayer", "F.Cu"}, {"kind", "width"}, {"min", edachecks::round3(w * 0.9)},
                        {"preferred", w}, {"max", edachecks::round3(w * 1.1)}}));
  EXPECT_EQ(r["apply"]["verb"], "add_rule");
  r = run("impedance", {{"stack", mixed}, {"args", {{"z0", 50}, {"diff", 90}, {"apply", {{"scope", "x"}, {"name", "USB"}}}}}});
  for (const json& rr : r["apply"]["rules"]) {
    EXPECT_EQ(rr["kind"], "diffpair");
    EXPECT_TRUE(rr["name"].get<std::string>().starts_with("USB "));
    EXPECT_EQ(rr["gap"], rr["width"]);  // without gapMm the gap follows the width
  }
  EXPECT_EQ(run("impedance", {{"stack", mixed}, {"args", {{"apply", nullptr}}}})["apply"], nullptr);
  EXPECT_EQ(run("impedance", {{"stack", mixed}, {"args", {{"apply", {{"name", "USB"}}}}}})["error"],
            "apply.scope is the tool's query for what the rule covers (Altium: InNetClass('RF'); KiCad: A.NetClass == 'RF')");
}

// ---- review_board ----

json review_base() {
  json board = {{"outline", rect(0, 0, 50, 50)},
                {"components", {{{"ref", "R1"}, {"x", 10}, {"y", 10}, {"value", "10k"}, {"pattern", "R_0603"}},
                                {{"ref", "U1"}, {"x", 20}, {"y", 20}, {"value", "MCU"}, {"pattern", "QFN-32"}}}},
                {"pads", {{{"ref", "R1"}, {"net", "A"}, {"x", 9.5}, {"y", 10}},
                          {{"ref", "R1"}, {"net", "B"}, {"x", 10.5}, {"y", 10}},
                          {{"ref", "U1"}, {"net", "A"}, {"x", 20}, {"y", 20}},
                          {{"ref", "U1"}, {"net", "B"}, {"x", 21}, {"y", 20}}}}};
  auto part = [](const char* designator, const char* comment, const char* id) {
    return json{{"designator", designator},
                {"comment", comment},
                {"uniqueId", id},
                {"params", {{{"name", "Mouser"}, {"value", "1"}}, {{"name", "DigiKey"}, {"value", "2"}},
                            {{"name", "LCSC"}, {"value", "C3"}}, {{"name", "Datasheet"}, {"value", "https://x"}}}}};
  };
  json rules = {{{"name", "c"}, {"kind", "clearance"}, {"priority", 1}},
                {{"name", "w"}, {"kind", "width"}, {"priority", 2}},
                {{"name", "h"}, {"kind", "hole_size"}, {"priority", 3}},
                {{"name", "s"}, {"kind", "short"}, {"priority", 4}}};
  return {{"board", board},
          {"sheetParts", {part("R1", "10k", "a"), part("U1", "MCU", "b")}},
          {"rules", rules},
          {"args", {{"gridMm", 0.5}}}};
}

TEST(ReviewBoard, EachRuleFiresAloneOnItsFixture) {
  const json base = run("review_board", review_base());
  ASSERT_EQ(base["success"], true) << base.dump();
  EXPECT_EQ(base["findings"], json::array());
  EXPECT_EQ(base["counts"], (json{{"error", 0}, {"warning", 0}, {"info", 0}}));
  EXPECT_EQ(base["checks"].size(), 13u);
  EXPECT_EQ(base["skipped"], json::object());
  EXPECT_EQ(base["notImplemented"].size(), 4u);

  struct Case {
    const char* check;
    std::function<void(json&)> change;
    const char* severity;
    std::string message;
  };
  const Case cases[] = {
      {"placeholder_values", [](json& in) { in["board"]["components"][0]["value"] = " TBD "; }, "error",
       "R1 has the placeholder value TBD: it will reach the BOM as is."},
      {"single_pin_nets", [](json& in) { in["board"]["pads"].push_back({{"ref", "U1"}, {"net", "LONE"}, {"x", 22}, {"y", 20}}); },
       "warning", "Net LONE has a single pad: it connects to nothing."},
      {"off_grid_components", [](json& in) { in["board"]["components"][0]["x"] = 10.1; }, "info",
       "R1 sits at (10.1, 10) mm, off the 0.5 mm grid."},
      {"duplicate_designators", [](json& in) { in["board"]["components"].push_back(in["board"]["components"][0]); }, "error",
       "Designator R1 occurs 2 times on the board."},
      {"duplicate_designators",
       [](json& in) { in["sheetParts"].push_back(in["sheetParts"][0]), in["sheetParts"][2]["uniqueId"] = "c"; }, "error",
       "Designator R1 occurs 2 times on the sheets."},
      {"components_outside_board_outline", [](json& in) { in["board"]["pads"][3]["x"] = 55; }, "error",
       "U1 has 1 of 2 pad(s) outside the board outline."},
      {"components_near_board_edge", [](json& in) { in["board"]["pads"][0]["x"] = 0.2; }, "warning",
       "R1 has a pad centre 0.200 mm from the board edge (under 0.5 mm)."},
      {"vendor_part_numbers", [](json& in) { in["sheetParts"][0]["params"] = {{{"name", "Mouser Part Number"}, {"value", "x"}}, {{"name", "Datasheet"}, {"value", "y"}}}; },
       "warning", "R1 has no DigiKey / LCSC part number (house rule: Mouser preferred, all three required)."},
      {"missing_datasheets", [](json& in) { in["sheetParts"][1]["params"].erase(3); }, "info", "U1 has no Datasheet parameter."},
      {"schematic_placeholder_values", [](json& in) { in["sheetParts"][1]["comment"] = "?"; }, "error",
       "U1 on the sheet has the placeholder Comment ?."},
      {"disabled_design_rules", [](json& in) { in["rules"].push_back({{"name", "silk"}, {"kind", "silk to silk"}, {"enabled", false}}); },
       "warning", "Design rule silk (silk to silk) is disabled: DRC passes without ever applying it."},
      {"disabled_design_rules", [](json& in) { in["rules"].push_back({{"name", "c0"}, {"kind", "Clearance"}, {"enabled", false}}); },
       "error", "Design rule c0 (clearance) is disabled: DRC passes without ever applying it."},
      {"missing_critical_rules", [](json& in) { in["rules"].erase(3); }, "error", "No enabled short circuit rule on this board."},
      {"duplicate_rule_priority", [](json& in) { in["rules"].push_back({{"name", "b"}, {"kind", "clearance"}, {"priority", 1}}); },
       "info", "2 enabled clearance rules share priority 1 (b, c): which one wins is not readable from the board."},
      {"components_without_footprint", [](json& in) { in["board"]["components"][1]["pattern"] = " "; }, "warning",
       "U1 has no footprint pattern name: it cannot be matched back to a library."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    json input = review_base();
    c.change(input);
    const json r = run("review_board", input);
    ASSERT_EQ(r["findings"].size(), 1u) << r["findings"].dump(1);
    const json& f = r["findings"][0];
    EXPECT_EQ(f["check"], c.check);
    EXPECT_EQ(f["severity"], c.severity);
    EXPECT_EQ(f["message"], c.message);
    EXPECT_EQ(r["counts"][c.severity], 1);
  }
  json input = review_base();
  input["sheetParts"][0]["params"] = {{{"name", "Mouser Part Number"}, {"value", "x"}}, {{"name", "Datasheet"}, {"value", "y"}}};
  EXPECT_EQ(run("review_board", input)["findings"][0]["missing"], (json{"DigiKey", "LCSC"}));
}

TEST(ReviewBoard, FilterSkipsLabelsAndOrder) {
  json input = review_base();
  input.erase("sheetParts");
  input.erase("rules");
  input["args"] = json::object();
  json r = run("review_board", input);
  EXPECT_EQ(r["skipped"], (json{{"off_grid_components", "no placement grid: pass gridMm (a 5 mil grid is 0.127)"},
                                {"vendor_part_numbers", "no sheet parts: pass sheetParts"},
                                {"missing_datasheets", "no sheet parts: pass sheetParts"},
                                {"schematic_placeholder_values", "no sheet parts: pass sheetParts"},
                                {"disabled_design_rules", "no rules: pass read_rules as rules"},
                                {"missing_critical_rules", "no rules: pass read_rules as rules"},
                                {"duplicate_rule_priority", "no rules: pass read_rules as rules"}}));
  EXPECT_EQ(r["checks"].size(), 6u);
  input["args"]["checks"] = json::array();
  r = run("review_board", input);
  EXPECT_EQ(r["checks"], json::array());
  EXPECT_EQ(r["skipped"], json::object());
  input["args"]["checks"] = {"single_pin_nets"};
  EXPECT_EQ(run("review_board", input)["checks"], json{"single_pin_nets"});

  // Errors first, then by check name; the always-checked kinds count as present.
  input = review_base();
  input["rules"] = json::array({{{"name", "x"}, {"kind", "width"}}});
  input["args"]["alwaysChecked"] = {"short_circuit", "Hole-Size"};
  input["board"]["pads"].push_back({{"ref", "U1"}, {"net", "LONE"}, {"x", 22}, {"y", 20}});
  input["sheetParts"][1]["params"].erase(3);
  r = run("review_board", input);
  std::vector<std::string> order;
  for (const json& f : r["findings"]) order.push_back(f["check"].get<std::string>() + ":" + f.value("rule", f.value("net", f.value("designator", ""))));
  EXPECT_EQ(order, (std::vector<std::string>{"missing_critical_rules:clearance", "single_pin_nets:LONE", "missing_datasheets:U1"}));

  // The label of a rule row from whichever field names it.
  struct Label {
    json row;
    const char* label;
  };
  const Label labels[] = {
      {{{"kind", "hole"}}, "hole size"},
      {{{"kind", "Short_Circuit"}}, "short circuit"},
      {{{"descriptor", "Width Constraint: 0.2"}}, "width"},
      {{{"kind", 42}}, "hole size"},
      {{{"kind", 7}, {"descriptor", "Silk Clearance (board)"}}, "silk clearance"},
      {{{"kindName", "Minimum Wire"}}, "width"},
      {{{"kindName", "Annular Width"}, {"descriptor", "Annular Ring (Min=0.1)"}}, "annular ring"},
      {{{"name", "Pad-Pad gap"}}, "clearance"},
      {{{"name", "hole_to_hole"}, {"descriptor", "Hole To Hole (0.25)"}}, "hole to hole"},
  };
  for (const Label& l : labels) {
    json in = review_base();
    json row = l.row;
    row["name"] = row.value("name", "r");
    row["enabled"] = false;
    in["rules"].push_back(row);
    r = run("review_board", in);
    ASSERT_FALSE(r["findings"].empty()) << row.dump();
    EXPECT_EQ(r["findings"][0]["message"], "Design rule " + row["name"].get<std::string>() + " (" + l.label +
                                               ") is disabled: DRC passes without ever applying it.")
        << row.dump();
  }
}

// ---- failures ----

TEST(BoardChecksBadInput, AnswerTheEnginesFailureShape) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const json two = stack_of_layers({signal_layer(), signal_layer()});
  json nan_board = board_10x5({seg("F.Cu", "A", 1, 1, 2, 1)});
  nan_board["tracks"][0]["width"] = nan;
  json nan_pad = board_10x5();
  nan_pad["pads"] = {{{"ref", "U1"}, {"sizeX", nan}, {"sizeY", 1}}};
  const json open_outline = {{"outline", {{0, 0}, {10, 0}}}, {"outlineOpenEdges", 2}};
  const json big = {{"outline", rect(0, 0, 300, 300)}};
  const json huge = {{"outline", rect(0, 0, 9999, 9999)}};
  struct Case {
    const char* tool;
    json input;
    const char* code;
    std::string error;  // a prefix
  };
  const std::string no_board = "the input has no board: pass the board model (routing_state) as board";
  const Case cases[] = {
      {"fab_check", json::object(), "bad_args", no_board},
      {"estimate_cost", {{"board", nullptr}}, "bad_args", no_board},
      {"copper_balance", {{"stack", two}}, "bad_args", no_board},
      {"return_path", {{"stack", two}}, "bad_args", no_board},
      {"review_board", json::object(), "bad_args", no_board},
      {"fab_check", {{"board", nan_board}}, "bad_args", "board.tracks[0].width is not a finite number"},
      {"estimate_cost", {{"board", nan_pad}}, "bad_args", "board.pads[0].sizeX is not a finite number"},
      {"review_board", {{"board", nan_pad}}, "bad_args", "board.pads[0].sizeX is not a finite number"},
      {"copper_balance", {{"board", nan_board}, {"stack", two}}, "bad_args", "board.tracks[0].width is not a finite number"},
      {"copper_balance", {{"board", open_outline}, {"stack", two}}, "no_outline", "the board has no outline"},
      {"return_path", {{"board", open_outline}, {"stack", two}}, "no_outline", "the board has no outline"},
      {"copper_balance", {{"board", board_10x5()}}, "no_stack", "the input has no stack: pass the layer_stack companion as stack"},
      {"return_path", {{"board", board_10x5()}, {"stack", {{"layers", json::array()}}}}, "no_stack",
       "the input has no stack: pass the layer_stack companion as stack"},
      {"impedance", {{"stack", {{"layers", json::array()}}}}, "no_stack", "the stack has no layers"},
      {"impedance", {{"stack", {{"ok", false}, {"layers", {entry("F.Cu", 100, 4)}}}}}, "no_stack", "the stack has no layers"},
      {"impedance", json::object(), "no_stack", "the input has no stack: pass the layer_stack companion as stack"},
      {"copper_balance", {{"board", big}, {"stack", two}, {"args", {{"resolutionMm", 0.001}}}}, "bad_args",
       "a 0.02 mm cell over the outline's 300 x 300 mm needs 675000000 cells on 3 grids (the mask and each copper layer), "
       "over the budget of 67108864 cells: pass resolutionMm 0.064 or coarser"},
      {"return_path", {{"board", huge}, {"stack", two}}, "bad_args",
       "the outline spans 9999 x 9999 mm: even the coarsest cell (1 mm) needs 299940003 cells on 3 grids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.error);
    const json r = run(c.tool, c.input);
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
    EXPECT_EQ(r["engine"], "zelk-eda-checks 0.24.0");
    EXPECT_FALSE(r.contains("_hint"));
  }
  // A failed verb reply passed as the board comes back as it is.
  const json failed = {{"success", false}, {"errorCode", "board_unparsable"}, {"error", "x"}};
  for (const char* tool : {"fab_check", "estimate_cost", "copper_balance", "return_path", "review_board"})
    EXPECT_EQ(run(tool, {{"board", failed}, {"stack", two}})["errorCode"], "board_unparsable") << tool;
}

TEST(BoardChecksInTheReport, SectionsReadTheChecksReplies) {
  json board = board_10x5({seg("F.Cu", "SIG", 1, 2.5, 9, 2.5)});
  board["pads"] = {{{"ref", "R1"}, {"name", "1"}, {"net", "SIG"}, {"x", 1}, {"y", 2.5}, {"sizeX", 1}, {"sizeY", 1}, {"drill", 0}}};
  board["components"] = {{{"ref", "R1"}, {"x", 1}, {"y", 2.5}, {"value", "10k"}, {"pattern", "R_0603"}}};
  const json stack = {{"layers", {{{"name", "F.Cu"}, {"copperUm", 35}, {"dielectricUm", 1500}, {"dk1000", 4500}},
                                  {{"name", "B.Cu"}, {"copperUm", 35}}}}};
  const json r = run("board_report", {{"board", board},
                                      {"stack", stack},
                                      {"pours", {pour("B.Cu", "GND", {rect(0, 0, 5, 5)})}},
                                      {"fab", {{"vendor", "ExampleFab"}, {"minTraceWidth", {{"mm", 0.3}}}}},
                                      {"args", {{"date", "2026-12-12"}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  std::map<std::string, json> sections;
  for (const json& s : r["sections"]) sections[s["title"].get<std::string>()] = s;
  for (const char* title : {"Controlled impedance (50 ohm, 90 ohm pairs)", "Fab limits (ExampleFab)", "Return paths",
                            "Copper balance", "Design review"}) {
    ASSERT_TRUE(sections.count(title)) << title << " in " << r["sections"].dump();
    EXPECT_FALSE(sections[title]["summary"].get<std::string>().starts_with("not run")) << sections[title].dump();
  }
  EXPECT_EQ(sections["Return paths"]["ok"], false);  // the track leaves the pour at x = 5
  const std::string text = r["text"];
  EXPECT_EQ(sections["Fab limits (ExampleFab)"]["summary"], "1 outside the fab's limits");  // the 0.2 mm track
  EXPECT_NE(text.find("board 0.2 mm, limit 0.3 mm"), std::string::npos);
}

}  // namespace copper_review_test
