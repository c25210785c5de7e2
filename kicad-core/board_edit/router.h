#pragma once
// Live-or-file routing of board edits: the same edit routine runs over the
// live editor's board text or over the closed file, chosen by `source` and by
// whether an editor serves the board.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"

namespace kcore {

enum class EditMode { Generic = 0, Flip = 1, FootprintFields = 2 };

struct BoardText {
  std::string text;
  bool isLive = false;
  std::shared_ptr<const nlohmann::json> liveFallback;  // {errorCode, error} or none
};

// "auto", "live" or "file"; else the bad_args reply.
std::variant<std::string, nlohmann::json> source_arg(const nlohmann::json& args);

nlohmann::json run_board_edit(const nlohmann::json& args, const nlohmann::json& env,
                              const BoardEditRoutine& routine, EditMode mode);
nlohmann::json run_generic_board_edit(const nlohmann::json& args, const nlohmann::json& env,
                                      const BoardEditRoutine& routine);

// The board text a read verb works on, or a failure reply.
std::variant<BoardText, nlohmann::json> resolve_board_text(const nlohmann::json& args);

}  // namespace kcore
