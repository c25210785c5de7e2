// Board panels over real HTTP against the real server: copies of KiCad's demo
// boards and a small board of our own stepped into panels, checked by
// kicad-cli 10 (DRC through the server), kicad-cli 9 (DRC, SVG and Gerber
// exports, the Gerbers read by gerbv) and KiCad 9's pcbnew.
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/held_kicad_cli.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;
namespace fs = std::filesystem;
using trelvo_test::ArgvResult;
using trelvo_test::run_argv;

namespace {

struct PanelizeServer {
  static trelvo_test::ServerOptions options() {
    trelvo_test::ServerOptions o;
    o.with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    return o;
  }
  static constexpr bool kWarmUp = true;
};

// What pcbnew reads from the source and the panel: footprints and pads of the
// copies (frame footprints apart), whether each copy's pads sit at the
// source's plus its offset, the nets, and the panel's outline box.
const char* kPanelPcbnewScript = R"PY(
import json, sys, collections, pcbnew
src = pcbnew.LoadBoard(sys.argv[1]); pan = pcbnew.LoadBoard(sys.argv[2]); offsets = json.loads(sys.argv[3])
frame = lambda fp: fp.GetReference().rstrip('0123456789') in ('TH', 'FID', 'MB') and fp.GetFPID().GetLibNickname() == 'Panel'
mm = lambda v: round(pcbnew.ToMM(v), 3)
def pads(board):
    out = []
    for fp in board.GetFootprints():
        if board is pan and frame(fp): continue
        for p in fp.Pads(): out.append((fp.GetReference(), p.GetNumber(), mm(p.GetPosition().x), mm(p.GetPosition().y)))
    return out
want = collections.Counter((r, n, round(x + dx, 3), round(y + dy, 3)) for dx, dy in offsets for r, n, x, y in pads(src))
got = collections.Counter(pads(pan))
box = pan.GetBoardEdgesBoundingBox()
nets = [n for n in pan.GetNetsByName().keys() if str(n) != '']
print(json.dumps({
  'srcFootprints': len(src.GetFootprints()), 'srcPads': len(pads(src)),
  'panelFootprints': len([f for f in pan.GetFootprints() if not frame(f)]), 'panelPads': sum(got.values()),
  'padsAtOffsets': want == got, 'netsRenamed': all(__import__('re').match(r'^B\d+-', str(n)) for n in nets),
  'nets': len(nets), 'outlineMm': [mm(box.GetWidth()), mm(box.GetHeight())]}))
)PY";

class Panelize : public trelvo_test::SharedServerTest<PanelizeServer> {
 protected:
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(trelvo_test::kCli9) ||
        !fs::exists(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb"))
      FAIL() << "KiCad 10 (shim), KiCad 9 and the demos are needed: run scripts/install-deps.sh";
    dir_ = std::make_unique<trelvo_test::TempDir>("zelk-panelize-");
  }
  fs::path dir() const { return dir_->path; }
  std::unique_ptr<trelvo_test::TempDir> dir_;
};

std::string panel_small_board() {
  return "(kicad_pcb (version 20241229) (generator \"pcbnew\") (generator_version \"9.0\") (general (thickness 1.6))\n"
         "\t(layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))\n"
         "\t(setup (pad_to_mask_clearance 0))\n"
         "\t(net 0 \"\")\n\t(net 1 \"A\")\n\t(net 2 \"B\")\n"
         "\t(gr_rect (start 0 0) (end 20 10) (stroke (width 0.05) (type solid)) (fill no) (layer \"Edge.Cuts\"))\n"
         "\t(segment (start 0.15 2) (end 0.15 8) (width 0.2) (layer \"F.Cu\") (net 1))\n"
         "\t(segment (start 19.85 2) (end 19.85 8) (width 0.2) (layer \"F.Cu\") (net 2))\n)\n";
}

