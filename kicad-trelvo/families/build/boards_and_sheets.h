#pragma once
// The outline description the build verbs take, shared with composite verbs
// that build boards of their own.

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/board_build.h"

namespace trelvo {

// {rect: [x0, y0, w, h], cornerRadius?} or {points: [[x, y], ...]} in mm;
// with flip_y the caller's y points up and is negated. The outline's
// Edge.Cuts items, or the message saying what is wrong with it.
std::variant<kcore::OutlineSpec, std::string> parse_outline_spec(const nlohmann::json& outline, bool flip_y);

}  // namespace trelvo
