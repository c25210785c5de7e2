#include "kicad-core/fab/fab_scans.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "kicad-core/base/rounding.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

std::int64_t cell_index(double v, double cell) { return saturating_i64(std::floor(v / cell)); }

// A complete order over doubles: numbers ascending, then not-a-number.
bool num_less(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return a < b;
}

struct CellKey {
  std::int64_t x, y;
  bool operator==(const CellKey&) const = default;
};
struct CellHash {
  std::size_t operator()(const CellKey& k) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(k.y));
  }
};

struct CellRange {
  std::int64_t x0, x1, y0, y1;
  // Cells covered; saturates instead of overflowing.
  std::uint64_t count() const {
    const long double n = (static_cast<long double>(x1) - x0 + 1) * (static_cast<long double>(y1) - y0 + 1);
    return n > 1.8e19L ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n);
  }
};
CellRange cells_of(const geo::Box& b, double cell) {
  return {cell_index(b.min_x, cell), cell_index(b.max_x, cell), cell_index(b.min_y, cell), cell_index(b.max_y, cell)};
}

bool bad_coord(double v) { return !std::isfinite(v) || std::abs(v) > kFabCoordLimitMm; }

}  // namespace

std::vector<const FabSegment*> fab_copper_items(const FabBoard& board) {
  std::vector<const FabSegment*> items;
  items.reserve(board.tracks.size() + board.vias.size() + board.pads.size());
  for (const auto* list : {&board.tracks, &board.vias, &board.pads})
    for (const FabSegment& s : *list) items.push_back(&s);
  return items;
}

geo::Box segment_bounds(const FabSegment& item) {
  // fmin/fmax pass over a not-a-number side when the other is a number.
  return {std::fmin(item.start.x, item.end.x) - item.radius, std::fmin(item.start.y, item.end.y) - item.radius,
          std::fmax(item.start.x, item.end.x) + item.radius, std::fmax(item.start.y, item.end.y) + item.radius};
}

bool in_filter_or_all(const std::vector<std::string>& filter, const std::string& name) {
  return filter.empty() || std::find(filter.begin(), filter.end(), name) != filter.end();
}

bool within_clearance(const std::string& layer, geo::Pt point, const FabSegment& item) {
  return in_filter_or_all(item.layers, layer) &&
         segment_closest_approach(point, point, item.start, item.end).distance <= item.radius + 1e-6;
}

std::string dfm_item_label(const FabSegment& item) {
  if (item.label == "track")
    return "track on " + (item.layers.empty() ? std::string("?") : item.layers.front()) + " (" + item.net + ")";
  if (item.label == "via") return "via (" + item.net + ")";
  return "pad " + item.label + " (" + item.net + ")";
}

Status check_fab_board_bounds(const FabBoard& board) {
  auto refuse = [](const std::string& what, double v) {
    return core_error("board_unparsable", what + " has the coordinate " + format_decimal4(v) +
                                              ", not a finite length within 100 m: the file is damaged");
  };
  for (const auto* list : {&board.tracks, &board.vias, &board.pads, &board.silk})
    for (const FabSegment& s : *list)
      for (double v : {s.start.x, s.start.y, s.end.x, s.end.y, s.radius})
        if (bad_coord(v)) return refuse(s.label.empty() ? "a silkscreen stroke" : s.label, v);
  for (const FabHole& h : board.holes)
    for (double v : {h.x, h.y, h.drill, h.size})
      if (bad_coord(v)) return refuse(h.label, v);
  for (const geo::Segment& s : board.outline)
    for (double v : {s.first.x, s.first.y, s.second.x, s.second.y})
      if (bad_coord(v)) return refuse("the board outline", v);
  for (const geo::Pt& p : board.outline_ends)
    for (double v : {p.x, p.y})
      if (bad_coord(v)) return refuse("the board outline", v);
  return ok_status();
}

Status grid_pair_walk(const std::vector<geo::Box>& first, const std::vector<geo::Box>& second, double margin,
                      bool same, const std::function<void(std::size_t, std::size_t)>& visit) {
  auto too_large = [](std::string_view what, std::uint64_t cap) {
    return core_error("scan_too_large", "the spacing scan would pass " + std::to_string(cap) + " " + std::string(what) +
                                            ": the board's coordinates are out of all proportion");
  };
  if (std::isnan(margin)) margin = 0;
  const double cell = std::max(2 * margin, 2.0);
  if (!std::isfinite(cell)) return too_large("grid cells", kMaxGridCellEntries);
  std::uint64_t entries = 0;
  std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash> grid;
  std::vector<CellRange> second_cells;
  second_cells.reserve(second.size());
  for (std::size_t k = 0; k < second.size(); ++k) {
    const CellRange r = cells_of(second[k], cell);
    second_cells.push_back(r);
    const std::uint64_t n = r.count();
    if (n > kMaxGridCellEntries - entries) return too_large("grid cells", kMaxGridCellEntries);
    entries += n;
    for (std::int64_t x = r.x0; x <= r.x1; ++x)
      for (std::int64_t y = r.y0; y <= r.y1; ++y) grid[{x, y}].push_back(static_cast<std::uint32_t>(k));
  }
  std::uint64_t visits = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const geo::Box g = geo::grown(first[i], margin);
    const CellRange r = cells_of(g, cell);
    const std::uint64_t n = r.count();
    if (n > kMaxGridCellEntries - entries) return too_large("grid cells", kMaxGridCellEntries);
    entries += n;
    for (std::int64_t x = r.x0; x <= r.x1; ++x)
      for (std::int64_t y = r.y0; y <= r.y1; ++y) {
        const auto it = grid.find({x, y});
        if (it == grid.end()) continue;
        visits += it->second.size();
        if (visits > kMaxGridVisits) return too_large("box visits", kMaxGridVisits);
        for (std::size_t k : it->second) {
          if (same && k <= i) continue;
          // A pair is produced in the first cell the walk shares with it
          // (lowest shared x, then lowest shared y), so it comes out once
          // and in the order a set of produced pairs would give.
          const CellRange& b = second_cells[k];
          if (x != std::max(r.x0, b.x0) || y != std::max(r.y0, b.y0)) continue;
          const geo::Box& bb = second[k];
          if (g.min_y > bb.max_y || bb.min_y > g.max_y || bb.min_x > g.max_x || g.min_x > bb.max_x) continue;
          visit(i, k);
        }
      }
  }
  return ok_status();
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> grid_pair_scan(const std::vector<geo::Box>& first,
                                                                        const std::vector<geo::Box>& second,
                                                                        double margin, bool same) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  bool over = false;
  Status walked = grid_pair_walk(first, second, margin, same, [&](std::size_t i, std::size_t k) {
    if (pairs.size() >= kMaxGridPairs) over = true;
    else pairs.emplace_back(i, k);
  });
  if (!walked) return walked.error();
  if (over)
    return core_error("scan_too_large", "the spacing scan would pass " + std::to_string(kMaxGridPairs) +
                                            " candidate pairs: the board's coordinates are out of all proportion");
  return pairs;
}

