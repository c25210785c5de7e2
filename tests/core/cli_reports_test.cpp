#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json violation(const char* type, const char* severity, bool excluded = false) {
  json v = {{"type", type}, {"severity", severity}, {"description", std::string("d-") + type},
            {"items", json::array({{{"description", "item"}, {"pos", {{"x", 1.0}, {"y", 2.0}}}}})}};
  if (excluded) v["excluded"] = true;
  return v;
}

const char* const kKicad10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
const char* const kKicad9 = "/usr/bin/kicad-cli";

void need_kicad() {
  if (!fs::exists(kKicad10) || !fs::exists(kKicad9))
    FAIL() << "KiCad 9 and the KiCad 10 shim are needed: run scripts/install-deps.sh";
}

fs::path copy_report_demo(const fs::path& tmp, const std::string& demo, const std::string& stem) {
  const fs::path src = fs::path("/usr/share/kicad/demos") / demo;
  const fs::path dst = tmp / demo;
  fs::create_directories(dst);
  for (const char* ext : {".kicad_pcb", ".kicad_sch", ".kicad_pro"})
    if (fs::exists(src / (stem + ext))) fs::copy_file(src / (stem + ext), dst / (stem + ext));
  return dst / stem;
}

// The counts kicad-cli's own report gives, by reading it the plain way.
std::map<std::string, int> type_counts(const json& report) {
  std::map<std::string, int> out;
  for (const char* key : {"violations", "unconnected_items"})
    if (report.contains(key))
      for (const json& v : report[key]) ++out[key == std::string("violations") ? v["type"].get<std::string>() : key];
  if (report.contains("sheets"))
    for (const json& s : report["sheets"])
      for (const json& v : s["violations"]) ++out[v["type"].get<std::string>()];
  return out;
}

}  // namespace

TEST(CliReports, EmptyReportIsClean) {
  for (const json& report : {json::object(), json(nullptr), json::array(), json("x")}) {
    const json s = kcore::summarize_drc_erc_report(report);
    EXPECT_EQ(s, json({{"errors", 0}, {"warnings", 0}, {"excluded", 0}, {"unconnected", 0},
                       {"clean", true}, {"first", json::array()}, {"kicadVersion", nullptr},
                       {"source", nullptr}}));
    EXPECT_EQ(kcore::collect_report_violations(report), json::array());
  }
}

