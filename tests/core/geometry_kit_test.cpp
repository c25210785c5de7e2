// The geometry toolkit that the native placement tools, the board model and
// the checks engine's planners share: angle rules, pads in the board frame
// against KiCad 9's pcbnew, the box index and ring index against plain walks,
// spanning trees, and the net-name rules side by side.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/box_index.h"
#include "kicad-core/geometry/copper_edge.h"
#include "kicad-core/geometry/free_space.h"
#include "kicad-core/geometry/net_length_records.h"
#include "kicad-core/geometry/net_names.h"
#include "kicad-core/geometry/orientation.h"
#include "kicad-core/geometry/ratsnest.h"
#include "kicad-core/geometry/turns.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace geometry_kit_test {

namespace fs = std::filesystem;
namespace geo = kcore::geo;
namespace names = kcore::names;
using nlohmann::json;

TEST(GeometryKitAngles, WrapAndSweepRules) {
  struct Case {
    double a, b;
    double wrap360, wrap180, arc, closed, rising;
    const char* why;
  };
  const Case cases[] = {
      {0, 90, 0, 0, 90, 90, 90, "a quarter turn"},
      {350, 10, 350, -10, 20, 20, 20, "across zero"},
      {-90, 270, 270, -90, 0, 360, 360, "equal on the circle: nothing, or a whole turn"},
      {720, 720, 0, 0, 0, 360, 360, "equal angles: a closed arc is a circle, the rising rule goes round"},
      {-180, 180, 180, 180, 0, 360, 360, "the half turn is 180 in (-180, 180]"},
      {10, 370, 10, 10, 0, 360, 360, "a sweep of exactly one turn"},
      {90, 45, 90, 90, 315, 315, 315, "the long way round"},
      {0, 400, 0, 0, 40, 40, 400, "the rising rule keeps more than a turn; the others wrap"},
      {-1e-20, 10, 0, -1e-20, 10, 10, 10, "a crumb below zero wraps to 0, never to 360"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(geo::wrap_360(c.a), c.wrap360);
    EXPECT_EQ(geo::wrap_180(c.a), c.wrap180);
    EXPECT_NEAR(geo::arc_sweep(c.a, c.b), c.arc, 1e-12);
    EXPECT_NEAR(geo::closed_sweep(c.a, c.b), c.closed, 1e-12);
    EXPECT_NEAR(geo::rising_sweep(c.a, c.b), c.rising, 1e-12);
  }
  EXPECT_EQ(geo::angle_of(0, 1, 0, 0), 90);
  EXPECT_EQ(geo::angle_of(1, -1e-30, 0, 0), 0);  // atan2 of -0 side: 0, not 360
  EXPECT_EQ(geo::arc_steps(90, 2, 4), 45u);
  EXPECT_EQ(geo::arc_steps(3, 2, 4), 4u);
  EXPECT_EQ(geo::arc_steps(std::nan(""), 2, 1), 1u);
}

TEST(GeometryKitTurns, PadsInTheBoardFrame) {
  struct Case {
    geo::PadLocal pad;
    double written;
    geo::Pose pose;
    geo::Pt centre, first_corner;
    const char* why;
  };
  const Case cases[] = {
      {{1, 0, 2, 1, 0}, 0, {10, 20, 0}, {11, 20}, {10, 19.5}, "no turn"},
      {{1, 0, 2, 1, 90}, 90, {10, 20, 90}, {10, 19}, {9.5, 20}, "footprint and pad at 90: y down turns counter-clockwise"},
      {{1, 0, 2, 1, 90}, 90, {10, 20, 0}, {11, 20}, {10, 19.5}, "the same pad with its footprint turned back to 0"},
      {{0, 0, 2, 1, 45}, 0, {0, 0, 0}, {0, 0}, {-std::sqrt(2) * 0.75, std::sqrt(2) * 0.25}, "a pad turned on its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const geo::PadFrame f = geo::pad_in_board(c.pad, c.written, c.pose);
    EXPECT_NEAR(f.centre.x, c.centre.x, 1e-12);
    EXPECT_NEAR(f.centre.y, c.centre.y, 1e-12);
    EXPECT_NEAR(f.corners[0].x, c.first_corner.x, 1e-12);
    EXPECT_NEAR(f.corners[0].y, c.first_corner.y, 1e-12);
  }
  // Carried with its part: a point 1 mm right of a part at (5, 5) stays 1 mm
  // away when the part moves to (0, 0) and turns a quarter (y up).
  const geo::Pt p = geo::carry_point({6, 5}, {5, 5, 0}, {0, 0, 90});
  EXPECT_NEAR(p.x, 0, 1e-12);
  EXPECT_NEAR(p.y, 1, 1e-12);
}

TEST(GeometryKitIndex, GridRingAndSweepAnswerAsPlainWalks) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> at(0, 60), size(0, 4);
  std::vector<geo::Box> boxes;
  for (int i = 0; i < 500; ++i) {
    const double x = at(rng), y = at(rng);
    boxes.push_back({x, y, x + size(rng), y + size(rng)});
  }
  boxes.push_back({-5, -5, 70, 70});         // spans every cell
  boxes.push_back({NAN, 0, 1, 1});           // comes near nothing
  boxes.push_back({-INFINITY, 10, 20, 11});  // held aside, still tested
  const geo::BoxGrid grid(boxes);
  std::vector<std::size_t> got;
  for (int q = 0; q < 200; ++q) {
    const double x = at(rng), y = at(rng), reach = size(rng) / 2;
    const geo::Box near{x, y, x + size(rng), y + size(rng)};
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      if (geo::within_reach(boxes[i], near, reach)) want.push_back(i);
    grid.query(near, reach, got);
    ASSERT_EQ(got, want) << "query " << q;
    // Each box once, however many cells it spans; from `first` on only.
    const std::size_t first = static_cast<std::size_t>(q) * boxes.size() / 200;
    std::vector<int> met(boxes.size(), 0);
    grid.any_from(first, near, reach, [&](std::size_t i) { return ++met[i] < 0; });
    for (std::size_t i = 0; i < boxes.size(); ++i)
      ASSERT_EQ(met[i], i >= first && geo::within_reach(boxes[i], near, reach) ? 1 : 0) << "query " << q << " box " << i;
  }
  for (double reach : {-1e-6, 0.0, 0.3, 2.5}) {
    std::vector<std::pair<std::size_t, std::size_t>> swept;
    geo::sweep_box_pairs(boxes, reach, [&](std::size_t i, std::size_t j) {
      if (geo::within_reach(boxes[i], boxes[j], reach)) swept.emplace_back(i, j);
    });
    std::sort(swept.begin(), swept.end());
    EXPECT_EQ(swept, geo::close_box_pairs(boxes, reach, true)) << reach;
    EXPECT_EQ(geo::close_box_pairs(boxes, reach), geo::close_box_pairs(boxes, reach, true)) << reach;
  }

  // A round board of short slanted edges, each spanning several cells of the
  // ring's grid: every edge counts once in the inside test. And the largest
  // fill of a demo board, tens of thousands of edges along pads and tracks,
  // asked about at random and beside its own corners.
  std::vector<geo::Pt> round;
  for (int i = 0; i < 72; ++i) round.push_back(geo::point_on_circle({30, 30}, i % 2 ? 25 : 20, i * 5.0));
  round.push_back({30, 30});  // a notch to the centre
  const fs::path demo = trelvo_test::kDemos9 / "video/video.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << demo << " is missing: install kicad-demos";
  const std::string text = trelvo_test::read_file(demo);
  const kcore::BoardModel board = kcore::parse_board_model(kcore::parse_token_tree(text).root());
  std::vector<geo::Pt> fill;
  for (const kcore::BoardZone& z : board.zones)
    for (const std::vector<geo::Pt>& f : z.fills)
      if (f.size() > fill.size()) fill = f;
  ASSERT_GT(fill.size(), 5000u);
  for (const std::vector<geo::Pt>* ring : {&round, &fill}) {
    SCOPED_TRACE(ring->size());
    const geo::Box box = *geo::points_bbox(*ring);
    std::uniform_real_distribution<double> across(box.min_x, box.max_x), down(box.min_y, box.max_y);
    std::uniform_int_distribution<std::size_t> corner(0, ring->size() - 1);
    const geo::RingIndex index(*ring);
    const int queries = ring == &round ? 2000 : 300;  // each checked against a walk over every edge
    for (int q = 0; q < queries; ++q) {
      geo::Pt p{across(rng), down(rng)};
      if (q % 2) {
        const geo::Pt c = (*ring)[corner(rng)];
        p = {c.x + size(rng) / 8 - 0.25, c.y + size(rng) / 8 - 0.25};
      }
      ASSERT_EQ(index.inside(p), geo::point_in_polygon(p, *ring)) << p.x << "," << p.y;
      double nearest = INFINITY;
      for (std::size_t i = 0; i < ring->size(); ++i)
        nearest = std::min(nearest, geo::point_segment_distance(p, (*ring)[i], (*ring)[(i + 1) % ring->size()]));
      const double d = index.signed_distance(p, 1.5);
      if (nearest < 1.5) {
        EXPECT_DOUBLE_EQ(std::fabs(d), nearest) << p.x << "," << p.y;
      }
      EXPECT_EQ(d >= 0, geo::point_in_polygon(p, *ring));
      // A segment (sometimes a bare point) near the ring: as a walk over every edge.
      const geo::Pt e{p.x + size(rng) * (q % 3 ? 1 : 0), p.y - size(rng) * (q % 3 ? 1 : 0)};
      const double reach = q % 4 ? size(rng) / 4 : 0;
      bool near_edge = false;
      for (std::size_t i = 0; i < ring->size() && !near_edge; ++i)
        near_edge = geo::segment_distance((*ring)[i], (*ring)[(i + 1) % ring->size()], p, e) <= reach;
      ASSERT_EQ(index.edge_near(p, e, reach), near_edge) << p.x << "," << p.y << " " << e.x << "," << e.y;
    }
  }
}

// The engine's placement check finds the parts off or over the board edge
// through the ring index: on KiCad's demos, the parts whose pad positions
// KiCad 9's pcbnew finds outside its board polygon (a pad on the edge line
// itself is left out: the even-odd rule and KiCad may read it either way).
TEST(GeometryKitIndex, EngineOffBoardPartsAgreeWithPcbnew) {
  ASSERT_TRUE(fs::exists(trelvo_test::kDemos9)) << "KiCad 9's demos are missing (run scripts/install-deps.sh)";
  std::vector<fs::path> boards;
  for (const auto& e : fs::recursive_directory_iterator(trelvo_test::kDemos9))
    if (e.path().extension() == ".kicad_pcb" && e.path().filename() != "vme-wren.kicad_pcb") boards.push_back(e.path());
  std::sort(boards.begin(), boards.end());
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (trelvo_test::source_dir() / "tests/support/pads_inside_pcbnew.py").string()};
  for (const fs::path& b : boards) argv.push_back(b.string());
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv, {}, 300);
  ASSERT_EQ(run.exit_code, 0) << "KiCad 9's pcbnew is missing: " << run.err;
  const json kicad = json::parse(run.out);
  std::size_t parts = 0, off = 0;
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.string());
    const json& want = kicad[b.string()];
    if (!want["closed"].get<bool>()) continue;
    auto snap = kcore::read_board_snapshot(trelvo_test::read_file(b), b.string(), true);
    ASSERT_TRUE(std::holds_alternative<json>(snap));
    const json answer = edachecks::engine::run("placement_check", {{"board", std::get<json>(snap)}});
    ASSERT_EQ(answer["success"], true) << answer.dump();
    std::map<std::string, std::string> ours;
    for (const json& p : answer["offOrOverEdge"]) ours[p["ref"].get<std::string>()] = p["where"].get<std::string>();
    for (const auto& [ref, counts] : want["parts"].items()) {
      const int total = counts[0].get<int>(), inside = counts[1].get<int>();
      if (total == 0 || counts[2].get<double>() < 1000) continue;
      const std::string where = inside == 0 ? "off the board" : inside < total ? "over the board edge" : "";
      EXPECT_EQ(ours.count(ref) ? ours[ref] : "", where) << ref;
      ++parts;
      off += !where.empty();
    }
  }
  EXPECT_GT(parts, 1000u);
  std::cout << "[geometry] " << parts << " parts placed as pcbnew places them, " << off << " off or over the edge\n";
}

