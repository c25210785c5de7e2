// Catalogue records of the placement family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/placement/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kPlacementStateArgs[] = {
    takes::path("filePath", "boardPath", kFirstText | kRequired), takes::text("socketPath"),
    takes::number("ipcTimeoutMs"), takes::text("expectedRevision"), takes::flag("detail")};
constexpr ArgDecl kMoveFootprintArgs[] = {
    takes::path("filePath", {}, kRequired), takes::text("socketPath"), takes::text("expectedRevision"),
    takes::text("ref"), takes::number("x"), takes::number("y"), takes::number("rotation"), takes::text("side"),
    takes::list("refs"), takes::flag("dryRun"), takes::flag("allowOverlap"), takes::flag("allowOutside"),
    takes::flag("allowLocked"), takes::flag("save"), takes::text("frame"), takes::number("ipcTimeoutMs")};
constexpr ArgDecl kPlacementValidateArgs[] = {
    takes::path("filePath", "boardPath", kFirstText | kRequired), takes::text("socketPath"),
    takes::number("ipcTimeoutMs")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPlacementSlice[] = {
    {.name = "kicad_placement_state",
     .summary = "Read the board's placement: every footprint's pose, side, lock and courtyard box, the outline, the nets between parts and the ratsnest length, with the revision to move against.",
     .risk = "read",
     .input = "{filePath|boardPath (.kicad_pcb), socketPath?, ipcTimeoutMs?, expectedRevision? (only marks stale), detail?:false}",
     .example = "kicad_placement_state {\"filePath\":\"C:/p/b.kicad_pcb\",\"detail\":true}",
     .hint = "Live when the PCB editor serves the board on the IPC API, else from the closed file (source says which). Use its revision as expectedRevision in kicad_move_footprint. Coordinates are mm, +y down; courtyard boxes are board-frame and per side. Cluster by nets[].refs and watch ratsnest.totalMm fall; kicad_placement_validate is the check.",
     .related = {"kicad_move_footprint", "kicad_placement_validate", "kicad_routing_state"},
     .pitfalls = {"A file read does not see unsaved edits in an open editor.",
                   "uuid is the footprint's id as KiCad reads it: its (uuid …), else the (tstamp …) of boards saved by KiCad 5 to 7 (a short KiCad 5 timestamp as KiCad's 00000000-0000-0000-0000-0000XXXXXXXX); KiCad 5 (module …) lists are footprints too.",
                   "The file's revision works for a kicad_move_footprint dryRun only; a real move needs the live revision."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kPlacementStateArgs,
     .traits = kPassiveReader,
     .run = serve<verbs_placement_file::placement_state>},
    {.name = "kicad_move_footprint",
     .summary = "Move and turn one footprint or a batch of up to 256 as ONE native Undo step, after the revision gate and the placement checks (courtyard collisions, board outline, locks, side).",
     .risk = "write",
     .input = "{filePath, expectedRevision, ref+x+y+rotation?+side? | refs:[{ref,x,y,rotation?,side?}] (1..256), dryRun?:false, allowOverlap?:false, allowOutside?:false, allowLocked?:false, save?:false, socketPath?, ipcTimeoutMs?, frame?:\"kicad\"|\"standard\"}",
     .example = "kicad_move_footprint {\"filePath\":\"C:/p/b.kicad_pcb\",\"refs\":[{\"ref\":\"R1\",\"x\":120,\"y\":85,\"rotation\":90}],\"dryRun\":true}",
     .hint = "Live only for a real move, one native Undo step, every moved footprint read back and verified. dryRun:true checks the same against the live board, or against the closed file when no editor serves it. mm within 2000 mm of the origin (rotation degrees within 2000; a refusal's supportedRange names the range and unit), KiCad's frame (+y down) unless frame:\"standard\". Unknown arguments are refused with the allowed keys.",
     .related = {"kicad_placement_state", "kicad_placement_validate", "kicad_align_footprints", "kicad_flip_footprint"},
     .pitfalls = {"expectedRevision is required for a real move: a stale one is refused (stale_board) and nothing moves.",
                   "side may not differ from the footprint's side: a flip is kicad_flip_footprint.",
                   "Courtyard overlaps, parts outside the outline and locked parts are refused unless allowOverlap, allowOutside or allowLocked.",
                   "Never replay a timed-out move (mutation_outcome_unknown): read the board first.",
                   "save:true has KiCad save the board in its own format: a file of an older format is rewritten, and formatUpgraded with _formatNote says so and names the releases that can no longer open it."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kMoveFootprintArgs,
     .traits = kTakesFrame | kJudgesItsArgs,
     .run = serve<verbs_placement_file::move_footprint>},
    {.name = "kicad_placement_validate",
     .summary = "Check the placement: courtyard overlaps, parts outside the board outline, and KiCad's own DRC placement verdict on a snapshot.",
     .risk = "read",
     .input = "{filePath|boardPath (.kicad_pcb), socketPath?, ipcTimeoutMs?}",
     .example = "kicad_placement_validate {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Live when the PCB editor serves the board on the IPC API, else from the closed file (source says which). placed requires zero courtyard overlaps and nothing outside the outline; drc.placementViolations is KiCad's verdict. Nothing changes.",
     .related = {"kicad_placement_state", "kicad_move_footprint", "kicad_check_clearance"},
     .pitfalls = {"Parts without a courtyard are checked by their pads only.",
                   "drc.available false means kicad-cli could not run DRC; the courtyard check still stands."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kPlacementValidateArgs,
     .run = serve<verbs_placement_file::placement_validate>},
};

}  // namespace

std::span<const VerbSpec> placement_catalogue() { return kPlacementSlice; }

}  // namespace trelvo
