// Verbs of the windows family that close: KiCad itself, its editors, and
// saved or closed documents.
#include "kicad-trelvo/families/windows/arms.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/open_document.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
namespace windows_family {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;
using kw::WindowInfo;
using kw::WindowKind;

constexpr std::string_view kOthersDocumentsHint =
    "Another AI thread opened or used these documents and may still be working on them. Close your own board with "
    "kicad_close_document {path}. To close theirs too, ask that thread or the person first, then pass force:true "
    "with a reason.";

// The reason of a forcing call: `reason`, else `forceReason`, else the
// request's caller reason.
std::optional<std::string> caller_reason(const json& args) {
  std::optional<std::string> reason = first_string_arg(args, {"reason", "forceReason"});
  if (!reason) reason = kcore::thread_doc_user().second;
  std::string trimmed = kcore::trim_ws(reason.value_or(""));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kd::desktop_clock().steady_now() - start).count();
}

json dialogs_now() {
  json out = json::array();
  for (const kw::KicadDialog& d : kw::find_kicad_dialogs()) out.push_back({{"title", d.title}, {"body", d.body}});
  return out;
}

// ---- closing KiCad ----

constexpr std::pair<std::string_view, std::string_view> kEditorCloseVerbs[] = {
    {"symbol editor", "kicad_close_symbol_editor"},
    {"footprint editor", "kicad_close_footprint_editor"},
    {"3d viewer", "kicad_close_3d_viewer"}};

constexpr const char* kKillList[] = {"eeschema.exe",       "pcbnew.exe",    "bitmap2component.exe",
                                     "pcb_calculator.exe", "pl_editor.exe", "kicad.exe"};

bool same_program(std::string_view exe, std::string_view listed) {
  std::string a = kcore::ascii_lower(exe), b = kcore::ascii_lower(listed);
  if (a.ends_with(".exe")) a.resize(a.size() - 4);
  if (b.ends_with(".exe")) b.resize(b.size() - 4);
  return a == b;
}

// Ends only this server's KiCad: this user's, over this server's settings,
// or started by it. A machine-wide kill by program name would also end
// another user's KiCad, or another KiCad home's (another server's, a test's)
// on the same machine.
json kill_kicad(const json& in_use) {
  std::vector<std::string> names(std::begin(kKillList), std::end(kKillList));
  const std::vector<kd::ProcessInfo> running = kd::list_kicad_processes(names);
  std::vector<std::uint32_t> found;
  for (const kd::ProcessInfo& p : running) found.push_back(p.pid);
  const kw::KicadOwners owners = kw::split_kicad_pids(found);
  const auto ours = [&](std::uint32_t pid) {
    return std::find(owners.ours.begin(), owners.ours.end(), pid) != owners.ours.end();
  };
  std::vector<std::string> killed;
  for (const char* name : kKillList) {
    bool any = false;
    for (const kd::ProcessInfo& p : running) {
      if (same_program(p.exe, name) && ours(p.pid) && kd::os_desktop().terminate_process(p.pid)) any = true;
    }
    if (any) killed.push_back(name);
  }
  kw::invalidate_window_cache();
  kw::refresh_document_users();
  json reply;
  if (killed.empty()) {
    const kw::KicadPresence here = kw::kicad_presence();
    if (here.running()) {
      reply = error_reply("close_failed",
                          "force:true ended no KiCad process, yet " + kicad_presence_words(here) +
                              ": it resisted, or it is no process this server may end",
                          "This server ends only the KiCad processes of this user and of its own KiCad home; quit "
                          "that KiCad in KiCad itself (File > Exit).");
      add_unlisted_kicad(reply, here);
      return reply;
    }
    reply = {{"success", true}, {"output", "KiCad is not running (nothing to kill)."}};
  } else {
    reply = {{"success", true},
             {"output", "Force-killed: " + join_items(killed, ", ")},
             {"data", {{"forceKilled", killed}}},
             {"forcedPast", in_use}};
  }
  if (!owners.others.empty()) {
    reply["otherKicadPids"] = owners.others;
    reply["_note"] = "KiCad processes of another user or another KiCad home run on this machine (otherKicadPids); "
                     "force:true never ends those.";
  }
  return reply;
}

