// The frame every window verb runs in, and the one a show verb's body runs in:
// the caller, the focus etiquette's mark and its tidy-up, and a KiCad window
// that raised itself sent back.
#include "kicad-trelvo/shared/windows/window_frame.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/window_etiquette.h"
#include "kicad-core/windows/window_events.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/request_road.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
// Named apart: the server compiles in batches.
namespace window_frame {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;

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
              ? "KiCad has " + count + " dialog(s) open (non-benign: " + join_items(troubled, ", ") +
                    "). This verb is read-only, so it pressed nothing: read each body in _autoDialogs and decide "
                    "(kicad_dismiss_dialogs, or answer it yourself)."
              : "KiCad popped " + count + " dialog(s) during this verb (non-benign: " + join_items(troubled, ", ") +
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
            "foreground requested without foregroundReason - pass foregroundReason:'<why the user needs to see "
            "this>' and the bridge will caption it for 3s, then foreground.";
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

// Refusals the window verbs answer before they touch a window, though their
// codes are no user errors by their words: no KiCad to start, footprint text
// that is none, no editor to host a viewer, a restart without the person's
// consent, an option KiCad's own command lacks.
constexpr std::string_view kRefusedBeforeActing[] = {"not_installed", "bad_content", "no_source_editor",
                                                     "rescan_refused", "not_supported"};

// A refused argument (a missing file, a bad value): the verb touched no
// window, so there is nothing to tidy and no reason to make the caller wait.
bool refused_before_acting(const json& reply) {
  const auto success = reply.find("success");
  if (success == reply.end() || *success != false) return false;
  if (is_user_failure(reply)) return true;
  const auto code = reply.find("errorCode");
  return code != reply.end() && code->is_string() &&
         std::find(std::begin(kRefusedBeforeActing), std::end(kRefusedBeforeActing),
                   code->get_ref<const std::string&>()) != std::end(kRefusedBeforeActing);
}

}  // namespace window_frame

nlohmann::json run_window_verb(WindowArmFn arm, const WindowOpens* opens, const CallContext& call,
                               const nlohmann::json& args) {
  const VerbSpec& row = *call.spec;
  window_frame::CallerFrame caller(args);
  kplat::etiquette::WindowVerbScope mark(
      kplat::etiquette::focus_etiquette(), call.verb, kcore::caller_name_or_unknown(),
      {.raisesWindows = has_trait(row, kRaisesWindow),
       .guarded = !has_trait(row, kUnguarded),
       .slowWindow = has_trait(row, kSlowWindow)});
  const kplat::desktop::Hwnd user_foreground = window_frame::user_foreground_now();
  // The etiquette ends in time for the reply to reach a caller that waits
  // the catalogue's timeout.
  const kplat::desktop::SteadyTime finish_by = kplat::desktop::desktop_clock().steady_now() +
                                               std::chrono::seconds(row.timeoutSeconds) - window_frame::kReplyMargin;
  nlohmann::json reply;
  {
    const kcore::windows::WindowWorkDeadline work_by(finish_by - window_frame::kTidyReserve);
    reply = arm(args);
  }
  if (has_trait(row, kTidiedAfter) && reply.is_object() &&
      reply.value("errorCode", "") != "not_supported_on_platform" && !window_frame::refused_before_acting(reply))
    window_frame::apply_window_etiquette(row, opens, args, reply, user_foreground, finish_by);
  // A KiCad window that raised itself over the user's during the verb goes back.
  if (!has_trait(row, kUnguarded) && reply.is_object() &&
      reply.value("errorCode", "") != "not_supported_on_platform")
    (void)kcore::windows::undo_self_raise(user_foreground != 0, user_foreground);
  return reply;
}

namespace window_frame {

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

}  // namespace window_frame

nlohmann::json run_show_frame(const CallContext& call, const nlohmann::json& args, const ShowBody& body) {
  const VerbSpec& row = *call.spec;
  window_frame::CallerFrame caller(args);
  kplat::etiquette::WindowVerbScope mark(
      kplat::etiquette::focus_etiquette(), call.verb, kcore::caller_name_or_unknown(),
      {.raisesWindows = true, .guarded = !has_trait(row, kUnguarded), .slowWindow = has_trait(row, kSlowWindow)});
  const kplat::desktop::Hwnd user_foreground = window_frame::user_foreground_now();
  const kplat::desktop::SteadyTime finish_by = kplat::desktop::desktop_clock().steady_now() +
                                               std::chrono::seconds(row.timeoutSeconds) - window_frame::kReplyMargin;
  ShownSurface shown;
  {
    // The opener the body runs keeps the etiquette's share free, as a window verb does.
    const kcore::windows::WindowWorkDeadline work_by(finish_by - window_frame::kTidyReserve);
    shown = body(finish_by);
  }
  nlohmann::json& reply = shown.reply;
  if (!reply.is_object()) return reply;
  const auto code_at = reply.find("errorCode");
  const std::string code = code_at != reply.end() && code_at->is_string() ? code_at->get<std::string>() : "";
  if (!shown.etiquetteAs.empty() && !window_frame::show_etiquette_exempt(code) &&
      !window_frame::refused_before_acting(reply)) {
    if (const VerbSpec* as = find_verb(shown.etiquetteAs))
      window_frame::apply_window_etiquette(*as, window_frame::opens_of_opener(shown.etiquetteAs), args, reply,
                                             user_foreground, finish_by);
  }
  if (!has_trait(row, kUnguarded) && code != "not_supported_on_platform")
    (void)kcore::windows::undo_self_raise(user_foreground != 0, user_foreground);
  return reply;
}

}  // namespace trelvo
