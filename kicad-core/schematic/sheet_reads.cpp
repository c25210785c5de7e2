#include "kicad-core/schematic/sheet_reads.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "kicad-core/base/rounding.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_model.h"

namespace kcore {

std::vector<ComponentGroup> group_components(const SexprNode& root, const std::vector<std::string>& filter) {
  std::vector<ComponentGroup> out;
  std::map<std::string, std::size_t> by_key;
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    const SexprNode& c = root.children[i];
    if (!is_placed_symbol(c)) continue;
    const std::string ref = property_value(c, "Reference").value_or("");
    if (!filter.empty() && std::find(filter.begin(), filter.end(), ref) == filter.end()) continue;
    std::string key = ref;
    const std::string trimmed = trim_ws(ref);
    if (!trimmed.empty() && trimmed.back() == '?') key += '\0' + node_uuid(c).value_or("");
    const auto [it, fresh] = by_key.emplace(key, out.size());
    if (fresh) out.push_back({ref, {}});
    out[it->second].units.push_back(i);
  }
  return out;
}

std::optional<std::uint32_t> placed_unit_count(const SexprNode& root, const SexprNode& symbol) {
  const std::string name = symbol_lib_name(symbol);
  const SexprNode* def = find_lib_symbol(root, name);
  if (def == nullptr) return std::nullopt;
  return lib_symbol_unit_count(*def, lib_id_item_name(name));
}

std::map<std::string, Result<std::vector<SymbolPin>>> pins_by_reference(const SexprNode& root) {
  std::map<std::string, Result<std::vector<SymbolPin>>> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c)) continue;
    const std::string ref = property_value(c, "Reference").value_or("");
    auto slot = out.try_emplace(ref, std::vector<SymbolPin>()).first;
    if (!slot->second) continue;  // already failed
    Result<std::vector<SymbolPin>> pins = symbol_pins(root, c);
    if (!pins) {
      slot->second = pins.error();
      continue;
    }
    for (SymbolPin& p : *pins) slot->second->push_back(std::move(p));
  }
  return out;
}

namespace {
using PinKey = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
PinKey pin_key(const std::string& symbol_uuid, const std::string& number, double x, double y) {
  return {symbol_uuid, number, round_i64(x * 1000.0), round_i64(y * 1000.0)};
}

// Points bucketed by the micrometre; "the same point" (under 0.001 mm per
// axis) is then looked for in the nine buckets around a query.
class PointBuckets {
 public:
  void add(std::size_t id, SchPoint p) { buckets_[key(cell(p.x), cell(p.y))].push_back(id); }
  template <class F>
  void visit(SchPoint p, F&& f) const {
    const std::int64_t cx = cell(p.x), cy = cell(p.y);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const auto it = buckets_.find(key(cx + dx, cy + dy));
        if (it != buckets_.end())
          for (std::size_t id : it->second) f(id);
      }
  }

 private:
  static std::int64_t cell(double v) { return round_i64(v * 1000.0); }
  static std::pair<std::int64_t, std::int64_t> key(std::int64_t x, std::int64_t y) { return {x, y}; }
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> buckets_;
};
}  // namespace

struct SheetConnectivity::Model {
  SchReviewModel review;
  NetModel nets;
  std::map<PinKey, std::size_t> net_of_pin;
  std::map<std::size_t, std::vector<std::string>> pins_of_net;  // addresses, in the sheet's pin order
  std::vector<SegmentItem> wires;
  SegmentGrid wire_grid;
  std::vector<PointItem> junctions, flags;
  std::vector<LabelRecord> labels;
  PointBuckets junction_at, flag_at, label_at;
};

SheetConnectivity::SheetConnectivity(const SexprNode& root) : model_(std::make_unique<Model>()) {
  Model& m = *model_;
  m.review = read_review_model(root);
  m.nets = build_net_model(m.review);
  for (std::size_t i = 0; i < m.review.pins.size(); ++i) {
    const ReviewPin& p = m.review.pins[i];
    const auto it = m.nets.net_of.find({MemberKind::Pin, i});
    if (it != m.nets.net_of.end()) m.net_of_pin.emplace(pin_key(p.symbol_uuid, p.number, p.x, p.y), it->second);
  }
  for (const SymbolPin& p : collect_symbol_pins(root)) {
    const auto it = m.net_of_pin.find(pin_key(p.symbolUuid, p.number, p.x, p.y));
    if (it != m.net_of_pin.end()) m.pins_of_net[it->second].push_back(pin_address_text(p.reference, p.number));
  }
  m.wires = collect_wires(root);
  for (std::size_t i = 0; i < m.wires.size(); ++i)
    m.wire_grid.add(i, m.wires[i].start.x, m.wires[i].start.y, m.wires[i].end.x, m.wires[i].end.y);
  m.junctions = collect_point_items(root, "junction");
  for (std::size_t i = 0; i < m.junctions.size(); ++i) m.junction_at.add(i, m.junctions[i].position);
  m.flags = collect_point_items(root, "no_connect");
  for (std::size_t i = 0; i < m.flags.size(); ++i) m.flag_at.add(i, m.flags[i].position);
  m.labels = collect_labels(root);
  for (std::size_t i = 0; i < m.labels.size(); ++i) m.label_at.add(i, {m.labels[i].x, m.labels[i].y});
}

SheetConnectivity::~SheetConnectivity() = default;

PinLinks SheetConnectivity::links(const SymbolPin& pin) const {
  const Model& m = *model_;
  const SchPoint at{pin.x, pin.y};
  PinLinks out;
  // Ids in file order, each once.
  auto sorted_hits = [](auto&& visit, auto&& keep) {
    std::vector<std::size_t> ids;
    visit([&](std::size_t id) {
      if (keep(id)) ids.push_back(id);
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  for (std::size_t i : sorted_hits([&](auto f) { m.wire_grid.visit(at.x, at.y, f); },
                                   [&](std::size_t i) { return point_on_segment(at, m.wires[i].start, m.wires[i].end); })) {
    const SegmentItem& w = m.wires[i];
    out.wires.push_back({w.uuid, w.start, w.end, same_point(at, w.start) || same_point(at, w.end)});
  }
  for (std::size_t i : sorted_hits([&](auto f) { m.label_at.visit(at, f); },
                                   [&](std::size_t i) { return same_point(at, {m.labels[i].x, m.labels[i].y}); }))
    out.labels.push_back(m.labels[i]);
  m.flag_at.visit(at, [&](std::size_t i) { out.noConnect = out.noConnect || same_point(at, m.flags[i].position); });
  const std::vector<std::size_t> junctions = sorted_hits([&](auto f) { m.junction_at.visit(at, f); },
                                                         [&](std::size_t i) { return same_point(at, m.junctions[i].position); });
  if (!junctions.empty()) out.junction = m.junctions[junctions.front()].uuid;
  const auto it = m.net_of_pin.find(pin_key(pin.symbolUuid, pin.number, pin.x, pin.y));
  if (it == m.net_of_pin.end()) return out;
  std::set<std::string> names;
  for (const NetLabel& l : m.nets.nets[it->second].labels)
    if (l.first != "sheet_pin") names.insert(l.second);
  out.nets.assign(names.begin(), names.end());
  const std::string own = pin_address_text(pin.reference, pin.number);
  if (const auto pins = m.pins_of_net.find(it->second); pins != m.pins_of_net.end())
    for (const std::string& address : pins->second)
      if (address != own) out.connectedPins.push_back(address);
  return out;
}

}  // namespace kcore
