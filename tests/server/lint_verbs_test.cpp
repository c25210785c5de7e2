// Board and schematic lint over real HTTP against the real server, with
// kicad-cli 10 (through the shim) and 9 on copies of KiCad's demos: the
// counts are kicad-cli's own, the verdict follows the severities, and bad
// input is refused before kicad-cli runs.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/format_upgrade.h"
#include "kicad-trelvo/catalog.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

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
      trelvo_test::copy_project(trelvo_test::kDemos9 / demo, tmp_ / demo);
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

// Severity counts of kicad-cli's own JSON report for the same check, and the
// types of its findings as KiCad gives them, every list's.
struct OwnReport {
  std::map<std::string, std::size_t> counts;
  std::multiset<std::string> types;
};

OwnReport own_report(const LintKicad& k, const fs::path& design, bool board) {
  const fs::path out = design.parent_path() / "own-report.json";
  std::vector<std::string> args = board ? std::vector<std::string>{"pcb", "drc", "--format", "json", "--severity-all",
                                                                   "--all-track-errors", "--schematic-parity"}
                                        : std::vector<std::string>{"sch", "erc", "--format", "json", "--severity-all"};
  args.insert(args.end(), {"--output", out.string(), design.string()});
  trelvo_test::run_kicad_cli(k.cli, args);
  const json report = json::parse(trelvo_test::read_file(out));
  fs::remove(out);
  OwnReport own;
  auto add = [&](const json& list, const char* missing) {
    if (!list.is_array()) return;
    for (const json& v : list) {
      ++own.counts[v.contains("severity") ? v["severity"].get<std::string>() : missing];
      own.types.insert(v.value("type", "?"));
    }
  };
  add(report.value("violations", json()), "warning");
  add(report.value("unconnected_items", json()), "error");
  add(report.value("schematic_parity", json()), "error");
  for (const json& sheet : report.value("sheets", json::array())) add(sheet.value("violations", json()), "warning");
  return own;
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
      OwnReport own = own_report(k, d.file, d.board);
      std::map<std::string, std::size_t>& counts = own.counts;
      // Each finding keeps KiCad's own type: complex_hierarchy's parity
      // findings are footprint_symbol_mismatch and the like, not the list's name.
      std::multiset<std::string> types;
      for (const json& v : reply["data"]["violations"]) types.insert(v.value("type", "?"));
      EXPECT_EQ(types, own.types);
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
      EXPECT_EQ(reply["data"]["fileFormat"]["formatAge"], "KiCad 9") << "KiCad 9's demos";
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
      {"kicad_lint_board", {{"filePath", "-x.kicad_pcb"}}, "bad_args", "filePath must be an absolute path, not \"-x.kicad_pcb\"", nullptr},
      {"kicad_lint_board", {{"filePath", sheet.string()}}, "wrong_file_type", "", "kicad_sch"},
      {"kicad_lint_board", {{"boardPath", text.string()}}, "wrong_file_type",
       "file is not a kicad_pcb (first bytes: 'hello\\tworld, this is not a board\\n')", "non-kicad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call(1, c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    if (!c.error.empty()) { EXPECT_EQ(reply["error"], c.error); }
    if (!c.actual.is_null()) { EXPECT_EQ(reply["actual"], c.actual); }
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
}

// A file that opens like a board or a sheet but that kicad-cli cannot load:
// no report, so no verdict, and the hint says how an old file is brought up
// to date.
TEST_F(LintVerbs, AFileKicadCannotLoadIsNoVerdict) {
  const fs::path board = tmp_ / "cut.kicad_pcb", sheet = tmp_ / "cut.kicad_sch";
  trelvo_test::write_file(board, "(kicad_pcb (version 2024");
  trelvo_test::write_file(sheet, "(kicad_sch (version 2024");
  struct Case {
    const char* verb;
    fs::path file;
    const char* error_start;
    const char* hint;
  };
  const Case cases[] = {
      {"kicad_lint_board", board, "kicad-cli exited ",
       "If exitCode is nonzero and stderr mentions 'older format', the file needs upgrading: `kicad-cli pcb upgrade` "
       "(or just opening it in KiCad and saving) does this. If schematic-parity failed because no matching .kicad_sch "
       "was found in the project dir, retry with schematicParity:false."},
      {"kicad_lint_schematic", sheet, "kicad-cli exited ",
       "If exitCode is nonzero and stderr mentions an older format, run `kicad-cli sch upgrade` (or open + save in "
       "eeschema)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const json reply = call(0, c.verb, {{"filePath", c.file.string()}});
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply["errorCode"], "cli_failed") << reply.dump();
    EXPECT_TRUE(reply.value("error", "").starts_with(c.error_start)) << reply.dump();
    EXPECT_NE(reply.value("error", "").find("wrote no report"), std::string::npos) << reply.dump();
    EXPECT_EQ(reply["_hint"], c.hint);
    // kicad_describe names the command this hint gives.
    const trelvo::VerbSpec* spec = trelvo::find_verb(c.verb);
    ASSERT_NE(spec, nullptr);
    EXPECT_NE(spec->hint.find(std::string(c.verb) == "kicad_lint_board" ? "kicad-cli pcb upgrade" : "kicad-cli sch upgrade"),
              std::string_view::npos)
        << spec->hint;
  }
}

// A KiCad 5 footprint and a KiCad 6 symbol library: both kicad-cli 9 and 10
// bring them to their own current format.
constexpr std::string_view kOldFootprint = R"((module R_Old (layer F.Cu) (tedit 5F68FEEE)
  (fp_text reference REF** (at 0 -1.5) (layer F.SilkS) (effects (font (size 1 1) (thickness 0.15))))
  (fp_text value R_Old (at 0 1.5) (layer F.Fab) (effects (font (size 1 1) (thickness 0.15))))
  (pad 1 smd rect (at -0.8 0) (size 0.8 0.9) (layers F.Cu F.Paste F.Mask))
  (pad 2 smd rect (at 0.8 0) (size 0.8 0.9) (layers F.Cu F.Paste F.Mask))
)
)";
constexpr std::string_view kOldSymbols = R"((kicad_symbol_lib (version 20211014) (generator kicad_symbol_editor)
  (symbol "R_Old" (pin_numbers hide) (in_bom yes) (on_board yes)
    (property "Reference" "R" (id 0) (at 0 2.54 0) (effects (font (size 1.27 1.27))))
    (property "Value" "R_Old" (id 1) (at 0 -2.54 0) (effects (font (size 1.27 1.27))))
    (symbol "R_Old_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54) (stroke (width 0.254) (type default) (color 0 0 0 0)) (fill (type none))))
    (symbol "R_Old_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27) (name "~" (effects (font (size 1.27 1.27)))) (number "1" (effects (font (size 1.27 1.27)))))
      (pin passive line (at 0 -3.81 90) (length 1.27) (name "~" (effects (font (size 1.27 1.27)))) (number "2" (effects (font (size 1.27 1.27))))))
  )
)
)";

