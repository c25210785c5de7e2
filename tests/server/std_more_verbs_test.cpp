// The std_more family over real HTTP on loopback: library lists, numeric
// reports and whole-board reads checked against KiCad 9's pcbnew, layer
// renders, BOM and DRC against kicad-cli, track widths written and read back,
// rules by kind, KiCad's preferences in a private settings folder, and the
// adapters that run other verbs as steps.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/windows/document_model.h"
#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/refusal_case.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor.h"
#include "tests/support/named_process.h"
#include "tests/support/run_argv.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kResistorLib = "/usr/share/kicad/footprints/Resistor_SMD.pretty";

// KiCad's settings folder of the suite's server, and the demo copy it works on.
struct StdMoreOptions {
  static fs::path config_home() {
    static const fs::path dir = trelvo_test::make_temp_dir("std-more-config-");
    return dir;
  }
  static fs::path data_home() {
    static const fs::path dir = trelvo_test::make_temp_dir("std-more-data-");
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", config_home().string())
        .with_env("XDG_DATA_HOME", data_home().string());
  }
  static constexpr bool kWarmUp = true;
};

class StdMore : public trelvo_test::SharedServerTest<StdMoreOptions> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<StdMoreOptions>::SetUpTestSuite();
    work_ = new trelvo_test::TempDir("std-more-");
    trelvo_test::copy_project(trelvo_test::kDemos9 / "ecc83", work_->path / "ecc83");
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
    trelvo_test::SharedServerTest<StdMoreOptions>::TearDownTestSuite();
  }
  static fs::path board() { return work_->path / "ecc83" / "ecc83-pp.kicad_pcb"; }
  static json verb(const std::string& name, const json& args) { return command({{"command", name}, {"args", args}}); }

  // What KiCad 9's pcbnew says of the demo board and the resistor library,
  // read once for the suite.
  static const json& pcbnew_facts() {
    static const json facts = [] {
      const std::string script = R"PY(
import json, sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
out = {"pads": {str(f.GetReference()): f.GetPadCount() for f in b.GetFootprints()},
       "nets": sorted(str(n) for n in b.GetNetsByName().keys() if str(n) != ""),
       "libNames": sorted(str(n) for n in pcbnew.FootprintEnumerate(sys.argv[2])),
       "libPads": {}}
for name in out["libNames"]:
    out["libPads"][name] = pcbnew.FootprintLoad(sys.argv[2], name).GetPadCount()
bb = b.GetBoardEdgesBoundingBox()
out["edgeWidthMm"] = pcbnew.ToMM(bb.GetWidth())
print(json.dumps(out))
)PY";
      const trelvo_test::ArgvResult run =
          trelvo_test::run_argv({"/usr/bin/python3", "-c", script, board().string(), kResistorLib.string()});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      if (run.exit_code != 0) throw std::runtime_error("pcbnew could not read the demo: " + run.err);
      return json::parse(run.out);
    }();
    return facts;
  }

  static inline trelvo_test::TempDir* work_ = nullptr;
};

// ---- library listing and reports ----

