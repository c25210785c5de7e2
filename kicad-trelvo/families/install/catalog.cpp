// Catalogue records of the install family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kMakePartProjectShape{.refusingName = "create_part_project",
                                             .replyKeys = std_shape::make_part_project_reply};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kMakePartProjectRenames[] = {{"part", "partName"}, {"footprint", "footprintName"}};
constexpr ArgRename kExportPartRenames[] = {{"part", "partName"}, {"footprint", "footprintName"}};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kInstallSlice[] = {
    {.name = "kicad_install_library",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File},
    {.name = "kicad_uninstall_library",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File},
    {.name = "kicad_install_symbol",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .traits = kModalHint},
    {.name = "kicad_install_footprint",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .traits = kModalHint},
    {.name = "kicad_install_library_bundle",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File},
    {.name = "kicad_zelk_library_heal",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File},
    {.name = "kicad_make_part_project",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed,
     .timingClass = "export",
     .renames = kMakePartProjectRenames,
     .shape = &kMakePartProjectShape},
    {.name = "kicad_export_part",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .traits = kStandardNamed,
     .timingClass = "export",
     .renames = kExportPartRenames},
};

}  // namespace

std::span<const VerbSpec> install_catalogue() { return kInstallSlice; }

}  // namespace trelvo
