#pragma once
// Component classes and their rooms in a board's text: footprints carry
// (component_classes (class "NAME") ...); a room is a rule area named
// "Zelk room NAME" paired with a custom rule of that name in the project's
// .kicad_dru, which asserts that the class's parts stay inside it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// {classes: [{name, members}], rooms: [{class, rect}]}; rect [x0, y0, x1, y1]
// rounded to 4 decimals, y up when standard_frame. A text that does not
// parse is "board_unparsable" with the parser's words, as in the edits below.
Result<nlohmann::json> component_classes(std::string_view board, bool standard_frame);

// The text without the class on any footprint (a list left empty goes too);
// the text itself when no footprint carries it. The error is the parser's.
Result<std::string> remove_component_class(std::string_view board, std::string_view name);
// The text without the zones named room_zone_name(name).
Result<std::string> remove_room_zones(std::string_view board, std::string_view name);

std::string room_zone_name(std::string_view name);

// Refuses ("invalid_value") a class name that KiCad's rules cannot hold: a
// quote, a backslash or a control character (check_rule_name).
Status check_rule_class_name(std::string_view name);
// The room's custom rule, its names quoted as KiCad's rule files read them.
Result<std::string> room_rule_text(std::string_view name);
// The rules text without the rule of that name; none when it has no such rule.
Result<std::optional<std::string>> remove_custom_rule(std::string_view rules, std::string_view rule_name);

}  // namespace kcore
