#pragma once
// Where a reading verb's board comes from: the PCB editor's live copy or the
// .kicad_pcb on disk, chosen by `source` ("auto", "live", "file"); the
// `frame` of a reading reply; and the provenance keys every reading reply
// carries so an agent can tell whether an editor's unsaved edits are in it.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/router.h"

namespace trelvo {

struct CallContext;

using BoardSource = kcore::BoardText;

// The call's `frame` as the y-up flag: "standard" or "yup" is y up, "kicad"
// y down, none (or no text) the row's default; any other text is refused
// ("bad_args").
std::variant<bool, nlohmann::json> parse_frame_arg(const CallContext& call);

// The board text and its provenance, or the finished failure reply. A
// caller that only answers from a file's bytes may take a view of them,
// and checks `text.changed()` before it answers.
std::variant<BoardSource, nlohmann::json> resolve_board_source(const nlohmann::json& args,
                                                               kcore::BoardBytes bytes = kcore::BoardBytes::Copy);

// The reply of a read whose view of the file changed under it
// (BoardBytes::View): its bytes may mix two versions.
nlohmann::json changed_while_read_reply();

// success, source, file, kicadVersion (live) and live (after a fallback).
void reply_provenance(nlohmann::json& reply, const BoardSource& source);

// The sentence a reading verb's `_hint` begins with (empty for a live board).
std::string source_note(const BoardSource& source);

// The live target of a read: filePath only when it is a text.
kcore::LiveTarget read_live_target(const nlohmann::json& args);

// The board a view verb steers: filePath, else the one board the PCB editor
// has open; "no_open_board" or "ambiguous_board" (hint: "Pass filePath: the
// board to {what}.") otherwise.
std::variant<kcore::LiveTarget, nlohmann::json> board_view_target(const nlohmann::json& args, std::string_view what);

}  // namespace trelvo
