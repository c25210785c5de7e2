#pragma once
// The sch_edit family's handlers, named by the rows of catalog.cpp: the
// sheet reads, the batch, and one sheet edit operation a row
// (`.run = sheet_op_verb<kRotateOp>`, kicad-trelvo/shared/sheets/sch_edit_ops.h).

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

namespace trelvo {

// The family's operations: pin_wiring_verbs.cpp, sheet_reads_and_batch.cpp
// and symbol_links.cpp.
extern const TypedSheetOp sch_connect_pins, sch_connect_to_net, sch_connect_to_bus, sch_annotate;
extern const TypedSheetOp sch_rotate, sch_junction, sch_split_wire, sch_delete_wire, sch_bus, sch_bus_entry,
    sch_move_region, sch_edit_label, sch_text;
extern const TypedSheetOp sch_replace_symbol, sch_update_from_library, sch_reset_fields;

namespace sch_edit_file {
// Every op of a list in one write, all or nothing.
nlohmann::json sch_batch(const nlohmann::json& args);
}  // namespace sch_edit_file

namespace sch_read_file {
nlohmann::json sch_components(const nlohmann::json& args);
nlohmann::json sch_pins(const nlohmann::json& args);
nlohmann::json sch_items(const nlohmann::json& args);
}  // namespace sch_read_file

}  // namespace trelvo