TEST(GeometryKitRatsnest, SpanningTreeByPrim) {
  struct Case {
    std::vector<geo::Pt> pts;
    double length;
    const char* why;
  };
  const Case cases[] = {
      {{}, 0, "no points"},
      {{{3, 4}}, 0, "one point"},
      {{{0, 0}, {3, 4}}, 5, "one edge"},
      {{{0, 0}, {10, 0}, {5, 0}, {5, 1}}, 11, "the tree, not the path in list order"},
      {{{0, 0}, {0, 0}, {1, 0}}, 1, "a repeated point costs nothing"},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(geo::mst_length(c.pts), c.length) << c.why;
}

// Prim's method over every point as given: the tree grows from the first
// point, and the nearest point left (the first of equals) joins it next.
double plain_prim(const std::vector<geo::Pt>& pts) {
  const auto apart = [](geo::Pt p, geo::Pt q) {
    return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y));
  };
  std::vector<std::pair<geo::Pt, double>> left;  // a point and its distance to the tree
  for (std::size_t i = 1; i < pts.size(); ++i) left.emplace_back(pts[i], apart(pts[i], pts[0]));
  double total = 0;
  while (!left.empty()) {
    const auto nearest =
        std::min_element(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const geo::Pt joined = nearest->first;
    total += nearest->second;
    left.erase(nearest);
    for (auto& [p, d] : left) d = std::min(d, apart(p, joined));
  }
  return total;
}

