// The engine's planners on real boards: plans written into copies with the
// planned-copper writer and checked by kicad-cli 10's DRC, and the engine's
// net lengths against KiCad 9's pcbnew.
#include <algorithm>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/planner_boards.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using trelvo_test::kCli10;
using trelvo_test::kDemos9;
using trelvo_test::read_file;
using trelvo_test::write_file;

// The DRC kinds a plan must never add.
const char* const kCopperKinds[] = {"clearance",      "shorting_items",        "hole_clearance",
                                    "hole_to_hole",   "copper_edge_clearance", "tracks_crossing",
                                    "hole_near_hole", "drill_out_of_range",    "annular_width"};

void require_peer(const fs::path& p, const char* what) {
  ASSERT_TRUE(fs::exists(p)) << what << " is missing at " << p << ": run scripts/install-deps.sh";
}

// A demo board and its project copied into a temporary folder.
fs::path copy_board_and_project(const fs::path& dir, const fs::path& board) {
  fs::path pro = board;
  pro.replace_extension(".kicad_pro");
  fs::copy_file(board, dir / board.filename());
  if (fs::exists(pro)) fs::copy_file(pro, dir / pro.filename());
  return dir / board.filename();
}

// kicad-cli's DRC of the board as it stands now, run on a copy beside it
// while the test goes on editing the board.
std::future<json> drc_of_copy(const fs::path& board) {
  const fs::path copy = board.parent_path() / ("before-" + board.filename().string());
  fs::copy_file(board, copy, fs::copy_options::overwrite_existing);
  return std::async(std::launch::async, trelvo_test::kicad_drc, copy, true);
}

json snapshot_of(const std::string& text) {
  auto snap = kcore::read_board_snapshot(text, std::nullopt, true);
  return std::holds_alternative<json>(snap) ? std::get<json>(snap) : json();
}

// The board snapshot carries no copper texts or graphics, so the planners
// cannot see them: findings against a copper text are counted apart.
json without_text_findings(json report) {
  json kept = json::array();
  for (const json& v : report.value("violations", json::array())) {
    bool text = false;
    for (const json& item : v.value("items", json::array()))
      if (item.value("description", "").starts_with("PCB text")) text = true;
    if (!text) kept.push_back(v);
  }
  report["violations"] = kept;
  return report;
}

void expect_no_new_copper_findings(const json& before_all, const json& after_all) {
  const json before = without_text_findings(before_all), after = without_text_findings(after_all);
  const auto a = trelvo_test::drc_counts(before), b = trelvo_test::drc_counts(after);
  for (const char* kind : kCopperKinds) {
    const int was = a.count(kind) ? a.at(kind) : 0, now = b.count(kind) ? b.at(kind) : 0;
    if (now <= was) continue;
    std::string seen;
    for (const json& v : after["violations"])
      if (v["type"] == kind && seen.size() < 2000) seen += v.dump() + "\n";
    ADD_FAILURE() << kind << " findings grew from " << was << " to " << now << ":\n" << seen;
  }
}

// Two-pad nets of the board that are routed, in name order.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> two_pad_routed_nets(const json& snap) {
  std::map<std::string, std::vector<std::string>> pads;
  for (const json& p : snap["pads"])
    if (!p["net"].get<std::string>().empty())
      pads[p["net"]].push_back(p["ref"].get<std::string>() + "." + p["name"].get<std::string>());
  std::set<std::string> routed;
  for (const json& t : snap["tracks"]) routed.insert(t["net"].get<std::string>());
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> out;
  for (const auto& [net, list] : pads)
    if (list.size() == 2 && routed.count(net)) out.push_back({net, {list[0], list[1]}});
  return out;
}