TEST(CliReports, SummaryCountsBySeverityAndExclusion) {
  struct Case {
    const char* why;
    json report;
    int errors, warnings, excluded, unconnected, first, all;
    bool clean;
  };
  json thirty = json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back(violation("clearance", "error"));
  json three = json::array();
  for (int i = 0; i < 3; ++i) three.push_back(violation("x", "error"));
  json two_excluded = json::array({violation("x", "error", true), violation("x", "error", true)});
  json odd = json::array({violation("a", "info"), violation("b", "warning")});
  json sheets = json::array();
  sheets.push_back(json::object({{"violations", json::array({violation("s1", "error")})}}));
  sheets.push_back(json::object({{"violations", json::array({violation("s2", "warning")})}}));
  const Case cases[] = {
      {"30 errors: first keeps 25", json::object({{"violations", thirty}}), 30, 0, 0, 0, 25, 30, false},
      {"only unconnected", json::object({{"unconnected_items", three}}), 3, 0, 0, 3, 3, 3, false},
      {"excluded unconnected still unconnected", json::object({{"unconnected_items", two_excluded}}),
       0, 0, 2, 2, 0, 2, false},
      {"odd severity counts nowhere but is listed", json::object({{"violations", odd}}), 0, 1, 0, 0, 2, 2,
       true},
      {"ERC sheets after the top level",
       json::object({{"sheets", sheets}, {"violations", json::array({violation("top", "warning")})}}), 1,
       2, 0, 0, 3, 3, false},
      {"wrong member types count as missing",
       json::parse(R"({"violations":5,"unconnected_items":"x","sheets":[{"violations":{}},3]})"), 0, 0, 0,
       0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json s = kcore::summarize_drc_erc_report(c.report);
    EXPECT_EQ(s["errors"], c.errors);
    EXPECT_EQ(s["warnings"], c.warnings);
    EXPECT_EQ(s["excluded"], c.excluded);
    EXPECT_EQ(s["unconnected"], c.unconnected);
    EXPECT_EQ(s["clean"], c.clean);
    EXPECT_EQ(s["first"].size(), static_cast<std::size_t>(c.first));
    EXPECT_EQ(kcore::collect_report_violations(c.report).size(), static_cast<std::size_t>(c.all));
  }
  const json erc = json::object(
      {{"sheets", json::array({json::object({{"violations", json::array({violation("s1", "error")})}})})},
       {"violations", json::array({violation("top", "warning")})}});
  EXPECT_EQ(kcore::summarize_drc_erc_report(erc)["first"][0]["type"], "top");
  EXPECT_EQ(kcore::summarize_drc_erc_report(erc)["first"][1]["items"], json::array({"item"}));
}

TEST(CliReports, ViolationItemsTakeDefaultsByList) {
  const json report = json::parse(R"({
      "violations": [{}, {"type": "t", "items": [{}]}],
      "unconnected_items": [{}],
      "schematic_parity": [{"severity": "warning"}],
      "kicad_version": "10.0.6",
      "source": "b.kicad_pcb"})");
  const json all = kcore::collect_report_violations(report);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], json({{"type", "unknown"}, {"severity", "warning"}, {"description", ""},
                          {"excluded", false}, {"items", json::array()}}));
  EXPECT_EQ(all[1]["items"], json::array({{{"description", ""}, {"pos", json::object()}}}));
  EXPECT_EQ(all[2]["type"], "unconnected_items");
  EXPECT_EQ(all[2]["severity"], "error");
  EXPECT_EQ(all[3]["type"], "schematic_parity");
  EXPECT_EQ(all[3]["severity"], "warning");
  const json s = kcore::summarize_drc_erc_report(report);
  EXPECT_EQ(s["kicadVersion"], "10.0.6");
  EXPECT_EQ(s["source"], "b.kicad_pcb");
  EXPECT_EQ(s["first"][0]["items"], nullptr);
  EXPECT_EQ(s["first"][0]["type"], nullptr);
}

// Both KiCads at the same time on two different boards: each run has its own
// report, and our counts match kicad-cli's own JSON type for type.
TEST(CliReports, ParallelChecksOnRealBoardsEachGetTheirOwnReport) {
  need_kicad();
  const fs::path tmp = trelvo_test::make_temp_dir("zelk-drc-");
  const fs::path ecc = copy_report_demo(tmp, "ecc83", "ecc83-pp");
  const fs::path pads = copy_report_demo(tmp, "test_pads_inside_pads", "test_pads_inside_pads");
  struct Job {
    const char* cli;
    fs::path board;
    const char* version;
  };
  const Job jobs[] = {{kKicad10, ecc.string() + ".kicad_pcb", "10.0.6"},
                      {kKicad9, pads.string() + ".kicad_pcb", "9.0.8"},
                      {kKicad9, ecc.string() + ".kicad_pcb", "9.0.8"}};
  std::vector<std::future<kcore::CheckRun>> runs;
  for (const Job& j : jobs)
    runs.push_back(std::async(std::launch::async, [&j] {
      return kcore::run_check_report(j.cli, kcore::CheckKind::Drc, j.board, {}, std::chrono::seconds(120));
    }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(jobs[i].board.string());
    const kcore::CheckRun r = runs[i].get();
    ASSERT_TRUE(r.report) << r.run.stderr_text;
    EXPECT_EQ((*r.report)["kicad_version"], jobs[i].version);
    EXPECT_NE((*r.report)["source"].get<std::string>().find(jobs[i].board.filename().string()),
              std::string::npos);
    std::map<std::string, int> ours;
    for (const json& v : kcore::collect_report_violations(*r.report)) ++ours[v["type"].get<std::string>()];
    EXPECT_EQ(ours, type_counts(*r.report));
    const json s = kcore::summarize_drc_erc_report(*r.report);
    int errors = 0;
    for (const json& v : (*r.report)["violations"]) errors += v["severity"] == "error";
    for (const json& v : (*r.report)["unconnected_items"]) errors += v["severity"] == "error";
    EXPECT_EQ(s["errors"], errors);
  }
  fs::remove_all(tmp);
}
