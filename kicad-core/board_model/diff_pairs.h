#pragma once
// Differential pairs as KiCad's router sees them: two nets whose names differ
// only by a polarity suffix (+/-, _P/_N, P/N).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kcore {

struct DiffPairSuffix {
  std::string key;  // "<base>|<positive suffix><negative suffix>", e.g. USB_D|+-
  bool positive = true;
};
// None when the name ends with no suffix of any family. Families are tried
// in order (+/-, _P/_N, P/N); matching is exact and case-sensitive.
std::optional<DiffPairSuffix> diff_pair_suffix(std::string_view name);

struct DiffPair {
  std::string name;  // the base, trailing "_" removed
  std::string pos, neg;
};
// One pair per key with both polarities present (a later name replaces an
// earlier one of the same polarity), in the keys' byte order.
std::vector<DiffPair> group_diff_pairs(const std::vector<std::string>& names);

}  // namespace kcore
