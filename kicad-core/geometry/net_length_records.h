#pragma once
// The records both net-length reports build from one copper tally: which
// nets they list, how a wanted name finds its net, a pair's skew and a length
// group's spread and longest member. Where the reports read a step
// differently the rule is a parameter.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/geometry/net_copper.h"

namespace kcore::geo {

// The first of `names` equal to `wanted` ignoring ASCII case, as written there.
std::optional<std::string> first_name_ignoring_case(const std::vector<std::string>& names, std::string_view wanted);
// The first net of the tally, in name order, so named ignoring ASCII case.
const std::pair<const std::string, NetCopper>* first_net_ignoring_case(const std::map<std::string, NetCopper>& nets,
                                                                       std::string_view wanted);

// Which nets of the tally, in name order, a report lists without a list of
// wanted nets: those with routed copper (tracks or arcs), or every one.
// kicad_net_lengths lists the routed; the engine's net_lengths every net.
enum class NetListing { Routed, Every };
std::vector<const std::pair<const std::string, NetCopper>*> listed_nets(const std::map<std::string, NetCopper>& nets,
                                                                        NetListing listing);

// A pair's skew: the size of the difference (kicad_net_lengths), or positive
// minus negative (the engine's net_lengths, so its sign says which is long).
enum class SkewSign { Absolute, PosMinusNeg };
double pair_skew(double pos_mm, double neg_mm, SkewSign sign);

// Which member a group names longest when several share the greatest length:
// kicad_net_lengths keeps the first, the engine's net_lengths the last.
enum class LongestTie { First, Last };
struct LengthGroupRecord {
  double greatest = 0, least = 0, spread = 0;  // 0 for an empty group
  std::optional<std::size_t> longest;          // index of the longest member
  bool within = true;                          // tolerance + 1e-9 covers the spread
};
LengthGroupRecord length_group(const std::vector<double>& lengths, double tolerance_mm, LongestTie tie);

}  // namespace kcore::geo
