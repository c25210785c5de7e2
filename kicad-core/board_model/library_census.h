#pragma once
// Libraries read by name only: the symbol names of a .kicad_sym, the
// footprint names of a .pretty folder, and a footprint's census (pads, pad
// box, primitive kinds, 3D bodies) read from its .kicad_mod without building
// a board model. Board parts get the same census from the board snapshot.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// The names of the top-level symbols of a symbol library text, in file
// order (units inside a symbol are not visited). Fails with the parser's
// message when the text does not parse.
Result<std::vector<std::string>> library_symbol_names(std::string_view text);

// The stems of the .kicad_mod files of a footprint folder (extension case
// ignored), sorted in byte order. No file is opened. Fails with the
// system's reason when the folder cannot be listed.
Result<std::vector<std::string>> list_pretty_footprints(const std::filesystem::path& folder);

// The .kicad_mod files of a folder in listing order (none when it cannot be
// listed).
std::vector<std::filesystem::path> pretty_footprint_files(const std::filesystem::path& folder);

// {name, pads, padsBboxMil, census, bodies} of one footprint text; {name,
// error} when it does not parse.
nlohmann::json footprint_census_record(std::string_view name, std::string_view text);

// One record per snapshot component: name, designator, pattern, side, pads,
// padsBboxMil (standard frame), nets and bodies.
nlohmann::json board_part_census(const nlohmann::json& snapshot);

// Millimetres to mils with two decimals (half away from zero).
double mm_to_mil_2dp(double mm);

}  // namespace kcore