// Stacked footprints give a net each pad several times over: the length is
// the plain method's to the last bit, ties and signed zeros included.
TEST(GeometryKitRatsnest, PointsGivenAgainChangeNoBitOfTheLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> mm(-50, 50);
  std::vector<geo::Pt> cloud;
  for (int i = 0; i < 300; ++i) cloud.push_back({mm(rng), mm(rng)});
  for (int i = 0; i < 40; ++i) cloud.push_back({std::round(mm(rng)), std::round(mm(rng) / 10)});  // ties on a grid
  cloud.push_back({0.0, 5.0});
  cloud.push_back({-0.0, 5.0});
  std::vector<geo::Pt> stacked;
  for (int copy = 0; copy < 4; ++copy) stacked.insert(stacked.end(), cloud.begin(), cloud.end());
  std::shuffle(stacked.begin() + 1, stacked.end(), rng);
  EXPECT_EQ(geo::mst_length(stacked), plain_prim(stacked));
  EXPECT_EQ(geo::mst_length(cloud), plain_prim(cloud));
}

// A shorted part (both pads on one net of two other pads): one tree over
// the whole net against each pad alone, and where the plane-like count falls.
TEST(GeometryKitTurns, SharedNetPadsUnderEitherRule) {
  const std::vector<geo::AirlinePad> pads = {
      {"R1", "A", {-1, 0}}, {"R1", "A", {1, 0}}, {"C1", "A", {3, 0}}, {"C2", "A", {3, 4}}};
  struct Case {
    geo::SharedNetScore rule;
    std::size_t plane;
    double score;
    const char* why;
  };
  const Case cases[] = {
      {geo::SharedNetScore::OneTree, 4, 8, "four pads, a tree over all of them"},
      {geo::SharedNetScore::OneTree, 3, 6, "more pads than 3: each moved pad to its nearest staying pad"},
      {geo::SharedNetScore::EachPad, 3, 14, "two other pads, under 3: a tree for each pad with the others"},
      {geo::SharedNetScore::EachPad, 2, 6, "two other pads reach 2: plane-like"},
  };
  for (const Case& c : cases) {
    const geo::AirlineNets nets = geo::airline_nets(pads, c.plane, c.rule);
    EXPECT_DOUBLE_EQ(geo::airline_score(nets, {{0, {-1, 0}}, {1, {1, 0}}}), c.score) << c.why;
  }
}

