#pragma once
// The place tools on the typed board in KiCad's frame (mm, y down): pads as
// shapes and the distances between them, the loose name tests for ground,
// supply, ICs and decoupling capacitors, the clearance pairs between parts, a
// 0-100 placement score, the fanout copper an IC will need and the plan of
// decoupling capacitors beside an IC. Everything here only reads the board:
// plans come back as values, nothing is edited. The checks engine has tools of
// the same purposes with rules of their own; the scan for close pairs and the
// score's weights are shared with it (kicad-core/geometry).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/geometry/net_names.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/boxes.h"

namespace kcore {

// ---- shapes and distances ----

using PlaceEdges = std::vector<geo::Segment>;

// One pad as a shape for the clearance pairs and the decoupling planner.
struct PadShape {
  bool circular = false;  // the shape text is exactly "circle"
  double radius = 0;      // half the larger side
  std::string ref, pad;
  std::optional<std::string> net;  // none without one
  PlaceEdges edges;                // the pad rectangle, turned
  std::vector<std::string> layers;
  geo::Pt centre;
  geo::Box box;
};
// Every pad with both local coordinates: footprints, then pads, in board order.
std::vector<PadShape> pad_shapes(const Pcb& pcb);

// 0 inside (even-odd over the edges); else the nearest edge less the radius,
// not below 0; infinity for no edges.
double point_outline_distance(double x, double y, const PlaceEdges& edges, double radius);
// 0 when edges meet or one outline holds the other; infinity when either is empty.
double outline_distance(const PlaceEdges& a, const PlaceEdges& b);
// (front, back) copper of a pad's layers; "*.Cu" is both.
std::pair<bool, bool> pad_sides(const std::vector<std::string>& layers);
// The courtyard segments, else the four edges of the box.
PlaceEdges courtyard_outline(const PlacementFootprint& fp);
// No filter matches every reference; else an entry equal to the upper-cased reference.
bool ref_filter_matches(const std::optional<std::vector<std::string>>& filter, std::string_view ref);
// a before b, or equal, on split references (letters, number, rest).
bool clearance_pair_order(std::string_view a, std::string_view b);
// The element at n/2 of the ascending list; none when empty.
std::optional<double> median_value(std::vector<double> values);

// ---- part kinds (net names: kicad-core/geometry/net_names.h) ----

// Letters U or IC and three or more pads.
bool is_ic_footprint(const PcbFootprint& fp);
struct DecouplingCandidate {
  std::string pad, net;  // the power pad's number and net
};
// A two-pad C part with exactly one ground pad: its power pad.
std::optional<DecouplingCandidate> decoupling_candidate(const PcbFootprint& fp);

// ---- clearance pairs ----

struct ClearanceRequest {
  std::string mode = "courtyard";
  std::optional<double> threshold;  // none: the mode's default
  std::size_t maxPairs = 200;
  std::optional<std::vector<std::string>> refs;  // trimmed, upper-cased
  bool includeSameNet = false;
  // false: the plain all-pairs scan the box sweep is measured against.
  bool indexed = true;
};
// The body of kicad_check_clearance: pairs closer than the threshold, closest first.
Result<nlohmann::json> clearance_pairs(const Pcb& pcb, const ClearanceRequest& request);

// ---- placement score ----

struct ScoreRequest {
  double connectorEdgeMm = 3, decouplingMm = 3;
};
// 0 to 100 with a grade and the capped deductions that make it (the weights:
// kicad-core/geometry/placement_score.h).
nlohmann::json placement_score(const Pcb& pcb, const ScoreRequest& request);

// ---- IC fanout ----

struct PathPoint {
  double x = 0, y = 0;
  std::string layer;
};
// One path of a fanout call read back to points; pad names resolve to pad
// centres on the default layer, unknown names are skipped.
std::vector<PathPoint> next_pad_item(const nlohmann::json& path, const std::vector<PlacedPad>& pads,
                                     const std::string& default_layer);
// The fanout copper the IC `ref` needs: {calls, clearanceMm} plus what was
// measured (package, pitchMm, via, widthMm, style, escapeLayer, side). No plan
// ("no_fanout_plan") for a part with fewer than four SMD pads, or pads on one
// centre that give no pitch.
Result<nlohmann::json> plan_footprint_fanout(const Pcb& pcb, std::string_view ref);

// ---- decoupling placement ----

struct DecouplingRequest {
  std::optional<std::string> ic;  // trimmed; none or empty: "missing_ref"
  std::optional<std::vector<std::string>> caps;
  double gap = 0.3;
  bool leaveFanout = true;
};
// A capacitor the default choice leaves for another purpose.
enum class DecouplingLeftOutReason {
  SignalNet,        // its net is not named like a supply and has only this cap to ground
  NearerAnotherIc,  // another IC's pin of the net is nearer
};
struct DecouplingLeftOut {
  std::string ref, net;
  DecouplingLeftOutReason reason = DecouplingLeftOutReason::SignalNet;
  std::string other_ic;               // NearerAnotherIc: that IC
  double other_mm = 0, own_mm = 0;    // NearerAnotherIc: to its pin and to this IC's
};

// A capacitor asked for that the plan does not move.
enum class DecouplingSkipReason { UnknownFootprint, OtherSide, NoSharedPowerNet, NoFreeSpot };
struct DecouplingSkip {
  std::string ref;
  DecouplingSkipReason reason = DecouplingSkipReason::UnknownFootprint;
  std::string cap_side;   // OtherSide: the cap's copper side
  std::string pin, side;  // NoFreeSpot: the IC pin and box side it was tried beside
};

struct DecouplingPlacement {
  std::string ref, net, pin, side, power_pad;  // power_pad: "C1.2"
  double x = 0, y = 0, rotation = 0;
  double pad_to_pin_mm = 0, slid_mm = 0;
  double from_x = 0, from_y = 0, from_rotation = 0;  // where it stands now
};

struct DecouplingPlan {
  std::string ic, ic_side;
  std::vector<std::string> power_nets;  // sorted
  // The caps the plan tried, in order; empty when none was named and none chosen.
  std::vector<std::string> caps;
  std::vector<DecouplingPlacement> placements;
  std::vector<DecouplingSkip> skipped;
  std::vector<DecouplingLeftOut> left_out;
  bool leave_fanout = true;
  std::size_t fanout_pieces = 0;
  double gap = 0;
  // The footprint move check of the placements; not run when nothing was placed.
  bool checked = false;
  std::shared_ptr<const nlohmann::json> checks;  // its report when it passed
  std::optional<CoreError> refusal;              // its refusal
};
// The plan of the IC's decoupling capacitors and the move check of that
// batch. Never edits the board.
Result<DecouplingPlan> plan_decoupling(const Pcb& pcb, const DecouplingRequest& request);

}  // namespace kcore
