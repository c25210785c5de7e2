// The place tools: pad shapes and distances, the name tests, clearance pairs
// (against shapely and kicad-cli 10's DRC), the placement score and the
// decoupling planner, on small boards written here and on KiCad's demos.
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/geometry/placement_score.h"
#include "kicad-core/placement/place_tools.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/small_pcb.h"
#include "tests/support/test_paths.h"

namespace place_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::kDemos10;

// ---- small boards ----

using trelvo_test::cap;
using trelvo_test::cpad;
using trelvo_test::ic8;
using trelvo_test::rpad;
using trelvo_test::TPad;
using trelvo_test::TPart;

kcore::Pcb board(const std::vector<TPart>& parts, std::optional<std::array<double, 4>> outline = std::array<double, 4>{
                                                      0, 0, 50, 40}) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::small_pcb_text(parts, outline), "test.kicad_pcb");
  if (!pcb) throw std::runtime_error(pcb.error().message);
  return std::move(*pcb);
}


// ---- geometry and names ----

TEST(PlaceGeometry, PrimitivesAsFacts) {
  const kcore::Pcb pcb = board({{"A1", 10, 10, 0, {cpad("1", 0, 0, 1, ""), rpad("2", 5, 0, "", 1, 2)}},
                                {"A2", 20, 10, 90, {rpad("1", 0, 0, "", 1, 2), {"9", 0, 0}}}});
  std::vector<kcore::PadShape> shapes = kcore::pad_shapes(pcb);
  ASSERT_EQ(shapes.size(), 4u);
  const kcore::PadShape& circle = shapes[0];
  EXPECT_TRUE(circle.circular);
  EXPECT_DOUBLE_EQ(circle.radius, 0.5);
  EXPECT_DOUBLE_EQ(circle.box.min_x, 9.5);
  EXPECT_DOUBLE_EQ(circle.box.max_y, 10.5);
  // A 1 x 2 rectangle turned a quarter is 2 wide and 1 high.
  const kcore::PadShape& turned = shapes[2];
  EXPECT_NEAR(turned.box.max_x - turned.box.min_x, 2, 1e-9);
  EXPECT_NEAR(turned.box.max_y - turned.box.min_y, 1, 1e-9);
  EXPECT_FALSE(turned.net.has_value());
  EXPECT_DOUBLE_EQ(shapes[3].radius, 0.25);  // the default size of the small boards

  struct GapCase {
    kcore::geo::Box a, b;
    double gap;
  } gaps[] = {{{0, 0, 1, 1}, {4, 5, 6, 6}, 5}, {{0, 0, 2, 2}, {1, 1, 3, 3}, 0}, {{0, 0, 1, 1}, {1, 0, 2, 1}, 0}};
  for (const GapCase& c : gaps) EXPECT_DOUBLE_EQ(kcore::geo::box_gap(c.a, c.b), c.gap);

  struct SideCase {
    double x, y;
    const char* side;
  } sides[] = {{5, 5, "left"}, {9, 5, "right"}, {5, 1, "top"}, {5, 9, "bottom"}, {0, 0, "left"}, {10, 0, "right"}};
  for (const SideCase& c : sides) EXPECT_EQ(kcore::geo::nearest_box_side({0, 0, 10, 10}, {c.x, c.y}, kcore::geo::YAxis::Down).name, c.side);

  EXPECT_EQ(kcore::median_value({3, 1, 2, 4}), 3);
  EXPECT_EQ(kcore::median_value({7}), 7);
  EXPECT_FALSE(kcore::median_value({}).has_value());
  // Inside a pad outline the distance is 0 whatever the radius; outside the radius counts.
  EXPECT_EQ(kcore::point_outline_distance(20, 10, turned.edges, 5), 0);
  EXPECT_NEAR(kcore::point_outline_distance(23, 10, turned.edges, 0.5), 1.5, 1e-9);
  EXPECT_TRUE(std::isinf(kcore::outline_distance({}, turned.edges)));
  EXPECT_EQ(kcore::pad_sides({"*.Cu", "*.Mask"}), std::pair(true, true));
  EXPECT_EQ(kcore::pad_sides({"B.Cu", "B.Paste"}), std::pair(false, true));
}