TEST_F(StdMore, LibraryListingMatchesPcbnewAndTheSymbolFile) {
  const json& facts = pcbnew_facts();
  // A trailing separator is dropped; names come back sorted by byte.
  const json pcb = verb("kicad_list_library", {{"libraryPath", kResistorLib.string() + "/"}, {"limit", 1000}});
  ASSERT_EQ(pcb["success"], true) << pcb.dump();
  EXPECT_EQ(pcb["kind"], "pcb");
  EXPECT_EQ(pcb["path"], kResistorLib.string());
  std::vector<std::string> names = pcb["data"]["names"];
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> expected = facts["libNames"];
  EXPECT_EQ(names, expected);
  EXPECT_EQ(pcb["truncated"], false);

  // Symbol names keep the file's order; units inside symbols are not names.
  const json sch = verb("kicad_list_library", {{"filePath", (work_->path / "ecc83/ecc83-pp.kicad_sym").string()}});
  ASSERT_EQ(sch["success"], true) << sch.dump();
  EXPECT_EQ(sch["data"]["names"], json({"C", "CONN_1", "CONN_2", "CP", "ECC83", "GND", "PWR_FLAG", "R"}));

  struct Case {
    json args;
    const char* code;  // empty: success
    std::string error;
    const char* why;
  };
  const std::string fp = kResistorLib.string();
  const std::vector<Case> cases = {
      {{{"libraryPath", fp}, {"limit", 0}}, "", "", "limit 0: no names, the whole count, truncated"},
      {{{"libraryPath", fp}, {"limit", "3"}}, "", "", "a limit given as text is ignored"},
      {{{"libraryPath", 5}, {"path", fp}}, "", "", "a number is no path: the next key is taken"},
      {{{"libraryPath", "   "}}, "missing_arg", "libraryPath is required", "a blank path is missing"},
      {{{"libraryPath", fp + "/R_0603_1608Metric.kicad_mod"}}, "bad_args",
       fp + "/R_0603_1608Metric.kicad_mod is not a .kicad_sym or a .pretty folder", "one footprint is no library"},
      {{{"libraryPath", "/nonexistent/none.pretty"}}, "file_not_found",
       "cannot read /nonexistent/none.pretty: No such file or directory", "a missing folder"},
      {{{"libraryPath", "/nonexistent/none.kicad_sym"}}, "file_not_found",
       "cannot read /nonexistent/none.kicad_sym: No such file or directory", "a missing symbol library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = verb("kicad_list_library", c.args);
    if (std::string(c.code).empty()) {
      ASSERT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(r["data"]["count"], expected.size());
      const std::size_t want = c.args.contains("limit") && c.args["limit"].is_number() ? 0 : std::min<std::size_t>(500, expected.size());
      EXPECT_EQ(r["data"]["names"].size(), want);
      EXPECT_EQ(r["truncated"], want < expected.size());
      continue;
    }
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    EXPECT_EQ(r["error"], c.error);
  }
}

TEST_F(StdMore, PcbReportCountsPadsAsPcbnewDoes) {
  const json& facts = pcbnew_facts();
  const json lib = verb("kicad_pcb_report", {{"path", kResistorLib.string() + "\\"}});
  ASSERT_EQ(lib["success"], true) << lib.dump().substr(0, 400);
  EXPECT_EQ(lib["data"]["kind"], "library");
  EXPECT_EQ(lib["data"]["count"], facts["libPads"].size());
  for (const json& rec : lib["data"]["components"]) {
    SCOPED_TRACE(rec["name"].get<std::string>());
    EXPECT_EQ(rec["pads"], facts["libPads"][rec["name"].get<std::string>()]);
    EXPECT_EQ(rec["bodies"], 1);
    ASSERT_TRUE(rec["padsBboxMil"].is_array());
  }
  // The name filter is a case-blind substring; a footprint file alone is a library of one.
  const json filtered = verb("kicad_pcb_report", {{"path", kResistorLib.string()}, {"name", "0603_1608METRIC"}});
  ASSERT_EQ(filtered["success"], true);
  EXPECT_EQ(filtered["data"]["count"], 2);
  const json one = verb("kicad_pcb_report", {{"path", (kResistorLib / "R_0603_1608Metric.kicad_mod").string()}});
  ASSERT_EQ(one["data"]["count"], 1);
  const json& r0603 = one["data"]["components"][0];
  // Pads at x = -/+0.825 mm, 0.8 x 0.95 mm: the box is 1.65 + 0.8 mm wide.
  EXPECT_EQ(r0603["padsBboxMil"], json({-48.23, -18.7, 48.23, 18.7}));
  EXPECT_EQ(r0603["census"]["pad"], 2);
  EXPECT_EQ(r0603["census"]["model"], 1);

  const json board_report = verb("kicad_pcb_report", {{"libraryPath", board().string()}});
  ASSERT_EQ(board_report["success"], true) << board_report.dump().substr(0, 400);
  EXPECT_EQ(board_report["data"]["kind"], "board");
  EXPECT_EQ(board_report["source"], "file");
  std::map<std::string, int> pads;
  for (const json& part : board_report["data"]["components"]) pads[part["designator"]] = part["pads"];
  EXPECT_EQ(json(pads), facts["pads"]);

  const trelvo_test::TempDir empty("std-more-empty-");
  const fs::path pretty = empty.path / "none.pretty";
  fs::create_directories(pretty);
  trelvo_test::write_file(pretty / "readme.txt", "no footprints");
  const json none = verb("kicad_pcb_report", {{"path", pretty.string()}});
  EXPECT_EQ(none["errorCode"], "file_not_found");
  EXPECT_EQ(none["error"], "no footprints at " + pretty.string());
}

TEST_F(StdMore, ReadBoardSelectsCapsAndAgreesWithPcbnew) {
  const json& facts = pcbnew_facts();
  const json all = verb("kicad_read_board", {{"filePath", board().string()}});
  ASSERT_EQ(all["success"], true) << all.dump().substr(0, 400);
  for (const char* section : {"components", "nets", "layers", "copper", "rules", "occupancy", "outline"})
    EXPECT_TRUE(all["data"].contains(section)) << section;
  EXPECT_EQ(all["frame"], "standard");
  EXPECT_EQ(all["source"], "file");
  EXPECT_EQ(all["truncated"], json::array());
  EXPECT_EQ(all["data"]["components"].size(), facts["pads"].size());
  std::set<std::string> nets;
  for (const json& n : all["data"]["nets"])
    if (!n.get<std::string>().empty()) nets.insert(n.get<std::string>());
  EXPECT_EQ(json(nets), facts["nets"]);
  // The rules section is the project's rules by kind.
  EXPECT_EQ(all["data"]["rules"]["rulesByKind"]["Clearance"][0]["name"], "Default netclass clearance");

  const json some = verb("kicad_read_board",
                         {{"filePath", board().string()}, {"sections", "Components, RULES"}, {"limit", 0}});
  ASSERT_EQ(some["success"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : some["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"components", "file", "rules"}));
  EXPECT_EQ(some["data"]["components"], json::array());
  EXPECT_EQ(some["truncated"], json({"components"}));
  EXPECT_EQ(some["counts"]["components"], facts["pads"].size());

  const json ignored = verb("kicad_read_board", {{"filePath", board().string()}, {"sections", ",,"}, {"limit", -1}});
  EXPECT_EQ(ignored["data"].size(), 8u);
  EXPECT_EQ(ignored["truncated"], json::array());

  const json bad = verb("kicad_read_board", {{"filePath", board().string()}, {"sections", "components,pins"}});
  EXPECT_EQ(bad["errorCode"], "bad_args");
  EXPECT_EQ(bad["error"], "no section pins");
  EXPECT_EQ(bad["_hint"], "sections is a comma list of components, nets, layers, copper, rules, occupancy, outline.");

  // A damaged board is reported before a bad section name.
  const fs::path damaged = work_->path / "damaged.kicad_pcb";
  trelvo_test::write_file(damaged, "this is no board");
  const json broken = verb("kicad_read_board", {{"filePath", damaged.string()}, {"sections", "pins"}});
  EXPECT_EQ(broken["errorCode"], "board_unparsable") << broken.dump();
}

// ---- kicad-cli outputs ----

TEST_F(StdMore, BomRowsEqualKicadCliAndPathsFollowTheProject) {
  const fs::path sch = work_->path / "ecc83" / "ecc83-pp.kicad_sch";
  const json reply = verb("kicad_export_bom", {{"projectPath", (work_->path / "ecc83/ecc83-pp.kicad_pro").string()},
                                               {"outputDir", "  "}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["surface"], "bom");
  EXPECT_EQ(reply["files"], json({"ecc83-pp.csv"}));
  EXPECT_EQ(reply["outjob"], nullptr);
  EXPECT_EQ(reply["dialogs"], json::array());
  EXPECT_TRUE(reply["elapsedSec"].is_number_float());
  const fs::path csv = fs::path(reply["outputDir"].get<std::string>()) / "ecc83-pp.csv";
  const fs::path ref = work_->path / "ref-bom.csv";
  const kplat::ChildRun cli =
      trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"sch", "export", "bom", "-o", ref.string(), sch.string()});
  ASSERT_EQ(cli.exit_code, 0) << cli.stderr_text;
  EXPECT_EQ(trelvo_test::read_file(csv), trelvo_test::read_file(ref));

  // filePath wins over projectPath; a missing schematic is the step's own failure.
  const json missing = verb("kicad_export_bom", {{"filePath", (work_->path / "none.kicad_sch").string()},
                                                 {"projectPath", (work_->path / "ecc83/ecc83-pp.kicad_pro").string()}});
  EXPECT_EQ(missing["success"], false);
  EXPECT_NE(missing.value("error", "").find("none.kicad_sch"), std::string::npos) << missing.dump();
  EXPECT_FALSE(missing.contains("surface"));
  const json none = verb("kicad_export_bom", json::object());
  EXPECT_EQ(none["errorCode"], "missing_arg");
  EXPECT_EQ(none["error"], "projectPath or filePath (the root .kicad_sch) is required");
}

json with_args(json base, const json& more) {
  base.update(more);
  return base;
}

std::pair<std::uint32_t, std::uint32_t> png_dims(const fs::path& file) {
  const std::string bytes = trelvo_test::read_file(file);
  if (bytes.size() < 24) return {0, 0};
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return {be(16), be(20)};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(StdMore, LayerRendersWithKicadCli10) {
  const json& facts = pcbnew_facts();
  const fs::path out = work_->path / "renders";
  // PNG width from the outline at the asked dpi; rsvg-convert reads the plot the same size.
  const json png = verb("kicad_render_board_layers",
                        {{"filePath", board().string()}, {"preset", "top_copper"}, {"outputPath", (out / "top.png").string()}});
  ASSERT_EQ(png["success"], true) << png.dump();
  // The plot is the outline's box with its line width (0.15 mm) on the outside.
  EXPECT_EQ(png["widthPx"], std::lround((facts["edgeWidthMm"].get<double>() - 0.15) / 25.4 * 300));
  EXPECT_EQ(png_dims(out / "top.png"), std::make_pair(png["widthPx"].get<std::uint32_t>(), png["heightPx"].get<std::uint32_t>()));
  EXPECT_FALSE(fs::exists(out / "top.svg"));

  const json svg = verb("kicad_render_board_layers", {{"filePath", board().string()}, {"preset", "top_copper"},
                                                      {"format", "SVG"}, {"outputPath", (out / "top.svg").string()}});
  ASSERT_EQ(svg["success"], true) << svg.dump();
  EXPECT_EQ(svg["format"], "svg");
  const trelvo_test::ArgvResult rsvg = trelvo_test::run_argv(
      {"rsvg-convert", "-d", "300", "-p", "300", (out / "top.svg").string(), "-o", (out / "rsvg.png").string()});
  ASSERT_EQ(rsvg.exit_code, 0) << rsvg.err;
  const auto [rw, rh] = png_dims(out / "rsvg.png");
  EXPECT_EQ(rw, png["widthPx"]);
  EXPECT_LE(std::abs(int(rh) - png["heightPx"].get<int>()), 1);
  // A copper view shows no holes (kicad-cli alone paints 33 white drills); the drill view does.
  const std::string copper = trelvo_test::read_file(out / "top.svg");
  EXPECT_EQ(count_of(copper, "fill:#FFFFFF"), 0u);
  const json drill = verb("kicad_render_board_layers", {{"filePath", board().string()}, {"preset", "drill"},
                                                        {"format", "svg"}, {"outputPath", (out / "drill.svg").string()}});
  ASSERT_EQ(drill["success"], true) << drill.dump();
  EXPECT_EQ(count_of(trelvo_test::read_file(out / "drill.svg"), "<circle"), 33u);

  // Own layers under "custom", mirrored only when asked; the default output folder.
  const json own = verb("kicad_render_board_layers", {{"filePath", board().string()}, {"preset", "drill"},
                                                      {"layers", "B.Cu, Edge.Cuts,"}, {"format", "svg"}, {"dpi", 10}});
  ASSERT_EQ(own["success"], true) << own.dump();
  EXPECT_EQ(own["preset"], "custom");
  EXPECT_EQ(own["layers"], json({"B.Cu", "Edge.Cuts"}));
  EXPECT_EQ(own["mirrored"], false);
  EXPECT_EQ(own["path"], (board().parent_path() / "layers_output/ecc83-pp-custom.svg").string());
  EXPECT_EQ(count_of(trelvo_test::read_file(own["path"].get<std::string>()), "fill:#FFFFFF"), 0u);

  struct Case {
    json args;
    const char* code;
    const char* error;
  };
  const std::string b = board().string();
  const std::vector<Case> cases = {
      {{{"filePath", b}, {"preset", "Top_Copper"}, {"layers", "F.Cu"}}, "bad_args", "no preset Top_Copper"},
      {{{"filePath", b}, {"format", "jpg"}}, "bad_args", "format must be png or svg, not jpg"},
      {{{"boardPath", b}, {"outputPath", (out / "x.svg").string()}}, "bad_args", nullptr},
      {{{"filePath", "  "}}, "missing_arg", "filePath is required"},
      {{{"filePath", (work_->path / "none.kicad_pcb").string()}}, "file_not_found", nullptr},
      {{{"filePath", b}, {"layers", "F.Nope"}, {"format", "svg"}, {"outputPath", (out / "nope.svg").string()}},
       "cli_failed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json r = verb("kicad_render_board_layers", c.args);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    if (c.error) {
      EXPECT_EQ(r["error"], c.error);
    }
  }
  // A PNG never lands on an .svg name.
  EXPECT_FALSE(fs::exists(out / "x.svg"));
  const json listed = verb("kicad_render_board_layers", {{"listPresets", true}, {"filePath", 3}});
  EXPECT_EQ(listed["presets"].size(), 14u);
}

TEST(StdMoreCli9, EveryPresetRendersWithKicadCli9) {
  // A server that finds only KiCad 9's kicad-cli on its PATH.
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions{}.with_env("PATH", "/usr/bin:/bin"));
  const trelvo_test::TempDir work("std-more-cli9-");
  const fs::path board = work.path / "ecc83-pp.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", board);
  const json listed =
      trelvo_test::post_command(server.port(), {{"command", "kicad_render_board_layers"}, {"args", {{"listPresets", true}}}})
          .json();
  ASSERT_EQ(listed["presets"].size(), 14u) << listed.dump();
  for (const auto& [preset, description] : listed["presets"].items()) {
    SCOPED_TRACE(preset);
    const json r = trelvo_test::post_command(server.port(),
                                             {{"command", "kicad_render_board_layers"},
                                              {"args", {{"filePath", board.string()}, {"preset", preset}, {"format", "svg"}}}})
                       .json();
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["mirrored"], preset.find("bottom") != std::string::npos);
    const std::string svg = trelvo_test::read_file(r["path"].get<std::string>());
    const bool drill = preset == "drill" || preset == "fabrication";
    if (!drill) { EXPECT_EQ(count_of(svg, "fill:#FFFFFF"), 0u); }
  }
}

TEST_F(StdMore, DrcOnTheFileFindsWhatKicadCliFinds) {
  const json reply = verb("kicad_routing_drc", {{"boardPath", board().string()}, {"source", "file"}, {"full", false}});
  ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 400);
  EXPECT_EQ(reply["boardSource"], "file");
  EXPECT_EQ(reply["full"], true);
  const fs::path report = work_->path / "drc.json";
  const kplat::ChildRun cli = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "--refill-zones", "-o", report.string(),
                            board().string()});
  ASSERT_TRUE(cli.exit_code == 0 || cli.exit_code == 5) << cli.stderr_text;
  const json ref = json::parse(trelvo_test::read_file(report));
  std::multiset<std::string> ours, theirs;
  for (const json& v : reply["violations"]) ours.insert(v["rule"].get<std::string>());
  for (const json& v : ref["violations"]) theirs.insert(v["type"].get<std::string>());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(reply["unconnected"], ref["unconnected_items"].size());
  std::size_t errors = 0;
  for (const json& v : ref["violations"]) errors += v["severity"] == "error";
  EXPECT_EQ(reply["clean"], errors == 0 && ref["unconnected_items"].empty());
  EXPECT_EQ(reply["errors"], errors);
  EXPECT_EQ(reply["warnings"], ref["violations"].size() - errors);

  const json missing = verb("kicad_routing_drc", json::object());
  EXPECT_EQ(missing["errorCode"], "missing_arg");
}

