// The fabrication and signal checks over real HTTP against the real server:
// the fab record fetched from a loopback HTTPS site (its own CA, named in the
// server's settings), the engine's plans rewritten as ready calls, and the
// refusals, on a small four-layer board and a KiCad demo board; an impedance
// rule plan, run as the call it names, is applied by kicad-cli 10's DRC.
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void write_text_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Four copper layers, no stack-up of its own, two nets side by side.
const std::string kFourLayerBoard = R"((kicad_pcb (version 20241229) (generator "pcbnew")
  (general (thickness 1.6))
  (layers (0 "F.Cu" signal) (4 "In1.Cu" signal) (6 "In2.Cu" signal) (2 "B.Cu" signal) (25 "Edge.Cuts" user))
  (net 0 "") (net 1 "VBUS") (net 2 "GND") (net 3 "VIN")
  (gr_rect (start 0 0) (end 30 20) (stroke (width 0.1) (type solid)) (fill none) (layer "Edge.Cuts"))
  (segment (start 5 5) (end 25 5) (width 0.25) (layer "F.Cu") (net 1))
  (segment (start 5 5.4) (end 25 5.4) (width 0.25) (layer "F.Cu") (net 2))
  (segment (start 5 10) (end 25 10) (width 0.5) (layer "F.Cu") (net 3))
  (segment (start 5 12) (end 25 12) (width 0.5) (layer "In1.Cu") (net 3))
  (via (at 25 5) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 1))
))";

const json kRecordDocument = json::parse(R"j({"vendor": "JLCPCB", "records": [
  {"process": "standard", "layerCount": 2, "minTraceWidth": {"mm": 0.127}, "minCopperClearance": {"mm": 0.127}},
  {"process": "standard", "layerCount": 4, "minTraceWidth": {"mm": 0.3}, "minCopperClearance": {"mm": 0.2}},
  {"process": "flex", "layerCount": 2, "minTraceWidth": {"mm": 0.1}}]})j");

class ChecksFamilyVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<>::SetUpTestSuite();
    https_ = new trelvo_test::HttpsTestSite();
    dir_ = new trelvo_test::TempDir("checks-family-");
    if (!https_->error().empty()) return;
    write_text_file(https_->dir() / "jlcpcb.json", kRecordDocument.dump());
    write_text_file(https_->dir() / "broken.json", "{\"records\": [");
    write_text_file(server_->home() / ".zelk" / "kicad-trelvo-settings.json",
                    json{{"designRulesSite", https_->base() + "/static"}, {"designRulesCaFile", https_->cert().string()}}.dump());
    write_text_file(dir_->path / "four.kicad_pcb", kFourLayerBoard);
  }
  static void TearDownTestSuite() {
    delete https_;
    delete dir_;
    trelvo_test::SharedServerTest<>::TearDownTestSuite();
  }
  void SetUp() override { ASSERT_TRUE(https_->error().empty()) << https_->error(); }
  static std::string four() { return (dir_->path / "four.kicad_pcb").string(); }

  static inline trelvo_test::HttpsTestSite* https_ = nullptr;
  static inline trelvo_test::TempDir* dir_ = nullptr;
};

}  // namespace