json close_arm(const json& args) {
  const bool force = bool_arg(args, "force");
  const bool discard = bool_arg(args, "discardChanges");
  kw::invalidate_window_cache();
  json in_use = json::array();
  if (kcore::Result<kw::WindowList> list = kw::list_windows_cached(false, true))
    for (json& e : kw::documents_in_use_by_others(list->windows)) in_use.push_back(std::move(e));
  if (!in_use.empty()) {
    if (force && caller_reason(args)) {
      (void)kw::remember_placements();
      return kill_kicad(in_use);
    }
    std::vector<std::string> names;
    for (const json& e : in_use) names.push_back(e.value("name", ""));
    json reply = force ? error_reply("reason_required",
                                     "force:true closes documents other AI threads are using: say why in reason",
                                     kOthersDocumentsHint)
                       : error_reply("documents_in_use",
                                     "another AI thread has " + join_items(names, ", ") + " open; nothing was closed",
                                     kOthersDocumentsHint);
    reply["documentsInUse"] = in_use;
    return reply;
  }
  (void)kw::remember_placements();
  if (force) return kill_kicad(in_use);

  kw::invalidate_window_cache();
  kcore::Result<kw::WindowList> list = kw::list_windows_cached(false, true);
  if (!list) return listing_failure(list.error());
  std::optional<WindowInfo> manager;
  std::vector<WindowInfo> editors;
  for (const WindowInfo& w : list->windows) {
    if (w.owner != 0) continue;  // goes with its owner
    if (kw::is_project_manager_title(w.title)) manager = w;
    else editors.push_back(w);
  }
  if (!manager && editors.empty()) {
    // No window to close through KiCad's own close does not mean no KiCad
    // (an owned window left alone goes with its owner, as ever).
    const kw::KicadPresence here = kw::kicad_presence();
    if (!here.seen_without_windows()) return {{"success", true}, {"output", "KiCad is not running."}};
    json reply = error_reply(
        "close_unsupported",
        unlisted_kicad_words(here) + " to close through KiCad's own close, which asks about unsaved work; nothing "
                                     "was closed",
        "Quit KiCad in KiCad itself (File > Exit), which asks about unsaved work; or kicad_save each board whose "
        "edits matter, then kicad_close {\"force\": true}, which ends this server's KiCad processes without saving.");
    add_unlisted_kicad(reply, here);
    return reply;
  }
  kw::CloseContext context;
  context.discard = discard;
  for (const WindowInfo& w : editors) {
    const int result = kw::close_editor_window(context, w);
    if (result == 1) context.closed.push_back(w.title);
  }
  if (context.unsavedChanges.empty() && manager) {
    if (kw::close_editor_window(context, *manager) == 1) context.closed.push_back(manager->title);
  }
  const std::string output = context.closed.empty() ? "" : "Closed: " + join_items(context.closed, ", ");
  if (!context.unsavedChanges.empty()) {
    std::vector<std::string> items;
    for (const json& u : context.unsavedChanges) {
      const std::string body = u.value("body", "");
      items.push_back(u.value("window", "") + ": " + body.substr(0, 80));
    }
    json reply = error_reply(
        "unsaved_changes", "KiCad is asking whether to save changes; nothing was killed: " + join_items(items, "; "),
        "The user's unsaved work is still open. Ask them, then either save in KiCad (Ctrl+S via desktop_press_key) "
        "and call kicad_close again, or call kicad_close {\"discardChanges\": true} to press Discard on their behalf. "
        "force:true kills the process, which discards silently.");
    reply["unsavedChanges"] = context.unsavedChanges;
    reply["output"] = output;
    reply["discard"] = context.attempts;
    return reply;
  }
  if (!context.stillOpen.empty()) {
    json seen = json::array();
    for (const kw::KicadDialog& d : kw::find_kicad_dialogs())
      seen.push_back({{"hwnd", d.hwnd}, {"title", d.title}, {"body", d.body.substr(0, 240)}});
    json verbs = json::array();
    for (const auto& [label, verb] : kEditorCloseVerbs) {
      if (std::any_of(context.stillOpen.begin(), context.stillOpen.end(),
                      [&](const std::string& t) { return kcore::ascii_lower(t).find(label) != std::string::npos; }))
        verbs.push_back(verb);
    }
    json reply = error_reply(
        "close_failed", "Failed to close: " + join_items(context.stillOpen, ", "),
        "A title starting with * has unsaved work: its editor is waiting on a prompt. dialogsSeen lists every dialog "
        "that is up right now; answer it (kicad_dismiss_dialogs, or discardChanges:true to press Discard) or close "
        "that editor with the verb in editorCloseVerbs, then call kicad_close again. force:true kills the process and "
        "discards unsaved work silently. kicad_screenshot_all shows the windows.");
    reply["dialogsSeen"] = seen;
    reply["editorCloseVerbs"] = verbs;
    reply["output"] = output;
    return reply;
  }
  kw::refresh_document_users();
  const std::size_t n = context.closed.size();
  json reply = {{"success", true},
                {"output", "KiCad closed (" + std::to_string(n) + (n == 1 ? " window)." : " windows).")},
                {"data", json::object()}};
  if (!context.attempts.empty()) reply["discard"] = context.attempts;
  return reply;
}