// The snapshot carries the project's own library tables and libraries (in
// either spelling of KIPRJMOD: interf_u's table writes $(KIPRJMOD)), so
// KiCad's check of the copy finds what kicad-cli 10 finds on the project
// itself, also for a project outside the temporary folder that KiCad 10
// behind its chroot cannot reach from a snapshot; and clean follows errors
// and unconnected items as kicad_run_drc's does.
TEST_F(StdMore, DrcOfAProjectWithItsOwnLibrariesIsKicadsVerdictOnIt) {
  struct Outside {
    fs::path path = fs::path("/var/tmp") / ("zelk-std-more-libs-" + std::to_string(::getpid()));
    ~Outside() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } outside;
  struct Demo {
    const char* folder;
    const char* board;
  };
  for (const Demo& d : {Demo{"ecc83", "ecc83-pp"}, Demo{"interf_u", "interf_u"}}) {
    SCOPED_TRACE(d.folder);
    const fs::path project = outside.path / d.folder;
    trelvo_test::copy_project(trelvo_test::kDemos10 / d.folder, project);
    const fs::path board = project / (std::string(d.board) + ".kicad_pcb");
    const json reply = verb("kicad_routing_drc", {{"filePath", board.string()}, {"source", "file"}});
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 400);
    const fs::path report = project / "drc.json";
    const kplat::ChildRun cli = trelvo_test::run_kicad_cli(
        trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors",
                              "--refill-zones", "-o", report.string(), board.string()});
    ASSERT_TRUE(cli.exit_code == 0 || cli.exit_code == 5) << cli.stderr_text;
    const json ref = json::parse(trelvo_test::read_file(report));
    std::multiset<std::string> ours, theirs;
    for (const json& v : reply["violations"]) ours.insert(v["rule"].get<std::string>());
    for (const json& v : ref["violations"]) theirs.insert(v["type"].get<std::string>());
    EXPECT_EQ(ours.count("lib_footprint_issues"), 0u) << reply["violations"].dump().substr(0, 600);
    EXPECT_EQ(ours, theirs);
    std::size_t errors = 0;
    for (const json& v : ref["violations"]) errors += v["severity"] == "error";
    EXPECT_EQ(reply["errors"], errors);
    EXPECT_EQ(reply["clean"], errors == 0 && ref["unconnected_items"].empty()) << reply.dump().substr(0, 400);
  }
}

// ---- track widths ----

// The board's top-level items keyed by uuid, as text.
std::map<std::string, std::string> items_by_uuid(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const char* head : {"\n\t(segment", "\n\t(arc", "\n\t(via"}) {
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      const std::string item = trelvo_test::list_text_at(text, at + 2);
      const std::size_t u = item.find("(uuid \"");
      if (u != std::string::npos) out[item.substr(u + 7, item.find('"', u + 7) - u - 7)] = item;
    }
  }
  return out;
}

TEST_F(StdMore, TrackWidthChangesOnlyTheAskedTracks) {
  const fs::path copy = work_->path / "width" / "ecc83-pp.kicad_pcb";
  fs::create_directories(copy.parent_path());
  for (const char* ext : {".kicad_pcb", ".kicad_pro"})
    fs::copy_file(board().parent_path() / (std::string("ecc83-pp") + ext),
                  copy.parent_path() / (std::string("ecc83-pp") + ext));
  const std::string before = trelvo_test::read_file(copy);
  // Only boardPath names the board: the file road edits that file.
  const json args = {{"boardPath", copy.string()}, {"nets", {"Net-(P1-PM)", "no such net", 7}}, {"widthMm", 0.6}, {"layer", "bottom"}};
  json dry_args = args;
  dry_args["dryRun"] = true;
  const json dry = verb("kicad_set_track_width", dry_args);
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["changed"], 0);
  EXPECT_EQ(trelvo_test::read_file(copy), before);
  const json done = verb("kicad_set_track_width", args);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["nets"], json({"Net-(P1-PM)", "no such net"}));
  EXPECT_EQ(done["layer"], "B.Cu");
  const int matched = done["byNet"]["Net-(P1-PM)"];
  EXPECT_GT(matched, 0);
  EXPECT_EQ(done["changed"], matched);  // every such track was 0.8 mm
  ASSERT_TRUE(done["drcAfter"].contains("clean")) << done["drcAfter"].dump();
  EXPECT_TRUE(fs::exists(copy.string() + ".zelk-bak"));

  // Only the net's bottom tracks differ, and only in their width.
  const std::string after = trelvo_test::read_file(copy);
  const auto old_items = items_by_uuid(before);
  const auto new_items = items_by_uuid(after);
  ASSERT_EQ(old_items.size(), new_items.size());
  int differing = 0;
  std::string rebuilt = after;
  for (const auto& [uuid, item] : old_items) {
    if (item == new_items.at(uuid)) continue;
    ++differing;
    EXPECT_NE(item.find("(layer \"B.Cu\")"), std::string::npos);
    EXPECT_NE(new_items.at(uuid).find("(width 0.6)"), std::string::npos);
    rebuilt.replace(rebuilt.find(new_items.at(uuid)), new_items.at(uuid).size(), item);
  }
  EXPECT_EQ(differing, matched);
  EXPECT_EQ(rebuilt, before);  // byte for byte elsewhere

  // pcbnew reads the new widths.
  const std::string script = R"PY(
import sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
print(sorted({round(pcbnew.ToMM(t.GetWidth()), 4) for t in b.GetTracks() if t.GetNetname() == "Net-(P1-PM)" and t.GetLayer() == pcbnew.B_Cu}))
)PY";
  const trelvo_test::ArgvResult py = trelvo_test::run_argv({"/usr/bin/python3", "-c", script, copy.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "[0.6]\n");

  const json again = verb("kicad_set_track_width", args);
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["changed"], 0);

  struct Case {
    json args;
    const char* code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"nets", "GND"}, {"widthMm", 1}}, "missing_arg", "filePath is required"},
      {{{"filePath", copy.string()}, {"nets", "Net-(P1-PM)"}, {"widthMm", "1"}}, "missing_arg", "widthMm is required"},
      {{{"filePath", copy.string()}, {"widthMm", 1}}, "missing_arg",
       "nets or netClass is required, and must name nets on the board"},
      {{{"filePath", copy.string()}, {"nets", "Net-(P1-PM)"}, {"widthMm", 50.5}}, "invalid_args",
       "widthMm must be between 0 and 50 mm, not 50.5"},
      // A whole number is written without a decimal point.
      {{{"filePath", copy.string()}, {"nets", "Net-(P1-PM)"}, {"widthMm", 50}}, "invalid_args",
       "widthMm must be between 0 and 50 mm, not 50"},
      {{{"filePath", copy.string()}, {"nets", "Net-(P1-PM)"}, {"widthMm", -0.25}}, "invalid_args",
       "widthMm must be between 0 and 50 mm, not -0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json r = verb("kicad_set_track_width", c.args);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_EQ(trelvo_test::read_file(copy), after);
}

TEST_F(StdMore, FootprintLinksOfALibrarySymbolWriteAndReadBack) {
  const fs::path lib = work_->path / "links" / "parts.kicad_sym";
  fs::create_directories(lib.parent_path());
  fs::copy_file(board().parent_path() / "ecc83-pp.kicad_sym", lib);
  const std::string original = trelvo_test::read_file(lib);
  const json base = {{"libraryPath", lib.string()}, {"name", "R"}};

  const json first = verb("kicad_add_models", with_args(base, json{
      {"models", {{{"name", "R_0603_1608Metric"}, {"pcblib", "C:\\lib\\Resistor_SMD.pretty\\"}}, "Lib:R_0805"}},
      {"params", {{"MPN", "RC0603"}}}, {"comment", "10k"}, {"description", "a resistor"}}));
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["filters"], json({"R_*", "Resistor_*", "R_0603_1608Metric", "R_0805"}));
  // fields is the library edit's status of each field it named.
  EXPECT_EQ(first["fields"]["Footprint"], "set") << first.dump();
  EXPECT_EQ(first["fields"]["Value"], "set");
  EXPECT_EQ(first["fields"]["MPN"], "added");
  const json written = verb("kicad_sym_info", base);
  EXPECT_EQ(written["fields"]["Footprint"], "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(written["fields"]["Value"], "10k");
  EXPECT_EQ(written["fields"]["MPN"], "RC0603");
  EXPECT_EQ(first["data"], json({{"libref", "R"}, {"models", 2}, {"params", 1}}));
  EXPECT_EQ(trelvo_test::read_file(lib.string() + ".zelk-bak"), original);
  // Again: no new filter word, and the Footprint field stays.
  const json again = verb("kicad_add_models", with_args(base, json{{"models", {"Other:R_0603_1608Metric"}}}));
  EXPECT_EQ(again["filters"].size(), 4u);
  EXPECT_FALSE(again["fields"].contains("Footprint")) << again.dump();
  EXPECT_EQ(verb("kicad_sym_info", base)["fields"]["Footprint"], "Resistor_SMD:R_0603_1608Metric");

  const json set = verb("kicad_set_models", {{"libraryPath", lib.string()}, {"symbolName", "R"}, {"footprint", "Lib:X"}});
  ASSERT_EQ(set["success"], true) << set.dump();
  EXPECT_EQ(set["previous"], "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(set["removed"], 1);
  const json same = verb("kicad_set_models", {{"libraryPath", lib.string()}, {"symbolName", "R"}, {"footprint", "Lib:X"}});
  EXPECT_EQ(same["removed"], 0);
  const json info = verb("kicad_sym_info", base);
  EXPECT_EQ(info["fields"]["Footprint"], "Lib:X");

  // KiCad still loads the library and the symbol.
  const fs::path out = lib.parent_path() / "svg";
  const kplat::ChildRun cli =
      trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"sym", "export", "svg", "-s", "R", "-o", out.string(), lib.string()});
  EXPECT_EQ(cli.exit_code, 0) << cli.stderr_text;
  EXPECT_FALSE(fs::is_empty(out));

  const json missing = verb("kicad_set_models", {{"libraryPath", lib.string()}, {"symbolName", "NOPE"}, {"footprint", "L:F"}});
  EXPECT_EQ(missing["errorCode"], "symbol_not_found") << missing.dump();
  const json unnamed = verb("kicad_add_models", with_args(base, json{{"models", {{{"pcblib", "X"}}}}}));
  EXPECT_EQ(unnamed["errorCode"], "bad_args");
  EXPECT_EQ(unnamed["error"], "a model has no name");
}

// ---- the open document and sheet parts ----

kplat::desktop::WindowInfo stand_in_window(std::string title, std::string image, std::uint32_t pid,
                                           kplat::desktop::Hwnd owner = 0) {
  kplat::desktop::WindowInfo w;
  w.title = std::move(title);
  w.image = std::move(image);
  w.pid = pid;
  w.owner = owner;
  return w;
}

TEST(OpenDocumentModel, TitlesAndWhereTheDocumentIsSaved) {
  const trelvo_test::TempDir dir("doc-model-");
  const fs::path project = dir.path / "proj";
  fs::create_directories(project);
  trelvo_test::write_file(project / "power.kicad_pcb", "(kicad_pcb)");
  trelvo_test::write_file(project / "power.kicad_pro", "{}");
  trelvo_test::write_file(dir.path / "pcbnew.json",
                          json({{"system", {{"file_history", {"C:\\other\\x.kicad_pcb", (project / "power.kicad_pcb").string()}}}}}).dump());
  std::map<std::uint32_t, std::string> command_lines;
  kcore::windows::DocumentModelInputs in;
  in.commandLine = [&](std::uint32_t pid) -> std::optional<std::string> {
    auto it = command_lines.find(pid);
    if (it == command_lines.end()) return std::nullopt;
    return it->second;
  };
  in.settingsDir = dir.path;
  const std::string em = " \xE2\x80\x94 ";

  struct Case {
    std::vector<kplat::desktop::WindowInfo> windows;
    std::map<std::uint32_t, std::string> lines;
    std::optional<std::string> kind;
    json expect;  // keys checked; {"error": ...} for a refusal
    const char* why;
  };
  const std::string board = (project / "power.kicad_pcb").string();
  const std::vector<Case> cases = {
      {{stand_in_window("*power" + em + "PCB Editor", "pcbnew", 10)}, {{10, "pcbnew \"" + board + "\""}}, std::nullopt,
       {{"name", "power"}, {"kind", "board"}, {"modified", true}, {"path", board}, {"pathFrom", "commandLine"},
        {"saved", true}, {"project", (project / "power.kicad_pro").string()}},
       "em dash title, path from the command line"},
      {{stand_in_window("power - PCB Editor", "pcbnew", 11)}, {{11, "pcbnew " + (project / "power.kicad_pro").string()}},
       std::nullopt, {{"name", "power"}, {"modified", false}, {"path", board}, {"pathFrom", "projectFolder"}},
       "hyphen title; the project on the command line names the folder"},
      {{stand_in_window("new - PCB Editor", "pcbnew", 12)}, {{12, "\"" + (project / "power.kicad_pro").string() + "\""}},
       std::nullopt, {{"name", "new"}, {"pathFrom", "projectFolder"}, {"saved", false}},
       "a board not yet saved in the project's folder"},
      {{stand_in_window("power" + em + "PCB Editor", "pcbnew", 13)}, {}, std::nullopt,
       {{"path", board}, {"pathFrom", "recentFiles"}}, "no command line: the recent-file list"},
      {{stand_in_window("untitled [Unsaved]" + em + "Schematic Editor", "eeschema", 14)}, {}, std::nullopt,
       {{"name", "untitled"}, {"kind", "schematic"}, {"subSheet", nullptr}, {"path", nullptr}, {"pathFrom", "none"}},
       "an unsaved scratch sheet"},
      {{stand_in_window("root [/sub/amp]" + em + "Schematic Editor", "eeschema", 15)}, {}, std::string("schematic"),
       {{"name", "root"}, {"subSheet", "/sub/amp"}, {"pathFrom", "none"}}, "a sub-sheet in brackets"},
      {{stand_in_window("proj" + em + "KiCad 10.0", "kicad", 16), stand_in_window("power" + em + "PCB Editor", "pcbnew", 17)},
       {}, std::nullopt, {{"kind", "board"}, {"window", {{"title", "power" + em + "PCB Editor"}, {"exe", "pcbnew"}, {"pid", 17}}}},
       "the project manager on top: the board below it is described"},
      {{stand_in_window("proj" + em + "KiCad 10.0", "kicad", 16)}, {}, std::nullopt, {{"kind", "project"}},
       "only the project manager"},
      {{stand_in_window("power" + em + "PCB Editor", "pcbnew", 18)}, {}, std::string("schematic"),
       {{"error", "no KiCad schematic is open"}}, "no schematic editor"},
      {{stand_in_window("x" + em + "Gerber Viewer", "gerbview", 19), stand_in_window("y" + em + "PCB Editor", "pcbnew", 20, 7)},
       {}, std::nullopt, {{"error", "no KiCad document is open"}}, "other programs and owned windows do not count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    in.windows = c.windows;
    command_lines = c.lines;
    kcore::Result<json> doc = kcore::windows::open_document_model(c.kind, in);
    if (c.expect.contains("error")) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().code, "no_document");
      EXPECT_EQ(doc.error().message, c.expect["error"]);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().message;
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ((*doc)[key], value) << key;
  }
}