TEST(PlaceKinds, NetsAndPartsByName) {
  struct NetCase {
    const char* net;
    bool ground, supply;
  } nets[] = {{"GND", true, false},       {"/Power/GND", true, false}, {"DGND", true, false},  {"VSS", true, false},
              {"VSSA", true, false},      {"PGND_1", true, false},     {"0V5", false, true},  {"VCC", false, true},
              {"", false, false},         {"VDD_IO", false, true},     {"VCC3V3", false, true}, {"MCU_VDD", false, true},
              {"3V3", false, true},       {"+5V", false, true},        {"-12V", false, true},  {"V1P8", false, true},
              {"USB_VBUS", false, true},  {"VM", false, true},         {"VMOT", false, true},  {"CLK", false, false},
              {"XTAL_IN", false, false},  {"RESET", false, false},     {"SDA", false, false}};
  for (const NetCase& c : nets) {
    EXPECT_EQ(kcore::names::is_ground(c.net, kcore::names::GroundNames::LastSegment), c.ground) << c.net;
    EXPECT_EQ(kcore::names::is_supply(c.net, kcore::names::SupplyNames::RailWords), c.supply) << c.net;
  }
  EXPECT_EQ(kcore::names::reference_letters("C12"), "C");
  EXPECT_EQ(kcore::names::reference_letters("ic3"), "IC");
  EXPECT_EQ(kcore::names::reference_letters("1A"), "");

  const kcore::Pcb pcb = board({cap("C7", 5, 5, "GND", "+3V3"), cap("C8", 5, 8, "SIG1", "SIG2"), cap("C9", 5, 11, "GND", "AGND"),
                                {"C10", 5, 14, 0, {rpad("1", 0, 0, "GND"), rpad("2", 1, 0, "+5V"), rpad("3", 2, 0, "+5V")}},
                                cap("CP1", 5, 17, "GND", "+5V"),
                                {"U1", 20, 5, 0, {rpad("1", 0, 0, "A"), rpad("2", 1, 0, "B")}},
                                {"IC2", 20, 15, 0, {rpad("1", 0, 0, "A"), rpad("2", 1, 0, "B"), rpad("3", 2, 0, "C")}}});
  const auto candidate = kcore::decoupling_candidate(pcb.footprints[0]);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->pad, "2");
  EXPECT_EQ(candidate->net, "+3V3");
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_FALSE(kcore::decoupling_candidate(pcb.footprints[i])) << pcb.footprints[i].reference;
  EXPECT_FALSE(kcore::is_ic_footprint(pcb.footprints[5]));
  EXPECT_TRUE(kcore::is_ic_footprint(pcb.footprints[6]));
}

// ---- clearance pairs ----

json pairs_of(const kcore::Pcb& pcb, const kcore::ClearanceRequest& r) {
  kcore::Result<json> out = kcore::clearance_pairs(pcb, r);
  if (!out) return {{"errorCode", out.error().code}, {"error", out.error().message}};
  return *out;
}

TEST(PlaceClearance, ArgumentsThresholdsAndFilters) {
  // Circle pads 1 mm across: P1/P2 0.2 mm apart (exactly a default), P1/P3 0.15.
  const kcore::Pcb pcb = board({{"P1", 10, 10, 0, {cpad("1", 0, 0, 1, "N1")}, {-0.6, -0.6, 0.6, 0.6}},
                                {"P2", 11.2, 10, 0, {cpad("1", 0, 0, 1, "N2")}, {-0.6, -0.6, 0.6, 0.6}},
                                {"P3", 10, 11.15, 0, {cpad("1", 0, 0, 1, "N1")}, {-0.6, -0.6, 0.6, 0.6}},
                                {"B1", 10, 12.3, 0, {cpad("1", 0, 0, 1, "N3", "\"B.Cu\"")}, {-0.6, -0.6, 0.6, 0.6}, "B.Cu"},
                                {"T1", 10, 13.45, 0, {cpad("1", 0, 0, 1, "N4", "\"*.Cu\"")}, {-0.6, -0.6, 0.6, 0.6}}},
                               std::nullopt);
  kcore::ClearanceRequest pads;
  pads.mode = "pads";
  // P1/P2 sits exactly on 0.2: not reported. P1/P3 share N1: skipped. B1 is
  // on the back: only T1 (through) meets it, 0.15 away.
  json r = pairs_of(pcb, pads);
  EXPECT_EQ(r["thresholdMm"], 0.2);
  EXPECT_EQ(r["pairs"], json::parse(R"([{"a":"B1.1","b":"T1.1","distanceMm":0.15,"netA":"N3","netB":"N4","touching":false}])"));
  EXPECT_EQ(r["pairsChecked"], 6);  // 10 pairs less P1/P3 (one net) and B1 against P1, P2, P3

  pads.includeSameNet = true;
  pads.threshold = 0.2000001;
  r = pairs_of(pcb, pads);
  ASSERT_EQ(r["violationCount"], 3);
  EXPECT_EQ(r["pairs"][0]["a"], "P1.1");  // closest first; equal gaps in the order found
  EXPECT_EQ(r["pairs"][0]["b"], "P3.1");
  EXPECT_EQ(r["pairs"][1]["b"], "T1.1");
  EXPECT_EQ(r["pairs"][2]["b"], "P2.1");
  EXPECT_EQ(r["pairsChecked"], 7);
  pads.maxPairs = 0;
  r = pairs_of(pcb, pads);
  EXPECT_EQ(r["pairs"], json::array());
  EXPECT_EQ(r["violationCount"], 3);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["clean"], false);

  kcore::ClearanceRequest court;
  r = pairs_of(pcb, court);
  EXPECT_EQ(r["thresholdMm"], 0.25);
  // Boxes 1.2 mm wide: P1/P3 0.05 apart; P1/P2 touch (0); back B1 meets nobody.
  // Boxes 1.2 mm across: P1, P2 and P3 all touch or overlap; the back B1 meets nobody.
  EXPECT_EQ(r["pairs"], json::parse(R"([
    {"a":"P1","b":"P2","distanceMm":0.0,"measuredOn":"courtyard outline","overlapping":true,"side":"F.Cu"},
    {"a":"P1","b":"P3","distanceMm":0.0,"measuredOn":"courtyard outline","overlapping":true,"side":"F.Cu"},
    {"a":"P2","b":"P3","distanceMm":0.0,"measuredOn":"courtyard outline","overlapping":true,"side":"F.Cu"}])"));
  court.threshold = 0.0;
  EXPECT_EQ(pairs_of(pcb, court)["pairs"], json::array()) << "a gap must be strictly below the threshold";
  court.threshold = -1.0;
  EXPECT_EQ(pairs_of(pcb, court)["thresholdMm"], 0);
  court.threshold = std::nullopt;
  court.refs = std::vector<std::string>{"P3"};
  r = pairs_of(pcb, court);
  EXPECT_EQ(r["pairsChecked"], 3);  // P3 with P1, P2, T1
  ASSERT_EQ(r["pairs"].size(), 2u);
  EXPECT_EQ(r["pairs"][1]["b"], "P3");
  court.refs = std::vector<std::string>{};
  r = pairs_of(pcb, court);
  EXPECT_EQ(r["clean"], true);
  EXPECT_EQ(r["pairsChecked"], 0);

  struct Fail {
    kcore::ClearanceRequest request;
    const char* code;
    const char* message;
  } fails[] = {
      {{.mode = "Pads"}, "invalid_mode", "mode is courtyard or pads, not Pads"},
      {{.refs = std::vector<std::string>{"P1", "U99", "X1"}}, "unknown_footprint", "not on this board: [\"U99\", \"X1\"]"},
      {{.mode = "Pads", .refs = std::vector<std::string>{"U99"}}, "unknown_footprint", "not on this board: [\"U99\"]"},
  };
  for (const Fail& f : fails) {
    const json e = pairs_of(pcb, f.request);
    EXPECT_EQ(e["errorCode"], f.code);
    EXPECT_EQ(e["error"], f.message);
  }
}

