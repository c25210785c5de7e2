// DRC of a candidate board: the delta rules on summaries we write ourselves,
// and real kicad-cli 10 runs on a copy of a demo board.
#include "kicad-core/ipc/drc_check.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "tests/support/live_editor.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"
#include "tests/support/files.h"

using nlohmann::json;
namespace ipc = kcore::ipc;
namespace fs = std::filesystem;

namespace {

json violation(const std::string& type, const std::string& severity, double x, double y) {
  return {{"type", type},
          {"severity", severity},
          {"description", type + " here"},
          {"items", json::array({{{"pos", {{"x", x}, {"y", y}}}, {"uuid", "a"}}})}};
}

json summary_of(const json& violations) { return ipc::drc_summary_of_report({{"violations", violations}}); }

std::vector<fs::path> snapshot_folders() {
  std::vector<fs::path> out;
  const std::string prefix = "zelk-routing-drc-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(DrcDelta, OnlyNewErrorsCountAndPositionsAreIdentity) {
  const json a = violation("clearance", "error", 1, 2);
  const json moved = violation("clearance", "error", 1, 3);
  const json warning = violation("silk_overlap", "warning", 5, 5);
  struct Case {
    json baseline, candidate;
    std::size_t added;
    const char* why;
  };
  const Case cases[] = {
      {json::array({a, a}), json::array({a, a, a}), 1, "two identical errors before, three after"},
      {json::array({a}), json::array({moved}), 1, "a moved error is a new error"},
      {json::array({a}), json::array({a}), 0, "the same error stays"},
      {json::array(), json::array({warning}), 0, "warnings never enter the delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = ipc::drc_delta(summary_of(c.baseline), summary_of(c.candidate));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), c.added);
  }
  EXPECT_FALSE(summary_of(json::array({warning}))["clean"]);
  EXPECT_TRUE(summary_of(json::array())["clean"]);
}

TEST(DrcDelta, PossiblyTruncatedTypesStopTheCertificate) {
  auto many = [](const std::string& type, int n) {
    json v = json::array();
    for (int i = 0; i < n; ++i) v.push_back(violation(type, "error", i, 0));
    return v;
  };
  EXPECT_EQ(summary_of(many("silk_overlap", 200))["possiblyTruncatedViolationTypes"], json({"silk_overlap"}));
  EXPECT_EQ(summary_of(many("clearance", 200))["violationReportMayBeTruncated"], false);
  EXPECT_EQ(summary_of(many("clearance", 499))["possiblyTruncatedViolationTypes"], json({"clearance"}));
  auto d = ipc::drc_delta(summary_of(json::array()), summary_of(many("clearance", 499)));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, "drc_incomplete");
  EXPECT_EQ(d.error().message,
            "DRC lists of error types may be capped (clearance); cannot certify the error delta. No live copper was "
            "changed");
  json unnamed = summary_of(json::array());
  unnamed["violationReportMayBeTruncated"] = true;
  unnamed.erase("possiblyTruncatedViolationTypes");
  d = ipc::drc_delta(unnamed, summary_of(json::array()));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().detail_or_empty()["cappedErrorTypes"], json({"(unnamed)"}));
  EXPECT_TRUE(ipc::names_text_size(
      json::array({violation("clearance", "error", 0, 0), violation("text_height", "error", 0, 0)})));
  EXPECT_FALSE(ipc::names_text_size(json::array({violation("clearance", "error", 0, 0)})));
  std::size_t pos = 0;
  const json list = json::array({json{{"type", 3}}, violation("clearance", "error", 0, 0)});
  EXPECT_EQ(ipc::first_type_text(list, pos), std::optional<std::string>("clearance"));
  EXPECT_EQ(ipc::first_type_text(list, pos), std::nullopt);
}

