// Verbs of the windows family that list KiCad's editors and windows and
// handle its dialogs; each runs in the frame of window_frame.h, and the work
// lies in kicad-core/windows/.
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
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace windows_family {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;
using kw::WindowInfo;
using kw::WindowKind;

json listing_failure(const kcore::CoreError& error) { return core_error_reply(error, kPlatformErrorHint); }

std::string kicad_presence_words(const kw::KicadPresence& here) {
  std::vector<std::string> facts, pids;
  for (const std::uint32_t pid : here.pids) pids.push_back(std::to_string(pid));
  if (!pids.empty()) facts.push_back("pid(s) " + join_items(pids, ", "));
  if (here.windows != 0) facts.push_back(std::to_string(here.windows) + " window(s)");
  if (!here.sockets.empty()) facts.push_back("an editor answers on " + join_items(here.sockets, ", "));
  return "KiCad is running (" + join_items(facts, "; ") + ")";
}

std::string unlisted_kicad_words(const kw::KicadPresence& here) {
  return kicad_presence_words(here) + " but this desktop lists no KiCad window";
}

void add_unlisted_kicad(json& reply, const kw::KicadPresence& here) {
  reply["kicadRunning"] = true;
  reply["kicadPids"] = here.pids;
  if (!here.sockets.empty()) reply["ipcSockets"] = here.sockets;
}

// A reply that lists nothing because the desktop lists no KiCad window says
// so when KiCad runs all the same: what it shows is not what KiCad shows.
void note_unseen_kicad(json& reply, std::string_view what) {
  if (!kw::window_list_or_empty().empty()) return;
  const kw::KicadPresence here = kw::kicad_presence();
  if (here.windows != 0 || !here.seen_without_windows()) return;
  add_unlisted_kicad(reply, here);
  reply["dialogsSeen"] = false;
  reply["_note"] = unlisted_kicad_words(here) + ", so " + std::string(what) +
                   " cannot be read here: none listed does not mean none is up.";
}

std::optional<std::string> primary_kicad_version() {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  if (found.installs.empty()) return std::nullopt;
  return found.installs.front().version;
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
  json reply = {{"success", true},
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
  if (running) return reply;
  const kw::KicadPresence here = kw::kicad_presence();
  if (!here.seen_without_windows()) return reply;
  add_unlisted_kicad(reply, here);
  reply["_hint"] = unlisted_kicad_words(here) +
                   ", so its editors cannot be listed here: 0 editors does not mean none is open. kicad_save and the "
                   "live verbs reach a PCB editor through its API; kicad_open_board on a board says whether an "
                   "editor serves it.";
  return reply;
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
  json reply = {{"success", true},
                {"output", std::to_string(editors.size()) + " editor(s), " + std::to_string(modal.size()) + " dialog(s)"},
                {"data", data}};
  if (list->windows.empty()) note_unseen_kicad(reply, "its editors and dialogs");
  return reply;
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
  json reply = {{"success", true}, {"dialogsDetected", dialogs.size()}, {"dialogs", dialogs}};
  note_unseen_kicad(reply, "its dialogs");
  return reply;
}

}  // namespace windows_family

nlohmann::json open_editors_verb(const nlohmann::json& args) { return windows_family::open_editors_arm(args); }
nlohmann::json window_info_verb(const nlohmann::json& args) { return windows_family::window_info_arm(args); }

}  // namespace trelvo
