#pragma once
// A KiCad window's picture: the host application takes and stores it (the
// server writes no screenshot file), and a local capture of the same window
// tells whether its drawing canvas really rendered. The PNGs the host wrote
// are read back only from the host's own folder or the temporary folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

struct WindowShot {
  std::optional<ZqScreenshot> shot;  // the host's picture
  std::optional<ZqError> error;      // set when the host gave none
  // canvas_render_check over the local capture (the wxGLCanvas child's
  // rectangle when there is one); null when the local capture failed.
  std::shared_ptr<const nlohmann::json> canvas;
};

// "Capture the KiCad window {label} as evidence for the calling AI" goes to
// the host with `resizeMax` when given.
WindowShot capture_window_shot(Hwnd hwnd, std::string_view label, std::optional<std::uint32_t> resize_max);
// The canvas probe alone; none when the window cannot be captured.
std::optional<nlohmann::json> canvas_probe(Hwnd hwnd);

// The popups the host captured with the window: its list without the window.
std::vector<ZqShot> shot_popups(const ZqScreenshot& shot);

// The largest PNG inlined into a reply.
inline constexpr std::uintmax_t kInlinePngMaxBytes = 16u << 20;
// The bytes of a PNG the host wrote, for inlining. Errors: "not_png" ("capture
// is not a png": another extension or no PNG signature), "not_host_path" (the
// file lies outside the host's folder and the temporary folder), "too_large",
// "read_failed" ("could not read {path}: {reason}").
Result<std::string> read_host_png(const std::string& path);

}  // namespace kcore::windows
