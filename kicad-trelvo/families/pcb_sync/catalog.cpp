// Catalogue records of the pcb_sync family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/pcb_sync/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kUpdatePcbFromSchematicArgs[] = {
    takes::path("filePath", "boardPath"), takes::path("netlistPath"), takes::path("schematicPath"),
    takes::path("projectPath"), takes::flag("apply"), takes::flag("execute"), takes::flag("updateFootprints"),
    takes::flag("deleteExtra"), takes::flag("allowRemovals"), takes::flag("keepBoardOnly"), takes::flag("dryRun")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kPcbSyncSlice[] = {
    {.name = "kicad_update_pcb_from_schematic",
     .summary = "Compare the schematic's netlist with the board (missing, extra and changed footprints, changed values and fields, pad net changes) and, on a closed board file, apply it: add missing footprints from the libraries in a row below the board, update values, fields and links, assign pad nets, mark extras.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_pcb\", \"netlistPath\"?: \"C:/.../x.net\" | \"schematicPath\"?: \"C:/.../x.kicad_sch\" | \"projectPath\"?, \"apply\" | \"execute\"?: false, \"updateFootprints\"?: true, \"deleteExtra\" | \"allowRemovals\"?: false, \"keepBoardOnly\"?: false, \"dryRun\"?: false}; projectPath alone names the board beside it; dryRun:true plans even with apply or execute",
     .example = "kicad_update_pcb_from_schematic {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "The standard's reply is here too: preview {addParts, removeParts, sheetParts, boardParts}, changeOrder, executed, afterExecute, board, dialogs, steps; execute:true refuses while removeParts is not empty unless allowRemovals:true. Plan by default (dryRun): missingFootprints, extraFootprints (boardOnlyFootprints are left alone), changedValues, changedFootprints, changedFields (the symbol fields, MPN and the like, that a footprint lacks or holds otherwise: KiCad's footprint_symbol_field_mismatch), padNetChanges, relinks, inSync. The netlist comes from netlistPath (a KiCad XML netlist: File > Export > Netlist) or kicad-cli on the schematic beside the board. apply:true needs the board CLOSED: new parts land in a row 5 mm below the outline (place them next), replaced footprints keep their pose, uuid and link, every pad net is set, each symbol field is written onto its footprint (a new one hidden on the Fab layer), extras get an Zelk_NotInSchematic property (deleteExtra:true removes them). The file is replaced atomically with a .zelk-bak; done[] says what landed and notApplied[] what could not (a footprint not in any fp-lib-table): a partial update names each part left out in its _hint, output and notAppliedRefs, and each library to register in librariesToRegister. Symbols the schematic keeps off the board (on_board no, Exclude from board) are left out of the compare and the update, as KiCad does, and named in plan.excludedFromBoard and _note.",
     .related = {"kicad_netlist", "kicad_extract_netlist", "kicad_placement_state", "kicad_move_footprint", "kicad_run_drc"},
     .pitfalls = {edit_road_pitfall::kOlderBoardFields,
                  "Footprints are matched by reference, then linked by symbol uuid: annotate the schematic before syncing.",
                  "A footprint linked to any placed unit of a multi-unit symbol (a split resistor pack) is linked: only a footprint linked to no unit is relinked, to the first.",
                  "A footprint on the board whose symbol is kept off the board (on_board no) counts as extra, as in KiCad's parity check; DNP parts stay on the board.",
                  "Live apply is refused (board_open) while KiCad has the board open: use KiCad's Tools > Update PCB from Schematic (F8) there, or save and close the board and apply here.",
                  "A replaced footprint's old tracks stay where they were; DRC shows the ones that no longer reach a pad.",
                  "Back-side footprints are not replaced (they would need a flip); they appear in notApplied.",
                  "Two board footprints with one schematic reference refuse apply (duplicate_references): renumber one first. "
                  "updateFootprints:false leaves library ids out of the plan and the update (different library nicknames then do not count)."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File,
     .args = kUpdatePcbFromSchematicArgs,
     .run = serve_object<verbs_pcb_sync::update_pcb_from_schematic>},
};

}  // namespace

std::span<const VerbSpec> pcb_sync_catalogue() { return kPcbSyncSlice; }

}  // namespace trelvo