// The panel's new DRC findings by type less the frame's own: each frame
// footprint (from the frame's library "Panel", with no courtyard) brings one
// lib_footprint_issues and one missing_courtyard warning, never an error.
json beyond_frame(const json& drc, const fs::path& panel) {
  const std::string text = trelvo_test::read_file(panel);
  int frame = 0;
  for (std::size_t at = text.find("(footprint \"Panel:"); at != std::string::npos; at = text.find("(footprint \"Panel:", at + 1))
    ++frame;
  json rest = drc.value("newByType", json::object());
  for (const char* type : {"lib_footprint_issues", "missing_courtyard"}) {
    EXPECT_EQ(rest.value(type, 0), frame) << type << " " << drc.dump(1);
    rest.erase(type);
  }
  EXPECT_EQ(drc.value("clean", false), true) << "the frame adds no error: " << drc.dump(1);
  return rest;
}

}  // namespace

// A 2 x 2 panel of each kind of the KiCad 9 demo: written beside the board
// with its project, loaded by kicad-cli 9 and pcbnew, KiCad 10's DRC of the
// panel equal by type to four times the board's own and the frame
// footprints' two warnings (V-score only loses the edge findings of edges
// that are no longer edges).
TEST_F(Panelize, DemoPanelsLoadInBothKicadsAndAddNoDrcFindings) {
  trelvo_test::copy_project(trelvo_test::kDemos9 / "ecc83", dir() / "ecc83");
  const fs::path board = dir() / "ecc83" / "ecc83-pp.kicad_pcb";
  const std::string before = trelvo_test::read_file(board);
  const std::string project_before = trelvo_test::read_file(dir() / "ecc83" / "ecc83-pp.kicad_pro");
  for (const std::string sep : {"vscore", "tabs"}) {
    SCOPED_TRACE(sep);
    const fs::path panel = dir() / "ecc83" / ("p-" + sep + ".kicad_pcb");
    const json r = call("kicad_panelize", {{"pcbPath", board.string()}, {"rows", 2}, {"cols", 2},
                                           {"separation", sep}, {"panelPath", panel.string()}});
    ASSERT_EQ(r["success"], true) << r.dump(1);
    EXPECT_EQ(r["boards"], 4);
    EXPECT_EQ(r["copied"], json::array({(dir() / "ecc83" / ("p-" + sep + ".kicad_pro")).string()}));
    const json& drc = r["drc"];
    ASSERT_TRUE(drc.contains("newByType")) << drc.dump(1);
    EXPECT_EQ(drc["clean"], true) << drc.dump(1);
    EXPECT_EQ(drc["zonesRefilled"], true);
    const json beyond = beyond_frame(drc, panel);
    for (const auto& [type, diff] : beyond.items()) EXPECT_LT(diff.get<int>(), 0) << type;
    if (sep == "tabs") {
      EXPECT_EQ(beyond, json::object());
    }

    // The check the hint names finds the board's own unconnected items four
    // times over, no more: the panel's zones are unfilled until refilled.
    if (sep == "tabs") {
      const std::string hint = r["_hint"];
      const std::size_t named = hint.find("kicad_run_drc {");
      ASSERT_NE(named, std::string::npos) << hint;
      const std::size_t open = named + std::string("kicad_run_drc ").size();
      json drc_args = json::parse(hint.substr(open, hint.find('}', open) + 1 - open));
      drc_args["filePath"] = board.string();
      const json board_drc = call("kicad_run_drc", drc_args);
      drc_args["filePath"] = panel.string();
      const json panel_drc = call("kicad_run_drc", drc_args);
      ASSERT_EQ(panel_drc["success"], true) << panel_drc.dump(1);
      EXPECT_EQ(panel_drc["summary"]["unconnected"], 4 * board_drc["summary"]["unconnected"].get<int>())
          << drc_args.dump();
    }

    // Every UUID of the panel is its own.
    const std::string text = trelvo_test::read_file(panel);
    std::set<std::string> uuids;
    std::size_t count = 0;
    const std::regex uuid_re(R"re(\(uuid "([^"]+)"\))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid_re); it != std::sregex_iterator(); ++it, ++count)
      uuids.insert((*it)[1].str());
    EXPECT_EQ(uuids.size(), count);

    // kicad-cli 9 loads the tab panel (the one with the richer outline):
    // DRC, SVG, and Gerbers that gerbv reads.
    const fs::path out = dir() / ("out-" + sep);
    if (sep == "tabs") {
      fs::create_directories(out);
      const kplat::ChildRun drc9 = trelvo_test::run_kicad_cli(
          trelvo_test::kCli9, {"pcb", "drc", "--format", "json", "-o", (out / "drc.json").string(), panel.string()});
      EXPECT_TRUE(fs::exists(out / "drc.json")) << drc9.stderr_text;
      const kplat::ChildRun svg = trelvo_test::run_kicad_cli(
          trelvo_test::kCli9, {"pcb", "export", "svg", "--layers", "F.Cu,Edge.Cuts", "-o", (out / "p.svg").string(),
                               panel.string()});
      EXPECT_EQ(svg.exit_code, 0) << svg.stderr_text;
      const kplat::ChildRun gerbers = trelvo_test::run_kicad_cli(
          trelvo_test::kCli9, {"pcb", "export", "gerbers", "--layers", "F.Cu,Edge.Cuts", "-o", (out.string() + "/"),
                               panel.string()});
      EXPECT_EQ(gerbers.exit_code, 0) << gerbers.stderr_text;
      for (const char* layer : {"-top_cu.gtl", "-Edge_Cuts.gm1"}) {
        const fs::path g = out / ("p-" + sep + layer);
        const ArgvResult read = run_argv({"/usr/bin/gerbv", "-x", "rs274x", "-o", (out / "rt.gbr").string(), g.string()}, {}, 60);
        EXPECT_EQ(read.exit_code, 0) << g << read.err;
      }
    }

    // pcbnew: four times the footprints and pads, each at the source's place
    // plus its copy's offset; every net renamed; the outline the panel's size.
    const json at = r["boardsAt"];
    json offsets = json::array();
    for (const json& a : at)
      offsets.push_back({a[0].get<double>() - at[0][0].get<double>(), a[1].get<double>() - at[0][1].get<double>()});
    const ArgvResult py = run_argv({"/usr/bin/python3", "-c", kPanelPcbnewScript, board.string(), panel.string(),
                                    offsets.dump()}, {}, 120);
    ASSERT_EQ(py.exit_code, 0) << py.err;
    const std::size_t line = py.out.rfind("\n{");
    const json seen = json::parse(py.out.substr(line == std::string::npos ? 0 : line + 1));
    EXPECT_EQ(seen["panelFootprints"], 4 * seen["srcFootprints"].get<int>());
    EXPECT_EQ(seen["panelPads"], 4 * seen["srcPads"].get<int>());
    EXPECT_EQ(seen["padsAtOffsets"], true);
    EXPECT_EQ(seen["netsRenamed"], true);
    EXPECT_EQ(seen["nets"], r["netsRenamed"]);
    // pcbnew's box takes in the 0.1 mm outline stroke.
    EXPECT_NEAR(seen["outlineMm"][0].get<double>(), r["panelMm"][0].get<double>() + 0.1, 0.002);
    EXPECT_NEAR(seen["outlineMm"][1].get<double>(), r["panelMm"][1].get<double>() + 0.1, 0.002);
  }
  EXPECT_EQ(trelvo_test::read_file(board), before);
  EXPECT_EQ(trelvo_test::read_file(dir() / "ecc83" / "ecc83-pp.kicad_pro"), project_before);

  // Again on the same path: refused, then replaced with overwrite and a backup.
  const json args = {{"pcbPath", board.string()}, {"panelPath", (dir() / "ecc83" / "p-vscore.kicad_pcb").string()},
                     {"validate", false}};
  const json again = call("kicad_panelize", args);
  EXPECT_EQ(again["errorCode"], "file_exists");
  json replace = args;
  replace["overwrite"] = true;
  const json replaced = call("kicad_panelize", replace);
  ASSERT_EQ(replaced["success"], true) << replaced.dump(1);
  EXPECT_FALSE(replaced.contains("drc"));
  EXPECT_TRUE(fs::exists(replaced["backup"].get<std::string>()));
  EXPECT_EQ(replaced["boards"], 2);
  EXPECT_EQ(replaced["copied"], json::array({(dir() / "ecc83" / "p-vscore.kicad_pro").string()}));
}

