// Catalogue records of the pcb_sync family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPcbSyncSlice[] = {
    {.name = "kicad_update_pcb_from_schematic",
     .summary = "Update the board from its schematic, as KiCad's Update PCB from Schematic does: add missing footprints, fix values, footprints, pad nets and symbol links, on the closed board file.",
     .risk = "write",
     .input = "{filePath|boardPath (.kicad_pcb) | projectPath, netlistPath?, schematicPath?, apply?:false, execute?:false, deleteExtra?:false, allowRemovals?:false, keepBoardOnly?:false, updateFootprints?:true}",
     .example = "kicad_update_pcb_from_schematic {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Without apply or execute it is a dry run: plan and changeOrder list what would change (missing and extra footprints, values, footprints, pad nets, relinks). apply:true writes the board with a backup; footprints no symbol asks for are marked, not deleted, unless deleteExtra:true.",
     .related = {"kicad_netlist", "kicad_placement_state", "kicad_run_drc"},
     .pitfalls = {"The board file must be closed: an open board is refused, since KiCad would overwrite the file.",
                   "New footprints land in a row beside the board: place them with kicad_move_footprint."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> pcb_sync_catalogue() { return kPcbSyncSlice; }

}  // namespace trelvo