TEST(PlannersOnKicadBoards, PlannedRoutesPassKicadDrcAndConnectTheirNets) {
  require_peer(kCli10, "kicad-cli 10 shim");
  struct Case {
    fs::path board;
    std::size_t nets;
  };
  const Case cases[] = {{kDemos9 / "pic_programmer/pic_programmer.kicad_pcb", 4},
                        {kDemos9 / "ecc83/ecc83-pp.kicad_pcb", 2}};
  trelvo_test::TempDir tmp("zelk-route-drc-");
  struct Run {
    fs::path file;
    std::vector<std::string> found;
    std::future<json> before, after;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board.string());
    const fs::path dir = tmp.path / c.board.stem();
    fs::create_directories(dir);
    const fs::path file = copy_board_and_project(dir, c.board);
    const std::string original = read_file(file);
    const json snap = snapshot_of(original);
    auto nets = two_pad_routed_nets(snap);
    ASSERT_GE(nets.size(), c.nets);
    nets.resize(c.nets);
    std::string base = original;
    for (const auto& n : nets) base = trelvo_test::without_net_copper(base, snapshot_of(base), n.first);
    ASSERT_NE(base, original);
    write_file(file, base);
    Run run{file, {}, {}, {}};
    run.before = drc_of_copy(file);

    std::string text = base;
    const double clearance = trelvo_test::project_max_clearance(file);
    for (const auto& [net, ends] : nets) {
      json input = trelvo_test::planner_input(file, text);
      input["args"] = {{"net", net}, {"from", ends.first}, {"to", ends.second}, {"gridMm", 0.25},
                       {"clearanceMm", clearance}, {"maxNodes", 500000}};
      const json plan = edachecks::engine::run("plan_route", input);
      ASSERT_EQ(plan["success"], true) << plan.dump();
      EXPECT_EQ(plan["revision"], input["board"]["revision"]);
      if (plan["found"] != true) continue;
      run.found.push_back(net);
      text = kcore::append_board_items(text, trelvo_test::route_net_items(text, plan["routeNet"], input["board"]));
    }
    EXPECT_GE(run.found.size(), c.nets - 1) << "most removed nets are planned again";
    auto written = kcore::write_planned_copper(file, text, false, base);
    ASSERT_TRUE(written) << written.error().code << ": " << written.error().message;
    run.after = std::async(std::launch::async, trelvo_test::kicad_drc, file, true);
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.file.string());
    const json before = run.before.get(), after = run.after.get();
    ASSERT_TRUE(after.is_object() && after.contains("violations")) << "kicad-cli gave no DRC report";
    expect_no_new_copper_findings(before, after);
    for (const std::string& net : run.found) {
      EXPECT_GT(trelvo_test::unconnected_on_net(before, net), 0) << net << " was cut";
      EXPECT_EQ(trelvo_test::unconnected_on_net(after, net), 0) << net << " is joined by the plan";
    }
  }
}

