#include "kicad-trelvo/shared/desktop/taskbar.h"

#include <algorithm>
#include <cstdio>
#include <thread>


#include <nlohmann/json.hpp>

#include "kicad-core/host/direct_api.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/kicad_windows.h"
#include "kicad-platform/time_stamps.h"
#include "kicad-platform/files.h"

namespace trelvo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const json kBadgeOff = {{"overlay", {{"badge", "none"}}}};
const json kProgressNone = {{"progress", {{"state", "none"}}}};

void stderr_line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void stderr_line_once(const std::string& text) { kplat::log_once(text); }

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<std::string> process_badge_icon() {
  static std::mutex mutex;
  static std::optional<std::string> icon;
  std::lock_guard lock(mutex);
  if (icon) return icon;
  std::optional<fs::path> exe = own_executable();
  if (!exe) return std::nullopt;
  icon = find_badge_icon(*exe);
  return icon;
}

}  // namespace

TaskbarState& taskbar_state() {
  static TaskbarState* state = new TaskbarState();  // lives as long as the process
  return *state;
}

TaskbarHost default_taskbar_host() {
  TaskbarHost host;
  host.available = [] { return kcore::zq_available(); };
  host.send = [](std::uint64_t hwnd, const json& payload) -> std::optional<kcore::ZqError> {
    kcore::ZqResult<json> sent = kcore::zq_desktop_taskbar(hwnd, payload);
    if (sent) return std::nullopt;
    return sent.error();
  };
  host.window_handles = [] { return kplat::kicad_window_handles(); };
  host.busy_count = [] { return std::uint64_t{0}; };
  host.since_drive = [] { return std::optional<SteadyDuration>(); };
  host.settings = [] { return kcore::effective_settings(); };
  host.operations = [] { return kcore::progress_registry().active_operations(false); };
  host.badge_icon = [] { return process_badge_icon(); };
  host.log_line = stderr_line;
  host.log_once = stderr_line_once;
  return host;
}

bool overlay_badges_enabled(const json& settings) {
  const json* v = kcore::arg_ptr(settings, "overlayBadges");
  return !(v && v->is_boolean() && !v->get<bool>());
}

std::string activity_indicator_setting(const json& settings) {
  const json* v = kcore::arg_ptr(settings, "activityIndicator");
  return v && v->is_string() ? v->get<std::string>() : "progress";
}

