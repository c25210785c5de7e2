#pragma once
// The board verbs' road to the board text, which every family that edits or
// reads a board takes: the live editor's board when it serves the board and
// the closed file otherwise (the source argument), worded as one reply.

#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/router.h"

namespace trelvo {

// The reply of a board edit, worded by the road that answered and where it stopped.
nlohmann::json board_edit_reply(const kcore::BoardEditOutcome& out);

// An edit on the road its source names. `revision_from_live`: a live edit
// without expectedRevision checks its items against the editor's board as read.
nlohmann::json routed_board_edit(const nlohmann::json& args, const kcore::BoardEdit& edit,
                                 bool revision_from_live = false);

// The board text a read works on, or the reply that says why there is none.
std::variant<kcore::BoardText, nlohmann::json> board_text_or_reply(const nlohmann::json& args);

// A read's reply: the listing with where the text came from and its revision.
nlohmann::json board_read_reply(nlohmann::json listing, const kcore::BoardText& board, std::string_view hint);

}  // namespace trelvo