// R1's pads (A right, B left) reach A above and B below: a quarter turn
// counter-clockwise on the board saves 2.325 mm, whichever way y runs, unless
// a neighbour stands where the turned part would go.
TEST(GeometryKitTurns, OneAdviceUnderEachRule) {
  const geo::AirlineNets up = geo::airline_nets(
      {{"R1", "A", {1, 0}}, {"R1", "B", {-1, 0}}, {"C1", "A", {0, 3}}, {"C2", "B", {0, -3}}}, 12, geo::SharedNetScore::OneTree);
  const geo::AirlineNets down = geo::airline_nets(
      {{"R1", "A", {1, 0}}, {"R1", "B", {-1, 0}}, {"C1", "A", {0, -3}}, {"C2", "B", {0, 3}}}, 12, geo::SharedNetScore::OneTree);
  const std::vector<geo::PartRoom> rooms = {{"R1", false, {-1.5, -0.5, 1.5, 0.5}}, {"U1", false, {-0.5, 0.6, 0.5, 3}}};
  const std::vector<geo::PartRoom> other_side = {{"R1", false, {-1.5, -0.5, 1.5, 0.5}}, {"U1", true, {-0.5, 0.6, 0.5, 3}}};
  struct Case {
    const char* why;
    const geo::AirlineNets* nets;
    double sign, min_gain;
    bool list_unturned;
    const std::vector<geo::PartRoom>* rooms;
    int turn;          // -1: no suggestion
    double suggested;
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {"y up, counter-clockwise is +90", &up, 1, 0.6, false, nullptr, 90, 100, {}},
      {"KiCad's frame: the same turn is 270 there", &down, -1, 0.6, false, nullptr, 90, 100, {}},
      {"the wrong sign for the frame turns the other way", &down, 1, 0.6, false, nullptr, 270, 280, {}},
      {"the saving falls short of the threshold", &up, 1, 3, false, nullptr, -1, 0, {}},
      {"a neighbour where the part turns holds the turn back", &up, 1, 0.6, false, &rooms, -1, 0, {"U1"}},
      {"a neighbour on the other side does not", &up, 1, 0.6, false, &other_side, 90, 100, {}},
      {"threshold 0 lists the part at its present turn when asked", &up, 1, 0, true, &rooms, 0, 10, {"U1"}},
      {"threshold 0 without it lists nothing unturned", &up, 1, 0, false, &rooms, -1, 0, {"U1"}},
  };
  for (const Case& c : cases) {
    geo::TurnRules rules;
    rules.turn_sign = c.sign, rules.min_gain_mm = c.min_gain, rules.list_unturned = c.list_unturned, rules.rooms = c.rooms;
    const geo::TurnReport r = geo::advise_turns(*c.nets, {{"R1", {0, 0}, 10}, {"C1", {0, 3}, 0}}, rules);
    EXPECT_EQ(r.checked, 1u) << c.why;
    ASSERT_EQ(r.suggestions.size(), c.turn < 0 ? 0u : 1u) << c.why;
    if (c.turn >= 0) {
      EXPECT_EQ(r.suggestions[0].turn, c.turn) << c.why;
      EXPECT_EQ(r.suggestions[0].suggested, c.suggested) << c.why;
    }
    ASSERT_EQ(r.held.size(), c.held.size()) << c.why;
    if (!c.held.empty()) {
      EXPECT_EQ(r.held[0].collides_with, c.held) << c.why;
    }
  }
}

