#pragma once
// The demo family: kicad_demo's roads (demo_verb.cpp), the staged steps
// (staged_demo.cpp), the six beats (demo_beat.cpp), the background tour on
// the thread "kicad-demo-job" (tour_runner.cpp) and each beat window's
// placement and proof (beat_window.cpp), and a beat's gentle motion of its
// window (beat_motion.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/demo/demo_beats.h"
#include "kicad-core/demo/demo_project.h"
#include "kicad-core/demo/tour_options.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-platform/desktop/enumerate.h"

namespace trelvo {

struct CallContext;

nlohmann::json demo_verb(const CallContext& call, const nlohmann::json& args);

namespace demo_family {

using kcore::demo::Beat;
using kcore::demo::DemoProject;
using kcore::demo::TourOptions;
using kplat::desktop::Hwnd;
namespace kd = kplat::desktop;
using namespace std::chrono_literals;

// What a tour asks of the project side and of the window verbs. The server
// uses the real ones; a test on the stand-in desktop puts its own in place.
struct DemoDriver {
  std::function<kcore::KicadDetection()> detect;
  std::function<kcore::KicadDetection()> redetect;
  std::function<DemoProject(const kcore::KicadDetection&, const TourOptions&)> prepare;
  std::function<nlohmann::json(const DemoProject&)> restart;
  std::function<nlohmann::json(const DemoProject&)> warm;
  // The window verbs' arms: symbol, footprint, 3D viewer, schematic, board.
  std::function<nlohmann::json(const nlohmann::json&)> openSymbol;
  std::function<nlohmann::json(const nlohmann::json&)> openFootprint;
  std::function<nlohmann::json(const nlohmann::json&)> open3dViewer;
  std::function<nlohmann::json(const nlohmann::json&)> openSchematic;
  std::function<nlohmann::json(const nlohmann::json&)> openBoard;
  // Another verb by name (kicad_upgrade, kicad_rescan_libraries,
  // kicad_dismiss_dialogs, kicad_state); none when no family answers it.
  std::function<std::optional<nlohmann::json>(const std::string&, const nlohmann::json&)> runVerb;
  // Whether this build drives the desktop's windows at all.
  std::function<bool()> drivesWindows;
};
// The driver in force (the server's own unless a test set one).
DemoDriver demo_driver();
void set_demo_driver(const DemoDriver& driver);
DemoDriver default_demo_driver();

// Sleeps on the desktop clock (tests run it fake).
void demo_sleep(std::chrono::milliseconds span);
// ms / max(speed, 0.25), truncated.
void paced_sleep(std::uint32_t ms, double speed);
std::chrono::milliseconds paced_span(std::uint32_t ms, double speed);

// ---- beats ----
// {step, ok, window, hwnd, title, say, pointOut, raw}, or the unknown-step result.
nlohmann::json run_demo_beat(std::string_view name, const DemoProject& project);
nlohmann::json beat_result(bool ok, const std::string& window, bool found, Hwnd hwnd, const Beat& beat,
                           bool models_present, const nlohmann::json& raw);
std::optional<Hwnd> wait_for_matching_window(const std::vector<Hwnd>& before, std::uint32_t seconds);
std::optional<nlohmann::json> stepshot(const std::string& step, const std::string& title, std::optional<Hwnd> hwnd);
void report_tour_progress(const std::string& label, std::uint64_t percent,
                          std::chrono::steady_clock::time_point started);
// The six names in table order.
nlohmann::json beat_names_json();

// ---- staged road ----
nlohmann::json run_staged_demo(const nlohmann::json& args, kcore::KicadDetection detection);

// ---- beat window ----
struct TopWindow {
  Hwnd hwnd = 0;
  std::string title;
};
bool is_user_app_window(const kplat::desktop::WindowInfo& window);
TopWindow top_user_window();
// The beat window's handle: the result's hwnd, else by its title.
std::optional<Hwnd> beat_window_handle(const nlohmann::json& result);
// Writes `placed`, `foregrounded`, `verified` (and `motion` when unverified).
void place_beat_window(nlohmann::json& result);
void bring_beat_window_forward(nlohmann::json& result);
nlohmann::json verify_beat_window(nlohmann::json& result);

// ---- stale windows, recording ----
bool is_stale_demo_window(const kplat::desktop::WindowInfo& window);
// Closes the stale demo windows of a KiCad the server started; answers the
// titles closed and those left because the user owns them.
struct StaleSweep {
  std::vector<std::string> closed;
  std::vector<std::string> spared;
};
StaleSweep close_stale_demo_windows();
std::optional<std::string> start_tour_recording(std::uint32_t estimate_seconds);
void stop_tour_recording(const std::string& recording_id);

// ---- background tour ----
// The tour's summary of one beat result.
nlohmann::json step_summary(const nlohmann::json& result);
nlohmann::json tour_result(const std::vector<nlohmann::json>& results, std::size_t total, bool complete,
                           const nlohmann::json& state);
// The body of the thread "kicad-demo-job".
void run_demo_tour(kcore::KicadDetection detection, TourOptions options);
// True while a tour thread has not finished; tests wait on it.
bool demo_job_running();
void wait_for_demo_job();

}  // namespace demo_family
}  // namespace trelvo
