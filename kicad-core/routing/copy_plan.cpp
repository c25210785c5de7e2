#include "kicad-core/routing/copy_plan.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/routing/route_points.h"

namespace kcore {
namespace copy_plan_file {

using nlohmann::json;

bool in_source_box(double min_x, double min_y, double max_x, double max_y, double x, double y) {
  return x >= min_x - 1e-9 && x <= max_x + 1e-9 && y >= min_y - 1e-9 && y <= max_y + 1e-9;
}

std::optional<std::string> map_copy_net(const std::map<std::string, std::string>& map, const std::string& net,
                                        bool keep) {
  if (auto it = map.find(net); it != map.end()) return it->second;
  if (keep) return net;
  return std::nullopt;
}

// The target of `ref` under a {from, to} pattern; none when it does not match.
std::optional<std::string> pattern_target(const std::string& ref, const std::string& from, const std::string& to) {
  if (const std::size_t star = from.find('*'); star != std::string::npos) {
    const std::string prefix = from.substr(0, star), suffix = from.substr(star + 1);
    if (ref.size() < prefix.size() + suffix.size() || !ref.starts_with(prefix) || !ref.ends_with(suffix))
      return std::nullopt;
    const std::string wild = ref.substr(prefix.size(), ref.size() - prefix.size() - suffix.size());
    if (to.find('*') == std::string::npos) return to + wild;
    std::string out;
    for (char c : to) out += c == '*' ? wild : std::string(1, c);
    return out;
  }
  if (from.empty() || ref.find(from) == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < ref.size();) {
    if (ref.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += ref[i++];
    }
  }
  return out;
}

// A sheet path as footprints carry it: "/CH1/" for "/CH1", "/CH1/*" or "/CH1/".
std::string sheet_path_pattern(std::string text) {
  if (text.ends_with("*")) text.pop_back();
  if (!text.ends_with("/")) text += "/";
  return text;
}

// The symbol a footprint was placed from: the last element of its path, the
// same in every instance of a repeated sheet.
std::string placed_symbol(const PcbFootprint& fp) {
  if (!fp.path) return "";
  const std::size_t slash = fp.path->rfind('/');
  return slash == std::string::npos ? *fp.path : fp.path->substr(slash + 1);
}

// Footprints of sheet `from` paired with the footprints of sheet `to` placed
// from the same symbol (a repeated channel); an explicit pair is kept.
void pair_sheet_instances(const Pcb& pcb, const std::string& from, const std::string& to,
                          std::map<std::string, std::string>& ref_map) {
  std::map<std::string, std::string> target_of_symbol;
  for (const PcbFootprint& fp : pcb.footprints)
    if (fp.sheetname == to && !placed_symbol(fp).empty()) target_of_symbol.emplace(placed_symbol(fp), fp.reference);
  for (const PcbFootprint& fp : pcb.footprints) {
    if (fp.sheetname != from) continue;
    const auto it = target_of_symbol.find(placed_symbol(fp));
    if (it != target_of_symbol.end() && it->second != fp.reference) ref_map.emplace(fp.reference, it->second);
  }
}

json skip_record(const std::optional<std::string>& id, const char* kind, const std::string& net, const char* why) {
  return {{"id", id.value_or("")}, {"kind", kind}, {"net", net}, {"reason", why}};
}

}  // namespace copy_plan_file

Result<CopyPlan> plan_routing_copy(const Pcb& pcb, const RoutingCopyRequest& r) {
  using namespace copy_plan_file;
  CopyPlan plan;
  plan.dx = r.dx, plan.dy = r.dy;
  std::set<std::string> refs;
  for (const PcbFootprint& fp : pcb.footprints) refs.insert(fp.reference);
  for (const auto& [from, to] : r.refMap) plan.refMap.emplace(from, to);
  if (r.refPattern) {
    const std::string& pattern_from = r.refPattern->from;
    const std::string& pattern_to = r.refPattern->to;
    if (pattern_from.starts_with("/")) {
      // References never start with "/": this names two instances of a sheet.
      pair_sheet_instances(pcb, sheet_path_pattern(pattern_from), sheet_path_pattern(pattern_to), plan.refMap);
    } else {
      for (const PcbFootprint& fp : pcb.footprints) {
        std::optional<std::string> target = pattern_target(fp.reference, pattern_from, pattern_to);
        if (!target || *target == fp.reference || !refs.count(*target)) continue;
        plan.refMap.emplace(fp.reference, *target);
      }
    }
    if (plan.refMap.empty())
      return core_error("no_ref_pairs",
                        "refPattern " + pattern_from + " -> " + pattern_to + " pairs no two footprints on this board");
  }

  // Pads of the same number tie a source net to a target net.
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  json conflicts = json::array();
  for (const auto& [source_ref, target_ref] : plan.refMap) {
    if (!refs.count(target_ref)) return core_error("unknown_footprint", "refMap target " + target_ref + " is not on this board");
    for (const PlacedPad& a : pads) {
      if (a.reference != source_ref || a.net_name.empty()) continue;
      const auto b = std::find_if(pads.begin(), pads.end(), [&, &target_ref = target_ref](const PlacedPad& p) {
        return p.reference == target_ref && p.number == a.number;
      });
      if (b == pads.end()) continue;
      const auto have = plan.netMap.find(a.net_name);
      if (have == plan.netMap.end()) {
        if (!b->net_name.empty()) plan.netMap.emplace(a.net_name, b->net_name);
      } else if (have->second != b->net_name) {
        conflicts.push_back({{"net", a.net_name},
                             {"maps", {have->second, b->net_name}},
                             {"via", source_ref + "." + a.number + " -> " + target_ref + "." + a.number}});
      }
    }
  }
  if (r.netMap)
    for (const auto& [from, to] : *r.netMap) {
      if (Result<NetChoice> net = resolve_route_net(pcb, to); !net) return net.error();
      plan.netMap[from] = to;
    }
  if (!conflicts.empty() && !r.netMap) {
    CoreError e = core_error("net_map_conflict", "the footprint pairs map one source net to more than one target net");
    e = with_detail(std::move(e), "conflicts", conflicts);
    return with_reason(std::move(e), BoardReason::net_map_conflict);
  }
  const bool keep = r.keepUnmappedNets.value_or(plan.refMap.empty() && !r.netMap);

  auto inside = [&](double x, double y) { return in_source_box(r.minX, r.minY, r.maxX, r.maxY, x, y); };
  std::map<std::string, PlannedCopper> by_net;
  std::vector<std::string> via_ids;
  std::size_t copied = 0;
  for (const PcbSegment& s : pcb.segments) {
    if (!s.start || !s.end || !s.width || !s.layer) continue;
    if (!inside(s.start->x, s.start->y) || !inside(s.end->x, s.end->y)) continue;
    if (r.layers && !r.layers->count(*s.layer)) continue;
    const std::string net = make_net_ref(pcb, s.net.code, s.net.name).name;
    const std::optional<std::string> target = map_copy_net(plan.netMap, net, keep);
    if (!target) {
      plan.skipped.push_back(skip_record(s.uuid, "track", net, "unmapped_net"));
      continue;
    }
    PlannedCopper& group = by_net[*target];
    group.netName = *target;
    group.segments.push_back({*s.layer, round6(s.start->x + plan.dx), round6(s.start->y + plan.dy),
                              round6(s.end->x + plan.dx), round6(s.end->y + plan.dy), *s.width});
    plan.sourceItemIds.push_back(s.uuid.value_or(""));
    ++copied;
  }
  for (const PcbVia& v : pcb.vias) {
    if (!v.at || !v.size || !v.drill || !inside(v.at->x, v.at->y)) continue;
    const std::string net = make_net_ref(pcb, v.net.code, v.net.name).name;
    std::vector<std::string> layers = v.layers;
    std::sort(layers.begin(), layers.end());
    if (layers != std::vector<std::string>{"B.Cu", "F.Cu"} || (v.via_type && !v.via_type->empty() && *v.via_type != "through")) {
      plan.skipped.push_back(skip_record(v.uuid, "via", net, "not_a_through_via"));
      continue;
    }
    const std::optional<std::string> target = map_copy_net(plan.netMap, net, keep);
    if (!target) {
      plan.skipped.push_back(skip_record(v.uuid, "via", net, "unmapped_net"));
      continue;
    }
    PlannedCopper& group = by_net[*target];
    group.netName = *target;
    PlannedVia via;
    via.x = round6(v.at->x + plan.dx), via.y = round6(v.at->y + plan.dy), via.size = *v.size, via.drill = *v.drill;
    group.vias.push_back(via);
    via_ids.push_back(v.uuid.value_or(""));
    ++copied;
  }
  plan.sourceItemIds.insert(plan.sourceItemIds.end(), via_ids.begin(), via_ids.end());
  if (copied == 0)
    return with_detail(core_error("nothing_to_copy", "no track or via lies inside the source box"), "skipped", plan.skipped);
  if (copied > kMaxCopiedItems)
    return core_error("route_too_large", std::to_string(copied) + " items; limit each call to " +
                                             std::to_string(kMaxCopiedItems));
  for (auto& [name, group] : by_net) {
    if (!pcb.nets_by_name) {
      bool known = false;
      for (const PcbNet& n : pcb.nets) known = known || n.name == name;
      if (!known) return core_error("unknown_net", "target net " + name + " is not on this board");
    }
    const NetChoice net = make_net_ref(pcb, std::nullopt, name);
    for (const PlannedSegment& s : group.segments)
      group.itemTexts.push_back(segment_sexpr(s.startX, s.startY, s.endX, s.endY, s.width, s.layer, net));
    for (const PlannedVia& v : group.vias)
      group.itemTexts.push_back(via_sexpr(v.x, v.y, v.size, v.drill, {"F.Cu", "B.Cu"}, net));
    plan.byNet.push_back(std::move(group));
  }
  return plan;
}

nlohmann::json copy_report(const CopyPlan& plan) {
  std::size_t segments = 0, vias = 0;
  nlohmann::json by_net = nlohmann::json::array();
  for (const PlannedCopper& group : plan.byNet) {
    segments += group.segments.size();
    vias += group.vias.size();
    by_net.push_back(net_routing_json(group));
  }
  return {{"offset", {{"dx", plan.dx}, {"dy", plan.dy}}},
          {"netMap", plan.netMap},
          {"refMap", plan.refMap},
          {"segmentCount", segments},
          {"viaCount", vias},
          {"sourceItemIds", plan.sourceItemIds},
          {"skipped", plan.skipped},
          {"byNet", by_net}};
}

}  // namespace kcore
