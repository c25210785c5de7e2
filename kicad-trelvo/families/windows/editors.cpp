// Window verbs: see arms.h for what this file serves. The rescan refreshes
// the editors' library trees in place and restarts KiCad only with consent
// and never over unsaved work.
#include "kicad-trelvo/families/windows/arms.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/library_census.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_paths.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/windows/editor_pathways.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/library_tree.h"
#include "kicad-core/windows/placement_memory.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/processes.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/families.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace editors_family {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- rescanning the libraries ----

struct FootprintProbe {
  std::string library;
  std::string name;
};

struct RescanRequest {
  std::vector<FootprintProbe> footprints;
  bool force = false;
  bool confirmRestart = false;
};

RescanRequest rescan_request(const json& args) {
  RescanRequest r{{}, bool_arg(args, "force"), bool_arg(args, "confirmRestart")};
  const json* list = kcore::arg_ptr(args, "footprints");
  if (!list || !list->is_array()) return r;
  for (const json& e : *list) {
    if (e.is_string()) {
      const std::string text = e.get<std::string>();
      const std::size_t colon = text.find(':');
      if (colon == std::string::npos) continue;
      r.footprints.push_back({text.substr(0, colon), text.substr(colon + 1)});
    } else if (e.is_object() && e.contains("name") && e["name"].is_string()) {
      const auto lib = e.find("library");
      r.footprints.push_back(
          {lib != e.end() && lib->is_string() ? lib->get<std::string>() : "Zelk", e["name"].get<std::string>()});
    }
  }
  return r;
}

json run_family_verb(std::string_view verb, const json& args) {
  std::optional<json> reply = run_row(verb, args);
  return reply ? *reply : error_reply("unknown_verb", std::string(verb) + " is not served", "Report this as a bug.");
}

json close_fields(const json& reply) {
  json out = json::object();
  for (const char* key : {"errorCode", "error", "output"}) out[key] = reply.contains(key) ? reply[key] : json(nullptr);
  return out;
}

// KiCad windows whose title marks unsaved work.
std::vector<std::string> unsaved_titles() {
  kw::invalidate_window_cache();
  std::vector<std::string> titles;
  for (const kd::WindowInfo& w : kw::window_list_or_empty())
    if (kw::is_unsaved_title(w.title)) titles.push_back(w.title);
  return titles;
}

json unsaved_refusal(const std::vector<std::string>& titles) {
  json reply = error_reply(
      "unsaved_changes",
      "KiCad shows unsaved work (" + std::to_string(titles.size()) + " window title(s) start with '*'); nothing was "
      "closed or killed",
      "A restart would throw the person's unsaved edits away. Ask them to save (or to close the editor), then call "
      "again; the tree refresh without force needs no restart.");
  reply["unsavedTitles"] = titles;
  return reply;
}