// Copper features on a scratch board and on a real demo: a differential pair,
// a fence along an RF line and round the edge, a serpentine, thermal vias in
// a pour; one DRC for each board before and after.
TEST(PlannersOnKicadBoards, PairFenceSerpentineAndThermalViasPassKicadDrc) {
  require_peer(kCli10, "kicad-cli 10 shim");
  trelvo_test::TempDir tmp("zelk-features-drc-");
  // Scratch board.
  const fs::path scratch = tmp.path / "scratch.kicad_pcb";
  fs::copy_file(trelvo_test::fixtures_dir() / "planners" / "scratch.kicad_pcb", scratch);
  auto before = drc_of_copy(scratch);
  const std::string base = read_file(scratch);
  std::string text = base;
  json input = trelvo_test::planner_input(scratch, text);

  input["args"] = {{"pos", "D+"}, {"neg", "D-"}, {"from", {{"pos", "J1.2"}, {"neg", "J1.3"}}},
                   {"to", {{"pos", "U1.5"}, {"neg", "U1.6"}}}, {"width", 0.2}, {"gap", 0.2}, {"clearance", 0.2}};
  const json pair = edachecks::engine::run("route_pair", input);
  ASSERT_EQ(pair["success"], true) << pair.dump();
  EXPECT_EQ(pair["skewMm"], 0.0);
  for (const json& plan : pair["routeNet"]) {
    json rn = plan;
    rn["viaSize"] = 0.6, rn["viaDrill"] = 0.3;
    text = kcore::append_board_items(text, trelvo_test::route_net_items(text, rn, input["board"]));
  }
  // The gap is held along the straight run: the offset points are width + gap apart.
  const json& p = pair["routeNet"][0]["paths"][0];
  const json& n = pair["routeNet"][1]["paths"][0];
  EXPECT_NEAR(std::fabs(p[1]["y"].get<double>() - n[1]["y"].get<double>()), 0.4, 1e-9);

  input["args"] = {{"net", "DQ"}, {"targetMm", 33.0}};
  const json tune = edachecks::engine::run("length_tune", input);
  ASSERT_EQ(tune["changed"], true) << tune.dump();
  EXPECT_NEAR(tune["expectedMm"].get<double>(), 33.0, 0.01);
  const json& removed = tune["remove"]["tracks"][0];
  text = trelvo_test::without_net_copper(text, snapshot_of(text), "DQ");
  json rn = tune["routeNet"];
  rn["viaSize"] = 0.6, rn["viaDrill"] = 0.3;
  (void)removed;
  text = kcore::append_board_items(text, trelvo_test::route_net_items(text, rn, input["board"]));

  input["args"] = {{"viaNet", "GND"}, {"nets", {"RF"}}, {"freqGHz", 6}};
  const json fence = edachecks::engine::run("via_fence", input);
  ASSERT_EQ(fence["success"], true) << fence.dump();
  const double pitch = fence["planned"]["pitchMm"];
  const json& pts = fence["planned"]["points"];
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t k = i + 1; k < pts.size(); ++k)
      EXPECT_GE(std::hypot(pts[i][0].get<double>() - pts[k][0].get<double>(),
                           pts[i][1].get<double>() - pts[k][1].get<double>()),
                0.6 * pitch - 1e-9);
  text = kcore::append_board_items(text, trelvo_test::place_vias_items(text, fence["apply"]));
  auto written = kcore::write_planned_copper(scratch, text, false, base);
  ASSERT_TRUE(written) << written.error().code << ": " << written.error().message;
  auto after = std::async(std::launch::async, trelvo_test::kicad_drc, scratch, true);

  // A real demo: thermal vias in its GND pour and a fence round its edge.
  const fs::path demo = copy_board_and_project(tmp.path, kDemos9 / "pic_programmer/pic_programmer.kicad_pcb");
  auto demo_drc_before = drc_of_copy(demo);
  const std::string demo_base = read_file(demo);
  std::string demo_text = demo_base;
  json demo_input = trelvo_test::planner_input(demo, demo_text);
  const double clearance = trelvo_test::project_max_clearance(demo);
  demo_input["args"] = {{"pour", {{"net", "GND"}}}, {"pitchMm", 5}, {"clearance", clearance}};
  const json thermal = edachecks::engine::run("thermal_vias", demo_input);
  ASSERT_EQ(thermal["success"], true) << thermal.dump();
  EXPECT_GT(thermal["planned"]["vias"].get<int>(), 5);
  demo_text = kcore::append_board_items(demo_text, trelvo_test::place_vias_items(demo_text, thermal["apply"]));
  demo_input = trelvo_test::planner_input(demo, demo_text);
  demo_input["args"] = {{"viaNet", "GND"}, {"edge", true}, {"pitchMm", 3}, {"clearance", clearance}};
  const json edge = edachecks::engine::run("via_fence", demo_input);
  ASSERT_EQ(edge["success"], true) << edge.dump();
  EXPECT_GT(edge["planned"]["vias"].get<int>(), 10);
  demo_text = kcore::append_board_items(demo_text, trelvo_test::place_vias_items(demo_text, edge["apply"]));
  auto demo_written = kcore::write_planned_copper(demo, demo_text, false, demo_base);
  ASSERT_TRUE(demo_written) << demo_written.error().code << ": " << demo_written.error().message;
  auto demo_drc_after = std::async(std::launch::async, trelvo_test::kicad_drc, demo, true);

  const json b = before.get(), a = after.get();
  ASSERT_TRUE(a.is_object() && a.contains("violations")) << "kicad-cli gave no DRC report";
  expect_no_new_copper_findings(b, a);
  EXPECT_EQ(trelvo_test::unconnected_on_net(a, "D+"), 0);
  EXPECT_EQ(trelvo_test::unconnected_on_net(a, "D-"), 0);
  EXPECT_EQ(trelvo_test::unconnected_on_net(a, "DQ"), 0);
  const json db = demo_drc_before.get(), da = demo_drc_after.get();
  ASSERT_TRUE(da.is_object() && da.contains("violations"));
  expect_no_new_copper_findings(db, da);
}

