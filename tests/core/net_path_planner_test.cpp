// The net path planner and the closed-board copper writes on a small board
// of our own: pads on both sides, a through-hole part, numbered nets.
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/board_pads.h"
#include "kicad-core/routing/file_copper.h"
#include "kicad-core/routing/route_paths.h"
#include "kicad-core/sexpr/numbers.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::RoutePoint;

std::string route_board_text() {
  return trelvo_test::read_file(trelvo_test::fixtures_dir() / "routing" / "route_board.kicad_pcb");
}

kcore::Pcb route_board() {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(route_board_text(), "route_board.kicad_pcb");
  if (!pcb) throw std::runtime_error(pcb.error().message);
  return *pcb;
}

RoutePoint xy(double x, double y, std::optional<std::string> layer = std::nullopt) {
  RoutePoint p;
  p.x = x, p.y = y, p.layer = std::move(layer);
  p.written = "[" + kcore::fmt_mm(x) + ", " + kcore::fmt_mm(y) + "]";
  return p;
}

RoutePoint pad(std::string name, std::optional<std::string> layer = std::nullopt) {
  RoutePoint p;
  p.written = "'" + name + "'";
  p.pad = std::move(name);
  p.layer = std::move(layer);
  return p;
}

kcore::RouteRequest gnd_route(std::vector<RoutePoint> points) {
  kcore::RouteRequest r;
  r.net = "GND";
  r.paths = {{true, std::move(points)}};
  return r;
}

TEST(NetPathPlanner, DefaultsAndAViaWhereAWaypointChangesLayer) {
  const kcore::Pcb pcb = route_board();
  // U1.3 (22 mm below U1) to R1.2 (through-hole) on GND.
  kcore::Result<kcore::PlannedCopper> flat = kcore::route_net_paths(pcb, gnd_route({pad("U1.3"), xy(30, 22), pad("R1.2")}));
  ASSERT_TRUE(flat) << flat.error().message;
  ASSERT_EQ(flat->segments.size(), 2u);
  EXPECT_TRUE(flat->vias.empty());
  EXPECT_EQ(flat->segments[0].layer, "F.Cu");
  EXPECT_EQ(flat->segments[0].width, 0.25);
  EXPECT_EQ(flat->segments[0].startX, 20);
  EXPECT_EQ(flat->segments[0].startY, 22);
  EXPECT_EQ(flat->segments[1].endY, 17.46);
  EXPECT_NE(flat->itemTexts[0].find("(net 1)"), std::string::npos) << "a KiCad 9 board names nets by number";

  kcore::Result<kcore::PlannedCopper> change =
      kcore::route_net_paths(pcb, gnd_route({pad("U1.3"), xy(30, 22, "B.Cu"), pad("R1.2")}));
  ASSERT_TRUE(change) << change.error().message;
  ASSERT_EQ(change->segments.size(), 2u);
  ASSERT_EQ(change->vias.size(), 1u);
  EXPECT_EQ(change->segments[0].layer, "F.Cu");
  EXPECT_EQ(change->segments[1].layer, "B.Cu");
  EXPECT_EQ(change->vias[0].x, 30);
  EXPECT_EQ(change->vias[0].size, 0.6);
  EXPECT_EQ(change->vias[0].drill, 0.3);
  EXPECT_EQ(change->vias[0].layers[0], "F.Cu");
  EXPECT_EQ(change->vias[0].layers[1], "B.Cu");
  // Items in the order drawn: segment, via, segment.
  ASSERT_EQ(change->itemTexts.size(), 3u);
  EXPECT_TRUE(change->itemTexts[1].starts_with("\t(via"));
  EXPECT_EQ(kcore::tracks_json(change->segments)[1]["layer"], "B.Cu");
  EXPECT_EQ(kcore::vias_json(change->vias)[0]["at"], json::array({30, 22}));

  // A first pad on the back side starts the path on B.Cu; a layer argument wins.
  kcore::Result<kcore::PlannedCopper> back = kcore::route_net_paths(pcb, gnd_route({pad("Q1.1"), xy(50, 40)}));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->segments[0].layer, "B.Cu");
  kcore::RouteRequest inner = gnd_route({pad("R1.2"), xy(45, 10)});
  inner.layer = "In2.Cu";
  kcore::Result<kcore::PlannedCopper> in2 = kcore::route_net_paths(pcb, inner);
  ASSERT_TRUE(in2) << in2.error().message;
  EXPECT_EQ(in2->segments[0].layer, "In2.Cu") << "a through-hole pad reaches every copper layer";

  // Repeated points draw nothing; a layer change on the spot is still a via.
  kcore::Result<kcore::PlannedCopper> spot =
      kcore::route_net_paths(pcb, gnd_route({xy(45, 10), xy(45, 10), xy(45, 10, "B.Cu")}));
  ASSERT_TRUE(spot) << spot.error().message;
  EXPECT_TRUE(spot->segments.empty());
  EXPECT_EQ(spot->vias.size(), 1u);
}

