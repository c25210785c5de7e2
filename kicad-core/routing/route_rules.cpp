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

  // KiCad's own reading decides each board net's class, once per net. A net
  // several classes claim gets each value from the best claimant that sets
  // it (KiCad's merge); when that differs from its class's own values it
  // goes in a class of its own, named as KiCad names it (claimants joined
  // with commas).
  const NetclassResolver resolver(project);
  struct Group {
    std::string name;
    std::vector<std::string> nets;
    NetRouteRule values;
  };
  std::map<std::size_t, std::vector<Group>> members;
  for (const PcbNet& net : pcb.nets) {
    if (net.name.empty()) continue;
    const std::optional<std::size_t> index = resolver.class_index(net.name);
    if (!index) continue;
    const json* name = rules_member(&classes[*index], "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>() == "Default") continue;
    const NetRouteRule own = raised(class_values(classes[*index], base), min);
    const std::vector<std::size_t> claims = resolver.claimants(net.name);  // the named class among them
    std::string joined;
    for (std::size_t c : claims) {
      const json* n = rules_member(&classes[c], "name");
      joined += (joined.empty() ? "" : ",") + (n && n->is_string() ? n->get<std::string>() : std::string());
    }
    // The best claimant is applied last, so its values stand.
    NetRouteRule merged = base;
    for (auto it = claims.rbegin(); it != claims.rend(); ++it) merged = class_values(classes[*it], merged);
    merged = raised(merged, min);
    const bool plain = merged.clearance == own.clearance && merged.trackWidth == own.trackWidth &&
                       merged.viaDiameter == own.viaDiameter && merged.viaDrill == own.viaDrill;
    const std::string group_name = plain ? name->get<std::string>() : joined;
    std::vector<Group>& groups = members[*index];
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == group_name; });
    if (g == groups.end()) g = groups.insert(groups.end(), {group_name, {}, plain ? own : merged});
    g->nets.push_back(net.name);
  }
  for (auto& [index, groups] : members)
    for (Group& g : groups) {
      std::sort(g.nets.begin(), g.nets.end());
      g.nets.erase(std::unique(g.nets.begin(), g.nets.end()), g.nets.end());
      out.classes.push_back({std::move(g.name), std::move(g.nets), g.values.clearance, g.values.trackWidth,
                             g.values.viaDiameter, g.values.viaDrill});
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

AppliedClearance least_applied_clearance(const RouteRules& rules, const std::vector<std::string>& nets) {
  std::optional<AppliedClearance> least;
  auto offer = [&](double mm, const std::string& name) {
    if (!least || mm < least->mm) least = AppliedClearance{mm, name};
  };
  for (const std::string& net : nets) {
    if (net.empty()) continue;
    const auto cls = std::find_if(rules.classes.begin(), rules.classes.end(), [&](const RouteNetClass& c) {
      return std::find(c.nets.begin(), c.nets.end(), net) != c.nets.end();
    });
    if (cls == rules.classes.end()) offer(rules.clearance, "Default");
    else offer(cls->clearance, cls->name);
  }
  return least.value_or(AppliedClearance{rules.clearance, "Default"});
}

}  // namespace kcore
