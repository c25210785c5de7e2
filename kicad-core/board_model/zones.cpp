#include "kicad-core/board_model/zones.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

using nlohmann::json;

namespace {

constexpr const char* kZoneStateNote =
    "Areas are KiCad's own filled polygons of every zone (outline minus holes), summed per layer; the "
    "coverage is against the outline's bounding box, so a non-rectangular board reads a little low. Pads, "
    "tracks and vias outside zones are not counted.";

std::string ipc_layer_text(std::int32_t layer) {
  if (layer == 3) return "F.Cu";
  if (layer == 34) return "B.Cu";
  if (layer >= 4 && layer <= 33) return "In" + std::to_string(layer - 3) + ".Cu";
  return "layer" + std::to_string(layer);
}

const char* zone_type_text(std::uint32_t type) {
  switch (type) {
    case 2: return "graphical";
    case 3: return "keepout";
    case 4: return "teardrop";
    default: return "copper";
  }
}

}  // namespace

double outline_area(const std::vector<std::pair<double, double>>& points) {
  std::vector<geo::Pt> pts;
  pts.reserve(points.size());
  for (const auto& [x, y] : points) pts.push_back({x, y});
  return std::fabs(geo::polygon_area(pts));
}

json read_zone_state(const std::vector<LiveZone>& zones, const std::optional<BoardBox>& box) {
  std::map<std::string, double> by_layer;
  json list = json::array();
  for (const LiveZone& z : zones) {
    json fills = json::array();
    for (const LiveZoneFill& f : z.fills) {
      const std::string layer = ipc_layer_text(f.layer);
      by_layer[layer] += f.areaMm2;
      fills.push_back({{"layer", layer}, {"polygons", f.polygons}, {"areaMm2", round2(f.areaMm2)}});
    }
    json layers = json::array();
    for (std::int32_t l : z.layers) layers.push_back(ipc_layer_text(l));
    list.push_back({{"id", z.id},
                    {"name", z.name},
                    {"net", z.net},
                    {"layers", std::move(layers)},
                    {"type", zone_type_text(z.type)},
                    {"priority", z.priority},
                    {"filled", z.filled},
                    {"outlineAreaMm2", round2(z.outlineAreaMm2)},
                    {"fills", std::move(fills)}});
  }
  json areas = json::object();
  for (const auto& [layer, total] : by_layer) areas[layer] = round2(total);
  json coverage = json::object();
  json box_area = nullptr;
  if (box) {
    const double area = box->widthMm * box->heightMm;
    if (area > 0) {
      box_area = round2(area);
      for (const auto& [layer, total] : by_layer) coverage[layer] = round2(total * 100.0 / area);
    }
  }
  return {{"zones", std::move(list)},
          {"zoneCount", zones.size()},
          {"filledAreaByLayerMm2", std::move(areas)},
          {"boardBoxAreaMm2", box_area},
          {"filledCoverageByLayerPercent", std::move(coverage)},
          {"_note", kZoneStateNote}};
}

json zone_specs_json(const std::vector<ZoneSpec>& specs) {
  json out = json::array();
  for (const ZoneSpec& s : specs) {
    json z = {{"layers", s.layers},
              {"points", s.points.size()},
              {"name", s.name},
              {"outlineAreaMm2", round2(outline_area(s.points))}};
    if (s.kind == ZoneSpec::Kind::Keepout) {
      z["type"] = "keepout";
      const KeepoutRules& r = s.keepoutRules;
      z["keepout"] = {{"copperPour", r.copperPour}, {"tracks", r.tracks}, {"vias", r.vias},
                      {"pads", r.pads}, {"footprints", r.footprints}};
    } else {
      z["net"] = s.net ? s.net->name : std::string();
      z["priority"] = s.priority;
      z["clearance"] = s.clearanceMm;
      z["minThickness"] = s.minThicknessMm;
      z["connection"] = s.connection == ZoneSpec::Connection::Solid ? "solid" : "thermal";
    }
    out.push_back(std::move(z));
  }
  return out;
}

CoreError zone_plan_refused(std::string message) {
  return with_detail(core_error("zone_plan_refused", std::move(message)), "mutated", false);
}

}  // namespace kcore