TEST_F(StdMore, SheetPartsAndPinsAgreeWithKicadCliNetlist) {
  const fs::path sch = work_->path / "ecc83" / "ecc83-pp.kicad_sch";
  const json parts = verb("kicad_read_schematic", {{"filePath", sch.string()}});
  ASSERT_EQ(parts["success"], true) << parts.dump().substr(0, 400);
  const json data = verb("kicad_schematic_data", {{"sheet", sch.string()}, {"paramNamesOnly", true}, {"params", false}});
  ASSERT_EQ(data["success"], true) << data.dump().substr(0, 400);
  // Every pin kicad-cli's netlist names, and no other, per part (power symbols aside).
  std::map<std::string, std::set<std::string>> ours, theirs;
  for (const json& c : data["data"]["components"]) {
    const std::string ref = c["designator"];
    if (ref.starts_with("#")) continue;
    for (const json& p : c["pins"]) ours[ref].insert(p["number"].get<std::string>());
    EXPECT_TRUE(c["params"].is_array() && (c["params"].empty() || c["params"][0].is_string())) << c["params"];
  }
  for (const auto& [node, net] : trelvo_test::kicad_netlist_nodes(trelvo_test::kCli10, sch)) {
    const std::size_t dot = node.rfind('.');
    theirs[node.substr(0, dot)].insert(node.substr(dot + 1));
  }
  EXPECT_EQ(ours, theirs);
  std::set<std::string> refs;
  for (const json& d : parts["data"]["designators"])
    if (!d.get<std::string>().starts_with("#")) refs.insert(d.get<std::string>());
  std::set<std::string> theirs_refs;
  for (const auto& [ref, pins] : theirs) theirs_refs.insert(ref);
  EXPECT_EQ(refs, theirs_refs);
  EXPECT_FALSE(parts["data"]["components"][0].contains("pins"));
  EXPECT_TRUE(parts["data"]["components"][0]["params"][0].contains("value"));

  const json one = verb("kicad_schematic_data", {{"filePath", sch.string()}, {"designator", "u1"}, {"limit", 0}});
  ASSERT_EQ(one["success"], true);
  EXPECT_EQ(one["data"]["count"], 3);  // three units of the valve
  EXPECT_EQ(one["data"]["components"], json::array());
  EXPECT_EQ(one["truncated"], true);
  const json none = verb("kicad_schematic_data", {{"filePath", sch.string()}, {"designator", "Q9"}});
  EXPECT_EQ(none["errorCode"], "part_not_found");
  EXPECT_EQ(none["error"], "Q9 is not on this sheet");
  const json missing = verb("kicad_read_schematic", {{"filePath", (work_->path / "none.kicad_sch").string()}});
  EXPECT_EQ(missing["success"], false);
}

// ---- the real PCB editor ----

json std_more_in_process(const std::string& verb, const json& args) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

TEST(StdMoreOnTheRealEditor, DrcSeesUnsavedEditsAndARunningKicadBlocksPreferences) {
  kcore::ipc::install_ipc_live_road();
  trelvo_test::LiveEditor& editor = trelvo_test::shared_live_editor(trelvo_test::KicadPeer::Kicad10);
  const json live = {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()},
                     {"ipcTimeoutMs", 20000}};
  auto session = kcore::ipc::open_live_board(trelvo::live_target_arg(live), {});
  ASSERT_TRUE(session) << session.error().message;
  const std::string before = *kcore::ipc::ipc_result(kcore::ipc::save_document_to_string(*session->client, session->document));

  // An unsaved move: C1 onto C2.
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(before);
  ASSERT_TRUE(pcb);
  std::optional<kcore::PcbAt> c2;
  for (const kcore::PcbFootprint& f : pcb->footprints)
    if (f.reference == "C2") c2 = f.at;
  ASSERT_TRUE(c2.has_value());
  json move = live;
  move.update({{"ref", "C1"}, {"x", c2->x + 1}, {"y", c2->y}, {"allowOverlap", true}, {"allowOutside", true},
               {"expectedRevision", kcore::sha256_hex(before)}});
  const json moved = std_more_in_process("kicad_move_footprint", move);
  ASSERT_EQ(moved["success"], true) << moved.dump();
  const std::string edited = *kcore::ipc::ipc_result(kcore::ipc::save_document_to_string(*session->client, session->document));
  ASSERT_NE(edited, before);

  json drc_args = live;
  drc_args["source"] = "live";
  const json drc = std_more_in_process("kicad_routing_drc", drc_args);
  // Put the board back before anything can fail.
  EXPECT_TRUE(kcore::ipc::ipc_ok(kcore::ipc::run_action(*session->client, "common.Interactive.undo")));
  ASSERT_EQ(drc["success"], true) << drc.dump().substr(0, 400);
  EXPECT_EQ(drc["boardSource"], "live-editor");

  // kicad-cli on the same text beside the same project files.
  const trelvo_test::TempDir dir("std-more-live-drc-");
  const fs::path copy = dir.path / editor.board_path().filename();
  trelvo_test::write_file(copy, edited);
  for (const char* f : {"ecc83-pp.kicad_pro", "fp-lib-table", "footprints.pretty"})
    if (fs::exists(editor.project_dir() / f)) trelvo_test::copy_project(editor.project_dir() / f, dir.path / f);
  const fs::path report = dir.path / "drc.json";
  const kplat::ChildRun cli = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors", "--refill-zones",
                            "-o", report.string(), copy.string()});
  ASSERT_TRUE(cli.exit_code == 0 || cli.exit_code == 5) << cli.stderr_text;
  const json ref = json::parse(trelvo_test::read_file(report));
  std::multiset<std::string> ours, theirs;
  for (const json& v : drc["violations"]) ours.insert(v["rule"].get<std::string>());
  for (const json& v : ref["violations"]) theirs.insert(v["type"].get<std::string>());
  EXPECT_EQ(ours, theirs);
  EXPECT_GT(ours.count("courtyards_overlap") + ours.count("clearance") + ours.count("shorting_items"), 0u) << drc.dump();
  EXPECT_EQ(drc["clean"], false);

  // The editor is a KiCad instance. Over other settings than these it is
  // another home's KiCad: only one over these counts as running and blocks
  // preference changes.
  const json instances = std_more_in_process("kicad_instances", json::object());
  bool listed = false;
  for (const json& i : instances["instances"]) listed = listed || i["pid"] == editor.editor_pid();
  EXPECT_TRUE(listed) << instances.dump();
  const trelvo_test::TempDir config("std-more-live-config-");
  trelvo_test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path.string()).unset("APPDATA").unset("KICAD_CONFIG_HOME");
  EXPECT_EQ(std_more_in_process("kicad_setup_trial", json::object())["stage"], "launch");
  trelvo_test::NamedProcess over_these("pcbnew", {"XDG_CONFIG_HOME=" + config.path.string()});
  EXPECT_EQ(std_more_in_process("kicad_setup_trial", json::object())["stage"], "done");
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  ASSERT_FALSE(detection.installs.empty());
  const fs::path folder = *kcore::kicad_config_dir(detection.installs.front().cliVersion);
  fs::create_directories(folder);
  trelvo_test::write_file(folder / "kicad_common.json", "{\"a\": {\"b\": 1}}");
  const json refused = std_more_in_process("kicad_preferences", {{"set", {{"kicad_common.a.b", 2}}}});
  EXPECT_EQ(refused["errorCode"], "tool_running") << refused.dump();
  EXPECT_EQ(trelvo_test::read_file(folder / "kicad_common.json"), "{\"a\": {\"b\": 1}}");
  EXPECT_FALSE(fs::exists(folder / "kicad_common.json.bak"));
}