TEST(DrcOnSnapshot, KicadCliFindsTheErrorsACandidateAdds) {
  const fs::path cli = "/var/cache/kicad-trelvo/bin/kicad-cli";
  ASSERT_TRUE(fs::exists(cli)) << "kicad-cli 10 is missing: run scripts/install-deps.sh";
  const fs::path demo = trelvo_test::demos_dir(trelvo_test::KicadPeer::Kicad10) / "ecc83";
  ASSERT_TRUE(fs::exists(demo)) << "KiCad 10 demos are missing: run scripts/install-deps.sh";
  const fs::path dir = trelvo_test::make_temp_dir();
  trelvo_test::copy_project(demo, dir / "ecc83");
  const fs::path board = dir / "ecc83" / "ecc83-pp.kicad_pcb";
  std::ifstream in(board, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();

  auto missing = ipc::drc_on_snapshot(std::nullopt, board.string(), text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "drc_unavailable");

  auto baseline = ipc::drc_on_snapshot(cli, board.string(), text);
  ASSERT_TRUE(baseline) << baseline.error().code << ": " << baseline.error().message;
  EXPECT_EQ((*baseline)["source"], "live-editor-snapshot");
  // The same revision under the same rules is not checked twice; an edit of
  // the rules beside the board is a check of its own.
  {
    const std::uint64_t runs = ipc::drc_snapshot_runs();
    auto again = ipc::drc_on_snapshot(cli, board.string(), text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *baseline);
    EXPECT_EQ(ipc::drc_snapshot_runs(), runs) << "an unchanged revision's check is reused";
    const fs::path pro = dir / "ecc83" / "ecc83-pp.kicad_pro";
    const std::string rules = trelvo_test::read_file(pro);
    trelvo_test::write_file(pro, rules + "\n");
    ASSERT_TRUE(ipc::drc_on_snapshot(cli, board.string(), text));
    EXPECT_EQ(ipc::drc_snapshot_runs(), runs + 1) << "new rules, a new check";
    trelvo_test::write_file(pro, rules);
  }
  EXPECT_EQ((*baseline)["projectRulesCopied"][0], (dir / "ecc83" / "ecc83-pp.kicad_pro").string());
  EXPECT_NE((*baseline)["summary"]["kicadVersion"].get<std::string>().find("10.0"), std::string::npos);

  // A via with a drill KiCad cannot make and a hair-thin track.
  const std::string bad =
      "\t(via (at 120 120) (size 0.3) (drill 0.05) (layers \"F.Cu\" \"B.Cu\") (net 1)"
      " (uuid \"7b6a3c1e-1111-4222-8333-444455556667\"))\n"
      "\t(segment (start 120 120) (end 125 120) (width 0.01) (layer \"B.Cu\") (net 1)"
      " (uuid \"7b6a3c1e-1111-4222-8333-444455556666\"))\n";
  std::string candidate = text;
  candidate.insert(candidate.rfind(')'), bad);
  auto after = ipc::drc_on_snapshot(cli, board.string(), candidate);
  ASSERT_TRUE(after) << after.error().message;
  auto added = ipc::drc_delta(*baseline, *after);
  ASSERT_TRUE(added);
  std::set<std::string> types;
  for (const json& v : *added) types.insert(v["type"].get<std::string>());
  EXPECT_TRUE(types.contains("track_width")) << added->dump();
  EXPECT_TRUE(types.contains("drill_out_of_range")) << added->dump();
  auto none = ipc::drc_delta(*baseline, *baseline);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Not a board: kicad-cli's own words, and the folder is gone anyway.
  auto broken = ipc::drc_on_snapshot(cli, board.string(), "(kicad_pcb (version");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "drc_failed");
  EXPECT_TRUE(broken.error().detail_or_empty().contains("cliExitCode"));
  EXPECT_TRUE(snapshot_folders().empty());
  fs::remove_all(dir);
}

