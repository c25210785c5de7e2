#pragma once
// The pieces of proving a KiCad surface is on screen: bounded waits for a
// window of a kind (by handle, by a word of its title, or any), the title
// that says an editor has nothing loaded, the width a caller may ask a
// picture at, and the picture's bytes read back for inlining.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

struct SurfaceWait {
  WindowKind kind = WindowKind::Other;
  std::optional<Hwnd> hwnd;   // this window, when known
  std::string needle;         // else the first whose lower-cased title holds it (when not empty)
  int attempts = 1;
  std::chrono::milliseconds interval{500};
};
// Looks `attempts` times (a fresh window list each time), sleeping the
// interval between looks on the desktop clock; it never sleeps past
// `deadline`, and answers none after the last look or at the deadline.
std::optional<WindowInfo> wait_for_surface_window(const SurfaceWait& wait, SteadyTime deadline);

// Up to `attempts` looks, `interval` apart: true once the window with that
// handle has a lower-cased title holding `needle`.
bool wait_for_title_naming(Hwnd hwnd, std::string_view needle, int attempts, std::chrono::milliseconds interval,
                           SteadyTime deadline);

// "[no footprint loaded] — Footprint Editor" (an unsaved "*" and blanks first
// allowed): an editor with no item on its canvas.
bool is_nothing_loaded_title(std::string_view title);

inline constexpr std::uint32_t kCaptureWidthDefault = 640;
inline constexpr std::uint32_t kCaptureWidthMin = 120;
inline constexpr std::uint32_t kCaptureWidthMax = 1600;
// The picture width as the caller sent it: a number, a text, or something
// else (none of the two); `shown` is the value as sent.
struct CaptureWidthAsk {
  std::variant<std::monostate, double, std::string> value;
  std::string shown;
};
// The picture width asked for: a number (a fraction cut towards zero) or a
// text holding a whole number with an optional sign, clamped to 120 … 1600;
// 640 when absent, of another type, or not a whole number.
std::uint32_t capture_width(const std::optional<CaptureWidthAsk>& asked);

// "image/png", "image/jpeg", "image/bmp" or "image/webp" by the file's
// extension (ASCII case ignored); PNG when it has another or none.
std::string_view image_mime_type(std::string_view path);

inline constexpr std::uintmax_t kInlineShotMaxBytes = 12'582'912;
// The bytes of a picture the host wrote, for inlining: a PNG in the host's
// folder or the temporary folder (read_host_png's checks), at most `cap`
// bytes. Errors: "too_large" with detail `bytes` (the file's size), else
// read_host_png's.
Result<std::string> read_inline_shot(const std::string& path, std::uintmax_t cap = kInlineShotMaxBytes);

}  // namespace kcore::windows
