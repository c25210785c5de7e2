// The six beats of the tour: each brings its KiCad surface up through the
// window verbs, checks that it shows what the beat is about and answers the
// line to speak and the things to point out; the beat's picture for the
// progress poll and the tour's progress line.
#include "kicad-trelvo/families/demo/handlers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/demo/demo_files.h"
#include "kicad-core/demo/demo_project.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/files.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"
#include "kicad-trelvo/shared/windows/window_capture.h"

namespace trelvo::demo_family {

using nlohmann::json;

namespace beat_file {

// The publishing site the demo board came from, as the schematic beat names
// it: the configured host without its scheme.
std::string publishing_site() {
  std::string host = kcore::demo::demo_site(kcore::demo::shipped_demo_pin_file(), kcore::read_settings_file()).host;
  if (host.starts_with("https://")) host.erase(0, 8);
  return host.empty() ? std::string("the maker's publishing site") : host;
}

json say_line(std::string_view name, bool models) {
  if (name == "symbol")
    return "This is the STM32G431, the microcontroller on the board you are about to see, in your own KiCad Symbol "
           "Editor. The bridge lifted it from the board's schematic and installed it into your Zelk library a moment "
           "ago.";
  if (name == "footprint")
    return "Same chip, now its land pattern: a 48 pin LQFP on half millimetre pitch, taken from the board itself. The "
           "symbol is the idea, the footprint is the copper.";
  if (name == "footprint3d")
    return std::string("And the same chip in three dimensions") +
           (models ? ", the LQFP-48 body from KiCad's own 3D library sitting on its pads."
                   : ". Pads only here: KiCad's 3D model library is not installed on this machine.");
  if (name == "schematic")
    return "Now the real schematic: the Zelk TARN M7, a brushless motor controller, straight from its wiki page. Over "
           "two hundred symbols: the STM32 you just saw, six power MOSFETs, gate drivers, sensing and the connectors.";
  if (name == "board")
    return "The layout of that board: one hundred and forty nine footprints, the MOSFETs around the edge, the MCU in "
           "the middle, copper, silkscreen and courtyards all real.";
  if (name == "board3d")
    return "And the finished TARN in 3D. This is the payoff: from one symbol to a rendered assembly, every step driven "
           "on your own machine, and each window brought to you once, then left alone.";
  return nullptr;
}

json point_out(std::string_view name, bool models) {
  if (name == "symbol")
    return {"48 pins across the MCU's units", "the body and pin numbering",
            "registered in your 'Zelk' library, not a scratch file"};
  if (name == "footprint")
    return {"48 pads on 0.5 mm pitch", "silkscreen outline and the pin-1 mark",
            "the courtyard (the assembler's keep-out)"};
  if (name == "footprint3d")
    return models ? json{"the LQFP-48 body on its 48 pads", "gold pad plating"}
                  : json{"the bare pads (KiCad's 3D library is not installed here)"};
  if (name == "schematic")
    return {"U5, the STM32G431 from the first beats", "the six MOSFET half-bridges",
            "the whole sheet came from " + publishing_site() + "/zelk/tarn-m7"};
  if (name == "board")
    return {"the six TDSON MOSFET land patterns", "the LQFP-48 in the middle", "the pad count in the status bar"};
  if (name == "board3d") {
    json list = models ? json{"the STM32, capacitors, resistors and connectors with real bodies",
                              "the MOSFET pads (their vendor bodies are not in KiCad's library)"}
                       : json{"the board and copper (component bodies need KiCad's 3D model library)"};
    list.push_back("orbit it with the mouse: it is your real KiCad");
    return list;
  }
  return json::array();
}

bool reply_ok(const json& reply) { return reply.is_object() && reply.value("success", json()) == json(true); }

// Waits `step` between looks at `title` until `limit` (whole seconds) passed.
std::optional<Hwnd> poll_title(const std::string& title, std::chrono::milliseconds step, std::int64_t limit_seconds) {
  const auto start = kd::desktop_clock().steady_now();
  for (;;) {
    kcore::windows::invalidate_window_cache();
    if (auto h = kcore::demo::find_window_by_title(title)) return h;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(kd::desktop_clock().steady_now() - start);
    if (waited.count() >= limit_seconds) return std::nullopt;
    demo_sleep(step);
  }
}

std::optional<Hwnd> find_title(const std::string& title) {
  kcore::windows::invalidate_window_cache();
  return kcore::demo::find_window_by_title(title);
}

json document_beat(const Beat& beat, const DemoProject& project, const std::string& title,
                   const std::optional<std::string>& file, const char* missing, bool board, std::int64_t limit) {
  json raw;
  if (find_title(title)) {
    raw = {{"success", true}, {"reused", true}};
  } else if (!file) {
    raw = {{"success", false}, {"error", missing}};
  } else {
    const DemoDriver driver = demo_driver();
    raw = board ? driver.openBoard({{"filePath", *file}}) : driver.openSchematic({{"filePath", *file}});
  }
  const std::optional<Hwnd> h = poll_title(title, 500ms, limit);
  return beat_result(h && reply_ok(raw), title, h.has_value(), h.value_or(0), beat, project.modelsPresent, raw);
}

}  // namespace beat_file

json beat_result(bool ok, const std::string& window, bool found, Hwnd hwnd, const Beat& beat, bool models_present,
                 const json& raw) {
  return {{"step", std::string(beat.name)},
          {"ok", ok},
          {"window", window},
          {"hwnd", found ? json(static_cast<std::uint64_t>(hwnd)) : json()},
          {"title", std::string(beat.title)},
          {"say", beat_file::say_line(beat.name, models_present)},
          {"pointOut", beat_file::point_out(beat.name, models_present)},
          {"raw", raw}};
}

std::optional<Hwnd> wait_for_matching_window(const std::vector<Hwnd>& before, std::uint32_t seconds) {
  const auto start = kplat::desktop::desktop_clock().steady_now();
  for (;;) {
    for (Hwnd h : kcore::demo::demo_viewer_windows())
      if (std::find(before.begin(), before.end(), h) == before.end()) return h;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
        kplat::desktop::desktop_clock().steady_now() - start);
    if (waited.count() >= seconds) return std::nullopt;
    demo_sleep(std::chrono::milliseconds(500));
  }
}

