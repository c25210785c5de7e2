// kicad_demo's front: the control road, the layout probe, the progress poll,
// the background start (one tour thread at a time) and the staged road.
#include "kicad-trelvo/families/demo/handlers.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/demo_panel.h"
#include "kicad-core/demo/narration.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/shared/windows/window_3d.h"
#include "kicad-trelvo/shared/windows/window_open.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
namespace demo_verb_file {

using nlohmann::json;
using namespace demo_family;

json warm_step_json(const kcore::demo::WarmStep& step, bool launch) {
  if (!step.present) return nullptr;
  json out = {{"success", step.success}};
  if (launch) {
    out["alreadyRunning"] = step.alreadyRunning ? json(*step.alreadyRunning) : json(nullptr);
  } else {
    out["error"] = step.error ? json(*step.error) : json(nullptr);
    out["hwnd"] = step.hwnd ? json(*step.hwnd) : json(nullptr);
  }
  return out;
}

// The warm-up as the demo reports it.
json warm_json(const kcore::demo::WarmResult& r) {
  json out = {{"warmed", r.warmed}, {"eeschema", r.eeschema}, {"pcbnew", r.pcbnew}};
  if (r.reused) out["reused"] = true;
  if (r.why) out["why"] = *r.why;
  if (r.opened)
    out["raw"] = {{"launch", warm_step_json(r.launch, true)},
                  {"schematic", warm_step_json(r.schematic, false)},
                  {"board", warm_step_json(r.board, false)}};
  return out;
}

constexpr std::string_view kStartHint = "Start one with kicad_demo {\"all\":true,\"background\":true}.";

struct DriverSlot {
  std::mutex mutex;
  std::optional<DemoDriver> set;
};
DriverSlot& driver_slot() {
  static DriverSlot* slot = new DriverSlot;
  return *slot;
}

// The tour thread's life, for one job at a time and for tests that wait.
struct JobSlot {
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
};
JobSlot& job_slot() {
  static JobSlot* slot = new JobSlot;
  return *slot;
}

// A boolean argument counts only as the JSON value true.
bool strict_true(const json& args, const char* key) {
  const json* it = find_arg(args, key);
  return it && it->is_boolean() && it->get<bool>();
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

json control_road(const std::string& word) {
  static constexpr std::string_view kWords[] = {"play", "pause", "next", "prev", "exit", "mute", "unmute"};
  if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords))
    return {{"success", false},
            {"error", "unknown control '" + word + "'"},
            {"_hint", "Controls: play, pause, next, prev, exit, mute, unmute."}};
  if (word == "mute" || word == "unmute") {
    set_demo_muted(word == "mute", "dashboard");
    if (demo_active())
      if (const auto note = remote_notice_text(word)) demo_caption_note(*note);
    return {{"success", true}, {"control", word}, {"muted", demo_is_muted()}};
  }
  if (!demo_active())
    return {{"success", false}, {"error", "no demo job is running"}, {"_hint", kStartHint}};
  const auto at = static_cast<std::int64_t>(std::floor(kcore::demo::now_unix_seconds()));
  const json at_json = at;
  record_demo_press(word, &at_json, "dashboard");
  if (const auto note = remote_notice_text(word)) demo_caption_note(*note);
  const std::optional<RemoteAction> action = parse_remote_button(word);
  if (action != RemoteAction::Play) stop_narration();
  if (action == RemoteAction::Stop) {
    tour_stop_requested().store(true);
    hide_demo_caption();
    merge_demo_state({{"stopping", true}, {"stepLabel", "Closing the demo tour"}});
  }
  if (action) queue_remote_press(*action);
  merge_demo_state({{"lastPress", {{"button", word}, {"at", at}, {"via", "dashboard"}}}});
  return {{"success", true},
          {"control", word},
          {"_hint",
           "Honoured at the running beat's next gesture (a window mid-open finishes first). 'exit' stops the tour, "
           "silences narration and clears the caption."}};
}

