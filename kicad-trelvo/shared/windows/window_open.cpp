// Launching KiCad and opening a board or a schematic in its editor, for the
// window verbs and the show and tour verbs that open a surface first.
#include "kicad-trelvo/shared/windows/window_open.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/open_document.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
// Named apart: the server compiles in batches.
namespace window_open {

namespace kw = kcore::windows;
using nlohmann::json;
using kw::WindowKind;

std::string forward(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? json(forward(path->string())) : json(nullptr);
}

// ---- kicad_launch ----

json launch_arm(const json& args) {
  kw::LaunchRequest request;
  request.project = opt_string_arg(args, "project").value_or("");
  if (const json* wait = kcore::arg_ptr(args, "waitSeconds"); wait && wait->is_number())
    request.waitSeconds = wait->get<double>();
  request.traceMasks = string_arg(args, "traceMasks");
  kcore::Result<kw::LaunchOutcome> launched =
      kw::launch_kicad(request, []() -> std::optional<std::filesystem::path> {
        const kcore::KicadDetection found = kcore::cached_kicad_install();
        if (found.installs.empty()) return std::nullopt;
        return kw::kicad_program_path(found.installs.front().binDir, "kicad");
      });
  if (!launched) return core_error_reply(launched.error(), kPlatformErrorHint);
  const kw::LaunchOutcome& out = *launched;
  if (out.alreadyRunning) {
    return {{"success", true},
            {"alreadyRunning", true},
            {"windows", out.titles},
            {"output", "KiCad is already running (" + std::to_string(out.windowCount) + " window(s)); nothing launched."},
            {"_hint",
             "Idempotent no-op: KiCad was already up. Use kicad_open_editors to inventory editors, or the open_* verbs "
             "to open a specific one."}};
  }
  // KiCad was started and may still come up: a failure without a code.
  if (!out.windowSeen) {
    return {{"success", false},
            {"pid", out.pid},
            {"mechanism", "spawn"},
            {"logPath", path_or_null(out.logPath)},
            {"error", "kicad.exe started but no KiCad window appeared within " + std::to_string(out.waitedSeconds) + "s"},
            {"_hint",
             "Cold start on a slow box (or software-OpenGL) can exceed the wait; retry kicad_window_info in a few "
             "seconds before treating this as a failure. A modal (crash-recovery / first-run) can also hold the window "
             "back: kicad_screenshot_all will show it."},
            {"statusVerb", "kicad_window_info"}};
  }
  return {{"success", true},
          {"launched", true},
          {"pid", out.pid},
          {"mechanism", "spawn"},
          {"windows", out.titles},
          {"output", "KiCad launched; " + std::to_string(out.windowCount) + " window(s) up."},
          {"logPath", path_or_null(out.logPath)},
          {"placementRestored", out.placementRestored},
          {"_hint",
           "Launched in the BACKGROUND (no focus steal). First run on a fresh install may show a setup wizard; "
           "kicad_window_info self-heals benign dialogs; kicad_screenshot_all shows every window if something looks "
           "stuck."},
          {"_next", {"kicad_window_info", "kicad_open_editors", "kicad_open_board"}}};
}

// ---- opening a board or a schematic ----

// The verb that checks the editor's kind of file without KiCad's windows.
std::string_view lint_verb(const kw::OpenEditor& editor) {
  return editor.kind == WindowKind::PcbEditor ? "kicad_lint_board" : "kicad_lint_schematic";
}

std::string open_launch_hint(const kw::OpenEditor& editor) {
  return "GUI launched. For unfamiliar files (ones you did not generate / have not validated), prefer running `" +
         std::string(lint_verb(editor)) +
         "` FIRST. It uses kicad-cli to give you structured DRC/ERC + file-format info in ~1-3s, much faster + more "
         "reliable than recovering from a confused GUI via screenshots. If the GUI shows a modal dialog (file-version "
         "upgrade prompt, missing-symbol warning, recovery prompt), use kicad_window_info -> kicad_screenshot_all -> "
         "kicad_send_key to handle it; or close + retry after lint.";
}

json open_document_reply(const json& args, const kw::OpenEditor& editor) {
  kw::OpenDocumentRequest request;
  request.filePath = string_arg(args, "filePath").value_or("");
  if (const json* wait = kcore::arg_ptr(args, "waitSeconds"); wait && wait->is_number())
    request.waitSeconds = wait->get<double>();
  kcore::Result<kw::OpenDocumentOutcome> opened =
      kw::open_document(editor, request, [] { return kcore::cached_kicad_install().installs; });
  if (!opened) return core_error_reply(opened.error(), kPlatformErrorHint);
  const kw::OpenDocumentOutcome& out = *opened;
  if (out.reused && !out.window) {
    return {{"success", true},
            {"alreadyOpen", true},
            {"via", "ipc"},
            {"pathVerified", true},
            {"servedOverIpc", true},
            {"ipcSocket", *out.ipcSocket},
            {"output", std::string(editor.label) + " editor already has " + out.fileName +
                           " open (KiCad's API serves it; this desktop lists no window for it)"},
            {"_hint", "The editor that serves the board over KiCad's IPC API was reused, not reloaded; the live verbs "
                      "reach it. kicad_close first if you need a fresh load from disk."}};
  }
  if (out.reused) {
    return {{"success", true},
            {"alreadyOpen", true},
            {"hwnd", out.window->hwnd},
            {"title", out.window->title},
            {"mechanism", "existing"},
            {"pathVerified", out.pathVerified},
            {"output", std::string(editor.label) + " editor already has " + out.fileName + " open"},
            {"_hint", out.pathVerified
                          ? "The existing window was reused, not reloaded (KiCad confirmed the exact path). kicad_close "
                            "first if you need a fresh load from disk."
                          : "The existing window was reused on a file-name match that could not be confirmed against "
                            "the full path (no KiCad API answer). If a same-named file from another folder could be "
                            "open, kicad_close it first."}};
  }
  json reply = {{"success", true},
                {"pid", out.pid},
                {"kicadVersion", out.kicadVersion},
                {"mechanism", "spawn"},
                {"logPath", path_or_null(out.logPath)},
                {"output", "Launched " + std::string(editor.label) + " editor with " + out.fileName},
                {"_hint", open_launch_hint(editor)}};
  if (out.window) {
    reply["hwnd"] = out.window->hwnd;
    reply["title"] = out.window->title;
    reply["windowAppeared"] = true;
    if (out.placementRestored) reply["placementRestored"] = *out.placementRestored;
    return reply;
  }
  reply["windowAppeared"] = false;
  if (out.ipcSocket) {
    reply["servedOverIpc"] = true;
    reply["ipcSocket"] = *out.ipcSocket;
    reply["output"] = "Launched " + std::string(editor.label) + " editor with " + out.fileName +
                      "; KiCad's API serves it (this desktop lists no window for it)";
    return reply;
  }
  if (out.exited) {
    reply["success"] = false;
    reply["errorCode"] = "editor_exited";
    reply["error"] = std::string(editor.program) + " exited before a " + std::string(editor.label) + " window appeared";
    if (out.displayRefusal)
      reply["_hint"] = "Not the file: " + std::string(editor.program) + " could not reach the display (its launch log "
                       "says \"" + *out.displayRefusal + "\"). The editors need a desktop session: run the server in "
                       "one, or under a virtual display (Xvfb with DISPLAY set to a running server). The file verbs "
                       "need no display.";
    else
      reply["_hint"] = "The file probably failed to load: the launch log (logPath) and kicad_log_tail carry KiCad's own "
                       "message; " + std::string(lint_verb(editor)) + " says what is wrong with the file.";
    return reply;
  }
  reply["statusVerb"] = "kicad_window_info";
  if (out.editorNotReady) {
    reply["editorNotReady"] = true;
    reply["_hint"] = std::string(editor.program) + " is running, but its IPC API still answered \"not ready\" after " +
                     std::to_string(out.waitedSeconds) +
                     "s: a modal dialog holds it, on a fresh KiCad home its first-run setup wizard (\"KiCad Setup\"). "
                     "Finish or close it in KiCad (kicad_dismiss_dialogs clears the benign ones), or kicad_close, run "
                     "kicad_prewarm (it seeds the first-run choices) and open the board again.";
    return reply;
  }
  reply["_hint"] = std::string(editor.program) + " is running but no " + std::string(editor.label) +
                   " window titled after the file appeared within " + std::to_string(out.waitedSeconds) +
                   "s (a cold start or a large file can take longer). Poll kicad_window_info; a modal dialog "
                   "(kicad_screenshot_all) can also be holding it. " + open_launch_hint(editor);
  return reply;
}

json open_board_arm(const json& args) { return open_document_reply(args, kw::kBoardEditor); }
json open_schematic_arm(const json& args) { return open_document_reply(args, kw::kSchematicEditor); }

}  // namespace window_open

nlohmann::json launch_verb(const nlohmann::json& args) { return window_open::launch_arm(args); }
nlohmann::json open_board_verb(const nlohmann::json& args) { return window_open::open_board_arm(args); }
nlohmann::json open_schematic_verb(const nlohmann::json& args) { return window_open::open_schematic_arm(args); }

}  // namespace trelvo
