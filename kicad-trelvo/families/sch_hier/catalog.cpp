// Catalogue records of the sch_hier family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kSchCreateShape{.rewriteArgs = std_shape::sch_create_args};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kSchCreateRenames[] = {{"widthMm", "width"}, {"heightMm", "height"}};
constexpr ArgRename kSchPageRenames[] = {{"widthMm", "width"}, {"heightMm", "height"}};
// sheetSymbol first: the sheet argument was taken for the file already.
constexpr ArgRename kSchSheetPinsRenames[] = {{"sheetSymbol", "sheet"}, {"kind", "shape"}};
constexpr ArgRename kSchTracePointRenames[] = {{"toleranceMm", "tolerance"}};
constexpr ArgRename kSchFixConnectivityRenames[] = {{"toleranceMm", "tolerance"}};

constexpr std::string_view kReloadPitfall =
    "the edit is on disk: an open Schematic Editor does not see it until reloaded (kicad_close, then "
    "kicad_open_schematic); saving from the stale editor overwrites the edit";

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSchHierSlice[] = {
    {.name = "kicad_sch_create",
     .summary = "Create a blank KiCad 10 schematic (.kicad_sch) with a paper size and title block; optionally add it to an existing project as a hierarchical sheet of the root, or make it the root of a new project.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"paper\"?: \"A4\"|\"A3\"|...|\"USLetter\"|\"custom\", \"portrait\"?: bool, \"width\"?: mm, \"height\"?: mm, \"title\"?, \"date\"?, \"rev\"?, \"company\"?, \"comments\"?: [\"line 1\", ...], \"projectPath\"?: \"C:/.../p.kicad_pro\", \"sheetName\"?: \"Power\", \"at\"?: [x, y], \"createProject\"?: bool, \"dryRun\"?: bool}",
     .example = "kicad_sch_create {\"filePath\":\"C:/Users/tovi/proj/power.kicad_sch\",\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\",\"sheetName\":\"Power\",\"title\":\"Power\"}",
     .hint = "Without projectPath the file stands alone (createProject:true also writes <stem>.kicad_pro beside it, making it a project root). With projectPath the new file is linked from the project's root sheet as a hierarchical sheet (sheetName, at) and gets the next page number; when filePath IS the project's root (same stem as the .kicad_pro) it is simply created. Never overwrites: an existing file is refused.",
     .related = {"kicad_sch_page", "kicad_sch_sheet", "kicad_sch_hierarchy", "kicad_sch_place_symbol"},
     .pitfalls = {"The file is written in KiCad 10 format (version 20260306); KiCad 9 and older cannot open it.",
                  "A sheet added to the root has no pins yet: add hierarchical labels inside, then kicad_sch_sheet_pins {import:true}.",
                  kReloadPitfall},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchCreateRenames,
     .shape = &kSchCreateShape,
     .run = serve<verbs_sch_hier_create::sch_create>},
    {.name = "kicad_sch_page",
     .summary = "Read or set a schematic's page: paper size (A5 to A0, A to E, USLetter, USLegal, USLedger, custom mm), orientation and title block (title, date, rev, company, comments 1 to 9).",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"paper\"?: \"A3\", \"portrait\"?: bool | \"orientation\"?: \"portrait\"|\"landscape\", \"width\"?: mm, \"height\"?: mm, \"title\"?, \"date\"?, \"rev\"?, \"company\"?, \"comments\"?: {\"1\": \"...\"} | [\"...\"], \"dryRun\"?: bool}",
     .example = "kicad_sch_page {\"filePath\":\"C:/Users/tovi/proj/board.kicad_sch\",\"paper\":\"A3\",\"title\":\"Main board\",\"rev\":\"B\"}",
     .hint = "With no change arguments it only reports the current page (paper, size in mm, title block). An empty string removes a title block field. custom paper takes width and height in mm. Each sheet of a hierarchy has its own page settings.",
     .related = {"kicad_sch_create", "kicad_render_schematic"},
     .pitfalls = {"Shrinking the paper does not move anything: items outside the new frame stay where they are (kicad_render_schematic shows it).",
                  kReloadPitfall},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchPageRenames,
     .run = serve_object<verbs_sch_hier::sch_page>},
    {.name = "kicad_sch_sheet",
     .summary = "Hierarchical sheets on a page: add (creates the child file when missing and links it), edit (name, file, size, position), move, delete (the child file is kept), duplicate (a new child file with fresh uuids and free references).",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../parent.kicad_sch\", \"action\": \"add\"|\"edit\"|\"move\"|\"delete\"|\"duplicate\", \"sheet\"?: \"Power\" | uuid, \"name\"?: \"Power\", \"file\"?: \"power.kicad_sch\", \"at\"?: [x, y], \"size\"?: [w, h], \"newName\"?, \"to\"?: [x, y], \"by\"?: [dx, dy], \"importPins\"?: bool, \"projectPath\"?: \"C:/.../p.kicad_pro\", \"dryRun\"?: bool}",
     .example = "kicad_sch_sheet {\"filePath\":\"C:/Users/tovi/proj/proj.kicad_sch\",\"action\":\"add\",\"name\":\"Power\",\"file\":\"power.kicad_sch\",\"at\":[50.8,38.1],\"size\":[30.48,20.32]}",
     .hint = "file is relative to the parent sheet's folder (eeschema's convention). add without at places the sheet right of the existing ones; importPins:true adds a pin per hierarchical label already in an existing child. duplicate copies the child file to <stem>_copy.kicad_sch (or file), copies the pins, and renumbers the copy's parts so no reference repeats. Pages continue after the highest page in the design; kicad_sch_hierarchy {renumber:true} tidies them.",
     .related = {"kicad_sch_sheet_pins", "kicad_sch_hierarchy", "kicad_sch_create", "kicad_sch_check"},
     .pitfalls = {"move and edit at do not drag wires: wires that ended on the sheet pins dangle afterwards (kicad_sch_check finds them).",
                  "delete keeps the child file on disk and in other sheets that use it; delete the file yourself if nothing else needs it.",
                  "A sheet reused in several places is one file: editing the child changes every use.",
                  kReloadPitfall},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<verbs_sch_hier::sch_sheet>},
    {.name = "kicad_sch_hierarchy",
     .summary = "The sheet tree of a design, recursively: each sheet's name, file, uuid, instance path, page, position, size and pins; renumber:true reassigns page numbers depth-first (root 1).",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../root.kicad_sch\" | \"projectPath\": \"C:/.../p.kicad_pro\", \"renumber\"?: bool, \"dryRun\"?: bool}",
     .example = "kicad_sch_hierarchy {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\",\"renumber\":true}",
     .hint = "Pass the root sheet (or the project). problems lists sheets whose file is missing, unreadable or recursive; duplicatePages lists page numbers used twice. renumber writes only when a number changes (dryRun shows the plan).",
     .related = {"kicad_sch_sheet", "kicad_sch_sheet_pins", "kicad_design_review"},
     .pitfalls = {"A sheet file used by two sheet symbols appears twice in the tree (one instance each) but is one file.",
                  "renumber rewrites page numbers in the parent files' sheet symbols, not in the children.",
                  kReloadPitfall},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .run = serve_object<verbs_sch_hier::sch_hierarchy>},
    {.name = "kicad_sch_sheet_pins",
     .summary = "A sheet's pins: list, add, edit (rename, shape, move along an edge), delete; import:true adds a pin for every hierarchical label in the child not yet on the sheet; validate:true reports labels without pins, pins without labels and shape mismatches.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../parent.kicad_sch\", \"sheet\"?: \"Power\" | uuid, \"action\"?: \"list\"|\"add\"|\"edit\"|\"delete\", \"name\"?: \"VIN\", \"shape\"?: \"input\"|\"output\"|\"bidirectional\"|\"tri_state\"|\"passive\", \"side\"?: \"left\"|\"right\"|\"top\"|\"bottom\", \"at\"?: [x, y], \"newName\"?, \"import\"?: bool, \"validate\"?: bool, \"dryRun\"?: bool}",
     .example = "kicad_sch_sheet_pins {\"filePath\":\"C:/Users/tovi/proj/proj.kicad_sch\",\"sheet\":\"Power\",\"import\":true}",
     .hint = "Inputs go on the left edge and outputs on the right by default, in the first free 2.54 mm slot; at snaps onto the nearest edge point. validate without sheet checks every sheet on the page. A pin connects to the child's hierarchical label of the same name; wire the pin's point (at in the reply) on the parent side.",
     .related = {"kicad_sch_sheet", "kicad_sch_label", "kicad_sch_wire", "kicad_sch_hierarchy"},
     .pitfalls = {"Renaming a pin does not rename the label inside the child; validate afterwards.",
                  "A pin whose wire is deleted or moved leaves the wire dangling.",
                  kReloadPitfall},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchSheetPinsRenames,
     .run = serve_object<verbs_sch_hier::sch_sheet_pins>},
    {.name = "kicad_sch_trace_point",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchTracePointRenames},
    {.name = "kicad_sch_check",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_sch_fix_connectivity",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchFixConnectivityRenames},
    {.name = "kicad_render_schematic",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardSheet},
    {.name = "kicad_design_review",
     .risk = "read",
     .timeoutSeconds = 150,
     .mechanism = Mechanism::File},
    {.name = "kicad_doc_params",
     .summary = "Read or set a sheet's document parameters: KiCad's title block (Title, Revision, Date, Company, Comment1 to Comment9).",
     .risk = "write",
     .input = "{\"sheet\": \"C:/.../x.kicad_sch\" (or filePath), \"set\"?: {\"Title\": \"Main board\", \"Revision\": \"B\", \"Comment1\": \"...\"}, \"save\"?: true, \"dryRun\"?: bool, \"allowOpen\"?: bool}",
     .example = "kicad_doc_params {\"sheet\":\"C:/Users/tovi/proj/board.kicad_sch\",\"set\":{\"Title\":\"Main board\",\"Revision\":\"B\"}}",
     .hint = "Without set it only reads. Names match case-insensitively; CompanyName and Rev are taken too. KiCad's title block has no slot for other names (DocumentNumber, DrawnBy...): they become text variables of the project file named after the root sheet (shown as ${Name}); with no project file they are listed in notStored and nothing is written for them.",
     .related = {"kicad_sch_page", "kicad_sheet_params"},
     .pitfalls = {"the edit is on disk: an open Schematic Editor does not see it until reloaded",
                  "While KiCad has the project open, text variables are refused (project_open): its next save would overwrite them. allowOpen:true writes anyway."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .run = serve_object<verbs_sch_hier::doc_params>},
    {.name = "kicad_sheet_params",
     .summary = "Write parameters onto PLACED parts on the schematic sheets (the BOM write-back: MPN, Manufacturer, Mouser/DigiKey/LCSC numbers, anything): every unit of each designator, on whichever sheet of the project holds it. A missing parameter is added hidden.",
     .risk = "write",
     .input = "{\"designators\": [\"R1\", \"R2\"] | \"R1,R2\", \"params\": {\"MPN\": \"...\"} | \"MPN=...;LCSC=C123\", \"projectPath\": \"C:/.../p.kicad_pro\" | \"sheet\": \"C:/.../x.kicad_sch\", \"save\"?: true, \"dryRun\"?: bool}",
     .example = "kicad_sheet_params {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\",\"designators\":[\"R1\",\"R2\"],\"params\":{\"MPN\":\"RC0603FR-0710KL\",\"LCSC\":\"C98220\"}}",
     .hint = "Each touched sheet is written once (a .bak beside it), all of them or none. notFound lists designators no sheet holds. The board picks the fields up with kicad_update_pcb_from_schematic.",
     .related = {"kicad_part_parameters", "kicad_sch_set_property", "kicad_update_pcb_from_schematic"},
     .pitfalls = {"the edit is on disk: an open Schematic Editor does not see it until reloaded",
                  "Reference is not set here: rename a part with kicad_sch_set_property",
                  "A sheet used several times shares its fields between its uses: sharedWith names the other designators that change with it."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = serve_object<verbs_sch_hier::sheet_params>},
    {.name = "kicad_sch_zoom",
     .risk = "read",
     .timeoutSeconds = 240,
     .mechanism = Mechanism::File},
    {.name = "kicad_variants",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_part_parameters",
     .summary = "The parameter (field) names a project's placed parts carry, with how many parts carry each; or, with name, that parameter's value on every part. Read only.",
     .risk = "read",
     .input = "{\"projectPath\": \"C:/.../p.kicad_pro\" | \"sheet\": \"C:/.../x.kicad_sch\", \"name\"?: \"MPN\"}",
     .example = "kicad_part_parameters {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\",\"name\":\"LCSC\"}",
     .hint = "Parts are counted once per designator (all units of a part are one part). With name, missing lists the parts that do not carry it, the gap list for a BOM write-back with kicad_sheet_params.",
     .related = {"kicad_sheet_params", "kicad_sch_components", "kicad_bom"},
     .pitfalls = {"power symbols (#PWR..) and flags (#FLG..) are left out"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<verbs_sch_hier::part_parameters>},
    {.name = "kicad_place_on_sch",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> sch_hier_catalogue() { return kSchHierSlice; }

}  // namespace trelvo
