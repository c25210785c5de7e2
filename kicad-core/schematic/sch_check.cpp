#include "kicad-core/schematic/sch_check.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

namespace kcore {

using nlohmann::json;

namespace {

bool coincide(double ax, double ay, double bx, double by) { return net_points_coincide(ax, ay, bx, by); }

double segment_distance(double px, double py, const ReviewWire& w) {
  const double dx = w.x2 - w.x1, dy = w.y2 - w.y1;
  const double len2 = dx * dx + dy * dy;
  if (len2 == 0) return std::hypot(px - w.x1, py - w.y1);
  const double t = std::clamp(((px - w.x1) * dx + (py - w.y1) * dy) / len2, 0.0, 1.0);
  return std::hypot(px - (w.x1 + t * dx), py - (w.y1 + t * dy));
}

json xy(double x, double y) { return json::array({x, y}); }

}  // namespace

bool point_taken(double x, double y, const std::vector<SheetPinRecord>& pins) {
  return std::any_of(pins.begin(), pins.end(), [&](const SheetPinRecord& p) {
    return std::fabs(p.x - x) <= 0.001 && std::fabs(p.y - y) <= 0.001;
  });
}

std::vector<DanglingEnd> find_dangling_wire_ends(const SchReviewModel& review) {
  std::vector<DanglingEnd> out;
  const auto& wires = review.wires;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    const ReviewWire& w = wires[i];
    for (int which = 0; which < 2; ++which) {
      const double x = which == 0 ? w.x1 : w.x2, y = which == 0 ? w.y1 : w.y2;
      const double ox = which == 0 ? w.x2 : w.x1, oy = which == 0 ? w.y2 : w.y1;
      bool connected = false;
      for (std::size_t j = 0; j < wires.size() && !connected; ++j) {
        if (j == i) continue;
        const ReviewWire& o = wires[j];
        connected = coincide(x, y, o.x1, o.y1) || coincide(x, y, o.x2, o.y2) ||
                    net_point_inside_segment(x, y, o.x1, o.y1, o.x2, o.y2);
      }
      for (const ReviewPin& p : review.pins) connected = connected || coincide(x, y, p.x, p.y);
      for (const ReviewLabel& l : review.labels) connected = connected || coincide(x, y, l.x, l.y);
      for (const SheetRecord& s : review.sheets) connected = connected || point_taken(x, y, s.pins);
      for (const ReviewPoint& j : review.junctions) connected = connected || coincide(x, y, j.x, j.y);
      for (const ReviewPoint& n : review.no_connects) connected = connected || coincide(x, y, n.x, n.y);
      for (const ReviewWire& b : review.buses)
        connected = connected || net_point_on_segment(x, y, b.x1, b.y1, b.x2, b.y2);
      if (!connected) out.push_back({x, y, i, ox, oy});
    }
  }
  return out;
}

std::optional<ConnectionTarget> nearest_connection_target(const SchReviewModel& review, double x, double y,
                                                          double radius, std::string_view excluded_wire_uuid) {
  std::optional<ConnectionTarget> best;
  double best_d = 0;
  auto visit = [&](double cx, double cy, auto&& describe) {
    const double d = std::hypot(cx - x, cy - y);
    if (!(d > 1e-6 && d <= radius)) return;
    if (best && !(d < best_d)) return;
    best = ConnectionTarget{cx, cy, describe()};
    best_d = d;
  };
  for (const ReviewPin& p : review.pins)
    visit(p.x, p.y, [&] {
      if (p.of_power_symbol) return "power symbol " + p.reference + " (" + p.power_net.value_or("") + ")";
      return "pin " + p.reference + "." + p.number;
    });
  for (const ReviewLabel& l : review.labels) visit(l.x, l.y, [&] { return l.kind + " label " + l.text; });
  for (const SheetRecord& s : review.sheets)
    for (const SheetPinRecord& p : s.pins)
      visit(p.x, p.y, [&] { return "sheet pin " + p.name + " of " + s.name; });
  for (const ReviewWire& w : review.wires) {
    if (w.uuid == excluded_wire_uuid) continue;
    visit(w.x1, w.y1, [&] { return "wire end " + w.uuid; });
    visit(w.x2, w.y2, [&] { return "wire end " + w.uuid; });
  }
  return best;
}

bool point_is_connected(const SchReviewModel& review, double x, double y, bool interior_allowed) {
  for (const ReviewWire& w : review.wires) {
    if (coincide(x, y, w.x1, w.y1) || coincide(x, y, w.x2, w.y2)) return true;
    if (!net_point_on_segment(x, y, w.x1, w.y1, w.x2, w.y2)) continue;
    if (interior_allowed) return true;
    if (std::any_of(review.junctions.begin(), review.junctions.end(),
                    [&](const ReviewPoint& j) { return coincide(x, y, j.x, j.y); }))
      return true;
  }
  return false;
}

std::string pin_label_text(const ReviewPin& pin) {
  const std::string base = pin.reference + "." + pin.number;
  if (pin.name.empty() || pin.name == "~" || pin.name == pin.number) return base;
  return base + " " + pin.name;
}

