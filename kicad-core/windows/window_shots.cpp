#include "kicad-core/windows/window_shots.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/files.h"

namespace kcore::windows {

namespace shots_local {
namespace kd = kplat::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
}  // namespace shots_local
using namespace shots_local;

std::optional<json> canvas_probe(Hwnd hwnd) {
  const kd::Outcome<kd::WindowCapture> capture = kd::capture_window(hwnd);
  if (!capture) return std::nullopt;
  std::optional<PixelRegion> region;
  if (const kd::Outcome<kd::CanvasLocation> gl = kd::find_gl_canvas(hwnd); gl && gl->found)
    region = PixelRegion{gl->x, gl->y, gl->x + gl->width, gl->y + gl->height};
  return canvas_render_check(capture->rgb, static_cast<std::uint32_t>(capture->width),
                             static_cast<std::uint32_t>(capture->height), region);
}

WindowShot capture_window_shot(Hwnd hwnd, std::string_view label, std::optional<std::uint32_t> resize_max) {
  WindowShot out;
  const std::string reason = "Capture the KiCad window " + std::string(label) + " as evidence for the calling AI";
  if (ZqResult<ZqScreenshot> shot = zq_screenshot_window(hwnd, reason, resize_max)) {
    out.shot = std::move(*shot);
  } else {
    out.error = shot.error();
  }
  // Whatever the host answered: the local probe says whether the canvas drew.
  if (std::optional<json> canvas = canvas_probe(hwnd)) out.canvas = std::make_shared<const json>(std::move(*canvas));
  return out;
}

std::vector<ZqShot> shot_popups(const ZqScreenshot& shot) {
  std::vector<ZqShot> out;
  for (const ZqShot& s : shot.shots) {
    if (s.hwnd != shot.hwnd) out.push_back(s);
  }
  return out;
}

Result<std::string> read_host_png(const std::string& path) {
  if (!ascii_lower(path).ends_with(".png")) return core_error("not_png", "capture is not a png");
  // A reply names the file; only where the host keeps its pictures is read.
  if (!zq_host_path_readable(path))
    return core_error("not_host_path", "not reading " + path +
                                           ": it is neither in the host's screenshot folder nor in the temporary "
                                           "folder");
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kInlinePngMaxBytes)
    return core_error("too_large", "capture " + path + " is " + std::to_string(size) + " bytes, over the " +
                                       std::to_string(kInlinePngMaxBytes >> 20) + " MB an inline image may have");
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(path, bytes))
    return core_error("read_failed", "could not read " + path + ": " + *why);
  if (bytes.size() > kInlinePngMaxBytes)
    return core_error("too_large", "capture " + path + " grew past the inline limit while it was read");
  if (!std::string_view(bytes).starts_with(kPngSignature)) return core_error("not_png", "capture is not a png");
  return bytes;
}

}  // namespace kcore::windows
