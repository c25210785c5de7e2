// Catalogue records of the fab family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/fab/handlers.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kExportIpc2581Shape{.rewriteArgs = std_shape::export_ipc2581_args};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kExportDxfRenames[] = {{"contours", "useContours"}, {"titleBlock", "includeBorderTitle"}, {"excludeDesignators", "excludeRefdes"}, {"excludeValues", "excludeValue"}};

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kExportDxfArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::any("layers", {}, kRequired), takes::path("outputDir"),
    takes::text("units"), takes::flag("useContours"), takes::flag("includeBorderTitle"), takes::flag("excludeRefdes"),
    takes::flag("excludeValue"), takes::flag("useDrillOrigin")};
constexpr ArgDecl kExportGencadArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::path("outputDir"), takes::text("units"),
    takes::flag("flipBottomPads"), takes::flag("uniquePins"), takes::flag("uniqueFootprints"),
    takes::flag("useDrillOrigin"), takes::flag("storeOriginCoord")};
constexpr ArgDecl kExportIpc2581Args[] = {
    takes::path("filePath", "boardPath", kRequired), takes::path("outputDir"), takes::text("units"),
    takes::number("precision"), takes::text("version"), takes::flag("compress"), takes::text("bomColMfgPn"),
    takes::text("bomColMfg"), takes::text("bomColDistPn"), takes::text("bomColDist"), takes::text("bomColIntId")};
constexpr ArgDecl kExportOdbArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::path("outputDir"), takes::text("units"),
    takes::text("compression"), takes::number("precision")};
constexpr ArgDecl kExportIpc356Args[] = {
    takes::path("filePath", "boardPath", kRequired), takes::path("outputDir"), takes::text("units")};
constexpr ArgDecl kExportFabPackageArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::text("fab"), takes::flag("assembly"),
    takes::path("outputDir"), takes::flag("dryRun")};
constexpr ArgDecl kValidateForFabArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::text("fab"), takes::path("druPath"),
    takes::number("minTrack"), takes::number("minSpace"), takes::number("minDrill"), takes::number("minAnnular"),
    takes::number("minEdgeClearance"), takes::flag("runDrc"), takes::flag("assembly"), takes::number("maxItems")};
constexpr ArgDecl kEstimateCostArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::list("quantities"), takes::flag("assembly"),
    takes::flag("basicParts"), takes::text("fab")};