TEST(GeometryKitNames, EachRuleSideBySide) {
  struct Case {
    const char* net;
    bool last_segment, in_name, exact, rail_words, rail_prefix, loose_words;
  };
  // Columns: ground by the native rule, by the engine's, by exact name;
  // supply by the native rail words, the engine's rail prefixes, its loose words.
  const Case cases[] = {
      {"GND", true, true, true, false, false, false},
      {"/sheet/GND", true, true, false, false, false, false},
      {"/sheet/VSS", true, false, false, false, false, true},
      {"GND/sense", false, true, false, false, false, false},
      {"AGND2", true, true, false, false, false, false},
      {"gnd_Ω", true, true, true, false, false, false},
      {"vssa", true, true, false, false, false, true},
      {"0V5", false, false, false, true, true, true},
      {"+3V3", false, false, false, true, true, true},
      {"-12V", false, false, false, true, true, true},
      {"/power/VCC_3V3", false, false, false, true, true, true},
      {"MCU_VDD", false, false, false, true, false, true},
      {"USB_VBUS", false, false, false, true, false, true},
      {"V1P8", false, false, false, true, false, true},
      {"3V3", false, false, false, true, true, true},
      {"PWR_EN", false, false, false, true, false, true},
      {"CLK", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net);
    EXPECT_EQ(names::is_ground(c.net, names::GroundNames::LastSegment), c.last_segment);
    EXPECT_EQ(names::is_ground(c.net, names::GroundNames::WholeName), c.in_name);
    EXPECT_EQ(names::is_ground(c.net, names::GroundNames::Exact), c.exact);
    EXPECT_EQ(names::is_supply(c.net, names::SupplyNames::RailWords), c.rail_words);
    EXPECT_EQ(names::is_supply(c.net, names::SupplyNames::RailPrefix), c.rail_prefix);
    EXPECT_EQ(names::is_supply(c.net, names::SupplyNames::LooseWords), c.loose_words);
  }
  // The engine upper-cases names written with Greek or Cyrillic letters too.
  EXPECT_TRUE(names::is_ground("ΑΝΑ_gnd", names::GroundNames::WholeName));
  EXPECT_EQ(names::reference_letters("ic3"), "IC");
  EXPECT_EQ(names::leading_letters("ic3"), "ic");
  EXPECT_EQ(names::reference_letters("1A"), "");
}

std::string pairs_text(const std::vector<names::NamedPair>& pairs) {
  std::string out;
  for (const names::NamedPair& p : pairs) out += (out.empty() ? "" : " ") + p.name + ":" + p.pos + ":" + p.neg;
  return out;
}

