#include "kicad-core/routing/route_rules.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/project/design_rules.h"

namespace kcore {

namespace {

using json = nlohmann::json;

const json* rules_member(const json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  const auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::optional<double> counted(const json& obj, std::string_view key) {
  return positive_number(rules_member(&obj, key));
}

struct BoardMinimums {
  double clearance = 0, track = 0, via = 0, hole = 0;
};

// Each value raised to its minimum; a drill not under the diameter becomes
// half of it, so the via keeps a ring.
NetRouteRule raised(NetRouteRule r, const BoardMinimums& min) {
  r.clearance = std::max(r.clearance, min.clearance);
  r.trackWidth = std::max(r.trackWidth, min.track);
  r.viaDiameter = std::max(r.viaDiameter, min.via);
  r.viaDrill = std::max(r.viaDrill, min.hole);
  if (!(r.viaDiameter > r.viaDrill)) r.viaDrill = round3(r.viaDiameter / 2);
  return r;
}

NetRouteRule class_values(const json& cls, const NetRouteRule& base) {
  return {counted(cls, "clearance").value_or(base.clearance), counted(cls, "track_width").value_or(base.trackWidth),
          counted(cls, "via_diameter").value_or(base.viaDiameter), counted(cls, "via_drill").value_or(base.viaDrill)};
}

}  // namespace

std::optional<double> positive_number(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

RouteRules route_rules_from_project(const json& project, const std::string& project_path, const Pcb& pcb) {
  RouteRules out;
  if (!project.is_object()) return out;

  const json* rules = rules_member(rules_member(rules_member(&project, "board"), "design_settings"), "rules");
  BoardMinimums min;
  if (rules && rules->is_object()) {
    min.clearance = counted(*rules, "min_clearance").value_or(0);
    min.track = counted(*rules, "min_track_width").value_or(0);
    min.via = counted(*rules, "min_via_diameter").value_or(0);
    min.hole = counted(*rules, "min_through_hole_diameter").value_or(0);
  }

  const json classes = netclass_list(project);
  NetRouteRule base{out.clearance, out.trackWidth, out.viaDiameter, out.viaDrill};
  if (const json* dflt = find_netclass(classes, "Default")) {
    base = class_values(*dflt, base);
    out.source = project_path;
    std::replace(out.source.begin(), out.source.end(), '\\', '/');
  }
  base = raised(base, min);
  out.clearance = base.clearance;
  out.trackWidth = base.trackWidth;
  out.viaDiameter = base.viaDiameter;
  out.viaDrill = base.viaDrill;

  // KiCad's own reading decides each board net's class, once per net.
  const NetclassResolver resolver(project);
  std::map<std::size_t, std::vector<std::string>> members;
  for (const PcbNet& net : pcb.nets) {
    if (net.name.empty()) continue;
    if (const std::optional<std::size_t> index = resolver.class_index(net.name)) members[*index].push_back(net.name);
  }
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const json& cls = classes[i];
    const json* name = rules_member(&cls, "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>() == "Default") continue;
    auto it = members.find(i);
    if (it == members.end() || it->second.empty()) continue;
    std::vector<std::string> nets = std::move(it->second);
    std::sort(nets.begin(), nets.end());
    nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
    const NetRouteRule v = raised(class_values(cls, base), min);
    out.classes.push_back({name->get<std::string>(), std::move(nets), v.clearance, v.trackWidth, v.viaDiameter, v.viaDrill});
  }
  return out;
}

RouteRules load_route_rules(const std::filesystem::path& board, const Pcb& pcb) {
  std::filesystem::path pro = board;
  pro.replace_extension(".kicad_pro");
  return route_rules_from_project(project_beside_board(board), pro.generic_string(), pcb);
}

NetRouteRule rules_for_net(const RouteRules& rules, std::string_view net) {
  for (const RouteNetClass& cls : rules.classes)
    if (std::find(cls.nets.begin(), cls.nets.end(), net) != cls.nets.end())
      return {cls.clearance, cls.trackWidth, cls.viaDiameter, cls.viaDrill};
  return {rules.clearance, rules.trackWidth, rules.viaDiameter, rules.viaDrill};
}

}  // namespace kcore