std::string head_of(const fs::path& file) { return trelvo_test::read_file(file).substr(0, 40); }

// Old files of every kind come out in the running KiCad's format, each with
// the old bytes in its backup; KiCad 5's board then takes an ordinary edit.
TEST_F(LintVerbs, UpgradesRewriteOldFilesAndKeepTheOldBytes) {
  const fs::path dir = tmp_ / "upgrade";
  fs::create_directories(dir);
  struct Case {
    std::size_t server;
    std::string name;
    std::string text;
    std::string kind;  // given, or "" to infer
    std::string head;  // the rewritten file starts so
  };
  const std::string legacy = trelvo_test::read_file(trelvo_test::fixtures_dir() / "board_edit" / "legacy_kicad5.kicad_pcb");
  const std::string sheet = trelvo_test::read_file(trelvo_test::kDemos9 / "complex_hierarchy" / "ampli_ht.kicad_sch");
  const std::string demo_board = trelvo_test::read_file(trelvo_test::kDemos9 / "complex_hierarchy" / "complex_hierarchy.kicad_pcb");
  // Before: KiCad 5's board is linted (KiCad 10 still reads it) with the
  // upgrade verdict beside DRC's.
  trelvo_test::write_file(dir / "legacy.kicad_pcb", legacy);
  const json before = call(0, "kicad_lint_board", {{"filePath", (dir / "legacy.kicad_pcb").string()}, {"schematicParity", false}});
  ASSERT_EQ(before["success"], true) << before.dump();
  EXPECT_EQ(before["upgradeSuggested"], true);
  EXPECT_EQ(before["data"]["fileFormat"]["formatAge"], "pre-KiCad-7");
  EXPECT_NE(before["_hint"].get<std::string>().find(
                " UPGRADE: the file is in the pre-KiCad-7 format (version 20171130). Run kicad_format_upgrade"),
            std::string::npos)
      << before["_hint"];
  const Case cases[] = {
      {0, "legacy.kicad_pcb", legacy, "", "(kicad_pcb"},
      {0, "demo.kicad_pcb", demo_board, "", "(kicad_pcb"},
      {0, "ampli_ht.kicad_sch", sheet, " SCH ", "(kicad_sch"},
      {0, "old10.kicad_mod", std::string(kOldFootprint), "", "(footprint"},
      {1, "old9.kicad_mod", std::string(kOldFootprint), "", "(footprint"},
      {0, "old10.kicad_sym", std::string(kOldSymbols), "", "(kicad_symbol_lib"},
      {1, "old9.kicad_sym", std::string(kOldSymbols), "sym", "(kicad_symbol_lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    trelvo_test::write_file(file, c.text);
    json args = {{"filePath", file.string()}};
    if (!c.kind.empty()) args["kind"] = c.kind;
    const json reply = call(c.server, "kicad_format_upgrade", args);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["exitCode"], 0);
    EXPECT_EQ(reply["rewritten"], json::array({file.string()}));
    EXPECT_EQ(reply["backups"], json::array({file.string() + ".zelk-bak"}));
    EXPECT_EQ(trelvo_test::read_file(file.string() + ".zelk-bak"), c.text);
    const std::string now = trelvo_test::read_file(file);
    EXPECT_TRUE(now.starts_with(c.head)) << now.substr(0, 80);
    EXPECT_NE(now, c.text);
    EXPECT_TRUE(reply["_hint"].get<std::string>().starts_with("\xE2\x9C\x85")) << reply["_hint"];
  }
  // After: both boards load in KiCad 10 and are in its own format.
  for (const char* name : {"legacy.kicad_pcb", "demo.kicad_pcb"}) {
    const json after = call(0, "kicad_lint_board", {{"filePath", (dir / name).string()}, {"schematicParity", false}});
    ASSERT_EQ(after["success"], true) << after.dump();
    EXPECT_EQ(after["data"]["fileFormat"]["formatAge"], "KiCad 10") << name;
    EXPECT_FALSE(after.contains("upgradeSuggested")) << name;
  }
  const json edited = call(0, "kicad_edit_footprint", {{"filePath", (dir / "legacy.kicad_pcb").string()}, {"ref", "R1"},
                                                       {"value", "4k7"}});
  EXPECT_EQ(edited["success"], true) << edited.dump();
  EXPECT_NE(trelvo_test::read_file(dir / "legacy.kicad_pcb").find("\"4k7\""), std::string::npos);

  // A footprint folder: each file's backup lands in one folder beside it.
  const fs::path pretty = dir / "Old.pretty";
  fs::create_directories(pretty);
  trelvo_test::write_file(pretty / "A.kicad_mod", kOldFootprint);
  trelvo_test::write_file(pretty / "B.kicad_mod", kOldFootprint);
  const json folder = call(1, "kicad_format_upgrade", {{"filePath", pretty.string() + "/"}});
  ASSERT_EQ(folder["success"], true) << folder.dump();
  EXPECT_EQ(folder["kind"], "fp");
  EXPECT_EQ(folder["rewritten"].size(), 2u) << folder.dump();
  for (const char* name : {"A.kicad_mod", "B.kicad_mod"}) {
    EXPECT_EQ(trelvo_test::read_file(dir / "Old.pretty.zelk-bak" / name), kOldFootprint);
    EXPECT_TRUE(head_of(pretty / name).starts_with("(footprint")) << name;
  }
}