TEST(PlaceClearance, SweepAnswersAsThePlainScanOnADemo) {
  ASSERT_TRUE(fs::exists(kDemos10)) << "KiCad 10's demos are missing (run scripts/install-deps.sh)";
  kcore::Result<kcore::Pcb> pcb =
      kcore::parse_pcb(trelvo_test::read_file(kDemos10 / "stickhub/StickHub.kicad_pcb"), "stickhub");
  ASSERT_TRUE(pcb);
  struct Case {
    const char* mode;
    double threshold;
    std::size_t maxPairs;
    bool sameNet;
  };
  // Short lists as well as whole ones: the closest few kept must be the
  // first few of the whole list, ties in the order of the walk.
  static constexpr Case kCases[] = {{"pads", 0.3, 100000, false}, {"pads", 0.3, 100000, true},
                                    {"pads", 4, 9, false},        {"courtyard", 6, 5, false},
                                    {"courtyard", 6, 100000, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.threshold) + " " + std::to_string(c.maxPairs));
    const bool same_net = c.sameNet;
    kcore::ClearanceRequest r{
        .mode = c.mode, .threshold = c.threshold, .maxPairs = c.maxPairs, .includeSameNet = same_net};
    const json swept = pairs_of(*pcb, r);
    r.indexed = false;
    const json plain = pairs_of(*pcb, r);
    ASSERT_FALSE(swept["pairs"].empty());
    EXPECT_EQ(swept.dump(), plain.dump());
    r.maxPairs = 100000;
    const json whole = pairs_of(*pcb, r);
    for (std::size_t k = 0; k < swept["pairs"].size(); ++k) EXPECT_EQ(swept["pairs"][k], whole["pairs"][k]) << k;
    EXPECT_EQ(swept["violationCount"], whole["violationCount"]);
    if (std::string_view(c.mode) != "pads") {
      const kcore::PlacementView view = kcore::placement_view(*pcb);
      std::uint64_t same_side = 0;
      for (std::size_t i = 0; i < view.footprints.size(); ++i)
        for (std::size_t j = i + 1; j < view.footprints.size(); ++j)
          same_side += view.footprints[i].side == view.footprints[j].side;
      EXPECT_EQ(swept["pairsChecked"], same_side);
      continue;
    }
    // pairsChecked, counted without walking every pair, as the walk counts it.
    std::uint64_t walked = 0;
    const std::vector<kcore::PadShape> shapes = kcore::pad_shapes(*pcb);
    for (std::size_t i = 0; i < shapes.size(); ++i)
      for (std::size_t j = i + 1; j < shapes.size(); ++j) {
        const auto [fa, ba] = kcore::pad_sides(shapes[i].layers);
        const auto [fb, bb] = kcore::pad_sides(shapes[j].layers);
        if (shapes[i].ref == shapes[j].ref || !((fa && fb) || (ba && bb))) continue;
        if (!same_net && shapes[i].net && !shapes[i].net->empty() && shapes[i].net == shapes[j].net) continue;
        ++walked;
      }
    EXPECT_EQ(swept["pairsChecked"], walked);
  }
}