json layout_probe() {
  const auto monitors = kcore::zq_list_monitors("KiCad tour layout probe");
  json reply = {{"success", true}, {"raw", monitors ? *monitors : json()}};
  const std::optional<kcore::demo::WorkArea> area = kcore::demo::primary_work_area();
  reply["primary"] = area ? json::array({area->x, area->y, area->width, area->height}) : json();
  if (!monitors) reply["error"] = kcore::zq_error_text(monitors.error());
  else if (const auto last = kcore::demo::last_layout_error()) reply["error"] = *last;
  else reply["error"] = nullptr;
  return reply;
}

json progress_road() {
  const json snap = demo_state_snapshot();
  const bool started =
      snap.is_object() && !snap.empty() && (member_or_null(snap, "active") == json(true) || snap.contains("done"));
  if (!started) return {{"success", false}, {"error", "no demo job has been started"}, {"_hint", kStartHint}};
  const json shot = take_first_of_demo_list("pendingShots");
  json view = {{"success", true}};
  for (const char* key : {"done", "step", "stepLabel", "beatIndex", "beatCount", "percent", "elapsedSec",
                          "estimatedSec", "error", "panel", "muted", "muteSource", "lastPress", "presses", "paused",
                          "stopping", "verified", "captions", "windowsRestored", "prepSummary", "jobId", "recording",
                          "exited"})
    view[key] = member_or_null(snap, key);
  const bool running = member_or_null(snap, "active") == json(true);
  view["running"] = running;
  json active = json::array();
  if (running) {
    const json label = member_or_null(snap, "stepLabel").is_string() ? snap["stepLabel"]
                       : member_or_null(snap, "step").is_string()    ? snap["step"]
                                                                     : json("running");
    const json estimated = member_or_null(snap, "estimatedSec"), elapsed = member_or_null(snap, "elapsedSec");
    json eta = nullptr;
    if (estimated.is_number() && elapsed.is_number())
      eta = std::round(std::max(estimated.get<double>() - elapsed.get<double>(), 0.0) * 10.0) / 10.0;
    active.push_back({{"phase", "kicad.demo"},
                      {"stepLabel", label},
                      {"percent", member_or_null(snap, "percent")},
                      {"elapsedSec", elapsed},
                      {"estimatedSec", estimated},
                      {"etaSec", eta},
                      {"confidence", "typical"},
                      {"startKind", "cold"},
                      {"beatIndex", member_or_null(snap, "beatIndex")},
                      {"beatCount", member_or_null(snap, "beatCount")}});
  }
  view["active"] = std::move(active);
  if (!shot.is_null()) view["stepShot"] = shot;
  const json result = member_or_null(snap, "result");
  if (member_or_null(snap, "done") == json(true) && !result.is_null()) {
    view["result"] = result;
    view["_hint"] =
        "Demo complete: result.state.shots[] is every KiCad window as base64 PNG (render them all); speak "
        "result.narrate. Tear down with kicad_close {\"force\":true} when the user is done looking.";
  } else {
    view["_hint"] =
        "Long-running job: render a real progress bar from active[0] (percent/elapsedSec/estimatedSec/stepLabel). "
        "Poll every 2-3s. `active` is an ARRAY (canonical contract); the boolean still-running flag is `running`. "
        "stepShot (when present) is the completed step's own window as base64 PNG: pin it as that step's evidence.";
  }
  return view;
}

json window_road_refused(std::string_view road) {
  json reply = not_supported_reply(std::string("The KiCad tour's ") + std::string(road) + " (window control)");
  reply["_hint"] =
      "The tour drives KiCad's windows, which this build cannot do on this desktop. kicad_demo {\"layoutProbe\":true}, "
      "{\"progress\":true} and {\"control\":...} still answer; the show verbs' file reads work everywhere.";
  return reply;
}

