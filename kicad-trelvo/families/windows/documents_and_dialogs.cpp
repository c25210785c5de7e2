// Verbs of the windows family: every verb runs inside one frame (the caller
// from its own arguments, the focus etiquette's mark from start to end, the
// caller cleared afterwards); the work lies in kicad-core/windows/.
#include "kicad-trelvo/families/windows/arms.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/open_document.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_etiquette.h"
#include "kicad-core/windows/window_events.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/request_road.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/families/windows/exports.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace windows_family {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;
using kw::WindowInfo;
using kw::WindowKind;

json listing_failure(const kcore::CoreError& error) { return core_error_reply(error, kPlatformErrorHint); }

std::string forward(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? json(forward(path->string())) : json(nullptr);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::optional<std::string> primary_kicad_version() {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  if (found.installs.empty()) return std::nullopt;
  return found.installs.front().version;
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
            {"errorCode", "launch_window_timeout"},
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

// ---- inventory ----

json window_object(const WindowInfo& w) {
  json o = {{"hwnd", w.hwnd},
            {"title", w.title},
            {"className", w.className},
            {"rect", kw::window_rect_json(w)},
            {"z", w.z ? json(*w.z) : json(nullptr)},
            {"minimized", w.minimized},
            {"maximized", w.maximized},
            {"hung", w.hung},
            {"kind", kw::window_kind_name(kw::classify_kicad_window(w))}};
  return o;
}

json open_editors_arm(const json&) {
  kcore::Result<kw::WindowList> list = kw::list_windows_cached(false, true);
  if (!list) return listing_failure(list.error());
  json editors = json::array();
  json by_kind = json::object();
  json counts = json::object();
  for (const WindowInfo& w : list->windows) {
    const WindowKind kind = kw::classify_kicad_window(w);
    if (kind == WindowKind::Dialog || kind == WindowKind::Other) continue;
    const std::string name(kw::window_kind_name(kind));
    json entry = {{"kind", name},          {"exeName", w.image}, {"pid", w.pid}, {"frameClass", w.className},
                  {"frameTitle", w.title}, {"hwnd", w.hwnd},     {"isShown", !w.minimized}};
    editors.push_back(entry);
    by_kind[name].push_back(entry);
    counts[name] = counts.value(name, 0) + 1;
  }
  const bool running = !list->windows.empty();
  return {{"success", true},
          {"editors", editors},
          {"byKind", by_kind},
          {"kicadRunning", running},
          {"windowSource", list->source},
          {"summary", {{"totalEditors", editors.size()}, {"probedPlugins", 0}, {"failedPlugins", 0}, {"byKindCounts", counts}}},
          {"_hint",
           running ? "Inventory from window enumeration (the native build has no in-process plugin): each KiCad "
                     "top-level frame is classified by its title. kind is one of project_manager, schematic_editor, "
                     "pcb_editor, symbol_editor, footprint_editor, 3d_viewer."
                   : "0 editors and no KiCad window: KiCad is almost certainly NOT RUNNING. This verb only INVENTORIES "
                     "editors inside a running KiCad (despite its name); it never launches anything. To cold-start KiCad "
                     "use kicad_launch; kicad_open_board / kicad_open_symbol_editor also cold-launch when opening a "
                     "specific target."}};
}

json window_info_arm(const json& args) {
  kcore::Result<kw::WindowList> all = kw::list_windows_cached(true, true);
  if (!all) return listing_failure(all.error());
  json auto_dismissed = json::array();
  bool forced = false;
  if (bool_arg_or(args, "autoDismiss", true)) {
    kw::SweepOptions sweep;
    sweep.screenshot = false;
    // Reading the inventory changes no setting unless the caller asks for it.
    sweep.allowCanvasSwitch = bool_arg(args, "forceSoftwareCanvas");
    sweep.kicadVersion = primary_kicad_version;
    kw::SweepResult swept = kw::sweep_dialogs(sweep);
    auto_dismissed = swept.dismissed;
    forced = swept.forcedSoftwareCanvas;
  }
  kw::invalidate_window_cache();
  kcore::Result<kw::WindowList> list = kw::list_windows_cached(false, true);
  if (!list) return listing_failure(list.error());
  json project_manager = nullptr;
  json editors = json::array();
  json modal = json::array();
  for (const WindowInfo& w : list->windows) {
    json o = window_object(w);
    if (w.owner != 0 || w.className == "#32770") {
      o["ownerHwnd"] = w.owner;
      o["body"] = kw::dialog_body_text(w.hwnd);
      modal.push_back(std::move(o));
    } else if (kw::is_project_manager_title(w.title)) {
      project_manager = std::move(o);
    } else {
      editors.push_back(std::move(o));
    }
  }
  json data = {{"projectManager", project_manager}, {"editors", editors},
               {"modalDialogs", modal},             {"hasModalDialogs", !modal.empty()},
               {"autoDismissed", auto_dismissed},   {"windowSource", list->source}};
  if (forced) data["forcedSoftwareCanvas"] = true;
  if (!auto_dismissed.empty()) {
    std::string hint = "Auto-expired " + std::to_string(auto_dismissed.size()) +
                       " benign blocking dialog(s) (e.g. the OpenGL/software-rendering notice) so editors are not "
                       "stalled; no action needed.";
    if (forced)
      hint += " This host lacks OpenGL, so KiCad was switched to the Cairo software canvas (kicad_common.json "
              "canvas_type=2): CLOSE and REOPEN the editor for it to render without a GPU.";
    data["_autoDismissHint"] = hint;
  }
  if (!modal.empty())
    data["_dialogHint"] =
        "hasModalDialogs is true: KiCad has a BLOCKING modal dialog. Read each modalDialogs[].body for the message "
        "text; if body is empty, screenshot modalDialogs[].hwnd via desktop_screenshot_window. Dismiss with "
        "kicad_send_key {hwnd, key:'return'} (OK/default) or 'escape' (cancel).";
  return {{"success", true},
          {"output", std::to_string(editors.size()) + " editor(s), " + std::to_string(modal.size()) + " dialog(s)"},
          {"data", data}};
}

// ---- dialogs ----

json dialog_log_arm(const json& args) {
  std::uint64_t limit = 25;
  if (const json* l = kcore::arg_ptr(args, "limit"); l && (l->is_number_unsigned() || (l->is_number_integer() && l->get<std::int64_t>() >= 0)))
    limit = l->get<std::uint64_t>();
  limit = std::clamp<std::uint64_t>(limit, 1, kw::kDialogLogCap);
  const std::vector<json> entries = kw::dialog_log_entries();
  const std::size_t shown = std::min<std::size_t>(limit, entries.size());
  json list = json::array();
  for (std::size_t i = entries.size() - shown; i < entries.size(); ++i) list.push_back(entries[i]);
  return {{"success", true},
          {"entries", list},
          {"total", entries.size()},
          {"output", std::to_string(entries.size()) + " dialog(s) dismissed since the bridge started; " +
                         std::to_string(shown) + " shown"},
          {"_hint", "Newest last. at is Unix seconds. Dialogs left open are not here: kicad_window_info lists them."}};
}

json dismiss_dialogs_arm(const json& args) {
  if (bool_arg(args, "forceSoftwareCanvas")) {
    const bool changed = kw::force_software_canvas(primary_kicad_version());
    return {{"success", true},
            {"forcedSoftwareCanvas", changed},
            {"output", changed ? "forced Cairo software canvas (canvas_type=2)" : "software canvas already set / no config"},
            {"_hint", "Close and reopen KiCad editors; they will render via Cairo (no OpenGL) so no GPU is needed."}};
  }
  kcore::Result<kw::WindowList> all = kw::list_windows_cached(true, true);
  if (!all) return listing_failure(all.error());
  if (bool_arg(args, "debug")) {
    json pids = json::array();
    for (const kd::ProcessInfo& p :
         kd::list_kicad_processes({"kicad.exe", "eeschema.exe", "pcbnew.exe", "kicad-cli.exe", "pl_editor.exe",
                                   "bitmap2component.exe", "pcb_calculator.exe", "gerbview.exe", "kicad", "eeschema",
                                   "pcbnew", "kicad-cli", "pl_editor", "bitmap2component", "pcb_calculator",
                                   "gerbview"}))
      pids.push_back(p.pid);
    json windows = json::array();
    for (const kw::KicadDialog& d : kw::find_kicad_dialogs())
      windows.push_back({{"title", d.title},
                         {"className", d.className},
                         {"owner", d.owner},
                         {"isDialog", true},
                         {"body", d.body.substr(0, 80)},
                         {"viaGlobalSweep", false}});
    const kcore::KicadDetection found = kcore::cached_kicad_install();
    return {{"success", true},
            {"debug", true},
            {"kicadPids", pids},
            {"windows", windows},
            {"kicadInfoHasBinDir", !found.installs.empty() && !found.installs.front().binDir.empty()}};
  }
  kw::SweepOptions sweep;
  sweep.all = bool_arg(args, "all");
  sweep.screenshot = bool_arg_or(args, "screenshot", true);
  sweep.kicadVersion = primary_kicad_version;
  const kw::SweepResult swept = kw::sweep_dialogs(sweep);
  const std::size_t d = swept.dismissed.size();
  const std::size_t r = swept.remaining.size();
  std::string output = "dismissed " + std::to_string(d) + " dialog(s), " + std::to_string(r) + " remaining";
  if (swept.forcedSoftwareCanvas) output += "; forced Cairo software canvas (no GPU); close+reopen editors";
  return {{"success", true},
          {"output", output},
          {"dismissed", swept.dismissed},
          {"remaining", swept.remaining},
          {"forcedSoftwareCanvas", swept.forcedSoftwareCanvas},
          {"_hint", "Expired " + std::to_string(d) +
                        " dialog(s). Now retry your open/screenshot verb. Benign-only by default; pass {\"all\":true} "
                        "to clear every dialog. The OpenGL notice on a GPU-less host is auto-expired by window_info "
                        "too."}};
}

json check_dialogs_arm(const json& args) {
  const bool shots = bool_arg_or(args, "screenshots", true);
  kcore::Result<kw::WindowList> all = kw::list_windows_cached(true, true);
  if (!all) return listing_failure(all.error());
  json dialogs = json::array();
  for (const kw::KicadDialog& d : kw::find_kicad_dialogs()) {
    json report = {{"hwnd", d.hwnd},       {"title", d.title}, {"className", d.className}, {"body", d.body},
                   {"buttons", kw::dialog_button_texts(d.hwnd)}, {"ownedByMainInstance", d.owner != 0},
                   {"pid", nullptr},       {"rect", nullptr}};
    if (const std::optional<kd::WindowRecord> probe = kd::probe_window_record(d.hwnd)) {
      report["pid"] = probe->pid;
      report["rect"] = {probe->rect.x, probe->rect.y, probe->rect.width, probe->rect.height};
    }
    const char* category;
    const char* safe;
    const char* meaning;
    const kw::DialogDisposition disposition = kw::dialog_disposition(d.title, d.body, false);
    if (kw::is_save_prompt(d.title, d.body)) {
      category = "save_prompt";
      safe = "ask the person; never answer it for them";
      meaning = "KiCad is asking whether to keep unsaved changes, which may be someone's work.";
    } else if (disposition == kw::DialogDisposition::Progress) {
      category = "progress";
      safe = "wait";
      meaning = "KiCad is working; it closes itself.";
    } else if (disposition == kw::DialogDisposition::BenignNotice) {
      category = "benign";
      safe = "kicad_dismiss_dialogs";
      meaning = "A notice that blocks nothing of value; the sweep clears it.";
    } else if (kw::is_tool_window_title(d.title)) {
      category = "tool";
      safe = "leave it, or close it when finished";
      meaning = "A tool window someone opened on purpose.";
    } else {
      category = "other";
      safe = "read it, then answer it";
      meaning = "KiCad is waiting on this; read the body or the shot before answering.";
    }
    report["category"] = category;
    report["safeAction"] = safe;
    report["meaning"] = meaning;
    report["shot"] = shots ? json(kw::capture_dialog_evidence(d.hwnd, d.title)) : json(nullptr);
    dialogs.push_back(std::move(report));
  }
  return {{"success", true}, {"dialogsDetected", dialogs.size()}, {"dialogs", dialogs}};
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
  reply["_hint"] = std::string(editor.program) + " is running but no " + std::string(editor.label) +
                   " window titled after the file appeared within " + std::to_string(out.waitedSeconds) +
                   "s (a cold start or a large file can take longer). Poll kicad_window_info; a modal dialog "
                   "(kicad_screenshot_all) can also be holding it. " + open_launch_hint(editor);
  return reply;
}

json open_board_arm(const json& args) { return open_document_reply(args, kw::kBoardEditor); }
json open_schematic_arm(const json& args) { return open_document_reply(args, kw::kSchematicEditor); }

// ---- after a window verb ----

constexpr std::string_view kBackgroundHint =
    "Window opened in the BACKGROUND - the user's foreground was not touched. To show it to the user: re-call with "
    "foreground:true AND foregroundReason:'<why the user needs to see this>'. The bridge captions the reason via an "
    "zq toast for 3 seconds, then brings the window forward. Foreground without a reason is refused.";
constexpr std::string_view kRenderHint =
    "KiCad reported \"Could not use OpenGL\" on this machine (no GPU: a VM or a remote session). The PCB and "
    "schematic canvases fall back to software, but the 3D viewer needs OpenGL 1.5 and shows a BLACK canvas: do not "
    "present its frame as proof. Fix: kicad_close, then kicad_enable_software_opengl (Mesa on the CPU, slow but "
    "correct, for GPU-less hosts only), then open again.";
// Adds what the etiquette did to the verb's reply; a success stays a success.
void apply_window_etiquette(const VerbSpec& row, const WindowOpens* opens, const json& args, json& reply,
                            kd::Hwnd user_foreground, kd::SteadyTime finish_by) {
  kw::EtiquetteRequest request;
  request.finishBy = finish_by;
  request.windowOpening = has_trait(row, kRaisesWindow);
  if (opens) request.editor = opens->editor;
  request.readOnly = row.risk == "read";
  request.foregroundAsked = bool_arg(args, "foreground") || bool_arg(args, "showToUser") || bool_arg(args, "bringToFront");
  request.reason = kcore::trim_ws(first_string_arg(args, {"foregroundReason", "reason"}).value_or(""));
  const auto hwnd = reply.find("hwnd");
  if (hwnd != reply.end() && hwnd->is_number_unsigned()) request.replyHwnd = hwnd->get<kd::Hwnd>();
  const auto success = reply.find("success");
  request.succeeded = success == reply.end() || *success != false;
  request.userForeground = user_foreground;
  // The request's own caller: the road's (header and arguments), else the one
  // the family's frame took from the arguments.
  request.callerThread = kcore::thread_doc_user().first;
  if (request.callerThread.empty()) request.callerThread = kcore::current_caller_thread();
  if (kcore::is_anonymous_caller(request.callerThread)) request.callerThread.clear();
  const kw::EtiquetteOutcome out = kw::run_window_etiquette(request);

  if (!out.dialogs.empty()) {
    const std::vector<std::string> troubled = kw::nonbenign_dialog_titles(out.dialogs);
    reply["_autoDialogs"] = {{"count", out.dialogs.size()}, {"dialogs", out.dialogs}, {"hadError", out.hadError}};
    if (out.hadError) {
      const std::string count = std::to_string(out.dialogs.size());
      reply["_dialogHint"] =
          request.readOnly
              ? "KiCad has " + count + " dialog(s) open (non-benign: " + joined(troubled, ", ") +
                    "). This verb is read-only, so it pressed nothing: read each body in _autoDialogs and decide "
                    "(kicad_dismiss_dialogs, or answer it yourself)."
              : "KiCad popped " + count + " dialog(s) during this verb (non-benign: " + joined(troubled, ", ") +
                    "). Harmless notices were screenshotted and closed; the others were screenshotted and LEFT OPEN, "
                    "because a save, recovery or unknown prompt is never answered on the user's behalf (see "
                    "_autoDialogs[].screenshot + .body). If your verb 'failed'/'did not open', this dialog is almost "
                    "certainly why: read the body, then ask the user or answer it yourself (kicad_check_dialogs).";
    }
  }
  if (opens && opens->canvas3d && kw::opengl_fault_flagged() && request.succeeded) {
    reply["canvasRendered"] = false;
    reply["renderVerified"] = false;
    reply["_renderHint"] = kRenderHint;
  }
  if (out.windowOpening) {
    if (out.broughtToUser) {
      reply["_broughtToUser"] = *out.broughtToUser;
      reply["windowEtiquette"] = *out.broughtToUser ? "foreground" : "background";
      if (!*out.broughtToUser) {
        reply["errorCode"] = "foreground_reason_required";
        reply["_foregroundRefused"] =
            "foreground requested without a foregroundReason of at least " +
            std::to_string(kw::kForegroundReasonMin) +
            " characters - pass foregroundReason:'<why the user needs to see this>' and the bridge will caption it "
            "for 3s, then foreground.";
        reply["_hint"] =
            "errorCode foreground_reason_required: re-call with foreground:true AND foregroundReason:'<why the user "
            "needs to see this>'.";
      }
    } else if (request.succeeded) {
      reply["windowEtiquette"] = "background";
      reply["openedInBackground"] = true;
      reply["_foregroundHint"] = kBackgroundHint;
    }
  }
  const auto events = reply.find("focusEvents");
  if (events == reply.end() || !events->is_array() || events->empty()) reply["focusEvents"] = out.focusEvents;
  if (out.windowOpening) {
    reply["_userFocusRestored"] = false;
    if (out.labeledFor) reply["_windowLabeledFor"] = *out.labeledFor;
  }
}

// The user's window when a verb begins, KiCad's own included: a person
// working in one editor gets that editor back, not the one the verb opened.
kd::Hwnd user_foreground_now() { return kd::os_desktop().foreground_window(); }

// ---- the frame every window verb runs in ----

// The current caller for the verb's length, cleared at its end however it ends.
struct CallerFrame {
  // From the arguments alone: all blank clears the record.
  explicit CallerFrame(const json& args) { kcore::set_current_caller(caller_from_args(CallerInfo{}, args)); }
  ~CallerFrame() { kcore::set_current_caller({}); }
  CallerFrame(const CallerFrame&) = delete;
  CallerFrame& operator=(const CallerFrame&) = delete;
};

constexpr std::chrono::seconds kReplyMargin{3};
// What the tidy-up after an opening verb needs at most of the caller's wait
// (a loading dialog it reports, the focus it puts back), kept from the verb's
// own waits.
constexpr std::chrono::seconds kTidyReserve{10};

// A refused argument (a missing file, a bad value): the verb touched no
// window, so there is nothing to tidy and no reason to make the caller wait.
bool refused_before_acting(const json& reply) {
  const auto success = reply.find("success");
  const auto code = reply.find("errorCode");
  return success != reply.end() && *success == false && code != reply.end() && code->is_string() &&
         is_user_error(code->get<std::string>());
}

}  // namespace windows_family

nlohmann::json run_window_verb(WindowArmFn arm, const WindowOpens* opens, const CallContext& call,
                               const nlohmann::json& args) {
  const VerbSpec& row = *call.spec;
  windows_family::CallerFrame caller(args);
  kplat::etiquette::WindowVerbScope mark(
      kplat::etiquette::focus_etiquette(), call.verb, kcore::caller_name_or_unknown(),
      {.raisesWindows = has_trait(row, kRaisesWindow),
       .guarded = !has_trait(row, kUnguarded),
       .slowWindow = has_trait(row, kSlowWindow)});
  const kplat::desktop::Hwnd user_foreground = windows_family::user_foreground_now();
  // The etiquette ends in time for the reply to reach a caller that waits
  // the catalogue's timeout.
  const kplat::desktop::SteadyTime finish_by = kplat::desktop::desktop_clock().steady_now() +
                                               std::chrono::seconds(row.timeoutSeconds) - windows_family::kReplyMargin;
  nlohmann::json reply;
  {
    const kcore::windows::WindowWorkDeadline work_by(finish_by - windows_family::kTidyReserve);
    reply = arm(args);
  }
  if (has_trait(row, kTidiedAfter) && reply.is_object() &&
      reply.value("errorCode", "") != "not_supported_on_platform" && !windows_family::refused_before_acting(reply))
    windows_family::apply_window_etiquette(row, opens, args, reply, user_foreground, finish_by);
  // A KiCad window that raised itself over the user's during the verb goes back.
  if (!has_trait(row, kUnguarded) && reply.is_object() &&
      reply.value("errorCode", "") != "not_supported_on_platform")
    (void)kcore::windows::undo_self_raise(user_foreground != 0, user_foreground);
  return reply;
}

namespace windows_family {

// The etiquette of the window verb a show verb opened its surface with.
const WindowOpens* opens_of_opener(std::string_view verb) {
  if (verb == "kicad_open_board") return &window_opens::kPcbEditor;
  if (verb == "kicad_open_schematic") return &window_opens::kSchematicEditor;
  if (verb == "kicad_open_symbol_editor") return &window_opens::kSymbolEditor;
  if (verb == "kicad_open_footprint_editor") return &window_opens::kFootprintEditor;
  if (verb == "kicad_open_3d_viewer") return &window_opens::k3dViewer;
  return nullptr;
}

// Codes that say nothing was opened, so there is nothing to tidy.
bool show_etiquette_exempt(std::string_view code) {
  static constexpr std::string_view kExempt[] = {"not_supported_on_platform", "missing_arg",   "not_installed",
                                                 "bad_arg",                   "file_not_found", "zq_unavailable",
                                                 "platform_error",            "project_not_found",
                                                 "kicad_exe_not_found"};
  return std::find(std::begin(kExempt), std::end(kExempt), code) != std::end(kExempt);
}

}  // namespace windows_family

nlohmann::json run_show_frame(const CallContext& call, const nlohmann::json& args, const ShowBody& body) {
  const VerbSpec& row = *call.spec;
  windows_family::CallerFrame caller(args);
  kplat::etiquette::WindowVerbScope mark(
      kplat::etiquette::focus_etiquette(), call.verb, kcore::caller_name_or_unknown(),
      {.raisesWindows = true, .guarded = !has_trait(row, kUnguarded), .slowWindow = has_trait(row, kSlowWindow)});
  const kplat::desktop::Hwnd user_foreground = windows_family::user_foreground_now();
  const kplat::desktop::SteadyTime finish_by = kplat::desktop::desktop_clock().steady_now() +
                                               std::chrono::seconds(row.timeoutSeconds) - windows_family::kReplyMargin;
  ShownSurface shown;
  {
    // The opener the body runs keeps the etiquette's share free, as a window verb does.
    const kcore::windows::WindowWorkDeadline work_by(finish_by - windows_family::kTidyReserve);
    shown = body(finish_by);
  }
  nlohmann::json& reply = shown.reply;
  if (!reply.is_object()) return reply;
  const auto code_at = reply.find("errorCode");
  const std::string code = code_at != reply.end() && code_at->is_string() ? code_at->get<std::string>() : "";
  if (!shown.etiquetteAs.empty() && !windows_family::show_etiquette_exempt(code) &&
      !windows_family::refused_before_acting(reply)) {
    if (const VerbSpec* as = find_verb(shown.etiquetteAs))
      windows_family::apply_window_etiquette(*as, windows_family::opens_of_opener(shown.etiquetteAs), args, reply,
                                             user_foreground, finish_by);
  }
  if (!has_trait(row, kUnguarded) && code != "not_supported_on_platform")
    (void)kcore::windows::undo_self_raise(user_foreground != 0, user_foreground);
  return reply;
}

nlohmann::json launch_verb(const nlohmann::json& args) { return windows_family::launch_arm(args); }
nlohmann::json open_board_verb(const nlohmann::json& args) { return windows_family::open_board_arm(args); }
nlohmann::json open_schematic_verb(const nlohmann::json& args) { return windows_family::open_schematic_arm(args); }
nlohmann::json resolve_symbol_in_library(const nlohmann::json& args) {
  return editors_family::open_symbol_editor_arm(args);
}
nlohmann::json open_footprint_editor_verb(const nlohmann::json& args) {
  return editors_family::open_footprint_editor_arm(args);
}

nlohmann::json open_editors_verb(const nlohmann::json& args) { return windows_family::open_editors_arm(args); }
nlohmann::json window_info_verb(const nlohmann::json& args) { return windows_family::window_info_arm(args); }

}  // namespace trelvo
