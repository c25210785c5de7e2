#include "kicad-core/demo/window_layout.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/demo/demo_files.h"
#include "kicad-core/host/direct_api.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-platform/desktop/windows.h"
#include "kicad-platform/etiquette/focus_state.h"

namespace kcore::demo {
namespace {

using nlohmann::json;

struct BoundsMemory {
  std::mutex mutex;
  std::map<Hwnd, SavedBound> saved;
};

BoundsMemory& bounds_memory() {
  static BoundsMemory* m = new BoundsMemory;
  return *m;
}

struct LayoutError {
  std::mutex mutex;
  std::optional<std::string> text;
};

LayoutError& layout_error() {
  static LayoutError* e = new LayoutError;
  return *e;
}

void store_layout_error(std::string text) {
  std::lock_guard lock(layout_error().mutex);
  layout_error().text = std::move(text);
}

// Truncation toward zero into 32 bits, NaN as 0.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> number_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return saturate_i32(it->get<double>());
}

// Lower case, both dashes as "-", white space runs as one space, trimmed.
std::string normal_title(std::string_view text) {
  std::string dashed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x80\x94" || text.substr(i, 3) == "\xE2\x80\x93") {
      dashed += '-';
      i += 2;
    } else {
      dashed += text[i];
    }
  }
  std::string out;
  bool gap = false;
  for (char c : ascii_lower(dashed)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

json bounds_file_json(const std::map<Hwnd, SavedBound>& saved) {
  json file = json::object();
  for (const auto& [hwnd, b] : saved)
    file[std::to_string(static_cast<std::int64_t>(hwnd))] = {{"title", b.title}, {"x", b.x}, {"y", b.y}, {"w", b.w}, {"h", b.h}};
  return file;
}

std::map<Hwnd, SavedBound> read_restore_file() {
  std::map<Hwnd, SavedBound> entries;
  const std::optional<std::string> text = read_state_file(restore_file_path());
  if (!text) return entries;
  // A torn or foreign file reads as nothing to restore.
  const json file = kplat::outside_json_or_discarded(*text);
  if (!file.is_object()) return entries;
  for (const auto& [name, value] : file.items()) {
    std::int64_t handle = 0;
    try {
      std::size_t used = 0;
      handle = std::stoll(name, &used);
      if (used != name.size()) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (!value.is_object()) continue;
    const auto x = number_member(value, "x"), y = number_member(value, "y");
    const auto w = number_member(value, "w"), h = number_member(value, "h");
    if (!x || !y || !w || !h) continue;
    const auto title = value.find("title");
    entries[static_cast<Hwnd>(handle)] = {title != value.end() && title->is_string() ? title->get<std::string>() : "",
                                          *x, *y, *w, *h};
  }
  return entries;
}

std::string handle_text(Hwnd hwnd) { return std::to_string(static_cast<std::int64_t>(hwnd)); }

}  // namespace

void save_window_bounds(Hwnd hwnd, SavedBound bounds) {
  std::lock_guard lock(bounds_memory().mutex);
  bounds_memory().saved[hwnd] = std::move(bounds);
}

bool has_saved_bounds(Hwnd hwnd) {
  std::lock_guard lock(bounds_memory().mutex);
  return bounds_memory().saved.contains(hwnd);
}

std::filesystem::path restore_file_path() { return demo_project_dir() / "window-bounds-to-restore.json"; }

void save_restore_file() {
  std::lock_guard lock(bounds_memory().mutex);
  (void)write_state_file(restore_file_path(), bounds_file_json(bounds_memory().saved).dump());
}

std::size_t saved_bounds_count() {
  std::lock_guard lock(bounds_memory().mutex);
  return bounds_memory().saved.size();
}

RestoreOutcome restore_saved_windows(std::string_view label) {
  RestoreOutcome outcome;
  std::map<Hwnd, SavedBound> entries;
  {
    std::lock_guard lock(bounds_memory().mutex);
    entries = bounds_memory().saved;
  }
  if (entries.empty()) entries = read_restore_file();
  if (!entries.empty()) {
    windows::invalidate_window_cache();
    const std::vector<kplat::desktop::WindowInfo> listed = windows::window_list_or_empty();
    for (const auto& [hwnd, b] : entries) {
      const std::string name = "window " + handle_text(hwnd);
      if (b.w <= 0 || b.h <= 0) {
        outcome.notes.push_back(name + ": no size to restore");
        continue;
      }
      const auto now = std::find_if(listed.begin(), listed.end(), [h = hwnd](const auto& w) { return w.hwnd == h; });
      if (now == listed.end()) {
        outcome.notes.push_back(name + ": no longer open");
        continue;
      }
      // A handle the system gave to another window since, or a window of a
      // KiCad the user opened, is not the tour's to move.
      if (b.title.empty() || !title_matches(now->title, b.title)) {
        outcome.notes.push_back(name + ": its title is no longer \"" + b.title + "\"");
        continue;
      }
      if (!kplat::etiquette::focus_etiquette().is_bridge_owned(hwnd)) {
        outcome.notes.push_back(name + ": belongs to a KiCad the server did not start");
        continue;
      }
      const std::string reason =
          "KiCad tour " + std::string(label) + ": restore this window to where the user had it";
      if (!set_window_bounds_via_host(hwnd, b.x, b.y, b.w, b.h, reason)) ++outcome.restored;
      else outcome.notes.push_back(name + ": could not be moved back");
    }
  }
  {
    std::lock_guard lock(bounds_memory().mutex);
    bounds_memory().saved.clear();
  }
  std::error_code ec;
  std::filesystem::remove(restore_file_path(), ec);
  return outcome;
}

void close_demo_window(Hwnd hwnd, std::string_view reason) {
  if (hwnd == 0) return;
  std::optional<SavedBound> entry;
  {
    std::lock_guard lock(bounds_memory().mutex);
    if (auto it = bounds_memory().saved.find(hwnd); it != bounds_memory().saved.end()) {
      entry = it->second;
      bounds_memory().saved.erase(it);
    }
  }
  if (entry) {
    save_restore_file();
    if (entry->w > 0 && entry->h > 0 &&
        !set_window_bounds_via_host(hwnd, entry->x, entry->y, entry->w, entry->h,
                                    "KiCad tour: restore this window to where the user had it before closing it"))
      // KiCad stores the position it closes at: let the move land first.
      kplat::desktop::desktop_clock().sleep_for(std::chrono::milliseconds(400));
  }
  if (!zq_close_window(hwnd, reason)) (void)kplat::desktop::post_close(hwnd);
  windows::invalidate_window_cache();
}

std::optional<std::string> set_window_bounds_via_host(Hwnd hwnd, std::int32_t x, std::int32_t y, std::int32_t w,
                                                      std::int32_t h, std::string_view reason) {
  const auto host = zq_call(
      "desktop_set_window_bounds",
      {{"hwnd", static_cast<std::uint64_t>(hwnd)}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"reason", reason}},
      std::chrono::seconds(8));
  if (host) return std::nullopt;
  const kplat::desktop::Done local = kplat::desktop::set_placement(hwnd, {x, y, w, h, false});
  if (local) return std::nullopt;
  return zq_error_text(host.error()) + "; local: " + local.error();
}

