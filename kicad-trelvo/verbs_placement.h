#pragma once
// The checked footprint move as other board verbs reuse it: its request read
// from the move's arguments, and the live move's reply.

#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/placement/moves.h"

namespace trelvo {

// The request of kicad_move_footprint, or the refusal of its keys.
std::variant<kcore::MoveRequest, nlohmann::json> move_request_of(const nlohmann::json& args);

// The move on the live board with the move verb's revision gate, checks and
// one Undo step; its reply, or the failure reply.
nlohmann::json live_move_reply(const nlohmann::json& args, const kcore::MoveRequest& request);

}  // namespace trelvo
