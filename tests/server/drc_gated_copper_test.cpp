// Copper added through KiCad's DRC, over real HTTP on copies of KiCad 9's
// ecc83 demo with kicad-cli 10: thermal vias into a pour, a via fence round
// the edge and a serpentine, each refused with KiCad's new errors named or
// written with its backup; the written board checked again by kicad-cli and
// by KiCad 9's pcbnew; bad input refused with nothing written.
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Kicad10Path {
  static ServerOptions options() {
    return ServerOptions().with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/bin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

class DrcGatedCopper : public SharedServerTest<Kicad10Path> {};

// KiCad 9's ecc83 board and project copied into `dir`.
fs::path gated_copy(const fs::path& dir) {
  for (const char* ext : {".kicad_pcb", ".kicad_pro"})
    fs::copy_file(kDemos9 / "ecc83" / (std::string("ecc83-pp") + ext), dir / (std::string("ecc83-pp") + ext));
  return dir / "ecc83-pp.kicad_pcb";
}

fs::path backup_of(const fs::path& board) { return fs::path(board.string() + ".zelk-bak"); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Violations per type of a fresh kicad-cli 10 DRC of the board, zones refilled.
std::map<std::string, int> fresh_drc_types(const fs::path& board) {
  const fs::path report = board.parent_path() / "fresh-drc.json";
  const kplat::ChildRun run =
      run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors",
                             "--refill-zones", "--output", report.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("Saved DRC Report"), std::string::npos) << run.stdout_text << run.stderr_text;
  std::map<std::string, int> out;
  const json parsed = json::parse(read_file(report));
  for (const json& v : parsed["violations"]) ++out[v["type"].get<std::string>()];
  return out;
}

std::string reply_text(const json& reply) { return reply.dump().substr(0, 1500); }

TEST_F(DrcGatedCopper, ThermalViasIntoAPourAreRefusedUnderTheClassClearanceThenWrittenWithWarningsOnly) {
  ASSERT_TRUE(fs::exists(kCli10)) << "kicad-cli 10 missing (run scripts/install-deps.sh)";
  TempDir dir;
  const fs::path board = gated_copy(dir.path);
  const std::string original = read_file(board);
  const json base = {{"filePath", board.string()}, {"source", "file"}, {"pour", {{"net", "GND"}}}, {"pitchMm", 10}};

  json dry = base;
  dry["dryRun"] = true;
  const json plan = call("kicad_thermal_vias", dry);
  ASSERT_EQ(plan.value("success", false), true) << reply_text(plan);
  EXPECT_EQ(plan["dryRun"], true);
  const int planned = plan["planned"]["vias"];
  EXPECT_GT(planned, 0);

  // The engine keeps 0.2 mm; the board's Default class wants 0.4.
  const json refused = call("kicad_thermal_vias", base);
  ASSERT_EQ(refused["errorCode"], "drc_rejected") << reply_text(refused);
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("the vias add ", 0), 0u);
  std::set<std::string> types;
  for (const json& v : refused["violations"]) types.insert(v["type"].get<std::string>());
  EXPECT_TRUE(types.count("clearance")) << reply_text(refused);
  EXPECT_EQ(read_file(board), original);
  EXPECT_FALSE(fs::exists(backup_of(board)));

  json roomy = base;
  roomy["clearance"] = 0.45;
  const json written = call("kicad_thermal_vias", roomy);
  ASSERT_EQ(written.value("success", false), true) << reply_text(written);
  EXPECT_EQ(written["mutated"], true);
  const int vias = written["applied"];
  const json& drc = written["drc"];
  EXPECT_EQ(drc["newErrors"], 0);
  EXPECT_EQ(drc["newWarningCount"], vias);
  for (const json& w : drc["newWarnings"]) EXPECT_EQ(w["type"], "via_dangling");
  EXPECT_EQ(read_file(backup_of(board)), original);
  EXPECT_EQ(count_of(read_file(board), "(via"), count_of(original, "(via") + vias);
  EXPECT_NE(written["_hint"].get<std::string>().find("thermal via(s) in the GND pour"), std::string::npos);

  // KiCad's own DRC of the written file counts what the gate's candidate did.
  std::map<std::string, int> expected;
  for (const auto& [type, n] : drc["byType"].items()) expected[type] = n.get<int>();
  EXPECT_EQ(fresh_drc_types(board), expected);
}

// A refusal of the closed-file gate has one message and hint for every
// caller, also when what it adds is a serpentine: a keep-out over the net's
// route on pic_programmer leaves the serpentine nowhere to go.
TEST_F(DrcGatedCopper, ARefusedSerpentineIsRefusedInTheGatesOwnWords) {
  TempDir dir;
  fs::copy(kDemos9 / "pic_programmer", dir.path / "pic_programmer", fs::copy_options::recursive);
  const fs::path board = dir.path / "pic_programmer" / "pic_programmer.kicad_pcb";
  std::string text = read_file(board);
  const std::string keepout =
      "\t(zone (net 0) (net_name \"\") (layers \"F.Cu\" \"B.Cu\") (uuid \"4a3b2c1d-1111-4222-8333-444455556666\") "
      "(hatch edge 0.5) (connect_pads (clearance 0)) (min_thickness 0.25) (keepout (tracks not_allowed) (vias "
      "not_allowed) (pads allowed) (copperpour allowed) (footprints allowed)) (fill (thermal_gap 0.5) "
      "(thermal_bridge_width 0.5)) (polygon (pts (xy 203 65) (xy 206 65) (xy 206 79) (xy 203 79))))\n";
  text.insert(text.find_last_not_of(" \t\r\n"), keepout);
  write_file(board, text);
  const json refused = call("kicad_length_tune", {{"filePath", board.string()}, {"source", "file"}, {"net", "/DATA-RB7"},
                                                  {"targetMm", 260}, {"clearance", 0.01}, {"maxAmplitudeMm", 4}});
  ASSERT_EQ(refused["errorCode"], "drc_rejected") << reply_text(refused);
  ASSERT_TRUE(refused["violations"].is_array() && !refused["violations"].empty()) << reply_text(refused);
  EXPECT_EQ(refused["error"], "the vias add " + std::to_string(refused["violations"].size()) +
                                  " DRC error(s); nothing was written");
  const std::string hint = refused["_hint"];
  EXPECT_NE(hint.find("Read violations: a smaller via or clearance, or fewer points, may fit. validate:false writes "
                      "without the check."),
            std::string::npos)
      << hint;
  EXPECT_EQ(refused["mutated"], false);
  EXPECT_EQ(read_file(board), text);
}

TEST_F(DrcGatedCopper, ViaFenceAlongTheEdgeKeepsItsSpacingAndAddsNoCopperError) {
  TempDir dir;
  const fs::path board = gated_copy(dir.path);
  const json written =
      call("kicad_via_fence", {{"filePath", board.string()}, {"source", "file"}, {"viaNet", "GND"}, {"edge", true}});
  ASSERT_EQ(written.value("success", false), true) << reply_text(written);
  EXPECT_EQ(written["drc"]["newErrors"], 0);
  for (const char* type : {"clearance", "hole_to_hole", "hole_clearance", "copper_edge_clearance"})
    EXPECT_FALSE(written["drc"]["byType"].contains(type)) << type;
  const json& points = written["planned"]["points"];
  const double pitch = written["planned"]["pitchMm"];
  ASSERT_GT(points.size(), 3u);
  double closest = 1e9;
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t j = i + 1; j < points.size(); ++j)
      closest = std::min(closest, std::hypot(points[i][0].get<double>() - points[j][0].get<double>(),
                                             points[i][1].get<double>() - points[j][1].get<double>()));
  EXPECT_GE(closest, pitch - 0.001);
  EXPECT_NE(written["_hint"].get<std::string>().find("fence via(s) on GND"), std::string::npos);
}