json close_editor_verb(WindowKind kind, std::string_view label) {
  kcore::Result<kw::EditorCloseResult> closed = kw::close_editors_of_kind(kind, label);
  if (!closed) return listing_failure(closed.error());
  const kw::EditorCloseResult& r = *closed;
  if (r.closedTitles.empty() && r.failedTitles.empty())
    return {{"success", true}, {"output", std::string(label) + " is not open."}};
  if (!r.failedTitles.empty()) {
    json reply = error_reply("close_failed", "Failed to close: " + join_items(r.failedTitles, ", "),
                             "Call kicad_close with {\"force\": true} to force-kill the window, then retry.");
    if (r.savePrompt) {
      reply["errorCode"] = "unsaved_changes";
      reply["unsavedChanges"] = json::array(
          {{{"window", r.failedTitles.front()}, {"dialog", r.savePrompt->title}, {"body", r.savePrompt->body}}});
      reply["_hint"] =
          "KiCad is asking whether to save changes. Ask the user, then save in KiCad or call kicad_close "
          "{\"discardChanges\": true} to press Discard on their behalf.";
    }
    return reply;
  }
  const std::string output = r.closedTitles.size() == 1
                                 ? std::string(label) + " closed: " + r.closedTitles.front()
                                 : "Closed " + std::to_string(r.closedTitles.size()) + " " + std::string(label) +
                                       " window(s).";
  return {{"success", true}, {"closeVia", r.closeVia}, {"output", output}};
}

json close_symbol_editor_arm(const json&) { return close_editor_verb(WindowKind::SymbolEditor, "Symbol Editor"); }
json close_footprint_editor_arm(const json&) {
  return close_editor_verb(WindowKind::FootprintEditor, "Footprint Editor");
}
json close_3d_viewer_arm(const json&) { return close_editor_verb(WindowKind::Viewer3d, "3D Viewer"); }

// ---- saving and closing documents ----

// A board held by an editor this desktop lists no window for, which the
// verb could not reach: never answered as done.
json unlisted_board_failure(kw::UnlistedBoard where, const std::string& path, const std::string& what) {
  if (where == kw::UnlistedBoard::HeldNotReady)
    return error_reply("editor_not_ready",
                       "KiCad's lock file says an editor holds " + path + ", but its IPC API answers \"not ready\"; " +
                           what,
                       "A dialog or KiCad's first-run setup wizard (\"KiCad Setup\") holds the editor. Finish or "
                       "close it in KiCad (kicad_dismiss_dialogs clears the benign ones), then call again; "
                       "kicad_prewarm seeds the first-run choices so the wizard does not come back.");
  return error_reply("editor_unreachable",
                     "KiCad's lock file says an editor holds " + path +
                         ", but this desktop lists no window for it and no KiCad API socket this server reaches "
                         "serves it; " + what,
                     "Do it in KiCad itself, or open the board with KiCad's IPC API on (kicad_ipc_api, then "
                     "kicad_open_board) so this verb reaches it. A lock left by a KiCad that crashed can be deleted "
                     "once no KiCad holds the board.");
}

// The board saved through the API of the editor that serves it.
json save_through_api(const std::string& path, const std::optional<std::string>& socket,
                      std::chrono::steady_clock::time_point start) {
  const kcore::Status saved = kw::save_open_board(path, socket);
  json reply;
  if (saved) {
    reply = {{"success", true},
             {"saved", true},
             {"wasUnsaved", nullptr},
             {"title", nullptr},
             {"via", "ipc"},
             {"ipcSocket", socket.value_or(kcore::ipc::default_socket_address())},
             {"path", path},
             {"data", {{"process", "IPC SaveDocument"}, {"params", json::object()}}}};
  } else {
    reply = core_error_reply(saved.error(), "KiCad's editor serves the board but did not save it; dialogs lists "
                                            "anything it is asking.");
    reply["saved"] = false;
  }
  reply["dialogs"] = dialogs_now();
  reply["roundtripMs"] = ms_since(start);
  return reply;
}

