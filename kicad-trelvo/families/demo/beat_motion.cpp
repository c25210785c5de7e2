#include "kicad-trelvo/families/demo/beat_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/demo/window_layout.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-platform/desktop/os_desktop.h"
#include "kicad-platform/desktop/tour_input.h"
#include "kicad-trelvo/shared/tour/neighbours_demo.h"

namespace trelvo {
namespace beat_motion_file {

using nlohmann::json;
namespace kd = kplat::desktop;

constexpr std::uint16_t kVkHome = 0x24;
constexpr std::uint32_t kMouseWheelFlag = 0x0800;
constexpr std::int32_t kWheelDelta = 120;

std::int32_t sat_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

void settle(std::chrono::milliseconds span) { kd::desktop_clock().sleep_for(span); }

struct MenuKey {
  const char* key;
  const char* first;
  const char* second;
};
constexpr MenuKey kMenuKeys[] = {{"fit", "zoom", "fit"},           {"zoom_in", "zoom", "in"},
                                 {"zoom_out", "zoom", "out"},      {"rotx_cw", "rotate x", "clockwise"},
                                 {"rotx_ccw", "rotate x", "counter"}, {"rotz_cw", "rotate z", "clockwise"},
                                 {"rotz_ccw", "rotate z", "counter"}};

struct MenuStep {
  std::string name;
  std::uint32_t pauseMs = 0;
  std::uint32_t id = 0;
  std::uint32_t count = 1;
};

// The viewer's command ids by key; none when the menu cannot be read.
std::optional<std::map<std::string, std::uint32_t>> resolve_menu_keys(kd::Hwnd hwnd) {
  const kd::Outcome<std::vector<kd::MenuItem>> menu = kd::menu_tree(hwnd);
  if (!menu) return std::nullopt;
  std::map<std::string, std::uint32_t> ids;
  for (const MenuKey& k : kMenuKeys) {
    for (const kd::MenuItem& item : *menu) {
      if (item.id == 0 || item.path.empty()) continue;
      const std::string label = kcore::ascii_lower(kd::strip_ampersands(item.path.back()));
      if (label.find(k.first) != std::string::npos && label.find(k.second) != std::string::npos) {
        ids[k.key] = item.id;
        break;
      }
    }
  }
  // "counterclockwise" holds "clockwise" too: the same item is no second direction.
  for (auto [cw, ccw] : {std::pair{"rotx_cw", "rotx_ccw"}, std::pair{"rotz_cw", "rotz_ccw"}})
    if (ids.contains(cw) && ids.contains(ccw) && ids[cw] == ids[ccw]) ids.erase(ccw);
  return ids;
}

std::string quoted_edges(const std::vector<std::string>& edges) {
  std::string out = "[";
  for (std::size_t i = 0; i < edges.size(); ++i) out += (i ? ", \"" : "\"") + edges[i] + "\"";
  return out + "]";
}

// The 3D viewer moved through its own View menu; false when the menu falls short.
bool menu_motion(kd::Hwnd hwnd, const BeatMotion& beat, json& record) {
  tour_paced_sleep(1200, beat.speed);
  const auto ids = resolve_menu_keys(hwnd);
  if (!ids) return false;
  for (const char* needed : {"rotx_cw", "rotz_cw", "zoom_in", "zoom_out"})
    if (!ids->contains(needed)) return false;
  std::vector<MenuStep> plan;
  if (ids->contains("fit")) plan.push_back({"extents", 600, ids->at("fit"), 1});
  plan.push_back({"tilt", 280, ids->at("rotx_cw"), 3});
  plan.push_back({"turn", 280, ids->at("rotz_cw"), 4});
  plan.push_back({"zoom-in", 500, ids->at("zoom_in"), 1});
  plan.push_back({"orbit", 320, ids->at("rotz_cw"), 6});
  plan.push_back({"zoom-out", 500, ids->at("zoom_out"), 1});
  plan.push_back({"orbit-back", 320, ids->contains("rotz_ccw") ? ids->at("rotz_ccw") : ids->at("rotz_cw"), 4});
  json id_json = json::object();
  for (const auto& [k, v] : *ids) id_json[k] = v;
  record = {{"kind", "3d"}, {"method", "menu"}, {"gestures", 0}, {"aborted", nullptr}, {"ids", id_json}};
  std::uint32_t count = 0;
  for (const MenuStep& step : plan) {
    for (std::uint32_t i = 0; i < step.count; ++i) {
      if (interrupt_pending()) {
        record["aborted"] = "stop requested during " + step.name;
        record["gestures"] = count;
        return true;
      }
      if (!kd::post_menu_command(hwnd, step.id)) {
        record["aborted"] = "menu command refused during " + step.name;
        record["gestures"] = count;
        return true;
      }
      tour_paced_sleep(step.pauseMs, beat.speed);
      ++count;
    }
    tour_paced_sleep(400, beat.speed);
    if (step.name != "extents") continue;
    const auto framing = kcore::demo::canvas_framing(hwnd);
    if (!framing) continue;
    const auto& edges = framing->touchedEdges;
    const auto touched = [&](const char* e) { return std::find(edges.begin(), edges.end(), e) != edges.end(); };
    std::optional<std::pair<std::string, std::string>> correction;
    if ((touched("left") && touched("right")) || (touched("top") && touched("bottom")))
      correction = {{"zoom_out", step.name + ": clipped " + quoted_edges(edges) + " -> zoom out"}};
    else if (framing->coverage < 0.1 && framing->content)
      correction = {{"zoom_in", step.name + ": coverage " + json(framing->coverage).dump() + " -> zoom in"}};
    if (correction) {
      (void)kd::post_menu_command(hwnd, ids->at(correction->first));
      tour_paced_sleep(500, beat.speed);
      if (!record.contains("framed")) record["framed"] = json::array();
      record["framed"].push_back(correction->second);
    }
    record["lastCoverage"] = framing->coverage;
  }
  record["gestures"] = count;
  return true;
}

enum class GestureKind { Key, Wheel, Drag };
struct TourGesture {
  std::string name;
  GestureKind kind = GestureKind::Key;
  std::uint16_t vk = 0;
  std::int32_t notches = 0;
  std::int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::uint32_t steps = 0, stepMs = 0;
  std::string button = "left";
};

TourGesture key_gesture(std::string name, std::uint16_t vk) {
  TourGesture g{std::move(name), GestureKind::Key};
  g.vk = vk;
  return g;
}
TourGesture wheel_gesture(std::string name, std::int32_t notches, std::int32_t x, std::int32_t y) {
  TourGesture g{std::move(name), GestureKind::Wheel};
  g.notches = notches;
  g.x1 = x;
  g.y1 = y;
  return g;
}
TourGesture drag_gesture(std::string name, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                         std::uint32_t steps, std::uint32_t step_ms, std::string button) {
  TourGesture g{std::move(name), GestureKind::Drag};
  g.x1 = x1, g.y1 = y1, g.x2 = x2, g.y2 = y2, g.steps = steps, g.stepMs = step_ms, g.button = std::move(button);
  return g;
}

// The user can take the desktop back at any time: the tour stops moving
// instead of fighting for focus.
bool ensure_gesture_window(kd::Hwnd hwnd, const std::string& name, json& record) {
  if (interrupt_pending()) {
    record["aborted"] = "stop requested before " + name;
    return false;
  }
  for (int check = 0; check < 6; ++check) {
    if (kd::os_desktop().foreground_window() == hwnd) return true;
    settle(std::chrono::milliseconds(250));
  }
  record["aborted"] = "window not in front before " + name + " (user switched away)";
  return false;
}

// Nothing, else the refusal's text.
std::optional<std::string> perform_gesture(kd::Hwnd hwnd, const TourGesture& g, double speed) {
  switch (g.kind) {
    case GestureKind::Key:
      if (auto r = kd::send_key(hwnd, g.vk); !r) return r.error();
      return std::nullopt;
    case GestureKind::Wheel: {
      if (auto r = kd::mouse_move_absolute(hwnd, g.x1, g.y1); !r) return r.error();
      settle(std::chrono::milliseconds(50));
      for (std::int32_t i = 0; i < std::abs(g.notches); ++i) {
        if (auto r = kd::require_foreground(hwnd); !r) return r.error();
        kd::InputEvent wheel;
        wheel.kind = kd::InputEvent::Kind::Mouse;
        wheel.mouse_data = static_cast<std::uint32_t>(g.notches > 0 ? kWheelDelta : -kWheelDelta);
        wheel.flags = kMouseWheelFlag;
        if (auto r = kd::send_input_events({wheel}); !r) return r.error();
        tour_paced_sleep(160, speed);
      }
      return std::nullopt;
    }
    case GestureKind::Drag: {
      if (auto r = kd::mouse_move_absolute(hwnd, g.x1, g.y1); !r) return r.error();
      settle(std::chrono::milliseconds(60));
      if (auto r = kd::mouse_click(hwnd, g.button, true); !r) return r.error();
      settle(std::chrono::milliseconds(50));
      for (std::uint32_t k = 1; k <= g.steps; ++k) {
        const std::int64_t step = k, steps = g.steps;
        const auto x = static_cast<std::int32_t>(g.x1 + step * (g.x2 - g.x1) / steps);
        const auto y = static_cast<std::int32_t>(g.y1 + step * (g.y2 - g.y1) / steps);
        if (auto r = kd::mouse_move_absolute(hwnd, x, y); !r) return r.error();
        tour_paced_sleep(g.stepMs, speed);
      }
      if (auto r = kd::mouse_click(hwnd, g.button, false); !r) return r.error();
      settle(std::chrono::milliseconds(50));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void mouse_motion(kd::Hwnd hwnd, const BeatMotion& beat, json& record) {
  const std::optional<kcore::demo::WorkArea> rect = kcore::demo::demo_window_rect(hwnd);
  if (!rect) {
    record["aborted"] = "no window rect";
    return;
  }
  const std::int32_t w = rect->width, h = rect->height;
  const std::int32_t cx = rect->x + sat_i32(0.62 * w), cy = rect->y + sat_i32(0.55 * h);
  std::vector<TourGesture> list;
  std::uint32_t done = 0;
  if (beat.threeD) {
    const std::int32_t d = sat_i32(0.03 * w), dx = sat_i32(0.035 * w), dy = sat_i32(0.12 * h);
    list = {key_gesture("fit", kVkHome),
            drag_gesture("isometric", cx, cy, cx - dx, cy - dy, 28, 35, "left"),
            drag_gesture("orbit-1", cx, cy, cx + d, cy, 30, 40, "left"),
            wheel_gesture("zoom-in", 2, cx, cy),
            drag_gesture("orbit-2", cx, cy, cx + d, cy, 30, 40, "left"),
            wheel_gesture("zoom-out", -2, cx, cy),
            drag_gesture("orbit-3", cx, cy, cx - d, cy, 30, 40, "left")};
  } else {
    if (!ensure_gesture_window(hwnd, "extents", record)) return;
    if (auto r = kd::send_key(hwnd, kVkHome); !r) {
      record["error"] = r.error();
      return;
    }
    done = 1;
    record["gestures"] = 1;
    tour_paced_sleep(700, beat.speed);
    std::int32_t ax = cx, ay = cy;
    if (beat.focus) {
      if (const auto framing = kcore::demo::canvas_framing(hwnd)) {
        json bbox = nullptr;
        if (framing->content && framing->content->size() == 4) {
          const auto& c = *framing->content;
          ax = c[0] + sat_i32((c[2] - c[0]) * beat.focus->first);
          ay = c[1] + sat_i32((c[3] - c[1]) * beat.focus->second);
          bbox = json::array({c[0], c[1], c[2], c[3]});
        }
        record["aim"] = {{"x", ax}, {"y", ay}, {"bbox", bbox}, {"coverage", framing->coverage}};
      }
    }
    const std::int32_t px = sat_i32(0.1 * w), py = sat_i32(0.08 * h);
    const auto a = static_cast<std::int32_t>(beat.zoomA), b = static_cast<std::int32_t>(beat.zoomB);
    list.push_back(wheel_gesture("zoom-in", a, ax, ay));
    list.push_back(drag_gesture("centre", ax, ay, cx, cy, 18, 30, "middle"));
    if (b != 0) list.push_back(wheel_gesture("zoom-in-2", b, cx, cy));
    list.push_back(drag_gesture("pan-look", cx, cy, cx - px, cy - py, 14, 30, "middle"));
    list.push_back(drag_gesture("pan-back", cx - px, cy - py, cx, cy, 14, 30, "middle"));
    list.push_back(wheel_gesture("zoom-out", -(a + b), cx, cy));
    list.push_back(key_gesture("extents-2", kVkHome));
  }
  for (const TourGesture& g : list) {
    if (!ensure_gesture_window(hwnd, g.name, record)) break;
    if (const auto refused = perform_gesture(hwnd, g, beat.speed)) {
      record["error"] = g.name + ": " + *refused;
      break;
    }
    tour_paced_sleep(450, beat.speed);
    const bool look = g.name.starts_with("pan") || g.name.starts_with("zoom-in") || g.name == "centre";
    if (!beat.threeD && look) {
      const json cv = kcore::demo::check_window_canvas(hwnd);
      if (cv.is_object() && cv.value("checked", json()) == json(true) && cv.value("rendered", json()) != json(true)) {
        (void)kd::send_key(hwnd, kVkHome);
        tour_paced_sleep(450, beat.speed);
        if (!record.contains("recentered")) record["recentered"] = json::array();
        record["recentered"].push_back(g.name);
      }
    }
    ++done;
  }
  record["gestures"] = done;
}

}  // namespace beat_motion_file

void tour_paced_sleep(std::uint32_t ms, double speed) {
  kplat::desktop::desktop_clock().sleep_for(
      std::chrono::milliseconds(static_cast<std::int64_t>(ms / std::max(speed, 0.25))));
}

nlohmann::json run_beat_motion(kplat::desktop::Hwnd hwnd, const BeatMotion& beat) {
  using namespace beat_motion_file;
  json record = {{"kind", beat.threeD ? "3d" : "2d"}, {"gestures", 0}, {"aborted", nullptr}};
  if (beat.threeD) {
    json menu_record;
    if (menu_motion(hwnd, beat, menu_record)) return menu_record;
    record["menuError"] = "the viewer's View menu could not be resolved; using the mouse";
  }
  mouse_motion(hwnd, beat, record);
  return record;
}

}  // namespace trelvo
