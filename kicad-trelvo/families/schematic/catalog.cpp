// Catalogue records of the schematic family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/schematic/handlers.h"
#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kSchLabelShape{.redirect = std_shape::sch_label_redirect};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kSchDeleteRenames[] = {{"id", "uuid"}, {"text", "label"}};
constexpr ArgRename kSchNoConnectRenames[] = {{"id", "uuid"}};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSchematicSlice[] = {
    {.name = "kicad_sch_place_symbol",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_place_symbol_op>},
    {.name = "kicad_sch_wire",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .run = sheet_edit_verb<sch_wire_op>},
    {.name = "kicad_sch_label",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchLabelShape,
     .run = sheet_edit_verb<sch_label_op>},
    {.name = "kicad_sch_move",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_move_op>},
    {.name = "kicad_sch_delete",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchDeleteRenames,
     .run = sheet_edit_verb<sch_delete_op>},
    {.name = "kicad_sch_set_property",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_set_property_op>},
    {.name = "kicad_sch_no_connect",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchNoConnectRenames,
     .run = sheet_edit_verb<sch_no_connect_op>},
};

}  // namespace

std::span<const VerbSpec> schematic_catalogue() { return kSchematicSlice; }

}  // namespace trelvo