json background_start(const json& args) {
  std::variant<TourOptions, json> parsed = parse_tour_options(args);
  if (json* refused = std::get_if<json>(&parsed)) return std::move(*refused);
  TourOptions options = std::get<TourOptions>(std::move(parsed));
  const DemoDriver driver = demo_driver();
  if (!driver.drivesWindows()) return window_road_refused("background tour");
  const kcore::KicadDetection detection = driver.detect();
  if (!detection.found)
    return {{"success", false},
            {"error", "KiCad is not installed"},
            {"_hint", "Foreground kicad_demo {} offers the install flow; run that first."}};

  std::uint32_t estimate = kcore::demo::beat_estimate_seconds("prepare");
  const auto chosen = kcore::demo::select_beats(options.steps);
  std::size_t count = 0;
  if (const auto* beats = std::get_if<std::vector<Beat>>(&chosen)) {
    count = beats->size();
    for (const Beat& b : *beats) estimate += kcore::demo::beat_estimate_seconds(b.name);
  }
  json caller_fwd = json::object();
  if (const auto caller = kcore::current_caller())
    caller_fwd = {{"thread", caller->thread}, {"container", caller->container}, {"reason", caller->reason}};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      kplat::desktop::desktop_clock().wall_now().time_since_epoch())
                      .count();
  const std::string job_id = "demo-" + std::to_string(ms);
  json record = {{"active", true},
                 {"done", false},
                 {"step", "starting"},
                 {"stepLabel", "Starting the tour"},
                 {"beatIndex", 0},
                 {"beatCount", count},
                 {"percent", 0},
                 {"elapsedSec", 0},
                 {"estimatedSec", estimate},
                 {"mutedRequested", options.muted},
                 {"jobId", job_id},
                 {"callerFwd", caller_fwd},
                 {"options",
                  {{"muted", options.muted},
                   {"record", options.record},
                   {"speed", options.speed},
                   {"steps", options.steps ? json(*options.steps) : json()},
                   {"project", options.project ? json(*options.project) : json()},
                   {"chipRef", options.chipRef}}},
                 {"startedAt", kcore::demo::now_unix_seconds()}};
  {
    // The check and the start are one step: two starts never both run.
    std::lock_guard lock(job_slot().mutex);
    if (demo_active() || job_slot().running) {
      const json snap = demo_state_snapshot();
      return {{"success", false},
              {"error", "a demo job is already running"},
              {"progress",
               {{"percent", member_or_null(snap, "percent")},
                {"step", member_or_null(snap, "step")},
                {"elapsedSec", member_or_null(snap, "elapsedSec")}}},
              {"_hint", "Poll kicad_demo {\"progress\":true} instead of starting another."}};
    }
    replace_demo_state(record);
    merge_demo_state({{"callerName", kcore::caller_name_or_unknown()}});
    try {
      std::thread([detection, options]() mutable {
        run_demo_tour(std::move(detection), std::move(options));
        std::lock_guard done(job_slot().mutex);
        job_slot().running = false;
        job_slot().ended.notify_all();
      }).detach();
      job_slot().running = true;
    } catch (const std::system_error& e) {
      merge_demo_state(
          {{"active", false}, {"done", true}, {"error", std::string("could not start the job thread: ") + e.what()}});
      return error_reply("job_thread", std::string("could not start the tour thread: ") + e.what(),
                         "Retry; if it repeats, kicad_diagnostics and the bridge log carry the reason.");
    }
  }
  const std::string secs = std::to_string(estimate);
  return {{"success", true},
          {"started", true},
          {"jobId", job_id},
          {"statusVerb", "kicad_demo"},
          {"statusArgs", {{"progress", true}}},
          {"estimatedSec", estimate},
          {"poll", "kicad_demo {\"progress\": true}"},
          {"_hint", "Background tour started (~" + secs +
                        "s). Poll kicad_demo {\"progress\":true} every 2-3s for percent/stepLabel and draw a real "
                        "progress bar, not a spinner; kicad_progress and kicad_status.operations carry the same job as "
                        "the kicad.demo phase. The final poll carries result.state (every KiCad window as base64 PNG) "
                        "+ result.narrate."}};
}

}  // namespace demo_verb_file

