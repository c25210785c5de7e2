// Catalogue records of the schematic family, in catalogue order.
#include "kicad-trelvo/catalog.h"

namespace trelvo {
namespace {

// The standard's argument names each verb takes under its own.
constexpr ArgRename kSchDeleteRenames[] = {{"id", "uuid"}, {"text", "label"}};
constexpr ArgRename kSchNoConnectRenames[] = {{"id", "uuid"}};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSchematicSlice[] = {
    {.name = "kicad_sch_place_symbol",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_sch_wire",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet},
    {.name = "kicad_sch_label",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet},
    {.name = "kicad_sch_move",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_sch_delete",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchDeleteRenames},
    {.name = "kicad_sch_set_property",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File},
    {.name = "kicad_sch_no_connect",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchNoConnectRenames},
};

}  // namespace

std::span<const VerbSpec> schematic_catalogue() { return kSchematicSlice; }

}  // namespace trelvo