// Opens the 3D viewer of `editor` (its window passed as `hwnd_key` when one
// titled `title` shows) and waits up to `seconds` for a new viewer window.
std::pair<json, std::optional<Hwnd>> open_3d_viewer(const DemoDriver& driver, const char* editor, const char* hwnd_key,
                                                    const std::string& title, std::uint32_t seconds) {
  const std::vector<Hwnd> before = kcore::demo::demo_viewer_windows();
  json args = {{"editor", editor}};
  if (const std::optional<Hwnd> window = beat_file::find_title(title)) args[hwnd_key] = static_cast<std::uint64_t>(*window);
  json raw = driver.open3dViewer(args);
  return {std::move(raw), wait_for_matching_window(before, seconds)};
}

json run_demo_beat(std::string_view name, const DemoProject& project) {
  using namespace beat_file;
  const std::vector<Beat>& beats = kcore::demo::all_beats();
  const auto it = std::find_if(beats.begin(), beats.end(), [&](const Beat& b) { return b.name == name; });
  if (it == beats.end())
    return {{"ok", false},
            {"error", "unknown step '" + std::string(name) + "'"},
            {"validSteps", beat_names_json()},
            {"step", std::string(name)}};
  const Beat& beat = *it;
  const DemoDriver driver = demo_driver();
  const std::vector<std::string> titles = kcore::demo::demo_window_titles(project.stem);
  const bool models = project.modelsPresent;

  if (name == "symbol") {
    const json raw = driver.openSymbol({{"libraryName", "Zelk"}, {"symbolName", "STM32G431C_6-8-B_Tx"}});
    bool loaded = false;
    if (reply_ok(raw)) {
      for (int check = 0; check < 3 && !loaded; ++check) {
        kcore::windows::invalidate_window_cache();
        bool decided = false;
        for (const auto& w : kcore::windows::window_list_or_empty()) {
          const std::string lower = kcore::ascii_lower(w.title);
          if (lower.find("symbol editor") == std::string::npos) continue;
          loaded = lower.find("no symbol loaded") == std::string::npos;
          decided = true;
          break;
        }
        if (!decided || !loaded) demo_sleep(2000ms);
        else break;
      }
    }
    // The editor's own title proves the symbol loaded; the exact demo title
    // only gives the handle (a read-only or unsaved mark may change it).
    const std::optional<Hwnd> h = find_title(titles[2]);
    return beat_result(loaded && reply_ok(raw), titles[2], h.has_value(), h.value_or(0), beat, models, raw);
  }
  if (name == "footprint") {
    if (!find_title(titles[1])) (void)driver.warm(project);
    json raw;
    std::optional<Hwnd> h;
    for (int attempt = 0; attempt < 2; ++attempt) {
      raw = driver.openFootprint({{"libraryName", "Zelk"}, {"footprintName", "LQFP-48_STM32G431"}});
      h = find_title(titles[3]);
      if (reply_ok(raw) && h) break;
      if (tour_stop_requested().load() || attempt == 1) break;
      (void)driver.runVerb("kicad_rescan_libraries", {{"footprints", json::array({"Zelk:LQFP-48_STM32G431"})}});
      restore_demo_caller();
      demo_sleep(4000ms);
    }
    return beat_result(h && reply_ok(raw), titles[3], h.has_value(), h.value_or(0), beat, models, raw);
  }
  if (name == "footprint3d") {
    demo_sleep(2000ms);
    const auto [raw, viewer] = open_3d_viewer(driver, "footprint", "fpHwnd", titles[3], 8);
    merge_demo_state({{"chipViewer", viewer ? json(static_cast<std::uint64_t>(*viewer)) : json()}});
    return beat_result(viewer && reply_ok(raw), "3D Viewer", viewer.has_value(), viewer.value_or(0), beat, models,
                       raw);
  }
  if (name == "schematic")
    return document_beat(beat, project, titles[0], project.schematic, "no schematic to open", false, 20);
  if (name == "board") return document_beat(beat, project, titles[1], project.board, "no board to open", true, 25);

  // board3d
  for (int i = 0; i < 15 && !find_title(titles[1]); ++i) demo_sleep(1000ms);
  demo_sleep(2000ms);
  const json chip = demo_state_value("chipViewer");
  if (chip.is_number_integer() && chip.get<std::int64_t>() >= 0) {
    kcore::demo::close_demo_window(chip.get<Hwnd>(), "KiCad tour: close the chip's 3D viewer before showing the board's");
    demo_sleep(1500ms);
  }
  auto [raw, viewer] = open_3d_viewer(driver, "pcb", "pcbHwnd", titles[1], 12);
  if (!viewer) {
    const std::vector<Hwnd> now = kcore::demo::demo_viewer_windows();
    if (!now.empty()) viewer = now.front();
  }
  return beat_result(viewer && reply_ok(raw), "3D Viewer", viewer.has_value(), viewer.value_or(0), beat, models, raw);
}

