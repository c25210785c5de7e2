// The background tour on the thread "kicad-demo-job": the preparation, one
// pass per beat (announce, open, place, prove, move, close) steered by the
// remote's presses, and the end that hands the desktop back with a summary.
// The KiCad drive lock is held only while KiCad is driven.
#include "kicad-trelvo/families/demo/handlers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/demo/narration.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-trelvo/families/demo/beat_motion.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/shared/desktop/neighbours_windows.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo::demo_family {

using nlohmann::json;

namespace runner_file {

constexpr std::size_t kPendingShotsKept = 20;
constexpr std::string_view kBoardName = "Zelk TARN M7";
constexpr std::string_view kTourPhase = "demo_tour";

// Whole seconds since `start` on the desktop clock, with the fraction.
double seconds_since(kd::SteadyTime start) {
  return std::chrono::duration<double>(kd::desktop_clock().steady_now() - start).count();
}

bool is_ok(const json& result) { return result.value("ok", json()) == json(true); }

std::string cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// The run-local state of one tour.
struct Tour {
  TourOptions options;
  kcore::KicadDetection detection;
  kd::SteadyTime start;
  std::string startKind = "cold";
  std::string caller = "unknown";
  std::vector<Beat> beats;
  std::vector<std::string> stops;
  std::uint32_t estimate = 0;
  std::uint32_t elapsedEstimate = 0;
  std::vector<json> results;
  std::optional<std::string> recording;
  DemoProject project;
  json restart;  // what the restart check did
  json warm;     // what the warm-up did
};

void show_panel(const Tour& tour, std::uint32_t stage, const char* state) {
  kcore::demo::show_demo_panel(demo_recorder(), stage, std::string(state), tour.stops);
}

void push_shot(const std::optional<json>& shot) {
  if (shot) push_demo_state_list("pendingShots", *shot, kPendingShotsKept);
}

// False when the tour cannot go on (the demo board's files could not be had).
bool demo_board_ready(const Tour& tour) { return !tour.project.fetchErrorCode || tour.project.custom; }

void prepare(Tour& tour) {
  const DemoDriver driver = demo_driver();
  restore_demo_caller();
  tour.start = kd::desktop_clock().steady_now();
  if (const json name = demo_state_value("callerName"); name.is_string()) tour.caller = name.get<std::string>();
  tour.startKind = kicad_windows_open() ? "warm" : "cold";
  kcore::progress_registry().begin_operation(std::string(kTourPhase), tour.startKind, "Starting the tour", tour.caller);

  const auto chosen = kcore::demo::select_beats(tour.options.steps);
  tour.beats = std::holds_alternative<std::vector<Beat>>(chosen) ? std::get<std::vector<Beat>>(chosen)
                                                                 : kcore::demo::all_beats();
  tour.stops = {"Fetching the TARN board"};
  tour.estimate = kcore::demo::beat_estimate_seconds("prepare");
  for (const Beat& b : tour.beats) {
    tour.stops.emplace_back(b.label);
    tour.estimate += kcore::demo::beat_estimate_seconds(b.name);
  }
  tour.elapsedEstimate = kcore::demo::beat_estimate_seconds("prepare");

  reset_remote_presses();
  kcore::demo::reset_demo_panel_for_tour();
  kcore::demo::reset_narration();
  kcore::demo::set_narration_muted(tour.options.muted);
  merge_demo_state({{"muted", tour.options.muted}, {"muteSource", "start"}});

  // Presses left from an earlier tour never reach this one.
  for (int i = 0; i < 3; ++i) {
    const auto polled = kcore::zq_demo_panel({{"action", "poll"}, {"id", "kicad-demo"}});
    if (!polled) break;
    const json* events = kcore::zq_reply_field(*polled, "events");
    if (!events || !events->is_array() || events->empty()) break;
  }
  const kcore::demo::RestoreOutcome leftovers = kcore::demo::restore_saved_windows("leftovers");
  const StaleSweep sweep = close_stale_demo_windows();
  merge_demo_state({{"staleWindows", {{"closed", sweep.closed}, {"spared", sweep.spared}}},
                    {"leftoversRestored", leftovers.restored}});

  if (tour.options.record) tour.recording = start_tour_recording(tour.estimate);
  show_panel(tour, 0, "playing");
  kcore::demo::narration_caption(
      demo_recorder(),
      kcore::demo::tour_caption_text(1, tour.beats.size() + 1,
                                     "fetching the Zelk TARN M7 board and installing its STM32 into your library"),
      35000);
  kcore::demo::play_narration("prepare");

  tour.project = driver.prepare(tour.detection, tour.options);
  if (tour.project.fetchErrorCode && !tour.project.custom) return;
  if (tour.project.custom && !demo_is_muted()) {
    set_demo_muted(true, "custom-project");
    tour.project.warnings.emplace_back(
        "narration muted: the pre-rendered clips describe the TARN M7, not this project");
  }
  merge_demo_state({{"step", "prepare"}});
  const std::uint64_t prepare_est = kcore::demo::beat_estimate_seconds("prepare");
  report_tour_progress("Preparing the sample project", tour.estimate ? (prepare_est * 100 / 2) / tour.estimate : 0,
                       tour.start);
  {
    std::lock_guard drive(kicad_drive_lock());
    tour.restart = driver.restart(tour.project);
    tour.warm = driver.warm(tour.project);
  }
  push_shot(stepshot("Preparing the sample project", "KiCad", std::nullopt));
  kcore::demo::show_control_toast("Running - beat 1 of " + std::to_string(tour.beats.size()) +
                                      ". Buttons work from the toast or the Action Center.",
                                  false);
}

// Waits out a pause; answers the press that ended it.
std::optional<RemoteAction> pause_tour(const Tour& tour, std::size_t i) {
  stop_narration();
  show_panel(tour, static_cast<std::uint32_t>(std::max<std::size_t>(i, 1)), "paused");
  std::string caption = "KiCad tour paused";
  if (kcore::demo::demo_panel_availability() != 1) caption += " - use the toast buttons or the dashboard to continue";
  kcore::demo::narration_caption(demo_recorder(), caption, 300000);
  const std::string n = std::to_string(tour.beats.size());
  kcore::demo::show_control_toast("Paused before beat " + std::to_string(i + 1) + " of " + n + ".", true);
  merge_demo_state({{"stepLabel", "Paused"}, {"paused", true}});
  std::optional<RemoteAction> press;
  do {
    demo_sleep(1000ms);
    press = poll_remote(tour.stops);
  } while (!press || *press == RemoteAction::Pause);
  merge_demo_state({{"paused", false}});
  kcore::demo::show_control_toast("Running - beat " + std::to_string(i + 1) + " of " + n + ".", false);
  return press;
}

// The motion text of the beat's second narration part.
std::string motion_caption(const Beat& beat) { return std::string(beat.description); }

// One beat's pass from opening on; false when the tour must stop.
bool beat_pass(Tour& tour, std::size_t i) {
  const DemoDriver driver = demo_driver();
  const Beat& beat = tour.beats[i];
  const std::string name(beat.name);
  const double started_at = kcore::demo::now_unix_seconds();
  merge_demo_state({{"step", name}, {"beatIndex", i + 1}, {"beatCount", tour.beats.size()}});
  report_tour_progress("Opening " + name, std::min<std::uint64_t>(tour.elapsedEstimate * 100ULL / tour.estimate, 95),
                       tour.start);
  show_panel(tour, static_cast<std::uint32_t>(i + 1), "playing");
  kcore::demo::narration_caption(
      demo_recorder(), kcore::demo::tour_caption_text(i + 2, tour.beats.size() + 1, beat.subject), beat.captionMs);
  kcore::demo::play_narration(kcore::demo::find_narration_clip(name + "-a") ? name + "-a" : name);

  json result;
  {
    std::lock_guard drive(kicad_drive_lock());
    result = run_demo_beat(name, tour.project);
    if (!is_ok(result) && !tour_stop_requested().load()) {
      if (const auto dismissed = driver.runVerb("kicad_dismiss_dialogs", {{"all", true}, {"screenshot", false}})) {
        const json list = dismissed->value("dismissed", json());
        if (list.is_array() && !list.empty())
          eprint_line("[demo] beat '" + name + "' blocked by dialog(s): " + cut(list.dump(), 300));
      }
      restore_demo_caller();
      demo_sleep(3000ms);
      result = run_demo_beat(name, tour.project);
      result["retried"] = true;
    }
    restore_demo_caller();
  }
  result["startedAt"] = started_at;
  result["partAAt"] = result["narrationAt"] = kcore::demo::narration_request_time();
  if (!is_ok(result))
    eprint_line("[demo] beat '" + name + "' FAILED: raw=" + cut(result.value("raw", json()).dump(), 400));
  if (tour_stop_requested().load()) {
    tour.results.push_back(std::move(result));
    return false;
  }

  if (is_ok(result)) {
    std::unique_lock drive(kicad_drive_lock());
    place_beat_window(result);
    bring_beat_window_forward(result);
    const json check = verify_beat_window(result);
    if (check.value("ok", json()) == json(true)) {
      drive.unlock();
      const auto limit = std::chrono::duration<double>(12.0 / std::max(tour.options.speed, 0.25));
      const kd::SteadyTime wait_start = kd::desktop_clock().steady_now();
      while (kd::desktop_clock().steady_now() - wait_start < limit && kcore::demo::narration_playing() &&
             !interrupt_pending())
        demo_sleep(200ms);
      drive.lock();
      result["partBAt"] = kcore::demo::now_unix_seconds();
      kcore::demo::narration_caption(demo_recorder(), motion_caption(beat), 25000);
      if (kcore::demo::find_narration_clip(name + "-b")) kcore::demo::play_narration(name + "-b");
      BeatMotion motion{beat.threeD, beat.zoomInA, beat.zoomInB, std::nullopt, tour.options.speed};
      if (const auto focus = tour.project.focus.find(name == "board" ? "board" : name == "schematic" ? "schematic" : "");
          focus != tour.project.focus.end())
        motion.focus = focus->second;
      if (const auto hwnd = beat_window_handle(result)) result["motion"] = run_beat_motion(*hwnd, motion);
    }
  }

  // Closing.
  if (tour_stop_requested().load()) {
    tour.results.push_back(std::move(result));
    return false;
  }
  std::optional<Hwnd> shot_hwnd;
  if (result.contains("hwnd") && result["hwnd"].is_number_integer()) shot_hwnd = result["hwnd"].get<Hwnd>();
  push_shot(stepshot("Opening " + name, result.value("window", std::string()), shot_hwnd));
  tour.elapsedEstimate += kcore::demo::beat_estimate_seconds(name);
  bool stop = false;
  for (int round = 0; round < 40; ++round) {
    if (!kcore::demo::narration_playing()) break;
    const std::optional<RemoteAction> press = poll_remote(tour.stops);
    if ((press && *press == RemoteAction::Stop) || tour_stop_requested().load()) {
      stop = true;
      break;
    }
    if (!press) {
      demo_sleep(500ms);
      continue;
    }
    put_back_remote_press(*press);
    break;
  }
  result["partBEndAt"] = kcore::demo::now_unix_seconds();
  tour.results.push_back(std::move(result));
  return !stop;
}

std::string text_member_unquoted(const json& raw, const char* key) {
  if (!raw.is_object() || !raw.contains(key)) return "";
  std::string text = raw[key].dump();
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  return cut(text, 200);
}

json prep_summary(const Tour& tour) {
  const DemoProject& p = tour.project;
  json focus = json::object();
  for (const auto& [key, point] : p.focus) focus[key] = json::array({point.first, point.second});
  return {{"installed", p.installed},
          {"warnings", p.warnings},
          {"footprintWasNew", p.fpNew},
          {"cacheRestart", tour.restart},
          {"models3dAttached", p.models ? kcore::demo::model_repair_json(*p.models) : json()},
          {"focus", focus},
          {"customProject", p.custom}};
}

void finish(Tour& tour, bool complete) {
  const DemoDriver driver = demo_driver();
  json state;
  if (!complete) restore_demo_caller();
  stop_narration();
  kcore::demo::hide_demo_panel();
  if (complete) {
    std::lock_guard drive(kicad_drive_lock());
    const auto reply = driver.runVerb("kicad_state", {{"maxWidth", 800}});
    state = reply ? *reply : json{{"success", false}, {"error", "kicad_state unavailable"}};
  }
  restore_demo_caller();
  const kcore::demo::RestoreOutcome restored = kcore::demo::restore_saved_windows("end");
  merge_demo_state({{"windowsRestored", restored.restored}, {"prepSummary", prep_summary(tour)}});
  (void)kcore::zq_call("notify_dismiss", {{"id", "kicad-demo-ctl"}}, std::chrono::seconds(4));
  if (tour.recording) stop_tour_recording(*tour.recording);
  const double elapsed = seconds_since(tour.start);
  kcore::progress_registry().end_operation(std::string(kTourPhase), tour.caller);
  const json result = tour_result(tour.results, tour.beats.size(), complete, state);
  const auto whole = static_cast<std::int64_t>(std::llround(elapsed));
  if (!complete) {
    kcore::demo::narration_caption(demo_recorder(), "KiCad tour stopped", 4000);
    merge_demo_state({{"active", false},
                      {"done", true},
                      {"exited", true},
                      {"percent", 100},
                      {"elapsedSec", whole},
                      {"stepLabel", "Stopped"},
                      {"result", result}});
    return;
  }
  kcore::progress_registry().update_phase_timings(std::string(kTourPhase), elapsed, tour.startKind);
  kcore::demo::play_narration("done");
  kcore::demo::narration_caption(demo_recorder(),
                                 "KiCad tour done: " + result["openedBeats"].dump() + " of " +
                                     std::to_string(tour.beats.size()) + " views of the " + std::string(kBoardName) +
                                     ", each brought to you once",
                                 6000);
  merge_demo_state({{"active", false},
                    {"done", true},
                    {"percent", 100},
                    {"elapsedSec", whole},
                    {"stepLabel", "Done"},
                    {"result", result}});
}

}  // namespace runner_file

