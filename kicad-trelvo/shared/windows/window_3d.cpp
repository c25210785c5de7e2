// The 3D viewer's verbs: opening the viewer from an editor and driving it by
// its View menu in the background.
#include "kicad-trelvo/shared/windows/window_3d.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/viewer_3d.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
// Named apart: the server compiles in batches.
namespace window_3d {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;

constexpr std::uint32_t kView3dCountMax = 60;
constexpr std::uint64_t kView3dPauseDefaultMs = 700;
constexpr std::uint64_t kView3dPauseMaxMs = 10000;

// A repetition count: a whole number from 0, where 0 (and anything else) is 1.
std::uint32_t view_count(const json* value) {
  std::uint64_t n = 1;
  if (value && value->is_number_unsigned())
    n = value->get<std::uint64_t>();
  else if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
    n = value->get<std::int64_t>();
  if (n == 0) n = 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kView3dCountMax));
}

// The tour's steps: [action, count?] pairs; other shapes are skipped.
std::vector<kw::View3dStep> tour_steps_arg(const json& steps) {
  std::vector<kw::View3dStep> out;
  for (const json& s : steps) {
    if (!s.is_array() || s.empty() || !s[0].is_string()) continue;
    out.push_back({kcore::ascii_lower(s[0].get<std::string>()), view_count(s.size() > 1 ? &s[1] : nullptr)});
  }
  return out;
}

json steps_json(const std::vector<kw::View3dStep>& steps) {
  json out = json::array();
  for (const kw::View3dStep& s : steps) out.push_back(json::array({s.action, s.count}));
  return out;
}

std::string_view view_3d_failure_hint(std::string_view code) {
  if (code == "bad_action") return "kicad_3d_view {action:\"actions\"} lists them.";
  if (code == "menu_item_not_found")
    return "kicad_send_key {hwnd, menu:...} with a substring finds what this build calls it.";
  return "Retry once the viewer has finished rendering.";
}
json viewer_opened_reply(const kw::ViewerOpening& opened, kd::Hwnd source, std::string_view label) {
  const bool by_menu = opened.pathway == "win32menu";
  return {{"success", true},
          {"pathway", opened.pathway},
          {"mechanism", by_menu ? "menu" : "uia"},
          {"hwnd", opened.viewer->hwnd},
          {"sourceHwnd", source},
          {"sourcePid", opened.sourcePid},
          {"viewerPid", opened.viewer->pid},
          {"title", opened.viewer->title},
          {"output", "3D Viewer opened from " + std::string(label) + (by_menu ? " (Win32 menu): " : " via UIA: ") +
                         opened.viewer->title},
          {"pathwaysTried", opened.pathwaysTried}};
}

// A reply when the road ended the verb (opened, gone, or no road here).
std::optional<json> viewer_road(kd::Hwnd source, std::string_view label, std::vector<std::string>& pathways) {
  kw::ViewerOpening opened = kw::open_viewer_from_editor(source, std::move(pathways));
  pathways = opened.pathwaysTried;
  if (opened.sourceMissing)
    return error_reply("source_editor_missing", "The requested source editor is no longer open.",
                       "Call kicad_open_editors and pass the current pcbHwnd or fpHwnd.");
  if (opened.notSupported) return not_supported_reply(kMenuWalkFeature);
  if (opened.viewer) return viewer_opened_reply(opened, source, label);
  return std::nullopt;
}

json did_not_open(const std::vector<std::string>& pathways, std::string_view error, std::string_view hint) {
  json reply = error_reply("3d_viewer_did_not_open", error, hint);
  reply["pathwaysTried"] = pathways;
  return reply;
}

json pcb_viewer_road(kd::Hwnd pcb, std::vector<std::string> pathways) {
  if (std::optional<json> reply = viewer_road(pcb, "PCB Editor", pathways)) return std::move(*reply);
  return did_not_open(pathways, "3D Viewer did not open via the background path.",
                      "Call open_board {\"filePath\":\"...\"} to load a PCB in pcbnew first, then retry; "
                      "kicad_screenshot_all shows whether a dialog is holding the editor.");
}

}  // namespace window_3d