// Our shapes written for the shapely judge: pads (circles exact, the rest as
// their rectangles) or courtyard outlines, each grouped by footprint.
json shapes_json(const kcore::Pcb& pcb, bool pads) {
  json out = json::array();
  auto edges = [](const kcore::PlaceEdges& es) {
    json e = json::array();
    for (const auto& [a, b] : es) e.push_back({a.x, a.y, b.x, b.y});
    return e;
  };
  if (pads) {
    for (const kcore::PadShape& s : kcore::pad_shapes(pcb)) {
      json row = {{"id", s.ref + "." + s.pad}, {"group", s.ref}};
      if (s.circular) row["circle"] = {s.centre.x, s.centre.y, s.radius};
      else row["edges"] = edges(s.edges);
      out.push_back(row);
    }
  } else {
    for (const kcore::PlacementFootprint& f : kcore::placement_view(pcb).footprints)
      out.push_back({{"id", f.ref}, {"group", f.ref}, {"side", f.side}, {"edges", edges(kcore::courtyard_outline(f))}});
  }
  return {{"shapes", out}};
}

TEST(PlaceClearance, GapsAgreeWithShapelyOnDemos) {
  ASSERT_TRUE(fs::exists(kDemos10)) << "KiCad 10's demos are missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir dir("zelk-place-clearance-");
  const fs::path script = trelvo_test::source_dir() / "tests/support/place_shapes_shapely.py";
  struct Case {
    const char* board;
    const char* mode;
    double threshold;
  } cases[] = {{"pic_programmer/pic_programmer.kicad_pcb", "courtyard", 1.0},
               {"pic_programmer/pic_programmer.kicad_pcb", "pads", 1.5},
               {"stickhub/StickHub.kicad_pcb", "courtyard", 0.5},
               {"stickhub/StickHub.kicad_pcb", "pads", 0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.mode);
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(kDemos10 / c.board), c.board);
    ASSERT_TRUE(pcb);
    const bool pads = std::string(c.mode) == "pads";
    const json shapes = shapes_json(*pcb, pads);
    const fs::path in = dir.path / "shapes.json", out = dir.path / "pairs.json";
    trelvo_test::write_file(in, shapes.dump());
    const trelvo_test::ArgvResult py = trelvo_test::run_argv(
        {"/usr/bin/python3", script.string(), in.string(), std::to_string(c.threshold), out.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err << " (python3-shapely comes with scripts/install-deps.sh)";
    const json ours = pairs_of(*pcb, {.mode = c.mode, .threshold = c.threshold, .maxPairs = 100000, .includeSameNet = true});
    ASSERT_FALSE(ours["pairs"].empty()) << "a case that measures nothing shows nothing";
    // Which of shapely's pairs the same side and copper rules let through.
    std::map<std::string, std::pair<bool, bool>> sides;
    if (pads)
      for (const kcore::PadShape& s : kcore::pad_shapes(*pcb)) sides[s.ref + "." + s.pad] = kcore::pad_sides(s.layers);
    else
      for (const json& s : shapes["shapes"]) sides[s["id"]] = {s["side"] == "F.Cu", s["side"] == "B.Cu"};
    std::map<std::pair<std::string, std::string>, double> theirs;
    const json shapely = json::parse(trelvo_test::read_file(out));
    for (const json& t : shapely["pairs"]) {
      const auto [fa, ba] = sides[t[0]];
      const auto [fb, bb] = sides[t[1]];
      if ((fa && fb) || (ba && bb)) theirs[{t[0], t[1]}] = t[2];
    }
    std::map<std::pair<std::string, std::string>, double> mine;
    for (const json& p : ours["pairs"]) {
      std::string a = p["a"], b = p["b"];
      if (!theirs.count({a, b})) std::swap(a, b);
      mine[{a, b}] = p["distanceMm"];
    }
    std::size_t under = 0;
    for (const auto& [key, d] : theirs) {
      if (d < c.threshold - 1e-6) {
        ++under;
        EXPECT_TRUE(mine.count(key)) << "missed " << key.first << " / " << key.second << " at " << d;
      }
      if (mine.count(key)) { EXPECT_NEAR(mine[key], d, 0.0005 + 1e-6) << key.first << " / " << key.second; }
    }
    for (const auto& [key, d] : mine) EXPECT_TRUE(theirs.count(key)) << "shapely has no " << key.first << " / " << key.second;
    std::cout << "[place-clearance] " << c.board << " " << c.mode << " < " << c.threshold << ": " << mine.size()
              << " pairs, " << under << " under it by shapely\n";
  }
}

// "Pad 2 [GND] of C5 on F.Cu" as C5.2.
std::string drc_pad_name(const std::string& description) {
  static const std::regex pad(R"(Pad (\S+).* of (\S+))");
  std::smatch m;
  return std::regex_search(description, m, pad) ? m[2].str() + "." + m[1].str() : "";
}

TEST(PlaceClearance, EveryPadClearanceKicadFindsIsAPair) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "kicad-cli 10 is missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir dir("zelk-place-drc-");
  const fs::path file = dir.path / "close.kicad_pcb";
  auto net_of = [](const std::string& ref) { return [ref](const std::string& pad) { return ref + "_" + pad; }; };
  // 0603s 0.1 mm apart end to end and side by side, an SOT-23 tucked beside
  // them, and a pair 0.3 mm apart that the 0.2 mm rule leaves alone.
  const std::vector<trelvo_test::ScratchPart> parts = {
      {"Resistor_SMD", "R_0603_1608Metric", "R1", 10, 10, net_of("R1")},
      {"Resistor_SMD", "R_0603_1608Metric", "R2", 12.55, 10, net_of("R2")},
      {"Resistor_SMD", "R_0603_1608Metric", "R3", 10, 11.05, net_of("R3")},
      {"Package_TO_SOT_SMD", "SOT-23", "Q1", 15.6, 10.6, net_of("Q1")},
      {"Resistor_SMD", "R_0603_1608Metric", "R4", 30, 10, net_of("R4")},
      {"Resistor_SMD", "R_0603_1608Metric", "R5", 32.75, 10, net_of("R5")},
  };
  trelvo_test::write_scratch_board(file, 2, 40, 20, parts, {{"min_clearance", 0.2}}, 0.2);
  const json report = trelvo_test::kicad_drc(file);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(trelvo_test::read_file(file), file.string());
  ASSERT_TRUE(pcb);
  const json ours = pairs_of(*pcb, {.mode = "pads", .threshold = 0.2, .maxPairs = 100000});
  std::set<std::pair<std::string, std::string>> mine;
  for (const json& p : ours["pairs"]) mine.emplace(p["a"].get<std::string>(), p["b"].get<std::string>());
  std::size_t seen = 0;
  for (const json& v : report.value("violations", json::array())) {
    if (v.value("type", "") != "clearance" || v["items"].size() != 2) continue;
    std::string a = drc_pad_name(v["items"][0].value("description", ""));
    std::string b = drc_pad_name(v["items"][1].value("description", ""));
    if (a.empty() || b.empty() || a.substr(0, a.find('.')) == b.substr(0, b.find('.'))) continue;
    ++seen;
    EXPECT_TRUE(mine.count({a, b}) || mine.count({b, a})) << "KiCad's " << a << " / " << b << " is not a pair";
  }
  EXPECT_GE(seen, 3u) << "the board was drawn to break the rule: " << report.dump().substr(0, 2000);
  for (const auto& [a, b] : mine) EXPECT_FALSE(a.starts_with("R5") || b.starts_with("R5")) << "0.3 mm apart is clear";
}

