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

namespace {
using PinKey = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
PinKey pin_key(const std::string& symbol_uuid, const std::string& number, double x, double y) {
  return {symbol_uuid, number, round_i64(x * 1000.0), round_i64(y * 1000.0)};
}
}  // namespace

struct SheetConnectivity::Model {
  SchReviewModel review;
  NetModel nets;
  std::map<PinKey, std::size_t> net_of_pin;
  std::vector<std::pair<std::string, std::size_t>> pin_order;  // (address, net) in the sheet's pin order
  std::vector<SegmentItem> wires;
  std::vector<PointItem> junctions, flags;
  std::vector<LabelRecord> labels;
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
    m.pin_order.emplace_back(pin_address_text(p.reference, p.number),
                             it == m.net_of_pin.end() ? SIZE_MAX : it->second);
  }
  m.wires = collect_wires(root);
  m.junctions = collect_point_items(root, "junction");
  m.flags = collect_point_items(root, "no_connect");
  m.labels = collect_labels(root);
}

SheetConnectivity::~SheetConnectivity() = default;

PinLinks SheetConnectivity::links(const SymbolPin& pin) const {
  const Model& m = *model_;
  const SchPoint at{pin.x, pin.y};
  PinLinks out;
  for (const SegmentItem& w : m.wires)
    if (point_on_segment(at, w.start, w.end))
      out.wires.push_back({w.uuid, w.start, w.end, same_point(at, w.start) || same_point(at, w.end)});
  for (const LabelRecord& l : m.labels)
    if (same_point(at, {l.x, l.y})) out.labels.push_back(l);
  out.noConnect = std::any_of(m.flags.begin(), m.flags.end(), [&](const PointItem& f) { return same_point(at, f.position); });
  for (const PointItem& j : m.junctions)
    if (same_point(at, j.position)) {
      out.junction = j.uuid;
      break;
    }
  const auto it = m.net_of_pin.find(pin_key(pin.symbolUuid, pin.number, pin.x, pin.y));
  if (it == m.net_of_pin.end()) return out;
  std::set<std::string> names;
  for (const NetLabel& l : m.nets.nets[it->second].labels)
    if (l.first != "sheet_pin") names.insert(l.second);
  out.nets.assign(names.begin(), names.end());
  const std::string own = pin_address_text(pin.reference, pin.number);
  for (const auto& [address, net] : m.pin_order)
    if (net == it->second && address != own) out.connectedPins.push_back(address);
  return out;
}

}  // namespace kcore
