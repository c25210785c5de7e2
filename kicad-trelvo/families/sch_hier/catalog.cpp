// Catalogue records of the sch_hier family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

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

// The arguments each verb takes (the road hands its handler these alone).
// Every sheet verb reads the sheet under one of three names, and the project beside it.
constexpr ArgDecl kSchHierSheetArgs[] = {takes::path("filePath", "schematicPath path"), takes::path("projectPath")};
constexpr auto kSchCreateArgs = arg_list(kSchHierSheetArgs, {
    takes::text("paper"), takes::number("width"), takes::number("height"), takes::flag("portrait"),
    takes::text("orientation"), takes::text("title"), takes::text("date"), takes::text("rev"), takes::text("company"),
    takes::any("comments"), takes::text("comment1"), takes::text("comment2"), takes::text("comment3"),
    takes::text("comment4"), takes::text("comment5"), takes::text("comment6"), takes::text("comment7"),
    takes::text("comment8"), takes::text("comment9"), takes::text("sheetName"), takes::any("at"),
    takes::flag("createProject"), takes::flag("dryRun")});
constexpr auto kSchPageArgs = arg_list(kSchHierSheetArgs, {
    takes::text("paper"), takes::number("width"), takes::number("height"), takes::flag("portrait"),
    takes::text("orientation"), takes::text("title"), takes::text("date"), takes::text("rev"), takes::text("company"),
    takes::any("comments"), takes::text("comment1"), takes::text("comment2"), takes::text("comment3"),
    takes::text("comment4"), takes::text("comment5"), takes::text("comment6"), takes::text("comment7"),
    takes::text("comment8"), takes::text("comment9"), takes::flag("dryRun")});
constexpr auto kSchSheetArgs = arg_list(kSchHierSheetArgs, {
    takes::text("action", {}, kRequired), takes::text("sheet", "uuid"), takes::text("name"), takes::text("file"),
    takes::any("at"), takes::any("size"), takes::text("newName"), takes::any("to"), takes::any("by"),
    takes::flag("importPins"), takes::flag("dryRun")});
constexpr auto kSchHierarchyArgs = arg_list(kSchHierSheetArgs, {takes::flag("renumber"), takes::flag("dryRun")});
constexpr auto kSchSheetPinsArgs = arg_list(kSchHierSheetArgs, {
    takes::text("sheet", "uuid"), takes::text("action"), takes::text("name", "pin"), takes::text("shape"),
    takes::text("side"), takes::any("at"), takes::text("newName"), takes::flag("import"), takes::flag("validate"),
    takes::flag("dryRun")});
constexpr auto kSchTracePointArgs = arg_list(kSchHierSheetArgs, {
    takes::any("at", {}, kRequired), takes::number("tolerance")});
constexpr auto kSchCheckArgs = arg_list(kSchHierSheetArgs, {
    takes::flag("overlaps"), takes::list("checks"), takes::flag("hierarchy")});
constexpr auto kSchFixConnectivityArgs = arg_list(kSchHierSheetArgs, {
    takes::number("tolerance"), takes::flag("dryRun")});
constexpr auto kRenderSchematicArgs = arg_list(kSchHierSheetArgs, {
    takes::text("sheet"), takes::number("width"), takes::path("outputDir"), takes::text("baseline"),
    takes::number("threshold"), takes::flag("drawingSheet"), takes::flag("blackAndWhite"), takes::text("theme")});
constexpr auto kDesignReviewArgs = arg_list(kSchHierSheetArgs, {takes::text("source"), takes::list("checks")});
constexpr ArgDecl kDocParamsArgs[] = {
    takes::path("sheet", "filePath schematicPath path", kRequired), takes::path("projectPath"), takes::object("set"),
    takes::flag("save", {}, kSafety), takes::flag("dryRun"), takes::flag("allowOpen")};