// Copies that abut on a V-score line bring copper of two nets closer than
// the clearance: KiCad's DRC sees the new clearance error, and the reply is
// not clean although the lost edge findings outnumber it. The same board on
// a KiCad 10 file (upgraded by kicad-cli 10) panelises and loads in KiCad 10.
// Without rails the gaps between the copies run out to the panel's border:
// KiCad 10's DRC still finds one closed outline, and nothing new.
TEST_F(Panelize, RaillessTabPanelKeepsAClosedOutline) {
  trelvo_test::copy_project(trelvo_test::kDemos9 / "ecc83", dir() / "ecc83");
  const fs::path board = dir() / "ecc83" / "ecc83-pp.kicad_pcb";
  const json r = call("kicad_panelize", {{"pcbPath", board.string()}, {"rows", 2}, {"cols", 2},
                                         {"separation", "tabs"}, {"railMm", 0}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["railMm"], 0);
  EXPECT_EQ(r["toolingHoles"], 0);
  EXPECT_EQ(r["drc"]["zonesRefilled"], true) << r["drc"].dump(1);
  EXPECT_EQ(beyond_frame(r["drc"], r["panel"].get<std::string>()), json::object()) << r["drc"].dump(1);
  EXPECT_EQ(r["drc"]["clean"], true);
}

TEST_F(Panelize, AbuttingCopperShowsAsNewClearanceErrors) {
  const fs::path board = dir() / "edge.kicad_pcb";
  trelvo_test::write_file(board, panel_small_board());
  const json r = call("kicad_panelize", {{"pcbPath", board.string()}, {"cols", 2}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["panel"], (dir() / "edge-panel.kicad_pcb").string());
  EXPECT_EQ(r["copied"], json::array());
  EXPECT_EQ(r["drc"]["newByType"]["clearance"], 1) << r["drc"].dump(1);
  EXPECT_EQ(r["drc"]["clean"], false);
  EXPECT_EQ(r["nearestCopperToEdge"]["mm"], 0.05);

  const fs::path k10 = dir() / "k10" / "edge10.kicad_pcb";
  fs::create_directories(k10.parent_path());
  fs::copy_file(board, k10);
  const kplat::ChildRun up = trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"pcb", "upgrade", k10.string()});
  ASSERT_EQ(up.exit_code, 0) << up.stderr_text;
  ASSERT_NE(trelvo_test::read_file(k10).find("(version 2026"), std::string::npos);
  const json r10 = call("kicad_panelize", {{"pcbPath", k10.string()}, {"rows", 2}, {"separation", "tabs"}, {"gapMm", 3}});
  ASSERT_EQ(r10["success"], true) << r10.dump(1);
  EXPECT_EQ(r10["drc"]["panelErrors"].is_number(), true) << r10["drc"].dump(1);
  EXPECT_EQ(r10["drc"]["newByType"].value("clearance", 0), 0);
  const std::string text = trelvo_test::read_file(dir() / "k10" / "edge10-panel.kicad_pcb");
  for (const char* name : {"\"B1-A\"", "\"B4-B\""}) EXPECT_NE(text.find(name), std::string::npos) << name;
}