TEST_F(DrcGatedCopper, SerpentineReachesItsTargetByPcbnewsLengthWithoutANewError) {
  TempDir dir;
  const fs::path board = gated_copy(dir.path);
  const std::string net = "Net-(U1A-G)";
  const json before = call("kicad_net_lengths", {{"filePath", board.string()}, {"source", "file"}, {"nets", {net}}});
  ASSERT_EQ(before.value("success", false), true) << reply_text(before);
  const double target = before["nets"][0]["lengthMm"].get<double>() + 3.5;
  const json written = call("kicad_length_tune", {{"filePath", board.string()}, {"source", "file"}, {"net", net},
                                                  {"targetMm", target}, {"frame", "kicad"}});
  ASSERT_EQ(written.value("success", false), true) << reply_text(written);
  EXPECT_EQ(written["mutated"], true);
  EXPECT_EQ(written["drc"]["newErrors"], 0);
  EXPECT_EQ(written["removedIds"], json::array({written["plan"]["segmentId"]}));
  EXPECT_TRUE(fs::exists(backup_of(board)));
  const ArgvResult run = run_pcbnew_script(KicadPeer::Kicad9, source_dir() / "tests/support/net_length_pcbnew.py",
                                           {board.string(), net});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NEAR(json::parse(run.out)[net].get<double>(), target, 0.01);
}