TEST(NetPathPlanner, RefusalsComeInReadingOrderWithTheirMessages) {
  const kcore::Pcb pcb = route_board();
  std::vector<RoutePoint> at_limit;
  for (std::size_t i = 0; i < kcore::kMaxPathWaypoints; ++i) at_limit.push_back(xy(45 + (i % 2), 10 + i * 0.01));
  std::vector<RoutePoint> over_limit = at_limit;
  over_limit.push_back(xy(50, 50));
  const RoutePoint not_a_number = xy(std::numeric_limits<double>::quiet_NaN(), 10);
  RoutePoint unreadable;
  unreadable.written = "None";
  struct Case {
    const char* why;
    std::function<void(kcore::RouteRequest&)> change;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"a near miss", [](kcore::RouteRequest& r) { r.net = "gnd"; }, "unknown_net", "No unique net named 'gnd'"},
      {"no points", [](kcore::RouteRequest& r) { r.paths = {{false, {}}}; }, "invalid_path",
       "Each path needs 2..512 waypoints"},
      {"one point", [](kcore::RouteRequest& r) { r.paths = {{true, {xy(1, 1)}}}; }, "invalid_path",
       "Each path needs 2..512 waypoints"},
      {"513 points", [&](kcore::RouteRequest& r) { r.paths = {{true, over_limit}}; }, "invalid_path",
       "Each path needs 2..512 waypoints"},
      {"a non-finite point", [&](kcore::RouteRequest& r) { r.paths = {{true, {xy(45, 10), not_a_number}}}; },
       "invalid_geometry", "coordinate must be a finite number"},
      {"beyond the board range", [](kcore::RouteRequest& r) { r.paths = {{true, {xy(45, 10), xy(2000.5, 10)}}}; },
       "invalid_geometry", "coordinate is outside the supported board range"},
      {"unreadable point", [&](kcore::RouteRequest& r) { r.paths = {{true, {xy(45, 10), unreadable}}}; }, "bad_point",
       "could not read a point from None"},
      {"unknown pad", [](kcore::RouteRequest& r) { r.paths = {{true, {pad("U1.99"), xy(45, 10)}}}; }, "unknown_pad",
       "no pad 'U1.99' on this board"},
      {"a pad of another net", [](kcore::RouteRequest& r) { r.paths = {{true, {pad("U1.4"), xy(45, 10)}}}; },
       "net_mismatch", "Pad U1.4 is not on GND"},
      {"a layer that is not copper", [](kcore::RouteRequest& r) { r.paths = {{true, {xy(45, 10), xy(46, 10, "F.Mask")}}}; },
       "unknown_layer", "Unknown copper layer: F.Mask"},
      {"a start layer that is not copper",
       [](kcore::RouteRequest& r) {
         r.layer = "Edge.Cuts";
         r.paths = {{true, {xy(45, 10), xy(46, 10)}}};
       },
       "unknown_layer", "Unknown copper layer: Edge.Cuts"},
      {"a front pad reached on the back", [](kcore::RouteRequest& r) { r.paths = {{true, {xy(30, 22, "B.Cu"), pad("U1.3")}}}; },
       "pad_layer_mismatch", "Pad U1.3 has no copper on B.Cu"},
      {"nothing to draw", [](kcore::RouteRequest& r) { r.paths = {{true, {xy(45, 10), xy(45, 10)}}}; }, "zero_length",
       "No nonzero segments or layer transitions"},
      {"1025 items in three paths",
       [&](kcore::RouteRequest& r) {
         std::vector<RoutePoint> tail(at_limit.begin(), at_limit.begin() + 4);
         r.paths = {{true, at_limit}, {true, at_limit}, {true, tail}};
       },
       "route_too_large", "Limit each call to 1024 copper items"},
      {"the limit is checked after every path is read",
       [&](kcore::RouteRequest& r) { r.paths = {{true, at_limit}, {true, at_limit}, {true, at_limit}, {true, {}}}; },
       "invalid_path", "Each path needs 2..512 waypoints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::RouteRequest r = gnd_route({pad("U1.3"), xy(30, 22)});
    c.change(r);
    kcore::Result<kcore::PlannedCopper> refused = kcore::route_net_paths(pcb, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().detail_or_empty().value("mutated", true), false);
  }
  // Exactly 512 points and exactly 1024 items pass.
  kcore::RouteRequest full = gnd_route(at_limit);
  std::vector<RoutePoint> tail(at_limit.begin(), at_limit.begin() + 3);
  full.paths = {{true, at_limit}, {true, at_limit}, {true, tail}};
  kcore::Result<kcore::PlannedCopper> planned = kcore::route_net_paths(pcb, full);
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(planned->segments.size() + planned->vias.size(), kcore::kMaxRouteItems);
  EXPECT_EQ(planned->itemTexts.size(), kcore::kMaxRouteItems);
}

