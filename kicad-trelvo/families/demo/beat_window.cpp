// A beat's window before it moves: sized to 98 % of the primary work area
// (the user's bounds remembered first), brought to the front once, and proven
// in front, titled, painted and settled (the BeatCheck). Also the windows a
// tour clears at its start and the screen recording.
#include "kicad-trelvo/families/demo/handlers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/demo/narration.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"

namespace trelvo::demo_family {

using nlohmann::json;

namespace beat_window_file {

std::int64_t ms_since(kd::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kd::desktop_clock().steady_now() - start).count();
}

std::string window_text(const json& result) {
  const auto it = result.find("window");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first menu item that fits the canvas to the window.
std::optional<kd::MenuItem> fit_command(Hwnd hwnd) {
  const kd::Outcome<std::vector<kd::MenuItem>> menu = kd::menu_tree(hwnd);
  if (!menu) return std::nullopt;
  for (const kd::MenuItem& item : *menu) {
    if (item.path.empty() || item.id == 0) continue;
    const std::string label = kcore::ascii_lower(kd::strip_ampersands(item.path.back()));
    if (kcore::contains_text(label, "zoom to fit") || label == "fit" || kcore::contains_text(label, "fit to"))
      return item;
  }
  return std::nullopt;
}

}  // namespace beat_window_file

bool is_user_app_window(const kplat::desktop::WindowInfo& window) {
  const std::string title = kcore::ascii_lower(window.title);
  for (std::string_view overlay : {"popuphost", "zelk bridge recorder", "zelk demo panel"})
    if (title.find(overlay) != std::string::npos) return false;
  const std::string image = kcore::ascii_lower(window.image);
  for (std::string_view shell : {"explorer.exe", "shellexperiencehost.exe", "searchhost.exe",
                                 "startmenuexperiencehost.exe", "textinputhost.exe", "applicationframehost.exe"})
    if (image == shell) return false;
  return true;
}

TopWindow top_user_window() {
  const auto listed = kcore::zq_list_windows();
  if (listed) {
    const auto& windows = listed->windows;
    if (std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.z.has_value(); })) {
      const kd::WindowInfo* best = nullptr;
      for (const kd::WindowInfo& w : windows) {
        if (!w.z || w.minimized || !is_user_app_window(w)) continue;
        if (!best || *w.z < *best->z) best = &w;
      }
      return best ? TopWindow{best->hwnd, best->title} : TopWindow{};
    }
  }
  const Hwnd front = kd::os_desktop().foreground_window();
  return front ? TopWindow{front, kcore::windows::window_title(front)} : TopWindow{};
}

std::optional<Hwnd> beat_window_handle(const json& result) {
  if (const auto it = result.find("hwnd"); it != result.end() && it->is_number_integer()) return it->get<Hwnd>();
  return kcore::demo::find_window_by_title(beat_window_file::window_text(result));
}

void place_beat_window(json& result) {
  using namespace beat_window_file;
  const std::optional<Hwnd> hwnd = beat_window_handle(result);
  if (!hwnd) return;
  const std::optional<kcore::demo::WorkArea> area = kcore::demo::primary_work_area();
  if (!area) {
    const auto last = kcore::demo::last_layout_error();
    result["placed"] = {{"placed", false}, {"why", "no monitor bounds"}, {"error", last ? json(*last) : json()}};
    return;
  }
  const kcore::demo::WorkArea rect = kcore::demo::tour_window_rect(*area);
  const std::string text = window_text(result);
  // The first save of a window wins: the end restores the bounds from before the tour's first move.
  if (!kcore::demo::has_saved_bounds(*hwnd)) {
    if (const auto placement = kd::window_placement(*hwnd); placement && placement->width > 0 && placement->height > 0) {
      kcore::demo::save_window_bounds(*hwnd, {text, placement->x, placement->y, placement->width, placement->height});
      kcore::demo::save_restore_file();
    }
  }
  const std::optional<std::string> failed = kcore::demo::set_window_bounds_via_host(
      *hwnd, rect.x, rect.y, rect.width, rect.height, "KiCad tour: place the " + text + " at 98% of the screen, centred");
  json placed = {{"placed", !failed}, {"x", rect.x}, {"y", rect.y}, {"w", rect.width}, {"h", rect.height}};
  if (failed) placed["error"] = *failed;
  result["placed"] = std::move(placed);
}

