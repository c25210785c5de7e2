#include "kicad-core/schematic/sch_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kicad-core/schematic/designators.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

namespace {

constexpr double kTol = 0.001;

std::int64_t micrometre(double v) {
  return round_i64(v * 1000.0);
}

}  // namespace

const char* member_kind_text(MemberKind k) {
  switch (k) {
    case MemberKind::Wire: return "wire";
    case MemberKind::Pin: return "pin";
    case MemberKind::Label: return "label";
    case MemberKind::SheetPin: return "sheet_pin";
    case MemberKind::Junction: return "junction";
    case MemberKind::NoConnect: return "no_connect";
  }
  return "";
}


// ---- segment grid ----

namespace {
constexpr double kCell = 5.08;
long long grid_cell(double v) {
  if (!std::isfinite(v)) return 0;
  const double c = std::floor(v / kCell);
  return static_cast<long long>(std::clamp(c, -1e9, 1e9));
}
std::uint64_t grid_key(long long cx, long long cy) {
  return (static_cast<std::uint64_t>(cx) << 32) ^ (static_cast<std::uint64_t>(cy) & 0xffffffffull);
}
}  // namespace

void SegmentGrid::add(std::size_t id, double x1, double y1, double x2, double y2) {
  const long long cx1 = grid_cell(std::min(x1, x2) - 2 * kTol), cx2 = grid_cell(std::max(x1, x2) + 2 * kTol);
  const long long cy1 = grid_cell(std::min(y1, y2) - 2 * kTol), cy2 = grid_cell(std::max(y1, y2) + 2 * kTol);
  // A degenerate giant segment would fill memory; such a wire goes to the
  // list every query sees.
  if ((cx2 - cx1 + 1) * (cy2 - cy1 + 1) > 4096) {
    everywhere_.push_back(id);
    return;
  }
  for (long long cx = cx1; cx <= cx2; ++cx)
    for (long long cy = cy1; cy <= cy2; ++cy) cells_[grid_key(cx, cy)].push_back(id);
}

const std::vector<std::size_t>* SegmentGrid::cell_of(double x, double y) const {
  const auto it = cells_.find(grid_key(grid_cell(x), grid_cell(y)));
  return it == cells_.end() ? nullptr : &it->second;
}

// ---- disjoint set ----

DisjointSet::DisjointSet(std::size_t n) { grow(n); }

void DisjointSet::grow(std::size_t n) {
  const std::size_t old = parent_.size();
  parent_.resize(n);
  for (std::size_t i = old; i < n; ++i) parent_[i] = i;
}

std::size_t DisjointSet::find(std::size_t x) {
  std::size_t root = x;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[x] != root) {
    const std::size_t next = parent_[x];
    parent_[x] = root;
    x = next;
  }
  return root;
}

void DisjointSet::join(std::size_t a, std::size_t b) {
  const std::size_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  if (ra < rb) parent_[rb] = ra;
  else parent_[ra] = rb;
}

// ---- geometry ----

bool net_points_coincide(double ax, double ay, double bx, double by) {
  return std::fabs(ax - bx) <= kTol && std::fabs(ay - by) <= kTol;
}

bool net_point_on_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  if (len2 == 0) return net_points_coincide(px, py, ax, ay);
  const double t = ((px - ax) * dx + (py - ay) * dy) / len2;
  if (t < -1e-9 || t > 1.000000001) return net_points_coincide(px, py, ax, ay) || net_points_coincide(px, py, bx, by);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy)) <= kTol;
}

bool net_point_inside_segment(double px, double py, double ax, double ay, double bx, double by) {
  return net_point_on_segment(px, py, ax, ay, bx, by) && !net_points_coincide(px, py, ax, ay) &&
         !net_points_coincide(px, py, bx, by);
}

// ---- the model ----

std::vector<SheetPinRecord> sheet_pin_list(const SchReviewModel& review) {
  std::vector<SheetPinRecord> out;
  for (const SheetRecord& s : review.sheets)
    for (const SheetPinRecord& p : s.pins) out.push_back(p);
  return out;
}