json save_arm(const json& args) {
  const auto start = kd::desktop_clock().steady_now();
  const std::optional<std::string> path = first_string_arg(args, {"filePath", "path"});
  std::optional<WindowInfo> window;
  if (path) {
    window = kw::find_editor_for_path(*path);
    const kw::UnlistedBoardFind unlisted = window ? kw::UnlistedBoardFind{} : kw::find_unlisted_board(*path);
    if (unlisted.where == kw::UnlistedBoard::Served) return save_through_api(*path, unlisted.socket, start);
    if (unlisted.where != kw::UnlistedBoard::NotOpen) {
      json reply = unlisted_board_failure(unlisted.where, *path, "nothing was saved");
      reply["saved"] = false;
      return reply;
    }
    if (!window)
      return {{"success", true},
              {"saved", false},
              {"path", *path},
              {"note", "not open: " + *path + ". The file already holds what it holds; nothing to save."},
              {"data", {{"process", nullptr}, {"params", json::object()}}}};
  } else {
    std::vector<WindowInfo> candidates = kw::windows_of_kind(WindowKind::PcbEditor);
    for (WindowInfo& w : kw::windows_of_kind(WindowKind::SchematicEditor)) candidates.push_back(std::move(w));
    // Lowest z first; boards before sheets on equal order; no z counts as lowest.
    const auto z_of = [](const WindowInfo& w) { return w.z.value_or(std::numeric_limits<std::int64_t>::min()); };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const WindowInfo& a, const WindowInfo& b) { return z_of(a) < z_of(b); });
    if (candidates.empty()) {
      // No window: the one board KiCad's API serves, when it serves one.
      const auto open = kcore::ipc::live_open_paths(std::chrono::milliseconds(3000));
      const auto* paths = std::get_if<std::vector<std::string>>(&open);
      if (paths && paths->size() == 1) return save_through_api(paths->front(), std::nullopt, start);
      if (paths && paths->size() > 1) {
        json reply = error_reply("ambiguous_board",
                                 std::to_string(paths->size()) + " boards are open: " + join_items(*paths, ", "),
                                 "Pass filePath: the board to save.");
        reply["openBoards"] = *paths;
        reply["saved"] = false;
        return reply;
      }
      return error_reply("no_document", "no board or schematic is open",
                         "kicad_open_document opens one; kicad_state lists KiCad's windows.");
    }
    window = candidates.front();
  }
  const bool was_unsaved = kw::is_unsaved_title(window->title);
  const kw::SaveOutcome saved = kw::save_editor_window(*window, path);
  json reply;
  if (saved.saved) {
    reply = {{"success", true},
             {"saved", true},
             {"wasUnsaved", was_unsaved},
             {"title", window->title},
             {"data", {{"process", saved.text}, {"params", json::object()}}}};
  } else {
    reply = error_reply("save_failed", saved.text,
                        "dialogs lists anything KiCad is asking. A never-saved document asks for a name.");
    reply["saved"] = false;
  }
  reply["dialogs"] = dialogs_now();
  reply["roundtripMs"] = ms_since(start);
  return reply;
}

json close_document_arm(const json& args) {
  const auto start = kd::desktop_clock().steady_now();
  const std::optional<std::string> path = first_string_arg(args, {"path", "filePath"});
  if (!path) return error_reply("missing_arg", "path is required", "The absolute path of the open .kicad_pcb or .kicad_sch.");
  const std::optional<WindowInfo> window = kw::find_editor_for_path(*path);
  auto not_open = [&](std::string note) {
    return json{{"success", true},
                {"data", {{"closed", false}, {"path", *path}, {"note", std::move(note)}}},
                {"roundtripMs", ms_since(start)}};
  };
  if (!window) {
    const kw::UnlistedBoardFind unlisted = kw::find_unlisted_board(*path);
    if (unlisted.where == kw::UnlistedBoard::NotOpen) return not_open("not open: " + *path);
    json reply =
        unlisted.where == kw::UnlistedBoard::Served
            ? error_reply("close_unsupported",
                          *path + " is open in a PCB editor that KiCad's API serves, but the API has no command to "
                                  "close a document and this desktop lists no window to close; nothing was closed",
                          "Close it in KiCad (File > Close, or quit that PCB editor), or end KiCad with kicad_close; "
                          "kicad_save first if its edits matter.")
            : unlisted_board_failure(unlisted.where, *path, "nothing was closed");
    reply["data"] = {{"closed", false}, {"path", *path}};
    reply["roundtripMs"] = ms_since(start);
    return reply;
  }
  // The title names only the file: a namesake in another folder is never closed.
  const std::optional<bool> holds = kw::editor_holds_path(*window, *path);
  if (!holds) {
    json reply = error_reply(
        "path_unconfirmed",
        "an editor shows a document named like " + *path + " but its folder could not be confirmed; nothing was closed",
        "Close it in KiCad yourself, or open the board with KiCad's API server on so its path can be checked.");
    reply["title"] = window->title;
    reply["roundtripMs"] = ms_since(start);
    return reply;
  }
  if (!*holds) return not_open("not open: " + *path + " (" + window->title + " shows a document of the same name in another folder)");
  kw::CloseContext context;
  context.discard = true;
  const int result = kw::close_editor_window(context, *window);
  if (result == 0) {
    json reply = error_reply("close_failed", window->title + " did not close",
                             "dialogsSeen lists what is up; kicad_check_dialogs reads them.");
    reply["dialogsSeen"] = dialogs_now();
    reply["unsavedChanges"] = context.unsavedChanges;
    reply["roundtripMs"] = ms_since(start);
    return reply;
  }
  kw::refresh_document_users();
  return {{"success", true},
          {"data", {{"closed", true}, {"path", *path}, {"discarded", result == 2}}},
          {"roundtripMs", ms_since(start)}};
}