std::optional<WorkArea> work_area_from_monitors(const json& monitors, std::string* error) {
  if (monitors.is_array() && !monitors.empty()) {
    const json* chosen = &monitors.front();
    for (const json& m : monitors)
      if (m.is_object() && m.value("primary", json()) == json(true)) {
        chosen = &m;
        break;
      }
    if (chosen->is_object()) {
      const json* area = nullptr;
      if (auto it = chosen->find("workArea"); it != chosen->end() && it->is_object()) area = &*it;
      else if (auto b = chosen->find("bounds"); b != chosen->end() && b->is_object()) area = &*b;
      if (area) {
        const auto x = number_member(*area, "x") ? number_member(*area, "x") : number_member(*area, "left");
        const auto y = number_member(*area, "y") ? number_member(*area, "y") : number_member(*area, "top");
        const auto width = number_member(*area, "width"), height = number_member(*area, "height");
        if (width && height) return WorkArea{x.value_or(0), y.value_or(0), *width, *height};
      }
    }
  }
  if (error) *error = "no usable monitors in " + first_characters(monitors.dump(), 200);
  return std::nullopt;
}

std::optional<WorkArea> primary_work_area() {
  const auto answer = zq_list_monitors("KiCad tour: size the windows to the primary screen");
  if (!answer) {
    store_layout_error(zq_error_text(answer.error()));
    return std::nullopt;
  }
  std::string error;
  std::optional<WorkArea> area = work_area_from_monitors(*answer, &error);
  if (!area) store_layout_error(error);
  return area;
}

std::optional<std::string> last_layout_error() {
  std::lock_guard lock(layout_error().mutex);
  return layout_error().text;
}

WorkArea tour_window_rect(const WorkArea& area) {
  const std::int32_t w = saturate_i32(0.98 * area.width);
  const std::int32_t h = saturate_i32(0.98 * area.height);
  return {area.x + saturate_i32((area.width - w) * 0.5), area.y + saturate_i32((area.height - h) * 0.5), w, h};
}

bool title_matches(std::string_view title, std::string_view wanted) {
  const std::string want = normal_title(wanted);
  const std::string have = normal_title(title);
  if (want.empty()) return !have.empty();
  return have.find(want) != std::string::npos;
}

std::optional<Hwnd> find_window_by_title(std::string_view wanted) {
  windows::invalidate_window_cache();
  for (const kplat::desktop::WindowInfo& w : windows::window_list_or_empty())
    if (title_matches(w.title, wanted)) return w.hwnd;
  return std::nullopt;
}