constexpr ArgDecl kSheetParamsArgs[] = {
    takes::any("designators", {}, kRequired), takes::any("params", {}, kRequired), takes::path("projectPath"),
    takes::path("sheet", "filePath"), takes::flag("save", {}, kSafety), takes::flag("dryRun")};
constexpr ArgDecl kSchZoomArgs[] = {
    takes::any("designators", {}, kRequired), takes::path("sheet", "filePath schPath", kRequired),
    takes::flag("shot"), takes::number("marginMm"), takes::number("width"), takes::path("outputDir")};
constexpr ArgDecl kVariantsArgs[] = {
    takes::path("projectPath", {}, kRequired), takes::text("name"), takes::any("notFitted"), takes::any("dnp"),
    takes::any("fitted"), takes::text("description"), takes::flag("remove"), takes::flag("dryRun")};
constexpr ArgDecl kPartParametersArgs[] = {
    takes::path("projectPath"), takes::path("sheet", "filePath"), takes::text("name")};
constexpr ArgDecl kPlaceOnSchArgs[] = {
    takes::path("libraryPath", {}, kRequired), takes::text("symbolName", {}, kRequired), takes::path("schPath"),
    takes::text("title"), takes::text("revision"), takes::text("number"), takes::text("drawnBy"),
    takes::text("description"), takes::flag("dryRun")};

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
     .args = kSchCreateArgs,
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
     .args = kSchPageArgs,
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
     .pitfalls = {"On a KiCad 6 project (sheet file version before 20221002) add and duplicate need the newer instance form and are refused with sheet_format_too_old, nothing written: upgrade the root and every sub-sheet with kicad_format_upgrade first. move, edit, delete, pins and kicad_sch_hierarchy {renumber:true} work as they are (pages live in the root's sheet_instances table there).", "move and edit at do not drag wires: wires that ended on the sheet pins dangle afterwards (kicad_sch_check finds them).",
                  "delete keeps the child file on disk and in other sheets that use it; delete the file yourself if nothing else needs it.",
                  "A sheet reused in several places is one file: editing the child changes every use.",
                  kReloadPitfall},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kSchSheetArgs,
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
     .args = kSchHierarchyArgs,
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
     .args = kSchSheetPinsArgs,
     .traits = kStandardSheet,
     .renames = kSchSheetPinsRenames,
     .run = serve_object<verbs_sch_hier::sch_sheet_pins>},
    {.name = "kicad_sch_trace_point",
     .summary = "Everything electrically connected at a point on a sheet: the wires, labels, pins, junctions, sheet pins and no-connect flags there, and for each net they belong to the whole net (pins, labels, power symbols, wires) with its name.",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"at\": [x_mm, y_mm], \"tolerance\"?: 0.05}",
     .example = "kicad_sch_trace_point {\"filePath\":\"C:/Users/tovi/proj/power.kicad_sch\",\"at\":[109.22,73.66]}",
     .hint = "Read from the file with eeschema's rules: wire ends join wires and wire interiors (a T), labels and junction dots join a wire anywhere along it, pins join wire ends (mid-wire only through a junction). crossingWithoutJunction:true means two wires cross at the point without connecting. Nothing within tolerance: the reply names the nearest connectable point. A net no label names is named as KiCad's netlist names it, after its best pin (Net-(P3-P1) by a pin's own name over Net-(C1-Pad1); unconnected-(R1-Pad2) for a pin alone).",
     .related = {"kicad_sch_check", "kicad_netlist", "kicad_trace_net"},
     .pitfalls = {"One sheet only: a net that leaves through a global, hierarchical or power label (leavesSheet:true) continues on other sheets; kicad_netlist gives the compiled net.",
                  "Reads the saved file: unsaved edits in an open editor are not in it."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kSchTracePointArgs,
     .traits = kStandardSheet,
     .renames = kSchTracePointRenames,
     .run = serve_object<verbs_sch_hier::sch_trace_point>},
    {.name = "kicad_sch_check",
     .summary = "Connectivity and layout check of a sheet from the file: dangling wire ends, floating labels, unconnected non-passive pins, nets that reach only one pin, distinct net names shorted together, no-connect flags on wired pins, and with overlaps:true symbol, label and text collisions (symbol body and pin extents). Each finding has a location and a fix.",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"overlaps\"?: bool, \"checks\"?: [\"dangling_wire_end\", \"floating_label\", \"unconnected_pin\", \"single_pin_net\", \"shorted_nets\", \"no_connect_connected\", \"overlap\"], \"hierarchy\"?: bool}",
     .example = "kicad_sch_check {\"filePath\":\"C:/Users/tovi/proj/power.kicad_sch\",\"overlaps\":true}",
     .hint = "Fast and needs no kicad-cli, so run it after every batch of kicad_sch_* edits; kicad_run_erc is the authoritative check. hierarchy:true checks every sheet of the project (findings carry the sheet). Near-miss wire ends say how far they are from what they should touch: kicad_sch_fix_connectivity snaps them.",
     .related = {"kicad_sch_fix_connectivity", "kicad_sch_trace_point", "kicad_run_erc", "kicad_design_review"},
     .pitfalls = {"Single-pin judgement stops at the sheet edge: nets with a global, hierarchical or power name are counted in crossSheetSkipped, not flagged.",
                  "Passive pins left open are not flagged here (ERC flags them).",
                  "Overlap extents are estimates for text (KiCad's stroke font metrics are approximated)."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kSchCheckArgs,
     .run = serve_object<verbs_sch_hier::sch_check>},
    {.name = "kicad_sch_fix_connectivity",
     .summary = "Snap near-miss wire ends onto the pin, label, sheet pin or wire end they almost touch (within a tolerance). dryRun (the default) lists the moves; dryRun:false writes them.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"tolerance\"?: 0.5, \"dryRun\"?: true}",
     .example = "kicad_sch_fix_connectivity {\"filePath\":\"C:/Users/tovi/proj/power.kicad_sch\",\"tolerance\":0.5,\"dryRun\":true}",
     .hint = "Only dangling wire ends move, each to the nearest connectable point within tolerance (mm). Read moves before applying: diagonal:true means the snapped segment is no longer horizontal or vertical. unresolved lists dangling ends with nothing close. Run kicad_sch_check afterwards.",
     .related = {"kicad_sch_check", "kicad_sch_trace_point", "kicad_sch_wire"},
     .pitfalls = {"dryRun defaults to TRUE: nothing is written until dryRun:false.",
                  "A wide tolerance can snap a stub onto the wrong pin; keep it under half the grid (1.27 mm).",
                  "Two dangling ends within tolerance of each other join: the end later in the file moves onto the earlier one.",
                  kReloadPitfall},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kSchFixConnectivityArgs,
     .traits = kStandardSheet,
     .renames = kSchFixConnectivityRenames,
     .run = serve_object<verbs_sch_hier::sch_fix_connectivity>},
    {.name = "kicad_render_schematic",
     .summary = "Render a schematic sheet to PNG (kicad-cli sch export svg, rasterised in the bridge), and keep visual baselines: baseline:\"set\" stores the image under <project>/.zelk/baselines/, baseline:\"compare\" reports the pixel drift percentage, the changed region and a diff image.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\" | \"projectPath\": \"C:/.../p.kicad_pro\", \"sheet\"?: \"Power\", \"width\"?: 2000, \"outputDir\"?: \"C:/...\", \"baseline\"?: \"set\"|\"compare\", \"threshold\"?: 0.5, \"drawingSheet\"?: true, \"blackAndWhite\"?: bool, \"theme\"?: \"KiCad Default\"}",
     .example = "kicad_render_schematic {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\",\"sheet\":\"Power\",\"baseline\":\"compare\"}",
     .hint = "kicad-cli plots from the project's root so a sub-sheet renders with its real references; filePath may be any sheet of the project (or name it with sheet). The PNG lands in outputDir (default <project>/.zelk/render/). compare renders at the baseline's width and passes when driftPercent <= threshold (percent of pixels, default 0.5); changedRegionMm is in sheet millimetres, diffPng paints the changed pixels red. sourceChanged and rendererChanged say whether the files or the kicad-cli differ from when the baseline was set.",
     .related = {"kicad_export_svg", "kicad_sch_check", "kicad_sch_page"},
     .pitfalls = {"Needs kicad-cli on this box (KiCad 8 or newer); with none it answers not_installed with the alternatives.",
                  "Anti-aliasing differs between kicad-cli versions: rendererChanged:true means drift may not be a design change.",
                  "Only files this call writes are replaced: a file already in outputDir stays."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kRenderSchematicArgs,
     .traits = kStandardSheet,
     .run = serve_object<verbs_sch_hier::render_schematic>},
    {.name = "kicad_design_review",
     .summary = "Schematic design review from the netlist: ICs without a decoupling capacitor on each power-pin net, I2C lines without pull-ups, floating or undriven reset and enable pins, LEDs without a series resistor, regulators without input or output capacitors, rails without bulk capacitance, unannotated or duplicate references. Each finding has severity, refs, nets, why and how to fix.",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../root.kicad_sch\" | \"projectPath\": \"C:/.../p.kicad_pro\", \"source\"?: \"auto\"|\"netlist\"|\"file\", \"checks\"?: [\"decoupling\", \"i2c_pullups\", \"reset_enable\", \"led_resistor\", \"regulator_caps\", \"bulk_capacitance\", \"annotation\"]}",
     .example = "kicad_design_review {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\"}",
     .hint = "Pass the root sheet. source auto uses kicad-cli's compiled netlist when kicad-cli is installed and the bridge's own compile of the files otherwise (the reply says which). Findings are heuristics from names, pin types and values: read why before acting. Pair with kicad_run_erc (rules) and Varnoth (board physics).",
     .related = {"kicad_run_erc", "kicad_sch_check", "kicad_netlist", "kicad_sch_place_symbol"},
     .pitfalls = {"Parts are classified by reference prefix and library (C, R, D+LED, U, Regulator_*): odd prefixes are reviewed less.",
                  "Capacitor values are read from the Value field (100n, 4.7uF, 4u7); an unreadable value counts as present but unsized.",
                  "A pull-up or decoupling part on another board is invisible here; say so in the schematic (a note) and ignore the finding."},
     .timeoutSeconds = 150,
     .mechanism = Mechanism::File,
     .args = kDesignReviewArgs,
     .run = serve_object<verbs_sch_hier_review::design_review>},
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
     .args = kDocParamsArgs,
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
     .args = kSheetParamsArgs,
     .run = serve_object<verbs_sch_hier::sheet_params>},
    {.name = "kicad_sch_zoom",
     .summary = "Find parts on a schematic sheet and frame them: where each sits (mm), which are not on the sheet, and a proof frame: KiCad's own plot of the sheet cropped to the parts, each outlined. The schematic half of cross-probing (kicad_zoom_to is the board half).",
     .risk = "read",
     .input = "{\"designators\": [\"U1\", \"L1\"] | \"U1,L1\", \"sheet\" | \"filePath\": \"C:/.../x.kicad_sch\", \"shot\"?: true, \"marginMm\"?: 10, \"width\"?: 1200, \"outputDir\"?: \"C:/...\"}",
     .example = "kicad_sch_zoom {\"sheet\":\"C:/Users/tovi/proj/board.kicad_sch\",\"designators\":[\"U1\",\"L1\"]}",
     .hint = "parts[{designator, xMm, yMm, regionMm}] are sheet millimetres (origin top-left, y down). shot.png is the framed plot (regionMm the part of the sheet it shows); read it to see the parts. notOnSheet names designators this sheet does not place: kicad_bom lists every designator with its sheet.",
     .related = {"kicad_zoom_to", "kicad_render_schematic", "kicad_cross_probe"},
     .pitfalls = {"KiCad 10's Schematic Editor has no API: the frame is a plot of the saved sheet, and the open editor's selection and view are not changed.",
                  "The sheet is read as saved: save it in KiCad first."},
     .timeoutSeconds = 240,
     .mechanism = Mechanism::File,
     .args = kSchZoomArgs,
     .run = serve_object<verbs_sch_hier::sch_zoom>},
    {.name = "kicad_variants",
     .summary = "KiCad 10's design variants (which parts are fitted on which build): list every variant with its not-fitted parts and changed fields, make or change one with not-fitted parts (or put parts back), or remove one, on the project's schematic files; KiCad's own netlist for the variant reads the result back.",
     .risk = "write",
     .input = "{\"projectPath\": \"C:/.../p.kicad_pro\", \"name\"?: \"Lite\", \"notFitted\"?: [\"R5\", \"C9\"] | \"R5,C9\", \"dnp\"?: [...], \"fitted\"?: [\"R5\"], \"description\"?: \"...\", \"remove\"?: bool, \"dryRun\"?: bool}",
     .example = "kicad_variants {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\",\"name\":\"Lite\",\"notFitted\":[\"R5\",\"C9\"],\"dryRun\":true}",
     .hint = "Without name it lists the variants. With name it creates the variant or changes it: notFitted (or dnp) marks parts do-not-populate in that variant only, fitted puts them back; remove:true deletes the variant and its parts' variations. The list lives in the .kicad_pro, each part's variation on its sheet. After a write kicad-cli's netlist for the variant is read back (verified).",
     .related = {"kicad_bom", "kicad_sheet_params", "kicad_part_parameters"},
     .pitfalls = {"A KiCad 6 project (sheet file version before 20221002) cannot hold variants: the write is refused with sheet_format_too_old; upgrade with kicad_format_upgrade first.", "KiCad 9 has no variants: its kicad-cli cannot check them, so the reply says verified:false.",
                  "A sheet used several times shares its parts' variations between its uses.",
                  kReloadPitfall},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kVariantsArgs,
     .run = serve_object<verbs_sch_hier::variants>},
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
     .args = kPartParametersArgs,
     .run = serve_object<verbs_sch_hier::part_parameters>},
    {.name = "kicad_place_on_sch",
     .summary = "Place one symbol or a ';' list of symbols from a .kicad_sym on ONE new sheet, sized from the measured parts (12.7 mm gaps, 15.24 mm margins, A4 at least), each with the next free designator and its name as the value; fills the title block.",
     .risk = "write",
     .input = "{\"libraryPath\": \"C:/.../Mine.kicad_sym\", \"symbolName\": \"LM1117\" | \"LM1117;AMS1117;TLV1117\", \"schPath\"?: \"C:/.../showcase.kicad_sch\" (default <library>-sheet.kicad_sch beside it), \"title\"?, \"revision\"?, \"number\"?, \"drawnBy\"?, \"description\"?, \"dryRun\"?: bool}",
     .example = "kicad_place_on_sch {\"libraryPath\":\"C:/Users/tovi/kicad/Mine.kicad_sym\",\"symbolName\":\"LM1117;AMS1117\",\"title\":\"LDO options\",\"dryRun\":true}",
     .hint = "A showcase or review sheet for library parts. Each symbol is measured (body and pin ends) and placed in rows, anchors on the 2.54 mm grid. Then render it with kicad_render_schematic.",
     .related = {"kicad_sch_create", "kicad_sch_place_symbol", "kicad_render_schematic", "kicad_symbol_prims"},
     .pitfalls = {"an existing schPath is refused (it is a new sheet)",
                  "the sheet stands alone: add it to a project with kicad_sch_create {projectPath} first if it belongs to one"},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kPlaceOnSchArgs,
     .run = serve_object<verbs_sch_hier::place_on_sch>},
};

}  // namespace

std::span<const VerbSpec> sch_hier_catalogue() { return kSchHierSlice; }

}  // namespace trelvo
