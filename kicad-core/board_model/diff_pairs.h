#pragma once
// Differential pairs as KiCad's router sees them: two nets whose names differ
// only by a polarity suffix (+/-, _P/_N, P/N). The rule lives with the other
// net-name rules in the geometry toolkit; these are its board-model names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/geometry/net_names.h"

namespace kcore {

using DiffPairSuffix = names::RouterSuffix;
using DiffPair = names::NamedPair;
inline std::optional<DiffPairSuffix> diff_pair_suffix(std::string_view name) { return names::router_pair_suffix(name); }
inline std::vector<DiffPair> group_diff_pairs(const std::vector<std::string>& nets) { return names::router_pairs(nets); }

}  // namespace kcore