nlohmann::json view_3d_verb(const nlohmann::json& args) {
  using namespace window_3d;
  const json* action_value = kcore::arg_ptr(args, "action");
  std::string action = action_value && action_value->is_string()
                           ? kcore::ascii_lower(kcore::trim_ws(action_value->get<std::string>()))
                           : "";
  if (action.empty() || action == "actions") {
    json actions = json::array();
    for (const kw::View3dAction& a : kw::view_3d_actions())
      actions.push_back({{"action", a.action}, {"menuItem", a.menuLabel}});
    return {{"success", true},
            {"actions", std::move(actions)},
            {"tour", kw::view_3d_steps_text(kw::default_view_3d_tour())},
            {"_hint",
             "Pass action (and count / pauseMs), or action:\"tour\" with an optional steps list of [action, "
             "count] pairs."}};
  }
  kw::invalidate_window_cache();
  std::optional<kd::Hwnd> viewer = hwnd_arg(args, {"hwnd"});
  if (!viewer) viewer = kw::first_window_of_kind(kw::WindowKind::Viewer3d);
  if (!viewer)
    return error_reply("viewer_not_open", "No 3D Viewer window is open.",
                       "kicad_open_3d_viewer {editor:\"pcb\"} opens it from the PCB Editor's View menu; it takes a few "
                       "seconds to render.");
  const std::uint64_t pause_ms = std::min(u64_arg_or(args, "pauseMs", kView3dPauseDefaultMs), kView3dPauseMaxMs);
  std::vector<kw::View3dStep> steps;
  if (action == "tour") {
    const json* given = kcore::arg_ptr(args, "steps");
    steps = given && given->is_array() ? tour_steps_arg(*given) : kw::default_view_3d_tour();
  } else {
    steps.push_back({action, view_count(kcore::arg_ptr(args, "count"))});
  }
  // The whole view must end while its caller still waits: one that could
  // not is refused before any command goes out.
  std::uint64_t commands = 0;
  for (const kw::View3dStep& s : steps) commands += s.count;
  const auto planned = std::chrono::milliseconds(pause_ms * commands);
  const kd::SteadyTime now = kd::desktop_clock().steady_now();
  if (const kd::SteadyTime end = kw::window_wait_end(planned); end < now + planned)
    return error_reply("bad_args",
                       "the view would take " + std::to_string(planned.count() / 1000) + " s (" +
                           std::to_string(commands) + " command(s), pauseMs " + std::to_string(pause_ms) +
                           " after each), more than the " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(end - now).count()) +
                           " s this call has",
                       "Lower count or pauseMs, or split the tour over several calls.");
  kcore::Result<kw::View3dRun> run = kw::drive_view_3d(*viewer, steps, std::chrono::milliseconds(pause_ms));
  if (!run) return core_error_reply(run.error(), view_3d_failure_hint(run.error().code));
  return {{"success", true},
          {"hwnd", *viewer},
          {"commands", run->commands},
          {"steps", steps_json(run->stepsRun)},
          {"seconds", run->seconds},
          {"foreground", false},
          {"_hint",
           "Every command was posted to the viewer's own menu in the background. kicad_screenshot_all shows "
           "the view; a window recording of the viewer has the motion."}};
}

nlohmann::json open_3d_viewer_verb(const nlohmann::json& args) {
  using namespace window_3d;
  const std::string editor = kcore::ascii_lower(string_arg(args, "editor").value_or("auto"));
  const bool auto_pick = editor == "auto";
  const bool fp = editor == "fp" || editor == "footprint";
  const bool pcb = editor == "pcb" || editor == "board";
  if (!auto_pick && !fp && !pcb)
    return error_reply("bad_arg", "Unknown editor '" + editor + "'. Use 'auto', 'fp', or 'pcb'.",
                       "editor selects which open editor's View menu opens the viewer.");
  kw::invalidate_window_cache();
  std::optional<kd::Hwnd> fp_target = hwnd_arg(args, {"fpHwnd", "fp_hwnd"});
  if (!fp_target) fp_target = kw::first_window_of_kind(kw::WindowKind::FootprintEditor);
  std::optional<kd::Hwnd> pcb_target = hwnd_arg(args, {"pcbHwnd", "pcb_hwnd"});
  if (!pcb_target) pcb_target = kw::first_window_of_kind(kw::WindowKind::PcbEditor);

  if (pcb && !pcb_target)
    return error_reply("pcb_editor_not_open", "PCB Editor is not open.", "Call open_board first or pass editor='fp'.");
  if (fp && !fp_target)
    return error_reply("footprint_editor_not_open", "Footprint Editor is not open.",
                       "Call open_footprint_editor first or pass editor='pcb'.");
  if (pcb || (auto_pick && pcb_target)) return pcb_viewer_road(*pcb_target, {});
  if (!fp_target)
    return error_reply("no_source_editor",
                       "Neither Footprint Editor nor PCB Editor is open. Open one first with open_footprint_editor or "
                       "open_board.",
                       "Call open_footprint_editor or open_board {\"filePath\":\"...\"} first, then retry.");
  std::vector<std::string> pathways;
  if (std::optional<json> reply = viewer_road(*fp_target, "Footprint Editor", pathways)) return std::move(*reply);
  if (auto_pick) {
    kw::invalidate_window_cache();
    if (const std::optional<kd::Hwnd> now = kw::first_window_of_kind(kw::WindowKind::PcbEditor))
      return pcb_viewer_road(*now, std::move(pathways));
  }
  return did_not_open(pathways, "3D Viewer did not open from Footprint Editor.",
                      "Call open_footprint_editor with a footprintName first, OR pass editor='pcb' to target the "
                      "board's 3D viewer instead.");
}

}  // namespace trelvo