TEST(GeometryKitNames, DifferentialPairRules) {
  struct Case {
    std::vector<std::string> nets;  // byte order
    const char *lengths, *router, *classes;
  };
  const Case cases[] = {
      {{"USB_D+", "USB_D-"}, "USB_D:USB_D+:USB_D- USB:USB_D+:USB_D-", "USB_D:USB_D+:USB_D-", "USB_D:USB_D+:USB_D-"},
      {{"USB_DM", "USB_DP"}, "USB:USB_DP:USB_DM", "", "USB:USB_DP:USB_DM"},
      {{"CLK_N", "CLK_P"}, "CLK:CLK_P:CLK_N", "CLK:CLK_P:CLK_N", "CLK:CLK_P:CLK_N"},
      {{"RXN", "RXP"}, "", "RX:RXP:RXN", "RX:RXP:RXN"},
      {{"d+", "d-"}, "d:d+:d-", "d:d+:d-", "D:d+:d-"},
      {{"TX_P"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nets.front());
    EXPECT_EQ(pairs_text(names::length_pairs(c.nets)), c.lengths);
    EXPECT_EQ(pairs_text(names::router_pairs(c.nets)), c.router);
    EXPECT_EQ(pairs_text(names::class_pairs(c.nets)), c.classes);
  }
}

// Both net-length reports build their records in one place, each step's rule
// a parameter: the arc's sweep, the nets listed, the skew's sign and the
// longest of equals. Each report passes its own, and names its default pairs
// by the rule it is given: the router's rule pairs USB_D+ and USB_D- once, the
// engine's twice, once for "+" and once for "_D+".
TEST(GeometryKitNames, NetLengthRecordsTakeEachRuleAsAParameter) {
  struct Group {
    std::vector<double> lengths;
    double tolerance;
    geo::LongestTie tie;
    std::optional<std::size_t> longest;
    double spread;
    bool within;
  } const groups[] = {
      {{3, 5, 5}, 2, geo::LongestTie::First, 1, 2, true},
      {{3, 5, 5}, 1.5, geo::LongestTie::Last, 2, 2, false},
      {{}, 0, geo::LongestTie::Last, std::nullopt, 0, true},
      {{4, 4}, 0, geo::LongestTie::First, 0, 0, true},
  };
  for (const Group& g : groups) {
    const geo::LengthGroupRecord r = geo::length_group(g.lengths, g.tolerance, g.tie);
    EXPECT_EQ(r.longest, g.longest) << g.lengths.size();
    EXPECT_DOUBLE_EQ(r.spread, g.spread);
    EXPECT_EQ(r.within, g.within);
  }
  EXPECT_EQ(geo::pair_skew(3, 5, geo::SkewSign::Absolute), 2);
  EXPECT_EQ(geo::pair_skew(3, 5, geo::SkewSign::PosMinusNeg), -2);
  std::map<std::string, geo::NetCopper> tally;
  tally["A"].segments = 1;
  tally["B"].vias = 2;
  EXPECT_EQ(geo::listed_nets(tally, geo::NetListing::Routed).size(), 1u);
  EXPECT_EQ(geo::listed_nets(tally, geo::NetListing::Every).size(), 2u);
  EXPECT_EQ(geo::first_name_ignoring_case({"usb_d+", "USB_D+"}, "Usb_D+"), "usb_d+");
  EXPECT_EQ(geo::first_net_ignoring_case(tally, "b")->first, "B");
  EXPECT_EQ(geo::first_net_ignoring_case(tally, "C"), nullptr);

  // Each report with its own rules.
  const json snapshot = {
      {"nets", {"", "GND", "USB_D+", "USB_D-", "USB_DP", "USB_DM"}},
      {"tracks",
       {{{"net", "USB_D+"}, {"layer", "F.Cu"}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 10}, {"y", 0}}}},
        {{"net", "USB_D-"}, {"layer", "F.Cu"}, {"start", {{"x", 0}, {"y", 1}}}, {"end", {{"x", 12}, {"y", 1}}}}}},
      {"arcs",
       {{{"net", "USB_D+"}, {"layer", "B.Cu"}, {"radius", 2}, {"startAngle", 0}, {"endAngle", 90}},
        {{"net", "USB_D-"}, {"layer", "B.Cu"}, {"radius", 2}, {"startAngle", 45}, {"endAngle", 45}}}},
      {"vias", {{{"net", "USB_D+"}}}}};
  std::vector<kcore::LengthPair> router;
  for (names::NamedPair& p : names::router_pairs({"GND", "USB_D+", "USB_D-", "USB_DM", "USB_DP"}))
    router.push_back({p.name, p.pos, p.neg});
  const json native = kcore::board_net_lengths(snapshot, {}, router);
  const json engine = edachecks::engine::run("net_lengths", {{"board", snapshot}});
  ASSERT_EQ(engine["success"], true) << engine.dump();
  ASSERT_EQ(native["nets"].size(), 2u) << native.dump();
  ASSERT_EQ(engine["nets"].size(), 2u) << engine.dump();
  auto net = [](const json& reply, const char* name) {
    for (const json& row : reply["nets"])
      if (row["net"] == name) return row;
    return json();
  };
  for (const json* reply : {&native, &engine})
    EXPECT_EQ(net(*reply, "USB_D+")["lengthMm"], 13.142) << "10 mm and a quarter turn of radius 2";
  EXPECT_EQ(net(native, "USB_D-")["byLayer"]["B.Cu"], 0);
  EXPECT_EQ(net(engine, "USB_D-")["byLayer"]["B.Cu"], 12.566);
  for (const char* key : {"vias", "segments"}) EXPECT_EQ(net(native, "USB_D-")[key], net(engine, "USB_D-")[key]) << key;
  for (const auto& [reply, names] : {std::pair{&native, std::vector<std::string>{"USB_D"}},
                                     {&engine, std::vector<std::string>{"USB_D", "USB"}}}) {
    std::vector<std::string> named;
    for (const json& p : (*reply)["pairs"])
      if (p["pos"] == "USB_D+") named.push_back(p["name"].get<std::string>());
    EXPECT_EQ(named, names) << reply->dump();
  }
  // USB_DP/USB_DM: the router's rule has no _DP/_DM, and the engine pairs routed nets only.
  ASSERT_EQ(native["pairs"].size(), 1u) << native.dump();
  ASSERT_EQ(engine["pairs"].size(), 2u) << engine.dump();
  EXPECT_EQ(native["pairs"][0]["skewMm"], 1.142) << "the size of the difference";
  EXPECT_EQ(engine["pairs"][0]["skewMm"], -11.425) << "positive minus negative";
}


