#include "kicad-core/geometry/clearance_pairs.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace kcore::geo {

bool ClosestPairs::Later::operator()(const GapHit& a, const GapHit& b) const {
  return std::tie(a.gap.rounded, a.i, a.j) < std::tie(b.gap.rounded, b.i, b.j);
}

void ClosestPairs::add(const GapHit& hit) {
  ++count_;
  if (keep_ == 0) return;
  if (heap_.size() < keep_) {
    heap_.push(hit);
  } else if (Later{}(hit, heap_.top())) {
    heap_.pop();
    heap_.push(hit);
  }
}

std::vector<GapHit> ClosestPairs::take_sorted() {
  std::vector<GapHit> out;
  out.reserve(heap_.size());
  while (!heap_.empty()) {
    out.push_back(heap_.top());
    heap_.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace clearance_pairs_file {

std::uint64_t pairs_of(std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

struct Count {
  std::uint64_t all = 0, unwanted = 0;
  void add(bool wanted) {
    ++all;
    if (!wanted) ++unwanted;
  }
  std::uint64_t wanted_pairs() const { return pairs_of(all) - pairs_of(unwanted); }
};

// Pairs inside each group that meet on a layer and hold a wanted item; a
// negative group leaves the item out.
template <class Key>
std::uint64_t meeting_pairs(const std::vector<PairItem>& items, const std::vector<Key>& group, const Key& none) {
  std::map<Key, std::pair<Count, Count>> by_group;  // (every item, items on one layer only)
  std::map<std::pair<Key, std::int64_t>, Count> by_layer;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PairItem& it = items[i];
    if (!it.copper || group[i] == none) continue;
    auto& [every, single] = by_group[group[i]];
    every.add(it.wanted);
    if (it.all_layers) continue;
    single.add(it.wanted);
    by_layer[{group[i], it.layer}].add(it.wanted);
  }
  // In a group the pairs that meet are all pairs less the single-layer pairs,
  // plus the single-layer pairs on one layer.
  std::uint64_t total = 0;
  for (const auto& [g, c] : by_group) total += c.first.wanted_pairs() - c.second.wanted_pairs();
  for (const auto& [k, c] : by_layer) total += c.wanted_pairs();
  return total;
}

}  // namespace clearance_pairs_file

std::uint64_t compared_pair_count(const std::vector<PairItem>& items) {
  namespace cf = clearance_pairs_file;
  using Both = std::pair<std::int64_t, std::int64_t>;
  std::vector<std::int64_t> whole(items.size(), 0), part(items.size()), net(items.size());
  std::vector<Both> both(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    part[i] = items[i].part;
    net[i] = items[i].net < 0 ? -1 : items[i].net;
    both[i] = net[i] < 0 ? Both{-1, -1} : Both{items[i].part, net[i]};
  }
  // A pair of one part and one net is taken off twice, so it is added back once.
  return cf::meeting_pairs(items, whole, std::int64_t{-1}) - cf::meeting_pairs(items, part, std::int64_t{-1}) -
         cf::meeting_pairs(items, net, std::int64_t{-1}) + cf::meeting_pairs(items, both, Both{-1, -1});
}

}  // namespace kcore::geo
