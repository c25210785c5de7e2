#pragma once
// The board verbs' road to the board text, which every family that edits or
// reads a board takes: the live editor's board when it serves the board and
// the closed file otherwise (the source argument), worded as one reply.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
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

// Where a request the arguments could not make is refused: where the routine
// starts, once the board text parses, or once the board's Pcb parses too, so
// a board that cannot be read answers before the arguments do.
enum class RefusalPoint : std::uint8_t { AtStart, OnceTextParses, OncePcbParses };

// The refusal, or the board's own failure met before `where`.
kcore::CoreError refusal_at(RefusalPoint where, const kcore::BoardToEdit& board, const kcore::CoreError& refusal);

// A routine over the typed request; `run` takes (request, board) or (board, request).
template <class Request, class Run>
kcore::BoardEditRoutine routine_of(RefusalPoint where, kcore::Result<Request> request, Run run) {
  return [where, request = std::move(request),
          run = std::move(run)](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    if (!request) return refusal_at(where, board, request.error());
    if constexpr (std::is_invocable_v<const Run&, const Request&, const kcore::BoardToEdit&>)
      return run(*request, board);
    else
      return run(board, *request);
  };
}

// The board text a read works on, or the reply that says why there is none.
std::variant<kcore::BoardText, nlohmann::json> board_text_or_reply(const nlohmann::json& args);

// A read's reply: the listing with where the text came from and its revision.
nlohmann::json board_read_reply(nlohmann::json listing, const kcore::BoardText& board, std::string_view hint);

}  // namespace trelvo