// Nothing is touched when the KiCad at hand cannot do it, when kicad-cli
// refuses the file, or when the request itself is wrong.
TEST_F(LintVerbs, UpgradeRefusalsLeaveEveryFileAsItWas) {
  const fs::path dir = tmp_ / "upgrade-refused";
  fs::create_directories(dir / "nested" / "inner");
  const fs::path board = dir / "b.kicad_pcb";
  fs::copy_file(tmp_ / "complex_hierarchy" / "complex_hierarchy.kicad_pcb", board);
  // A library cut off in the middle: kicad-cli refuses to load it.
  const fs::path newer = dir / "cut.kicad_sym";
  trelvo_test::write_file(newer, std::string(kOldSymbols).substr(0, 300));
  trelvo_test::write_file(dir / "nested" / "inner" / "x.kicad_mod", kOldFootprint);
  trelvo_test::write_file(dir / "p.kicad_pro", "{}\n");
  // Not a board at all behind a board's name: kicad-cli 10 crashes on it.
  const fs::path garbage = dir / "garbage.kicad_pcb";
  trelvo_test::write_file(garbage, "hello\n");
  struct Case {
    std::size_t server;
    json args;
    std::string code;
  };
  const Case cases[] = {
      {1, {{"filePath", board.string()}}, "not_supported"},
      {1, {{"filePath", newer.string()}}, "upgrade_failed"},
      {0, {{"filePath", newer.string()}}, "upgrade_failed"},
      {0, json::object(), "missing_arg"},
      {0, {{"filePath", (dir / "missing.kicad_pcb").string()}}, "file_not_found"},
      {0, {{"filePath", "-x.kicad_pcb"}}, "bad_args"},
      {0, {{"filePath", board.string()}, {"kind", "board"}}, "bad_kind"},
      {0, {{"filePath", (dir / "p.kicad_pro").string()}}, "bad_kind"},
      {0, {{"filePath", (dir / "nested").string()}}, "bad_kind"},
  };
  const std::string board_before = trelvo_test::read_file(board);
  const std::string newer_before = trelvo_test::read_file(newer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = call(c.server, "kicad_format_upgrade", c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    if (c.code == "upgrade_failed") {
      EXPECT_NE(reply.value("exitCode", 0), 0);
      EXPECT_FALSE(reply.value("stderr", "").empty());
    }
  }
  EXPECT_EQ(trelvo_test::read_file(board), board_before);
  EXPECT_EQ(trelvo_test::read_file(newer), newer_before);
  // kicad-cli ran and crashed: the reply says so, never that it could not start.
  const json crashed = call(0, "kicad_format_upgrade", {{"filePath", garbage.string()}});
  EXPECT_EQ(crashed.value("errorCode", ""), "cli_failed") << crashed.dump();
  EXPECT_EQ(crashed.value("_hint", "").find("could not be started"), std::string::npos) << crashed.dump();
  EXPECT_NE(crashed.value("_hint", "").find("ended without an exit code"), std::string::npos) << crashed.dump();
  EXPECT_EQ(trelvo_test::read_file(garbage), "hello\n");
  EXPECT_FALSE(fs::exists(garbage.string() + ".zelk-bak"));
  EXPECT_FALSE(fs::exists(board.string() + ".zelk-bak"));
  EXPECT_FALSE(fs::exists(newer.string() + ".zelk-bak"));  // made before the run, removed as unchanged
}

TEST(UpgradeKinds, NamedAndInferredKinds) {
  const trelvo_test::TempDir dir("zelk-upgrade-kinds-");
  const fs::path root = dir.path;
  fs::create_directories(root / "LIB.PRETTY");
  fs::create_directories(root / "mixed");
  fs::create_directories(root / "syms");
  fs::create_directories(root / "deep" / "inner");
  for (const fs::path& f : {root / "mixed" / "a.kicad_mod", root / "mixed" / "b.kicad_sym", root / "syms" / "s.kicad_sym",
                            root / "deep" / "inner" / "d.kicad_mod", root / "x.kicad_pcb", root / "x.KICAD_PCB",
                            root / "x.kicad_pro"})
    trelvo_test::write_file(f, "(x)\n");
  using K = kcore::UpgradeKind;
  const std::pair<fs::path, std::optional<K>> inferred[] = {
      {root / "x.kicad_pcb", K::Pcb}, {root / "x.KICAD_PCB", std::nullopt}, {root / "x.kicad_pro", std::nullopt},
      {root / "LIB.PRETTY", K::Fp},   {root / "mixed", K::Fp},              {root / "syms", K::Sym},
      {root / "deep", std::nullopt},  {root / "nothing-here", std::nullopt}};
  for (const auto& [path, kind] : inferred) EXPECT_EQ(kcore::infer_upgrade_kind(path), kind) << path;
  EXPECT_EQ(kcore::upgrade_kind_named(" PCB "), K::Pcb);
  EXPECT_EQ(kcore::upgrade_kind_named("Fp"), K::Fp);
  EXPECT_EQ(kcore::upgrade_kind_named("board"), std::nullopt);
}

}  // namespace
