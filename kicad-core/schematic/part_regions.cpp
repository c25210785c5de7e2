#include "kicad-core/schematic/part_regions.h"

#include <algorithm>
#include <optional>

#include "kicad-core/base/rounding.h"
#include "kicad-core/schematic/symbols.h"

namespace kcore {

namespace {

bool symbol_carries(const SexprNode& symbol, const std::string& designator) {
  if (property_value(symbol, "Reference") == designator) return true;
  const SexprNode* instances = sexpr_find_child(symbol, "instances");
  if (instances == nullptr) return false;
  for (const SexprNode& project : sexpr_children(*instances)) {
    if (!sexpr_head_is(project, "project")) continue;
    for (const SexprNode& path : sexpr_children(project))
      if (sexpr_head_is(path, "path") && sexpr_child_value(path, "reference") == designator) return true;
  }
  return false;
}

}  // namespace

PartRegions locate_parts(const SexprNode& root, const std::vector<std::string>& designators) {
  PartRegions out;
  for (const std::string& designator : designators) {
    std::vector<const SexprNode*> units;
    for (const SexprNode& c : sexpr_children(root))
      if (is_placed_symbol(c) && symbol_carries(c, designator)) units.push_back(&c);
    if (units.empty()) {
      out.not_on_sheet.push_back(designator);
      continue;
    }
    PartRegion part;
    part.designator = designator;
    const SymbolPlacement first = symbol_placement(*units.front());
    part.x = first.x;
    part.y = first.y;
    part.box = {first.x - 2.54, first.y - 2.54, first.x + 2.54, first.y + 2.54};
    std::vector<std::pair<double, double>> ends;
    bool complete = true;
    for (const SexprNode* unit : units) {
      Result<std::vector<SymbolPin>> pins = symbol_pins(root, *unit);
      if (!pins || sexpr_find_child(*unit, "at") == nullptr) {
        complete = false;
        break;
      }
      for (const SymbolPin& p : *pins) ends.emplace_back(round4(p.x), round4(p.y));
    }
    if (complete)
      for (const auto& [x, y] : ends) {
        part.box[0] = std::min(part.box[0], x), part.box[1] = std::min(part.box[1], y);
        part.box[2] = std::max(part.box[2], x), part.box[3] = std::max(part.box[3], y);
      }
    out.found.push_back(std::move(part));
  }
  return out;
}

}  // namespace kcore
