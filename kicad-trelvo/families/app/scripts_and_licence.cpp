// Verbs of the app family: caller scripts and snippets in KiCad's own
// Python, and the licence report.
#include "kicad-trelvo/families/app/handlers.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_python.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace app_family {

namespace fs = std::filesystem;
using nlohmann::json;

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  std::string t = buf;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t.empty() ? "0" : t;
}

// The failure reply of a run in KiCad's Python, with the advice its cause needs.
json python_failure(const kcore::CoreError& error) {
  struct Advice {
    std::string_view code, hint;
  };
  static constexpr Advice kAdvice[] = {
      {"not_installed", "Its bundled Python runs the script."},
      {"python_missing",
       "KiCad's Windows installer ships bin/python.exe; on Linux the distribution's python3 with KiCad's "
       "pcbnew module is used by kicad-cli instead."},
      {"timeout", "Pass timeoutSec for a longer run."},
      {"board_not_loaded",
       "The KiCad whose Python ran cannot read this board (a newer file version than it writes, or a damaged file). "
       "Read it with the board file readers (kicad_board_summary, kicad_read_board, kicad_component_data), which "
       "read every KiCad version, or "
       "run the snippet where the KiCad that wrote the board has its Python."},
  };
  std::string_view hint;
  for (const Advice& a : kAdvice)
    if (a.code == error.code) hint = a.hint;
  json reply = core_error_reply(error, hint);
  if (error.code == "not_installed") reply["alternatives"] = kicad_alternatives();
  return reply;
}

json run_script(const json& args) {
  const auto script = first_string_arg(args, {"script", "path"});
  if (!script) return error_reply("missing_arg", "script is required", "The .py file to run (an absolute path on this machine).");
  std::error_code ec;
  if (!fs::is_regular_file(*script, ec))
    return error_reply("file_not_found", kcore::to_forward_slashes(*script) + " does not exist",
                       "Use the desktop's absolute path; send_files puts a script there.");
  std::vector<std::string> extra;
  if (const json* given = kcore::arg_ptr(args, "args"); given && given->is_array())
    for (const json& a : *given) extra.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  kcore::Result<kcore::ScriptOutcome> ran = kcore::run_kicad_script(*script, extra, script_timeout_arg(args, 120));
  if (!ran) return python_failure(ran.error());
  const kcore::ScriptRun& r = ran->run;
  const bool ok = r.exitCode == 0;
  return {{"success", ok},
          {"exitCode", r.exitCode},
          {"stdout", kcore::keep_last_chars(r.stdout_text)},
          {"stderr", kcore::keep_last_chars(kcore::clean_python_stderr(r.stderr_text))},
          {"seconds", r.seconds},
          {"python", kcore::to_forward_slashes(ran->python)},
          {"errorCode", ok ? json(nullptr) : json("script_failed")},
          {"output", kcore::to_forward_slashes(*script) + " exited " + std::to_string(r.exitCode) + " after " +
                         seconds_text(r.seconds) + " s"},
          {"_hint", ok ? "stdout holds what the script printed." : "The script failed: stderr has Python's traceback."}};
}

json eval(const json& args) {
  const auto code = string_arg(args, "code");
  if (!code || kcore::trim_ws(*code).empty())
    return error_reply("missing_arg", "code is required", "Python, e.g. \"result = len(board.GetFootprints())\".");
  const auto board = first_string_arg(args, {"filePath", "boardPath"});
  std::error_code ec;
  if (board && !fs::is_regular_file(*board, ec))
    return error_reply("file_not_found", kcore::to_forward_slashes(*board) + " does not exist",
                       "Use the desktop's absolute path of the .kicad_pcb.");
  std::optional<fs::path> board_path;
  if (board) board_path = fs::path(*board);
  kcore::Result<kcore::EvalOutcome> ran = kcore::eval_kicad_python(*code, board_path, script_timeout_arg(args, 60), "<kicad_eval>");
  if (!ran) return python_failure(ran.error());
  const kcore::ScriptRun& r = ran->run;
  json result = nullptr;
  if (ran->resultText) {
    const json parsed = kplat::outside_json_or_discarded(*ran->resultText);
    if (!parsed.is_discarded()) result = parsed;
  }
  const bool ok = r.exitCode == 0;
  return {{"success", ok},
          {"exitCode", r.exitCode},
          {"result", result},
          {"stdout", kcore::keep_last_chars(ran->printed)},
          {"stderr", kcore::keep_last_chars(kcore::clean_python_stderr(r.stderr_text))},
          {"seconds", r.seconds},
          {"errorCode", ok ? json(nullptr) : json("eval_failed")},
          {"output", ok ? "ran in " + seconds_text(r.seconds) + " s" : std::string("the snippet raised: see stderr")},
          {"_hint", ok ? "result is the snippet's result variable as JSON; stdout holds what it printed."
                       : "stderr has Python's traceback; board is null when no filePath was given."}};
}

json license_status() {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  const bool installed = !d.installs.empty();
  const json version = installed && !d.installs.front().cliVersion.empty() ? json(d.installs.front().cliVersion)
                                                                             : json(nullptr);
  return {{"success", true},
          {"product", "KiCad"},
          {"installed", installed},
          {"version", version},
          {"licensed", installed},
          {"license", "GPL-3.0-or-later"},
          {"seatRequired", false},
          {"signInRequired", false},
          {"trial", false},
          {"output", installed ? "KiCad " + (version.is_null() ? std::string() : version.get<std::string>()) +
                                     " is free, open-source software (GPL-3.0-or-later): no licence seat, sign-in or trial"
                               : std::string("KiCad is not installed; it is free (GPL-3.0-or-later): kicad_upgrade installs it")},
          {"_hint",
           "There is nothing to claim or renew. KiCad's libraries are CC-BY-SA 4.0 with an exception for designs that "
           "use them."}};
}

}  // namespace app_family

}  // namespace trelvo