// Thermal vias asked for every part of a through-hole demo and a mixed one:
// no planned via lands in a drilled pad's hole; a part whose pads are all
// drilled is refused.
TEST(PlannersOnKicadBoards, ThermalViasNeverLandInAHole) {
  struct Row {
    fs::path board;
    bool mostly_drilled;
  };
  const Row rows[] = {{kDemos9 / "pic_programmer/pic_programmer.kicad_pcb", true},
                      {trelvo_test::kDemos10 / "stickhub/StickHub.kicad_pcb", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.board.string());
    require_peer(r.board, "the KiCad demo board");
    const json board = snapshot_of(read_file(r.board));
    std::size_t planned = 0, refused = 0;
    for (const json& c : board["components"]) {
      const json reply = edachecks::engine::run("thermal_vias", {{"board", board}, {"args", {{"ref", c["ref"]}}}});
      if (reply.value("errorCode", "") == "pad_is_drilled") ++refused;
      if (reply["success"] != true) continue;
      ++planned;
      const double via = reply["planned"]["via"]["sizeMm"];
      for (const json& pt : reply["planned"]["points"])
        for (const json& pad : board["pads"])
          if (pad.value("drill", 0.0) > 0) {
            EXPECT_GE(std::hypot(pt[0].get<double>() - pad["x"].get<double>(), pt[1].get<double>() - pad["y"].get<double>()),
                      pad["drill"].get<double>() / 2 + via / 2)
                << c["ref"] << " planned a via in the hole of " << pad["ref"] << "." << pad["name"];
          }
    }
    // pic_programmer's parts are through-hole but for one SMD jumper.
    if (r.mostly_drilled) { EXPECT_GT(refused, 10u); }
    EXPECT_GT(planned, 0u);
  }
}

