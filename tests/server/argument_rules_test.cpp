// The rules every call's paths, flags and numbers pass, over real HTTP on
// one real server: a path is used as the very text that was checked (no NUL,
// white space around it trimmed, no ${VAR} the server cannot expand), only
// regular files are read or replaced, a flag that would change what is
// written is a JSON boolean, and a number out of its range is refused
// instead of turning silently into the default. The server stays up and
// answers after each refusal.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using ArgumentRules = SharedServerTest<>;

std::string with_nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

// Every file and folder under `dir`, as paths relative to it.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Refusal {
  const char* what;
  const char* verb;
  json args;
  const char* code;
  std::string error_part;  // a part of `error`
};

void expect_refusals(const std::vector<Refusal>& cases, const std::function<json(const char*, const json&)>& call) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump().substr(0, 800);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump().substr(0, 800);
    EXPECT_NE(reply.value("error", "").find(c.error_part), std::string::npos) << reply.dump().substr(0, 800);
    EXPECT_TRUE(reply["_hint"].is_string());
  }
}

TEST_F(ArgumentRules, PathsAreUsedAsTheTextThatWasChecked) {
  TempDir tmp("arg-paths-");
  const fs::path project = tmp.path / "p";
  copy_project(kDemos9 / "pic_programmer", project);
  const fs::path board = project / "pic_programmer.kicad_pcb", sheet = project / "pic_programmer.kicad_sch";
  const fs::path lib_dir = tmp.path / "lib";
  fs::create_directories(lib_dir);
  const json pins = json::array({{{"number", "1"}, {"name", "A"}}, {{"number", "2"}, {"name", "B"}}});
  const json outline = {{"rect", {0, 0, 30, 20}}};
  const std::vector<Refusal> cases = {
      {"a NUL after a sheet's name", "kicad_build_board",
       {{"pcbPath", with_nul(sheet.string(), ".kicad_pcb")}, {"outline", outline}, {"parts", json::array()}},
       "bad_args", "holds a NUL character"},
      {"a NUL in a new library's name", "kicad_create_symbol",
       {{"libraryPath", with_nul((lib_dir / "nul").string(), ".kicad_sym")}, {"name", "X"}, {"pins", pins}},
       "bad_args", "holds a NUL character"},
      // Inside an argument the verb takes (one it does not take is only listed as ignored).
      {"a NUL in a nested path", "kicad_add_symbol_art",
       {{"libraryPath", (lib_dir / "ok.kicad_sym").string()}, {"symbolName", "X"},
        {"artFrom", {{"libraryPath", with_nul("/tmp/a", ".kicad_sym")}, {"symbolName", "V"}}}},
       "bad_args", "holds a NUL character"},
      {"a KiCad variable the server does not expand", "kicad_panelize",
       {{"pcbPath", board.string()}, {"panelPath", "${KIPRJMOD}/p.kicad_pcb"}}, "bad_args", "holds a path variable"},
      {"a variable in the middle", "kicad_board_summary", {{"filePath", project.string() + "/${NAME}.kicad_pcb"}},
       "bad_args", "holds a path variable"},
      {"a relative path", "kicad_board_summary", {{"filePath", "p/board.kicad_pcb"}}, "bad_args",
       "must be an absolute path"},
  };
  const std::vector<std::string> before = tree_of(tmp.path);
  expect_refusals(cases, [](const char* verb, const json& args) { return call(verb, args); });
  EXPECT_EQ(tree_of(tmp.path), before) << "nothing was written";
  EXPECT_FALSE(fs::exists(lib_dir / "nul"));

  // White space around a path is trimmed before the path is judged, so the
  // library lands where the judged text says, never under a folder " ".
  const json made = call("kicad_create_symbol", {{"libraryPath", " " + (lib_dir / "Sp.kicad_sym").string() + " "},
                                                 {"name", "X"}, {"pins", pins}, {"dryRun", false}});
  EXPECT_EQ(made["success"], true) << made.dump().substr(0, 600);
  EXPECT_EQ(tree_of(lib_dir), std::vector<std::string>{"Sp.kicad_sym"});
  EXPECT_FALSE(fs::exists(fs::current_path() / " ")) << "nothing under the working folder";
  // A file URL is the path it names, never a folder "file:" under the working folder.
  const json by_url = call("kicad_create_symbol", {{"libraryPath", "file://" + (lib_dir / "Url.kicad_sym").string()},
                                                   {"name", "X"}, {"pins", pins}, {"dryRun", false}});
  EXPECT_EQ(by_url["success"], true) << by_url.dump().substr(0, 600);
  EXPECT_EQ(tree_of(lib_dir), (std::vector<std::string>{"Sp.kicad_sym", "Url.kicad_sym"}));
  EXPECT_FALSE(fs::exists(fs::current_path() / "file:")) << "nothing under the working folder";
  // The server is up and reads the board as it is.
  const json summary = call("kicad_board_summary", {{"filePath", board.string()}});
  EXPECT_EQ(summary["success"], true) << summary.dump().substr(0, 400);
}

