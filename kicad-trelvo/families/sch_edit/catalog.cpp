// Catalogue records of the sch_edit family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/sch_edit/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kSchItemsShape{.rewriteArgs = std_shape::sch_items_args,
                                      .replyKeys = std_shape::sch_items_reply};
constexpr StandardShape kSchResetFieldsShape{.rewriteArgs = std_shape::sch_reset_fields_args};
constexpr StandardShape kSchConnectPinsShape{.batch = {"pairs", "connect_pins"}};
constexpr StandardShape kSchBusEntryShape{.batch = {"entries", "bus_entry"}};
constexpr StandardShape kSchEditLabelShape{.batch = {"edits", "edit_label", {"id", "uuid"}}};
constexpr StandardShape kSchTextShape{.batch = {"texts", "text", {"sizeMm", "size"}}};
constexpr StandardShape kSchJunctionShape{.batchOps = std_shape::junction_batch};
constexpr StandardShape kSchPinsShape{.replyKeys = std_shape::sch_pins_reply};

// The standard's argument names each verb takes under its own.
constexpr ArgRename kSchUpdateFromLibraryRenames[] = {{"symbols", "libIds"}, {"library", "libraryPath"}};
constexpr ArgRename kSchDeleteWireRenames[] = {{"ids", "uuids"}, {"id", "uuid"}};
constexpr ArgRename kSchSplitWireRenames[] = {{"id", "uuid"}};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kSchEditSlice[] = {
    {.name = "kicad_sch_components",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .run = serve_object<sch_read_file::sch_components>},
    {.name = "kicad_sch_pins",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchPinsShape,
     .run = serve_object<sch_read_file::sch_pins>},
    {.name = "kicad_sch_items",
     .risk = "read",
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchItemsShape,
     .run = serve_object<sch_read_file::sch_items>},
    {.name = "kicad_sch_rotate",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_rotate_op>},
    {.name = "kicad_sch_move_region",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .run = sheet_edit_verb<sch_move_region_op>},
    {.name = "kicad_sch_annotate",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_annotate_op>},
    {.name = "kicad_sch_replace_symbol",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_replace_symbol_op>},
    {.name = "kicad_sch_update_from_library",
     .risk = "write",
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchUpdateFromLibraryRenames,
     .run = sheet_edit_verb<sch_update_from_library_op>},
    {.name = "kicad_sch_reset_fields",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchResetFieldsShape,
     .run = sheet_edit_verb<sch_reset_fields_op>},
    {.name = "kicad_sch_delete_wire",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchDeleteWireRenames,
     .run = sheet_edit_verb<sch_delete_wire_op>},
    {.name = "kicad_sch_split_wire",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .renames = kSchSplitWireRenames,
     .run = sheet_edit_verb<sch_split_wire_op>},
    {.name = "kicad_sch_edit_label",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchEditLabelShape,
     .run = sheet_edit_verb<sch_edit_label_op>},
    {.name = "kicad_sch_junction",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchJunctionShape,
     .run = sheet_edit_verb<sch_junction_op>},
    {.name = "kicad_sch_connect_to_net",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_connect_to_net_op>},
    {.name = "kicad_sch_connect_pins",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchConnectPinsShape,
     .run = sheet_edit_verb<sch_connect_pins_op>},
    {.name = "kicad_sch_text",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchTextShape,
     .run = sheet_edit_verb<sch_text_op>},
    {.name = "kicad_sch_bus",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .run = sheet_edit_verb<sch_bus_op>},
    {.name = "kicad_sch_bus_entry",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .shape = &kSchBusEntryShape,
     .run = sheet_edit_verb<sch_bus_entry_op>},
    {.name = "kicad_sch_connect_to_bus",
     .risk = "write",
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .traits = kStandardSheet,
     .run = sheet_edit_verb<sch_connect_to_bus_op>},
    {.name = "kicad_sch_batch",
     .risk = "write",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .run = sheet_edit_verb<sch_edit_file::sch_batch_op>},
};

}  // namespace

std::span<const VerbSpec> sch_edit_catalogue() { return kSchEditSlice; }

}  // namespace trelvo