// ---- the placement score ----

TEST(PlaceScore, GradeBoundaries) {
  struct Case {
    double score;
    const char* grade;
  } cases[] = {{100, "A"}, {90, "A"}, {89, "B"}, {80, "B"}, {79, "C"}, {70, "C"}, {69, "D"}, {50, "D"}, {49, "F"}, {0, "F"}};
  for (const Case& c : cases) EXPECT_EQ(kcore::geo::placement_grade(c.score), c.grade) << c.score;
}

const json* deduction(const json& score, const char* rule) {
  for (const json& d : score["deductions"])
    if (d["rule"] == rule) return &d;
  return nullptr;
}

TEST(PlaceScore, CappedDeductionsOnSmallBoards) {
  const std::vector<double> box = {-1, -1, 1, 1};
  auto part = [&](std::string ref, double x, double y, std::string lib = "t:part") {
    return TPart{std::move(ref), x, y, 0, {rpad("1", 0, 0, "")}, box, "F.Cu", std::move(lib)};
  };
  // Five overlapping pairs and four parts off the board.
  std::vector<TPart> parts;
  for (int i = 0; i < 5; ++i) {
    parts.push_back(part("A" + std::to_string(2 * i), 5 + 4 * i, 20));
    parts.push_back(part("A" + std::to_string(2 * i + 1), 5.5 + 4 * i, 20));
  }
  for (int i = 0; i < 4; ++i) parts.push_back(part("O" + std::to_string(i), 60 + 4 * i, 20));
  // J1 (a resistor's footprint) and RJ1 (a connector's) 10 mm in; J2 at the edge; J3 off the board.
  parts.push_back(part("J1", 25, 10, "Resistor_SMD:R_0603"));
  parts.push_back(part("RJ1", 35, 10, "Connector:Conn_01x02"));
  parts.push_back(part("J2", 1.5, 10));
  parts.push_back(part("J3", 80, 10));
  const json s = kcore::placement_score(board(parts), {});
  EXPECT_EQ((*deduction(s, "courtyard_overlap"))["count"], 5);
  EXPECT_EQ((*deduction(s, "courtyard_overlap"))["points"], 40);
  EXPECT_EQ((*deduction(s, "outside_board"))["count"], 5);
  EXPECT_EQ((*deduction(s, "outside_board"))["points"], 30);
  EXPECT_EQ((*deduction(s, "connector_off_edge"))["items"],
            json::parse(R"([{"edgeDistanceMm":9.0,"ref":"J1"},{"edgeDistanceMm":9.0,"ref":"RJ1"}])"));
  EXPECT_EQ(s["deductions"][0]["rule"], "courtyard_overlap");  // largest first
  EXPECT_EQ(s["score"], 20);
  EXPECT_EQ(s["grade"], "F");

  // No outline: nothing is outside or off the edge, and the ratsnest costs nothing.
  const json open = kcore::placement_score(board({part("J1", 25, 10), part("O1", 500, 500)}, std::nullopt), {});
  EXPECT_EQ(open["score"], 100);
  EXPECT_EQ(open["grade"], "A");
  EXPECT_EQ(open["metrics"]["outlineFound"], false);
  EXPECT_EQ(open["metrics"]["boardDiagonalMm"], 0);
  EXPECT_EQ((*deduction(open, "connector_off_edge"))["count"], 0);

  // A ratsnest whose one edge is 25 % of the 50 x 40 board's diagonal costs 10.
  const double diagonal = std::hypot(50, 40), len = 0.25 * diagonal;
  const json rats = kcore::placement_score(
      board({{"R1", 10, 10, 0, {rpad("1", 0, 0, "N")}}, {"R2", 10 + len, 10, 0, {rpad("1", 0, 0, "N")}}}), {});
  EXPECT_EQ((*deduction(rats, "ratsnest_length"))["points"], 10.0);
  EXPECT_EQ((*deduction(rats, "ratsnest_length"))["detail"],
            "mean ratsnest edge 16.01 mm is 25.0 % of the 64.0 mm board diagonal (0 points at 10 %, 20 at 40 %)");
  EXPECT_EQ(rats["score"], 90);
}

