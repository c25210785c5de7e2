#pragma once
// Checked footprint moves shared by the live and the file road: the plan of
// up to 256 moves with its lock, side, courtyard and outline checks, the
// report of it, and the box a footprint covers at a pose.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/placement/boxes.h"

namespace kcore {

inline constexpr std::size_t kMaxMoves = 256;

// One requested move.
struct MoveTarget {
  std::string ref;
  double x = 0, y = 0;
  std::optional<double> rotation;   // none: keep the current rotation
  std::optional<std::string> side;  // "F.Cu" / "B.Cu"; none: keep the side
  // The move's first refusal of its x, y, rotation or side: reported only once
  // its reference is resolved, so an unknown or locked footprint is named first.
  std::optional<CoreError> invalid;
};

struct MoveRequest {
  std::vector<MoveTarget> moves;
  bool allowOverlap = false, allowOutside = false, allowLocked = false;
};

struct MovePose {
  double x = 0, y = 0, rotation = 0;
};

// One move of a live plan (placement plans of their own have their own type).
struct LiveMovePlan {
  std::string ref, uuid;
  std::string side, targetSide;
  MovePose before, target;
  std::string courtyardSource;
  PlaceBox courtyardBefore, courtyardAfter;
  bool flipped = false;
  std::size_t footprintIndex = 0;  // in the board's footprints
};

struct MovePlan {
  std::vector<LiveMovePlan> moves;
  std::shared_ptr<const nlohmann::json> checks;
  std::string undoLabel;
};

// "missing_ref" for a move without a reference.
CoreError missing_move_ref();

// "side_change_not_supported" for a move to the other side.
CoreError refuse_side_change(const std::string& ref, const std::string& side, const std::string& target);

// The Undo label of a batch: "Zelk: place " and the references in reference order.
std::string move_undo_label(std::vector<std::string> refs);

// The plan, or the first refusal (mutated false).
Result<MovePlan> move_footprints_checked(const Pcb& pcb, const MoveRequest& request);

// As above for a request the arguments may not have made: its refusal stands
// where the plan would have.
Result<MovePlan> move_footprints_checked(const Pcb& pcb, const Result<MoveRequest>& request);

nlohmann::json move_report(const MovePlan& plan);

}  // namespace kcore
