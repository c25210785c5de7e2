#pragma once
// The schematic family's handlers: each row runs one sheet edit operation
// through the driver (`.run = sheet_edit_verb<sch_wire_op>`); the operations
// and the driver are declared in kicad-trelvo/sch_edit_ops.h.

#include "kicad-trelvo/sch_edit_ops.h"