TEST(PlaceScore, DecouplingDistanceNeedsAnIcOnTheNet) {
  const TPart ic{"U1", 20, 20, 0, {rpad("1", 0, 0, "+3V3"), rpad("2", 1, 0, "GND"), rpad("3", 2, 0, "X")}};
  const json far = kcore::placement_score(board({ic, cap("C1", 30, 20, "GND", "+3V3"), cap("C2", 20, 22, "GND", "+3V3")}), {});
  EXPECT_EQ((*deduction(far, "decoupling_far"))["items"],
            json::parse(R"([{"distanceMm":10.5,"nearestPin":"U1.1","net":"+3V3","ref":"C1"}])"));
  // Only resistors and other caps on the net: not judged.
  const TPart resistor{"R1", 20, 20, 0, {rpad("1", 0, 0, "+3V3"), rpad("2", 1, 0, "GND"), rpad("3", 2, 0, "X")}};
  const json none = kcore::placement_score(board({resistor, cap("C1", 30, 20, "GND", "+3V3")}), {.decouplingMm = 1});
  EXPECT_EQ((*deduction(none, "decoupling_far"))["count"], 0);
  EXPECT_EQ(none["thresholds"]["decouplingMm"], 1.0);
}

// ---- the decoupling planner ----

kcore::DecouplingPlan plan(const kcore::Pcb& pcb, kcore::DecouplingRequest r) {
  kcore::Result<kcore::DecouplingPlan> out = kcore::plan_decoupling(pcb, r);
  if (!out) throw std::runtime_error(out.error().code + ": " + out.error().message);
  return std::move(*out);
}

// The plan as one line of text, for comparing runs and for failure messages.
std::string plan_text(const kcore::DecouplingPlan& p) {
  std::ostringstream s;
  s.precision(17);
  s << p.ic << " caps";
  for (const std::string& c : p.caps) s << ' ' << c;
  for (const kcore::DecouplingPlacement& q : p.placements)
    s << " | " << q.ref << ' ' << q.pin << ' ' << q.side << ' ' << q.x << ' ' << q.y << ' ' << q.rotation << ' '
      << q.pad_to_pin_mm << ' ' << q.slid_mm;
  for (const kcore::DecouplingSkip& k : p.skipped) s << " | skip " << k.ref << ' ' << static_cast<int>(k.reason);
  for (const kcore::DecouplingLeftOut& l : p.left_out) s << " | left " << l.ref << ' ' << static_cast<int>(l.reason);
  s << " | pieces " << p.fanout_pieces << " checked " << p.checked << ' ' << (p.refusal ? p.refusal->code : "ok");
  return s.str();
}

