// The misc family's verbs that read what KiCad reports: its error dialogs
// and its logs.
#include "kicad-trelvo/families/misc/handlers.h"
#include "kicad-trelvo/families/misc/ostrel_export.h"

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_diag.h"
#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace misc_family {

using nlohmann::json;

// This platform shows no KiCad dialog windows (the stand-in desktop is empty).
std::vector<kcore::KicadDialog> find_kicad_dialogs() { return {}; }

json kicad_errors(const json& args) {
  const json entries = kcore::kicad_error_dialog_entries(find_kicad_dialogs(), bool_arg(args, "includeAll"));
  return {{"success", true},
          {"count", entries.size()},
          {"dialogs", entries},
          {"windowSource", "native window walk"},
          {"_hint",
           "KiCad has NO log file and in GUI mode its errors go to DIALOGS, not stderr, so this is where a GUI "
           "failure reason lives. Read-only: nothing is clicked or raised. THREE channels, use all three: (1) this "
           "verb; (2) kicad_log_tail for what bypasses wxLog (crashes, asserts, stdio); (3) kicad_screenshot_all "
           "when the first two say nothing and the result is still wrong: the pixels have no preconditions and "
           "remain the floor under any automation loop. Dismiss with kicad_dismiss_dialogs (which DOES foreground, "
           "so caption first)."}};
}

json log_tail(const CallContext& call, const json& args) {
  kcore::LogTailRequest request;
  request.sinceOffset = u64_or_numeric_string_arg(args, "sinceOffset").value_or(0);
  request.maxBytes = u64_or_numeric_string_arg(args, "maxBytes").value_or(kcore::kDefaultLogTailBytes);
  request.errorsOnly = bool_arg(args, "errorsOnly");
  if (auto p = string_arg(args, "path")) request.path = std::filesystem::path(kcore::trim_ws(*p));
  kcore::Result<kcore::LogTail> tail = kcore::read_kicad_log_tail(request);
  if (!tail) {
    kcore::CoreError error = tail.error();
    const bool refused = error.code == "path_not_allowed";
    if (refused) error.message = call.verb + " " + error.message;
    return core_error_reply(error, refused ? "Leave path out to read the newest launch log, or pass a log file from "
                                             "those folders."
                                           : "The log exists but cannot be read; check permissions.");
  }
  if (!tail->file)
    return {{"success", true},
            {"available", false},
            {"lines", json::array()},
            {"entries", json::array()},
            {"nextOffset", 0},
            {"next", 0},
            {"logDir", path_or_null(tail->logDir)},
            {"bridgeLogPath", path_or_null(tail->bridgeLog)},
            {"_hint",
             "No KiCad log yet. Logs exist only for KiCad instances a bridge launched with stderr captured (Python "
             "bridge 0.9.266+; the native bridge has no launch verb yet, so it reads what the Python bridge wrote). "
             "A KiCad the user started themselves writes nothing, because its stderr belongs to whoever launched "
             "it."}};
  json lines = json::array();
  for (const kcore::LogLine& line : tail->lines) lines.push_back({{"level", line.level}, {"text", line.text}});
  json reply = {{"success", true},
                {"available", true},
                {"logPath", kcore::to_forward_slashes(*tail->file)},
                {"sinceOffset", tail->start},
                {"nextOffset", tail->size},
                {"next", tail->size},
                {"truncated", tail->truncated},
                {"lineCount", lines.size()},
                {"levels", tail->levels},
                {"lines", lines},
                {"entries", lines},
                {"bridgeLogPath", path_or_null(tail->bridgeLog)},
                {"_hint",
                 "Carry nextOffset into the next call and you get ONLY what happened since: tail, act, tail again, "
                 "and the second read is your action's consequences. errorsOnly:true filters to error/warning."}};
  if (tail->logDir) reply["logDir"] = kcore::to_forward_slashes(*tail->logDir);
  return reply;
}

}  // namespace misc_family
}  // namespace trelvo
