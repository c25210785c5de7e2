#pragma once
// Aligning and distributing footprints: the target anchor of each chosen
// footprint, computed from the placement view's boxes (or the anchors
// themselves). A plan only; the move is the checked move's.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

// The verb's arguments as read; a field that holds an error is reported
// where the plan meets it, so refusals come in a fixed order.
struct AlignRequest {
  Result<std::vector<std::string>> refs = std::vector<std::string>{};
  std::optional<std::string> mode;  // none when it was no text
  bool byAnchor = false;            // by:"anchor"; else the boxes
  Result<std::optional<double>> to = std::optional<double>{};
  Result<std::optional<double>> gap = std::optional<double>{};
};

struct AlignTarget {
  std::string ref;  // as the board writes it
  double x = 0, y = 0;
};

struct AlignPlan {
  std::string mode;
  std::string by;  // "anchor" or "courtyard"
  std::vector<AlignTarget> targets;
  std::size_t moving = 0;  // targets more than 1e-6 mm away from the anchor
};

// Refusals carry mutated false: "invalid_refs", "missing_arg",
// "unknown_footprint", "invalid_args", and those of the fields.
Result<AlignPlan> align_targets(const Pcb& pcb, const AlignRequest& request);

// {mode, by, targets:[{ref, x, y}], moving}
nlohmann::json align_plan_json(const AlignPlan& plan);

}  // namespace kcore
