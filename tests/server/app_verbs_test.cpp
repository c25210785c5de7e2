// The app family in KiCad's own Python: caller scripts, snippets on a board,
// their time limits, and the licence report.
#include "kicad-core/kicad_env/kicad_python.h"

#include <optional>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// KiCad 9 natively (its python3 imports pcbnew); no KiCad 10 shim, which has
// no Python beside it.
class KicadPythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/kicad-cli")) FAIL() << "KiCad 9 is needed: run scripts/install-deps.sh";
    tmp_ = trelvo_test::make_temp_dir("zelk-py-");
    env_.emplace();
    env_->set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin").set("ZELK_BRIDGE_TOKEN", "tok-123");
    (void)kcore::refresh_kicad_install_cache();
  }
  void TearDown() override {
    fs::remove_all(tmp_);
    env_.reset();
    (void)kcore::refresh_kicad_install_cache();
  }
  fs::path tmp_;
  std::optional<trelvo_test::ScopedEnv> env_;
};

json app(std::string_view verb, const json& args) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

json eval_reply(const json& args) { return app("kicad_eval", args); }
json run_script_reply(const json& args) { return app("kicad_run_script", args); }

}  // namespace

TEST(KicadPythonText, KeepsTheLastCharactersAndDropsImageHandlerNoise) {
  EXPECT_EQ(kcore::keep_last_chars(std::string(25000, 'x')).size(), 20000u);
  EXPECT_EQ(kcore::keep_last_chars("h\xC3\xA9llo", 4), "\xC3\xA9llo");
  EXPECT_EQ(kcore::keep_last_chars("short"), "short");
  // Lines joined with line feeds: a final line end does not survive.
  EXPECT_EQ(kcore::clean_python_stderr("a\r\n12:00 Adding duplicate image handler for x\nb\n"), "a\nb");
  EXPECT_EQ(kcore::clean_python_stderr("a\n\nb"), "a\n\nb");
  EXPECT_EQ(kcore::clean_python_stderr("\n"), "");
  struct Case {
    json args;
    std::uint64_t seconds;
  };
  const Case cases[] = {{{{"timeoutSec", 0}}, 1}, {{{"timeoutSec", 1000}}, 290}, {{{"timeoutSec", "5"}}, 60},
                        {{{"timeoutSec", 7}}, 7},  {json::object(), 60}};
  for (const Case& c : cases) EXPECT_EQ(trelvo::script_timeout_arg(c.args, 60), c.seconds) << c.args.dump();
}

