#pragma once
// The taskbar activity indicator: while verbs drive KiCad, the host
// application puts a badge and a progress bar on KiCad's taskbar buttons;
// the "kicad-taskbar" ticker feeds it and takes it off again.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {
struct ZqError;
}

namespace trelvo {

using SteadyDuration = std::chrono::steady_clock::duration;

// What the ticker reaches outside itself. default_taskbar_host() wires the
// real services; tests replace single members.
struct TaskbarHost {
  std::function<bool()> available;
  std::function<std::optional<kcore::ZqError>(std::uint64_t, const nlohmann::json&)> send;
  std::function<std::vector<std::uint64_t>()> window_handles;
  std::function<std::uint64_t()> busy_count;
  std::function<std::optional<SteadyDuration>()> since_drive;
  std::function<nlohmann::json()> settings;    // the effective settings
  std::function<nlohmann::json()> operations;  // active operations of all callers
  std::function<std::optional<std::string>()> badge_icon;
  std::function<void(const std::string&)> log_line;
  std::function<void(const std::string&)> log_once;
};

// State shared by every ticker, the boot task and the settings verbs.
struct TaskbarState {
  std::mutex badged_mutex;
  std::set<std::uint64_t> badged_windows;
};

TaskbarHost default_taskbar_host();
TaskbarState& taskbar_state();

bool overlay_badges_enabled(const nlohmann::json& settings);
std::string activity_indicator_setting(const nlohmann::json& settings);
std::optional<std::uint64_t> operation_percent(const nlohmann::json& record);

void clear_window_badge(const TaskbarHost& host, TaskbarState& state, std::uint64_t hwnd);
std::size_t clear_stale_badges(const TaskbarHost& host, TaskbarState& state);

// Badges off when switched off, bars cleared when no bar is shown any more.
void taskbar_after_settings_change(const TaskbarHost& host, TaskbarState& state);

inline constexpr auto kDriveGrace = std::chrono::milliseconds(3500);
inline constexpr auto kBadgeQuiet = std::chrono::seconds(300);
inline constexpr int kIdleTicksBeforeEnd = 5;

class TaskbarTicker {
 public:
  TaskbarTicker(TaskbarHost host, TaskbarState& state);
  void log_start();
  // One tick after the sleep; false when the ticker is to end.
  bool tick();
  const std::set<std::uint64_t>& progress_windows() const { return progress_windows_; }
  int idle_ticks() const { return idle_ticks_; }

 private:
  void driving_tick();
  bool idle_tick();

  TaskbarHost host_;
  TaskbarState& state_;
  std::set<std::uint64_t> progress_windows_;
  int idle_ticks_ = 0;
};

// The thread body: ticks every `interval` until the ticker ends, then clears
// `running`.
void run_taskbar_ticker(TaskbarHost host, TaskbarState& state, std::atomic<bool>& running,
                        std::chrono::milliseconds interval = std::chrono::seconds(2));

// The "kicad-taskbar-boot" body after its sleep: takes off badges an earlier
// server process left, unless this one already drives KiCad.
void taskbar_boot_clear(const TaskbarHost& host, TaskbarState& state);

// Base64 of the badge image found in resources/ beside the executable, its
// parent or grandparent; read once, searched again while missing.
std::optional<std::string> find_badge_icon(const std::filesystem::path& exe);

}  // namespace trelvo