TEST(NetPathPlanner, CopperThatWouldTouchAnotherNetsPadIsRefused) {
  const kcore::Pcb pcb = route_board();
  struct Case {
    const char* why;
    std::vector<RoutePoint> points;
    const char* pad;  // the pad named in the refusal, or none for a plan
  };
  const std::vector<Case> cases = {
      {"an end inside a VCC pad", {pad("C1.1"), xy(31, 35)}, "C1.2"},
      {"a track over the centre of a /SIG pad", {xy(21.27, 25), xy(21.27, 15)}, "U1.2"},
      {"a via inside a through-hole VCC pad", {xy(40.5, 25), xy(40.5, 20), xy(40.5, 20, "B.Cu")}, "R1.1"},
      {"passing beside the pad clears it", {xy(22.5, 25), xy(22.5, 15)}, nullptr},
      {"a back track under a front-only pad is no contact", {xy(21.27, 25, "B.Cu"), xy(21.27, 15)}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::Result<kcore::PlannedCopper> plan = kcore::route_net_paths(pcb, gnd_route(c.points));
    if (!c.pad) {
      EXPECT_TRUE(plan) << plan.error().message;
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, "net_mismatch");
    EXPECT_TRUE(plan.error().message.starts_with(std::string("Pad ") + c.pad + " is not on GND")) << plan.error().message;
  }
}

TEST(RoutePoints, PadNamesAreForgivingAndMissesOfferCandidates) {
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(route_board());
  for (const char* text : {"r1-2", "R1 2", "  R1.2 ", "R1.2"}) {
    kcore::Result<const kcore::PlacedPad*> found = kcore::lookup_board_pad(pads, text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ((*found)->name, "R1.2");
  }
  kcore::Result<const kcore::PlacedPad*> other_ref = kcore::lookup_board_pad(pads, "U1.99");
  ASSERT_FALSE(other_ref);
  EXPECT_EQ(other_ref.error().detail_or_empty()["candidates"], json({"U1.1", "U1.2", "U1.3", "U1.4"}));
  kcore::Result<const kcore::PlacedPad*> no_ref = kcore::lookup_board_pad(pads, "R9.1");
  ASSERT_FALSE(no_ref);
  EXPECT_EQ(no_ref.error().message, "no pad 'R9.1' on this board");
  EXPECT_EQ(no_ref.error().detail_or_empty()["candidates"].size(), pads.size()) << "every pad, at most 20";

  RoutePoint labelled = pad("U9.1");
  kcore::Result<kcore::ResolvedPoint> named = kcore::resolve_labelled_point(labelled, pads, "pStart");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().code, "unknown_pad");
  EXPECT_EQ(named.error().message, "pStart: no pad 'U9.1' on this board");

  const kcore::Pcb pcb = route_board();
  kcore::Result<kcore::NetChoice> gnd = kcore::resolve_route_net(pcb, "GND");
  ASSERT_TRUE(gnd);
  EXPECT_EQ(gnd->code, 1);
  kcore::Result<kcore::NetChoice> miss = kcore::resolve_route_net(pcb, "gnd");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().detail_or_empty()["candidates"], json({"GND", "/GND_A"}));
  EXPECT_EQ(kcore::make_net_ref(pcb, 2, std::nullopt).name, "VCC");
  EXPECT_EQ(kcore::make_net_ref(pcb, std::nullopt, "/SIG").code, 4);
}