// ---- free space ----

TEST(GeometryKitFreeSpace, EdgesThatEnterTheBoxAndTheNotchBetweenItsCorners) {
  const geo::Box box{0, 0, 4, 2};
  struct Enter {
    geo::Pt a, b;
    bool enters;
  } enters[] = {
      {{-1, 1}, {5, 1}, true},     {{2, 1}, {2, 1}, true},    {{0, 0}, {4, 0}, false},  {{-1, -1}, {0, 0}, false},
      {{-1, 3}, {5, -3}, true},    {{4, 0}, {6, 2}, false},   {{1, 5}, {1, 2}, false},  {{1, 5}, {1, 1.5}, true},
  };
  for (const Enter& e : enters)
    EXPECT_EQ(geo::segment_enters_box(e.a, e.b, box), e.enters) << e.a.x << "," << e.a.y << " " << e.b.x << "," << e.b.y;

  // A 20 x 10 board with a 2 mm slot up from its bottom edge at x 9..11: a
  // 4 x 2 box centred on the slot has every corner on the board either side.
  const std::vector<geo::Pt> slotted = {{0, 0}, {20, 0}, {20, 10}, {11, 10}, {11, 6}, {9, 6}, {9, 10}, {0, 10}};
  const geo::Box shape{-2, -1, 2, 1};
  struct Rules {
    const char* what;
    double edge, spacing, taken;
  } rules[] = {{"spot spacing, an edge margin", 0.3, 2, -1}, {"taken boxes, an edge margin", 0.3, 0, 0.25},
               {"no edge margin", 0, 0, 0}};
  for (const Rules& r : rules) {
    SCOPED_TRACE(r.what);
    geo::FreeSpaceRules fr;
    fr.step = 0.25;
    fr.radius = 5;
    fr.edge_mm = r.edge;
    fr.spot_spacing = r.spacing;
    fr.taken_clearance = r.taken;
    fr.count = 50;
    const std::vector<geo::FreeSpot> spots = geo::find_free_spots({10, 8}, shape, slotted, {}, fr);
    ASSERT_FALSE(spots.empty());
    for (const geo::FreeSpot& s : spots) {
      const geo::Box b{s.at.x - 2, s.at.y - 1, s.at.x + 2, s.at.y + 1};
      EXPECT_FALSE(b.min_x < 11 && b.max_x > 9 && b.max_y > 6) << "over the slot at " << s.at.x << "," << s.at.y;
      EXPECT_GE(b.min_x, r.edge - 1e-9);
      EXPECT_LE(b.max_y, 10 - r.edge + 1e-9);
    }
  }

  // A segment blocks wherever it passes, however far its ends lie; a box
  // obstacle only by more than the touching margin.
  geo::FreeSpaceRules fr;
  fr.radius = 1;
  fr.count = 1;
  const std::vector<geo::SpaceObstacle> long_track = {geo::SpaceObstacle::of_segment({-500, 0}, {500, 0}, 0.35)};
  for (geo::ObstacleScan scan : {geo::ObstacleScan::Indexed, geo::ObstacleScan::Linear}) {
    fr.scan = scan;
    const std::vector<geo::FreeSpot> spots = geo::find_free_spots({0, 0}, {-0.5, -0.5, 0.5, 0.5}, {}, long_track, fr);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_GT(std::fabs(spots[0].at.y), 0.85);
  }
  const std::vector<geo::SpaceObstacle> beside = {geo::SpaceObstacle::of_box({0.5, -0.5, 1.5, 0.5})};
  fr.touching_mm = 1e-6;
  EXPECT_EQ(geo::find_free_spots({0, 0}, {-0.5, -0.5, 0.5, 0.5}, {}, beside, fr).at(0).distance, 0) << "touching";
  fr.count = 0;
  EXPECT_TRUE(geo::find_free_spots({0, 0}, {-0.5, -0.5, 0.5, 0.5}, {}, {}, fr).empty());
}


