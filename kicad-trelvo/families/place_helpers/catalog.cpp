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

// The arguments each verb takes (the road hands its handler these alone).
// The board the placement tools read: live when the editor serves it, unless source is "file".
constexpr ArgDecl kPlaceBoardArgs[] = {takes::path("filePath", "boardPath", kFirstText), takes::text("source"), takes::text("socketPath"),
                                       takes::number("ipcTimeoutMs")};
constexpr auto kCheckClearanceArgs = arg_list(kPlaceBoardArgs, {
    takes::text("mode"), takes::number("threshold"), takes::number("maxPairs"), takes::list("refs"),
    takes::flag("includeSameNet")});
constexpr auto kScorePlacementArgs = arg_list(kPlaceBoardArgs, {
    takes::number("connectorEdgeMm"), takes::number("decouplingMm")});
constexpr auto kPlaceDecouplingArgs = arg_list(kPlaceBoardArgs, {
    takes::text("ic", "ref", kRequired), takes::list("caps"), takes::number("gap"), takes::flag("leaveFanout"),
    takes::flag("dryRun"), takes::text("expectedRevision"), takes::flag("save"), takes::flag("allowLocked")});
constexpr auto kPlanFanoutArgs = arg_list(shared_args::kBoardSource, {
    takes::text("frame"), takes::text("ref", {}, kRequired), takes::number("pitch"), takes::number("viaSize"),
    takes::number("viaDrill"), takes::number("width"), takes::number("clearance"), takes::text("style"),
    takes::text("escapeLayer"), takes::number("stubMm"), takes::flag("viaPerimeter"), takes::flag("includeRouted"),
    takes::any("surfaceOuterRing")});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPlaceHelpersSlice[] = {
    {.name = "kicad_check_clearance",
     .summary = "Measure the gaps between footprints, courtyard to courtyard or pad copper to pad copper, and list the pairs closer than a threshold.",
     .risk = "read",
     .input = "{filePath|boardPath, source?:\"file\", socketPath?, mode?:\"courtyard\"|\"pads\", threshold?|thresholdMm? (mm; 0.25, pads 0.2), maxPairs?:200, refs?:[refs], includeSameNet?:false}",
     .example = "kicad_check_clearance {\"filePath\":\"C:/p/b.kicad_pcb\",\"mode\":\"pads\",\"threshold\":0.2,\"refs\":[\"U1\",\"C3\"]}",
     .hint = "Live from the PCB editor when it serves the board, else from the file (source and live say which); nothing is written. pairs lists each close pair with its gap, nearest first.",
     .related = {"kicad_placement_validate", "kicad_score_placement", "kicad_placement_state"},
     .pitfalls = {"mode is exactly \"courtyard\" or \"pads\"; any other text is an error.",
                   "Pad pairs on the same net are left out unless includeSameNet:true."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kCheckClearanceArgs,
     .traits = kStandardNamed,
     .renames = kCheckClearanceRenames,
     .run = serve<verbs_place_helpers_file::check_clearance_verb>},
    {.name = "kicad_score_placement",
     .summary = "Score the placement from 0 to 100 with named deductions (overlaps, parts off the board, connectors away from the edge, far decoupling, ratsnest length).",
     .risk = "read",
     .input = "{filePath|boardPath, source?:\"file\", socketPath?, connectorEdgeMm?, decouplingMm?}",
     .example = "kicad_score_placement {\"filePath\":\"C:/p/b.kicad_pcb\",\"decouplingMm\":3}",
     .hint = "Live from the PCB editor when it serves the board, else from the file (source and live say which); nothing is written. Each deduction names the parts it is about: fix the largest first and score again.",
     .related = {"kicad_check_clearance", "kicad_place_decoupling", "kicad_move_footprint"},
     .pitfalls = {"A score is a heuristic, not a check: run kicad_placement_validate before routing."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kScorePlacementArgs,
     .run = serve<verbs_place_helpers_file::score_placement_verb>},
    {.name = "kicad_place_decoupling",
     .summary = "Plan decoupling-capacitor positions beside an IC's power pins, and optionally apply them live as one Undo step.",
     .risk = "write",
     .input = "{filePath|boardPath, source?:\"file\", socketPath?, ic|ref, caps?:[refs], gap?|gapMm?, leaveFanout?:true, dryRun?:true, expectedRevision? (to apply), save?, ipcTimeoutMs?, allowLocked?}",
     .example = "kicad_place_decoupling {\"filePath\":\"C:/p/b.kicad_pcb\",\"ic\":\"U1\",\"caps\":[\"C1\",\"C2\"],\"dryRun\":true}",
     .hint = "Plan only (dryRun is the default). Apply with dryRun:false and expectedRevision from kicad_placement_state, or send moveArgs to kicad_move_footprint yourself (it checks courtyards and the outline again).",
     .related = {"kicad_move_footprint", "kicad_placement_state", "kicad_score_placement"},
     .pitfalls = {"Only dryRun:false applies (the text \"false\" still plans).",
                   "Applying is live only (live_required on a closed file) and needs expectedRevision (revision_required).",
                   "A plan whose validation fails is not applied (plan_invalid): read validation and skipped."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kPlaceDecouplingArgs,
     .traits = kStandardNamed,
     .renames = kPlaceDecouplingRenames,
     .run = serve<verbs_place_helpers_file::place_decoupling_verb>},
    {.name = "kicad_plan_fanout",
     .summary = "Plan the fanout of a BGA or QFN/QFP: a via and stub per pad (dogbone or via-in-pad) that keeps clear of holes, as kicad_add_via and kicad_add_track calls.",
     .risk = "read",
     .input = "{filePath, source?, ref, pitchMm?|pitch?, viaMm?|viaSize?, viaDrillMm?|viaDrill?, widthMm?|width?, clearanceMm?|clearance?, style?:\"auto\"|\"dogbone\"|\"via-in-pad\", escapeLayer?, stubMm?:0.4, viaPerimeter?, includeRouted?, surfaceOuterRing?, frame?:\"standard\"|\"kicad\"}",
     .example = "kicad_plan_fanout {\"filePath\":\"C:/p/b.kicad_pcb\",\"ref\":\"U3\",\"style\":\"dogbone\",\"viaMm\":0.45,\"viaDrillMm\":0.2}",
     .hint = "A plan only: calls lists the kicad_add_via / kicad_add_track calls (with filePath, frame and expectedRevision filled in) that build it. Sizes default from the pitch and the project's net class; conflicts and warnings name what would not fit. Standard frame (y up) unless frame:\"kicad\".",
     .related = {"kicad_add_via", "kicad_add_track", "kicad_routing_state"},
     .pitfalls = {"ref must be a BGA or a QFN/QFP/SOIC on this board: kicad_list_designators lists them.",
                   "viaDrillMm must be smaller than viaMm."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kPlanFanoutArgs,
     .traits = kStandardNamed,
     .renames = kPlanFanoutRenames,
     .frame = Frame::Standard,
     .run = serve<verbs_place_helpers_file::plan_fanout_verb>},
};

}  // namespace

std::span<const VerbSpec> place_helpers_catalogue() { return kPlaceHelpersSlice; }

}  // namespace trelvo