json step_summary(const json& result) {
  using runner_file::is_ok;
  json summary = json::object();
  for (const char* key : {"step", "title", "ok", "pointOut", "foregrounded", "motion", "hwnd", "window", "verified",
                          "placed", "startedAt", "narrationAt", "partAAt", "partBAt", "partBEndAt"})
    summary[key] = result.contains(key) ? result[key] : json();
  summary["ok"] = is_ok(result);
  if (is_ok(result)) {
    summary["failReason"] = nullptr;
  } else {
    const json raw = result.value("raw", json());
    summary["failReason"] = {{"handlerSuccess", raw.is_object() && raw.value("success", json()) == json(true)},
                             {"error", runner_file::text_member_unquoted(raw, "error")},
                             {"output", runner_file::text_member_unquoted(raw, "output")}};
  }
  return summary;
}

json tour_result(const std::vector<json>& results, std::size_t total, bool complete, const json& state) {
  using runner_file::is_ok;
  std::size_t opened = 0;
  json failed = json::array();
  json steps = json::array();
  std::string narrate;
  bool first = true;
  for (const json& r : results) {
    if (is_ok(r)) {
      ++opened;
      const json say = r.value("say", json());
      narrate += (first ? "" : " ") + (say.is_string() ? say.get<std::string>() : std::string());
      first = false;
    } else {
      failed.push_back(r.value("step", json()));
    }
    steps.push_back(step_summary(r));
  }
  if (!complete) return {{"openedBeats", opened}, {"totalBeats", total}, {"exited", true}, {"failedSteps", failed}};
  return {{"openedBeats", opened}, {"totalBeats", total}, {"failedSteps", failed},
          {"steps", steps},        {"narrate", narrate},  {"state", state}};
}