// A package .zip as KiCad's Plugin and Content Manager makes them; `extra`
// entries are added as given.
void write_package_zip(const fs::path& zip, const std::string& identifier, const std::vector<std::string>& extra = {}) {
  const std::string script = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("metadata.json", json.dumps({"identifier": sys.argv[2], "name": "Demo plugin", "type": "plugin",
                                             "versions": [{"version": "1.2.0"}]}))
    z.writestr("plugins/__init__.py", "# demo\n")
    z.writestr("resources/icon.png", "png")
    for name in sys.argv[3:]:
        z.writestr(name, "x")
)PY";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, zip.string(), identifier};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const trelvo_test::ArgvResult run = trelvo_test::run_argv(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(StdMore, ExtensionsInstallListAndRemoveALocalPackage) {
  const json empty = verb("kicad_extensions", json::object());
  ASSERT_EQ(empty["success"], true) << empty.dump();
  EXPECT_EQ(empty["count"], 0);

  const fs::path zip = work_->path / "pkg" / "demo.ZIP";
  fs::create_directories(zip.parent_path());
  write_package_zip(zip, "com.example.demo");
  const json installed = verb("kicad_extensions", {{"action", "install"}, {"source", zip.string()}});
  ASSERT_EQ(installed["success"], true) << installed.dump();
  // KiCad's add-on folder, as the server found it.
  const std::string first_file = installed["files"][0];
  const fs::path third = first_file.substr(0, first_file.find("/3rdparty/") + 9);
  EXPECT_EQ(installed["installed"], json({{"id", "com.example.demo"}, {"version", "1.2.0"}}));
  EXPECT_EQ(trelvo_test::read_file(third / "plugins/com_example_demo/__init__.py"), "# demo\n");
  EXPECT_TRUE(fs::exists(third / "resources/com_example_demo/icon.png"));
  const json listed = verb("kicad_extensions", {{"action", "list"}});
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["extensions"][0],
            json({{"id", "com.example.demo"}, {"name", "Demo plugin"}, {"version", "1.2.0"}, {"kind", "plugin"},
                  {"updateAvailable", nullptr}, {"latestVersion", nullptr}}))
      << "a local package has no registered repository to check";
  const json twice = verb("kicad_extensions", {{"action", "install"}, {"source", zip.string()}});
  EXPECT_EQ(twice["alreadyInstalled"], true) << twice.dump();
  // Its record names no registered repository, so an update without a URL
  // says so and asks for one.
  const json update = verb("kicad_pcm_install", {{"identifier", "com.example.demo"}, {"update", true}});
  EXPECT_EQ(update["errorCode"], "repository_not_registered") << update.dump();
  EXPECT_EQ(update["error"], "com.example.demo is installed but its repository is not in kicad.json pcm.repositories");
  EXPECT_EQ(update["_hint"], "Pass repositoryUrl, or kicad_pcm_add_repository {url} first so KiCad's PCM can see it too.");

  // An entry that climbs out of the package folder: refused, nothing written.
  const fs::path evil = work_->path / "pkg" / "evil.zip";
  write_package_zip(evil, "com.example.evil", {"plugins/../../../escaped.txt"});
  const json refused = verb("kicad_extensions", {{"action", "install"}, {"source", evil.string()}});
  EXPECT_EQ(refused["errorCode"], "bad_archive") << refused.dump();
  EXPECT_FALSE(fs::exists(third / "plugins/com_example_evil"));
  EXPECT_FALSE(fs::exists(third.parent_path() / "escaped.txt"));
  EXPECT_EQ(verb("kicad_extensions", json::object())["count"], 1);

  // A URL is a repository, and one KiCad has not registered is never fetched.
  const json url = verb("kicad_extensions", {{"action", "install"}, {"source", "https://example.com/pkg.zip"}, {"id", "x"}});
  EXPECT_EQ(url["errorCode"], "repository_not_registered") << url.dump();

  const json removed = verb("kicad_extensions", {{"action", "remove"}, {"id", "com.example.demo"}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["removed"], "com.example.demo");
  EXPECT_FALSE(fs::exists(third / "plugins/com_example_demo"));
  EXPECT_EQ(verb("kicad_extensions", json::object())["count"], 0);
  const json again = verb("kicad_extensions", {{"action", "remove"}, {"id", "com.example.demo"}});
  EXPECT_EQ(again["recordRemoved"], false) << again.dump();
  EXPECT_EQ(again["removedDirs"], json::array());
}

TEST_F(StdMore, EditTracksChangesOnlyTheGivenTracks) {
  const fs::path copy = work_->path / "edit-tracks" / "ecc83-pp.kicad_pcb";
  fs::create_directories(copy.parent_path());
  fs::copy_file(board(), copy);
  const std::string before = trelvo_test::read_file(copy);
  const auto items = items_by_uuid(before);
  ASSERT_GE(items.size(), 2u);
  const std::string a = items.begin()->first;
  const std::string b = std::next(items.begin())->first;
  const json tracks = {{{"id", a}, {"width", 1.1}}, {{"id", b}, {"layer", "F.Cu"}, {"end", {{"x", 140}, {"y", 100}}}}};
  const json edited = verb("kicad_edit_tracks", {{"filePath", copy.string()}, {"tracks", tracks}});
  ASSERT_EQ(edited["success"], true) << edited.dump();
  EXPECT_EQ(edited["results"], json({"ok", "ok"}));
  EXPECT_EQ(edited["changed"], 2);
  const std::string after = trelvo_test::read_file(copy);
  const auto new_items = items_by_uuid(after);
  EXPECT_NE(new_items.at(a).find("(width 1.1)"), std::string::npos);
  EXPECT_NE(new_items.at(b).find("(layer \"F.Cu\")"), std::string::npos);
  EXPECT_NE(new_items.at(b).find("(end 140 100)"), std::string::npos);
  std::string rebuilt = after;
  for (const std::string& id : {a, b}) rebuilt.replace(rebuilt.find(new_items.at(id)), new_items.at(id).size(), items.at(id));
  EXPECT_EQ(rebuilt, before);

  // A step's refusal is the reply, unchanged, and nothing is written.
  const json unknown = verb("kicad_edit_tracks", {{"filePath", copy.string()}, {"tracks", {{{"id", "nope"}, {"width", 1}}}}});
  EXPECT_EQ(unknown["errorCode"], "unknown_track") << unknown.dump();
  EXPECT_FALSE(unknown.contains("results"));
  EXPECT_EQ(trelvo_test::read_file(copy), after);
}

// ---- rules ----

TEST(RulesByKind, CustomRulesOutrankClassesAndBoardMinimums) {
  const json project = json::parse(R"({
    "board": {"design_settings": {"rules": {"min_clearance": 0.15, "min_track_width": 0.1}}},
    "net_settings": {
      "classes": [{"name": "Default", "clearance": 0.2, "track_width": 0.25},
                  {"name": "Power", "clearance": 0.3, "track_width": 0.8}],
      "netclass_assignments": {"VBAT": "Power"},
      "netclass_patterns": [{"netclass": "Power", "pattern": "+*V*"}]
    }})");
  const std::string dru = R"((version 1)