TEST(DrcOnSnapshot, ProjectRulesAndLibraryTablesTravelWithTheCandidate) {
  // A stand-in kicad-cli that keeps what it was given: the snapshot folder
  // itself is private and gone once the check ends.
  const fs::path dir = trelvo_test::make_temp_dir();
  const fs::path project = dir / "my project";
  fs::create_directories(project);
  std::ofstream(project / "b.kicad_pro") << "{}";
  // A library inside the project in each spelling of KIPRJMOD, and one beside it.
  std::ofstream(project / "fp-lib-table")
      << "(fp_lib_table\n  (lib (name \"mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/libs/mine.pretty\"))\n"
         "  (lib (name \"old\")(type \"KiCad\")(uri \"$(KIPRJMOD)/old.pretty\"))\n"
         "  (lib (name \"shared\")(type \"KiCad\")(uri \"${KIPRJMOD}/../shared.pretty\"))\n)\n";
  fs::create_directories(project / "libs" / "mine.pretty");
  std::ofstream(project / "libs" / "mine.pretty" / "R.kicad_mod") << "(footprint \"R\")\n";
  const fs::path kept = dir / "kept";
  const fs::path cli = dir / "kicad-cli";
  // The report follows --output and the board comes last (a board without
  // zones is checked without --refill-zones).
  std::ofstream(cli) << "#!/bin/sh\n"
                        "prev=; for a in \"$@\"; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                        "mkdir -p '" << kept.string() << "'\n"
                        "cp -r \"$(dirname \"$prev\")\"/. '" << kept.string() << "'/\n"
                        "ls -ld \"$(dirname \"$prev\")\" > '" << (dir / "mode").string() << "'\n"
                        "printf '{\"violations\":[{\"type\":\"clearance\",\"severity\":\"error\"}],"
                        "\"unconnected_items\":[]}' > \"$out\"\n";
  fs::permissions(cli, fs::perms::owner_all);
  const std::string board = (project / "b.kicad_pcb").string();
  auto r = ipc::drc_on_snapshot(cli, board, "(kicad_pcb)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["projectRulesCopied"], json({(project / "b.kicad_pro").string(), (project / "fp-lib-table").string()}));
  EXPECT_EQ((*r)["errors"], 1);
  EXPECT_EQ((*r)["clean"], false);
  std::ifstream table(kept / "fp-lib-table");
  std::stringstream s;
  s << table.rdbuf();
  // The project's own libraries travel with the snapshot, so a kicad-cli
  // that cannot reach the project folder still reads them; one that leaves
  // the project is named by its place.
  EXPECT_NE(s.str().find("\"${KIPRJMOD}/libs/mine.pretty\""), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("\"$(KIPRJMOD)/old.pretty\""), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("\"" + project.string() + "/../shared.pretty\""), std::string::npos) << s.str();
  EXPECT_EQ(trelvo_test::read_file(kept / "libs" / "mine.pretty" / "R.kicad_mod"), "(footprint \"R\")\n");
  EXPECT_TRUE(fs::exists(kept / "b.kicad_pro"));
  EXPECT_TRUE(fs::exists(kept / "b.kicad_pcb"));
  std::ifstream mode(dir / "mode");
  std::string perms;
  mode >> perms;
  EXPECT_EQ(perms, "drwx------");
  EXPECT_TRUE(snapshot_folders().empty());
  fs::remove_all(dir);
}

// A check is reused only while every input it read stands: the board's text,
// the project's rules, its library tables and the libraries its footprints
// name, KiCad's global table, and the kicad-cli with the KiCad behind it
// (a wrapper whose file stays the same when that KiCad is upgraded).
TEST(DrcOnSnapshot, AChangeOfAnyInputItReadRunsTheCheckAgain) {
  trelvo_test::TempDir dir("zelk-drc-inputs-");
  trelvo_test::ScopedEnv env;
  env.set("HOME", (dir.path / "home").string()).set("XDG_CONFIG_HOME", (dir.path / "config").string());
  const fs::path project = dir.path / "project";
  fs::create_directories(project / "mine.pretty");
  trelvo_test::write_file(project / "b.kicad_pro", "{}");
  trelvo_test::write_file(project / "fp-lib-table",
                          "(fp_lib_table\n  (lib (name \"mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/mine.pretty\"))\n)\n");
  trelvo_test::write_file(project / "mine.pretty" / "R.kicad_mod", "(footprint \"R\")\n");
  const fs::path global = dir.path / "config" / "kicad" / "10.0" / "fp-lib-table";
  fs::create_directories(global.parent_path());
  trelvo_test::write_file(global, "(fp_lib_table\n)\n");
  const fs::path version = dir.path / "version";
  trelvo_test::write_file(version, "10.0.6\n");
  // A wrapper like KiCad 10's shim: the version it prints is the KiCad behind it.
  const fs::path cli = dir.path / "bin" / "kicad-cli";
  fs::create_directories(cli.parent_path());
  trelvo_test::write_file(cli, "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                               "[ \"$1\" = version ] && { cat '" + version.string() + "'; exit 0; }\n"
                               "prev=; for a in \"$@\"; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                               "printf '{\"violations\":[],\"unconnected_items\":[]}' > \"$out\"\n");
  fs::permissions(cli, fs::perms::owner_all);
  const std::string board = (project / "b.kicad_pcb").string();
  const std::string text = "(kicad_pcb\n\t(footprint \"mine:R\" (layer \"F.Cu\"))\n)\n";
  struct Row {
    const char* why;
    std::function<void()> change;
    bool runs;
  };
  const Row rows[] = {
      {"the first check", nullptr, true},
      {"nothing changed", nullptr, false},
      {"the project's rules", [&] { trelvo_test::write_file(project / "b.kicad_pro", "{ }"); }, true},
      {"a footprint of the library the board names",
       [&] { trelvo_test::write_file(project / "mine.pretty" / "R.kicad_mod", "(footprint \"R\" (attr smd))\n"); },
       true},
      {"a library no footprint names", [&] { fs::create_directories(project / "other.pretty"); }, false},
      {"KiCad's global footprint table",
       [&] { trelvo_test::write_file(global, "(fp_lib_table\n  (lib (name \"x\")(type \"KiCad\")(uri \"/x\"))\n)\n"); },
       true},
      {"the KiCad behind the same kicad-cli upgraded",
       [&] {
         trelvo_test::write_file(version, "10.0.7\n");
         kcore::refresh_kicad_install_cache();  // what a verb that checks KiCad again does
       },
       true},
      {"unchanged since", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.change) row.change();
    const std::uint64_t runs = ipc::drc_snapshot_runs();
    auto checked = ipc::drc_on_snapshot(cli, board, text);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(ipc::drc_snapshot_runs() - runs, row.runs ? 1u : 0u);
  }
  EXPECT_EQ(kcore::cached_cli_version(cli), "10.0.7");
}

// Two checks of a board before and after an edit run side by side, and a
// check asked for while the same one runs waits for it instead of running
// again; a failed baseline is the answer before a failed candidate.
TEST(DrcOnSnapshot, ChecksRunSideBySideAndTheSameCheckAtOnceRunsOnce) {
  trelvo_test::TempDir dir("zelk-drc-beside-");
  const fs::path cli = dir.path / "kicad-cli";
  // Half a second a check, and no report for a board that says BROKEN.
  trelvo_test::write_file(cli, "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                               "[ \"$1\" = version ] && { echo 10.0.6; exit 0; }\n"
                               "prev=; for a in \"$@\"; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                               "sleep 0.5\ngrep -q BROKEN \"$prev\" && { echo \"no board: $(head -n1 \"$prev\")\" >&2; exit 3; }\n"
                               "printf '{\"violations\":[],\"unconnected_items\":[]}' > \"$out\"\n");
  fs::permissions(cli, fs::perms::owner_all);
  const std::string board = (dir.path / "b.kicad_pcb").string();
  const std::string before = "(kicad_pcb (version 1))\n", after = "(kicad_pcb (version 2))\n";

  std::uint64_t runs = ipc::drc_snapshot_runs();
  auto both = ipc::drc_before_after(cli, board, before, after);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(ipc::drc_snapshot_runs() - runs, 2u);

  const std::string fresh = "(kicad_pcb (version 3))\n";
  runs = ipc::drc_snapshot_runs();
  std::thread other([&] { EXPECT_TRUE(ipc::drc_on_snapshot(cli, board, fresh)); });
  EXPECT_TRUE(ipc::drc_on_snapshot(cli, board, fresh));
  other.join();
  EXPECT_EQ(ipc::drc_snapshot_runs() - runs, 1u) << "the second asker waited for the first one's check";

  auto failed = ipc::drc_before_after(cli, board, "(kicad_pcb BROKEN 1)\n", "(kicad_pcb BROKEN 2)\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "drc_failed");
  EXPECT_EQ(failed.error().message, "no board: (kicad_pcb BROKEN 1)") << "the baseline's failure";
}

// Only KiCad 10's kicad-cli can refill zones; KiCad 9's runs the same check on
// the zones as last filled instead of failing on the switch.
TEST(DrcOnSnapshot, ZonesAreRefilledOnlyWhereTheKicadCliCan) {
  struct Case {
    fs::path cli;
    trelvo_test::KicadPeer peer;
    bool refilled;
  };
  for (const Case& c : {Case{"/var/cache/kicad-trelvo/bin/kicad-cli", trelvo_test::KicadPeer::Kicad10, true},
                        Case{"/usr/bin/kicad-cli", trelvo_test::KicadPeer::Kicad9, false}}) {
    SCOPED_TRACE(c.cli.string());
    ASSERT_TRUE(fs::exists(c.cli)) << "run scripts/install-deps.sh";
    const fs::path board = trelvo_test::demos_dir(c.peer) / "ecc83" / "ecc83-pp.kicad_pcb";
    std::ifstream in(board, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    ASSERT_NE(s.str().find("(zone"), std::string::npos);
    auto checked = ipc::drc_on_snapshot(c.cli, board.string(), s.str());
    ASSERT_TRUE(checked) << checked.error().code << ": " << checked.error().message;
    EXPECT_EQ((*checked)["zonesRefilled"], c.refilled);
    EXPECT_EQ(checked->value("refillSkipped", false), !c.refilled);
  }
}
