#pragma once
// Aligning and distributing footprints: the target anchor of each chosen
// footprint, computed from the placement view's boxes (or the anchors
// themselves). A plan only; the move is the checked move's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

struct AlignRequest {
  std::vector<std::string> refs;
  std::optional<std::string> mode;  // none when it was no text
  bool byAnchor = false;            // by:"anchor"; else the boxes
  std::optional<double> to, gap;
  // The first unusable line, mode or gap as read: answered once every
  // reference is found on the board, so an unknown footprint is named first.
  std::optional<CoreError> refusal;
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

// Before the board: two references or more ("invalid_refs") and a mode
// ("missing_arg").
Status check_align_choice(const AlignRequest& request);
// A mode this plan knows ("invalid_args"), three references to distribute
// ("invalid_refs").
Status check_align_mode(const AlignRequest& request);
// distributeX or distributeY: the modes that spread the parts (and read a gap).
bool align_distributes(std::string_view mode);

// Refusals carry mutated false: those of the choice, "unknown_footprint",
// then the request's own refusal and those of the mode.
Result<AlignPlan> align_targets(const Pcb& pcb, const AlignRequest& request);

// {mode, by, targets:[{ref, x, y}], moving}
nlohmann::json align_plan_json(const AlignPlan& plan);

}  // namespace kcore