constexpr ArgDecl kPanelizeArgs[] = {
    takes::path("pcbPath", "filePath", kRequired), takes::number("rows"), takes::number("cols"),
    takes::text("separation"), takes::path("panelPath"), takes::flag("overwrite"), takes::number("railMm"),
    takes::number("gapMm"), takes::flag("toolingHoles"), takes::flag("fiducials"), takes::flag("validate"),
    takes::flag("dryRun")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kFabSlice[] = {
    {.name = "kicad_export_dxf",
     .summary = "Export chosen board layers as DXF drawings through kicad-cli, one .dxf per layer.",
     .risk = "write",
     .input = "{filePath,layers:\"Edge.Cuts,F.Cu\"|[names],outputDir?,units?:\"mm\"|\"in\",useContours?,includeBorderTitle?,excludeRefdes?,excludeValue?,useDrillOrigin?}",
     .example = "kicad_export_dxf {\"filePath\":\"C:/p/b.kicad_pcb\",\"layers\":[\"Edge.Cuts\",\"F.Cu\"],\"units\":\"mm\"}",
     .hint = "kicad-cli writes <board>-<layer>.dxf per layer into outputDir (default <board folder>/dxf_output); files lists only what this run wrote. The board file is read, never changed.",
     .related = {"kicad_export_gerber", "kicad_export_svg", "kicad_export_fab_package"},
     .pitfalls = {"layers is required: names as KiCad writes them (Edge.Cuts, F.Cu, F.Silkscreen).",
                  "units must be mm or in; any other value is refused before kicad-cli runs."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kExportDxfArgs,
     .traits = kStandardNamed,
     .renames = kExportDxfRenames,
     .run = serve<verbs_fab::export_dxf>},
    {.name = "kicad_export_gencad",
     .summary = "Export the board in GenCAD format through kicad-cli (test and assembly CAM).",
     .risk = "write",
     .input = "{filePath,outputDir?,units?:\"mm\"|\"in\",flipBottomPads?,uniquePins?,uniqueFootprints?,useDrillOrigin?,storeOriginCoord?}",
     .example = "kicad_export_gencad {\"filePath\":\"C:/p/b.kicad_pcb\",\"uniquePins\":true}",
     .hint = "Writes <board>.cad into outputDir (default <board folder>/gencad_output). Flags count only as JSON true.",
     .related = {"kicad_export_ipc2581", "kicad_export_odb", "kicad_export_ipc356"},
     .pitfalls = {"units is checked although GenCAD takes none: anything but mm or in is refused."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kExportGencadArgs,
     .traits = kStandardNamed,
     .run = serve<verbs_fab::export_gencad>},
    {.name = "kicad_export_ipc2581",
     .summary = "Export the board as IPC-2581 (revision B or C) through kicad-cli, optionally zipped, with BOM columns.",
     .risk = "write",
     .input = "{filePath,outputDir?,units?:\"mm\"|\"in\",precision?:1..9,version?:\"B\"|\"C\",compress?,bomColMfgPn?,bomColMfg?,bomColDistPn?,bomColDist?,bomColIntId?}",
     .example = "kicad_export_ipc2581 {\"filePath\":\"C:/p/b.kicad_pcb\",\"version\":\"C\",\"bomColMfgPn\":\"MPN\"}",
     .hint = "Writes <board>-ipc2581.xml (or .zip with compress:true) into outputDir (default <board folder>/ipc2581_output). bomCol* name the symbol fields that fill the BOM columns.",
     .related = {"kicad_export_odb", "kicad_export_gencad", "kicad_export_fab_package"},
     .pitfalls = {"version must be B or C; precision is clamped to 1..9 and ignored unless a JSON integer."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kExportIpc2581Args,
     .traits = kStandardNamed,
     .shape = &kExportIpc2581Shape,
     .run = serve<verbs_fab::export_ipc2581>},
    {.name = "kicad_export_odb",
     .summary = "Export the board as ODB++ through kicad-cli: a zip (default), a tgz or a plain folder.",
     .risk = "write",
     .input = "{filePath,outputDir?,units?:\"mm\"|\"in\",compression?:\"zip\"|\"tgz\"|\"none\",precision?:1..9}",
     .example = "kicad_export_odb {\"filePath\":\"C:/p/b.kicad_pcb\",\"compression\":\"zip\"}",
     .hint = "Writes <board>-odb.zip (or .tgz, or the folder <board>-odb with compression:\"none\") into outputDir (default <board folder>/odb_output).",
     .related = {"kicad_export_ipc2581", "kicad_export_gerber", "kicad_export_fab_package"},
     .pitfalls = {"compression is case-sensitive: zip, tgz or none.",
                  "With compression none an existing <board>-odb folder is kept: the new one is written as <board>-odb-2."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kExportOdbArgs,
     .traits = kStandardNamed,
     .run = serve<verbs_fab::export_odb>},
    {.name = "kicad_export_ipc356",
     .summary = "Export the IPC-D-356 bare-board test netlist through kicad-cli.",
     .risk = "write",
     .input = "{filePath,outputDir?}",
     .example = "kicad_export_ipc356 {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Writes <board>.d356 into outputDir (default <board folder>/ipcd356_output): the fab's electrical test reads it beside the Gerbers.",
     .related = {"kicad_export_gerber", "kicad_export_fab_package", "kicad_netlist"},
     .pitfalls = {"The netlist is the board's: run kicad_run_drc first so unconnected items do not travel with it."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kExportIpc356Args,
     .traits = kStandardNamed,
     .run = serve<verbs_fab::export_ipc356>},
    {.name = "kicad_export_fab_package",
     .summary = "One call for the board house: Gerbers with drill files and maps, BOM and placement list (generic or JLCPCB columns), a README with the board's facts, all zipped.",
     .risk = "write",
     .input = "{filePath,fab?:\"generic\"|\"jlcpcb\",assembly?:true,outputDir?,dryRun?:true}",
     .example = "kicad_export_fab_package {\"filePath\":\"C:/p/b.kicad_pcb\",\"fab\":\"jlcpcb\",\"dryRun\":true}",
     .hint = "dryRun:true answers the plan, the BOM gaps and the board facts without kicad-cli and writes nothing. The package goes to outputDir (default <board folder>/fab_<fab>) as <board>-<fab>.zip; a rerun removes only the files its previous run listed, never a user's own.",
     .related = {"kicad_validate_for_fab", "kicad_export_gerber", "kicad_export_pos", "kicad_bom", "kicad_jlcpcb_order"},
     .pitfalls = {"fab is generic or jlcpcb; any other name is refused (bad_arg).",
                  "The BOM comes from the board's footprints alone: MPN and LCSC come from footprint fields (MPN, LCSC, ...); bomGaps lists the lines without one.",
                  "A failed placement export does not fail the package: it becomes a note and cpl.success is false."},
     .timeoutSeconds = 600,
     .mechanism = Mechanism::Cli,
     .args = kExportFabPackageArgs,
     .run = serve<verbs_fab::export_fab_package>},
    {.name = "kicad_validate_for_fab",
     .summary = "Manufacturability pre-flight: the board against a fab profile, its custom rules and KiCad's DRC, with a pass verdict and findings.",
     .risk = "read",
     .input = "{filePath,fab?:\"generic\",druPath?,minTrack?,minSpace?,minDrill?,minAnnular?,minEdgeClearance?,runDrc?:true,assembly?:false,maxItems?:20}",
     .example = "kicad_validate_for_fab {\"filePath\":\"C:/p/b.kicad_pcb\",\"fab\":\"jlcpcb\",\"runDrc\":true}",
     .hint = "Checks outline, layers, track, spacing, drills, rings, edge clearance, silk on pads, vias in pads, acid traps, 3D models and fiducials against the profile, with KiCad's DRC unless runDrc:false. Numbers in mm override the profile.",
     .related = {"kicad_export_fab_package", "kicad_run_drc", "kicad_estimate_cost"},
     .pitfalls = {"A druPath that is given must exist; the board's own .kicad_dru is read when it is there.",
                  "Only unconditional .kicad_dru minimums tighten the profile: rules with a (condition ...) are listed under conditionalRulesSkipped.",
                  "Without KiCad's DRC (runDrc:false or no kicad-cli) a pass is provisional: the drc finding says so."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kValidateForFabArgs,
     .run = serve<verbs_fab::validate_for_fab>},
    {.name = "kicad_estimate_cost",
     .summary = "The board's facts and a rough JLCPCB-style price table per quantity, with every assumption stated.",
     .risk = "read",
     .input = "{filePath,quantities?:[5,10,30,100],assembly?,basicParts?,fab?:\"jlcpcb\"}",
     .example = "kicad_estimate_cost {\"filePath\":\"C:/p/b.kicad_pcb\",\"quantities\":[5,10,100]}",
     .hint = "Built-in rates, never a live quote: prices come back per quantity with board and assembly parts, and warnings when the outline is open.",
     .related = {"kicad_export_fab_package", "kicad_validate_for_fab"},
     .pitfalls = {"Only JLCPCB-style rates are known: another fab is refused (not_supported).",
                  "An open or missing Edge.Cuts outline makes the size, and every price, unreliable.",
                  "Component cost is never included, and nothing is fetched: source.read stays null."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kEstimateCostArgs,
     .traits = kStandardNamed,
     .run = serve<verbs_fab::estimate_cost>},
    {.name = "kicad_panelize",
     .summary = "Step a board with a rectangular outline into a rows x cols manufacturing panel with V-scores or mouse-bite tabs, rails, tooling holes and fiducials, checked by KiCad's DRC.",
     .risk = "write",
     .input = "{pcbPath|filePath,rows?:1,cols?:2,separation?:\"vscore\"|\"tabs\",panelPath?,overwrite?:false,railMm?:5,gapMm?:2 with tabs,toolingHoles?:true,fiducials?:true,validate?:true,dryRun?:false}",
     .example = "kicad_panelize {\"pcbPath\":\"C:/p/b.kicad_pcb\",\"rows\":2,\"cols\":3,\"separation\":\"vscore\",\"dryRun\":true}",
     .hint = "Writes <board>-panel.kicad_pcb beside the board (nets of copy n renamed B<n>-name, fresh UUIDs, net classes kept) with the board's .kicad_pro and .kicad_dru copied beside it under the panel's name; drc compares the panel's errors with rows x cols times the board's (newErrors, newUnconnected, newByType). dryRun:true answers the plan and writes nothing.",
     .related = {"kicad_export_fab_package", "kicad_run_drc", "kicad_jlcpcb_order"},
     .pitfalls = {"Only one axis-aligned rectangle on Edge.Cuts is panelized; curves and shaped outlines are refused (not_rectangular).",
                  "At most 200 boards; the panel path must differ from the board and its project files, even with overwrite.",
                  "rows and cols are whole numbers (at most 200 boards): -1, \"NaN\" or 1.5 gives the default, and "
                  "argumentsAdjusted names what was given and what was used.",
                  "separation is exactly vscore or tabs; tabs need gapMm 1.2 or more.",
                  "Zones are left unfilled in the panel: KiCad 9's DRC checks them unfilled (drc.zonesRefilled false)."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kPanelizeArgs,
     .run = serve<verbs_fab::panelize>},
};

}  // namespace

std::span<const VerbSpec> fab_catalogue() { return kFabSlice; }

}  // namespace trelvo
