#pragma once
// Footprint files (.kicad_mod): the record verbs answer about one footprint,
// and the small tree helpers footprint edits are made of.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

// The footprint record: name, version, layer, description, tags, attributes,
// properties, pads (padCount), layers, graphics counts per "layer kind",
// courtyard box and models. Reads the legacy (module …) root like
// (footprint …). Fails only on a text that does not parse or whose root is
// another keyword ("invalid_footprint").
Result<nlohmann::json> read_footprint_file(std::string_view text);

// The footprint file with its name (the root list's first argument) replaced
// by `name`, quoted; every other byte stays. Fails ("invalid_footprint") on a
// text that does not parse, with "not a footprint file (the top-level list is
// not footprint)" (an older (module …) file included), and on a footprint
// without a name.
Result<std::string> rename_footprint_text(std::string_view text, std::string_view name);

// (x, y) from {x, y} or [x, y, …] with numbers; none otherwise.
std::optional<std::pair<double, double>> point_from_json(const nlohmann::json* value);

std::vector<SexprNode>& footprint_children(SexprNode& root);
// The snippet as a child of the root: parsed and laid out at depth 1.
Result<SexprNode> parse_footprint_item(std::string_view snippet);
// After the last child whose keyword is in `after`; else before the first
// property, attr, fp_line or pad; else at the end.
std::size_t footprint_insert_index(const SexprNode& root, const std::vector<std::string>& after);
// Replaces the first child with that keyword (keeping its leading white
// space), or inserts the item where footprint_insert_index says.
Status upsert_footprint_item(SexprNode& root, std::string_view keyword, std::string_view snippet,
                             const std::vector<std::string>& after);

// A model's offset, scale or rotation from null, {x, y, z} or [x, y, z];
// missing parts take `fallback`.
Result<std::array<double, 3>> parse_xyz(const nlohmann::json* value, double fallback);
// "(xyz x y z)" in the file's number form.
std::string xyz_sexpr(const std::array<double, 3>& xyz);

}  // namespace kcore