void bring_beat_window_forward(json& result) {
  using namespace beat_window_file;
  const std::string text = window_text(result);
  if (text.empty()) return;
  std::optional<Hwnd> hwnd = beat_window_handle(result);
  if (!hwnd) hwnd = kcore::demo::find_window_by_title(text);
  if (!hwnd) {
    result["foregrounded"] = false;
    return;
  }
  kplat::etiquette::focus_etiquette().sanction_foreground(*hwnd, 120);
  const kcore::demo::DemoRecorder recorder = demo_recorder();
  kcore::demo::demo_window_caption(recorder, "Bringing the " + text + " to the front", 4000);
  const auto raised = kcore::zq_bring_to_front(*hwnd, "KiCad tour: show the user the " + text + " this beat opened, once");
  if (!raised && (raised.error().kind == kcore::ZqError::Kind::Unavailable ||
                  kcore::contains_text(kcore::zq_error_text(raised.error()), "unknown verb")))
    (void)kd::bring_to_front(*hwnd);
  bool front = false;
  for (int round = 0; round < 4 && !front; ++round) {
    demo_sleep(250ms);
    front = top_user_window().hwnd == *hwnd;
  }
  if (front) kcore::demo::demo_window_caption(recorder, "Brought the " + text + " to the front", 4000);
  else
    kcore::demo::demo_window_caption(
        recorder, "The " + text + " stayed behind another window; leaving your desktop alone", 5000);
  result["foregrounded"] = front;
}

json verify_beat_window(json& result) {
  using namespace beat_window_file;
  const std::string text = window_text(result);
  const std::optional<Hwnd> hwnd = beat_window_handle(result);
  json check = {{"hwnd", hwnd ? json(static_cast<std::uint64_t>(*hwnd)) : json()},
                {"expected", text},
                {"front", false},
                {"title", false},
                {"painted", nullptr},
                {"stable", nullptr},
                {"frontTitle", nullptr},
                {"attempts", 0}};
  if (!hwnd) {
    check["why"] = "no window handle for this beat";
  } else {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      check["attempts"] = attempt;
      const TopWindow top = top_user_window();
      check["frontTitle"] = top.title;
      check["front"] = top.hwnd == *hwnd;
      const std::string live = kcore::windows::window_title(*hwnd);
      check["liveTitle"] = live;
      check["title"] = kcore::demo::title_matches(live, text);
      if (check["front"] == json(true)) break;
      if (attempt == 1) demo_sleep(600ms);
    }
    json cv = kcore::demo::check_window_canvas(*hwnd);
    if (cv.is_object() && cv.value("checked", json()) == json(true) && cv.value("rendered", json()) != json(true)) {
      if (const auto fit = fit_command(*hwnd); fit && kd::post_menu_command(*hwnd, fit->id)) {
        std::string item;
        for (const std::string& label : fit->path) item += (item.empty() ? "" : " > ") + kd::strip_ampersands(label);
        check["repaint"] = {{"via", "menu"}, {"item", item}, {"id", fit->id}};
        demo_sleep(1500ms);
        cv = kcore::demo::check_window_canvas(*hwnd);
      }
    }
    if (cv.is_object() && cv.value("checked", json()) == json(true)) check["painted"] = cv.value("rendered", json());
    if (cv.is_object()) {
      json canvas = json::object();
      for (const char* key : {"checked", "rendered", "distinctColors", "region"})
        if (cv.contains(key)) canvas[key] = cv[key];
      check["canvas"] = std::move(canvas);
    }
    const kd::SteadyTime settle = kd::desktop_clock().steady_now();
    std::optional<std::uint64_t> hash = kcore::demo::window_capture_hash(*hwnd);
    if (hash) {
      check["stable"] = false;
      while (ms_since(settle) / 1000 <= 7) {
        if (interrupt_pending()) {
          check["interrupted"] = true;
          break;
        }
        demo_sleep(800ms);
        const std::optional<std::uint64_t> again = kcore::demo::window_capture_hash(*hwnd);
        if (!again) break;
        if (*again == *hash) {
          check["stable"] = true;
          break;
        }
        hash = again;
      }
    }
    check["settleMs"] = ms_since(settle);
    check["ok"] = check["front"] == json(true) && check["title"] == json(true) && check["painted"] != json(false);
  }
  merge_demo_state({{"verified", check}});
  result["verified"] = check;
  if (check.value("ok", json()) != json(true)) {
    const std::string top = check["frontTitle"].is_string() ? check["frontTitle"].get<std::string>() : "";
    result["motion"] = {{"skipped", "not verified: front=" + check["front"].dump() + " title=" +
                                        check["title"].dump() + " painted=" + check["painted"].dump() +
                                        " (top window: " + top + ")"}};
  }
  return check;
}