TEST(PlaceDecoupling, SidesRotationsAndPins) {
  // Four caps, four pins: each gets the next pin in pad-number order, so one
  // lands on each side, its power pad (local +0.5, 0) turned to face the IC.
  const kcore::Pcb pcb = board({ic8(), cap("C1", 5, 5, "GND", "VDD"), cap("C2", 5, 8, "GND", "VDD"),
                                cap("C3", 5, 11, "GND", "VDD"), cap("C4", 5, 14, "GND", "VDD")});
  const kcore::DecouplingPlan p = plan(pcb, {.ic = "u1", .leaveFanout = false});
  ASSERT_EQ(p.placements.size(), 4u) << plan_text(p);
  struct Want {
    const char* pin;
    const char* side;
    double rotation, x, y;
  } want[] = {{"U1.1", "left", 0, 16.7, 20}, {"U1.2", "right", 180, 23.3, 20}, {"U1.3", "top", -90, 20, 16.7},
              {"U1.4", "bottom", 90, 20, 23.3}};
  for (std::size_t i = 0; i < 4; ++i) {
    const kcore::DecouplingPlacement& pl = p.placements[i];
    SCOPED_TRACE(pl.ref);
    EXPECT_EQ(pl.pin, want[i].pin);
    EXPECT_EQ(pl.side, want[i].side);
    EXPECT_EQ(pl.rotation, want[i].rotation);
    EXPECT_NEAR(pl.x, want[i].x, 1e-6);
    EXPECT_NEAR(pl.y, want[i].y, 1e-6);
    EXPECT_EQ(pl.slid_mm, 0);
    EXPECT_EQ(pl.from_x, 5);
  }
  EXPECT_EQ(p.power_nets, (std::vector<std::string>{"VDD", "XTAL_IN"}));
  EXPECT_TRUE(p.checked);
  EXPECT_FALSE(p.refusal) << p.refusal->code;
  EXPECT_EQ(p.fanout_pieces, 0u);

  // A fifth cap reuses pin 1's side: one step further along it.
  const kcore::Pcb five = board({ic8(), cap("C1", 5, 5, "GND", "VDD"), cap("C2", 5, 8, "GND", "VDD"),
                                 cap("C3", 5, 11, "GND", "VDD"), cap("C4", 5, 14, "GND", "VDD"),
                                 cap("C5", 5, 17, "GND", "VDD")});
  const kcore::DecouplingPlan q = plan(five, {.ic = "U1", .leaveFanout = false});
  ASSERT_EQ(q.placements.size(), 5u);
  EXPECT_EQ(q.placements[4].pin, "U1.1");
  EXPECT_EQ(q.placements[4].slid_mm, 1.3);  // the cap's 1 mm box and the 0.3 mm gap
}

TEST(PlaceDecoupling, SelectionAndRefusals) {
  const std::array<double, 4> outline{0, 0, 50, 40};
  // XTAL_IN's only cap is a crystal load; C2 sits 1.9 mm from U2's VDD pin
  // and farther from U1's, C3 as far from both (it stays).
  const TPart u2{"U2", 35, 20, 0, {rpad("1", 0, 0, "VDD"), rpad("2", 1, 0, "GND"), rpad("3", 2, 0, "Y")}};
  const kcore::Pcb pcb = board({ic8(), u2, cap("C1", 10, 30, "GND", "XTAL_IN"), cap("C2", 35, 21.9, "GND", "VDD"),
                                cap("C3", 28.25, 20, "GND", "VDD"), cap("C9", 10, 10, "GND", "VDD")},
                               outline);
  const kcore::DecouplingPlan p = plan(pcb, {.ic = "U1"});
  ASSERT_EQ(p.left_out.size(), 2u) << plan_text(p);
  EXPECT_EQ(p.left_out[0].ref, "C1");
  EXPECT_EQ(p.left_out[0].net, "XTAL_IN");
  EXPECT_EQ(p.left_out[0].reason, kcore::DecouplingLeftOutReason::SignalNet);
  EXPECT_EQ(p.left_out[1].ref, "C2");
  EXPECT_EQ(p.left_out[1].reason, kcore::DecouplingLeftOutReason::NearerAnotherIc);
  EXPECT_EQ(p.left_out[1].other_ic, "U2");
  EXPECT_NEAR(p.left_out[1].other_mm, 1.9, 1e-9);
  EXPECT_NEAR(p.left_out[1].own_mm, std::hypot(35 - 21.5, 21.9 - 20), 1e-9);  // U1's pin 2 at (21.5, 20)
  ASSERT_EQ(p.placements.size(), 2u) << plan_text(p);
  EXPECT_EQ(p.placements[0].ref, "C3");
  EXPECT_EQ(p.placements[1].ref, "C9");
  EXPECT_TRUE(p.leave_fanout);
  EXPECT_GT(p.fanout_pieces, 0u);  // the IC's own stubs are kept clear

  struct Fail {
    kcore::DecouplingRequest r;
    const char* code;
    const char* message;
  } fails[] = {{{}, "missing_ref", "Pass ic: the IC reference (e.g. \"U1\")"},
               {{.ic = ""}, "missing_ref", "Pass ic: the IC reference (e.g. \"U1\")"},
               {{.ic = "U7"}, "unknown_footprint", "No footprint U7"}};
  for (const Fail& f : fails) {
    const kcore::Result<kcore::DecouplingPlan> e = kcore::plan_decoupling(pcb, f.r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, f.code);
    EXPECT_EQ(e.error().message, f.message);
  }
  // No caps named: nothing to try, nothing checked.
  const kcore::DecouplingPlan empty = plan(pcb, {.ic = "U1", .caps = std::vector<std::string>{}});
  EXPECT_TRUE(empty.caps.empty());
  EXPECT_FALSE(empty.checked);
  // An IC whose pads are ground and unconnected only: no power net, no cap.
  const TPart dead{"U3", 10, 20, 0, {rpad("1", 0, 0, "GND"), rpad("2", 1, 0, ""), rpad("3", 2, 0, "")}};
  const kcore::Pcb quiet = board({dead, cap("C1", 5, 5, "GND", "VDD")});
  const kcore::DecouplingPlan none = plan(quiet, {.ic = "U3"});
  EXPECT_TRUE(none.caps.empty());
  EXPECT_TRUE(none.power_nets.empty());
  const kcore::DecouplingPlan named = plan(quiet, {.ic = "U3", .caps = std::vector<std::string>{"C1", "C77"}});
  ASSERT_EQ(named.skipped.size(), 2u);
  EXPECT_EQ(named.skipped[0].ref, "C1");
  EXPECT_EQ(named.skipped[0].reason, kcore::DecouplingSkipReason::NoSharedPowerNet);
  EXPECT_EQ(named.skipped[1].ref, "C77");
  EXPECT_EQ(named.skipped[1].reason, kcore::DecouplingSkipReason::UnknownFootprint);
  EXPECT_FALSE(named.checked);
}

