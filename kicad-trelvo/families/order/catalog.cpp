// Catalogue records of the order family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/order/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
// The board an order verb reads (named, or beside the project), live or from its file, and the sheets beside it.
constexpr ArgDecl kOrderBoardArgs[] = {takes::path("filePath", "pcbPath"), takes::path("projectPath"), takes::path("schematicPath"),
                                       takes::path("netlistPath"), takes::text("source"), takes::text("socketPath"),
                                       takes::number("ipcTimeoutMs")};
constexpr auto kBomArgs = arg_list(kOrderBoardArgs, {
    takes::number("boards"), takes::flag("write", {}, kSafety), takes::path("outputDir")});
constexpr auto kAssemblyCheckArgs = arg_list(kOrderBoardArgs, {takes::list("panelMm"), takes::text("tier")});
constexpr auto kJlcpcbOrderArgs = arg_list(kOrderBoardArgs, {
    takes::path("outputDir"), takes::number("boards"), takes::list("panelMm")});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kOrderSlice[] = {
    {.name = "kicad_bom",
     .summary = "Build the bill of materials from the board and its schematic: grouped lines with values, footprints, MPNs and LCSC numbers, order checks, and the BOM and placement (CPL) files an assembler takes.",
     .risk = "write",
     .input = "{projectPath|filePath|pcbPath, schematicPath?, netlistPath?, source?:\"auto\"|\"live\"|\"file\", boards?:1, write?:true, outputDir?:(board folder)/BOM}",
     .example = "kicad_bom {\"filePath\":\"C:/p/b.kicad_pcb\",\"boards\":5,\"write\":false}",
     .hint = "lines groups the fitted parts; checks.jlcpcb.linesWithoutLcsc names lines an assembler cannot source. Files go to outputDir (the board's BOM folder) unless write:false.",
     .related = {"kicad_assembly_check", "kicad_jlcpcb_order", "kicad_part_parameters"},
     .pitfalls = {"DNP parts and parts excluded from the BOM are left out of lines.",
                   "Without an LCSC or MPN field the assembler cannot match a line: add the fields in the schematic.",
                   "Cells are written as the design holds them, also ones beginning =, +, - or @: open the CSV files in a spreadsheet as text."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kBomArgs,
     .run = serve_object<verbs_order::bom>},
    {.name = "kicad_assembly_check",
     .summary = "Answer whether JLCPCB will assemble the board and in which published tier (economic or standard): size or panel size, thickness, layers, bottom-side parts, finest pitch, smallest chip, tiny footprints, fiducials.",
     .risk = "read",
     .input = "{projectPath|filePath|pcbPath, schematicPath?, netlistPath?, source?:\"auto\"|\"live\"|\"file\", panelMm?:[w,h], tier?:\"economic\"|\"standard\"}",
     .example = "kicad_assembly_check {\"filePath\":\"C:/p/b.kicad_pcb\",\"source\":\"file\"}",
     .hint = "service is the cheapest JLCPCB assembly tier every rule allows (null: fix what the rules mark false). Check every part's rotation in JLCPCB's placement preview after uploading the BOM and CPL (kicad_bom writes both).",
     .related = {"kicad_bom", "kicad_fab_check", "kicad_jlcpcb_order"},
     .pitfalls = {"The tiers are read from JLCPCB's published capabilities: a quote may still differ.",
                   "Pass panelMm when the boards are assembled as a panel: the tier limits apply to its size.",
                   "tier (economic or standard) adds tierOk, that tier's verdict; any other tier is refused."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kAssemblyCheckArgs,
     .run = serve_object<verbs_order::assembly_check>},
    {.name = "kicad_jlcpcb_order",
     .summary = "Prepare a JLCPCB order in one folder: fab check, Gerber ZIP, BOM and CPL, assembly tier and a filled order form, with every issue that blocks it.",
     .risk = "write",
     .input = "{projectPath|filePath|pcbPath, outputDir?:\"JLCPCB order <name>\" beside the board, boards?:5, panelMm?:[w,h], schematicPath?, netlistPath?}",
     .example = "kicad_jlcpcb_order {\"filePath\":\"C:/p/b.kicad_pcb\",\"boards\":5,\"outputDir\":\"C:/p/order\"}",
     .hint = "ready is true when the fab check passed, a tier is found, issues is empty and the Gerber ZIP was written. Upload gerberZip.path on JLCPCB's order page and fill it from orderForm; for assembly upload bom-jlcpcb.csv and cpl-jlcpcb.csv.",
     .related = {"kicad_fab_check", "kicad_bom", "kicad_assembly_check", "kicad_export_gerber"},
     .pitfalls = {"An earlier order in the order folder is cleared first: give each order its own outputDir.",
                   "Nothing is uploaded or ordered: the user places the order.",
                   "A named outputDir loses only what an earlier order wrote there (gerbers/, the zip, the BOM files); the default folder is emptied."},
     .timeoutSeconds = 900,
     .mechanism = Mechanism::File,
     .args = kJlcpcbOrderArgs,
     .run = serve_object<verbs_order::jlcpcb_order>},
};

}  // namespace

std::span<const VerbSpec> order_catalogue() { return kOrderSlice; }

}  // namespace trelvo