bool is_stale_demo_window(const kplat::desktop::WindowInfo& window) {
  const std::string lower = kcore::ascii_lower(window.title);
  return lower.find("3d viewer") != std::string::npos || lower.find("footprint editor") != std::string::npos ||
         lower.starts_with("zelk-demo") || kcore::trim_ws(lower) == "pcb editor";
}

StaleSweep close_stale_demo_windows() {
  StaleSweep sweep;
  kcore::windows::invalidate_window_cache();
  for (const kd::WindowInfo& w : kcore::windows::window_list_or_empty()) {
    if (!is_stale_demo_window(w)) continue;
    // Only what a KiCad of the server's own left behind; a user's editor stays.
    if (!kplat::etiquette::focus_etiquette().is_bridge_owned(w.hwnd)) {
      sweep.spared.push_back(w.title);
      continue;
    }
    kcore::demo::close_demo_window(w.hwnd, "KiCad tour: close a stale viewer or editor from an earlier tour before starting");
    sweep.closed.push_back(w.title);
  }
  demo_sleep(1500ms);
  return sweep;
}

std::optional<std::string> start_tour_recording(std::uint32_t estimate_seconds) {
  const auto started = kcore::zq_call(
      "desktop_record_start",
      {{"monitor", "primary"},
       {"fps", 30},
       {"audio", true},
       {"maxDurationMs", static_cast<std::uint64_t>(estimate_seconds) * 1000 + 180000},
       {"reason", "Recording the KiCad trelvo tour the user started, with its narration"},
       {"confirmDesktopNotTabRecording", true}},
      std::chrono::seconds(20));
  if (!started) {
    merge_demo_state({{"recording", {{"error", kcore::zq_error_text(started.error())}}}});
    return std::nullopt;
  }
  const std::string id = kcore::zq_reply_str(*started, "recordingId").value_or("");
  std::string path = kcore::zq_reply_str(*started, "path").value_or(kcore::zq_reply_str(*started, "filePath").value_or(""));
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto hw = kcore::zq_reply_bool(*started, "hardwareEncoder");
  const auto audio = kcore::zq_reply_bool(*started, "audio");
  merge_demo_state({{"recording",
                     {{"recordingId", id},
                      {"path", path},
                      {"encoder", kcore::zq_reply_str(*started, "encoder").value_or("")},
                      {"hardwareEncoder", hw ? json(*hw) : json()},
                      {"audio", audio ? json(*audio) : json()},
                      {"startedAt", kcore::demo::now_unix_seconds()}}}});
  return id;
}

void stop_tour_recording(const std::string& recording_id) {
  const auto stopped = kcore::zq_call("desktop_record_stop",
                                      recording_id.empty() ? json::object() : json{{"recordingId", recording_id}},
                                      std::chrono::seconds(60));
  json recording = demo_state_value("recording");
  if (!recording.is_object()) recording = json::object();
  if (stopped) {
    recording["recordingId"] = recording_id;
    for (const char* key : {"path", "filePath", "bytes", "frames", "audioFrames", "elapsedMs", "durationMs", "sizeKB"})
      if (const json* v = kcore::zq_reply_field(*stopped, key)) recording[key] = *v;
    if (!kcore::zq_reply_field(*stopped, "path"))
      if (const json* f = kcore::zq_reply_field(*stopped, "filePath")) recording["path"] = *f;
    recording["stoppedAt"] = kcore::demo::now_unix_seconds();
  } else {
    recording["stopError"] = kcore::zq_error_text(stopped.error());
  }
  merge_demo_state({{"recording", recording}});
}

}  // namespace trelvo::demo_family
