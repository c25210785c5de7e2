#pragma once
// Sheet items as the JSON objects replies show: wires, buses, bus entries,
// labels, power symbols, junctions, no-connects, texts, sheet symbols, and
// the body boxes of placed symbols. Every list is in document order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct SchReviewModel;

bool kind_selected(const std::optional<std::vector<std::string>>& kinds, std::string_view kind);
nlohmann::json segment_items_json(const SexprNode& root, std::string_view kind);
nlohmann::json point_items_json(const SexprNode& root, std::string_view kind);
nlohmann::json labels_json(const SexprNode& root);
nlohmann::json bus_entries_json(const SexprNode& root);
nlohmann::json power_symbols_json(const SexprNode& root);
nlohmann::json texts_json(const SexprNode& root);
nlohmann::json sheets_json(const SexprNode& root);
nlohmann::json sheet_pins_json(const SexprNode& sheet);
nlohmann::json symbol_boxes_json(const SchReviewModel& review);

}  // namespace kcore
