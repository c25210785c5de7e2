#pragma once
// Routed copper per net, measured from the board snapshot's tracks, arcs and
// vias; the net lengths tool and the length tuner read the same map.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks::planners {

struct NetLength {
  double length = 0;                      // unrounded sum
  std::map<std::string, double> by_layer;  // unrounded sums
  std::uint64_t vias = 0;
  std::uint64_t segments = 0;
};

// Net name (exact text, byte order) to its routed copper; items without a net
// are skipped.
std::map<std::string, NetLength> measure_nets(const nlohmann::json& board);

// The first entry, in name order, whose name equals `name` ignoring ASCII
// case; nullptr when none does.
const std::pair<const std::string, NetLength>* find_net_ignore_case(const std::map<std::string, NetLength>& nets,
                                                                    std::string_view name);

}  // namespace edachecks::planners
