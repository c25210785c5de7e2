#include "kicad-core/windows/surface_proof.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "kicad-core/base/util.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-core/windows/window_shots.h"

namespace kcore::windows {

namespace {

namespace kd = kplat::desktop;

// Sleeps the interval, or what is left before the deadline; false when the
// deadline has come.
bool surface_pause(std::chrono::milliseconds interval, SteadyTime deadline) {
  kd::Clock& clock = kd::desktop_clock();
  const SteadyTime now = clock.steady_now();
  if (now >= deadline) return false;
  clock.sleep_for(std::min<std::chrono::nanoseconds>(interval, deadline - now));
  return true;
}

std::optional<WindowInfo> surface_window_now(const SurfaceWait& wait) {
  invalidate_window_cache();
  const std::vector<WindowInfo> windows = windows_of_kind(wait.kind);
  for (const WindowInfo& w : windows) {
    if (wait.hwnd) {
      if (w.hwnd == *wait.hwnd) return w;
    } else if (!wait.needle.empty()) {
      if (ascii_lower(w.title).find(wait.needle) != std::string::npos) return w;
    } else {
      return w;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<WindowInfo> wait_for_surface_window(const SurfaceWait& wait, SteadyTime deadline) {
  for (int attempt = 1; attempt <= std::max(wait.attempts, 1); ++attempt) {
    if (std::optional<WindowInfo> found = surface_window_now(wait)) return found;
    if (attempt == wait.attempts || !surface_pause(wait.interval, deadline)) break;
  }
  return std::nullopt;
}

bool wait_for_title_naming(Hwnd hwnd, std::string_view needle, int attempts, std::chrono::milliseconds interval,
                           SteadyTime deadline) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    invalidate_window_cache();
    for (const WindowInfo& w : window_list_or_empty())
      if (w.hwnd == hwnd && ascii_lower(w.title).find(needle) != std::string::npos) return true;
    if (attempt == attempts || !surface_pause(interval, deadline)) break;
  }
  return false;
}

bool is_nothing_loaded_title(std::string_view title) {
  std::string_view t = title;
  while (!t.empty() && (t.front() == '*' || t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return t.starts_with("[no ") && t.find(" loaded]") != std::string_view::npos;
}

std::uint32_t capture_width(const std::optional<CaptureWidthAsk>& asked) {
  if (!asked) return kCaptureWidthDefault;
  double width = 0;
  if (const double* number = std::get_if<double>(&asked->value)) {
    width = std::trunc(*number);
  } else if (const std::string* given = std::get_if<std::string>(&asked->value)) {
    const std::string text = trim_ws(*given);
    const std::size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (at == text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                          [](char c) { return c >= '0' && c <= '9'; }))
      return kCaptureWidthDefault;
    // Past twelve digits the width is out of range anyway, whatever its digits.
    width = text.size() - at > 12 ? (text[0] == '-' ? -1e12 : 1e12) : std::stod(text);
  } else {
    return kCaptureWidthDefault;
  }
  if (std::isnan(width)) return kCaptureWidthDefault;
  return static_cast<std::uint32_t>(std::clamp(width, double(kCaptureWidthMin), double(kCaptureWidthMax)));
}

std::string_view image_mime_type(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "image/png";
}

Result<std::string> read_inline_shot(const std::string& path, std::uintmax_t cap) {
  if (zq_host_path_readable(path)) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > cap)
      return with_detail(core_error("too_large", "capture " + path + " is " + std::to_string(size) +
                                                     " bytes, over the inline cap"),
                         "bytes", size);
  }
  Result<std::string> bytes = read_host_png(path);
  if (bytes && bytes->size() > cap)
    return with_detail(core_error("too_large", "capture " + path + " is over the inline cap"), "bytes",
                       bytes->size());
  return bytes;
}

}  // namespace kcore::windows
