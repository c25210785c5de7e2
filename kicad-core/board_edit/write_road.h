#pragma once
// The closed-board write road: read the file, gate on the caller's revision,
// run the edit routine over the text, then write the result atomically with a
// ".zelk-bak" backup, a concurrent-change check and a read-back.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/path_lock.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/base/util.h"

namespace kcore {

// Held while a writer re-reads, backs up, replaces and reads back one board
// file, so two writers of the same file never interleave those steps: the
// file's own path lock, the one every other writer of the file takes.
class BoardWriteLock {
 public:
  explicit BoardWriteLock(const std::filesystem::path& board);
  ~BoardWriteLock();
  BoardWriteLock(const BoardWriteLock&) = delete;
  BoardWriteLock& operator=(const BoardWriteLock&) = delete;

 private:
  PathLock hold_;
};

// The edit on request.boardFile. It stops at BoardLoad, StaleFile (the
// caller's expectedRevision is not the file's) or FileEdit; never throws for
// bad input.
BoardEditOutcome write_board_edit(const BoardEditRequest& request, const BoardEditRoutine& routine);

// (verified, rows) of the placement checks against a parsed board.
std::pair<bool, nlohmann::json> verify_placements(const Pcb& pcb,
                                                  const std::vector<PlacementCheck>& checks);

nlohmann::json footprint_at_json(const std::optional<PcbAt>& at);

// The refusal of a board whose footprints are (module ...) lists: KiCad
// reads that form but writes it no more.
struct LegacyBoardForm;
CoreError legacy_board_error(const LegacyBoardForm& legacy);

// The file's revision as the roads compare it, and whether a caller's
// expectedRevision (64-digit SHA-256 or 16-digit standard form) matches the text.
bool revision_matches(std::string_view expected, std::string_view text,
                      std::string_view sha256_revision);

}  // namespace kcore
