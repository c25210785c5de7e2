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

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSchHierSlice[] = {
    {.name = "kicad_sch_create",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchCreateRenames,
     .shape = &kSchCreateShape,
     .run = serve<verbs_sch_hier_create::sch_create>},
    {.name = "kicad_sch_page",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchPageRenames},
    {.name = "kicad_sch_sheet",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_sch_hierarchy",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet},
    {.name = "kicad_sch_sheet_pins",
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchSheetPinsRenames},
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
     .risk = "write",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File},
    {.name = "kicad_sheet_params",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_sch_zoom",
     .risk = "read",
     .timeoutSeconds = 240,
     .mechanism = Mechanism::File},
    {.name = "kicad_variants",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_part_parameters",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_place_on_sch",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> sch_hier_catalogue() { return kSchHierSlice; }

}  // namespace trelvo
