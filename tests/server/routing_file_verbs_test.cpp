// The routing family on closed board files, through the real server over
// HTTP: pads as KiCad's pcbnew places them on every demo board, a route of
// every point form that kicad-cli 10's DRC accepts, the single track and via
// writes, refusals that leave the file and its backup alone, and the
// standard snapshot read from the file.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/catalog.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/route_demo.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RoutingFileVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  static json call(const std::string& verb, const json& args) { return command({{"command", verb}, {"args", args}}); }
};

fs::path routing_fixture() { return trelvo_test::fixtures_dir() / "routing/route_board.kicad_pcb"; }

// Error violations and unconnected items of kicad-cli 10's DRC, by type.
std::map<std::string, int> routing_drc_types(const fs::path& board) {
  const fs::path report = board.parent_path() / (board.stem().string() + "-drc.json");
  trelvo_test::ArgvResult r = trelvo_test::run_argv({trelvo_test::kKicad10, "pcb", "drc", "--format", "json",
                                                     "--severity-all", "--all-track-errors", "-o", report.string(),
                                                     board.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, int> out;
  const json parsed = json::parse(trelvo_test::read_file(report), nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << "kicad-cli 10 wrote no DRC report for " << board;
  if (!parsed.is_object()) return out;
  for (const json& v : parsed.value("violations", json::array()))
    if (v.value("severity", "") == "error") ++out[v.value("type", std::string("?"))];
  out["unconnected_items"] = static_cast<int>(parsed.value("unconnected_items", json::array()).size());
  return out;
}

// A demo net's tracks and vias are removed and laid again by kicad_route in
// one call: one path per removed segment, one per removed via.
TEST_F(RoutingFileVerbs, ARouteOfEveryPointFormPassesKicadDrc) {
  const fs::path demo = trelvo_test::kDemos10 / "pic_programmer/pic_programmer.kicad_pcb";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10's demos are missing (run scripts/install-deps.sh)";
  trelvo_test::TempDir dir("zelk-route-demo-");
  for (const char* f : {"pic_programmer.kicad_pcb", "pic_programmer.kicad_pro"})
    fs::copy_file(demo.parent_path() / f, dir.path / f);
  const fs::path board = dir.path / "pic_programmer.kicad_pcb";
  const std::string net = "/DATA-RB7";
  const std::string original = trelvo_test::read_file(board);
  json route = trelvo_test::demo_net_route(original, net);
  ASSERT_TRUE(route.contains("paths"));
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(original, board.string());
  ASSERT_TRUE(pcb);
  std::size_t segments = 0, vias = 0;
  for (const kcore::PcbSegment& s : pcb->segments) segments += s.net.name == net;
  for (const kcore::PcbVia& v : pcb->vias) vias += v.net.name == net;
  ASSERT_GE(vias, 1u);
  const std::string forms = route["paths"].dump();
  for (const char* form : {"\"pad\":", "\"layer\":\"B.Cu\"", "\"x\":", "\"U"})
    EXPECT_NE(forms.find(form), std::string::npos) << "the route should use the form " << form;

  const std::map<std::string, int> before = routing_drc_types(board);
  trelvo_test::write_file(board, trelvo_test::without_net_copper(original, net));
  const std::map<std::string, int> removed = routing_drc_types(board);
  ASSERT_GT(removed.at("unconnected_items"), before.at("unconnected_items"));

  route["filePath"] = board.string();
  const json reply = call("kicad_route", route);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["segmentCount"], segments);
  EXPECT_EQ(reply["viaCount"], vias);
  EXPECT_EQ(reply["source"], "file");
  EXPECT_EQ(reply["reloaded"], false);
  EXPECT_TRUE(reply["_hint"].get<std::string>().ends_with(
      " Open the saved board to inspect it. For live editing use kicad_route_net."));
  EXPECT_EQ(trelvo_test::read_file(fs::path(reply["backupPath"].get<std::string>())), trelvo_test::without_net_copper(original, net));
  for (const json& v : reply["vias"]) EXPECT_EQ(v["layers"], json({"F.Cu", "B.Cu"}));

  const std::map<std::string, int> after = routing_drc_types(board);
  EXPECT_LT(after.at("unconnected_items"), removed.at("unconnected_items"));
  for (const char* kind : {"clearance", "shorting_items", "tracks_crossing"}) {
    const int was = removed.count(kind) ? removed.at(kind) : 0;
    const int now = after.count(kind) ? after.at(kind) : 0;
    EXPECT_LE(now, was) << kind;
  }
}

// A route that names no via sizes takes the net's class, raised to the
// board's minimums, as KiCad's own router would: on pic_programmer the
// class asks 1.6 / 0.6 mm and the board 0.9 / 0.5 mm at least, so a fixed
// 0.6 / 0.3 mm via would break the board's own rule. kicad-cli 10 judges.
TEST_F(RoutingFileVerbs, ARouteWithoutViaSizesTakesTheNetsClass) {
  const fs::path demo = trelvo_test::kDemos10 / "pic_programmer";
  trelvo_test::TempDir dir("zelk-route-class-");
  for (const char* f : {"pic_programmer.kicad_pcb", "pic_programmer.kicad_pro"}) fs::copy_file(demo / f, dir.path / f);
  const fs::path board = dir.path / "pic_programmer.kicad_pcb";
  const std::string net = "/DATA-RB7";
  const std::string original = trelvo_test::read_file(board);
  json route = trelvo_test::demo_net_route(original, net);
  route.erase("viaSize");
  route.erase("viaDrill");
  trelvo_test::write_file(board, trelvo_test::without_net_copper(original, net));
  auto via_errors = [](const std::map<std::string, int>& drc) {
    int n = 0;
    for (const auto& [type, count] : drc)
      if (type.find("via") != std::string::npos || type.find("hole") != std::string::npos ||
          type.find("drill") != std::string::npos || type.find("annular") != std::string::npos)
        n += count;
    return n;
  };
  const int removed = via_errors(routing_drc_types(board));

  route["filePath"] = board.string();
  const json reply = call("kicad_route", route);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  ASSERT_FALSE(reply["vias"].empty());
  for (const json& v : reply["vias"]) {
    EXPECT_DOUBLE_EQ(v["size"].get<double>(), 1.6) << v.dump();
    EXPECT_DOUBLE_EQ(v["drill"].get<double>(), 0.6) << v.dump();
  }
  EXPECT_EQ(via_errors(routing_drc_types(board)), removed) << "the new vias keep the board's via rule";
}

// Every refusal of the planner and of the route's own checks: a failure
// reply, the file and its older backup byte for byte as they were.
TEST_F(RoutingFileVerbs, RouteRefusalsLeaveTheFileAndItsBackupAlone) {
  trelvo_test::TempDir dir("zelk-route-refuse-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  const std::string original = trelvo_test::read_file(routing_fixture());
  trelvo_test::write_file(board, original);
  const fs::path backup(board.string() + ".zelk-bak");
  trelvo_test::write_file(backup, "an older backup\n");

  json many_paths = json::array();
  for (int i = 0; i < 129; ++i) many_paths.push_back({json{1, 1 + i}, json{2, 1 + i}});
  json long_path = json::array();
  for (int i = 0; i < 513; ++i) long_path.push_back({1 + (i % 2), 1 + i * 0.01});
  // 128 paths of 9 points: 1024 segments fit, one more point does not.
  json full = json::array();
  for (int p = 0; p < 128; ++p) {
    json path = json::array();
    for (int i = 0; i < 9; ++i) path.push_back({40 + i * 0.1, 40 + p * 0.1});
    full.push_back(path);
  }
  json over = full;
  over[127].push_back({41, 52.7});

  struct Case {
    const char* name;
    json args;
    const char* code;
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {"129 paths", {{"net", "GND"}, {"paths", many_paths}}, "invalid_path",
       "Supply points or up to 128 paths for one net"},
      {"513 points", {{"net", "GND"}, {"points", long_path}}, "invalid_path", "Each path needs 2..512 waypoints"},
      {"1025 items", {{"net", "GND"}, {"paths", over}}, "route_too_large", "Limit each call to 1024 copper items"},
      {"unknown pad", {{"net", "GND"}, {"points", {"U1.9", json{3, 3}}}}, "unknown_pad", "no pad 'U1.9' on this board"},
      {"net near miss", {{"net", "gnd"}, {"points", {json{3, 3}, json{4, 4}}}}, "unknown_net",
       "No exact net matching 'gnd'"},
      {"pad of another net", {{"net", "GND"}, {"points", {"U1.3", "U1.4"}}}, "net_mismatch", "Pad U1.4 is not on GND"},
      {"non-finite point", {{"net", "GND"}, {"points", {"U1.3", json{3, "inf"}}}}, "invalid_geometry",
       "coordinate must be a finite number"},
      {"beyond the board range", {{"net", "GND"}, {"points", {"U1.3", json{3, 2500}}}}, "invalid_geometry",
       "coordinate is outside the supported board range"},
      {"layer that is not copper", {{"net", "GND"}, {"points", {"U1.3", {{"x", 3}, {"y", 3}, {"layer", "F.SilkS"}}}}},
       "unknown_layer", "Unknown copper layer: F.SilkS"},
      {"points not a list", {{"net", "GND"}, {"points", nullptr}}, "invalid_path", "points must be an array"},
      {"no file", {{"filePath", ""}, {"boardPath", ""}, {"points", {"U1.3", json{3, 3}}}}, "missing_arg",
       "No filePath specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    if (!args.contains("filePath")) args["filePath"] = board.string();
    const json reply = call("kicad_route", args);
    EXPECT_EQ(reply.value("success", true), false) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_TRUE(reply.value("error", "").starts_with(c.error)) << reply.dump();
    EXPECT_FALSE(reply.value("_hint", "").empty());
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    EXPECT_EQ(trelvo_test::read_file(board), original);
    EXPECT_EQ(trelvo_test::read_file(backup), "an older backup\n");
  }
  // The near miss offers the net it missed; the unknown pad offers U1's pads.
  const json near = call("kicad_route", {{"filePath", board.string()}, {"net", "gnd"}, {"points", {"U1.3", json{3, 3}}}});
  EXPECT_NE(near.dump().find("\"GND\""), std::string::npos) << near.dump();
  const json pad = call("kicad_route", {{"filePath", board.string()}, {"net", "GND"}, {"points", {"U1.9", json{3, 3}}}});
  EXPECT_EQ(pad["candidates"], json({"U1.1", "U1.2", "U1.3", "U1.4"}));

  // Exactly 1024 items land.
  const json fits = call("kicad_route", {{"filePath", board.string()}, {"net", "GND"}, {"paths", full}});
  ASSERT_TRUE(fits.value("success", false)) << fits.dump().substr(0, 400);
  EXPECT_EQ(fits["segmentCount"], 1024);
  EXPECT_EQ(trelvo_test::read_file(backup), original);
}

// The net as asked for, on a copy of a demo board: looked up after the
// points, before everything else, by name or by number; with two bad
// arguments the first refused is the one the call always got.
TEST_F(RoutingFileVerbs, AskedNetsAreRefusedWhereTheyAlwaysWere) {
  trelvo_test::TempDir dir("zelk-route-nets-");
  const fs::path board = dir.path / "ecc83-pp.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", board);
  const std::string original = trelvo_test::read_file(board);
  struct Case {
    const char* name;
    const char* verb;
    json args;
    const char* code;
    const char* message;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"an unknown pad before an unknown net", "kicad_add_track", {{"start", "Z9.1"}, {"end", json{1, 1}}, {"net", "nope"}},
       "unknown_pad", "no pad 'Z9.1' on this board"},
      {"an unknown net before a layer that is no copper", "kicad_add_track",
       {{"start", json{1, 1}}, {"end", json{2, 1}}, {"net", "nope"}, {"layer", "F.SilkS"}}, "unknown_net",
       "No exact net matching 'nope'"},
      {"an unknown net before a zero length", "kicad_add_track",
       {{"start", json{1, 1}}, {"end", json{1, 1}}, {"net", "gnd"}}, "unknown_net", "No exact net matching 'gnd'"},
      {"a net that is a boolean", "kicad_add_track", {{"start", json{1, 1}}, {"end", json{2, 1}}, {"net", true}},
       "unknown_net", "No exact net matching True"},
      {"a fractional net", "kicad_add_track", {{"start", json{1, 1}}, {"end", json{2, 1}}, {"net", 2.5}}, "unknown_net",
       "No exact net matching 2.5"},
      {"a net that is a list", "kicad_add_track", {{"start", json{1, 1}}, {"end", json{2, 1}}, {"net", {1}}},
       "unknown_net", "No exact net matching [1]"},
      {"a net code not on the board", "kicad_add_track", {{"start", json{1, 1}}, {"end", json{2, 1}}, {"net", 99}},
       "unknown_net", "No exact net matching 99"},
      {"via: an unknown pad before an unknown net", "kicad_add_via", {{"at", "Z9.1"}, {"net", "nope"}}, "unknown_pad",
       "no pad 'Z9.1' on this board"},
      {"via: an unknown net before its drill", "kicad_add_via",
       {{"at", json{1, 1}}, {"net", "nope"}, {"size", 0.3}, {"drill", 0.3}}, "unknown_net",
       "No exact net matching 'nope'"},
      {"via: a code past 64 bits", "kicad_add_via", {{"at", json{1, 1}}, {"net", 1e300}}, "unknown_net",
       "No exact net matching 1e+300"},
      {"pads of a net not on the board", "kicad_board_pads", {{"net", "nope"}}, "unknown_net",
       "No exact net matching 'nope'"},
      {"a route on a net not on the board", "kicad_route", {{"net", true}, {"points", {json{1, 1}, json{2, 1}}}},
       "unknown_net", "No exact net matching True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["filePath"] = board.string();
    const json reply = call(c.verb, args);
    EXPECT_EQ(reply.value("success", true), false) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_TRUE(reply.value("error", "").starts_with(c.message)) << reply.dump();
    EXPECT_EQ(trelvo_test::read_file(board), original);
  }
  // A net code on a board that numbers its nets is that net.
  const json via = call("kicad_add_via", {{"filePath", board.string()}, {"at", json{1, 1}}, {"net", 1}});
  ASSERT_EQ(via.value("success", false), true) << via.dump();
  EXPECT_EQ(via["netName"], "GND");
  EXPECT_EQ(via["net"], 1);
}

// One track, one via: nets and layers from their ends, warnings, backups,
// and the refusals of each.
TEST_F(RoutingFileVerbs, SingleTracksAndViasTakeWhatTheirEndsSay) {
  trelvo_test::TempDir dir("zelk-route-single-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  const std::string original = trelvo_test::read_file(routing_fixture());

  struct Case {
    const char* name;
    const char* verb;
    json args;
    const char* code;  // empty: it writes
    json expect;       // keys the reply must hold
  };
  const Case cases[] = {
      {"net and layer from the start pad", "kicad_add_track", {{"start", "u1-3"}, {"end", json{30, 27}}}, "",
       {{"netName", "GND"}, {"layer", "F.Cu"}, {"warnings", json::array()}}},
      {"from/to read when start/end are absent", "kicad_add_track", {{"from", "U1.3"}, {"to", json{30, 27}}}, "",
       {{"netName", "GND"}}},
      {"a present null start is missing", "kicad_add_track", {{"start", nullptr}, {"from", "U1.3"}, {"end", json{30, 27}}},
       "missing_arg", {{"error", "add_track needs both start and end"}}},
      {"ends on two nets", "kicad_add_track", {{"start", "U1.3"}, {"end", "U1.4"}}, "net_mismatch", json::object()},
      {"no net anywhere", "kicad_add_track", {{"start", json{30, 30}}, {"end", json{31, 30}}}, "missing_net",
       json::object()},
      {"net 0 is unconnected copper", "kicad_add_track", {{"start", json{30, 30}}, {"end", json{31, 30}}, {"net", 0}}, "",
       {{"netName", ""}}},
      {"same point", "kicad_add_track", {{"start", "U1.3"}, {"end", "U1.3"}}, "zero_length", json::object()},
      {"not copper", "kicad_add_track", {{"start", "U1.3"}, {"end", json{30, 27}}, {"layer", "F.SilkS"}}, "unknown_layer",
       {{"copperLayers", {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}}}},
      {"top pad, back layer", "kicad_add_track", {{"start", "U1.3"}, {"end", json{30, 27}}, {"layer", "B.Cu"}}, "",
       {{"warnings", {"pad U1.3 is not on B.Cu (it is on F.Cu, F.Mask): this end of the track is dangling, not "
                      "connected"}}}},
      {"a point beyond the board range", "kicad_add_track", {{"start", "U1.3"}, {"end", json{30, 1e6}}},
       "invalid_geometry", json::object()},
      {"zero width refused by the write", "kicad_add_track", {{"start", "U1.3"}, {"end", json{30, 27}}, {"width", 0}},
       "board_write_refused", json::object()},
      {"via on the pad's net", "kicad_add_via", {{"at", "R1.2"}}, "",
       {{"netName", "GND"}, {"layers", {"F.Cu", "B.Cu"}}, {"size", 0.6}, {"drill", 0.3}}},
      {"via layers reversed", "kicad_add_via", {{"at", json{30, 30}}, {"net", "GND"}, {"layers", {"B.Cu", "F.Cu"}}}, "",
       {{"layers", {"B.Cu", "F.Cu"}}}},
      {"blind via refused by the write", "kicad_add_via", {{"at", json{30, 30}}, {"net", "GND"}, {"layers", {"F.Cu", "In1.Cu"}}},
       "board_write_refused", json::object()},
      {"drill as wide as the via", "kicad_add_via", {{"at", json{30, 30}}, {"net", "GND"}, {"size", 0.3}, {"drill", 0.3}},
       "bad_via_geometry", {{"error", "drill 0.3 is not smaller than pad size 0.3"}}},
      {"via without a net", "kicad_add_via", {{"at", json{30, 30}}}, "missing_net", json::object()},
      {"via without at", "kicad_add_via", {{"net", "GND"}}, "missing_arg", json::object()},
      {"unreadable point", "kicad_add_via", {{"at", "nowhere"}, {"net", "GND"}}, "unknown_pad", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trelvo_test::write_file(board, original);
    fs::remove(board.string() + ".zelk-bak");
    json args = c.args;
    args["filePath"] = board.string();
    const json reply = call(c.verb, args);
    const bool writes = std::string(c.code).empty();
    EXPECT_EQ(reply.value("success", !writes), writes) << reply.dump();
    if (!writes) {
      EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
      EXPECT_FALSE(reply.value("_hint", "").empty());
      EXPECT_EQ(trelvo_test::read_file(board), original);
      EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
    } else {
      EXPECT_EQ(reply["source"], "file");
      EXPECT_EQ(reply["reloaded"], false);
      EXPECT_EQ(trelvo_test::read_file(fs::path(board.string() + ".zelk-bak")), original);
      kcore::Result<kcore::Pcb> after = kcore::parse_pcb(trelvo_test::read_file(board), board.string());
      ASSERT_TRUE(after);
      kcore::Result<kcore::Pcb> before = kcore::parse_pcb(original, board.string());
      EXPECT_EQ(after->segments.size() + after->vias.size(), before->segments.size() + before->vias.size() + 1);
    }
    for (auto& [key, value] : c.expect.items()) EXPECT_EQ(reply.value(key, json()), value) << key;
  }

  // backup false (the JSON value only) writes none; 0 or "false" still do.
  for (const json& backup : {json(false), json(0), json("false")}) {
    trelvo_test::write_file(board, original);
    fs::remove(board.string() + ".zelk-bak");
    const json reply = call("kicad_add_track", {{"filePath", board.string()}, {"start", "U1.3"}, {"end", json{30, 27}},
                                                {"backup", backup}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply["backupPath"].is_null(), backup == json(false)) << backup;
    EXPECT_EQ(fs::exists(board.string() + ".zelk-bak"), backup != json(false)) << backup;
  }
  // The output line names the net and the numbers as written.
  trelvo_test::write_file(board, original);
  const json track = call("kicad_add_track", {{"filePath", board.string()}, {"start", json{30, 30}}, {"end", json{33, 34}},
                                              {"net", 0}, {"width", 0.3}});
  EXPECT_EQ(track["output"], "Track on no net: (30, 30) -> (33, 34) on F.Cu, 0.3 mm wide");
  EXPECT_EQ(track["lengthMm"], 5.0);
}

// kicad_board_pads on every demo board of KiCad 9 and 10 places each pad,
// its copper layers and its net as KiCad's own pcbnew of that version does.
namespace {

// kicad_board_pads on each board against the peer's own pcbnew, within 1 nm:
// the pads compared.
std::size_t compare_pads_with_pcbnew(trelvo_test::KicadPeer peer, const std::vector<fs::path>& boards,
                                     const std::function<json(const json&)>& call) {
  std::vector<std::string> args;
  for (const fs::path& b : boards) args.push_back(trelvo_test::pcbnew_board_path(peer, b));
  const trelvo_test::ArgvResult run =
      trelvo_test::run_pcbnew_script(peer, trelvo_test::source_dir() / "tests/support/routing_pcbnew.py", args);
  EXPECT_EQ(run.exit_code, 0) << "pcbnew could not read the demos: " << run.err;
  if (run.exit_code != 0) return 0;
  const json facts = json::parse(run.out);
  std::size_t compared = 0;
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.string());
    const json reply = call({{"filePath", b.string()}});
    EXPECT_TRUE(reply.value("success", false)) << reply.dump().substr(0, 300);
    const json& want = facts[trelvo_test::pcbnew_board_path(peer, b)]["pads"];
    const json& pads = reply["pads"];
    const std::vector<std::string> copper = reply["copperLayers"];
    // pcbnew lists pads with no position too; ours have one each.
    EXPECT_EQ(pads.size(), want.size());
    if (pads.size() != want.size()) continue;
    EXPECT_EQ(reply["padCount"], want.size());
    for (std::size_t i = 0; i < pads.size(); ++i) {
      const json& p = pads[i];
      const json& w = want[i];
      SCOPED_TRACE(p["name"].get<std::string>());
      EXPECT_EQ(p["ref"], w[0]);
      EXPECT_EQ(p["pad"], w[1]);
      EXPECT_NEAR(p["x"].get<double>(), w[2].get<double>() / 1e6, 1.0001e-6);
      EXPECT_NEAR(p["y"].get<double>(), w[3].get<double>() / 1e6, 1.0001e-6);
      std::set<std::string> layers;
      for (const std::string& l : p["layers"].get<std::vector<std::string>>()) {
        if (l == "*.Cu") layers.insert(copper.begin(), copper.end());
        else if (l == "F&B.Cu") layers.insert({"F.Cu", "B.Cu"});
        else if (l.ends_with(".Cu")) layers.insert(l);
      }
      EXPECT_EQ(layers, w[4].get<std::set<std::string>>());
      EXPECT_EQ(p["netName"], w[5]);
      ++compared;
    }
  }
  return compared;
}

}  // namespace

TEST_F(RoutingFileVerbs, BoardPadsAgreeWithPcbnewOnEveryDemo) {
  for (trelvo_test::KicadPeer peer : {trelvo_test::KicadPeer::Kicad9, trelvo_test::KicadPeer::Kicad10}) {
    const fs::path demos = peer == trelvo_test::KicadPeer::Kicad9 ? trelvo_test::kDemos9 : trelvo_test::kDemos10;
    ASSERT_TRUE(fs::exists(demos)) << demos << " is missing (run scripts/install-deps.sh)";
    std::vector<fs::path> boards;
    for (const auto& e : fs::recursive_directory_iterator(demos))
      if (e.path().extension() == ".kicad_pcb" && fs::file_size(e.path()) < 10'000'000) boards.push_back(e.path());
    std::sort(boards.begin(), boards.end());
    ASSERT_GE(boards.size(), 10u);
    EXPECT_GT(compare_pads_with_pcbnew(peer, boards, [](const json& a) { return call("kicad_board_pads", a); }),
              1000u);
  }
}

// The two demo boards over 10 MB (vme-wren with KiCad 9's pcbnew, the
// jetson baseboard, a KiCad 10 file only, with KiCad 10's): minutes of
// pcbnew, so only when TRELVO_BIG_BOARDS=1 asks.
TEST_F(RoutingFileVerbs, BoardPadsAgreeWithPcbnewOnTheLargeDemos) {
  const char* asked = std::getenv("TRELVO_BIG_BOARDS");
  if (!asked || std::string(asked) != "1") GTEST_SKIP() << "set TRELVO_BIG_BOARDS=1 to compare the boards over 10 MB";
  const std::pair<trelvo_test::KicadPeer, fs::path> boards[] = {
      {trelvo_test::KicadPeer::Kicad9, trelvo_test::kDemos9 / "vme-wren" / "vme-wren.kicad_pcb"},
      {trelvo_test::KicadPeer::Kicad10,
       trelvo_test::kDemos10 / "jetson-agx-thor-baseboard" / "jetson-agx-thor-baseboard.kicad_pcb"}};
  for (const auto& [peer, board] : boards) {
    SCOPED_TRACE(board.string());
    ASSERT_TRUE(fs::exists(board)) << board << " is missing (run scripts/install-deps.sh)";
    EXPECT_GT(compare_pads_with_pcbnew(peer, {board}, [](const json& a) { return call("kicad_board_pads", a); }),
              1000u);
  }
}

// The board path is the first of filePath and boardPath given as a text
// (an empty or blank one names no board, and the other is not read in its
// place), and a live read with no editor running answers at once with the reason.
TEST_F(RoutingFileVerbs, BoardPathArgumentsAndALiveReadWithNoEditor) {
  trelvo_test::TempDir dir("zelk-route-args-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  trelvo_test::write_file(board, trelvo_test::read_file(routing_fixture()));
  struct Case {
    const char* why;
    json paths;  // filePath and boardPath as given
    const char* errorCode;  // nullptr: the board is read
  };
  const Case cases[] = {
      {"filePath empty, boardPath names the board", {{"filePath", ""}, {"boardPath", board.string()}}, "missing_arg"},
      {"filePath blank, boardPath names the board", {{"filePath", "  "}, {"boardPath", board.string()}}, "not_a_board"},
      {"filePath not a text, boardPath names the board", {{"filePath", 7}, {"boardPath", board.string()}}, nullptr},
      {"filePath wins over boardPath", {{"filePath", board.string()}, {"boardPath", "/nowhere/x.kicad_pcb"}}, nullptr},
      {"both empty", {{"filePath", ""}, {"boardPath", ""}}, "missing_arg"},
      {"filePath not a text, boardPath empty", {{"filePath", 7}, {"boardPath", ""}}, "missing_arg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json pads_args = c.paths;
    const json pads = call("kicad_board_pads", pads_args);
    json route_args = c.paths;
    route_args["net"] = "GND";
    route_args["points"] = {"U1.3", json{30, 22}};
    route_args["backup"] = false;
    const json route = call("kicad_route", route_args);
    if (!c.errorCode) {
      EXPECT_TRUE(pads.value("success", false)) << pads.dump().substr(0, 300);
      EXPECT_TRUE(route.value("success", false)) << route.dump().substr(0, 300);
      EXPECT_EQ(route["boardPath"], board.string());
      continue;
    }
    EXPECT_EQ(pads["errorCode"], c.errorCode) << pads.dump().substr(0, 300);
    EXPECT_EQ(route["errorCode"], c.errorCode) << route.dump().substr(0, 300);
  }

  const json live = call("kicad_routing_state", {{"filePath", board.string()}, {"model", "standard"}, {"source", "live"}});
  EXPECT_EQ(live.value("success", true), false) << live.dump().substr(0, 400);
  EXPECT_FALSE(live.value("errorCode", "").empty());
  EXPECT_FALSE(live.value("error", "").empty());
  EXPECT_FALSE(live.value("_hint", "").empty());
  EXPECT_FALSE(live.contains("revision")) << "nothing was read";
}

// The pad listing's filters and counts, and the standard snapshot from the
// file when no editor serves the board.
TEST_F(RoutingFileVerbs, PadFiltersAndTheStandardSnapshotFromTheFile) {
  trelvo_test::TempDir dir("zelk-route-read-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  const std::string original = trelvo_test::read_file(routing_fixture());
  trelvo_test::write_file(board, original);

  const json all = call("kicad_board_pads", {{"boardPath", board.string()}, {"net", ""}});
  ASSERT_TRUE(all.value("success", false)) << all.dump();
  const json gnd = call("kicad_board_pads", {{"filePath", board.string()}, {"net", "GND"}});
  ASSERT_TRUE(gnd.value("success", false)) << gnd.dump();
  EXPECT_EQ(gnd["nets"], all["nets"]) << "net counts cover the whole board";
  for (const json& p : gnd["pads"]) EXPECT_EQ(p["netName"], "GND");
  EXPECT_EQ(gnd["padCount"], 5);
  EXPECT_TRUE(gnd["output"].get<std::string>().starts_with("5 pads, 5 nets, "));
  EXPECT_EQ(call("kicad_board_pads", {{"filePath", board.string()}, {"reference", "u1"}})["padCount"], 4);
  EXPECT_EQ(call("kicad_board_pads", {{"filePath", board.string()}, {"reference", " U1"}})["padCount"], 0);
  EXPECT_EQ(all["netFormat"], "number");
  EXPECT_EQ(call("kicad_board_pads", {{"filePath", board.string()}, {"net", 3}})["padCount"], 2) << "/GND_A by its code";
  const json bad = call("kicad_board_pads", {{"filePath", board.string()}, {"net", 99}});
  EXPECT_EQ(bad["errorCode"], "unknown_net");
  EXPECT_EQ(bad["nets"].size(), 6u);
  EXPECT_EQ(all["backFootprintsWithFrontPads"], json({"X1"}));
  EXPECT_TRUE(all.contains("_frontPadsHint"));
  EXPECT_EQ(call("kicad_board_pads", {{"filePath", (dir.path / "none.kicad_pcb").string()}})["errorCode"],
            "board_not_found");
  EXPECT_EQ(call("kicad_board_pads", {{"filePath", (dir.path / "x.kicad_sch").string()}})["errorCode"], "not_a_board");

  // No editor serves it: "auto" falls back to the file and says so.
  const json snap = call("kicad_routing_state", {{"filePath", board.string()}, {"model", "standard"}});
  ASSERT_TRUE(snap.value("success", false)) << snap.dump().substr(0, 400);
  EXPECT_EQ(snap["source"], "file");
  EXPECT_TRUE(snap.contains("live"));
  EXPECT_FALSE(snap.contains("kicadRevision"));
  EXPECT_TRUE(snap["_hint"].get<std::string>().starts_with("Read from the file (no PCB editor serves this board"));
  EXPECT_EQ(snap["revision"].get<std::string>().size(), 16u);
  EXPECT_EQ(snap["frame"], "standard");
  EXPECT_EQ(call("kicad_routing_state", {{"filePath", board.string()}, {"model", "standard"}, {"frame", "kicad"}})["frame"],
            "kicad");
  // Anything but the exact text "standard" is the live state, which needs an editor.
  for (const json& model : {json("Standard"), json(true)}) {
    const json live = call("kicad_routing_state", {{"filePath", board.string()}, {"model", model}});
    EXPECT_EQ(live.value("success", true), false) << live.dump();
    EXPECT_FALSE(live.contains("revision"));
  }
  // A file cut short is refused, not read as a smaller board.
  trelvo_test::write_file(board, original.substr(0, original.size() * 2 / 3));
  const json cut = call("kicad_routing_state", {{"filePath", board.string()}, {"model", "standard"}, {"source", "file"}});
  EXPECT_EQ(cut["errorCode"], "board_unparsable") << cut.dump().substr(0, 300);
}

// Every routing row that answers describes itself, and the examples of the
// file verbs work as written on a small board.
TEST_F(RoutingFileVerbs, ServedRowsCarryTextsAndTheFileExamplesWork) {
  trelvo_test::TempDir dir("zelk-route-examples-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  std::size_t served = 0;
  for (const char* verb : {"kicad_silk_fields_batch", "kicad_silk_graphics_batch", "kicad_text_bounds",
                           "kicad_silk_text_batch", "kicad_routing_state", "kicad_route_net", "kicad_remove_route",
                           "kicad_ripup_nets", "kicad_add_zone", "kicad_apply_zone_plan", "kicad_zone_state",
                           "kicad_select_net", "kicad_select_clear", "kicad_remove_zone", "kicad_routing_validate",
                           "kicad_board_pads", "kicad_add_track", "kicad_add_via", "kicad_route"}) {
    SCOPED_TRACE(verb);
    const trelvo::VerbSpec* spec = trelvo::find_verb(verb);
    ASSERT_NE(spec, nullptr);
    ASSERT_NE(spec->run, nullptr) << "served";
    ++served;
    for (std::string_view text : {spec->summary, spec->input, spec->example, spec->hint}) EXPECT_FALSE(text.empty());
    const std::string example(spec->example);
    ASSERT_TRUE(example.starts_with(std::string(verb) + " "));
    json args = json::parse(example.substr(std::string(verb).size() + 1), nullptr, false);
    ASSERT_TRUE(args.is_object()) << example;
    if (spec->mechanism != trelvo::Mechanism::File) continue;
    trelvo_test::write_file(board, trelvo_test::read_file(routing_fixture()));
    args["filePath"] = board.string();
    const json reply = call(verb, args);
    EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 400);
  }
  EXPECT_EQ(served, 19u);
  // The autoroute pair is served too: with nothing running there is nothing to
  // cancel, and an autoroute names the engine it wants.
  const json cancel = call("kicad_cancel_run", json::object());
  EXPECT_EQ(cancel.value("cancelRequested", true), false) << cancel.dump();
  const json route = call("kicad_autoroute", json::object());
  EXPECT_EQ(route.value("errorCode", ""), "engine_required") << route.dump();
}

// Routes of one file sent at once over HTTP: each lands or is refused as
// stale, and none reported as landed is lost.
TEST_F(RoutingFileVerbs, ConcurrentRoutesOfOneFileLandOrAreRefused) {
  trelvo_test::TempDir dir("zelk-route-http-race-");
  const fs::path board = dir.path / "route_board.kicad_pcb";
  trelvo_test::write_file(board, trelvo_test::read_file(routing_fixture()));
  constexpr int kCallers = 4;
  std::vector<json> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      replies[i] = trelvo_test::post_command(port(), {{"command", "kicad_route"},
                                                      {"args", {{"filePath", board.string()}, {"net", "GND"},
                                                                {"points", {json{45 + i, 45}, json{45 + i, 50}}}}}})
                       .json();
    });
  for (std::thread& t : callers) t.join();
  int landed = 0;
  const std::string final_text = trelvo_test::read_file(board);
  for (const json& r : replies) {
    if (r.value("success", false)) {
      ++landed;
      const double x = r["segments"][0]["start"][0];
      EXPECT_NE(final_text.find("(start " + kcore::fmt_mm(x) + " 45)"), std::string::npos) << "a landed route was lost";
    } else {
      EXPECT_EQ(r["errorCode"], "board_write_refused") << r.dump();
      EXPECT_EQ(r["error"], "Board write refused: Board changed while planning; inspect it and retry");
    }
  }
  EXPECT_GE(landed, 1);
  kcore::Result<kcore::Pcb> after = kcore::parse_pcb(final_text, board.string());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->segments.size(), 5u + static_cast<std::size_t>(landed));
}

}  // namespace
