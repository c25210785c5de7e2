#include "kicad-core/board_model/diff_pairs.h"

#include <map>
#include <utility>

namespace kcore {

std::optional<DiffPairSuffix> diff_pair_suffix(std::string_view name) {
  constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {{"+", "-"}, {"_P", "_N"}, {"P", "N"}};
  for (const auto& [pos, neg] : kFamilies) {
    const std::string family = std::string(pos) + std::string(neg);
    if (name.ends_with(pos)) return DiffPairSuffix{std::string(name.substr(0, name.size() - pos.size())) + "|" + family, true};
    if (name.ends_with(neg))
      return DiffPairSuffix{std::string(name.substr(0, name.size() - neg.size())) + "|" + family, false};
  }
  return std::nullopt;
}

std::vector<DiffPair> group_diff_pairs(const std::vector<std::string>& names) {
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> slots;
  for (const std::string& n : names)
    if (std::optional<DiffPairSuffix> s = diff_pair_suffix(n)) (s->positive ? slots[s->key].first : slots[s->key].second) = n;
  std::vector<DiffPair> out;
  for (const auto& [key, slot] : slots) {
    if (!slot.first || !slot.second) continue;
    std::string base = key.substr(0, key.find('|'));
    while (!base.empty() && base.back() == '_') base.pop_back();
    out.push_back({std::move(base), *slot.first, *slot.second});
  }
  return out;
}

}  // namespace kcore
