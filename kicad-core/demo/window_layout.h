#pragma once
// Where the user had each window before the tour moved it, kept in memory
// and in a restore file in the demo folder, and put back at the tour's end,
// at the next tour's start or before KiCad restarts; placing a window through
// the host or locally; the primary screen's work area; finding a window by
// its title; how a model fills a 3D viewer's canvas.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/enumerate.h"

namespace kcore::demo {

using kplat::desktop::Hwnd;

struct SavedBound {
  std::string title;
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// Remembers where the user had the window; a later save of it replaces this one.
void save_window_bounds(Hwnd hwnd, SavedBound bounds);
// The window has bounds remembered this tour.
bool has_saved_bounds(Hwnd hwnd);
// "window-bounds-to-restore.json" in the demo folder.
std::filesystem::path restore_file_path();
// Rewrites the restore file from the memory, atomically; failures are ignored.
void save_restore_file();
std::size_t saved_bounds_count();

// What one restore did.
struct RestoreOutcome {
  std::size_t restored = 0;
  std::vector<std::string> notes;  // each entry dropped, and why
};

// Puts back each remembered window (from the file when the memory is
// empty) that is listed now under the title it had and belongs to a KiCad
// process the server started; anything else is dropped with a note. The
// memory and the file are emptied either way.
RestoreOutcome restore_saved_windows(std::string_view label);

// Puts the window back where the user had it, then closes it.
void close_demo_window(Hwnd hwnd, std::string_view reason);

// Through the host ("desktop_set_window_bounds"), else locally; the failure
// text joins both.
std::optional<std::string> set_window_bounds_via_host(Hwnd hwnd, std::int32_t x, std::int32_t y, std::int32_t w,
                                                      std::int32_t h, std::string_view reason);

struct WorkArea {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WorkArea&) const = default;
};
// The primary monitor's work area from the host's monitor list (a pure read
// of its answer); none stores the reason as the last layout error.
std::optional<WorkArea> work_area_from_monitors(const nlohmann::json& monitors, std::string* error);
std::optional<WorkArea> primary_work_area();
std::optional<std::string> last_layout_error();
// 98 % of the area, centred.
WorkArea tour_window_rect(const WorkArea& area);

// The title holds the wanted text, case, dashes and spacing aside; a blank
// wanted text matches any non-blank title.
bool title_matches(std::string_view title, std::string_view wanted);
std::optional<Hwnd> find_window_by_title(std::string_view wanted);

struct CanvasFraming {
  std::vector<std::string> touchedEdges;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // the canvas, screen coordinates
  double coverage = 0;
  std::optional<std::vector<std::int32_t>> content;  // left, top, right, bottom
  std::int32_t stepX = 0, stepY = 0;
};
// The same from a picture already taken: pixels (3 bytes, rows from the
// top), the canvas within it, and the window's screen origin.
std::optional<CanvasFraming> frame_canvas(const std::vector<std::uint8_t>& rgb, std::int32_t width,
                                          std::int32_t height, std::int32_t left, std::int32_t top,
                                          std::int32_t right, std::int32_t bottom, std::int32_t origin_x,
                                          std::int32_t origin_y);
std::optional<CanvasFraming> canvas_framing(Hwnd hwnd);

// canvas_render_check over the window's capture (its wxGLCanvas child as the
// region when it has one); null when it cannot be captured.
nlohmann::json check_window_canvas(Hwnd hwnd);
// FNV-1a 64 of the capture's pixel bytes; none when the capture fails.
std::optional<std::uint64_t> window_capture_hash(Hwnd hwnd);
// The window's screen rectangle; none without a size.
std::optional<WorkArea> demo_window_rect(Hwnd hwnd);

}  // namespace kcore::demo