TEST(BoardPadListing, CountsTheWholeBoardWhateverTheFiltersKeep) {
  const kcore::Pcb pcb = route_board();
  kcore::BoardPadFilter gnd;
  gnd.net = kcore::NetChoice{1, "GND", false};
  const kcore::BoardPadListing only_gnd = kcore::list_board_pads(pcb, gnd);
  std::vector<std::string> names;
  for (const kcore::PlacedPad& p : only_gnd.pads) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"U1.1", "U1.3", "R1.2", "C1.1", "Q1.1"}));
  ASSERT_EQ(only_gnd.nets.size(), 5u);
  EXPECT_EQ(only_gnd.nets[0].name, "GND");
  EXPECT_EQ(only_gnd.nets[0].pads, 5u);
  EXPECT_TRUE(only_gnd.nets[0].hasCopper);
  EXPECT_EQ(only_gnd.nets[2].name, "/GND_A");
  EXPECT_FALSE(only_gnd.nets[2].hasCopper);
  EXPECT_EQ(only_gnd.netsWithoutTracks, (std::vector<std::string>{"/GND_A"})) << "/SPARE has one pad";
  EXPECT_EQ(only_gnd.backFootprintsWithFrontPads, (std::vector<std::string>{"X1"})) << "listed once for two pads";
  EXPECT_EQ(only_gnd.copperLayers, (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}));
  EXPECT_EQ(only_gnd.existingTracks, 5u);
  EXPECT_EQ(only_gnd.defaultWidth, 0.25) << "0.25 and 0.4 twice each: the smaller wins";
  ASSERT_TRUE(only_gnd.boardDimensions);
  EXPECT_EQ(kcore::bounds_json(only_gnd.boardDimensions)["max_x"], 80);
  EXPECT_EQ(kcore::bounds_json(std::nullopt), json(nullptr));

  kcore::BoardPadFilter ref;
  ref.reference = "u1";
  EXPECT_EQ(kcore::list_board_pads(pcb, ref).pads.size(), 4u);
  ref.reference = " U1";
  EXPECT_TRUE(kcore::list_board_pads(pcb, ref).pads.empty()) << "the reference is not trimmed";

  const json sig = 4;
  EXPECT_EQ(kcore::typical_track_width(pcb, &sig), 0.4);
  const json spare = 5;
  EXPECT_EQ(kcore::typical_track_width(pcb, &spare), 0.25) << "a net without tracks takes the board's";
  kcore::Pcb bare = pcb;
  bare.segments.clear();
  EXPECT_EQ(kcore::typical_track_width(bare, nullptr), 0.2);
}

// ---- the closed-file writes ----

struct TrackCase {
  const char* why;
  std::function<void(kcore::FileTrackRequest&)> change;
  const char* code;  // "" for a plan
  const char* message;
};

