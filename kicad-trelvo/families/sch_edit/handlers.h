#pragma once
// The sch_edit family's handlers, named by the rows of catalog.cpp: the
// sheet reads, and one sheet edit operation a row through the driver
// (`.run = sheet_edit_verb<sch_rotate_op>`, kicad-trelvo/sch_edit_ops.h).

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/sch_edit_ops.h"

namespace trelvo {

// The operations only this family's rows and the batch run (sheet_reads_and_batch.cpp).
kcore::Result<SheetEditOutcome> sch_rotate_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_move_region_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_delete_wire_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_split_wire_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_edit_label_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_junction_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_text_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_bus_op(const SheetEditContext& ctx);
kcore::Result<SheetEditOutcome> sch_bus_entry_op(const SheetEditContext& ctx);

namespace sch_edit_file {
// Every op of a list in one write, all or nothing.
kcore::Result<SheetEditOutcome> sch_batch_op(const SheetEditContext& ctx);
}  // namespace sch_edit_file

namespace sch_read_file {
nlohmann::json sch_components(const nlohmann::json& args);
nlohmann::json sch_pins(const nlohmann::json& args);
nlohmann::json sch_items(const nlohmann::json& args);
}  // namespace sch_read_file

}  // namespace trelvo