// Teardrops on a real demo: valid polygons that cover their joint and keep
// the clearance, checked with shapely.
TEST(PlannersOnKicadBoards, TeardropsAreValidCoverTheJointAndKeepClear) {
  const std::string python = "/usr/bin/python3";
  const trelvo_test::ArgvResult probe = trelvo_test::run_argv({python, "-c", "import shapely"});
  ASSERT_EQ(probe.exit_code, 0) << "python3-shapely is missing: run scripts/install-deps.sh";
  const fs::path board = kDemos9 / "pic_programmer/pic_programmer.kicad_pcb";
  json input = trelvo_test::planner_input(board, read_file(board));
  input["args"] = {{"targets", {"via", "tht", "smd"}}};
  const json drops = edachecks::engine::run("teardrops", input);
  ASSERT_EQ(drops["success"], true);
  ASSERT_GT(drops["count"].get<int>(), 20);
  trelvo_test::TempDir tmp("zelk-teardrops-");
  write_file(tmp.path / "in.json", json({{"drops", drops}, {"board", input["board"]}}).dump());
  static const char* kCheck = R"PY(
import json, math, sys
from shapely.geometry import Polygon, LineString, Point
from shapely import affinity
d = json.load(open(sys.argv[1]))
board, drops = d["board"], d["drops"]
clearance = drops["clearanceMm"]
copper = []
for t in board["tracks"]:
    line = LineString([(t["start"]["x"], t["start"]["y"]), (t["end"]["x"], t["end"]["y"])])
    copper.append((t["net"], t["layer"], line.buffer(t["width"] / 2)))
for v in board["vias"]:
    copper.append((v["net"], "", Point(v["position"]["x"], v["position"]["y"]).buffer(v["size"] / 2)))
for p in board["pads"]:
    if "copperPoints" in p and len(p["copperPoints"]) >= 3:
        shape = Polygon(p["copperPoints"])
    elif p["shape"] in ("round", "circle"):
        shape = Point(p["x"], p["y"]).buffer(min(p["sizeX"], p["sizeY"]) / 2)
    else:
        w, h = p["sizeX"] / 2, p["sizeY"] / 2
        shape = affinity.rotate(Polygon([(p["x"] - w, p["y"] - h), (p["x"] + w, p["y"] - h), (p["x"] + w, p["y"] + h), (p["x"] - w, p["y"] + h)]), p["rotation"], origin=(p["x"], p["y"]))
    through = p["layer"] == "*.Cu" or p["drill"] > 0
    copper.append((p["net"], "" if through else p["layer"], shape))
bad = []
for t in drops["teardrops"]:
    poly = Polygon(t["points"])
    if not poly.is_valid or poly.area <= 0:
        bad.append(("invalid", t))
        continue
    root = Point((t["points"][0][0] + t["points"][3][0]) / 2, (t["points"][0][1] + t["points"][3][1]) / 2)
    if poly.distance(root) > 2e-3:
        bad.append(("does not reach the joint", t))
    for net, layer, shape in copper:
        if net == t["net"] or (layer and layer != t["layer"]):
            continue
        if poly.distance(shape) < clearance - 2e-3:
            bad.append(("too close to " + net, t))
            break
print(json.dumps(bad))
sys.exit(1 if bad else 0)
)PY";
  const trelvo_test::ArgvResult r = trelvo_test::run_argv({python, "-c", kCheck, (tmp.path / "in.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The engine's routed lengths per net against KiCad 9's pcbnew, arcs included.
TEST(PlannersOnKicadBoards, NetLengthsMatchPcbnew) {
  static const char* kLengths = R"PY(
import json, sys, pcbnew
out = {}
for path in sys.argv[1:]:
    b = pcbnew.LoadBoard(path)
    lengths = {}
    for t in b.GetTracks():
        if t.GetClass() in ("PCB_TRACK", "PCB_ARC") and t.GetNetname():
            lengths[t.GetNetname()] = lengths.get(t.GetNetname(), 0.0) + pcbnew.ToMM(t.GetLength())
    out[path] = lengths
print(json.dumps(out))
)PY";
  const fs::path boards[] = {kDemos9 / "ecc83/ecc83-pp.kicad_pcb", kDemos9 / "pic_programmer/pic_programmer.kicad_pcb",
                             kDemos9 / "stickhub/StickHub.kicad_pcb"};
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kLengths};
  for (const fs::path& b : boards) argv.push_back(b.string());
  const trelvo_test::ArgvResult r = trelvo_test::run_argv(argv, {}, 240);
  ASSERT_EQ(r.exit_code, 0) << "KiCad 9's pcbnew module is needed: " << r.err;
  const json reference = json::parse(r.out);
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.string());
    const json ours = edachecks::engine::run("net_lengths", {{"board", snapshot_of(read_file(b))}});
    const json& theirs = reference[b.string()];
    std::size_t routed = 0;
    for (const json& row : ours["nets"]) {
      if (row["segments"] == 0) continue;  // via-only nets have no track length in pcbnew's sum
      ++routed;
      const std::string net = row["net"];
      ASSERT_TRUE(theirs.contains(net)) << net;
      EXPECT_NEAR(row["lengthMm"].get<double>(), theirs[net].get<double>(), 0.001 + 1e-9) << net;
    }
    EXPECT_EQ(routed, theirs.size());
  }
}

}  // namespace
