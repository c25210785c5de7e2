#include "kicad-core/geometry/net_length_records.h"

#include <algorithm>
#include <cmath>

#include "kicad-core/geometry/net_names.h"

namespace kcore::geo {

using names::same_ignoring_ascii_case;

std::optional<std::string> first_name_ignoring_case(const std::vector<std::string>& names, std::string_view wanted) {
  for (const std::string& n : names)
    if (same_ignoring_ascii_case(n, wanted)) return n;
  return std::nullopt;
}

const std::pair<const std::string, NetCopper>* first_net_ignoring_case(const std::map<std::string, NetCopper>& nets,
                                                                       std::string_view wanted) {
  for (const auto& kv : nets)
    if (same_ignoring_ascii_case(kv.first, wanted)) return &kv;
  return nullptr;
}

std::vector<const std::pair<const std::string, NetCopper>*> listed_nets(const std::map<std::string, NetCopper>& nets,
                                                                        NetListing listing) {
  std::vector<const std::pair<const std::string, NetCopper>*> out;
  for (const auto& kv : nets)
    if (listing == NetListing::Every || kv.second.segments) out.push_back(&kv);
  return out;
}

double pair_skew(double pos_mm, double neg_mm, SkewSign sign) {
  return sign == SkewSign::Absolute ? std::fabs(pos_mm - neg_mm) : pos_mm - neg_mm;
}

LengthGroupRecord length_group(const std::vector<double>& lengths, double tolerance_mm, LongestTie tie) {
  LengthGroupRecord g;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const double l = lengths[i];
    if (i == 0 || l > g.greatest) {
      g.greatest = l;
      g.longest = i;
    } else if (tie == LongestTie::Last && l == g.greatest) {
      g.longest = i;
    }
    if (i == 0 || l < g.least) g.least = l;
  }
  g.spread = lengths.empty() ? 0 : g.greatest - g.least;
  g.within = tolerance_mm + 1e-9 >= g.spread;
  return g;
}

}  // namespace kcore::geo
