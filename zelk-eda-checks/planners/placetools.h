#pragma once
// The part map and part geometry that the engine's placement and routing
// planners share: each part's pad rows and 3D-body boxes by reference, a
// part's box at any pose, the gap between two copper shapes, the engine's
// designator order, the nearest side of a box, a box index for close-pair
// searches, and the guard that refuses non-finite board numbers. Everything
// here is a pure function of one call's input.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/helpers.h"

namespace edachecks {

// Gaps within this of a threshold count as at the threshold: board numbers
// come rounded to 1e-6 mm, so a smaller difference is the arithmetic's noise
// (0.3 computed as 0.29999999999997), never a real gap.
inline constexpr double kGapNoise = 1e-9;

// One part of the board. `pads` point into the board the map was built from,
// which must outlive the map.
struct PlacedPart {
  std::vector<const nlohmann::json*> pads;  // board order
  std::vector<Box> bodies;                  // plan box of each 3D body
  double x = 0, y = 0, rotation = 0;
  bool bottom = false;
};

// Keyed by the reference's bytes ("C1" < "C10" < "C2").
using PartMap = std::map<std::string, PlacedPart>;

// One entry per `components` row with a non-empty `ref` (a later row wins);
// pads and bodies attach by exact reference.
PartMap build_part_map(const nlohmann::json& board, const nlohmann::json& input);
// The first entry, in key order, whose reference equals `ref` ignoring ASCII case.
PartMap::const_iterator find_part(const PartMap& parts, std::string_view ref);

// `p`, given for the part at its own pose, carried with the part to (x, y, rotation).
Point turn_point(const PlacedPart& part, Point p, double x, double y, double rotation);
// Bounding box of a w by h rectangle centred on (cx, cy), turned by `angle_deg`.
Box turned_rect_box(double cx, double cy, double w, double h, double angle_deg);
// The part's box at the pose: its pads and body boxes; none without either.
std::optional<Box> part_box_turned(const PlacedPart& part, double x, double y, double rotation);
// Euclidean gap between two boxes; 0 when they overlap or touch.
double box_gap(const Box& a, const Box& b);
// Copper distance of two shapes (capsule or polygon), never negative.
double shape_distance(const BlockerShape& a, const BlockerShape& b);
Box box_union(const Box& a, const Box& b);

// The engine's designator order: letters before the first digit by bytes (no
// case folding), then the digit run as a number, then the rest by bytes.
bool designator_le(std::string_view a, std::string_view b);
// Strict form of designator_le for stable sorts.
bool designator_before(std::string_view a, std::string_view b);

struct BoxSide {
  const char* name = "left";
  Point dir;
};
// The side of `box` nearest to `p` (left, right, bottom, top; ties keep the
// earlier) with its outward direction.
BoxSide nearest_box_side(const Box& box, Point p);

// Length of a minimum spanning tree over the points by Prim's method from the
// first point: each step takes the nearest point not yet in the tree (the
// lowest index among equals); 0 for fewer than two points.
double prim_tree_length(const std::vector<Point>& pts);

// The text with white space removed at both ends.
std::string trimmed(std::string_view text);

// Whether a capacitor's supply net is a supply: named like one, or decoupled
// by at least two capacitor candidates (`caps_per_net`, exact names).
bool is_supply_net(const std::map<std::string, int>& caps_per_net, std::string_view net);

// How a tool finds close pairs: through a box index (the default) or by
// comparing every pair, which the benchmarks and tests use as the reference.
enum class PairSearch { Indexed, AllPairs };

// A uniform grid over boxes. query() answers every box whose extent comes
// within `reach` of the given box on both axes, ascending by index, so callers
// keep the order of an all-pairs walk.
class BoxIndex {
 public:
  explicit BoxIndex(std::vector<Box> boxes);
  void query(const Box& near, double reach, std::vector<std::size_t>& out) const;
  // Calls hit(i) for boxes within reach (some more than once, in no useful
  // order) until it answers true; whether one did. For "is anything there".
  template <class Hit>
  bool any(const Box& near, double reach, Hit&& hit) const {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    cells_near(near, reach, x0, x1, y0, y1);
    for (std::int64_t cy = y0; cy <= y1; ++cy)
      for (std::int64_t cx = x0; cx <= x1; ++cx) {
        const std::size_t c = static_cast<std::size_t>(cy * nx_ + cx);
        for (std::uint32_t k = start_[c]; k < start_[c + 1]; ++k)
          if (within(items_[k], near, reach) && hit(static_cast<std::size_t>(items_[k]))) return true;
      }
    for (std::size_t i : loose_)
      if (within(i, near, reach) && hit(i)) return true;
    return false;
  }
  const Box& box(std::size_t i) const { return boxes_[i]; }
  std::size_t size() const { return boxes_.size(); }

 private:
  void cells_near(const Box& near, double reach, std::int64_t& x0, std::int64_t& x1, std::int64_t& y0,
                  std::int64_t& y1) const;
  bool within(std::size_t i, const Box& near, double reach) const {
    const Box& b = boxes_[i];
    return b.min_x <= near.max_x + reach && near.min_x <= b.max_x + reach && b.min_y <= near.max_y + reach &&
           near.min_y <= b.max_y + reach;
  }

  std::vector<Box> boxes_;
  std::vector<std::size_t> loose_;  // boxes without finite corners: always candidates
  double x0_ = 0, y0_ = 0, cell_ = 1;
  std::int64_t nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> start_;  // cell -> first entry in items_
  std::vector<std::uint32_t> items_;
};

// Pairs (i < j) whose boxes come within `reach` of each other on both axes,
// sorted by (i, j): a superset of the pairs closer than `reach`. Indexed, a
// sweep along x finds them; AllPairs compares every pair.
std::vector<std::pair<std::size_t, std::size_t>> close_box_pairs(const std::vector<Box>& boxes, double reach,
                                                                 PairSearch search = PairSearch::Indexed);

// The failure for a board whose geometry holds a number that is not finite or
// lies beyond any board; none when every number is usable.
std::optional<nlohmann::json> board_numbers_fault(const nlohmann::json& board);
// The same for the 3D-body companion; with `require_refs`, also a body row
// that names no part (it could not be told apart from the others).
std::optional<nlohmann::json> bodies_fault(const nlohmann::json& input, bool require_refs);
// The failure for a length option in `keys` whose number is not finite or
// larger than any board.
std::optional<nlohmann::json> arg_numbers_fault(const nlohmann::json& args, std::initializer_list<const char*> keys);

// The input's board as board_of reads it, without copying it: `board` points
// into the input, which must outlive the view, unless `failure` is set.
struct BoardView {
  const nlohmann::json* board = nullptr;
  // Shared, so that this header needs only the JSON forward declarations.
  std::shared_ptr<nlohmann::json> failure;
};
BoardView board_view(const nlohmann::json& input);

// The options object of the input: its `args` when that is an object, else {}.
const nlohmann::json& args_of(const nlohmann::json& input);

// ---- the tools built on the part map ----
nlohmann::json check_clearance(const nlohmann::json& input);
nlohmann::json check_clearance_with(const nlohmann::json& input, PairSearch search);
nlohmann::json place_decoupling(const nlohmann::json& input);
nlohmann::json plan_fanout(const nlohmann::json& input);
nlohmann::json plan_fanout_with(const nlohmann::json& input, PairSearch search);
// The fanout tool on a board already read from `input` (and found free of
// bad numbers), with `args` in place of the input's own.
nlohmann::json plan_fanout_for(const nlohmann::json& board, const nlohmann::json& input,
                               const nlohmann::json& args, PairSearch search);

}  // namespace edachecks
