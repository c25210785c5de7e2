// The fanout copper an IC will need beside its pads, sized by the measured
// pad pitch: surface stubs, stubs ending in a via, dogbones or vias in the
// pads, and the via grid of an exposed pad.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/geometry/fanout_plan.h"
#include "kicad-core/placement/place_tools.h"

namespace kcore {

using json = nlohmann::json;

namespace place_fanout_file {

struct PartPad {
  const PlacedPad* pad = nullptr;
  double w = 0, h = 0, rotation = 0;
};

bool same_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

json point(double x, double y) { return json::array({round6(x), round6(y)}); }
std::string count_text(double n) { return std::isfinite(n) && n < 1e15 ? std::to_string(static_cast<std::int64_t>(n)) : "too many"; }
json layered(double x, double y, const std::string& layer) {
  return {{"x", round6(x)}, {"y", round6(y)}, {"layer", layer}};
}

}  // namespace place_fanout_file

std::vector<PathPoint> next_pad_item(const json& path, const std::vector<PlacedPad>& pads,
                                     const std::string& default_layer) {
  std::vector<PathPoint> out;
  if (!path.is_array()) return out;
  for (const json& e : path) {
    if (e.is_string()) {
      const std::string& name = e.get_ref<const std::string&>();
      for (const PlacedPad& p : pads)
        if (place_fanout_file::same_ignoring_case(p.name, name)) {
          out.push_back({p.x, p.y, default_layer});
          break;
        }
    } else if (e.is_array() && e.size() >= 2 && e[0].is_number() && e[1].is_number()) {
      out.push_back({e[0].get<double>(), e[1].get<double>(), default_layer});
    } else if (e.is_object()) {
      const json* x = arg_ptr(e, "x");
      const json* y = arg_ptr(e, "y");
      const json* layer = arg_ptr(e, "layer");
      out.push_back({x && x->is_number() ? x->get<double>() : 0, y && y->is_number() ? y->get<double>() : 0,
                     layer && layer->is_string() ? layer->get<std::string>() : default_layer});
    }
  }
  return out;
}

Result<json> plan_footprint_fanout(const Pcb& pcb, std::string_view ref) {
  namespace ff = place_fanout_file;
  const PcbFootprint* fp = nullptr;
  for (const PcbFootprint& f : pcb.footprints)
    if (ff::same_ignoring_case(f.reference, ref)) {
      fp = &f;
      break;
    }
  if (!fp) return core_error("unknown_footprint", "No footprint " + std::string(ref));
  const std::string side = footprint_side(*fp);
  std::string escape = side == "B.Cu" ? "F.Cu" : "B.Cu";
  for (const std::string& name : copper_layer_names(pcb.layers))
    if (name.starts_with("In")) {
      escape = name;
      break;
    }

  const std::vector<PlacedPad> board_pads = collect_board_pads(pcb);
  std::vector<ff::PartPad> part;
  for (const PlacedPad& p : board_pads) {
    if (p.reference != fp->reference || p.number.empty() || p.pad_type != "smd") continue;
    ff::PartPad q{&p};
    for (const PcbPad& own : fp->pads)
      if (own.number == p.number) {
        q.w = own.width.value_or(0);
        q.h = own.height.value_or(0);
        q.rotation = own.rotation.value_or(0);
        break;
      }
    part.push_back(q);
  }
  if (part.size() < 4)
    return core_error("no_fanout_plan", fp->reference + " has fewer than four SMD pads: no fanout to plan");

  std::vector<double> areas;
  for (const ff::PartPad& p : part) areas.push_back(p.w * p.h);
  const double median_area = *median_value(areas);
  std::vector<ff::PartPad> regular, exposed;
  for (const ff::PartPad& p : part) (p.w * p.h > 4 * median_area ? exposed : regular).push_back(p);

  std::vector<double> nearest, larger;
  double cx = 0, cy = 0;
  geo::Box balls{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const ff::PartPad& a : regular) {
    double best = std::numeric_limits<double>::infinity();
    for (const ff::PartPad& b : regular)
      if (&a != &b) best = std::min(best, std::hypot(a.pad->x - b.pad->x, a.pad->y - b.pad->y));
    if (std::isfinite(best)) nearest.push_back(best);
    larger.push_back(std::max(a.w, a.h));
    cx += a.pad->x;
    cy += a.pad->y;
    balls = {std::min(balls.min_x, a.pad->x), std::min(balls.min_y, a.pad->y), std::max(balls.max_x, a.pad->x),
             std::max(balls.max_y, a.pad->y)};
  }
  if (!regular.empty()) {
    cx /= static_cast<double>(regular.size());
    cy /= static_cast<double>(regular.size());
  } else {
    balls = {};
  }
  const double pitch = round3(median_value(nearest).value_or(0));
  bool bga = false;
  for (const ff::PartPad& a : regular) {
    const double x = a.pad->x, y = a.pad->y, half = pitch / 2;
    if (x - balls.min_x > half && balls.max_x - x > half && y - balls.min_y > half && balls.max_y - y > half) bga = true;
  }
  const double via = pitch < 0.799999999 ? 0.4 : pitch < 0.999999999 ? 0.45 : 0.6;
  const double drill = via > 0.45 ? 0.3 : 0.2;
  const double width = pitch < 0.799999999 ? 0.1 : 0.15;
  constexpr double kClearance = 0.1, kStub = 0.4;
  const double room = round3(pitch / 1.4142135623730951 - median_value(larger).value_or(0) / 2 - via / 2);
  const bool via_in_pad = room + 1e-9 < kClearance;

  std::map<std::string, json> by_net;  // byte order of the net name
  auto add = [&](const std::string& net, json path) {
    auto [it, fresh] = by_net.try_emplace(net, json::array());
    it->second.push_back(std::move(path));
  };
  for (const ff::PartPad& a : regular) {
    const PlacedPad& p = *a.pad;
    if (p.net_name.empty()) continue;
    const geo::BoxSide n = geo::nearest_box_side(balls, {p.x, p.y}, geo::YAxis::Down);
    if (!bga) {
      const double e = geo::pad_half_reach(a.w, a.h, a.rotation, n.nx != 0);
      if (!names::is_ground(p.net_name, names::GroundNames::LastSegment)) {
        add(p.net_name, json::array({p.name, ff::point(p.x + (e + kStub) * n.nx, p.y + (e + kStub) * n.ny)}));
      } else {
        const double d = e + kStub + via / 2;
        add(p.net_name, json::array({p.name, ff::layered(p.x + d * n.nx, p.y + d * n.ny, escape)}));
      }
      continue;
    }
    const double ring_mm = std::min({p.x - balls.min_x, balls.max_x - p.x, p.y - balls.min_y, balls.max_y - p.y});
    const double ring = pitch > 0 ? std::round(ring_mm / pitch) : 0;
    if (ring == 0) {
      add(p.net_name, json::array({p.name, ff::point(p.x + pitch * n.nx, p.y + pitch * n.ny)}));
    } else if (!via_in_pad) {
      const double vx = p.x < cx - 1e-9 ? p.x - pitch / 2 : p.x + pitch / 2;
      const double vy = p.y < cy - 1e-9 ? p.y - pitch / 2 : p.y + pitch / 2;
      add(p.net_name, json::array({p.name, ff::layered(vx, vy, escape)}));
    } else {
      add(p.net_name, json::array({ff::layered(p.x, p.y, side), ff::layered(p.x, p.y, escape)}));
    }
  }
  for (const ff::PartPad& a : exposed) {
    const PlacedPad& p = *a.pad;
    if (p.net_name.empty()) continue;
    const geo::ViaGrid grid = geo::exposed_pad_via_grid(a.w, a.h, a.rotation, via);
    if (!grid.within_cap())
      return core_error("no_fanout_plan", fp->reference + "." + p.name + " would take " + ff::count_text(grid.vias()) +
                                              " vias in its exposed pad: no fanout to plan");
    const auto columns = static_cast<std::int64_t>(grid.columns), rows = static_cast<std::int64_t>(grid.rows);
    for (std::int64_t i = 0; i < columns; ++i)
      for (std::int64_t j = 0; j < rows; ++j) {
        const double x = p.x + (static_cast<double>(i) - static_cast<double>(columns - 1) / 2) * grid.pitch;
        const double y = p.y + (static_cast<double>(j) - static_cast<double>(rows - 1) / 2) * grid.pitch;
        add(p.net_name, json::array({ff::layered(x, y, side), ff::layered(x, y, escape)}));
      }
  }
  json calls = json::array();
  for (auto& [net, paths] : by_net)
    calls.push_back({{"net", net}, {"paths", std::move(paths)}, {"width", width}, {"viaSize", via}, {"viaDrill", drill}});
  return json{{"ref", fp->reference},
              {"package", bga ? "bga" : "perimeter"},
              {"pitchMm", pitch},
              {"style", bga ? (via_in_pad ? "via-in-pad" : "dogbone") : "stubs"},
              {"dogboneRoomMm", room},
              {"side", side},
              {"escapeLayer", escape},
              {"exposedPads", exposed.size()},
              {"calls", std::move(calls)},
              {"clearanceMm", kClearance}};
}

}  // namespace kcore
