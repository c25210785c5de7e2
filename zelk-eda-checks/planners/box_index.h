#pragma once
// A bucket grid over boxes for the planners' clearance tests: it answers the
// items whose box may touch a query box, in ascending item order, so a test
// over them meets the items in the order a plain scan would.

#include <cstdint>
#include <vector>

#include "zelk-eda-checks/helpers.h"

namespace edachecks::planners {

class BoxIndex {
 public:
  BoxIndex() = default;
  explicit BoxIndex(std::vector<Box> boxes);

  // Ids of every box that overlaps or touches `q` (edges included), plus every
  // box that is not finite; ascending, no repeats. `out` is cleared first.
  void query(const Box& q, std::vector<std::uint32_t>& out) const;
  std::size_t size() const { return boxes_.size(); }
  const Box& box(std::uint32_t id) const { return boxes_[id]; }

 private:
  bool touches(const Box& b, const Box& q) const;

  std::vector<Box> boxes_;
  double x0_ = 0, y0_ = 0, cell_ = 1;
  std::int64_t nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> start_;   // bucket b holds ids_[start_[b] .. start_[b+1])
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> always_;  // not finite or spanning too many buckets
};

}  // namespace edachecks::planners