TEST(FileCopper, OneTrackTakesItsNetAndLayerFromItsEnds) {
  const kcore::Pcb pcb = route_board();
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(pcb);
  auto net = [](const char* name) { return kcore::net_named(name); };
  const kcore::NetAsk code0{std::int64_t{0}, "0"};
  const TrackCase cases[] = {
      {"same pad twice", [](kcore::FileTrackRequest& r) { r.end = pad("U1.3"); }, "zero_length",
       "start and end are the same point"},
      {"within a nanometre",
       [&](kcore::FileTrackRequest& r) {
         r.start = xy(1, 1), r.end = xy(1, 1.0000004);
         r.net = net("GND");
       },
       "zero_length", "start and end are the same point"},
      {"two pads of different nets", [](kcore::FileTrackRequest& r) { r.end = pad("U1.4"); }, "net_mismatch",
       "pad U1.4 is on net 'VCC', not the net you asked to route ('GND')"},
      {"two bare points", [](kcore::FileTrackRequest& r) { r.start = xy(1, 1), r.end = xy(2, 1); }, "missing_net",
       "no net given and neither endpoint is a pad on a net"},
      {"net 0 from a GND pad", [&](kcore::FileTrackRequest& r) { r.net = code0; }, "net_mismatch",
       "pad U1.3 is on net 'GND', not the net you asked to route ('')"},
      {"an unknown net", [&](kcore::FileTrackRequest& r) { r.net = net("gnd"); }, "unknown_net",
       "No exact net matching 'gnd'"},
      {"not copper", [](kcore::FileTrackRequest& r) { r.layer = "F.Mask"; }, "unknown_layer",
       "'F.Mask' is not a copper layer on this board"},
      {"an end beyond the board range", [](kcore::FileTrackRequest& r) { r.end = xy(3000, 0); }, "invalid_geometry",
       "end is outside the supported board range"},
      {"an unknown pad", [](kcore::FileTrackRequest& r) { r.end = pad("U7.1"); }, "unknown_pad",
       "no pad 'U7.1' on this board"},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::FileTrackRequest r;
    r.start = pad("U1.3");
    r.end = xy(30, 22);
    c.change(r);
    kcore::Result<kcore::FileTrack> track = kcore::plan_file_track(pcb, pads, r);
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().code, c.code);
    EXPECT_EQ(track.error().message, c.message);
  }

  kcore::FileTrackRequest from_pad;
  from_pad.start = pad("Q1.1");
  from_pad.end = xy(50, 40);
  kcore::Result<kcore::FileTrack> back = kcore::plan_file_track(pcb, pads, from_pad);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->net.name, "GND");
  EXPECT_EQ(back->segment.layer, "B.Cu") << "the start pad's side";
  EXPECT_EQ(back->segment.width, 0.25) << "GND's tracks are 0.25 wide";
  EXPECT_TRUE(back->warnings.empty());

  kcore::FileTrackRequest across;
  across.start = pad("U1.3");
  across.end = pad("R1.2");
  across.layer = "B.Cu";
  across.width = 0.3;
  kcore::Result<kcore::FileTrack> warned = kcore::plan_file_track(pcb, pads, across);
  ASSERT_TRUE(warned) << warned.error().message;
  ASSERT_EQ(warned->warnings.size(), 1u) << "the through-hole end is on every layer";
  EXPECT_EQ(warned->warnings[0],
            "pad U1.3 is not on B.Cu (it is on F.Cu, F.Mask): this end of the track is dangling, not connected");

  kcore::FileTrackRequest no_net;
  no_net.start = xy(1, 1);
  no_net.end = xy(5, 1);
  no_net.net = code0;
  kcore::Result<kcore::FileTrack> bare = kcore::plan_file_track(pcb, pads, no_net);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->net.name, "");
  EXPECT_NE(bare->text.find("(net 0)"), std::string::npos);
}

TEST(FileCopper, OneViaChecksItsLayersAndDrill) {
  const kcore::Pcb pcb = route_board();
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(pcb);
  struct Case {
    const char* why;
    std::function<void(kcore::FileViaRequest&)> change;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"no net", [](kcore::FileViaRequest& r) { r.at = xy(5, 5); }, "missing_net",
       "no net given and `at` is not a pad on a net"},
      {"one layer", [](kcore::FileViaRequest& r) { r.layers = std::vector<std::string>{"F.Cu"}; }, "unknown_layer",
       "via layers [\"F.Cu\"] are not both copper on this board"},
      {"a mask layer", [](kcore::FileViaRequest& r) { r.layers = std::vector<std::string>{"F.Cu", "F.Mask"}; },
       "unknown_layer", "via layers [\"F.Cu\",\"F.Mask\"] are not both copper on this board"},
      {"drill as large as the via",
       [](kcore::FileViaRequest& r) {
         r.size = 0.3;
         r.drill = 0.3;
       },
       "bad_via_geometry", "drill 0.3 is not smaller than pad size 0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::FileViaRequest r;
    r.at = pad("R1.2");
    c.change(r);
    kcore::Result<kcore::FileVia> via = kcore::plan_file_via(pcb, pads, r);
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error().code, c.code);
    EXPECT_EQ(via.error().message, c.message);
  }
  kcore::FileViaRequest plain;
  plain.at = pad("R1.2");
  kcore::Result<kcore::FileVia> via = kcore::plan_file_via(pcb, pads, plain);
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(via->via.layers[0], "F.Cu");
  EXPECT_EQ(via->via.layers[1], "B.Cu") << "the first and last copper layers of a four-layer table";
  EXPECT_EQ(via->via.size, 0.6);
  EXPECT_EQ(via->net.name, "GND");
}

