#pragma once
// Board verbs with roads of their own (neither the generic live-or-file edit
// nor a live-only call): aligning footprints and cross-probing.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// kicad_align_footprints: live as one Undo step; a closed file only plans
// (live_required, or the checked plan with dryRun).
nlohmann::json align_footprints(const nlohmann::json& args);

// kicad_cross_probe: the footprints linked to a schematic symbol, and back.
nlohmann::json cross_probe(const nlohmann::json& args);

}  // namespace trelvo
