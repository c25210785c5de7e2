// The two local queries of the show family: what the server is doing right
// now (in-flight phases, a dialog holding them up, a picture of the step),
// and how long each verb has taken on this machine.
#include "kicad-trelvo/families/show/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/surface_proof.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/windows/window_capture.h"

namespace trelvo {

namespace {

namespace kw = kcore::windows;
using nlohmann::json;

constexpr std::uintmax_t kStepShotMaxBytes = 1'200'000;
constexpr std::uint32_t kStepShotWidth = 640;
constexpr std::size_t kVerbTimesDefaultLimit = 40;

// The surface a show phase is about, by its head.
std::optional<kw::WindowKind> step_shot_kind(std::string_view head) {
  if (head == "show_symbol" || head == "show_library") return kw::WindowKind::SymbolEditor;
  if (head == "show_footprint") return kw::WindowKind::FootprintEditor;
  if (head == "show_3d_chip" || head == "show_3d_board") return kw::WindowKind::Viewer3d;
  if (head == "show_2d_board") return kw::WindowKind::PcbEditor;
  if (head == "show_schematic") return kw::WindowKind::SchematicEditor;
  return std::nullopt;
}

// A small picture of the window the step is about; none on any failure.
std::shared_ptr<const json> take_step_shot(const std::string& head, const std::string& step) {
  const std::optional<kw::WindowKind> kind = step_shot_kind(head);
  if (!kind) return nullptr;
  const kw::SurfaceWait wait{.kind = *kind, .attempts = 1};
  const std::optional<kw::WindowInfo> window =
      kw::wait_for_surface_window(wait, kplat::desktop::desktop_clock().steady_now());
  if (!window) return nullptr;
  const json capture = capture_screenshots(window->hwnd, "step-" + head, true, kStepShotWidth);
  const auto text = [&](const char* key) {
    const auto at = capture.find(key);
    return at != capture.end() && at->is_string() ? at->get<std::string>() : std::string();
  };
  std::string path = capture.value("success", false) == true ? text("safePath") : "";
  if (path.empty()) path = text("fullPath");
  if (path.empty()) return nullptr;
  kcore::Result<std::string> bytes = kw::read_inline_shot(path, kStepShotMaxBytes);
  if (!bytes) return nullptr;
  json shot = {{"step", step},
               {"title", window->title},
               {"image", "data:" + std::string(kw::image_mime_type(path)) + ";base64," + kcore::base64_encode(*bytes)}};
  kcore::step_shot_cache().store(head, step, shot);
  return std::make_shared<const json>(std::move(shot));
}

}  // namespace

json progress_verb(const json& args) {
  kcore::ProgressRegistry& registry = kcore::progress_registry();
  json active = registry.active_operations(!bool_arg(args, "all"));
  if (!active.is_array()) active = json::array();
  if (!active.empty()) {
    std::vector<kcore::SeenDialog> seen;
    for (const kw::KicadDialog& d : kw::find_kicad_dialogs())
      seen.push_back({d.hwnd, d.title, kw::is_loading_title(d.title, d.body)});
    const std::optional<std::string> blocker =
        kcore::dialog_ages().blocker(seen, kplat::desktop::desktop_clock().steady_now());
    for (json& record : active) {
      if (!record.is_object()) continue;
      if (blocker) {
        record["blockedBy"] = *blocker;
        record["stepLabel"] = "waiting for you: " + *blocker;
        continue;
      }
      const auto phase = record.find("phase");
      const std::string head = kcore::phase_head(phase != record.end() && phase->is_string() ? phase->get<std::string>() : "");
      const auto label = record.find("stepLabel");
      const std::string step = label != record.end() && label->is_string() ? label->get<std::string>() : "";
      std::shared_ptr<const json> shot = kcore::step_shot_cache().find(head, step);
      if (!shot) shot = take_step_shot(head, step);
      if (shot) record["stepShot"] = *shot;
    }
  }
  const bool busy = !active.empty();
  return {{"success", true},
          {"busy", busy},
          {"active", std::move(active)},
          {"history", kcore::phase_history(registry.phase_samples_snapshot())},
          {"callerScoped", true},
          {"_hint",
           "Scoped to YOU: `active` holds only the phases this caller started (wiki #46). Pass all:true for every "
           "in-flight phase on the box; each frame carries `caller` regardless. Poll this while a long verb runs (1s "
           "is fine). `active` holds one progress block per in-flight phase: stepLabel is the human line for a status "
           "bar, percent/etaSec drive the bar, and confidence says whether the estimate is measured on THIS machine "
           "or still a default. An empty `active` with busy:false means the bridge is idle - it does NOT mean a verb "
           "failed. blockedBy names a human-controlled wait (a modal dialog), where a bar should stop animating and "
           "say so."},
          {"_next", json::array({"kicad_status - bridge liveness plus operations.yours (your finished runs)",
                                 "kicad_describe - the progressContract this conforms to"})}};
}

json verb_times_verb(const json& args) {
  std::size_t limit = kVerbTimesDefaultLimit;
  if (const json* given = kcore::arg_ptr(args, "limit"); given && given->is_number_unsigned() && given->get<std::uint64_t>() > 0)
    limit = static_cast<std::size_t>(given->get<std::uint64_t>());
  // The log is moved aside at its rotation size, so the tail read at that
  // bound is the whole of it; a line cut by a concurrent append is skipped.
  const json lines = kcore::read_verb_times_tail(kcore::verb_times_path(), kcore::kVerbTimesRotateBytes + 65'536);
  const json verbs = kcore::verb_time_rows(lines, limit);
  return {{"success", true},
          {"verbs", verbs},
          {"verbCount", verbs.size()},
          {"_hint",
           "Per-verb count/p50/p90/max/last/failures from this machine's append-only run log, sorted by p90 "
           "descending. Sourced from every dispatch, so the numbers converge just by the bridge being used - no "
           "measurement pass. The rolling estimate window is separate; kicad_progress and the progress blocks draw "
           "from that."}};
}

}  // namespace trelvo