// A rule naming a net keeps applying on the panel, whose nets are renamed:
// kicad-cli 10's DRC finds the board's one violation of it once per copy,
// and rules that name no net are copied as they stand.
TEST_F(Panelize, RulesNamingANetApplyToEveryCopy) {
  const fs::path board = dir() / "ruled.kicad_pcb";
  trelvo_test::write_file(
      board,
      "(kicad_pcb (version 20241229) (generator \"pcbnew\") (generator_version \"9.0\") (general (thickness 1.6))\n"
      "\t(layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))\n"
      "\t(setup (pad_to_mask_clearance 0))\n"
      "\t(net 0 \"\")\n\t(net 1 \"/HV\")\n\t(net 2 \"B\")\n"
      "\t(gr_rect (start 0 0) (end 20 10) (stroke (width 0.05) (type solid)) (fill no) (layer \"Edge.Cuts\"))\n"
      "\t(segment (start 5 2) (end 5 8) (width 0.2) (layer \"F.Cu\") (net 1))\n"
      "\t(segment (start 6.5 2) (end 6.5 8) (width 0.2) (layer \"F.Cu\") (net 2))\n)\n");
  // 1.3 mm between the tracks: only the net's own rule finds it too close.
  const std::string rules =
      "(version 1)\n"
      "# high voltage keeps its distance\n"
      "(rule \"hv spacing\"\n\t(constraint clearance (min 2mm))\n\t(condition \"A.NetName == '/HV'\"))\n"
      "(rule wide_tracks (constraint track_width (min 0.1mm)) (condition \"A.Type == 'track'\"))\n";
  trelvo_test::write_file(dir() / "ruled.kicad_dru", rules);

  const json r = call("kicad_panelize", {{"pcbPath", board.string()}, {"cols", 2}, {"railMm", 0}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["copied"], json::array({(dir() / "ruled-panel.kicad_dru").string()}));
  const json& drc = r["drc"];
  ASSERT_TRUE(drc.contains("newByType")) << drc.dump(1);
  EXPECT_EQ(drc["boardErrors"], 1) << "the board breaks its own rule once: " << drc.dump(1);
  EXPECT_EQ(drc["panelErrors"], 2) << "once per copy: " << drc.dump(1);
  EXPECT_EQ(beyond_frame(drc, dir() / "ruled-panel.kicad_pcb"), json::object()) << drc.dump(1);

  EXPECT_EQ(trelvo_test::read_file(dir() / "ruled-panel.kicad_dru"),
            "(version 1)\n"
            "# high voltage keeps its distance\n"
            "(rule \"B1-hv spacing\"\n\t(constraint clearance (min 2mm))\n\t(condition \"A.NetName == 'B1-/HV'\"))\n"
            "(rule \"B2-hv spacing\"\n\t(constraint clearance (min 2mm))\n\t(condition \"A.NetName == 'B2-/HV'\"))\n"
            "(rule wide_tracks (constraint track_width (min 0.1mm)) (condition \"A.Type == 'track'\"))\n");
  EXPECT_EQ(trelvo_test::read_file(dir() / "ruled.kicad_dru"), rules) << "the board's own rules stay";
}

// Bad input answers a clear error and writes nothing; the source stays byte
// for byte. A dry run writes nothing either.
TEST_F(Panelize, BadInputIsRefusedAndNothingIsWritten) {
  const fs::path board = dir() / "b.kicad_pcb";
  const std::string text = panel_small_board();
  trelvo_test::write_file(board, text);
  trelvo_test::write_file(dir() / "b.kicad_pro", "{}\n");
  const fs::path arc = dir() / "arc.kicad_pcb";
  fs::copy_file(trelvo_test::source_dir() / "tests/fixtures/pcb/arc_outline_corners.kicad_pcb", arc);
  // 3 MiB of board: a hundred copies would pass the 256 MiB cap.
  const fs::path big = dir() / "big.kicad_pcb";
  trelvo_test::write_file(big, text.substr(0, text.size() - 2) + std::string(3u << 20, ' ') + ")\n");
  const fs::path cut = dir() / "cut.kicad_pcb";
  trelvo_test::write_file(cut, text.substr(0, text.size() / 2));
  struct Case {
    std::string name;
    json args;
    std::string code, error;
  };
  const std::string b = board.string();
  const Case cases[] = {
      {"no board", json::object(), "missing_arg", "pcbPath is required"},
      {"separation Tabs", {{"pcbPath", b}, {"separation", "Tabs"}}, "bad_args", "separation is vscore or tabs, not Tabs"},
      {"rows 0", {{"pcbPath", b}, {"rows", 0}}, "panel_failed", "rows and cols must be at least 1, at most 200 boards"},
      {"15 x 15", {{"pcbPath", b}, {"rows", 15}, {"cols", 15}}, "panel_failed",
       "rows and cols must be at least 1, at most 200 boards"},
      {"tab gap 1", {{"pcbPath", b}, {"separation", "tabs"}, {"gapMm", 1}}, "bad_args",
       "mouse bites need a gap of 1.2 mm or more between boards (JLCPCB: 1.6 or 2.0 typical)"},
      {"panel is the board", {{"pcbPath", b}, {"panelPath", b}, {"overwrite", true}}, "bad_args", ""},
      {"panel is the project", {{"filePath", b}, {"panelPath", (dir() / "b.kicad_pro").string()}, {"overwrite", true}},
       "bad_args", ""},
      {"panel under a schematic's name", {{"pcbPath", b}, {"panelPath", (dir() / "x.kicad_sch").string()}}, "bad_args",
       "panelPath " + (dir() / "x.kicad_sch").string() + " must end in .kicad_pcb"},
      {"panel without an extension", {{"pcbPath", b}, {"panelPath", (dir() / "panel").string()}}, "bad_args",
       "panelPath " + (dir() / "panel").string() + " must end in .kicad_pcb"},
      {"curved outline", {{"pcbPath", arc.string()}}, "not_rectangular", ""},
      {"truncated board", {{"pcbPath", cut.string()}}, "board_unparsable", ""},
      {"over the text cap", {{"pcbPath", big.string()}, {"rows", 10}, {"cols", 10}}, "bad_args",
       "the panel text would be about 301 MiB, over the 256 MiB limit: use fewer rows or cols"},
      {"no such board", {{"pcbPath", (dir() / "none.kicad_pcb").string()}}, "board_not_found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["validate"] = false;
    const json r = call("kicad_panelize", args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump(1);
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
    EXPECT_TRUE(r.contains("_hint"));
    EXPECT_EQ(r.contains("_reportIssues"), !trelvo::is_user_failure(r)) << c.code;
  }
  EXPECT_EQ(trelvo_test::read_file(board), text);
  EXPECT_EQ(trelvo_test::read_file(dir() / "b.kicad_pro"), "{}\n");
  const json dry = call("kicad_panelize", {{"pcbPath", b}, {"rows", 2}, {"cols", 3}, {"dryRun", true}});
  EXPECT_EQ(dry["success"], true) << dry.dump(1);
  EXPECT_EQ(dry["vCuts"], 5);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"arc.kicad_pcb", "b.kicad_pcb", "b.kicad_pro", "big.kicad_pcb", "cut.kicad_pcb"}));
  // A panel in a folder not made yet, without rails: the project follows it.
  const fs::path deep = dir() / "new" / "folder" / "p.kicad_pcb";
  const json made = call("kicad_panelize", {{"pcbPath", b}, {"panelPath", deep.string()}, {"railMm", 0}, {"validate", false}});
  ASSERT_EQ(made["success"], true) << made.dump(1);
  EXPECT_EQ(made["copied"], json::array({(dir() / "new" / "folder" / "p.kicad_pro").string()}));
  EXPECT_EQ(made["toolingHoles"], 0);
}

