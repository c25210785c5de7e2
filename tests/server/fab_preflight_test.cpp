// The pre-flight and the price estimate over real HTTP: KiCad 10's DRC
// through the shim on copies of demo boards, a board's own custom rules, and
// the built-in price table on a real board's facts.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct PreflightServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}.with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

class FabPreflight : public trelvo_test::SharedServerTest<PreflightServer> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    tmp_ = trelvo_test::make_temp_dir("zelk-preflight-");
  }
  static void TearDownTestSuite() {
    fs::remove_all(tmp_);
    SharedServerTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb"))
      FAIL() << "KiCad 10 (shim) and its demos are needed: run scripts/install-deps.sh";
  }
  // The board alone, copied into a folder of its own.
  static fs::path copy_board(const fs::path& board, const std::string& folder) {
    const fs::path dir = tmp_ / folder;
    fs::create_directories(dir);
    fs::copy_file(board, dir / board.filename(), fs::copy_options::overwrite_existing);
    return dir / board.filename();
  }
  static inline fs::path tmp_;
};

// KiCad's own report counted by type: violations by their type, then the
// unconnected and parity lists under their own names.
std::map<std::string, std::uint64_t> kicad_counts_by_type(const fs::path& board) {
  const fs::path report = board.parent_path() / "kicad-own-drc.json";
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10,
      {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors", "--output", report.string(), board.string()});
  EXPECT_TRUE(fs::exists(report)) << run.stderr_text;
  const json parsed = json::parse(trelvo_test::read_file(report));
  std::map<std::string, std::uint64_t> counts;
  for (const json& v : parsed.value("violations", json::array())) ++counts[v.value("type", "unknown")];
  for ([[maybe_unused]] const json& v : parsed.value("unconnected_items", json::array())) ++counts["unconnected_items"];
  for ([[maybe_unused]] const json& v : parsed.value("schematic_parity", json::array())) ++counts["schematic_parity"];
  return counts;
}

TEST_F(FabPreflight, DrcPartEqualsKicadCliCountsByType) {
  for (const fs::path& demo : {trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb",
                              trelvo_test::kDemos10 / "ecc83/ecc83-pp_v2.kicad_pcb"}) {
    SCOPED_TRACE(demo.string());
    const fs::path board = copy_board(demo, "drc-" + demo.stem().string());
    const json r = call("kicad_validate_for_fab", {{"filePath", board.string()}, {"fab", "JLCPCB"}});
    ASSERT_EQ(r["success"], true) << r.dump(1);
    EXPECT_EQ(r["profile"]["name"], "jlcpcb");
    ASSERT_EQ(r["drc"]["ran"], true) << r["drc"];
    EXPECT_EQ(r["drc"]["cliVersion"].get<std::string>().substr(0, 3), "10.");
    std::map<std::string, std::uint64_t> ours;
    for (const auto& [type, n] : r["drc"]["byType"].items()) ours[type] = n.get<std::uint64_t>();
    EXPECT_EQ(ours, kicad_counts_by_type(board));
    // The verdict and its line agree with the findings.
    std::uint64_t errors = 0;
    for (const json& f : r["findings"]) errors += f["severity"] == "error";
    EXPECT_EQ(r["errors"], errors);
    EXPECT_EQ(r["pass"], errors == 0);
    EXPECT_TRUE(r["output"].get<std::string>().starts_with(errors ? "FAIL: " : "PASS: ")) << r["output"];
  }
}

TEST_F(FabPreflight, ProfileTakesUnconditionalRulesThenArguments) {
  const fs::path board = copy_board(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb", "rules");
  const fs::path dru = fs::path(board).replace_extension(".kicad_dru");
  const json base = {{"filePath", board.string()}, {"fab", "jlcpcb"}, {"runDrc", false}};

  trelvo_test::write_file(dru, "(version 1)\n(rule w (constraint track_width (min 0.2mm)))\n");
  json r = call("kicad_validate_for_fab", base);
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_DOUBLE_EQ(r["profile"]["minTrackMm"].get<double>(), 0.2);
  EXPECT_EQ(r["profile"]["source"][1], "1 minimum(s) from " + dru.generic_string());
  EXPECT_EQ(r["conditionalRulesSkipped"], json::array());
  EXPECT_EQ(r["drc"], json({{"ran", false}}));
  bool provisional = false;
  for (const json& f : r["findings"])
    provisional |= f["check"] == "drc" && f["severity"] == "warning" &&
                   f["message"].get<std::string>().find("runDrc:false") != std::string::npos;
  EXPECT_TRUE(provisional) << r["findings"];

  trelvo_test::write_file(dru, "(version 1)\n(rule w (condition \"A.NetClass == 'HV'\") (constraint track_width (min 0.2mm)))\n");
  r = call("kicad_validate_for_fab", base);
  EXPECT_DOUBLE_EQ(r["profile"]["minTrackMm"].get<double>(), 0.127);
  EXPECT_EQ(r["profile"]["source"].size(), 1u);
  EXPECT_EQ(r["conditionalRulesSkipped"], json::array({"w"}));

  // The caller's numbers come last; a limit above the board's tracks fails it.
  json tight = base;
  tight["minTrack"] = 1.0;
  tight["minDrill"] = "0.1";  // not a number: ignored
  r = call("kicad_validate_for_fab", tight);
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["pass"], false);
  EXPECT_EQ(r["profile"]["source"].back(), "arguments: minTrack");
  EXPECT_DOUBLE_EQ(r["profile"]["minDrillMm"].get<double>(), 0.3);
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("Blocking findings: each one names the check")) << r["_hint"];

  struct Refusal {
    const char* why;
    json args;
    const char* code;
    std::string error;
  };
  const Refusal refusals[] = {
      {"no such profile", {{"fab", "PcbWay"}}, "bad_arg", "no built-in profile for fab pcbway"},
      {"a druPath that is not there", {{"druPath", (tmp_ / "none.kicad_dru").string()}}, "file_not_found",
       "druPath not found: " + (tmp_ / "none.kicad_dru").generic_string()},
      {"a limit of 0", {{"minDrill", 0}}, "bad_arg", "minDrill must be positive (mm)"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.why);
    json args = base;
    args.update(c.args);
    r = call("kicad_validate_for_fab", args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_NE(call("kicad_validate_for_fab", {{"filePath", board.string()}, {"fab", "x"}})["_hint"].get<std::string>().find(
                "[\"generic\", \"jlcpcb\"]"),
            std::string::npos);
}

TEST_F(FabPreflight, EstimateOnADemoBoardNeedsNoKicad) {
  const fs::path board = copy_board(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb", "estimate");
  json r = call("kicad_estimate_cost", {{"filePath", board.string()}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  ASSERT_EQ(r["prices"].size(), 4u);
  EXPECT_EQ(r["prices"][0]["quantity"], 5);
  EXPECT_DOUBLE_EQ(r["prices"][0]["board"].get<double>(), 2.0);  // 52 x 46 mm, two layers: promotional
  EXPECT_TRUE(r["prices"][0]["assembly"].is_number());             // it has parts, so assembly is priced
  EXPECT_EQ(r["source"]["read"], nullptr);
  EXPECT_EQ(r["estimate"]["rough"], true);
  EXPECT_EQ(r["warnings"], json::array());
  EXPECT_EQ(r["output"], r["board"]["widthMm"].dump() + " x " + r["board"]["heightMm"].dump() + " mm, 2 layer(s), " +
                             r["board"]["smdParts"].dump() + " SMD + " + r["board"]["thtParts"].dump() + " THT parts (" +
                             r["board"]["uniqueParts"].dump() + " unique)");

  r = call("kicad_estimate_cost", {{"filePath", board.string()}, {"quantities", {0, -5, "10", 20}}, {"fab", "JLCPCB"}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  ASSERT_EQ(r["prices"].size(), 1u);
  EXPECT_EQ(r["prices"][0]["quantity"], 20);
  EXPECT_EQ(call("kicad_estimate_cost", {{"filePath", board.string()}, {"quantities", 7}})["prices"].size(), 4u);

  struct Refusal {
    json args;
    const char* code;
    const char* error;
  };
  const Refusal refusals[] = {
      {{{"quantities", {0}}}, "bad_arg", "quantities must be positive integers"},
      {{{"fab", "generic"}}, "not_supported", "No price list for generic: the estimate knows JLCPCB-style rates only"},
  };
  for (const Refusal& c : refusals) {
    json args = {{"filePath", board.string()}};
    args.update(c.args);
    r = call("kicad_estimate_cost", args);
    EXPECT_EQ(r["errorCode"], c.code) << c.args;
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r.contains("_reportIssues"), !trelvo::is_user_failure(r)) << r.dump();
  }
}

}  // namespace