NetModel build_net_model(const SchReviewModel& review) {
  NetModel model;
  model.sheet_pins = sheet_pin_list(review);
  model.naming = net_naming_pins(review);
  const auto& wires = review.wires;
  const std::size_t n_w = wires.size(), n_p = review.pins.size(), n_l = review.labels.size(),
                    n_s = model.sheet_pins.size(), n_j = review.junctions.size(), n_n = review.no_connects.size();
  const std::size_t base_p = n_w, base_l = base_p + n_p, base_s = base_l + n_l, base_j = base_s + n_s,
                    base_n = base_j + n_j, total = base_n + n_n;
  DisjointSet ds(total);

  SegmentGrid grid;
  for (std::size_t i = 0; i < n_w; ++i) grid.add(i, wires[i].x1, wires[i].y1, wires[i].x2, wires[i].y2);
  SegmentGrid junction_grid;
  for (std::size_t i = 0; i < n_j; ++i)
    junction_grid.add(i, review.junctions[i].x, review.junctions[i].y, review.junctions[i].x, review.junctions[i].y);
  auto junction_at = [&](double x, double y) {
    bool hit = false;
    junction_grid.visit(x, y, [&](std::size_t j) {
      if (net_points_coincide(x, y, review.junctions[j].x, review.junctions[j].y)) hit = true;
    });
    return hit;
  };
  auto is_end = [](const ReviewWire& w, double x, double y) {
    return net_points_coincide(x, y, w.x1, w.y1) || net_points_coincide(x, y, w.x2, w.y2);
  };

  // 2. wire to wire: ends that meet. An end on the middle of another wire
  // joins it only where a junction sits, as in KiCad (a T without a junction
  // stays two nets in KiCad's own netlist).
  for (std::size_t a = 0; a < n_w; ++a) {
    const ReviewWire& wa = wires[a];
    for (auto [ex, ey] : {std::pair{wa.x1, wa.y1}, std::pair{wa.x2, wa.y2}}) {
      std::optional<bool> junction;
      grid.visit(ex, ey, [&, ex = ex, ey = ey](std::size_t b) {
        if (b == a) return;
        const ReviewWire& wb = wires[b];
        if (is_end(wb, ex, ey)) {
          ds.join(a, b);
        } else if (net_point_inside_segment(ex, ey, wb.x1, wb.y1, wb.x2, wb.y2)) {
          if (!junction) junction = junction_at(ex, ey);
          if (*junction) ds.join(a, b);
        }
      });
    }
  }
  // 3. points to wires
  auto join_on_wire = [&](std::size_t member, double x, double y) {
    grid.visit(x, y, [&](std::size_t w) {
      if (net_point_on_segment(x, y, wires[w].x1, wires[w].y1, wires[w].x2, wires[w].y2)) ds.join(member, w);
    });
  };
  auto join_at_end = [&](std::size_t member, double x, double y) {
    const bool junction = junction_at(x, y);
    grid.visit(x, y, [&](std::size_t w) {
      const ReviewWire& wr = wires[w];
      if (is_end(wr, x, y) || (junction && net_point_on_segment(x, y, wr.x1, wr.y1, wr.x2, wr.y2))) ds.join(member, w);
    });
  };
  for (std::size_t i = 0; i < n_l; ++i) join_on_wire(base_l + i, review.labels[i].x, review.labels[i].y);
  for (std::size_t i = 0; i < n_j; ++i) join_on_wire(base_j + i, review.junctions[i].x, review.junctions[i].y);
  for (std::size_t i = 0; i < n_p; ++i) join_at_end(base_p + i, review.pins[i].x, review.pins[i].y);
  for (std::size_t i = 0; i < n_s; ++i) join_at_end(base_s + i, model.sheet_pins[i].x, model.sheet_pins[i].y);
  for (std::size_t i = 0; i < n_n; ++i) join_at_end(base_n + i, review.no_connects[i].x, review.no_connects[i].y);

  // 4. shared points, to the micrometre
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> buckets;
  auto bucket = [&](std::size_t member, double x, double y) {
    const auto [it, fresh] = buckets.emplace(std::make_pair(micrometre(x), micrometre(y)), member);
    if (!fresh) ds.join(it->second, member);
  };
  for (std::size_t i = 0; i < n_p; ++i) bucket(base_p + i, review.pins[i].x, review.pins[i].y);
  for (std::size_t i = 0; i < n_l; ++i) bucket(base_l + i, review.labels[i].x, review.labels[i].y);
  for (std::size_t i = 0; i < n_s; ++i) bucket(base_s + i, model.sheet_pins[i].x, model.sheet_pins[i].y);
  for (std::size_t i = 0; i < n_n; ++i) bucket(base_n + i, review.no_connects[i].x, review.no_connects[i].y);
  for (std::size_t i = 0; i < n_j; ++i) bucket(base_j + i, review.junctions[i].x, review.junctions[i].y);

  // 5. names
  std::map<std::pair<std::string, std::string>, std::size_t> names;
  auto by_name = [&](std::size_t member, const std::string& kind, const std::string& name) {
    const auto [it, fresh] = names.emplace(std::make_pair(kind, name), member);
    if (!fresh) ds.join(it->second, member);
  };
  // KiCad joins every label of one text on one sheet, whatever its kind
  // (local, hierarchical, global), and a power symbol to the labels of its
  // name there: they share one key per sheet. Global and power names also
  // join across sheets in the compiled netlist.
  for (std::size_t i = 0; i < n_l; ++i) by_name(base_l + i, "sheet", review.labels[i].text);
  for (std::size_t i = 0; i < n_p; ++i) {
    const ReviewPin& p = review.pins[i];
    if (p.power_net) by_name(base_p + i, "sheet", *p.power_net);
    else if (p.hidden && p.electrical_type == "power_in" && !p.name.empty()) by_name(base_p + i, "sheet", p.name);
  }

  // 6. nets in the order of their first member
  auto member_of = [&](std::size_t m) -> NetMember {
    if (m < base_p) return {MemberKind::Wire, m};
    if (m < base_l) return {MemberKind::Pin, m - base_p};
    if (m < base_s) return {MemberKind::Label, m - base_l};
    if (m < base_j) return {MemberKind::SheetPin, m - base_s};
    if (m < base_n) return {MemberKind::Junction, m - base_j};
    return {MemberKind::NoConnect, m - base_n};
  };
  std::vector<std::size_t> net_of_root(total, SIZE_MAX);
  for (std::size_t m = 0; m < total; ++m) {
    const std::size_t r = ds.find(m);
    if (net_of_root[r] == SIZE_MAX) {
      net_of_root[r] = model.nets.size();
      model.nets.emplace_back();
    }
    const NetMember nm = member_of(m);
    Net& net = model.nets[net_of_root[r]];
    net.members.push_back(nm);
    model.net_of.emplace(nm, net_of_root[r]);
    // 7. label entries
    switch (nm.first) {
      case MemberKind::Pin: {
        const ReviewPin& p = review.pins[nm.second];
        if (p.power_net) net.labels.insert({"power", *p.power_net});
        else if (p.hidden && p.electrical_type == "power_in" && !p.name.empty()) net.labels.insert({"power", p.name});
        break;
      }
      case MemberKind::Label:
        net.labels.insert({review.labels[nm.second].kind, review.labels[nm.second].text});
        break;
      case MemberKind::SheetPin:
        net.labels.insert({"sheet_pin", model.sheet_pins[nm.second].name});
        break;
      default:
        break;
    }
  }
  return model;
}