namespace demo_family {

DemoDriver default_demo_driver() {
  using nlohmann::json;
  DemoDriver d;
  d.detect = [] { return kcore::cached_kicad_install(); };
  d.redetect = [] { return kcore::refresh_kicad_install_cache(); };
  d.prepare = [](const kcore::KicadDetection& det, const TourOptions& o) {
    return kcore::demo::prepare_demo_project(det, o, kcore::demo::standard_demo_env());
  };
  d.restart = [](const DemoProject& p) {
    kcore::demo::RestartHooks hooks = kcore::demo::standard_restart_hooks();
    // KiCad's graceful close, as the windows family answers it (never forced).
    hooks.close = []() -> std::optional<kcore::demo::KicadCloseReply> {
      const std::optional<json> reply = run_row("kicad_close", json::object());
      if (!reply || !reply->is_object()) return std::nullopt;
      kcore::demo::KicadCloseReply closed;
      closed.success = reply->value("success", false) == true;
      const auto text = [&](const char* key) {
        const auto it = reply->find(key);
        return it != reply->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      closed.output = text("output");
      closed.error = text("error");
      closed.errorCode = text("errorCode");
      return closed;
    };
    hooks.caption = [](std::string_view text, std::uint32_t ms) {
      kcore::demo::demo_window_caption(demo_recorder(), text, ms);
    };
    hooks.restoreCaller = [] { restore_demo_caller(); };
    return kcore::demo::restart_json(kcore::demo::restart_kicad_for_new_footprint(p, hooks));
  };
  d.warm = [](const DemoProject& p) {
    return demo_verb_file::warm_json(kcore::demo::warm_demo_project(p, kcore::demo::standard_warm_hooks()));
  };
  d.openSymbol = [](const nlohmann::json& a) { return resolve_symbol_in_library(a); };
  d.openFootprint = [](const nlohmann::json& a) { return open_footprint_editor_verb(a); };
  d.open3dViewer = [](const nlohmann::json& a) { return open_3d_viewer_verb(a); };
  d.openSchematic = [](const nlohmann::json& a) { return open_schematic_verb(a); };
  d.openBoard = [](const nlohmann::json& a) { return open_board_verb(a); };
  d.runVerb = [](const std::string& verb, const nlohmann::json& a) { return run_row(verb, a); };
  d.drivesWindows = [] { return kplat::desktop::os_desktop_drives_windows(); };
  return d;
}

DemoDriver demo_driver() {
  auto& slot = demo_verb_file::driver_slot();
  std::lock_guard lock(slot.mutex);
  return slot.set ? *slot.set : default_demo_driver();
}

void set_demo_driver(const DemoDriver& driver) {
  auto& slot = demo_verb_file::driver_slot();
  std::lock_guard lock(slot.mutex);
  slot.set = driver;
}

bool demo_job_running() {
  std::lock_guard lock(demo_verb_file::job_slot().mutex);
  return demo_verb_file::job_slot().running;
}

void wait_for_demo_job() {
  std::unique_lock lock(demo_verb_file::job_slot().mutex);
  demo_verb_file::job_slot().ended.wait(lock, [] { return !demo_verb_file::job_slot().running; });
}

void demo_sleep(std::chrono::milliseconds span) { kplat::desktop::desktop_clock().sleep_for(span); }

std::chrono::milliseconds paced_span(std::uint32_t ms, double speed) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms / std::max(speed, 0.25)));
}

void paced_sleep(std::uint32_t ms, double speed) { demo_sleep(paced_span(ms, speed)); }

}  // namespace demo_family

nlohmann::json demo_verb(const CallContext&, const nlohmann::json& args) {
  using namespace demo_verb_file;
  if (args.is_object()) {
    if (const json* c = find_arg(args, "control"); c && c->is_string()) {
      const std::string word = kcore::ascii_lower(kcore::trim_ws(c->get<std::string>()));
      if (!word.empty()) return control_road(word);
    }
  }
  if (strict_true(args, "layoutProbe")) return layout_probe();
  if (strict_true(args, "progress")) return progress_road();
  if (strict_true(args, "all") && strict_true(args, "background")) return background_start(args);
  const kcore::KicadDetection detection = demo_driver().detect();
  std::lock_guard drive(kicad_drive_lock());
  return demo_family::run_staged_demo(args, detection);
}

}  // namespace trelvo
