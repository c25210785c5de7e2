#pragma once
// The edit plan of footprint Reference and Value fields moved on the
// silkscreen: each field found in the board text by its UUID, the refusals,
// and the candidate board text with every field at its new place.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/silk_text.h"

namespace kcore {

// One update row, its geometry already checked by the verb (text aside).
struct FieldRow {
  std::optional<std::string> id;
  bool hasText = false;         // the row tried to change the content
  std::optional<bool> visible;  // absent: shown
  bool visibleInvalid = false;  // not a boolean
  SilkTextRow geometry;         // text filled from the board
  // The verb's refusal of the row's geometry, answered when the plan reaches
  // the geometry, after the field itself has been found.
  std::optional<CoreError> geometryRefusal;
};

struct FieldPlan {
  std::string fieldId, footprintId, propertyName, text;
  SilkTextRow geometry;  // board position and angle, KiCad's frame
  bool visible = true;
};

struct FieldPlanning {
  std::vector<FieldPlan> plans;
  std::string candidate;
};

// "silk_field_refused" / "silk_text_refused" (mutated false) for the first
// refused row.
Result<FieldPlanning> plan_field_updates(std::string_view board_text, const std::vector<FieldRow>& rows);

}  // namespace kcore