TEST_F(ChecksFamilyVerbs, FabCheckTakesTheRecordThatFitsTheBoard) {
  const json r = call("kicad_fab_check", {{"filePath", four()}, {"fab", "JLCPCB"}, {"source", "file"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["fab"]["name"], "JLCPCB");
  EXPECT_EQ(r["fab"]["layers"], 4);  // the four-layer record, not the first
  EXPECT_EQ(r["fits"], false) << r.dump();  // 0.25 mm tracks, the four-layer record asks 0.3
  ASSERT_TRUE(r["outsideLimits"].is_array());
  EXPECT_FALSE(r["outsideLimits"].empty());
  EXPECT_EQ(r["frame"], "standard");
  EXPECT_EQ(r["source"], "file");
  EXPECT_TRUE(r["revision"].is_string());
  const std::string hint = r["_hint"];
  EXPECT_TRUE(hint.starts_with("Read from the file: unsaved edits in an open editor are not in it. ")) << hint;
  EXPECT_TRUE(hint.ends_with(" In KiCad: apply_pours is kicad_apply_zone_plan, add_rule is kicad_custom_rules, "
                             "place_vias is kicad_add_via, set_track_width is kicad_set_track_width."))
      << hint;

  // The flex process has only a two-layer record: the first that passes.
  const json flex = call("kicad_fab_check", {{"filePath", four()}, {"fab", "jlcpcb"}, {"process", "flex"}});
  ASSERT_EQ(flex["success"], true) << flex.dump();
  EXPECT_EQ(flex["fab"]["process"], "flex");
  // A record passed as an object goes to the engine unchanged.
  const json given = call("kicad_fab_check", {{"filePath", four()}, {"fab", kRecordDocument["records"][0]}});
  ASSERT_EQ(given["success"], true) << given.dump();
  EXPECT_EQ(given["fab"]["layers"], 2);
  EXPECT_EQ(given["fab"]["name"], "the fab");
}

// The clearance a fab check reports is the one KiCad's DRC enforces on the
// board: a class that claims every net outranks the Default class, however
// small the Default's is; kicad-cli 10 names the rule it applied.
TEST_F(ChecksFamilyVerbs, FabCheckReportsTheClearanceKicadEnforces) {
  const fs::path board = dir_->path / "classes" / "b.kicad_pcb";
  write_text_file(board, R"((kicad_pcb (version 20241229) (generator "pcbnew")
  (general (thickness 1.6))
  (layers (0 "F.Cu" signal) (2 "B.Cu" signal) (25 "Edge.Cuts" user))
  (net 0 "") (net 1 "VBUS") (net 2 "GND")
  (gr_rect (start 0 0) (end 30 20) (stroke (width 0.1) (type solid)) (fill none) (layer "Edge.Cuts"))
  (segment (start 5 5) (end 25 5) (width 0.25) (layer "F.Cu") (net 1))
  (segment (start 5 5.4) (end 25 5.4) (width 0.25) (layer "F.Cu") (net 2))
))");
  struct Case {
    const char* why;
    const char* patterns;
    double board_minimum, enforced;
  };
  const Case cases[] = {
      {"a class claims every net", R"([{"netclass": "Power", "pattern": "*"}])", 0, 0.3},
      {"no class claims a net: the Default's", "[]", 0, 0.2},
      {"the board minimum outranks the Default", "[]", 0.25, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_text_file(board.parent_path() / "b.kicad_pro",
                    R"({"board": {"design_settings": {"rules": {"min_clearance": )" + json(c.board_minimum).dump() +
                        R"(}}}, "net_settings": {"classes": [
      {"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3, "priority": 2147483647},
      {"name": "Power", "clearance": 0.3, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3, "priority": 0}],
      "netclass_patterns": )" + std::string(c.patterns) + R"(, "meta": {"version": 4}}, "meta": {"filename": "b.kicad_pro", "version": 3}})");
    const fs::path report = board.parent_path() / "drc.json";
    trelvo_test::run_kicad_cli(trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "-o", report.string(), board.string()});
    const json drc = json::parse(trelvo_test::read_file(report), nullptr, false);
    ASSERT_TRUE(drc.is_object()) << "kicad-cli 10 wrote no report";
    std::optional<double> kicad;
    for (const json& v : drc.value("violations", json::array())) {
      std::smatch m;
      const std::string d = v.value("description", "");
      if (v.value("type", "") == "clearance" && std::regex_search(d, m, std::regex(R"(clearance ([0-9.]+) mm)")))
        kicad = std::stod(m[1]);
    }
    ASSERT_TRUE(kicad) << drc.dump();
    EXPECT_DOUBLE_EQ(*kicad, c.enforced);
    const json r = call("kicad_fab_check", {{"filePath", board.string()}, {"source", "file"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["measured"]["clearanceRule"], (json{{"mm", c.enforced}})) << r["measured"].dump();
  }
}

TEST_F(ChecksFamilyVerbs, MissingRecordsAndBadArgumentsAreRefused) {
  struct Case {
    json args;
    std::string code, error_start;
  };
  const Case cases[] = {
      {{{"filePath", four()}, {"fab", "jlcpcb"}, {"process", "hdi"}}, "no_fab_record", "jlcpcb has no record for the hdi process"},
      {{{"filePath", four()}, {"fab", "Some Fab"}}, "no_fab_record", "no record for some-fab on zelk/pcb-design-rules ("},
      {{{"filePath", four()}, {"fab", "broken"}}, "no_fab_record", https_->base() + "/static/api/v1/pages/zelk/pcb-design-rules/files/rules/records/broken.json is not JSON: "},
      {{{"filePath", four()}, {"frame", "kicad"}}, "bad_args", "the checks answer in the standard's frame only (mm, y up)"},
      {{{"filePath", (dir_->path / "none.kicad_pcb").string()}}, "board_not_found", ""},
  };
  for (const Case& c : cases) {
    const json r = call("kicad_fab_check", c.args);
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["errorCode"], c.code) << r.dump();
    EXPECT_TRUE(r.value("error", "").starts_with(c.error_start)) << r.dump();
    EXPECT_EQ(r.contains("_reportIssues"), !trelvo::is_user_failure(r)) << r.dump();
  }
  write_text_file(dir_->path / "sheet.kicad_pcb", "(kicad_sch (version 20231120))");
  for (const char* verb : {"kicad_copper_balance", "kicad_impedance"}) {
    const json bad = call(verb, {{"filePath", (dir_->path / "sheet.kicad_pcb").string()}});
    EXPECT_EQ(bad["errorCode"], "board_unparsable") << bad.dump();
    EXPECT_EQ(bad["_hint"], "A damaged file opens and saves in KiCad to repair it.");
  }
  const json frame_ok = call("kicad_copper_balance", {{"filePath", four()}, {"frame", "standard"}});
  EXPECT_EQ(frame_ok["success"], true) << frame_ok.dump();
}

