// Board and schematic lint over real HTTP against the real server, with
// kicad-cli 10 (through the shim) and 9 on copies of KiCad's demos: the
// counts are kicad-cli's own, the verdict follows the severities, and bad
// input is refused before kicad-cli runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::ServerOptions;
using trelvo_test::ServerProcess;

struct LintKicad {
  const char* name;
  fs::path cli;
  const char* path_value;
};
const LintKicad kLintKicads[] = {
    {"kicad-cli 10", trelvo_test::kCli10, "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
    {"kicad-cli 9", trelvo_test::kCli9, "/usr/sbin:/usr/bin:/sbin:/bin"}};

class LintVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = trelvo_test::make_temp_dir("zelk-lintverbs-");
    for (const char* demo : {"complex_hierarchy", "royalblue54L_feather"})
      fs::copy(trelvo_test::kDemos9 / demo, tmp_ / demo, fs::copy_options::recursive);
    for (const LintKicad& k : kLintKicads) servers_.push_back(new ServerProcess(ServerOptions().with_env("PATH", k.path_value)));
  }
  static void TearDownTestSuite() {
    for (ServerProcess* s : servers_) delete s;
    servers_.clear();
    fs::remove_all(tmp_);
  }
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(trelvo_test::kCli9) ||
        !fs::exists(trelvo_test::kDemos9 / "royalblue54L_feather"))
      GTEST_FAIL() << "KiCad 10 (shim), KiCad 9 and kicad-demos are needed: run scripts/install-deps.sh";
  }
  static json call(std::size_t server, const std::string& verb, const json& args) {
    return trelvo_test::post_command(servers_[server]->port(), {{"command", verb}, {"args", args}}).json();
  }
  static inline fs::path tmp_;
  static inline std::vector<ServerProcess*> servers_;
};

// Severity counts of kicad-cli's own JSON report for the same check.
std::map<std::string, std::size_t> own_counts(const LintKicad& k, const fs::path& design, bool board) {
  const fs::path out = design.parent_path() / "own-report.json";
  std::vector<std::string> args = board ? std::vector<std::string>{"pcb", "drc", "--format", "json", "--severity-all",
                                                                   "--all-track-errors", "--schematic-parity"}
                                        : std::vector<std::string>{"sch", "erc", "--format", "json", "--severity-all"};
  args.insert(args.end(), {"--output", out.string(), design.string()});
  trelvo_test::run_kicad_cli(k.cli, args);
  const json report = json::parse(trelvo_test::read_file(out));
  fs::remove(out);
  std::map<std::string, std::size_t> counts;
  auto add = [&](const json& list, const char* missing) {
    if (!list.is_array()) return;
    for (const json& v : list) ++counts[v.contains("severity") ? v["severity"].get<std::string>() : missing];
  };
  add(report.value("violations", json()), "warning");
  add(report.value("unconnected_items", json()), "error");
  add(report.value("schematic_parity", json()), "error");
  for (const json& sheet : report.value("sheets", json::array())) add(sheet.value("violations", json()), "warning");
  return counts;
}

TEST_F(LintVerbs, CountsAreKicadsOwnAndTheVerdictFollowsTheSeverities) {
  struct Design {
    fs::path file;
    bool board;
  };
  const Design designs[] = {{tmp_ / "complex_hierarchy" / "complex_hierarchy.kicad_pcb", true},
                            {tmp_ / "complex_hierarchy" / "complex_hierarchy.kicad_sch", false},
                            {tmp_ / "royalblue54L_feather" / "RoyalBlue54L-Feather.kicad_pcb", true}};
  for (std::size_t s = 0; s < 2; ++s) {
    const LintKicad& k = kLintKicads[s];
    for (const Design& d : designs) {
      SCOPED_TRACE(std::string(k.name) + " " + d.file.filename().string());
      const json reply = call(s, d.board ? "kicad_lint_board" : "kicad_lint_schematic", {{"filePath", d.file.string()}});
      ASSERT_EQ(reply["success"], true) << reply.dump();
      std::map<std::string, std::size_t> counts = own_counts(k, d.file, d.board);
      const json& summary = reply["data"]["summary"];
      EXPECT_EQ(summary["errors"], counts["error"]);
      EXPECT_EQ(summary["warnings"], counts["warning"]);
      EXPECT_EQ(summary["info"], counts["info"]);
      std::size_t total = 0;
      for (const auto& [severity, n] : counts) total += n;
      EXPECT_EQ(summary["total"], total);
      const std::string hint = reply["_hint"];
      if (counts["error"] > 0) EXPECT_TRUE(hint.starts_with("\xE2\x9D\x8C")) << hint;
      else if (counts["warning"] > 0) EXPECT_TRUE(hint.starts_with("\xE2\x9A\xA0")) << hint;
      else EXPECT_TRUE(hint.starts_with("\xE2\x9C\x85")) << hint;
      EXPECT_TRUE(reply["data"]["fileFormat"]["fileVersion"].is_number());
    }
  }
  // KiCad 9 finds no error in complex_hierarchy's board (a server without
  // KiCad's footprint tables may warn about footprint links) and nothing in
  // its sheet; the feather board has errors.
  EXPECT_FALSE(call(1, "kicad_lint_board", {{"filePath", designs[0].file.string()}})["_hint"].get<std::string>().starts_with(
      "\xE2\x9D\x8C"));
  EXPECT_TRUE(call(1, "kicad_lint_schematic", {{"filePath", designs[1].file.string()}})["_hint"]
                  .get<std::string>()
                  .starts_with("\xE2\x9C\x85 ERC clean."));
  EXPECT_TRUE(call(1, "kicad_lint_board", {{"filePath", designs[2].file.string()}})["_hint"].get<std::string>().starts_with(
      "\xE2\x9D\x8C "));
}

TEST_F(LintVerbs, BadInputIsRefusedBeforeKicadRuns) {
  const fs::path text = tmp_ / "notes.kicad_pcb";
  trelvo_test::write_file(text, "hello\tworld, this is not a board\n");
  const fs::path sheet = tmp_ / "complex_hierarchy" / "complex_hierarchy.kicad_sch";
  struct Case {
    std::string verb;
    json args;
    std::string code, error;
    json actual;
  };
  const Case cases[] = {
      {"kicad_lint_board", json::object(), "missing_arg", "filePath is required", nullptr},
      {"kicad_lint_board", {{"filePath", (tmp_ / "missing.kicad_pcb").string()}}, "file_not_found",
       "file not found: " + (tmp_ / "missing.kicad_pcb").string(), nullptr},
      {"kicad_lint_board", {{"filePath", tmp_.string()}}, "file_not_found", "not a file: " + tmp_.string(), nullptr},
      {"kicad_lint_board", {{"filePath", "-x.kicad_pcb"}}, "file_not_found", "file not found: -x.kicad_pcb", nullptr},
      {"kicad_lint_board", {{"filePath", sheet.string()}}, "wrong_file_type", "", "kicad_sch"},
      {"kicad_lint_board", {{"boardPath", text.string()}}, "wrong_file_type",
       "file is not a kicad_pcb (first bytes: 'hello\\tworld, this is not a board\\n')", "non-kicad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call(1, c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    if (!c.error.empty()) EXPECT_EQ(reply["error"], c.error);
    if (!c.actual.is_null()) EXPECT_EQ(reply["actual"], c.actual);
    EXPECT_FALSE(reply.contains("_reportIssues"));
  }
}

}  // namespace
