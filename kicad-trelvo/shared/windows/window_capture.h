#pragma once
// A KiCad window's picture as the window, show and tour verbs report it: the
// host application's stored image (paths, size, shot id, coordinate map and
// the popups captured with it) and the local canvas probe (`canvas`).

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// {success, canvas, savedTo, fullPath, safePath?, shotId?, coordMap?,
// fullWidth?, safeWidth?, sizeKB?, ownedPopupCount, popups?, capturedBy} or
// {success false, errorCode, error, zqUnavailable?, _hint, canvas}. `label`
// names the picture in the reason the host shows; with `resize` the host
// scales it to at most `max_width` pixels wide.
nlohmann::json capture_screenshots(std::uint64_t hwnd, std::string_view label, bool resize, std::uint32_t max_width);

}  // namespace trelvo
