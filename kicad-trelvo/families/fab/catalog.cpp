// Catalogue records of the fab family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kExportIpc2581Shape{.rewriteArgs = std_shape::export_ipc2581_args};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kExportDxfRenames[] = {{"contours", "useContours"}, {"titleBlock", "includeBorderTitle"}, {"excludeDesignators", "excludeRefdes"}, {"excludeValues", "excludeValue"}};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kFabSlice[] = {
    {.name = "kicad_export_dxf",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardNamed,
     .renames = kExportDxfRenames},
    {.name = "kicad_export_gencad",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardNamed},
    {.name = "kicad_export_ipc2581",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardNamed,
     .shape = &kExportIpc2581Shape},
    {.name = "kicad_export_odb",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardNamed},
    {.name = "kicad_export_ipc356",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .traits = kStandardNamed},
    {.name = "kicad_export_fab_package",
     .risk = "write",
     .timeoutSeconds = 600,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_validate_for_fab",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli},
    {.name = "kicad_estimate_cost",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed},
    {.name = "kicad_panelize",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> fab_catalogue() { return kFabSlice; }

}  // namespace trelvo