std::optional<CanvasFraming> frame_canvas(const std::vector<std::uint8_t>& rgb, std::int32_t width,
                                          std::int32_t height, std::int32_t left, std::int32_t top,
                                          std::int32_t right, std::int32_t bottom, std::int32_t origin_x,
                                          std::int32_t origin_y) {
  if (width <= 0 || height <= 0 ||
      rgb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    return std::nullopt;
  const std::int32_t mx = (right - left) * 3 / 100, my = (bottom - top) * 3 / 100;
  const std::int32_t x0 = std::max(left + mx, 0), x1 = std::min(right - mx, width);
  const std::int32_t y0 = std::max(top + my, 0), y1 = std::min(bottom - my, height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const std::int32_t sx = std::max((x1 - x0) / 140, 1), sy = std::max((y1 - y0) / 140, 1);
  struct Sample {
    std::int32_t x, y;
    std::array<int, 3> c;
  };
  std::vector<Sample> samples;
  std::map<std::array<int, 3>, std::size_t> counts;
  for (std::int32_t y = y0; y < y1; y += sy)
    for (std::int32_t x = x0; x < x1; x += sx) {
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
      const std::array<int, 3> c = {rgb[at] / 16, rgb[at + 1] / 16, rgb[at + 2] / 16};
      samples.push_back({x, y, c});
      ++counts[c];
    }
  if (samples.empty()) return std::nullopt;
  std::array<int, 3> background{};
  std::size_t best = 0;
  for (const auto& [colour, n] : counts)
    if (n >= best) {  // ascending order: a tie goes to the greater colour
      best = n;
      background = colour;
    }
  std::vector<std::int32_t> xs, ys;
  for (const Sample& s : samples) {
    bool model = false;
    for (int i = 0; i < 3; ++i) model = model || std::abs(s.c[i] - background[i]) > 1;
    if (model) {
      xs.push_back(s.x);
      ys.push_back(s.y);
    }
  }
  CanvasFraming framing;
  framing.left = left + origin_x;
  framing.top = top + origin_y;
  framing.right = right + origin_x;
  framing.bottom = bottom + origin_y;
  framing.stepX = sx;
  framing.stepY = sy;
  framing.coverage = std::round(static_cast<double>(xs.size()) / static_cast<double>(samples.size()) * 1000) / 1000;
  if (xs.empty()) return framing;
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  const std::size_t n = xs.size(), k = static_cast<std::size_t>(std::floor(0.02 * static_cast<double>(n)));
  const std::int32_t cl = xs[k], cr = xs[n - 1 - k], ct = ys[k], cb = ys[n - 1 - k];
  if (cl <= x0 + 2 * sx) framing.touchedEdges.push_back("left");
  if (cr >= x1 - 2 * sx) framing.touchedEdges.push_back("right");
  if (ct <= y0 + 2 * sy) framing.touchedEdges.push_back("top");
  if (cb >= y1 - 2 * sy) framing.touchedEdges.push_back("bottom");
  framing.content = std::vector<std::int32_t>{cl + origin_x, ct + origin_y, cr + origin_x, cb + origin_y};
  return framing;
}

std::optional<CanvasFraming> canvas_framing(Hwnd hwnd) {
  const auto capture = kplat::desktop::capture_window(hwnd);
  const auto canvas = kplat::desktop::find_gl_canvas(hwnd);
  const auto record = kplat::desktop::probe_window_record(hwnd);
  if (!capture || !canvas || !canvas->found || !record) return std::nullopt;
  return frame_canvas(capture->rgb, capture->width, capture->height, canvas->x, canvas->y, canvas->x + canvas->width,
                      canvas->y + canvas->height, record->rect.x, record->rect.y);
}

json check_window_canvas(Hwnd hwnd) {
  const auto shot = kplat::desktop::capture_window(hwnd);
  if (!shot) return nullptr;
  std::optional<windows::PixelRegion> region;
  if (const auto canvas = kplat::desktop::find_gl_canvas(hwnd); canvas && canvas->found)
    region = windows::PixelRegion{canvas->x, canvas->y, canvas->x + canvas->width, canvas->y + canvas->height};
  return windows::canvas_render_check(shot->rgb, static_cast<std::uint32_t>(shot->width),
                                      static_cast<std::uint32_t>(shot->height), region);
}

std::optional<std::uint64_t> window_capture_hash(Hwnd hwnd) {
  const auto shot = kplat::desktop::capture_window(hwnd);
  if (!shot) return std::nullopt;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : shot->rgb) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<WorkArea> demo_window_rect(Hwnd hwnd) {
  const kplat::desktop::WindowRect r = kplat::desktop::window_rect(hwnd);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return WorkArea{r.x, r.y, r.width, r.height};
}

}  // namespace kcore::demo
