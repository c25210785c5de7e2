#pragma once
// Footprint Reference and Value fields moved, turned, resized, mirrored,
// shown or hidden on the live board by UUID as one Undo step, after KiCad's
// DRC (warnings count) has checked the board with the fields moved.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/silk_fields.h"
#include "kicad-core/ipc/connection.h"

namespace kcore::ipc {

struct SilkFieldsBatch {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  std::vector<FieldRow> rows;  // 1..2000
  bool dryRun = false;
  bool save = false;
  // The footprint route may drop KiCad 10's units blocks only when asked.
  bool allowUnitsDrop = false;
  // KiCad's DRC warnings the moved fields add are named, not refused, only
  // when asked (as the closed-file gate judges: new errors refuse).
  bool allowNewWarnings = false;
  // A refusal of the arguments found while reading them; it is answered
  // after the board's revision has been checked, as the rows' own are.
  std::optional<CoreError> refusal;
};

// The encoded kiapi Field with the plan's geometry, or "field_identity_mismatch",
// "field_unavailable", "field_locked_or_knockout", "field_style_unsupported".
Result<std::string> apply_field_geometry(std::string_view field, const FieldPlan& plan);

// The footprints among `ids`, in file order, that carry KiCad 10's (units ...)
// list, which KiCad drops when it rebuilds a footprint sent back over its API;
// none for a text that does not read.
std::vector<std::string> footprints_with_units(std::string_view board_text, const std::vector<std::string>& ids);

// A fields batch's dry run, or its one Undo step and what the read-back
// found; the verb layer words it.
struct SilkFieldsOutcome {
  bool dryRun = false;
  bool footprintRoute = false;        // the parent footprints were sent back whole
  bool readBackOk = true;             // every check after the commit passed
  bool closingPointsDropped = false;  // KiCad stored some polygons without their closing point
  // The reply's facts: the ids, the drc, the read-back and its findings.
  std::shared_ptr<const nlohmann::json> record;
};

Result<SilkFieldsOutcome> silk_fields_batch_live(const SilkFieldsBatch& batch, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
