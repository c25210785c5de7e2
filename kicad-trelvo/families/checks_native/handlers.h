#pragma once
// The checks_native family's handlers, named by the rows of catalog.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_checks_native_classes {
nlohmann::json component_classes(const CallContext& call, const nlohmann::json& args);
nlohmann::json auto_classes(const nlohmann::json& args);
nlohmann::json silk_designators(const CallContext& call, const nlohmann::json& args);
nlohmann::json silkscreen_prep(const nlohmann::json& args);
// The silk planner's plan over a board text ({planned: Reference field rows in
// KiCad's frame, unplaced, onPadsBefore, size, minSize, gap, padClearance,
// silkClearance}) and the board's snapshot; the planner's own refusal.
// `avoid` lists spots a DRC refused ({ref, x, y, size, rotation}, KiCad's
// frame) that those labels keep off.
kcore::Result<std::pair<nlohmann::json, nlohmann::json>> silk_plan_inputs(const nlohmann::json& args, std::string_view text,
                                                                          const std::optional<std::string>& path,
                                                                          const nlohmann::json* avoid = nullptr);
// The whole text the designator verb's first attempt on a closed board hands
// KiCad's DRC for these arguments (every planned label written); none when
// nothing would be written.
std::optional<std::string> first_designator_candidate(const nlohmann::json& args, const std::string& text,
                                                      const std::string& path);
}  // namespace trelvo::verbs_checks_native_classes

namespace trelvo::verbs_checks_native_board {
// The names of the snapshot's nets (each entry's text or its name).
std::vector<std::string> snapshot_net_names(const nlohmann::json& snapshot);
nlohmann::json net_lengths(const CallContext& call, const nlohmann::json& args);
nlohmann::json check_orientation(const CallContext& call, const nlohmann::json& args);
nlohmann::json find_space(const CallContext& call, const nlohmann::json& args);
nlohmann::json height_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json placement_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json plan_route(const CallContext& call, const nlohmann::json& args);
nlohmann::json review_board(const CallContext& call, const nlohmann::json& args);
nlohmann::json pin_pad_check(const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_native_board