namespace {

// Every copper gap under the limit, to `take` in the grid walk's pair order.
Status walk_copper_gaps(const FabBoard& board, double limit,
                        const std::function<void(const FabSegment&, const FabSegment&, double, geo::Pt)>& take) {
  if (Status bounds = check_fab_board_bounds(board); !bounds) return bounds.error();
  const std::vector<const FabSegment*> items = fab_copper_items(board);
  std::vector<geo::Box> boxes;
  boxes.reserve(items.size());
  for (const FabSegment* s : items) boxes.push_back(segment_bounds(*s));
  // The pairs are measured as the walk finds them, never held: a dense board
  // at a 1 mm limit has more candidate pairs than are worth keeping.
  return grid_pair_walk(boxes, boxes, limit, true, [&](std::size_t i, std::size_t j) {
    const FabSegment& a = *items[i];
    const FabSegment& b = *items[j];
    if (a.net.empty() || b.net.empty() || a.net == b.net) return;
    if (!a.layers.empty() && !b.layers.empty() &&
        std::none_of(a.layers.begin(), a.layers.end(), [&](const std::string& l) { return in_filter_or_all(b.layers, l); }))
      return;
    if (!a.owner.empty() && a.owner == b.owner) return;
    const ClosestApproach c = segment_closest_approach(a.start, a.end, b.start, b.end);
    const double gap = c.distance - a.radius - b.radius;
    if (gap < limit) take(a, b, gap, c.point);
  });
}

}  // namespace

Result<std::vector<FabGap>> min_space_scan(const FabBoard& board, double limit) {
  std::vector<FabGap> gaps;
  Status walked = walk_copper_gaps(board, limit, [&](const FabSegment& a, const FabSegment& b, double gap, geo::Pt at) {
    gaps.push_back({dfm_item_label(a), dfm_item_label(b), gap, at.x, at.y});
  });
  if (!walked) return walked.error();
  std::stable_sort(gaps.begin(), gaps.end(), [](const FabGap& l, const FabGap& r) { return num_less(l.gap, r.gap); });
  return gaps;
}

Result<std::optional<FabGap>> smallest_copper_gap(const FabBoard& board, double limit) {
  const FabSegment* best_a = nullptr;
  const FabSegment* best_b = nullptr;
  double best_gap = 0;
  geo::Pt best_at;
  Status walked = walk_copper_gaps(board, limit, [&](const FabSegment& a, const FabSegment& b, double gap, geo::Pt at) {
    if (best_a && !num_less(gap, best_gap)) return;  // the first of equal gaps stays, as the sorted list has it
    best_a = &a;
    best_b = &b;
    best_gap = gap;
    best_at = at;
  });
  if (!walked) return walked.error();
  if (!best_a) return std::optional<FabGap>();
  return std::optional<FabGap>(FabGap{dfm_item_label(*best_a), dfm_item_label(*best_b), best_gap, best_at.x, best_at.y});
}

OutlineClosure count_rounded_points(const FabBoard& board) {
  OutlineClosure out;
  if (board.outline.empty()) return out;
  struct Tally {
    geo::Pt first;
    std::uint64_t count = 0;
  };
  std::unordered_map<CellKey, Tally, CellHash> tally;
  std::vector<CellKey> order;
  for (const geo::Pt& p : board.outline_ends) {
    const CellKey key{round_i64(p.x * 100), round_i64(p.y * 100)};
    auto [it, fresh] = tally.try_emplace(key, Tally{p, 0});
    if (fresh) order.push_back(key);
    ++it->second.count;
  }
  for (const CellKey& key : order)
    if (tally[key].count % 2 == 1) out.loose_ends.push_back(tally[key].first);
  std::sort(out.loose_ends.begin(), out.loose_ends.end(), [](geo::Pt a, geo::Pt b) {
    if (num_less(a.x, b.x) || num_less(b.x, a.x)) return num_less(a.x, b.x);
    return num_less(a.y, b.y);
  });
  out.closed = out.loose_ends.empty();
  return out;
}

}  // namespace kcore