(rule "wide"
  (constraint track_width (min 12mil) (opt 0.5mm))
  (condition "A.NetClass == 'Power'"))
(rule "late"
  (constraint clearance (min 0.5mm)))
)";
  const json rules = kcore::rules_by_kind(project, dru)["rulesByKind"];
  std::vector<std::string> clearance;
  for (const json& r : rules["Clearance"]) clearance.push_back(r["name"]);
  EXPECT_EQ(clearance, (std::vector<std::string>{"late", "Power netclass clearance", "Default netclass clearance",
                                                 "Board Setup minClearance"}));
  EXPECT_EQ(rules["Clearance"][0]["priority"], 1);
  EXPECT_EQ(rules["Clearance"][0]["source"], "custom");
  EXPECT_EQ(rules["Width"][0]["min"], "12mil");
  EXPECT_NEAR(rules["Width"][0]["minMm"].get<double>(), 0.3048, 1e-9);
  EXPECT_EQ(rules["Width"][0]["scope1"], "A.NetClass == 'Power'");

  struct Case {
    const char* net;
    const char* cls;
  };
  for (const Case c : {Case{"VBAT", "Power"}, Case{"+5V", "Power"}, Case{"+3V3", "Power"}, Case{"GND", "Default"}}) {
    SCOPED_TRACE(c.net);
    EXPECT_EQ(kcore::netclass_for_net(project, c.net)["name"], c.cls);
  }
  EXPECT_EQ(kcore::netclass_for_net(nullptr, "GND")["name"], "Default");
  EXPECT_TRUE(kcore::rules_by_kind(nullptr, "(rule \"x\"")["customRulesError"].is_string());
  // KiCad refuses a length without its unit and then applies none of the file.
  const json bare = kcore::rules_by_kind(project, "(version 1)\n(rule \"w\" (constraint track_width (min 12mil)))\n"
                                                  "(rule \"late\" (constraint clearance (min 0.5)))\n");
  EXPECT_EQ(bare["problems"], json::array({"rule late: (min 0.5): Missing units for '0.5' (must be mm, in, or mil); "
                                           "KiCad drops the whole file for it"}));
  EXPECT_EQ(bare["rulesByKind"]["Width"][0]["source"], "netclass");
}

TEST_F(StdMore, RulesByKindReadsTheProjectBesideTheBoard) {
  const fs::path dir = work_->path / "rules";
  fs::create_directories(dir);
  fs::copy_file(board().parent_path() / "ecc83-pp.kicad_pro", dir / "b.kicad_pro");
  const json plain = verb("kicad_rules_by_kind", {{"filePath", (dir / "b.kicad_pcb").string()}});
  ASSERT_EQ(plain["success"], true) << plain.dump();
  EXPECT_EQ(plain["board"], (dir / "b.kicad_pcb").string());
  EXPECT_EQ(plain["customRules"], false);
  trelvo_test::write_file(dir / "b.kicad_dru", "(version 1)\n(rule \"a\" (constraint clearance (min 1mm)))\n");
  const json custom = verb("kicad_rules_by_kind", {{"projectPath", (dir / "b.kicad_pro").string()}, {"limit", 1}});
  EXPECT_EQ(custom["customRules"], true);
  EXPECT_EQ(custom["rulesByKind"]["Clearance"].size(), 1u);
  EXPECT_EQ(custom["rulesByKind"]["Clearance"][0]["name"], "a");
  const json none = verb("kicad_rules_by_kind", {{"projectPath", (dir / "none.kicad_pro").string()}});
  EXPECT_EQ(none["errorCode"], "project_not_found");
}

// ---- KiCad's own settings ----

// Whether a KiCad over this suite's server's settings runs: only such a
// KiCad counts for the server (one of another home on the machine does not).
bool kicad_process_running() {
  return kcore::kicad_running_over(StdMoreOptions::config_home() / "kicad").running.value_or(true);
}

TEST_F(StdMore, PreferencesReadAndSetInThePrivateSettingsFolder) {
  const fs::path folder = StdMoreOptions::config_home() / "kicad" / "10.0";
  fs::create_directories(folder);
  const std::string original = "{\"appearance\": {\"icon_scale\": 0}, \"system\": {\"x\": 1}, \"zz\": 5}";
  trelvo_test::write_file(folder / "kicad_common.json", original);
  trelvo_test::write_file(folder / "broken.json", "{");
  const json all = verb("kicad_preferences", json::object());
  ASSERT_EQ(all["success"], true) << all.dump();
  EXPECT_EQ(all["current"]["kicad_common"], json::parse(original));
  EXPECT_FALSE(all["current"].contains("broken"));  // the damaged file is left out
  EXPECT_EQ(all["folder"], folder.string());

  struct Read {
    const char* key;
    json value;  // null: refused
    const char* error;
  };
  const std::vector<Read> reads = {
      {"kicad_common.appearance.icon_scale", 0, nullptr},
      {"kicad_common", json::parse(original), nullptr},
      {"kicad_common.system.nope", nullptr, "kicad_common.system.nope: no nope there"},
      {"pcb new.x", nullptr, "pcb new.x: the first part must name a settings file, such as pcbnew"},
      {"../kicad_common.x", nullptr, "../kicad_common.x: the first part must name a settings file, such as pcbnew"},
      {"pcbnew.x", nullptr, "KiCad has no settings file pcbnew.json"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.key);
    const json reply = verb("kicad_preferences", {{"key", r.key}, {"set", "not an object"}});
    if (r.error) {
      EXPECT_EQ(reply["errorCode"], "key_not_found");
      EXPECT_EQ(reply["error"], r.error);
    } else {
      EXPECT_EQ(reply["current"][r.key], r.value) << reply.dump();
    }
  }

  const json set = {{"kicad_common.appearance.icon_scale", 2}, {"kicad_common.system.y", "new"},
                    {"kicad_common.zz", 6},  {"kicad_common.zz.inner", 1},
                    {"kicad_common.none.a", 1}, {"pcbnew.a", 1}};
  const bool running = kicad_process_running();
  const json reply = verb("kicad_preferences", {{"set", set}});
  if (running || reply["success"] == false) {
    // A KiCad over the server's settings runs: nothing may be written.
    EXPECT_EQ(reply["errorCode"], "tool_running") << reply.dump();
    EXPECT_EQ(reply["reason"], "tool_running");
    EXPECT_EQ(trelvo_test::read_file(folder / "kicad_common.json"), original);
    return;
  }
  EXPECT_EQ(reply["mutated"], true);
  const json& applied = reply["applied"];
  EXPECT_EQ(applied["kicad_common.appearance.icon_scale"]["ok"], true);
  EXPECT_EQ(applied["kicad_common.system.y"]["ok"], true);
  EXPECT_EQ(applied["kicad_common.zz"]["ok"], true);
  EXPECT_EQ(applied["kicad_common.zz.inner"]["error"], "the parent is not a group of settings");
  EXPECT_EQ(applied["kicad_common.none.a"]["error"], "no none there");
  EXPECT_EQ(applied["pcbnew.a"]["error"], "KiCad has no settings file pcbnew.json");
  EXPECT_FALSE(fs::exists(folder / "pcbnew.json"));
  EXPECT_EQ(reply["current"], json({{"kicad_common.appearance.icon_scale", 2}, {"kicad_common.system.y", "new"},
                                    {"kicad_common.zz", 6}}));
  // Three keys changed one file: its backup still holds the text from before the call.
  EXPECT_EQ(trelvo_test::read_file(folder / "kicad_common.json.bak"), original);
  const json now = json::parse(trelvo_test::read_file(folder / "kicad_common.json"));
  EXPECT_EQ(now, json::parse(R"({"appearance": {"icon_scale": 2}, "system": {"x": 1, "y": "new"}, "zz": 6})"));
}

TEST_F(StdMore, ReadinessVerbsTellTheTruthAboutAFreeKicad) {
  const bool running = kicad_process_running();
  const json trial = verb("kicad_setup_trial", {{"anything", 1}});
  EXPECT_EQ(trial["stage"], running ? "done" : "launch");
  EXPECT_EQ(trial["nextAction"], running ? "none" : "kicad_launch");
  EXPECT_EQ(trial["needsHuman"], nullptr);
  const json status = verb("kicad_signin_status", json::object());
  EXPECT_EQ(status["licensed"], true);
  EXPECT_EQ(status["workspaceConnected"], false);
  EXPECT_EQ(status["licenceState"], "free: KiCad is GPL-3.0-or-later and needs no licence, seat or sign-in");
  const json listed = verb("kicad_instances", json::object());
  ASSERT_EQ(listed["success"], true);
  EXPECT_EQ(listed["count"], listed["instances"].size());
  for (const json& i : listed["instances"]) EXPECT_EQ(i["edition"].get<std::string>().rfind("KiCad 10.", 0), 0u) << i;
}

