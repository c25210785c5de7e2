#pragma once
// The arguments of the native board checks (free space, net lengths) read
// into their typed requests, for the board-check verbs.
// A value of the wrong JSON type takes its default.

#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/placement/board_checks.h"

namespace trelvo {

// "bad_args" {success, errorCode, error} for a count that is a number with a
// fraction; an integral float (2.0) or a negative count takes the default.
std::variant<kcore::FindSpaceRequest, nlohmann::json> find_space_request(const nlohmann::json& args, bool standard);
kcore::NetLengthsRequest net_lengths_request(const nlohmann::json& args);

}  // namespace trelvo