json check_connectivity(const SchReviewModel& review, const NetModel& nets, double x, double y, double tolerance) {
  std::vector<NetMember> here;
  json items = json::array();
  auto near = [&](double px, double py) { return std::hypot(px - x, py - y) <= tolerance; };
  for (std::size_t i = 0; i < review.wires.size(); ++i) {
    const ReviewWire& w = review.wires[i];
    if (segment_distance(x, y, w) > tolerance) continue;
    here.push_back({MemberKind::Wire, i});
    items.push_back({{"type", "wire"}, {"uuid", w.uuid}, {"from", xy(w.x1, w.y1)}, {"to", xy(w.x2, w.y2)}});
  }
  for (std::size_t i = 0; i < review.pins.size(); ++i) {
    const ReviewPin& p = review.pins[i];
    if (!near(p.x, p.y)) continue;
    here.push_back({MemberKind::Pin, i});
    if (p.of_power_symbol)
      items.push_back({{"type", "power_symbol"},
                       {"reference", p.reference},
                       {"net", p.power_net ? json(*p.power_net) : json(nullptr)},
                       {"at", xy(p.x, p.y)},
                       {"uuid", p.symbol_uuid}});
    else
      items.push_back({{"type", "pin"},
                       {"pin", p.reference + "." + p.number},
                       {"name", p.name},
                       {"electrical", p.electrical_type},
                       {"at", xy(p.x, p.y)},
                       {"symbolUuid", p.symbol_uuid}});
  }
  for (std::size_t i = 0; i < review.labels.size(); ++i) {
    const ReviewLabel& l = review.labels[i];
    if (!near(l.x, l.y)) continue;
    here.push_back({MemberKind::Label, i});
    items.push_back({{"type", "label"}, {"kind", l.kind}, {"text", l.text}, {"at", xy(l.x, l.y)}, {"uuid", l.uuid}});
  }
  for (std::size_t i = 0; i < nets.sheet_pins.size(); ++i) {
    const SheetPinRecord& p = nets.sheet_pins[i];
    if (!near(p.x, p.y)) continue;
    here.push_back({MemberKind::SheetPin, i});
    items.push_back({{"type", "sheet_pin"},
                     {"name", p.name},
                     {"sheet", p.sheet_name},
                     {"shape", p.shape},
                     {"at", xy(p.x, p.y)},
                     {"uuid", p.uuid}});
  }
  for (std::size_t i = 0; i < review.junctions.size(); ++i) {
    const ReviewPoint& j = review.junctions[i];
    if (!near(j.x, j.y)) continue;
    here.push_back({MemberKind::Junction, i});
    items.push_back({{"type", "junction"}, {"at", xy(j.x, j.y)}, {"uuid", j.uuid}});
  }
  for (std::size_t i = 0; i < review.no_connects.size(); ++i) {
    const ReviewPoint& n = review.no_connects[i];
    if (!near(n.x, n.y)) continue;
    here.push_back({MemberKind::NoConnect, i});
    items.push_back({{"type", "no_connect"}, {"at", xy(n.x, n.y)}, {"uuid", n.uuid}});
  }

  std::set<std::size_t> net_ids, wire_nets;
  for (const NetMember& m : here) {
    const auto it = nets.net_of.find(m);
    if (it == nets.net_of.end()) continue;
    net_ids.insert(it->second);
    if (m.first == MemberKind::Wire) wire_nets.insert(it->second);
  }
  json out_nets = json::array();
  for (std::size_t id : net_ids) {
    const Net& net = nets.nets[id];
    json pins = json::array(), labels = json::array(), sheet_pins = json::array();
    std::set<std::string> power, wires;
    std::size_t junctions = 0, no_connects = 0;
    for (const NetMember& m : net.members) {
      switch (m.first) {
        case MemberKind::Pin: {
          const ReviewPin& p = review.pins[m.second];
          if (p.power_net) power.insert(*p.power_net);
          if (!p.of_power_symbol)
            pins.push_back({{"pin", p.reference + "." + p.number},
                            {"name", p.name},
                            {"electrical", p.electrical_type},
                            {"at", xy(p.x, p.y)}});
          break;
        }
        case MemberKind::Label: {
          const ReviewLabel& l = review.labels[m.second];
          labels.push_back({{"kind", l.kind}, {"text", l.text}, {"at", xy(l.x, l.y)}, {"uuid", l.uuid}});
          break;
        }
        case MemberKind::SheetPin:
          sheet_pins.push_back({{"name", nets.sheet_pins[m.second].name}, {"sheet", nets.sheet_pins[m.second].sheet_name}});
          break;
        case MemberKind::Wire: wires.insert(review.wires[m.second].uuid); break;
        case MemberKind::Junction: ++junctions; break;
        case MemberKind::NoConnect: ++no_connects; break;
      }
    }
    out_nets.push_back({{"net", net_display_name(nets, review, id)},
                        {"named", preferred_label_name(net.labels).has_value()},
                        {"leavesSheet", has_nonlocal_label(net.labels)},
                        {"pins", pins},
                        {"labels", labels},
                        {"powerSymbols", power},
                        {"sheetPins", sheet_pins},
                        {"wires", wires},
                        {"junctionCount", junctions},
                        {"noConnectCount", no_connects}});
  }
  return {{"at", xy(x, y)},
          {"tolerance", tolerance},
          {"itemsHere", items},
          {"nets", out_nets},
          {"netCount", out_nets.size()},
          {"crossingWithoutJunction", wire_nets.size() >= 2}};
}

std::optional<CheckBox> box_intersection_inset(const CheckBox& a, const CheckBox& b, double margin) {
  const double left = std::max(a.min_x + margin, b.min_x + margin);
  const double right = std::min(a.max_x - margin, b.max_x - margin);
  const double top = std::max(a.min_y + margin, b.min_y + margin);
  const double bottom = std::min(a.max_y - margin, b.max_y - margin);
  if (right > left && bottom > top) return CheckBox{left, top, right, bottom};
  return std::nullopt;
}

}  // namespace kcore
