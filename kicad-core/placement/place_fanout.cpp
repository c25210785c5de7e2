// The fanout copper an IC will need beside its pads, as the decoupling planner
// keeps clear of it: the geometry library's fanout plan with every size by
// the measured pitch, a fixed 0.1 mm clearance and ground read from the last
// segment of a net name, written as route calls.
#include <cmath>
#include <cstdint>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/geometry/fanout_plan.h"
#include "kicad-core/placement/place_tools.h"

namespace kcore {

using json = nlohmann::json;

namespace place_fanout_file {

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
  using geo::FanoutStepKind;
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
  std::vector<const PlacedPad*> part;
  std::vector<geo::FanoutPad> pads;
  for (const PlacedPad& p : board_pads) {
    if (p.reference != fp->reference || p.number.empty() || p.pad_type != "smd") continue;
    geo::FanoutPad q{p.net_name, {p.x, p.y}};
    for (const PcbPad& own : fp->pads)
      if (own.number == p.number) {
        q.w = own.width.value_or(0);
        q.h = own.height.value_or(0);
        q.rotation = own.rotation.value_or(0);
        break;
      }
    part.push_back(&p);
    pads.push_back(std::move(q));
  }
  if (part.size() < 4)
    return core_error("no_fanout_plan", fp->reference + " has fewer than four SMD pads: no fanout to plan");
  const std::optional<geo::FanoutShape> shape = geo::measure_fanout(pads, std::nullopt);
  if (!shape) return core_error("no_fanout_plan", fp->reference + "'s pads give no pitch: no fanout to plan");
  const geo::FanoutSizes sizes = geo::fanout_sizes(pads, *shape, std::nullopt, std::nullopt, std::nullopt);
  constexpr double kClearance = 0.1;
  geo::FanoutRules rules;
  rules.via = sizes.via;
  rules.clearance = kClearance;
  rules.inner_via_in_pad = !sizes.dogbone_fits(kClearance);
  rules.ground_names = names::GroundNames::LastSegment;
  rules.y_axis = geo::YAxis::Down;
  auto planned = geo::plan_fanout_steps(pads, *shape, rules);
  if (const auto* over = std::get_if<geo::FanoutOverCap>(&planned))
    return core_error("no_fanout_plan", fp->reference + "." + part[over->pad]->name + " would take " +
                                            ff::count_text(over->vias) + " vias in its exposed pad: no fanout to plan");

  std::map<std::string, json> by_net;  // byte order of the net name
  auto add = [&](const std::string& net, json path) {
    auto [it, fresh] = by_net.try_emplace(net, json::array());
    it->second.push_back(std::move(path));
  };
  for (const geo::FanoutStep& s : std::get<std::vector<geo::FanoutStep>>(planned)) {
    const PlacedPad& p = *part[s.pad];
    switch (s.kind) {
      case FanoutStepKind::NoNet:
      case FanoutStepKind::Reached:
        break;
      case FanoutStepKind::Surface:
        add(p.net_name, json::array({p.name, ff::point(s.at.x, s.at.y)}));
        break;
      case FanoutStepKind::StubVia:
      case FanoutStepKind::Dogbone:
        add(p.net_name, json::array({p.name, ff::layered(s.at.x, s.at.y, escape)}));
        break;
      case FanoutStepKind::ViaInPad:
        add(p.net_name, json::array({ff::layered(p.x, p.y, side), ff::layered(p.x, p.y, escape)}));
        break;
      case FanoutStepKind::ViaGrid:
        for (const geo::Pt& v : s.vias)
          add(p.net_name, json::array({ff::layered(v.x, v.y, side), ff::layered(v.x, v.y, escape)}));
        break;
    }
  }
  json calls = json::array();
  for (auto& [net, paths] : by_net)
    calls.push_back(
        {{"net", net}, {"paths", std::move(paths)}, {"width", sizes.width}, {"viaSize", sizes.via}, {"viaDrill", sizes.drill}});
  return json{{"ref", fp->reference},
              {"package", shape->bga ? "bga" : "perimeter"},
              {"pitchMm", shape->pitch},
              {"style", shape->bga ? (rules.inner_via_in_pad ? "via-in-pad" : "dogbone") : "stubs"},
              {"dogboneRoomMm", sizes.room},
              {"side", side},
              {"escapeLayer", escape},
              {"exposedPads", shape->exposed.size()},
              {"calls", std::move(calls)},
              {"clearanceMm", kClearance}};
}

}  // namespace kcore
