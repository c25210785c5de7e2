#pragma once
// The sch_edit family's handlers, named by the rows of catalog.cpp: the
// sheet reads, the batch, and one sheet edit operation a row
// (`.run = sheet_op_verb<kRotateOp>`, kicad-trelvo/shared/sheets/sch_edit_ops.h).

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

namespace trelvo {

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