json restart_kicad(const RescanRequest& r) {
  std::vector<kd::ProcessInfo> running = kd::list_kicad_processes({"kicad.exe", "pcbnew.exe", "eeschema.exe"});
  if (!running.empty() && !r.confirmRestart) {
    json pids = json::array();
    for (const kd::ProcessInfo& p : running) pids.push_back(p.pid);
    json reply = error_reply(
        "rescan_refused", "KiCad is running and may hold the user's work; a restart needs their consent",
        "Ask the user whether KiCad may be restarted, then call again with force:true and confirmRestart:true. "
        "Without force the verb refreshes the open editors' trees in place, which is enough for footprints installed "
        "after the editor started.");
    reply["reason"] = "KiCad is running and the native build cannot yet tell a user-launched KiCad from its own";
    reply["runningPids"] = pids;
    return reply;
  }
  if (!running.empty())
    if (const std::vector<std::string> titles = unsaved_titles(); !titles.empty()) return unsaved_refusal(titles);

  const std::size_t remembered = kw::remember_placements();
  std::string close_how = "nothing was running";
  json graceful = nullptr;
  kd::Clock& clock = kd::desktop_clock();
  if (!running.empty()) {
    json closed = run_family_verb("kicad_close", json::object());
    if (closed.value("success", false) == true) {
      close_how = "graceful";
    } else {
      const std::string code = closed.value("errorCode", "");
      if (code == "documents_in_use") {
        json reply = error_reply("documents_in_use", closed.value("error", "another AI thread has documents open"),
                                 "Another AI thread has a document open in this KiCad, so nothing was closed or killed. "
                                 "Ask that thread or the person before restarting KiCad.");
        reply["close"] = closed;
        return reply;
      }
      if (code == "unsaved_changes") {
        json reply = error_reply("restart_close_failed", closed.value("error", "KiCad is asking whether to save"),
                                 "KiCad is asking whether to save the user's work, so nothing was closed or killed. Ask "
                                 "them, then save (or call kicad_close {\"discardChanges\": true}) before restarting.");
        reply["close"] = closed;
        return reply;
      }
      graceful = close_fields(closed);
      // Killing is safe only when the reason is known and holds no work: every
      // KiCad window left is hung, and none names unsaved work.
      kw::invalidate_window_cache();
      const std::vector<kd::WindowInfo> left = kw::window_list_or_empty();
      const bool all_hung = !left.empty() && std::all_of(left.begin(), left.end(), [](const kd::WindowInfo& w) { return w.hung; });
      if (const std::vector<std::string> titles = unsaved_titles(); !titles.empty()) {
        json reply = unsaved_refusal(titles);
        reply["close"] = closed;
        reply["gracefulClose"] = graceful;
        return reply;
      }
      if (!all_hung) {
        json reply = error_reply(
            "restart_close_failed", "The graceful close failed (" + closed.value("error", code) + "); KiCad was not killed",
            "The bridge could not tell why KiCad stayed open, and killing it could lose work behind a dialog. "
            "kicad_check_dialogs and kicad_window_info show what is open: answer or close it, then call again.");
        reply["close"] = closed;
        reply["gracefulClose"] = graceful;
        return reply;
      }
      close_how = "force-kill after the graceful close failed";
      json killed = run_family_verb("kicad_close", {{"force", true}});
      if (killed.value("success", false) != true) {
        json reply = error_reply("restart_close_failed", killed.value("error", "the forced close failed"),
                                 "KiCad did not answer and could not be ended either; kicad_window_info shows what is up.");
        reply["close"] = killed;
        reply["closeHow"] = close_how;
        reply["gracefulClose"] = graceful;
        return reply;
      }
    }
    clock.sleep_for(4s);
  }

  kcore::Result<kw::LaunchOutcome> launched =
      kw::launch_kicad(kw::LaunchRequest{}, []() -> std::optional<std::filesystem::path> {
        const kcore::KicadDetection found = kcore::cached_kicad_install();
        if (found.installs.empty()) return std::nullopt;
        return kw::kicad_program_path(found.installs.front().binDir, "kicad");
      });
  if (!launched) {
    json reply = error_reply("restart_launch_failed", "KiCad was closed but could not be started again: " +
                                                          launched.error().message,
                             "kicad_launch starts it by hand; kicad_diagnostics shows the installation.");
    reply["launch"] = core_error_reply(launched.error(), kPlatformErrorHint);
    return reply;
  }
  bool window = false;
  for (int i = 0; i < 80 && !window; ++i) {
    clock.sleep_for(750ms);
    kw::invalidate_window_cache();
    window = !kw::window_list_or_empty().empty();
  }
  if (!window) {
    json reply = error_reply("restart_no_window", "KiCad was restarted but showed no window",
                             "KiCad was restarted but no window appeared within 60 s; kicad_window_info shows what is up.");
    reply["restarted"] = true;
    reply["ready"] = false;
    reply["pid"] = launched->pid;
    return reply;
  }
  clock.sleep_for(1200ms);
  const std::vector<json> restored = kw::restore_all_placements();
  const std::size_t moved = static_cast<std::size_t>(
      std::count_if(restored.begin(), restored.end(), [](const json& p) { return p.value("moved", false); }));
  return {{"success", true},
          {"restarted", true},
          {"ready", true},
          {"method", "process-restart"},
          {"pid", launched->pid},
          {"placementRemembered", remembered},
          {"placementRestored", restored},
          {"closeHow", close_how},
          {"gracefulClose", graceful},
          {"_hint", "Library caches rebuilt. Every part installed before this call is now visible; show verbs will not "
                    "trigger another restart until the next install-while-open. Placement: " +
                        std::to_string(moved) +
                        " window(s) put back where the user had them (wiki #48), without activating anything."}};
}

json rescan_libraries_arm(const json& args) {
  const RescanRequest r = rescan_request(args);
  if (r.force) return restart_kicad(r);
  kw::invalidate_window_cache();
  json refreshed = json::array();
  for (const kw::WindowKind kind : {kw::WindowKind::FootprintEditor, kw::WindowKind::SymbolEditor}) {
    const std::optional<kd::Hwnd> editor = kw::first_window_of_kind(kind);
    if (!editor) continue;
    if (std::holds_alternative<kw::FiredMenuItem>(kw::fire_menu_item(*editor, "refresh"))) refreshed.push_back(*editor);
  }
  if (refreshed.empty()) return restart_kicad(r);
  kd::desktop_clock().sleep_for(3s);
  kw::invalidate_window_cache();

  const std::optional<kd::Hwnd> fp_editor = kw::first_window_of_kind(kw::WindowKind::FootprintEditor);
  std::vector<json> probed;
  for (const FootprintProbe& f : r.footprints) {
    json entry = {{"library", f.library}, {"name", f.name}, {"visible", false}, {"navigation", json::object()}};
    if (fp_editor) {
      const kw::TreeNavigation nav =
          kw::navigate_library_tree(*fp_editor, f.library + " " + f.name, {kw::TreeItemKind::Footprint, f.name, f.library});
      entry["visible"] = nav.confirmed;
      entry["navigation"] = kw::tree_navigation_report(nav);
      entry["error"] = nav.confirmed ? json(nullptr) : json("editor tree did not load it");
    } else {
      entry["error"] = "no Footprint Editor open";
    }
    probed.push_back(std::move(entry));
  }
  const std::vector<std::string> missing = kw::hidden_library_entries(probed);
  std::string hint;
  if (r.footprints.empty()) {
    hint = "Refresh invoked on the open editor tree(s). Pass footprints:[\"Lib:Name\"] to have each loaded in the "
           "editor as proof; without that list nothing is verified. force:true is the process restart, the last resort.";
  } else if (missing.empty()) {
    hint = "Verified in the editor: every listed footprint loaded after the refresh, no restart. The last one is now "
           "shown in the Footprint Editor.";
  } else {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    hint = "Tree refreshed but KiCad still cannot load: " + list +
           ". Check the name with kicad_list_footprints; if it is on disk, call again with force:true and "
           "confirmRestart:true for the process restart (about a minute).";
  }
  return {{"success", true},
          {"method", "tree-refresh"},
          {"refreshedEditors", refreshed},
          {"verified", !r.footprints.empty() && missing.empty()},
          {"probed", probed},
          {"_hint", hint}};
}

}  // namespace editors_family

}  // namespace trelvo
