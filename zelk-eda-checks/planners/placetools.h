#pragma once
// The part map and part geometry that the engine's placement and routing
// planners share: each part's pad rows and 3D-body boxes by reference, a
// part's box at any pose, the gap between two copper shapes, the engine's
// designator order, and the guard that refuses non-finite board numbers
// (boxes, box indexes and spanning trees: kicad-core/geometry). Everything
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

#include "kicad-core/geometry/box_index.h"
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
// The part's box at the pose: its pads and body boxes; none without either.
std::optional<Box> part_box_turned(const PlacedPart& part, double x, double y, double rotation);
// Copper distance of two shapes (capsule or polygon), never negative.
double shape_distance(const BlockerShape& a, const BlockerShape& b);

// The engine's designator order: letters before the first digit by bytes (no
// case folding), then the digit run as a number, then the rest by bytes.
bool designator_le(std::string_view a, std::string_view b);
// Strict form of designator_le for stable sorts.
bool designator_before(std::string_view a, std::string_view b);

// The text with white space removed at both ends.
std::string trimmed(std::string_view text);

// Whether a capacitor's supply net is a supply: named like one, or decoupled
// by at least two capacitor candidates (`caps_per_net`, exact names).
bool is_supply_net(const std::map<std::string, int>& caps_per_net, std::string_view net);

// How a tool finds close pairs: through a box index (the default) or by
// comparing every pair, which the benchmarks and tests use as the reference.
enum class PairSearch { Indexed, AllPairs };
// Pairs (i < j) whose boxes come within `reach` of each other on both axes,
// sorted by (i, j), found the way `search` says.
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

// The board view after the checks a tool makes before it plans, in this
// order: the board's numbers, the 3D-body companion (`NamedRows` also wants
// each row to name its part) and the length options in `length_keys`. The
// first failure is the view's failure.
enum class BodyCheck { None, Rows, NamedRows };
BoardView checked_board_view(const nlohmann::json& input, BodyCheck bodies,
                             std::initializer_list<const char*> length_keys = {});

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
