// Catalogue records of the install family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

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
     .renames = kMakePartProjectRenames},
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
