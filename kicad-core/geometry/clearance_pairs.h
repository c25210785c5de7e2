#pragma once
// The scan behind every clearance-pair measure: which pairs of items are
// closer than a threshold, the closest few kept in order, and how many pairs
// a measure compared. The measure of one pair (courtyards, part boxes, pad
// copper) and its threshold rule are the caller's; the scan keeps memory to
// the pairs it lists however many pairs fall under the threshold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "kicad-core/geometry/box_index.h"

namespace kcore::geo {

// One pair under the threshold: its gap as reported and as measured.
struct PairGap {
  double rounded = 0, exact = 0;
};
struct GapHit {
  PairGap gap;
  std::size_t i = 0, j = 0;
};

// The `keep` first hits by (reported gap, i, j), and the count of all hits.
class ClosestPairs {
 public:
  explicit ClosestPairs(std::uint64_t keep) : keep_(keep) {}
  void add(const GapHit& hit);
  std::uint64_t count() const { return count_; }
  // The kept hits, closest first; empties the list.
  std::vector<GapHit> take_sorted();

 private:
  struct Later {
    bool operator()(const GapHit& a, const GapHit& b) const;
  };
  std::uint64_t keep_;
  std::uint64_t count_ = 0;
  std::priority_queue<GapHit, std::vector<GapHit>, Later> heap_;  // the last kept on top
};

// Every pair (i < j) whose boxes come within `reach`, through the sweep or,
// with `all_pairs`, by walking every pair (the reference the sweep is measured
// against); `measure(i, j)` answers the pair's gap when it counts.
template <class Measure>
ClosestPairs closest_pairs(const std::vector<Box>& boxes, double reach, bool all_pairs, std::uint64_t keep,
                           Measure&& measure) {
  ClosestPairs out(keep);
  auto visit = [&](std::size_t i, std::size_t j) {
    if (const std::optional<PairGap> gap = measure(i, j)) out.add({*gap, i, j});
  };
  if (all_pairs) {
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j) visit(i, j);
  } else {
    sweep_box_pairs(boxes, reach, visit);
  }
  return out;
}

// An item of a pair count: the copper layer it lies on (or every layer), whether
// the caller asked about it, its part and its net (negative: none).
struct PairItem {
  std::int64_t layer = 0;
  bool all_layers = false;
  bool copper = true;  // false: it meets no other item
  bool wanted = true;
  std::int64_t part = 0;
  std::int64_t net = -1;
};
// The pairs a clearance measure compares, without walking them: pairs that
// meet on a layer and hold a wanted item, less the pairs of one part and the
// pairs of one net.
std::uint64_t compared_pair_count(const std::vector<PairItem>& items);

}  // namespace kcore::geo
