#pragma once
// Board revisions. The standard revision hashes copper, parts and the board
// outline only, so it survives re-saves, item reordering, zone refills and
// the frame a board was read in; the KiCad revision is the text's SHA-256.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "kicad-core/base/util.h"

#include "kicad-core/board_model/model.h"

namespace kplat {
class FileText;
}

namespace kcore {

struct Pcb;

// FNV-1a 64 as 16 lowercase hex digits.
std::string fnv1a64_hex(std::string_view bytes);
// The text that standard_revision hashes (seven sorted parts, each ended by "|").
std::string standard_revision_text(const BoardModel& model);
std::string standard_revision(const BoardModel& model);
// standard_revision(model), hashed on a thread of its own while `work` builds
// the reply on the caller's; `work` must only read the model.
std::string standard_revision_beside(const BoardModel& model, const std::function<void()>& work);
// The same for a parsed board whose model is not built yet: the model is
// built on that thread too. Without `work` it all runs on the caller's.
std::string standard_revision_beside(const Pcb& pcb, const std::function<void()>& work);
// standard_revision_beside(model, work) for a model read from `text`: for a
// view of a settled file (kplat::FileText::settled_stamp) whose revision an
// earlier read found, that revision, `work` then running alone. A revision
// worked out here is kept for the next read while the view stood still.
std::string standard_revision_of_read(const BoardModel& model, const std::function<void()>& work,
                                      const kplat::FileText* text);
// Validates and parses the text first. An unusable text gives
// "board_unparsable" with the validation message unchanged.
Result<std::string> standard_revision_of_text(std::string_view text);
// True for exactly 16 hex digits (either case): the form a caller hands back
// as a standard revision.
bool looks_like_standard_revision(std::string_view value);
// The refusal of a live edit whose expected standard revision is no longer
// the editor's: "stale_board", nothing mutated.
CoreError stale_live_revision(const std::string& current_revision);

}  // namespace kcore