std::optional<std::string> preferred_label_name(const std::set<NetLabel>& labels) {
  for (const char* kind : {"power", "global", "hierarchical", "sheet_pin", "local"})
    for (const NetLabel& l : labels)
      if (l.first == kind) return l.second;
  return std::nullopt;
}

namespace sch_model_file {

// The letters KiCad puts after a reference for a unit: A to Z, then AA, AB...
std::string unit_letters(std::uint32_t unit) {
  std::string out;
  for (std::uint32_t u = unit == 0 ? 1 : unit; u > 0; u = (u - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (u - 1) % 26));
  return out;
}

}  // namespace sch_model_file

std::vector<std::optional<NetNamingPin>> net_naming_pins(const SchReviewModel& review) {
  // Pin names are per unit, so a symbol of several units names its unit.
  std::unordered_map<std::string, std::string> unit_reference;
  std::set<std::string> off_board;
  for (const ReviewSymbol& s : review.symbols) {
    unit_reference[s.uuid] = s.unit_count > 1 ? s.reference + sch_model_file::unit_letters(s.unit) : s.reference;
    if (!s.on_board) off_board.insert(s.uuid);
  }
  std::map<std::pair<std::string, std::string>, std::set<std::string>> numbers_of_name;
  for (const ReviewPin& p : review.pins) numbers_of_name[{p.symbol_uuid, p.name}].insert(p.number);
  std::vector<std::optional<NetNamingPin>> out(review.pins.size());
  for (std::size_t i = 0; i < review.pins.size(); ++i) {
    const ReviewPin& p = review.pins[i];
    if (p.of_power_symbol || off_board.count(p.symbol_uuid)) continue;
    NetNamingPin pin;
    // In a net name KiCad writes a pin name's '/' as {slash}.
    if (p.name != "~" && p.name != p.number)
      for (char c : p.name) pin.name += c == '/' ? std::string("{slash}") : std::string(1, c);
    const auto unit = unit_reference.find(p.symbol_uuid);
    pin.reference = unit == unit_reference.end() ? p.reference : unit->second;
    pin.number = p.number;
    pin.repeated = numbers_of_name[{p.symbol_uuid, p.name}].size() > 1;
    out[i] = std::move(pin);
  }
  return out;
}

