#pragma once
// The schematic family's handlers: each row runs one sheet edit operation
// (`.run = sheet_op_verb<kWireOp>`), defined in schematic_ops.cpp; the road
// they run on is declared in kicad-trelvo/shared/sheets/sch_edit_ops.h.

#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

namespace trelvo {

extern const TypedSheetOp sch_place_symbol, sch_wire, sch_label, sch_delete, sch_set_property, sch_move,
    sch_no_connect;

}  // namespace trelvo