TEST_F(ChecksFamilyVerbs, SignalChecksGiveReadyCallsAndSayWhenTheStackUpIsAssumed) {
  const json current = call("kicad_current_capacity", {{"filePath", four()}, {"nets", {{"VIN", 3}}}});
  ASSERT_EQ(current["success"], true) << current.dump();
  // IPC-2221 for 3 A at a 10 degree rise on 35 um copper: 1.367 mm outside, 3.556 mm inside; 0.702 mm at 30 degrees.
  const json& rows = current["nets"][0]["layers"];
  ASSERT_EQ(rows.size(), 2u) << current.dump();
  EXPECT_EQ(rows[0]["layer"], "F.Cu");
  EXPECT_DOUBLE_EQ(rows[0]["neededMm"].get<double>(), 1.367);
  EXPECT_EQ(rows[1]["layer"], "In1.Cu");
  EXPECT_DOUBLE_EQ(rows[1]["neededMm"].get<double>(), 3.556);
  EXPECT_EQ(current["nets"][0]["shortOn"], json({"F.Cu", "In1.Cu"}));
  EXPECT_TRUE(current["_hint"].get<std::string>().find("shortOn names") != std::string::npos);
  const json warmer = call("kicad_current_capacity", {{"filePath", four()}, {"nets", {{"VIN", 3}}}, {"riseC", 30}});
  EXPECT_DOUBLE_EQ(warmer["nets"][0]["layers"][0]["neededMm"].get<double>(), 0.702) << warmer.dump();
  EXPECT_EQ(current["assumed"],
            "this board has no stack-up of its own: KiCad's defaults (35 um copper, FR4 Dk 4.5) were used. Set Board "
            "Setup > Physical Stackup.");
  const json balance = call("kicad_copper_balance", {{"filePath", four()}});
  ASSERT_EQ(balance["success"], true) << balance.dump();
  EXPECT_FALSE(balance.contains("assumed"));

  const json imp = call("kicad_impedance", {{"filePath", four()}, {"z0", 50}, {"diff", 90}, {"apply", {{"scope", "A.NetClass == 'USB'"}}}});
  ASSERT_EQ(imp["success"], true) << imp.dump();
  EXPECT_TRUE(imp.contains("assumed"));
  ASSERT_TRUE(imp["apply"].is_object()) << imp.dump();
  EXPECT_EQ(imp["apply"]["verb"], "kicad_custom_rules");
  EXPECT_EQ(imp["apply"]["args"]["filePath"], four());
  ASSERT_FALSE(imp["apply"]["args"]["add"].empty());
  bool diff_pair = false;
  for (const json& rule : imp["apply"]["args"]["add"]) {
    EXPECT_EQ(rule["condition"], "A.NetClass == 'USB'");
    if (rule["constraints"].size() == 2) {
      diff_pair = true;
      EXPECT_EQ(rule["constraints"][0]["type"], "track_width");
      EXPECT_EQ(rule["constraints"][1]["type"], "diff_pair_gap");
    }
  }
  EXPECT_TRUE(diff_pair) << imp["apply"].dump();
  EXPECT_EQ(imp["apply"]["rules"].size(), imp["apply"]["args"]["add"].size());

  // No pour anywhere: every signal lacks a return path, and the fix is a
  // ready zone plan on this board's revision.
  const json ret = call("kicad_return_path", {{"filePath", four()}, {"referenceNets", {"GND"}}});
  ASSERT_EQ(ret["success"], true) << ret.dump();
  ASSERT_TRUE(ret["fix"].is_object()) << ret.dump();
  {
    EXPECT_EQ(ret["fix"]["verb"], "kicad_apply_zone_plan");
    ASSERT_FALSE(ret["fix"]["args"]["zones"].empty());
    for (const json& zone : ret["fix"]["args"]["zones"]) {
      EXPECT_EQ(zone["net"], "GND");
      EXPECT_EQ(zone["layers"].size(), 1u);
      EXPECT_TRUE(zone["polygon"].is_array());
    }
    EXPECT_EQ(ret["fix"]["args"]["expectedRevision"], ret["revision"]);
    EXPECT_EQ(ret["fix"]["args"]["frame"], "standard");
    EXPECT_EQ(ret["fix"]["args"]["ownedItemIds"], json::array());
    const std::string note = ret["fix"]["note"];
    EXPECT_TRUE(note.ends_with(" Then kicad_zone_state {refill:true} and kicad_return_path again.")) << note;
  }
}