// ---- adapters over other verbs ----

TEST_F(StdMore, AdaptersRefuseBadInputAndPassAFailedStepOnUnchanged) {
  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"kicad_place_parts", {{"parts", json::array()}}, "missing_arg", "parts is required"},
      {"kicad_edit_tracks", {{"tracks", "x"}}, "missing_arg", "tracks is required"},
      {"kicad_extensions", {{"action", "List"}}, "bad_args", "no action List"},
      {"kicad_extensions", {{"action", "install"}}, "missing_arg", "source is required to install"},
      {"kicad_extensions", {{"action", "remove"}, {"id", " "}}, "missing_arg", "id is required to remove"},
      {"kicad_set_models", {{"libraryPath", "/x.kicad_sym"}, {"symbolName", "R"}}, "missing_arg", "footprint is required"},
      {"kicad_set_models", {{"footprint", "L:F"}, {"symbolName", "R"}}, "missing_arg",
       "libraryPath and symbolName are required"},
      {"kicad_add_models", {{"libraryPath", "/x.kicad_sym"}}, "missing_arg", "libraryPath and symbolName are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + std::string(" ") + c.args.dump());
    const json r = verb(c.verb, c.args);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    EXPECT_EQ(r["error"], c.error);
  }

  // A part without y is skipped; the others land and read back in the standard frame.
  const fs::path dir = work_->path / "place";
  fs::create_directories(dir);
  for (const char* f : {"ecc83-pp.kicad_pcb", "ecc83-pp.kicad_pro", "fp-lib-table"})
    fs::copy_file(board().parent_path() / f, dir / f);
  trelvo_test::copy_project(board().parent_path() / "footprints.pretty", dir / "footprints.pretty");
  const json parts = {
      {{"library", "Footprints"}, {"footprint", "C_Disc_D4.7mm_W2.5mm_P5.00mm"}, {"ref", "C91"}, {"x", 130}, {"y", -100}},
      {{"library", "Footprints"}, {"footprint", "C_Disc_D4.7mm_W2.5mm_P5.00mm"}, {"ref", "C92"}, {"x", 131}},
      {{"library", "Nope"}, {"footprint", "Footprints:C_Disc_D4.7mm_W2.5mm_P5.00mm"}, {"ref", "C93"}, {"x", 135},
       {"y", -110}, {"side", "B.Cu"}}};
  const json placed = verb("kicad_place_parts", {{"filePath", (dir / "ecc83-pp.kicad_pcb").string()}, {"parts", parts}});
  EXPECT_EQ(placed["errorCode"], "part_failed") << placed.dump();
  EXPECT_EQ(placed["results"][0], "ok") << placed.dump();
  EXPECT_EQ(placed["results"][1], "err:needs library, footprint, x and y");
  EXPECT_EQ(placed["results"][2], "ok");
  EXPECT_EQ(placed["mutated"], true);
  std::map<std::string, json> by_ref;
  for (const json& p : placed["placed"]) by_ref[p["ref"]] = p;
  ASSERT_EQ(by_ref.size(), 2u) << placed.dump();
  EXPECT_NEAR(by_ref["C91"]["y"].get<double>(), -100, 1e-6);
  EXPECT_EQ(by_ref["C93"]["side"], "bottom");
  EXPECT_TRUE(placed["revision"].is_string());
}

// A placed part's primitives: the part under any of its three names (the
// first that is not blank), the read under `data`, and where the board came
// from beside it.
TEST_F(StdMore, FootprintPrimitivesNameThePartAndWrapTheRead) {
  const std::string b = board().string();
  struct Case {
    const char* why;
    json args;
  };
  const Case cases[] = {
      {"designator", {{"designator", "R1"}}},
      {"ref", {{"ref", "R1"}}},
      {"reference", {{"reference", "R1"}}},
      {"a blank designator gives way to ref", {{"designator", " "}, {"ref", "R1"}}},
      {"a blank ref gives way to reference", {{"ref", ""}, {"reference", "R1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json args = c.args;
    args["filePath"] = b;
    args["source"] = "file";
    json r = verb("kicad_footprint_primitives", args);
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 600);
    EXPECT_EQ(r["boardSource"], "file");
    EXPECT_EQ(r["file"], b);
    const json& data = r["data"];
    EXPECT_EQ(data["designator"], "R1");
    for (const char* key : {"pattern", "side", "units", "primitives", "count", "otherPrimitives"})
      EXPECT_TRUE(data.contains(key)) << key;
    EXPECT_EQ(data["count"], data["primitives"].size());
    // The reply holds these and what the road adds to every reply.
    for (const char* key : {"success", "data", "boardSource", "file", "mechanism", "elapsedMs", "bridgeVersion"})
      r.erase(key);
    r.erase("_reportIssues");
    EXPECT_EQ(r, json::object()) << "keys beside the read";
  }
}

// The std_more readers' refusals, each with its own words and hint, checked
// before anything runs.
TEST_F(StdMore, ReadersRefuseInTheirOwnWords) {
  const std::string b = board().string();
  const std::string none = (work_->path / "none").string();
  using Case = trelvo_test::RefusalCase;
  const std::vector<Case> cases = {
      {"kicad_list_library", json::object(), "missing_arg", "libraryPath is required", "A .kicad_sym file or a .pretty folder."},
      {"kicad_list_library", {{"libraryPath", b}}, "bad_args", b + " is not a .kicad_sym or a .pretty folder",
       "Symbol libraries are .kicad_sym files; footprint libraries are .pretty folders."},
      {"kicad_render_board_layers", json::object(), "missing_arg", "filePath is required",
       "The board's absolute .kicad_pcb path."},
      {"kicad_render_board_layers", {{"filePath", none + ".kicad_pcb"}}, "file_not_found",
       "board not found: " + none + ".kicad_pcb", "Use the desktop's absolute path."},
      {"kicad_render_board_layers", {{"filePath", b}, {"preset", "zz"}}, "bad_args", "no preset zz",
       "listPresets:true lists them."},
      {"kicad_render_board_layers", {{"filePath", b}, {"format", "JPG"}}, "bad_args", "format must be png or svg, not jpg",
       "png is the default."},
      {"kicad_export_bom", json::object(), "missing_arg", "projectPath or filePath (the root .kicad_sch) is required",
       "The project; its root sheet sits beside the .kicad_pro."},
      {"kicad_routing_drc", json::object(), "missing_arg", "filePath is required", "The board's absolute .kicad_pcb path."},
      {"kicad_set_track_width", {{"filePath", b}}, "missing_arg", "widthMm is required",
       "The new track width in mm, e.g. 0.5."},
      {"kicad_set_track_width", {{"filePath", b}, {"width", 0.3}}, "missing_arg",
       "nets or netClass is required, and must name nets on the board",
       "kicad_list_nets lists the nets; kicad_netclasses the classes and their nets."},
      {"kicad_footprint_primitives", {{"filePath", b}}, "missing_arg", "designator is required",
       "A part on the board, e.g. U1."},
      {"kicad_footprint_primitives", {{"filePath", b}, {"source", "file"}, {"designator", "Q99"}}, "part_not_found",
       "", "kicad_list_designators lists the parts on the board."},
      {"kicad_rules_by_kind", json::object(), "missing_arg", "projectPath or filePath is required",
       "The project, or its board: the .kicad_pro and .kicad_dru sit beside it."},
      {"kicad_read_board", {{"filePath", b}, {"source", "file"}, {"sections", "components, pins"}}, "bad_args",
       "no section pins", "sections is a comma list of components, nets, layers, copper, rules, occupancy, outline."},
      {"kicad_schematic_data", {{"filePath", (board().parent_path() / "ecc83-pp.kicad_sch").string()}, {"designator", "Q9"}},
       "part_not_found", "Q9 is not on this sheet", "Other sheets: kicad_sch_hierarchy names them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + std::string(" ") + c.args.dump());
    const json r = verb(c.verb, c.args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
    EXPECT_EQ(r["_hint"], c.hint);
  }
}

}  // namespace
