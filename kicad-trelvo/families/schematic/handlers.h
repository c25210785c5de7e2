#pragma once
// The schematic family's handlers: each row runs one sheet edit operation
// (`.run = sheet_op_verb<kWireOp>`); the operations and the road they run on
// are declared in kicad-trelvo/shared/sheets/sch_edit_ops.h.

#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"