std::string kicad_pin_net_name(const std::vector<NetNamingPin>& pins) {
  const bool unconnected = pins.size() < 2;
  auto pin_name = [&](const NetNamingPin& p) {
    std::string text = (unconnected ? "unconnected-(" : "Net-(") + p.reference;
    if (p.name.empty()) text += "-Pad" + p.number;
    else if (unconnected || p.repeated) text += "-" + p.name + "-Pad" + p.number;
    else text += "-" + p.name;
    return text + ")";
  };
  std::string name = "unconnected";
  bool low = true;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    std::string candidate = pin_name(pins[i]);
    const bool candidate_low = candidate.find("-Pad") != std::string::npos;
    if (i == 0 || (low && !candidate_low) || (low == candidate_low && candidate < name)) {
      name = std::move(candidate);
      low = candidate_low;
    }
  }
  return name;
}

std::string net_display_name(const NetModel& model, const SchReviewModel& review, std::size_t net) {
  const Net& n = model.nets.at(net);
  if (auto name = preferred_label_name(n.labels)) return *name;
  std::vector<NetNamingPin> pins;
  for (const NetMember& m : n.members)
    if (member_pin(review, m.first, m.second) != nullptr && m.second < model.naming.size() && model.naming[m.second])
      pins.push_back(*model.naming[m.second]);
  return kicad_pin_net_name(pins);
}

std::optional<std::string> first_power_net_name(const std::vector<NetMember>& members, const SchReviewModel& review) {
  for (const NetMember& m : members) {
    const ReviewPin* p = member_pin(review, m.first, m.second);
    if (p && p->of_power_symbol && p->power_net) return p->power_net;
  }
  return std::nullopt;
}

const ReviewPin* member_pin(const SchReviewModel& review, MemberKind kind, std::size_t index) {
  if (kind != MemberKind::Pin || index >= review.pins.size()) return nullptr;
  return &review.pins[index];
}

bool has_nonlocal_label(const std::set<NetLabel>& labels) {
  return std::any_of(labels.begin(), labels.end(), [](const NetLabel& l) { return l.first != "local"; });
}

std::optional<NetLabel> next_non_sheet_pin_label(const std::set<NetLabel>& labels,
                                                 std::set<NetLabel>::const_iterator& cursor) {
  while (cursor != labels.end()) {
    const NetLabel& l = *cursor++;
    if (l.first != "sheet_pin") return l;
  }
  return std::nullopt;
}

std::optional<std::string> next_power_or_global_label(const std::set<NetLabel>& labels,
                                                      std::set<NetLabel>::const_iterator& cursor) {
  while (cursor != labels.end()) {
    const NetLabel& l = *cursor++;
    if (l.first == "power" || l.first == "global") return l.second;
  }
  return std::nullopt;
}

}  // namespace kcore