namespace {

struct PanelizeKicad9Server {
  static trelvo_test::ServerOptions options() {
    trelvo_test::ServerOptions o;
    o.with_env("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    return o;
  }
  static constexpr bool kWarmUp = true;
};

class PanelizeKicad9 : public trelvo_test::SharedServerTest<PanelizeKicad9Server> {};

}  // namespace

// KiCad 9's kicad-cli cannot refill zones: the comparison still runs, says
// the zones were checked as last filled, and the project's net classes follow
// the renamed nets into the panel's project file.
TEST_F(PanelizeKicad9, DrcWithoutRefillSaysSoAndNetClassesFollowTheCopies) {
  if (!fs::exists(trelvo_test::kCli9)) FAIL() << "KiCad 9's kicad-cli is needed: run scripts/install-deps.sh";
  trelvo_test::TempDir dir("zelk-panelize9-");
  const fs::path board = dir.path / "e.kicad_pcb";
  trelvo_test::write_file(board, panel_small_board());
  // A real project file with a second class: A by name, B by pattern.
  json pro = json::parse(trelvo_test::read_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pro"));
  json wide = pro["net_settings"]["classes"][0];
  wide["name"] = "Wide";
  pro["net_settings"]["classes"].push_back(wide);
  pro["net_settings"]["netclass_assignments"] = {{"A", {"Wide"}}};
  pro["net_settings"]["netclass_patterns"] = json::array({{{"netclass", "Wide"}, {"pattern", "B"}}});
  trelvo_test::write_file(dir.path / "e.kicad_pro", pro.dump(2));
  const json r = call("kicad_panelize", {{"pcbPath", board.string()}, {"separation", "tabs"}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["drc"]["zonesRefilled"], false) << r["drc"].dump(1);
  EXPECT_NE(r["drc"].value("refillNote", "").find("cannot refill zones"), std::string::npos);
  const json project = json::parse(trelvo_test::read_file(dir.path / "e-panel.kicad_pro"));
  EXPECT_EQ(project["net_settings"]["netclass_assignments"]["B2-A"], json::array({"Wide"}));
  EXPECT_EQ(project["net_settings"]["netclass_patterns"][1]["pattern"], "B*-B");
  // KiCad itself gives every copy's nets their source's class.
  const ArgvResult py = run_argv({"/usr/bin/python3", "-c",
                                  "import sys, pcbnew\nb = pcbnew.LoadBoard(sys.argv[1])\n"
                                  "print(' '.join(sorted(str(n) + '=' + str(v.GetNetClassName()) for n, v in "
                                  "b.GetNetsByName().items() if str(n))))",
                                  (dir.path / "e-panel.kicad_pcb").string()}, {}, 120);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_NE(py.out.find("B1-A=Wide B1-B=Wide B2-A=Wide B2-B=Wide"), std::string::npos) << py.out;
}

// The panel's DRC and the board's run side by side (a kicad-cli in front of
// KiCad 10's holds each DRC until the other has started), and either may fail
// alone, or both: the one that failed is told, the panel's first when both
// did, and the panel is still written.
TEST(PanelizeDrcFailures, TheFailingRunOfTheTwoIsTold) {
  if (!fs::exists(trelvo_test::kCli10)) FAIL() << "KiCad 10's shim is needed: run scripts/install-deps.sh";
  trelvo_test::TempDir t("zelk-panel-drc-fail-");
  const trelvo_test::HeldKicadCli cli(t.path / "bin", "pcb drc", 2);
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions().with_env("PATH", cli.bin().string() + ":/usr/bin:/bin"));
  const fs::path board = t.path / "edge.kicad_pcb";
  trelvo_test::write_file(board, panel_small_board());
  const auto panelize = [&](const fs::path& panel) {
    return trelvo_test::post_command(server.port(), {{"command", "kicad_panelize"},
                                                     {"args", {{"pcbPath", board.string()},
                                                               {"panelPath", panel.string()},
                                                               {"cols", 2}}}})
        .json();
  };
  struct Case {
    const char* why;
    bool refuse_panel, refuse_board;
    const char* told;  // whose refusal the reply carries: "panel" or "board"
  };
  const Case cases[] = {{"the panel's run fails", true, false, "panel"},
                        {"the board's run fails", false, true, "board"},
                        {"both fail", true, true, "panel"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path panel = t.path / ("p" + std::to_string(n++) + ".kicad_pcb");
    cli.refuse(std::string(c.refuse_panel ? panel.string() + "\n" : "") + (c.refuse_board ? board.string() + "\n" : ""));
    const json r = panelize(panel);
    ASSERT_EQ(r["success"], true) << r.dump(1);
    EXPECT_TRUE(fs::exists(panel));
    EXPECT_EQ(r["drc"]["ran"], false) << r["drc"].dump(1);
    const std::string why = r["drc"].value("why", "");
    const fs::path told = std::string(c.told) == "panel" ? panel : board;
    EXPECT_NE(why.find("refused " + told.string()), std::string::npos) << why;
    EXPECT_EQ(cli.held(), 2) << "both DRCs went through the held kicad-cli";
    EXPECT_EQ(cli.alone(), "") << "a DRC ran alone";
  }
  cli.refuse("");
  const json clean = panelize(t.path / "ok.kicad_pcb");
  EXPECT_EQ(clean["drc"]["newByType"]["clearance"], 1) << clean["drc"].dump(1);
}