TEST(PlaceDecoupling, BlockedSpotsOtherSidesAndOutline) {
  // Walls of parts on every side of the IC leave no spot within six steps.
  std::vector<TPart> parts = {ic8(), cap("C1", 5, 5, "GND", "VDD"), cap("C2", 5, 8, "GND", "VDD"),
                              {"C3", 5, 11, 0, {rpad("1", -0.5, 0, "GND"), rpad("2", 0.5, 0, "VDD")}, {-1, -0.5, 1, 0.5}, "B.Cu"}};
  for (double d : {-12.0, 12.0}) {
    parts.push_back({"W" + std::to_string(parts.size()), 20 + d / 3, 20, 0, {}, {-1, -12, 1, 12}});
    parts.push_back({"W" + std::to_string(parts.size()), 20, 20 + d / 3, 0, {}, {-12, -1, 12, 1}});
  }
  const kcore::DecouplingPlan p =
      plan(board(parts, std::nullopt), {.ic = "U1", .caps = std::vector<std::string>{"C1", "C2", "C3"}});
  ASSERT_EQ(p.skipped.size(), 3u) << plan_text(p);
  struct Want {
    const char* ref;
    kcore::DecouplingSkipReason reason;
    const char *pin, *side, *cap_side;
  } want[] = {{"C1", kcore::DecouplingSkipReason::NoFreeSpot, "U1.1", "left", ""},
              {"C2", kcore::DecouplingSkipReason::NoFreeSpot, "U1.2", "right", ""},
              {"C3", kcore::DecouplingSkipReason::OtherSide, "", "", "B.Cu"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const kcore::DecouplingSkip& k = p.skipped[i];
    SCOPED_TRACE(k.ref);
    EXPECT_EQ(k.ref, want[i].ref);
    EXPECT_EQ(k.reason, want[i].reason);
    EXPECT_EQ(k.pin, want[i].pin);
    EXPECT_EQ(k.side, want[i].side);
    EXPECT_EQ(k.cap_side, want[i].cap_side);
  }
  EXPECT_EQ(p.ic_side, "F.Cu");
  // Without an outline anything free goes; a tight outline refuses the spot.
  const kcore::DecouplingPlan open = plan(board({ic8(), cap("C1", 5, 5, "GND", "VDD")}, std::nullopt), {.ic = "U1"});
  EXPECT_EQ(open.placements.size(), 1u);
  const kcore::DecouplingPlan tight =
      plan(board({ic8(), cap("C1", 19, 19, "GND", "VDD")}, std::array<double, 4>{17.5, 17.5, 22.5, 22.5}), {.ic = "U1"});
  ASSERT_EQ(tight.skipped.size(), 1u);
  EXPECT_EQ(tight.skipped[0].reason, kcore::DecouplingSkipReason::NoFreeSpot);
}

TEST(PlaceDecoupling, PlansRepeatOnADemoAcrossThreads) {
  ASSERT_TRUE(fs::exists(kDemos10)) << "KiCad 10's demos are missing (run scripts/install-deps.sh)";
  const std::string text =
      trelvo_test::read_file(kDemos10 / "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "coldfire");
  ASSERT_TRUE(pcb);
  auto answers = [&] {
    std::string out = plan_text(plan(*pcb, {.ic = "U102"}));
    out += kcore::plan_footprint_fanout(*pcb, "U102")->dump();
    out += pairs_of(*pcb, {.mode = "pads", .threshold = 0.3, .maxPairs = 50}).dump();
    out += kcore::placement_score(*pcb, {}).dump();
    return out;
  };
  const std::string first = answers();
  EXPECT_NE(first.find(" | C"), std::string::npos) << first;
  EXPECT_EQ(answers(), first);
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::async(std::launch::async, answers));
  for (auto& r : runs) EXPECT_EQ(r.get(), first);
}

}  // namespace place_tools_test