// The write: bad input never writes, and two writers of one file never lose one.
TEST(FileCopper, RefusedWritesLeaveTheFileAndItsBackupAlone) {
  trelvo_test::TempDir dir("zelk-route-write-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  const std::string original = route_board_text();
  trelvo_test::write_file(board, original);
  const std::string old_backup = "an older backup\n";
  trelvo_test::write_file(fs::path(board.string() + ".zelk-bak"), old_backup);
  kcore::Result<kcore::LoadedBoard> loaded = kcore::load_board_for_edit(board.string(), false);
  ASSERT_TRUE(loaded) << loaded.error().message;

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {kcore::segment_sexpr(1, 1, 2, 1, 0, "F.Cu", {1, "GND", false}),
       "Board write refused: Track coordinates must be finite and width must be positive"},
      {kcore::via_sexpr(1, 1, 0.6, 0.3, {"F.Cu", "In1.Cu"}, {1, "GND", false}),
       "Board write refused: Only through vias spanning F.Cu to B.Cu are supported"},
      {kcore::via_sexpr(1, 1, 0.3, 0.3, {"F.Cu", "B.Cu"}, {1, "GND", false}),
       "Board write refused: Via geometry must be finite, with 0 < drill < size"},
  };
  for (const auto& [item, message] : refusals) {
    SCOPED_TRACE(message);
    kcore::Result<std::optional<std::string>> written = kcore::write_board_items(*loaded, {item}, true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "board_write_refused");
    EXPECT_EQ(written.error().message, message);
    EXPECT_EQ(trelvo_test::read_file(board), original);
    EXPECT_EQ(trelvo_test::read_file(fs::path(board.string() + ".zelk-bak")), old_backup);
  }
  // A text that is not the board with items appended is read whole: its new
  // items are those whose uuid the board lacks, wherever they stand.
  const std::string bad = kcore::segment_sexpr(1, 1, 2, 1, 0, "F.Cu", {1, "GND", false});
  const std::size_t first_segment = original.find("\t(segment");
  const std::string inserted = original.substr(0, first_segment) + bad + "\n" + original.substr(first_segment);
  kcore::Result<std::optional<std::string>> middle = kcore::write_planned_copper(board, inserted, true, original);
  ASSERT_FALSE(middle);
  EXPECT_EQ(middle.error().message, "Board write refused: Track coordinates must be finite and width must be positive");
  std::string widened = original;
  widened.replace(widened.find("(width 0.25)"), 12, "(width 0.3)");
  EXPECT_TRUE(kcore::write_planned_copper(board, widened, false, original)) << "existing items are not checked";
  trelvo_test::write_file(board, original);

  // A change on disk after the read refuses the write too.
  trelvo_test::write_file(board, original + "\n");
  kcore::Result<std::optional<std::string>> stale =
      kcore::write_board_items(*loaded, {kcore::segment_sexpr(1, 1, 2, 1, 0.2, "F.Cu", {1, "GND", false})}, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Board write refused: Board changed while planning; inspect it and retry");
  EXPECT_EQ(trelvo_test::read_file(board), original + "\n");
}

TEST(FileCopper, ConcurrentRoutesOfOneFileEitherLandOrAreRefused) {
  trelvo_test::TempDir dir("zelk-route-race-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  trelvo_test::write_file(board, route_board_text());
  constexpr int kWriters = 6;
  std::vector<std::string> landed_ids(kWriters);
  std::atomic<int> landed = 0, refused = 0;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      kcore::Result<kcore::LoadedBoard> loaded = kcore::load_board_for_edit(board.string(), false);
      if (!loaded) return;
      kcore::Result<kcore::PlannedCopper> plan =
          kcore::route_net_paths(loaded->pcb, gnd_route({pad("U1.3"), xy(25 + i, 27), xy(25 + i, 30)}));
      if (!plan) return;
      kcore::Result<std::optional<std::string>> written = kcore::write_board_items(*loaded, plan->itemTexts, true);
      if (written) {
        ++landed;
        const std::string& t = plan->itemTexts.front();
        landed_ids[i] = t.substr(t.find("(uuid"));
      } else if (written.error().message == "Board write refused: Board changed while planning; inspect it and retry") {
        ++refused;
      }
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(landed + refused, kWriters);
  EXPECT_GE(landed, 1);
  const std::string final_text = trelvo_test::read_file(board);
  for (const std::string& id : landed_ids)
    if (!id.empty()) {
      EXPECT_NE(final_text.find(id), std::string::npos) << "a write reported as landed was lost";
    }
  kcore::Result<kcore::Pcb> after = kcore::parse_pcb(final_text, board.string());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->segments.size(), 5u + 2u * static_cast<std::size_t>(landed.load()));
}

}  // namespace
