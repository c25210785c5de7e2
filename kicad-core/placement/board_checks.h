#pragma once
// The native board checks behind the board-check verbs: free spots for a
// part, routed net lengths and length groups, the ratsnest total of trial
// pad positions, graphic points of board items, and the silk designator
// planner's input and its plan as field rows. All only read.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/geometry/orientation.h"

namespace kcore {

class SpanNode;

// ---- free space ----

// The search grid has at most this many steps either way from the centre:
// a radius past it is refused instead of filling memory with candidates.
inline constexpr double kFindSpaceMaxSteps = 500;

struct FindSpaceRequest {
  bool check = false;                            // report overlaps and outside parts instead
  std::optional<std::string> part;               // a part on the board
  std::optional<std::pair<double, double>> size; // [w, h] of a part not on the board yet
  std::optional<std::string> side;               // "bottom"/"B.Cu" is the bottom, any other text the top
  std::optional<std::string> near;
  std::optional<geo::Pt> at;                     // in the caller's frame
  double radiusMm = 10, clearanceMm = 0.25, edgeMm = 0.3;
  std::size_t count = 5;
  bool copper = true;
  bool standardFrame = false;                    // the caller's y is up
};

// The refusal a search earns from its own numbers and names, before any
// board is read ("bad_args"); none for a check. board_find_space gives it too.
std::optional<CoreError> find_space_request_problem(const FindSpaceRequest& request);

// The record of a search or a check, or "no_such_part",
// "bad_args" or "no_outline". `outline` is the closed Edge.Cuts outline in
// KiCad's frame.
Result<nlohmann::json> board_find_space(const Pcb& pcb, const std::vector<geo::Pt>& outline,
                                        const FindSpaceRequest& request);

// ---- ratsnest of trial placements ----

// The airline score of trial pad positions: one spanning tree per net with
// the trial pads where they go; a net of more pads than the threshold scores
// each trial pad's distance to its nearest pad that stays put.
using RatsnestContext = geo::AirlineNets;
using TrialPad = geo::MovedPad;
// The context of a board snapshot's pads: no empty net, no "unconnected-" net.
RatsnestContext ratsnest_context(const nlohmann::json& snapshot_pads, std::size_t plane_threshold = 12);
double ratsnest_total(const RatsnestContext& context, const std::vector<TrialPad>& trials);

// The coordinate point of one list node: start, end, mid, center, at or xy
// with two numbers.
void collect_graphic_points(std::vector<geo::Pt>& out, const SpanNode& node);

// ---- net lengths ----

struct LengthPair {
  std::optional<std::string> name;
  std::string pos, neg;
};
struct LengthGroup {
  std::vector<std::string> nets;
  std::optional<double> toleranceMm;
};
struct NetLengthsRequest {
  std::optional<std::vector<std::string>> nets;   // none: every routed net
  std::optional<std::vector<LengthPair>> pairs;   // none: the caller's default pairs
  std::vector<LengthGroup> groups;
};
// The lengths record over a board snapshot's tracks, arcs and vias.
nlohmann::json board_net_lengths(const nlohmann::json& snapshot, const NetLengthsRequest& request,
                                 const std::vector<LengthPair>& default_pairs);
// One net's routed length: 0 when unrouted, none when not a net of the board.
std::optional<double> routed_net_length(const nlohmann::json& snapshot, const std::string& net);

// ---- silk designators ----

// The silk designator planner's input for a board text: its snapshot
// (`board`) and silkscreen state (`silk`), both in the standard frame (y up)
// the planner works in. "board_unparsable" for a text that does not read.
Result<nlohmann::json> silk_planner_input(std::string_view board_text, const std::optional<std::string>& path);

// The planner's labels (centres in the standard frame) as rows for the
// board's Reference fields in KiCad's frame: ref, id and layer of the field
// (null when the part has none), x, y, size, rotation, side and at, in
// designator order. `silk` is the state the plan was made from.
nlohmann::json silk_field_rows(const nlohmann::json& planned, const nlohmann::json& silk);

}  // namespace kcore
