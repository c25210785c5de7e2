// The zones a verb is asked to create, read from its arguments and checked
// against the board.
#include "kicad-trelvo/families/routing/zone_args.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"

namespace trelvo {
namespace zone_args_file {

using kcore::arg_ptr;
using kcore::core_error;
using kcore::copper_layer_names;
using kcore::CoreError;
using kcore::KeepoutRules;
using kcore::mm_number;
using kcore::outline_area;
using kcore::NetChoice;
using kcore::Pcb;
using kcore::PcbNet;
using kcore::resolve_net_name;
using kcore::Result;
using kcore::with_detail;
using kcore::ZoneSpec;
using nlohmann::json;

CoreError invalid(std::size_t n, const std::string& message) {
  return core_error("invalid_argument", "zone " + std::to_string(n) + ": " + message);
}

json names_json(const std::vector<std::string>& names) { return json(names); }

std::optional<std::pair<double, double>> polygon_point(const json& p) {
  std::optional<double> x, y;
  if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number()) {
    x = p[0].get<double>();
    y = p[1].get<double>();
  } else if (p.is_object()) {
    const auto px = p.find("x");
    const auto py = p.find("y");
    if (px != p.end() && py != p.end() && px->is_number() && py->is_number()) {
      x = px->get<double>();
      y = py->get<double>();
    }
  }
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return std::pair{*x, *y};
}

bool rule_flag(const json& object, std::string_view key) {
  const json* v = arg_ptr(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Result<double> mm_or_default(const json& object, std::string_view key, double fallback) {
  const json* v = arg_ptr(object, key);
  if (v == nullptr || v->is_null()) return fallback;
  return mm_number(*v, key, true);
}


Result<ZoneSpec> parse_one_zone(const Pcb& pcb, const json& zone, std::size_t n,
                                const std::vector<std::string>& copper) {
  ZoneSpec spec;
  const json empty = json::object();
  const json& z = zone.is_object() ? zone : empty;

  // 1-2: a keepout by its type or by having rules at all.
  const auto type = z.find("type");
  const bool keepout = (type != z.end() && type->is_string() && *type == "keepout") || z.contains("keepout");
  if (keepout) {
    spec.kind = ZoneSpec::Kind::Keepout;
    const json rules = z.contains("keepout") ? z["keepout"] : json{{"copperPour", true}};
    KeepoutRules& r = spec.keepoutRules;
    r.copperPour = rule_flag(rules, "copperPour");
    r.tracks = rule_flag(rules, "tracks");
    r.vias = rule_flag(rules, "vias");
    r.pads = rule_flag(rules, "pads");
    r.footprints = rule_flag(rules, "footprints");
    if (!(r.copperPour || r.tracks || r.vias || r.pads || r.footprints))
      return invalid(n, "a keepout needs at least one of copperPour, tracks, vias, pads, footprints");
  } else {
    Result<NetChoice> net = resolve_net_name(pcb, net_ask(arg_ptr(z, "net")));
    if (!net) {
      json available = json::array();
      for (const PcbNet& pn : pcb.nets)
        if (!pn.name.empty()) available.push_back(pn.name);
      return with_detail(core_error("unknown_net", "zone " + std::to_string(n) + ": net not found on this board"),
                         "availableNets", std::move(available));
    }
    if (net->name.empty()) return invalid(n, "a copper zone needs a net");
    spec.net = std::move(*net);
  }

  // 4: layers, consecutive repeats dropped.
  std::vector<std::string> layers;
  if (const json* given = arg_ptr(z, "layers")) {
    if (given->is_string()) layers.push_back(given->get<std::string>());
    else if (given->is_array())
      for (const json& l : *given)
        if (l.is_string()) layers.push_back(l.get<std::string>());
  } else if (const json* one = arg_ptr(z, "layer"); one && one->is_string()) {
    layers.push_back(one->get<std::string>());
  }
  for (std::string& l : layers)
    if (spec.layers.empty() || spec.layers.back() != l) spec.layers.push_back(std::move(l));
  if (spec.layers.empty())
    return with_detail(invalid(n, "layers is required (copper layer names such as \"F.Cu\")"), "copperLayers",
                       names_json(copper));
  for (const std::string& l : spec.layers)
    if (std::find(copper.begin(), copper.end(), l) == copper.end())
      return with_detail(core_error("unknown_layer", "zone " + std::to_string(n) + ": " + l +
                                                         " is not a copper layer of this board"),
                         "copperLayers", names_json(copper));

  // 5: the outline.
  const json* polygon = arg_ptr(z, "polygon");
  if (polygon == nullptr || !polygon->is_array()) return invalid(n, "polygon needs at least three points");
  for (const json& p : *polygon) {
    auto pt = polygon_point(p);
    if (!pt) return invalid(n, "every polygon point is [x, y] in mm");
    spec.points.push_back(*pt);
  }
  if (spec.points.size() < 2) return invalid(n, "polygon needs at least three points");
  if (spec.points.back() == spec.points.front()) spec.points.pop_back();
  if (spec.points.size() < 3) return invalid(n, "polygon needs at least three points");
  if (outline_area(spec.points) < 0.01) return invalid(n, "polygon has no area");

  // 6: how pads join the pour.
  const json* connection = arg_ptr(z, "connection");
  const std::string how = connection && connection->is_string() ? connection->get<std::string>() : "thermal";
  if (how == "thermal" || how == "thermal_relief" || how == "reliefs") spec.connection = ZoneSpec::Connection::Thermal;
  else if (how == "solid" || how == "full") spec.connection = ZoneSpec::Connection::Solid;
  else return invalid(n, "connection " + how + " is not \"thermal\" or \"solid\"");

  // 7
  if (const json* priority = arg_ptr(z, "priority"); priority && !priority->is_null()) {
    const bool ok = (priority->is_number_unsigned() && priority->get<std::uint64_t>() < 256) ||
                    (priority->is_number_integer() && priority->get<std::int64_t>() >= 0 &&
                     priority->get<std::int64_t>() < 256);
    if (!ok) return invalid(n, "priority is an integer 0..255");
    spec.priority = static_cast<int>(priority->get<std::int64_t>());
  }

  // 8
  if (const json* name = arg_ptr(z, "name"); name && name->is_string()) spec.name = name->get<std::string>();
  else spec.name = keepout ? "keepout" : spec.net->name + " pour";

  // 9
  struct Size {
    const char* key;
    double fallback;
    double* out;
  };
  const Size sizes[] = {{"clearance", 0.2, &spec.clearanceMm},
                        {"minThickness", 0.25, &spec.minThicknessMm},
                        {"thermalGap", 0.5, &spec.thermalGapMm},
                        {"thermalBridge", 0.5, &spec.thermalBridgeMm}};
  for (const Size& s : sizes) {
    Result<double> v = mm_or_default(z, s.key, s.fallback);
    if (!v) return v.error();
    *s.out = *v;
  }
  return spec;
}

}  // namespace zone_args_file

kcore::Result<std::vector<kcore::ZoneSpec>> parse_zone_specs(const kcore::Pcb& pcb, const nlohmann::json& args) {
  using namespace zone_args_file;
  std::vector<json> zones;
  if (const json* given = arg_ptr(args, "zones")) {
    if (!given->is_array()) return core_error("invalid_argument", "zones must be a list of zone objects");
    if (given->empty()) return core_error("invalid_argument", "zones is empty");
    zones.assign(given->begin(), given->end());
  } else {
    zones.push_back(args);
  }
  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  std::vector<ZoneSpec> specs;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    Result<ZoneSpec> spec = parse_one_zone(pcb, zones[i], i + 1, copper);
    if (!spec) return spec.error();
    specs.push_back(std::move(*spec));
  }
  return specs;
}

}  // namespace trelvo