void run_demo_tour(kcore::KicadDetection detection, TourOptions options) {
  using namespace runner_file;
  Tour tour;
  tour.options = std::move(options);
  tour.detection = std::move(detection);
  prepare(tour);
  bool complete = false;
  std::size_t i = 0;
  if (!demo_board_ready(tour)) {
    merge_demo_state({{"error", tour.project.warnings.empty() ? std::string("the demo board could not be fetched")
                                                              : tour.project.warnings.back()},
                      {"errorCode", *tour.project.fetchErrorCode}});
    finish(tour, false);
    return;
  }
  for (;;) {
    restore_demo_caller();
    if (i >= tour.beats.size()) {
      complete = true;
      break;
    }
    std::optional<RemoteAction> press = poll_remote(tour.stops);
    if (press == RemoteAction::Pause) press = pause_tour(tour, i);
    if (press == RemoteAction::Back) {
      const std::size_t back = i < 2 ? 0 : i - 2;
      if (back < i) {
        tour.results.resize(back);
        i = back;
      }
    } else if (press == RemoteAction::Stop) {
      restore_demo_caller();
      stop_narration();
      kcore::demo::hide_demo_panel();
      break;
    }
    if (!beat_pass(tour, i)) break;
    ++i;
  }
  finish(tour, complete);
}

}  // namespace trelvo::demo_family
