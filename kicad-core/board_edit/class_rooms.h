#pragma once
// Making a component class: the class element added inside each member
// footprint, the room's rule area around the members, and the room's rule in
// the project's custom rules text.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct ClassMembership {
  std::string text;                  // the board with the class on its members
  std::vector<std::string> members;  // requested references found, in request order
  std::vector<std::string> missing;  // requested references no footprint has
};

// Takes the class off every footprint first, then puts it on each footprint
// whose reference equals a member (ASCII case ignored). The error is the
// parser's or the splicer's ("edit_failed").
Result<ClassMembership> add_component_class(std::string_view board, std::string_view name,
                                            const std::vector<std::string>& members);

// [minX, minY, maxX, maxY] in KiCad's frame: the squares around the members'
// pads (side the larger pad size) grown by the margin; none without a pad.
std::optional<std::array<double, 4>> member_pad_box(const nlohmann::json& snapshot_pads,
                                                    const std::vector<std::string>& members, double margin);

// [minX, minY, maxX, maxY] rounded to 4 decimals (no negative zero); y up
// ([minX, -maxY, maxX, -minY]) when standard.
nlohmann::json rounded_box_json(const std::array<double, 4>& box, bool standard);

// The room's rule area: a keepout that allows everything, on F.Cu and B.Cu.
std::string room_zone_text(std::string_view name, const std::array<double, 4>& box);

}  // namespace kcore