std::optional<json> stepshot(const std::string& step, const std::string& title, std::optional<Hwnd> hwnd) {
  if (!hwnd && !title.empty()) hwnd = kcore::demo::find_window_by_title(title);
  if (!hwnd) return std::nullopt;
  const json shot = capture_screenshots(*hwnd, "stepshot", true, 640);
  std::string path = shot.value("safePath", std::string());
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) path = shot.value("fullPath", std::string());
  if (path.size() < 4 || kcore::ascii_lower(path.substr(path.size() - 4)) != ".png") return std::nullopt;
  std::string bytes;
  if (kplat::read_file(path, bytes) || bytes.empty()) return std::nullopt;
  return json{{"step", step},
              {"title", kcore::windows::window_title(*hwnd)},
              {"image", kcore::base64_encode(bytes)},
              {"path", path}};
}

void report_tour_progress(const std::string& label, std::uint64_t percent,
                          std::chrono::steady_clock::time_point started) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(kplat::desktop::desktop_clock().steady_now() - started);
  merge_demo_state({{"stepLabel", label}, {"percent", percent}, {"elapsedSec", elapsed.count()}});
  const json caller = demo_state_value("callerName");
  kcore::progress_registry().set_progress_step(caller.is_string() ? caller.get<std::string>() : "unknown",
                                               "demo_tour", label, percent);
}

}  // namespace trelvo::demo_family