TEST_F(KicadPythonTest, EvalRunsSnippetsOnABoardInKicadsPython) {
  fs::copy_file("/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb", tmp_ / "b.kicad_pcb");
  json r = eval_reply({{"code", "print('hi @@ZELK_RESULT@@ early')\nresult = len(board.GetFootprints())"},
                              {"filePath", (tmp_ / "b.kicad_pcb").string()}});
  ASSERT_EQ(r["success"], true) << r.dump();
  // The first marker splits: the snippet's own print wins, and what follows is not JSON.
  EXPECT_EQ(r["stdout"], "hi ");
  EXPECT_EQ(r["result"], nullptr);

  r = eval_reply({{"code", "import os\nresult = {'n': len(board.GetFootprints()) if board else None, "
                                  "'cwd': os.getcwd(), 'tok': os.environ.get('ZELK_BRIDGE_TOKEN'), 's': str({1, 2})}"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["result"]["n"], nullptr);
  EXPECT_EQ(r["result"]["tok"], nullptr);  // no token reaches caller code
  const std::string cwd = r["result"]["cwd"];
  EXPECT_NE(cwd.find("zelk-kicad-eval-"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd));  // removed after the run

  r = eval_reply({{"code", "result = {1, 2}"}});
  EXPECT_EQ(r["result"], "{1, 2}");
  r = eval_reply({{"code", "raise ValueError('boom')"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["errorCode"], "eval_failed");
  EXPECT_NE(r["stderr"].get<std::string>().find("ValueError: boom"), std::string::npos);
  EXPECT_EQ(eval_reply({{"code", "  "}})["errorCode"], "missing_arg");
  EXPECT_EQ(eval_reply({{"code", "x=1"}, {"filePath", "/nope.kicad_pcb"}})["errorCode"], "file_not_found");
}

// Caller code runs where its files are: a script in its own folder, a snippet
// in its board's folder (a file it writes by a relative name lands beside the
// board), a snippet without a board in its private run folder.
TEST_F(KicadPythonTest, ScriptsRunInTheFolderOfTheirFileOrBoard) {
  fs::create_directories(tmp_ / "scripts");
  std::ofstream(tmp_ / "scripts" / "where.py") << "import os\nprint(os.getcwd())\n";
  fs::create_directories(tmp_ / "board");
  fs::copy_file("/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb", tmp_ / "board" / "b.kicad_pcb");
  const std::string here = "import os\nresult = os.getcwd()\nopen('note.txt', 'w').write('x')";
  struct Case {
    const char* verb;
    json args;
    std::string folder;  // empty: the private run folder
  };
  const Case cases[] = {
      {"kicad_run_script", {{"script", (tmp_ / "scripts" / "where.py").string()}},
       fs::canonical(tmp_ / "scripts").string()},
      {"kicad_eval", {{"code", here}, {"filePath", (tmp_ / "board" / "b.kicad_pcb").string()}},
       fs::canonical(tmp_ / "board").string()},
      {"kicad_eval", {{"code", here}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json r = app(c.verb, c.args);
    ASSERT_EQ(r["success"], true) << r.dump();
    const std::string cwd = std::string(c.verb) == "kicad_eval" ? r["result"].get<std::string>()
                                                                 : kcore::trim_ws(r["stdout"].get<std::string>());
    if (c.folder.empty()) {
      EXPECT_NE(cwd.find("zelk-kicad-eval-"), std::string::npos) << cwd;
      EXPECT_FALSE(fs::exists(cwd));
    } else {
      EXPECT_EQ(cwd, c.folder);
    }
  }
  EXPECT_TRUE(fs::exists(tmp_ / "board" / "note.txt"));
}

// The script verbs' refusals and failure texts, word for word.
TEST_F(KicadPythonTest, ScriptRepliesAreWordedAsWritten) {
  fs::copy_file("/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb", tmp_ / "b.kicad_pcb");
  const std::string board = (tmp_ / "b.kicad_pcb").string();
  struct Case {
    const char* verb;
    json args;
    const char* code;
    std::string error;  // empty: the reply has no error text
    const char* hint;
    const char* output;  // null: not checked
  };
  const Case cases[] = {
      {"kicad_eval", {{"code", " "}}, "missing_arg", "code is required",
       "Python, e.g. \"result = len(board.GetFootprints())\".", nullptr},
      {"kicad_eval", {{"code", "x=1"}, {"filePath", "/nope/b.kicad_pcb"}}, "file_not_found",
       "/nope/b.kicad_pcb does not exist", "Use the desktop's absolute path of the .kicad_pcb.", nullptr},
      {"kicad_eval", {{"code", "raise ValueError('boom')"}}, "eval_failed", "",
       "stderr has Python's traceback; board is null when no filePath was given.", "the snippet raised: see stderr"},
      // The same hint with a board: it says when board is null, not that it is.
      {"kicad_eval", {{"code", "raise ValueError('boom')"}, {"filePath", board}}, "eval_failed", "",
       "stderr has Python's traceback; board is null when no filePath was given.", "the snippet raised: see stderr"},
      {"kicad_run_script", json::object(), "missing_arg", "script is required",
       "The .py file to run (an absolute path on this machine).", nullptr},
      {"kicad_run_script", {{"script", "/nope/s.py"}}, "file_not_found", "/nope/s.py does not exist",
       "Use the desktop's absolute path; send_files puts a script there.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json r = app(c.verb, c.args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorCode"], c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
    EXPECT_EQ(r["_hint"], c.hint);
    if (c.output) {
      EXPECT_EQ(r["output"], c.output);
    }
  }
}

TEST_F(KicadPythonTest, ScriptsRunWithArgumentsAndTheirTimeLimit) {
  std::ofstream(tmp_ / "s.py") << "import sys\nprint(sys.argv[1:])\nprint('x' * 25000)\n";
  json r = run_script_reply({{"script", (tmp_ / "s.py").string()}, {"args", {"a b", 3, {{"k", 1}}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 20000u);
  EXPECT_EQ(r["python"], "/usr/bin/python3");
  std::ofstream(tmp_ / "args.py") << "import sys\nprint(sys.argv[1:])\n";
  r = run_script_reply({{"path", (tmp_ / "args.py").string()}, {"args", {"a b", 3, {{"k", 1}}}}});
  EXPECT_EQ(r["stdout"], "['a b', '3', '{\"k\":1}']\n");
  std::ofstream(tmp_ / "slow.py") << "import time\ntime.sleep(30)\n";
  r = run_script_reply({{"script", (tmp_ / "slow.py").string()}, {"timeoutSec", 0}});
  EXPECT_EQ(r["errorCode"], "timeout");
  EXPECT_EQ(r["error"], "the script ran past 1 s and was stopped");
  EXPECT_EQ(run_script_reply(json::object())["errorCode"], "missing_arg");
  const json lic = app("kicad_license_status", json::object());
  EXPECT_EQ(lic["version"], "9.0.8");
  EXPECT_EQ(lic["licensed"], true);
}
