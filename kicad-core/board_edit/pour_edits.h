#pragma once
// Settings edits of existing copper pours on a board text: the zones are
// found by uuid, pour index, name or net (+ layer) and their settings are
// rewritten in place; the outlines and every other byte stay as they were.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/base/util.h"

namespace kcore {

// One pour object of the request: how its pours are found and what changes.
// It names its pours (id, pourIndex, name or net) and changes one thing at least.
struct PourChange {
  std::string echo;  // the caller's pour object as compact JSON, for messages
  std::optional<std::string> id;
  std::optional<std::int64_t> pourIndex;  // non-negative
  std::optional<std::string> name, net, layer;
  std::optional<double> clearanceMm, minWidthMm, spokeMm, gapMm;  // each in [0, 100)
  std::optional<std::string> connection;                          // thermal, solid, none or reliefsOnThroughHole
  std::optional<bool> thermalsOn;
  std::optional<std::int64_t> priority;  // 0 to 999
  std::optional<bool> keepIslands;
  // The pour object itself refused (it changes nothing, or names no pour):
  // answered when the routine reaches this entry, after the entries before it.
  std::optional<CoreError> entryRefusal;
  // A value the arguments could not make: answered once the pour is matched.
  std::optional<CoreError> valueRefusal;
};

struct EditPoursRequest {
  std::vector<PourChange> pours;  // at least one
};

Result<BoardEditResult> edit_pours(const BoardToEdit& board, const EditPoursRequest& request);

// kicad-cli refilling a written board's zones and saving it again.
struct PourRefill {
  enum class Outcome { NoCli, Failed, Refilled };
  Outcome outcome = Outcome::NoCli;
  std::string error;                // Failed: kicad-cli's standard error, trimmed
  std::optional<std::string> text;  // Refilled: the board as saved, when it reads
};
// The first detected KiCad's kicad-cli: pcb drc --refill-zones --save-board,
// its report in a private temporary file that is deleted afterwards.
PourRefill refill_board_zones(const std::string& board_path);

}  // namespace kcore
