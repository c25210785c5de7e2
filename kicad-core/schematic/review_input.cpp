#include "kicad-core/schematic/review_input.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_model.h"

namespace kcore {

using nlohmann::json;

namespace {

json point_items_json(const std::vector<ReviewPoint>& points) {
  json out = json::array();
  for (const ReviewPoint& p : points) out.push_back(json_point_rounded(p.x, p.y));
  return out;
}

json drawing_of_sheet(const SchReviewModel& review, const std::string& name) {
  json labels = json::array();
  for (const ReviewLabel& l : review.labels)
    labels.push_back({{"text", l.text}, {"kind", l.kind}, {"at", json_point_rounded(l.x, l.y)}});
  for (const ReviewPin& p : review.pins)
    if (p.of_power_symbol && p.power_net)
      labels.push_back({{"text", *p.power_net}, {"kind", "power"}, {"at", json_point_rounded(p.x, p.y)}});
  for (const SheetRecord& s : review.sheets)
    for (const SheetPinRecord& p : s.pins)
      labels.push_back({{"text", p.name}, {"kind", "hierarchical"}, {"at", json_point_rounded(p.x, p.y)}});
  json pins = json::array();
  std::size_t cursor = 0;
  while (std::optional<json> p = next_pin_position_json(review.pins, cursor)) pins.push_back(std::move(*p));
  json symbols = json::array();
  for (const ReviewSymbol& s : review.symbols)
    if (s.has_body && !s.power)
      symbols.push_back({{"ref", s.reference},
                         {"box", json::array({round4(s.body_min_x), round4(s.body_min_y), round4(s.body_max_x),
                                              round4(s.body_max_y)})}});
  return {{"sheet", name},
          {"units", "mm"},
          {"frame", "sheet: origin top-left, y down"},
          {"wires", segment_pairs_json(review.wires)},
          {"buses", segment_pairs_json(review.buses)},
          {"busEntries", segment_pairs_json(review.bus_entries)},
          {"junctions", point_items_json(review.junctions)},
          {"noConnects", point_items_json(review.no_connects)},
          {"labels", std::move(labels)},
          {"pins", std::move(pins)},
          {"symbols", std::move(symbols)}};
}

}  // namespace

json review_drawing_json(const SheetTree& tree, MergedNames which) {
  json drawings = json::array();
  json names = json::object();
  for (std::size_t e = 0; e < tree.entries.size(); ++e) {
    const SexprNode* doc = sheet_document(tree, e);
    if (doc == nullptr) continue;
    const SchReviewModel review = read_review_model(*doc);
    drawings.push_back(drawing_of_sheet(review, tree.entries[e].file.filename().string()));
    const NetModel model = build_net_model(review);
    for (std::size_t n = 0; n < model.nets.size(); ++n) {
      std::set<std::string> texts;
      for (const NetLabel& l : model.nets[n].labels)
        if (which == MergedNames::AllLabels || l.first == "sheet_pin") texts.insert(l.second);
      if (texts.size() >= 2) names[net_display_name(model, review, n)] = texts;
    }
  }
  return {{"sheetDrawing", std::move(drawings)}, {"names", std::move(names)}};
}

}  // namespace kcore