// Links named like KiCad's files that lead to the kernel log, a device or a
// FIFO: each is refused unread, so no worker blocks on it, and a rules file
// reached through a link to a device node never replaces the node.
TEST_F(ArgumentRules, OnlyRegularFilesAreReadOrReplaced) {
  TempDir tmp("arg-kinds-");
  const fs::path project = tmp.path / "p";
  copy_project(kDemos9 / "pic_programmer", project);
  const fs::path board = project / "pic_programmer.kicad_pcb";
  const fs::path node = tmp.path / "node";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "mknod needs root";
  const fs::path fifo = tmp.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = [&](const char* name, const fs::path& to) {
    fs::create_symlink(to, tmp.path / name);
    return (tmp.path / name).string();
  };
  const json canary = json::parse(R"({"name":"canary","condition":"A.Reference == 'R1'",
      "constraints":[{"type":"courtyard_clearance","min":30}]})");
  const std::vector<Refusal> cases = {
      {"rules through a link to the kernel log", "kicad_custom_rules",
       {{"rulesPath", link("k.kicad_dru", "/proc/kmsg")}}, "rules_unreadable", "a kernel file of procfs"},
      {"a sheet through a link to the kernel log", "kicad_sch_components",
       {{"schPath", link("k.kicad_sch", "/proc/kmsg")}, {"filePath", (tmp.path / "k.kicad_sch").string()}}, "",
       "a kernel file of procfs"},
      {"a board through a link to the kernel log", "kicad_board_summary",
       {{"filePath", link("k.kicad_pcb", "/proc/kmsg")}}, "", "a kernel file of procfs"},
      {"a board through a link to a FIFO", "kicad_board_summary", {{"filePath", link("f.kicad_pcb", fifo)}}, "",
       "it is not a regular file (a FIFO)"},
      {"rules added through a link to a device", "kicad_custom_rules",
       {{"rulesPath", link("x.kicad_dru", node)}, {"add", canary}}, "rules_unreadable",
       "it is not a regular file (a character device)"},
  };
  // Six at once would have stopped every worker; the codes differ by verb,
  // the reason does not.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << reply.dump().substr(0, 800);
    if (*c.code) {
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump().substr(0, 800);
    }
    EXPECT_NE(reply.dump().find(c.error_part), std::string::npos) << reply.dump().substr(0, 800);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node survives";
  EXPECT_TRUE(fs::is_symlink(tmp.path / "x.kicad_dru"));

  // The same add on the project's own rules file is written, and kicad-cli
  // 10's DRC reads it (the canary rule fires).
  ASSERT_TRUE(fs::exists(kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  const json added = call("kicad_custom_rules", {{"filePath", board.string()}, {"add", canary}});
  ASSERT_EQ(added["success"], true) << added.dump(1);
  const fs::path report = tmp.path / "drc.json";
  const kplat::ChildRun run =
      run_kicad_cli(kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(read_file(report).find("(rule 'canary'"), std::string::npos) << "KiCad applied the written rule";
}

TEST_F(ArgumentRules, FlagsThatChangeWhatIsWrittenAreBooleans) {
  TempDir tmp("arg-flags-");
  const fs::path project = tmp.path / "p";
  copy_project(kDemos9 / "pic_programmer", project);
  const fs::path sheet = project / "pic_programmer.kicad_sch";
  const std::string before = read_file(sheet);
  const std::vector<Refusal> cases = {
      {"no-connect remove as a text", "kicad_sch_no_connect",
       {{"filePath", sheet.string()}, {"at", {10, 10}}, {"remove", "true"}}, "bad_args",
       "remove must be true or false (a JSON boolean), not \"true\""},
      {"junction remove as a number", "kicad_sch_junction",
       {{"filePath", sheet.string()}, {"at", {10, 10}}, {"remove", 1}}, "bad_args",
       "remove must be true or false (a JSON boolean), not 1"},
      {"junction remove as a text", "kicad_sch_junction",
       {{"filePath", sheet.string()}, {"at", {10, 10}}, {"remove", "false"}}, "bad_args", "not \"false\""},
      {"teardrops remove as a text", "kicad_teardrops", {{"remove", "true"}}, "bad_args",
       "remove must be true or false (a JSON boolean), not \"true\""},
  };
  expect_refusals(cases, [](const char* verb, const json& args) { return call(verb, args); });
  EXPECT_EQ(read_file(sheet), before) << "the sheet is as it was";
}

// A count a verb cannot use as given is brought into its range, or the
// default is used, and the reply names what was given and what was used.
TEST_F(ArgumentRules, CountsNotUsedAsGivenAreNamedInTheReply) {
  TempDir tmp("arg-numbers-");
  copy_project(kDemos9 / "simulation" / "rectifier", tmp.path / "sim");
  copy_project(kDemos9 / "ecc83", tmp.path / "amp");
  const fs::path sheet = tmp.path / "sim" / "rectifier.kicad_sch", board = tmp.path / "amp" / "ecc83-pp.kicad_pcb";
  const json sim = {{"schPath", sheet.string()}, {"analysis", {{"type", "op"}}}};
  const json panel = {{"pcbPath", board.string()}, {"dryRun", true}};
  const auto with = [](json args, const json& more) {
    args.update(more);
    return args;
  };
  struct Case {
    const char* what;
    const char* verb;
    json args;
    json adjusted;  // argument -> value used
  };
  const Case cases[] = {
      {"points -1, timeoutSec 0", "kicad_simulate", with(sim, {{"points", -1}, {"timeoutSec", 0}}),
       {{"points", 200}, {"timeoutSec", 5}}},
      {"points 10^9, timeoutSec 1e12", "kicad_simulate", with(sim, {{"points", 1000000000}, {"timeoutSec", 1e12}}),
       {{"points", 5000}, {"timeoutSec", 120}}},
      {"points \"NaN\"", "kicad_simulate", with(sim, {{"points", "NaN"}}), {{"points", 200}}},
      {"points as given", "kicad_simulate", with(sim, {{"points", 50}, {"timeoutSec", 60}}), json::object()},
      {"rows -1", "kicad_panelize", with(panel, {{"rows", -1}}), {{"rows", 1}}},
      {"rows \"NaN\", cols 1.5", "kicad_panelize", with(panel, {{"rows", "NaN"}, {"cols", 1.5}}),
       {{"rows", 1}, {"cols", 2}}},
      {"rows as given", "kicad_panelize", with(panel, {{"rows", 2}}), json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = call(c.verb, c.args);
    ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
    json used = json::object();
    for (const json& a : reply.value("argumentsAdjusted", json::array())) {
      used[a["argument"].get<std::string>()] = a["used"];
      EXPECT_EQ(a["given"], c.args[a["argument"].get<std::string>()]) << a.dump();
      EXPECT_TRUE(a["why"].is_string());
    }
    EXPECT_EQ(used, c.adjusted) << reply.value("argumentsAdjusted", json()).dump();
  }
  const json zero = call("kicad_panelize", with(panel, {{"cols", 0}}));
  EXPECT_EQ(zero["success"], false) << "a count the panel cannot take is refused, as before";
}

// What the road trims: path texts by name, at the top, in lists and nested
// records, and nothing else (a name, a 3D model's ${VAR} path).
TEST(ArgumentTrim, PathTextsAreTrimmedAndNothingElse) {
  // The paths a row declares are judged, and those inside lists by their names.
  static constexpr trelvo::ArgDecl kArgs[] = {trelvo::takes::path("filePath"), trelvo::takes::path("paths"),
                                              trelvo::takes::list("ops"), trelvo::takes::path("outputDir"),
                                              trelvo::takes::text("name"), trelvo::takes::path("libraryPath"),
                                              trelvo::takes::path("zipPath")};
  const trelvo::VerbSpec spec{.args = kArgs};
  struct Case {
    json args;
    json trimmed;  // null: nothing to trim
  };
  const Case cases[] = {
      {{{"filePath", " /a/b.kicad_pcb\n"}, {"name", " R1 "}}, {{"filePath", "/a/b.kicad_pcb"}, {"name", " R1 "}}},
      {{{"paths", {" /a", "/b ", 3}}}, {{"paths", {"/a", "/b", 3}}}},
      {{{"ops", {{{"libraryPath", "\t/l.kicad_sym"}, {"path", " ${KICAD9_3DMODEL_DIR}/x.step"}}}}},
       {{"ops", {{{"libraryPath", "/l.kicad_sym"}, {"path", " ${KICAD9_3DMODEL_DIR}/x.step"}}}}}},
      {{{"filePath", "/a/b.kicad_pcb"}, {"outputDir", "   "}}, nullptr},
      // A file URL stands for its path, which is what is judged and opened.
      {{{"libraryPath", "file:///abs/F.kicad_sym"}}, {{"libraryPath", "/abs/F.kicad_sym"}}},
      {{{"zipPath", " file://localhost/a%20b/p.zip"}}, {{"zipPath", "/a b/p.zip"}}},
      {{{"ops", {{{"libraryPath", "FILE:///l.kicad_sym"}}}}}, {{"ops", {{{"libraryPath", "/l.kicad_sym"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::optional<json> got = trelvo::trimmed_path_args(spec, c.args);
    EXPECT_EQ(got.value_or(json()), c.trimmed);
    EXPECT_EQ(trelvo::refuse_unsafe_args(spec, got.value_or(c.args)), std::nullopt);
  }
  // A URL whose path is relative is refused as any relative path is.
  const json relative = {{"libraryPath", "file://lib/F.kicad_sym"}};
  const std::optional<json> refused =
      trelvo::refuse_unsafe_args(spec, trelvo::trimmed_path_args(spec, relative).value_or(relative));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"], "libraryPath must be an absolute path, not \"lib/F.kicad_sym\"");
}

}  // namespace
}  // namespace trelvo_test
