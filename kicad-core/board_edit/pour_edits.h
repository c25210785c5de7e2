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

// One pour object of the request. A given value may hold why it is unusable;
// the routine reports it where it meets it, after the pour was selected.
struct PourChange {
  std::string echo;  // the caller's pour object as compact JSON, for messages
  std::optional<std::string> id;
  std::optional<std::int64_t> pourIndex;  // non-negative
  std::optional<std::string> name, net, layer;
  bool changesSomething = false;  // one of the seven change keys is given and not null
  std::optional<Result<double>> clearanceMm, minWidthMm, spokeMm, gapMm;
  std::optional<std::string> connection;
  bool thermalsGiven = false;
  std::optional<bool> thermalsOn;
  std::optional<Result<std::int64_t>> priority;
  std::optional<Result<bool>> keepIslands;
};

struct EditPoursRequest {
  Result<std::vector<PourChange>> pours = std::vector<PourChange>{};
};

// The refusal of a pour length outside [0, 100) mm or not a number.
CoreError pour_length_refused(std::string_view key, std::string_view value_json);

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
