#pragma once
// KiCad's own settings files (the JSON files of its per-version settings
// folder) read and changed by dotted key: "pcbnew.window.grid" is the member
// window.grid of pcbnew.json. The file part is letters, digits, '-' and '_'
// only, so a key never reaches outside the folder or a file that is not JSON.
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// Every .json file of the folder that parses, by stem. Fails with the
// system's reason when the folder cannot be listed.
Result<nlohmann::json> read_all_kicad_settings(const std::filesystem::path& folder);

// The value a dotted key names (a whole file for a file part alone). Fails
// with "key_not_found" and the reason as its message.
Result<nlohmann::json> read_kicad_setting(const std::filesystem::path& folder, std::string_view key);

// Sets every key of `changes` (an object of dotted key to value), in key
// order, each on its own: a failing key is reported and the others still
// go. A settings file is never created. Before a file's first change of the
// call, its text as read is kept in "{file}.json.bak" (an older backup is
// replaced), so that backup holds the pre-call text however many of its keys
// change; the file is then replaced atomically as sorted, two-space JSON.
// Answers {key: {ok, requested, error?}}.
nlohmann::json set_kicad_settings(const std::filesystem::path& folder, const nlohmann::json& changes);

}  // namespace kcore
