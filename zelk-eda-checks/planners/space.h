#pragma once
// The engine's placement advice: free spots for a part ("find_space"),
// quarter turns of two-pad parts that shorten their nets
// ("check_orientation"), reference designator positions on the silkscreen
// ("silk_designators") and net classes and differential pairs from net
// names ("auto_classes"). Advice only: nothing here changes a board.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

// The largest search radius of find_space: its candidate grid grows with the
// radius squared (about 500,000 points at this radius).
inline constexpr double kFindSpaceMaxRadiusMm = 100;

nlohmann::json find_space(const nlohmann::json& input);
nlohmann::json find_space_with(const nlohmann::json& input, PairSearch search);
nlohmann::json check_orientation(const nlohmann::json& input);
nlohmann::json silk_designators(const nlohmann::json& input);
nlohmann::json auto_classes(const nlohmann::json& input);
// "GND", "Power", "HighSpeed" or "Clock" as a net's name proposes, or none.
std::optional<std::string_view> net_class_of(std::string_view name);

}  // namespace edachecks