// An outline arc bulging past the board's corners: the engine's outline box
// takes the arc's true sweep, read in either frame, and matches the box the
// board reader gives.
TEST(GeometryKitFreeSpace, OutlineBoxesTakeAnArcsSweepInEitherFrame) {
  const std::string text =
      "(kicad_pcb (version 20240108) (generator \"pcbnew\") (general (thickness 1.6))\n"
      "(layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user))\n(net 0 \"\")\n"
      "(gr_arc (start 0 10) (mid 20 5) (end 40 10) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
      "(gr_line (start 40 10) (end 40 40) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
      "(gr_line (start 40 40) (end 0 40) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n"
      "(gr_line (start 0 40) (end 0 10) (stroke (width 0.1) (type solid)) (layer \"Edge.Cuts\"))\n)\n";
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "bulge.kicad_pcb");
  ASSERT_TRUE(pcb && pcb->outline);
  EXPECT_NEAR(pcb->outline->min_y, 5, 1e-3);
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "standard" : "kicad");
    auto snap = kcore::read_board_snapshot(text, std::nullopt, standard);
    ASSERT_TRUE(std::holds_alternative<json>(snap));
    const std::optional<geo::Box> box = edachecks::outline_bbox(std::get<json>(snap));
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->min_x, pcb->outline->min_x, 1e-3);
    EXPECT_NEAR(box->max_x, pcb->outline->max_x, 1e-3);
    EXPECT_NEAR(standard ? -box->max_y : box->min_y, pcb->outline->min_y, 1e-3);
    EXPECT_NEAR(standard ? -box->min_y : box->max_y, pcb->outline->max_y, 1e-3);
  }
}

}  // namespace geometry_kit_test

// Copper against the board edge under both rules for copper outside the
// outline. The outline is a 10 by 10 square with a notch whose corner pokes
// in to (5, 8.5): a track from (1, 8) to (9, 8) comes nearest at that corner,
// in its middle, where neither end is near it.
TEST(GeometryKitCopperEdge, NearestApproachUnderEitherOutsideRule) {
  using kcore::geo::CopperOutside;
  using kcore::geo::Pt;
  const std::vector<Pt> ring = {{0, 0}, {10, 0}, {10, 10}, {6, 10}, {5, 8.5}, {4, 10}, {0, 10}};
  const std::vector<kcore::geo::Segment> edges = kcore::geo::ring_edges(ring);
  std::vector<std::size_t> all(edges.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<std::size_t> bottom_only = {0};
  struct Case {
    const char* what;
    kcore::geo::CopperReach copper;
    const std::vector<std::size_t>* which;
    CopperOutside outside;
    double gap;
  };
  const Case cases[] = {
      {"track past the notch corner", {{1, 8}, {9, 8}, 0.1}, &all, CopperOutside::ByDistance, 0.5 - 0.1},
      {"its end as a disc", {{1, 8}, {1, 8}, 0.1}, &all, CopperOutside::ByDistance, 1 - 0.1},
      {"the same track, bottom edge only", {{1, 8}, {9, 8}, 0.1}, &bottom_only, CopperOutside::ByDistance, 8 - 0.1},
      {"disc 2 mm outside, by distance", {{12, 5}, {12, 5}, 0.5}, &all, CopperOutside::ByDistance, 2 - 0.5},
      {"disc 2 mm outside, past the edge", {{12, 5}, {12, 5}, 0.5}, &all, CopperOutside::PastEdge, -2 - 0.5},
      {"disc inside, past-edge rule", {{5, 3}, {5, 3}, 0.5}, &all, CopperOutside::PastEdge, 3 - 0.5},
      {"disc over the edge", {{0.2, 5}, {0.2, 5}, 0.5}, &all, CopperOutside::ByDistance, 0.2 - 0.5},
      {"track across the edge", {{-1, 5}, {1, 5}, 0.1}, &all, CopperOutside::ByDistance, -0.1},
  };
  for (const Case& c : cases) {
    const kcore::geo::EdgeApproach a = kcore::geo::copper_edge_approach(c.copper, edges, *c.which, c.outside, &ring);
    ASSERT_TRUE(a.found) << c.what;
    EXPECT_NEAR(a.gap, c.gap, 1e-9) << c.what;
  }
  const kcore::geo::EdgeApproach corner = kcore::geo::copper_edge_approach(cases[0].copper, edges, all);
  EXPECT_NEAR(corner.at.x, 5, 1e-9);
  EXPECT_NEAR(corner.at.y, 8.25, 1e-9);
  EXPECT_FALSE(kcore::geo::copper_edge_approach(cases[0].copper, edges, {}).found);
}