json close_all_documents_arm(const json& args) {
  const bool save = bool_arg(args, "save");
  const bool discard = bool_arg(args, "discardUnsaved");
  const bool scratch_too = bool_arg(args, "includeScratch");
  const bool force = bool_arg(args, "force");
  kw::invalidate_window_cache();
  kcore::Result<kw::WindowList> list = kw::list_windows_cached(false, true);
  if (!list) return listing_failure(list.error());
  const std::vector<json> in_use = kw::documents_in_use_by_others(list->windows);
  const std::optional<std::string> reason = caller_reason(args);
  if (force && !in_use.empty() && !reason) {
    json reply = error_reply("reason_required",
                             "force:true closes documents other AI threads are using: say why in reason",
                             kOthersDocumentsHint);
    reply["documentsInUse"] = in_use;
    return reply;
  }
  json closed = json::array(), saved = json::array(), kept = json::array(), forced_past = json::array();
  bool others_kept = false;
  for (const WindowInfo& w : list->windows) {
    const WindowKind kind = kw::classify_kicad_window(w);
    if (w.owner != 0) continue;
    if (kind != WindowKind::SchematicEditor && kind != WindowKind::PcbEditor && kind != WindowKind::SymbolEditor &&
        kind != WindowKind::FootprintEditor)
      continue;
    const std::string name = kw::window_document_name(w.title);
    const bool unsaved = kw::is_unsaved_title(w.title);
    const bool scratch = kw::is_scratch_document(w.title);
    if (scratch && !scratch_too) {
      kept.push_back({{"name", name}, {"why", "scratch"}});
      continue;
    }
    if (kind == WindowKind::SchematicEditor || kind == WindowKind::PcbEditor) {
      const auto entry = std::find_if(in_use.begin(), in_use.end(), [&](const json& e) { return e["name"] == name; });
      if (entry != in_use.end()) {
        if (!force) {
          const std::vector<std::string> threads = (*entry)["openedBy"].get<std::vector<std::string>>();
          kept.push_back({{"name", name},
                          {"why", "opened by " + join_items(threads, ", ")},
                          {"openedBy", threads},
                          {"closeYours", "kicad_close_document " + name}});
          others_kept = true;
          continue;
        }
        forced_past.push_back(*entry);
      }
    }
    if (unsaved) {
      if (save && !scratch) {
        const kw::SaveOutcome s = kw::save_editor_window(w, std::nullopt);
        if (!s.saved) {
          kept.push_back({{"name", name}, {"why", "unsaved changes: the save failed (" + s.text + ")"}});
          continue;
        }
        saved.push_back(name);
      } else if (!discard) {
        kept.push_back({{"name", name}, {"why", "unsaved changes"}});
        continue;
      }
    }
    kw::CloseContext context;
    context.discard = discard;
    const int result = kw::close_editor_window(context, w);
    if (result != 0) {
      closed.push_back(name);
    } else {
      kept.push_back({{"name", name}, {"why", context.unsavedChanges.empty() ? "did not close" : "unsaved changes"}});
    }
  }
  kw::refresh_document_users();
  json reply = {{"success", true}, {"closed", closed}, {"saved", saved}, {"keptOpen", kept}};
  if (others_kept) reply["_hint"] = kOthersDocumentsHint;
  if (!forced_past.empty()) {
    reply["forcedPast"] = forced_past;
    reply["forceReason"] = reason ? json(*reason) : json(nullptr);
  }
  return reply;
}

}  // namespace windows_family
}  // namespace trelvo
