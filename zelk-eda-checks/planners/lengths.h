#pragma once
// Routed copper per net, measured from the board snapshot's tracks, arcs and
// vias; the net lengths tool and the length tuner read the same map.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/geometry/net_copper.h"

namespace edachecks::planners {

using NetLength = kcore::geo::NetCopper;

// Net name (exact text, byte order) to its routed copper; items without a net
// are skipped.
std::map<std::string, NetLength> measure_nets(const nlohmann::json& board);

// The first entry, in name order, whose name equals `name` ignoring ASCII
// case; nullptr when none does.
const std::pair<const std::string, NetLength>* find_net_ignore_case(const std::map<std::string, NetLength>& nets,
                                                                    std::string_view name);

}  // namespace edachecks::planners
