#pragma once
// What a live footprint edit may prove afterwards: the board before and after
// as plain JSON trees without the fields meant to change, their differences
// as short lines, and the footprints whose closed polygons KiCad stored
// without their repeated closing point when it rebuilt them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The s-expression as JSON: an atom is its text as written (quotes and
// escapes kept), a list an array of its elements, leaving out every
// (property ... (uuid X)) whose X is excluded and the repeated closing point
// of every closed point list. A text that does not parse is refused
// ("silk_field_refused", mutated false).
Result<nlohmann::json> silk_fields_of_text(std::string_view text, const std::set<std::string>& excluded_ids);

// Lines "path: before -> after" for the places where two trees differ, each
// path step "/{label}[{index}]"; the list never grows past 12.
void collect_json_differences(const nlohmann::json& before, const nlohmann::json& after, const std::string& path,
                              std::vector<std::string>& lines);

// Closed point lists (pts of four points or more whose first and last xy
// read the same) inside each root footprint, by the footprint's uuid; empty
// for a text that does not parse.
std::map<std::string, std::size_t> closed_pts_by_footprint(std::string_view board_text);

struct DroppedClosingPoints {
  std::string id;  // footprint uuid
  std::size_t dropped = 0;
  bool operator==(const DroppedClosingPoints&) const = default;
};
// The footprints among `ids` (in that order, each once) that have fewer closed point
// lists after than before; a footprint gone from `after` lost all of them.
std::vector<DroppedClosingPoints> dropped_closing_points(std::string_view before, std::string_view after,
                                                         const std::vector<std::string>& ids);

}  // namespace kcore
