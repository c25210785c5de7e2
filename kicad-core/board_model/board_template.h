#pragma once
// A new, empty KiCad 10 board with a chosen number of copper layers, and the
// project file (.kicad_pro) as the project verbs read and write it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The board text for n copper layers (even, 2 to 32), with a title block when
// a title is given; "invalid_args" otherwise.
Result<std::string> blank_board_template(const std::optional<std::string>& title, int copper_layers);

// Two-space indented, keys sorted, one final line feed.
std::string project_json_text(const nlohmann::json& value);
// "project_unreadable" or "project_unparsable" on failure.
Result<nlohmann::json> read_project_json(const std::filesystem::path& path);
// The project text already read from `path`: "project_unparsable" naming
// the path and the parser's reason when it is not JSON.
Result<nlohmann::json> parse_project_json(std::string_view text, const std::filesystem::path& path);

}  // namespace kcore