std::optional<std::uint64_t> operation_percent(const json& record) {
  const json* v = kcore::arg_ptr(record, "percent");
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> find_badge_icon(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  for (int level = 0; level < 3; ++level) {
    if (std::optional<std::string> icon = kplat::read_file(dir / "resources" / "zelk-overlay-32.png"))
      return kcore::base64_encode(*icon);
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

void clear_window_badge(const TaskbarHost& host, TaskbarState& state, std::uint64_t hwnd) {
  (void)host.send(hwnd, kBadgeOff);
  std::lock_guard lock(state.badged_mutex);
  state.badged_windows.erase(hwnd);
}

std::size_t clear_stale_badges(const TaskbarHost& host, TaskbarState& state) {
  std::set<std::uint64_t> handles;
  for (std::uint64_t h : host.window_handles()) handles.insert(h);
  {
    std::lock_guard lock(state.badged_mutex);
    handles.insert(state.badged_windows.begin(), state.badged_windows.end());
  }
  for (std::uint64_t h : handles) clear_window_badge(host, state, h);
  return handles.size();
}

void taskbar_after_settings_change(const TaskbarHost& host, TaskbarState& state) {
  const json settings = host.settings();
  if (!overlay_badges_enabled(settings)) {
    std::vector<std::uint64_t> badged;
    {
      std::lock_guard lock(state.badged_mutex);
      badged.assign(state.badged_windows.begin(), state.badged_windows.end());
    }
    for (std::uint64_t h : badged) clear_window_badge(host, state, h);
  }
  const std::string indicator = activity_indicator_setting(settings);
  if (indicator != "progress" && indicator != "both")
    for (std::uint64_t h : host.window_handles()) (void)host.send(h, kProgressNone);
}

TaskbarTicker::TaskbarTicker(TaskbarHost host, TaskbarState& state)
    : host_(std::move(host)), state_(state) {}

void TaskbarTicker::log_start() {
  const json settings = host_.settings();
  host_.log_line(std::string("[taskbar] ticker started (badge ") +
                 (overlay_badges_enabled(settings) ? "true" : "false") + ", activity " +
                 activity_indicator_setting(settings) + ")");
}

bool TaskbarTicker::tick() {
  if (!host_.available()) {
    host_.log_once(
        "[taskbar] Zelk Bridge's direct API is not reachable from this thread: no badge, no bar");
    return true;
  }
  const std::optional<SteadyDuration> since = host_.since_drive();
  const bool driving = host_.busy_count() > 0 || (since && *since < kDriveGrace);
  if (driving) {
    driving_tick();
    return true;
  }
  return idle_tick();
}

void TaskbarTicker::driving_tick() {
  const std::vector<std::uint64_t> handles = host_.window_handles();
  if (handles.empty()) host_.log_once("[taskbar] driving, but no KiCad window is listed");
  const json settings = host_.settings();
  const std::string indicator = activity_indicator_setting(settings);
  const bool show_bar = indicator == "progress" || indicator == "both";
  const bool badges = overlay_badges_enabled(settings);

  std::optional<std::uint64_t> least;
  const json records = host_.operations();
  if (records.is_array())
    for (const json& r : records)
      if (std::optional<std::uint64_t> p = operation_percent(r)) least = std::min(least.value_or(*p), *p);

  for (std::uint64_t hwnd : handles) {
    bool badged;
    {
      std::lock_guard lock(state_.badged_mutex);
      badged = state_.badged_windows.count(hwnd) != 0;
    }
    if (badges && !badged) {
      if (std::optional<std::string> icon = host_.badge_icon()) {
        const json payload = {
            {"overlay", {{"icon", *icon}, {"tooltip", "Zelk is driving this KiCad window"}}}};
        if (std::optional<kcore::ZqError> err = host_.send(hwnd, payload)) {
          host_.log_once("[taskbar] badge on " + std::to_string(hwnd) +
                         " failed: " + kcore::zq_error_debug(*err));
        } else {
          {
            std::lock_guard lock(state_.badged_mutex);
            state_.badged_windows.insert(hwnd);
          }
          host_.log_line("[taskbar] badge on " + std::to_string(hwnd));
        }
      } else {
        host_.log_once(
            "[taskbar] badge image not found: expected resources/zelk-overlay-32.png beside the exe");
      }
    }
    if (show_bar) {
      json progress = least ? json{{"state", "normal"},
                                   {"value", std::clamp<std::uint64_t>(*least, 1, 100)}}
                            : json{{"state", "indeterminate"}};
      if (std::optional<kcore::ZqError> err = host_.send(hwnd, {{"progress", progress}})) {
        host_.log_once("[taskbar] progress on " + std::to_string(hwnd) +
                       " failed: " + kcore::zq_error_debug(*err));
      } else {
        progress_windows_.insert(hwnd);
      }
    }
  }
  idle_ticks_ = 0;
}

bool TaskbarTicker::idle_tick() {
  for (std::uint64_t hwnd : progress_windows_) (void)host_.send(hwnd, kProgressNone);
  progress_windows_.clear();
  ++idle_ticks_;
  const std::optional<SteadyDuration> since = host_.since_drive();
  if (!since || *since < kBadgeQuiet) return true;
  const std::size_t n = clear_stale_badges(host_, state_);
  if (n > 0)
    host_.log_line("[taskbar] no KiCad verb for 300 s: badge cleared on " + std::to_string(n) +
                   " window(s), KiCad is yours again");
  return idle_ticks_ <= kIdleTicksBeforeEnd;
}

void run_taskbar_ticker(TaskbarHost host, TaskbarState& state, std::atomic<bool>& running,
                        std::chrono::milliseconds interval) {
  TaskbarTicker ticker(std::move(host), state);
  ticker.log_start();
  while (true) {
    std::this_thread::sleep_for(interval);
    if (!ticker.tick()) break;
  }
  running.store(false);
}

void taskbar_boot_clear(const TaskbarHost& host, TaskbarState& state) {
  if (!host.available() || host.busy_count() != 0 || host.since_drive()) return;
  const std::size_t n = clear_stale_badges(host, state);
  if (n > 0)
    host.log_line("[taskbar] boot: cleared any badge a previous bridge process left on " +
                  std::to_string(n) + " KiCad window(s)");
}

}  // namespace trelvo
