// Catalogue records of the place_helpers family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/place_helpers/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The standard's argument names each verb takes under its own.
constexpr ArgRename kCheckClearanceRenames[] = {{"thresholdMm", "threshold"}};
constexpr ArgRename kPlaceDecouplingRenames[] = {{"gapMm", "gap"}};
constexpr ArgRename kPlanFanoutRenames[] = {{"viaMm", "viaSize"}, {"viaDrillMm", "viaDrill"}, {"widthMm", "width"}, {"clearanceMm", "clearance"}, {"pitchMm", "pitch"}};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPlaceHelpersSlice[] = {
    {.name = "kicad_check_clearance",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .traits = kStandardNamed,
     .renames = kCheckClearanceRenames,
     .run = serve<verbs_place_helpers_file::check_clearance_verb>},
    {.name = "kicad_score_placement",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .run = serve<verbs_place_helpers_file::score_placement_verb>},
    {.name = "kicad_place_decoupling",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .traits = kStandardNamed,
     .renames = kPlaceDecouplingRenames,
     .run = serve<verbs_place_helpers_file::place_decoupling_verb>},
    {.name = "kicad_plan_fanout",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .traits = kStandardNamed,
     .renames = kPlanFanoutRenames,
     .frame = Frame::Standard,
     .run = serve<verbs_place_helpers_file::plan_fanout_verb>},
};

}  // namespace

std::span<const VerbSpec> place_helpers_catalogue() { return kPlaceHelpersSlice; }

}  // namespace trelvo
