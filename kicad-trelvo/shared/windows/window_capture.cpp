#include "kicad-trelvo/shared/windows/window_capture.h"

#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/host/direct_api.h"
#include "kicad-core/windows/window_shots.h"

namespace trelvo {
// Named apart: the server compiles in batches.
namespace window_capture {
constexpr std::string_view kCaptureFailedHint =
    "The native build takes every screenshot through zq's desktop_screenshot_window; with zq unreachable no image "
    "is written. Only the canvas probe (canvas.rendered) answers locally.";
}  // namespace window_capture

nlohmann::json capture_screenshots(std::uint64_t hwnd, std::string_view label, bool resize, std::uint32_t max_width) {
  using nlohmann::json;
  namespace kw = kcore::windows;
  const kw::WindowShot got =
      kw::capture_window_shot(hwnd, label, resize ? std::optional<std::uint32_t>(max_width) : std::nullopt);
  json out = {{"canvas", got.canvas ? *got.canvas : json(nullptr)}};
  if (!got.shot) {
    const bool away = got.error->kind == kcore::ZqError::Kind::Unavailable;
    out["success"] = false;
    out["errorCode"] = away ? "zq_unavailable" : "screenshot_failed";
    out["error"] = kcore::zq_error_text(*got.error);
    if (away) out["zqUnavailable"] = true;
    out["_hint"] = window_capture::kCaptureFailedHint;
    return out;
  }
  const kcore::ZqScreenshot& shot = *got.shot;
  out["success"] = true;
  out["savedTo"] = shot.fullPath;
  out["fullPath"] = shot.fullPath;
  out["capturedBy"] = "zk:desktop_screenshot_window";
  if (!shot.safePath.empty()) out["safePath"] = shot.safePath;
  if (shot.localFullPath) out["localFullPath"] = *shot.localFullPath;
  if (!shot.shotId.empty()) out["shotId"] = shot.shotId;
  if (shot.coordMap && !shot.coordMap->is_null()) out["coordMap"] = *shot.coordMap;
  if (shot.fullWidth != 0) {
    out["fullWidth"] = shot.fullWidth;
    out["fullHeight"] = shot.fullHeight;
  }
  if (shot.safeWidth != 0) {
    out["safeWidth"] = shot.safeWidth;
    out["safeHeight"] = shot.safeHeight;
  }
  if (const std::uint64_t bytes = shot.safeBytes != 0 ? shot.safeBytes : shot.fullBytes; bytes != 0)
    out["sizeKB"] = std::round(static_cast<double>(bytes) / 1024.0 * 10.0) / 10.0;
  const std::vector<kcore::ZqShot> popups = kw::shot_popups(shot);
  out["ownedPopupCount"] = shot.ownedPopupCount;
  if (!popups.empty()) {
    if (shot.screenshots) out["screenshots"] = *shot.screenshots;
    json list = json::array();
    for (const kcore::ZqShot& p : popups)
      list.push_back({{"hwnd", p.hwnd},
                      {"title", p.title},
                      {"fullPath", p.fullPath},
                      {"safePath", p.safePath},
                      {"shotId", p.shotId},
                      {"coordMap", p.coordMap ? *p.coordMap : json(nullptr)},
                      {"rect", p.rect ? *p.rect : json(nullptr)}});
    out["popups"] = std::move(list);
  }
  return out;
}

}  // namespace trelvo