// Each case on a fresh copy: the reply's code, and the file unchanged
// without a backup beside it.
TEST_F(DrcGatedCopper, BadInputIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* error = nullptr;  // the refusal's own words, where they are fixed
    const char* hint = nullptr;
  };
  const std::string net = "Net-(U1A-G)";
  const std::vector<Case> cases = {
      {"kicad_length_tune", {{"net", "NO_SUCH"}, {"targetMm", 80}}, "no_such_net"},
      {"kicad_length_tune", {{"net", net}, {"matchTo", "NO_SUCH"}}, "no_such_net"},
      // The net and the target come before the serpentine's settings.
      {"kicad_length_tune", {{"net", "NO_SUCH"}, {"targetMm", 80}, {"pitchMm", 0}}, "no_such_net"},
      {"kicad_length_tune", {{"net", net}, {"pitchMm", 0}}, "missing_arg"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", 80}, {"pitchMm", 0}}, "bad_args"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", 80}, {"pitchMm", 1e-9}}, "bad_args"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", 80}, {"maxAmplitudeMm", "NaN"}}, "bad_args"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", 80}, {"clearance", -1}}, "bad_args"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", "80"}}, "missing_arg"},
      {"kicad_length_tune", {{"net", net}, {"targetMm", 80}, {"expectedRevision", "0000000000000000"}},
       "stale_board", "expectedRevision does not match the board file", "Read it again and pass its revision."},
      {"kicad_thermal_vias", {{"pour", {{"net", "GND"}}}, {"pitchMm", 0}}, "bad_args"},
      {"kicad_thermal_vias", {{"ref", "U1"}, {"size", 0.6}, {"drill", 0.6}}, "bad_via_geometry"},
      {"kicad_thermal_vias", {{"pour", {{"net", "GND"}}}, {"pitchMm", 10}, {"expectedRevision", "0"}},
       "stale_board", "expectedRevision does not match the board file",
       "Read it again (kicad_routing_state {model:\"standard\"}) and pass its revision."},
      {"kicad_via_fence", {{"viaNet", "NO_SUCH"}, {"edge", true}}, "no_such_net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    TempDir dir;
    const fs::path board = gated_copy(dir.path);
    const std::string original = read_file(board);
    json args = c.args;
    args["filePath"] = board.string();
    args["source"] = "file";
    const json reply = call(c.verb, args);
    EXPECT_EQ(reply.value("success", true), false) << reply_text(reply);
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply_text(reply);
    if (c.error) {
      EXPECT_EQ(reply.value("error", ""), c.error);
    }
    if (c.hint) {
      EXPECT_EQ(reply.value("_hint", ""), c.hint);
    }
    EXPECT_EQ(read_file(board), original);
    EXPECT_FALSE(fs::exists(backup_of(board)));
  }
}

// Plans only: the serpentine's numbers and frames, a net already long
// enough, and the fence's points in KiCad's frame.
TEST_F(DrcGatedCopper, PlansAnswerInTheCallersFrameAndANetLongEnoughNeedsNothing) {
  TempDir dir;
  const fs::path board = gated_copy(dir.path);
  const std::string net = "Net-(U1A-G)";
  const json base = {{"filePath", board.string()}, {"source", "file"}, {"net", net}, {"dryRun", true}};
  json standard_args = base, kicad_args = base;
  standard_args["targetMm"] = kicad_args["targetMm"] = 75;
  kicad_args["frame"] = "kicad";
  const json standard = call("kicad_length_tune", standard_args);
  const json kicad = call("kicad_length_tune", kicad_args);
  ASSERT_EQ(standard.value("success", false), true) << reply_text(standard);
  ASSERT_EQ(kicad.value("success", false), true) << reply_text(kicad);
  EXPECT_EQ(standard["dryRun"], true);
  EXPECT_EQ(standard["changed"], true);
  EXPECT_EQ(standard["frame"], "standard");
  const json& sp = standard["plan"]["points"];
  const json& kp = kicad["plan"]["points"];
  ASSERT_EQ(sp.size(), kp.size());
  for (std::size_t i = 0; i < sp.size(); ++i) {
    EXPECT_EQ(sp[i][0], kp[i][0]);
    EXPECT_DOUBLE_EQ(sp[i][1].get<double>(), -kp[i][1].get<double>());
  }
  const int bumps = standard["plan"]["bumps"];
  EXPECT_EQ(sp.size(), 4u * bumps + 2);
  EXPECT_NEAR(standard["plan"]["addedMm"].get<double>(),
              2 * bumps * standard["plan"]["amplitudeMm"].get<double>(), 0.002);

  json shorter = base;
  shorter["targetMm"] = 1;
  shorter["pitchMm"] = 0;  // the settings are read only when there is length to add
  const json enough = call("kicad_length_tune", shorter);
  ASSERT_EQ(enough.value("success", false), true) << reply_text(enough);
  EXPECT_EQ(enough["changed"], false);
  EXPECT_FALSE(enough.contains("dryRun"));
  EXPECT_FALSE(enough.contains("plan"));
  EXPECT_EQ(enough["note"], "already longer than the target: shorten it by rerouting (this verb only adds length)");
  EXPECT_EQ(enough["_hint"], "Nothing to add.");

  const json fence = {{"filePath", board.string()}, {"source", "file"}, {"viaNet", "GND"}, {"edge", true},
                      {"dryRun", true}};
  json fence_kicad = fence;
  fence_kicad["frame"] = "kicad";
  const json fs_std = call("kicad_via_fence", fence);
  const json fs_kicad = call("kicad_via_fence", fence_kicad);
  ASSERT_EQ(fs_std["planned"]["points"].size(), fs_kicad["planned"]["points"].size());
  EXPECT_DOUBLE_EQ(fs_std["planned"]["points"][0][1].get<double>(),
                   -fs_kicad["planned"]["points"][0][1].get<double>());
  EXPECT_EQ(fs_std["applied"], 0);
}

}  // namespace
}  // namespace trelvo_test
