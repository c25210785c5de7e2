#pragma once
// The checked footprint move as the verbs that move footprints run it (the
// placement family's move, the board family's align): its request read from
// the move's arguments, and the move through the edit road with its reply.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/placement/moves.h"

namespace trelvo {

// The request of kicad_move_footprint, or the refusal of its keys (answered
// at once); a refusal of the values is answered where the move meets the board.
std::variant<kcore::Result<kcore::MoveRequest>, nlohmann::json> move_request_of(const nlohmann::json& args);

// The move on the editor's board with the revision gate, checks and one Undo
// step; with `file_dry_run` a dry run on the closed file when no editor serves
// it. Its reply, or the failure reply.
nlohmann::json move_footprints_reply(const nlohmann::json& args, const kcore::Result<kcore::MoveRequest>& request,
                                     bool file_dry_run);

// Marks a reply read from a file that KiCad's lock file says an editor holds.
void mark_board_lock(nlohmann::json& reply, const std::string& path);

}  // namespace trelvo
