#include "zelk-eda-checks/planners/box_index.h"

#include <algorithm>
#include <cmath>

namespace edachecks::planners {

namespace box_index_detail {

bool finite_box(const Box& b) {
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) && std::isfinite(b.max_y) &&
         b.min_x <= b.max_x && b.min_y <= b.max_y;
}

// Items wider than this many buckets go to the always-tested list.
constexpr std::int64_t kMaxSpan = 2048;
constexpr std::int64_t kMaxBuckets = std::int64_t{1} << 20;

}  // namespace box_index_detail

BoxIndex::BoxIndex(std::vector<Box> boxes) : boxes_(std::move(boxes)) {
  using namespace box_index_detail;
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  std::size_t n = 0;
  for (const Box& b : boxes_) {
    if (!finite_box(b)) continue;
    minx = std::min(minx, b.min_x);
    miny = std::min(miny, b.min_y);
    maxx = std::max(maxx, b.max_x);
    maxy = std::max(maxy, b.max_y);
    ++n;
  }
  if (n == 0) {
    for (std::uint32_t i = 0; i < boxes_.size(); ++i) always_.push_back(i);
    return;
  }
  const double w = std::max(maxx - minx, 1e-6), h = std::max(maxy - miny, 1e-6);
  // About one item per bucket, never more buckets than the cap.
  cell_ = std::sqrt(w * h / static_cast<double>(n));
  cell_ = std::max({cell_, w / 4096, h / 4096, 1e-6});
  while ((std::floor(w / cell_) + 1) * (std::floor(h / cell_) + 1) > static_cast<double>(kMaxBuckets)) cell_ *= 1.5;
  x0_ = minx;
  y0_ = miny;
  nx_ = static_cast<std::int64_t>(std::floor(w / cell_)) + 1;
  ny_ = static_cast<std::int64_t>(std::floor(h / cell_)) + 1;
  std::vector<std::uint32_t> count(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
  auto span = [&](const Box& b, std::int64_t& ix0, std::int64_t& iy0, std::int64_t& ix1, std::int64_t& iy1) {
    ix0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((b.min_x - x0_) / cell_)), 0, nx_ - 1);
    iy0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((b.min_y - y0_) / cell_)), 0, ny_ - 1);
    ix1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((b.max_x - x0_) / cell_)), 0, nx_ - 1);
    iy1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((b.max_y - y0_) / cell_)), 0, ny_ - 1);
  };
  std::vector<char> bucketed(boxes_.size(), 0);
  for (std::uint32_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    std::int64_t ix0, iy0, ix1, iy1;
    if (!finite_box(b)) {
      always_.push_back(i);
      continue;
    }
    span(b, ix0, iy0, ix1, iy1);
    if ((ix1 - ix0 + 1) * (iy1 - iy0 + 1) > kMaxSpan) {
      always_.push_back(i);
      continue;
    }
    bucketed[i] = 1;
    for (std::int64_t y = iy0; y <= iy1; ++y)
      for (std::int64_t x = ix0; x <= ix1; ++x) ++count[static_cast<std::size_t>(y * nx_ + x)];
  }
  start_.assign(count.size(), 0);
  std::uint32_t run = 0;
  for (std::size_t b = 0; b + 1 < count.size(); ++b) {
    start_[b] = run;
    run += count[b];
  }
  start_.back() = run;
  ids_.assign(run, 0);
  std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
  for (std::uint32_t i = 0; i < boxes_.size(); ++i) {
    if (!bucketed[i]) continue;
    std::int64_t ix0, iy0, ix1, iy1;
    span(boxes_[i], ix0, iy0, ix1, iy1);
    for (std::int64_t y = iy0; y <= iy1; ++y)
      for (std::int64_t x = ix0; x <= ix1; ++x) ids_[fill[static_cast<std::size_t>(y * nx_ + x)]++] = i;
  }
}

bool BoxIndex::touches(const Box& b, const Box& q) const {
  // Written as "not beyond" so that a NaN in either box keeps the item.
  return !(b.min_x > q.max_x || b.max_x < q.min_x || b.min_y > q.max_y || b.max_y < q.min_y);
}

void BoxIndex::query(const Box& q, std::vector<std::uint32_t>& out) const {
  out.clear();
  for (std::uint32_t i : always_) out.push_back(i);
  if (nx_ > 0) {
    const double fx0 = std::floor((q.min_x - x0_) / cell_), fx1 = std::floor((q.max_x - x0_) / cell_);
    const double fy0 = std::floor((q.min_y - y0_) / cell_), fy1 = std::floor((q.max_y - y0_) / cell_);
    if (!(fx0 <= fx1 && fy0 <= fy1)) {
      // A NaN query box: every item may touch it.
      for (std::uint32_t i = 0; i < boxes_.size(); ++i) out.push_back(i);
    } else if (!(fx1 < 0 || fy1 < 0 || fx0 >= static_cast<double>(nx_) || fy0 >= static_cast<double>(ny_))) {
      const std::int64_t ix0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::max(fx0, -1.0)));
      const std::int64_t iy0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::max(fy0, -1.0)));
      const std::int64_t ix1 = std::min<double>(static_cast<double>(nx_ - 1), fx1);
      const std::int64_t iy1 = std::min<double>(static_cast<double>(ny_ - 1), fy1);
      if ((ix1 - ix0 + 1) * (iy1 - iy0 + 1) > static_cast<std::int64_t>(ids_.size())) {
        for (std::uint32_t i = 0; i < boxes_.size(); ++i)
          if (touches(boxes_[i], q)) out.push_back(i);
      } else {
        for (std::int64_t y = iy0; y <= iy1; ++y) {
          const std::size_t row = static_cast<std::size_t>(y * nx_);
          for (std::uint32_t k = start_[row + ix0]; k < start_[row + ix1 + 1]; ++k)
            if (touches(boxes_[ids_[k]], q)) out.push_back(ids_[k]);
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace edachecks::planners