namespace {

// kicad-cli 10's DRC of the board: each violation filed under the rule its
// description names ("(rule 'x' ..."), "" when it names none.
std::map<std::string, std::vector<json>> impedance_drc_by_rule(const fs::path& board) {
  const fs::path report = board.parent_path() / "drc.json";
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  const json parsed = json::parse(trelvo_test::read_file(report), nullptr, false);
  std::map<std::string, std::vector<json>> out;
  if (!parsed.is_object()) {
    ADD_FAILURE() << "kicad-cli 10 wrote no DRC report";
    return out;
  }
  for (const json& v : parsed.value("violations", json::array())) {
    const std::string d = v.value("description", "");
    const std::size_t at = d.find("(rule '");
    const std::size_t from = at + 7;
    out[at == std::string::npos ? "" : d.substr(from, d.find('\'', from) - from)].push_back(v);
  }
  return out;
}

// Track-width findings on the item with this uuid.
int track_width_hits_on(const std::vector<json>& violations, const std::string& uuid) {
  int hits = 0;
  for (const json& v : violations) {
    if (v.value("type", "") != "track_width") continue;
    for (const json& item : v.value("items", json::array())) hits += item.value("uuid", "") == uuid;
  }
  return hits;
}

}  // namespace

// The demo's 0.8 mm track from (139.573, 99.695) on B.Cu, narrowed to 0.25 mm:
// above the board's own 0.2 mm minimum, far below a 50 ohm width on 1.6 mm FR4.
TEST_F(ChecksFamilyVerbs, ImpedanceRulePlanRunAsItsCallIsAppliedByKicad) {
  const fs::path demo = trelvo_test::kDemos9 / "ecc83";
  ASSERT_TRUE(fs::exists(demo / "ecc83-pp.kicad_pcb")) << "KiCad's demos are missing (install kicad-demos)";
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  trelvo_test::TempDir tmp("impedance-rule-");
  std::string text = trelvo_test::read_file(demo / "ecc83-pp.kicad_pcb");
  const std::string track = "(start 139.573 99.695)\n\t\t(end 141.605 99.695)\n\t\t(width 0.8)";
  const std::size_t at = text.find(track);
  ASSERT_NE(at, std::string::npos) << "the demo's track moved";
  text.replace(at + track.size() - 4, 3, "0.25");
  const fs::path board = tmp.path / "amp.kicad_pcb";
  trelvo_test::write_file(board, text);
  fs::copy_file(demo / "ecc83-pp.kicad_pro", tmp.path / "amp.kicad_pro");
  const std::string narrowed = "1d6285fd-2d49-4956-932f-458079ff628a";  // that track's uuid

  // The canary keeps firing: KiCad drops a rules file it cannot read and still exits 0.
  const json canary = json::parse(R"({"name":"canary","condition":"A.Reference == 'R1'",
      "constraints":[{"type":"courtyard_clearance","min":30}]})");
  ASSERT_EQ(call("kicad_custom_rules", {{"filePath", board.string()}, {"add", canary}})["success"], true);
  auto before = impedance_drc_by_rule(board);
  ASSERT_FALSE(before["canary"].empty()) << "KiCad did not apply the canary rule";
  for (const auto& [rule, violations] : before) EXPECT_EQ(track_width_hits_on(violations, narrowed), 0) << rule;

  const json imp = call("kicad_impedance", {{"filePath", board.string()}, {"z0", 50},
                                            {"apply", {{"scope", "A.NetName == 'Net-(P3-P1)'"}, {"name", "Z50"}}}});
  ASSERT_EQ(imp["success"], true) << imp.dump();
  ASSERT_TRUE(imp["apply"].is_object()) << imp.dump();
  const json& plan = imp["apply"];
  ASSERT_EQ(plan["verb"], "kicad_custom_rules");
  EXPECT_EQ(trelvo_test::read_file(tmp.path / "amp.kicad_dru").find("Z50"), std::string::npos) << "a plan writes nothing";
  const json applied = call(plan["verb"].get<std::string>(), plan["args"]);
  ASSERT_EQ(applied["success"], true) << applied.dump();

  auto after = impedance_drc_by_rule(board);
  EXPECT_EQ(after["canary"].size(), before["canary"].size()) << "the canary still fires";
  int hits = 0;
  for (const json& rule : plan["args"]["add"]) {
    const std::string name = rule["name"];
    for (const json& v : after[name]) EXPECT_EQ(v["type"], "track_width") << v.dump();
    hits += track_width_hits_on(after[name], narrowed);
  }
  EXPECT_EQ(hits, 1) << plan.dump() << "\n" << applied.dump();
}
