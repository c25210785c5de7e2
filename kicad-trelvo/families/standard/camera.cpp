// kicad_animate_view: named camera steps and presets compiled into stretches
// of commands per lane (PCB editor zooms, 3D viewer moves) and handed to the
// tour runner one stretch at a time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/desktop/clock.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/standard/view_tour.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/standard/standard.h"

namespace trelvo {
namespace camera_file {

using nlohmann::json;

struct CameraStep {
  std::string name;
  std::uint32_t count = 1;
};

struct CameraPreset {
  std::string_view name;
  std::vector<CameraStep> steps;
};

const std::vector<CameraPreset>& camera_presets() {
  static const std::vector<CameraPreset> presets = {
      {"punch_in", {{"zoom_all", 1}, {"zoom_in", 4}}},
      {"orbit", {{"view_3d", 1}, {"orbit_right", 36}}},
      {"showcase3d",
       {{"view_3d", 1},
        {"zoom_all", 1},
        {"top", 1},
        {"orbit_down", 4},
        {"orbit_right", 18},
        {"zoom_in", 2},
        {"orbit_left", 9},
        {"zoom_out", 2},
        {"zoom_all", 1}}},
      {"flip", {{"view_3d", 1}, {"flip", 1}}},
      {"finale", {{"view_3d", 1}, {"top", 1}, {"zoom_all", 1}}},
  };
  return presets;
}

// The 3D viewer's command for a step; rotate90 is handled apart.
struct ViewerCommand {
  std::string_view step;
  std::string_view command;
};
constexpr ViewerCommand kViewerCommands[] = {
    {"zoom_all", "fit"},
    {"zoom_in", "zoom_in"},
    {"zoom_out", "zoom_out"},
    {"top", "view_top"},
    {"bottom", "view_bottom"},
    {"front", "view_front"},
    {"back", "view_back"},
    {"left", "view_left"},
    {"right", "view_right"},
    {"orbit_left", "rotate_z_ccw"},
    {"orbit_right", "rotate_z_cw"},
    {"orbit_up", "rotate_x_ccw"},
    {"orbit_down", "rotate_x_cw"},
    {"roll_left", "rotate_y_ccw"},
    {"roll_right", "rotate_y_cw"},
    {"pan_left", "pan_left"},
    {"pan_right", "pan_right"},
    {"pan_up", "pan_up"},
    {"pan_down", "pan_down"},
    {"flip", "flip"},
};
constexpr ViewerCommand kPcbCommands[] = {
    {"zoom_all", "common.Control.zoomFitScreen"},
    {"zoom_in", "common.Control.zoomInCenter"},
    {"zoom_out", "common.Control.zoomOutCenter"},
};
constexpr std::uint32_t kRotate90Commands = 9;
constexpr std::string_view kPcbSkip =
    "the PCB editor lane zooms only (zoom_all, zoom_in, zoom_out): view_3d first for the rest";
constexpr std::string_view kViewerSkip = "KiCad's 3D Viewer has no command for it";

constexpr std::uint32_t kStepCountMax = 72;
constexpr double kPauseMinMs = 50;
constexpr double kPauseMaxMs = 5000;
constexpr double kPauseDefaultMs = 600;

std::optional<TourCommand> compile_step(TourLane lane, const CameraStep& step) {
  if (lane == TourLane::PcbEditor) {
    for (const ViewerCommand& c : kPcbCommands)
      if (c.step == step.name) return TourCommand{std::string(c.command), step.count};
    return std::nullopt;
  }
  if (step.name == "rotate90") return TourCommand{"rotate_z_cw", kRotate90Commands * step.count};
  for (const ViewerCommand& c : kViewerCommands)
    if (c.step == step.name) return TourCommand{std::string(c.command), step.count};
  return std::nullopt;
}

std::uint32_t step_count(const json& value) {
  if (!value.is_number()) return 1;
  const double n = value.get<double>();
  if (!(n >= 1)) return 1;  // 0, negatives (and NaN) count once
  return static_cast<std::uint32_t>(std::min(std::floor(n), double(kStepCountMax)));
}

std::string one_decimal(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace camera_file

nlohmann::json animate_view_verb(const nlohmann::json& args) {
  using namespace camera_file;
  const std::optional<std::string> lane_arg = string_arg(args, "lane");
  if (lane_arg == "sch")
    return error_reply("not_supported", "KiCad 10's Schematic Editor has no API to move its view",
                       "Animate the board (lane pcb) or the 3D Viewer (lane 3d); kicad_sch_zoom frames "
                       "parts on a sheet as a picture.");
  std::vector<CameraStep> steps;
  if (const std::optional<std::string> preset = string_arg(args, "preset")) {
    const auto& presets = camera_presets();
    const auto found =
        std::find_if(presets.begin(), presets.end(), [&](const CameraPreset& p) { return p.name == *preset; });
    if (found == presets.end())
      return error_reply("bad_args",
                         "preset " + json(*preset).dump() + " is not punch_in, orbit, showcase3d, flip or finale",
                         "Or give steps.");
    steps = found->steps;
  }
  if (const json* given = kcore::arg_ptr(args, "steps"); given && given->is_array()) {
    for (const json& s : *given) {
      if (s.is_string())
        steps.push_back({s.get<std::string>(), 1});
      else if (s.is_object()) {
        const json* name = kcore::arg_ptr(s, "step");
        const json* count = kcore::arg_ptr(s, "count");
        steps.push_back({name && name->is_string() ? name->get<std::string>() : "", count ? step_count(*count) : 1});
      }
    }
  }
  if (steps.empty())
    return error_reply("missing_arg", "steps or preset is required",
                       "steps: [\"zoom_all\", {\"step\": \"orbit_right\", \"count\": 6}], or preset: orbit.");
  double pause_ms = kPauseDefaultMs;
  // Only a non-negative whole number is a pause; anything else keeps the default.
  if (const json* p = kcore::arg_ptr(args, "pauseMs");
      p && p->is_number() && p->get<double>() >= 0 && std::floor(p->get<double>()) == p->get<double>())
    pause_ms = std::clamp(p->get<double>(), kPauseMinMs, kPauseMaxMs);
  const auto pause = std::chrono::milliseconds(static_cast<std::int64_t>(pause_ms));

  kplat::desktop::Clock& clock = kplat::desktop::desktop_clock();
  const auto start = clock.steady_now();
  TourLane lane = lane_arg == "3d" ? TourLane::Viewer3d : TourLane::PcbEditor;
  std::vector<TourCommand> stretch;
  json skipped = json::array();
  std::uint32_t ran = 0;
  for (const CameraStep& step : steps) {
    if (step.name == "view_3d" || step.name == "view_2d") {
      if (std::optional<json> failed = animate_view_tour(pause, args, lane, stretch, ran)) return std::move(*failed);
      stretch.clear();
      lane = step.name == "view_3d" ? TourLane::Viewer3d : TourLane::PcbEditor;
      continue;
    }
    if (std::optional<TourCommand> command = compile_step(lane, step))
      stretch.push_back(std::move(*command));
    else
      skipped.push_back({{"step", step.name}, {"why", lane == TourLane::PcbEditor ? kPcbSkip : kViewerSkip}});
  }
  if (std::optional<json> failed = animate_view_tour(pause, args, lane, stretch, ran)) return std::move(*failed);

  const double elapsed = std::round(std::chrono::duration<double>(clock.steady_now() - start).count() * 10.0) / 10.0;
  std::string output = std::to_string(ran) + " camera command(s) in " + one_decimal(elapsed) + " s";
  if (!skipped.empty()) output += "; " + std::to_string(skipped.size()) + " step(s) skipped";
  return {{"success", true},
          {"stepsRun", ran},
          {"skipped", std::move(skipped)},
          {"elapsedSec", elapsed},
          {"lane", lane == TourLane::Viewer3d ? "3d" : "pcb"},
          {"windowEtiquette", "background"},
          {"output", std::move(output)},
          {"_hint", "Everything ran in the background. kicad_screenshot_all (or a window recording) shows the view."}};
}

}  // namespace trelvo
