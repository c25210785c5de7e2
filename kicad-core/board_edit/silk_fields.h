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

// A planned designator as the closed-board road writes it.
struct DesignatorLabel {
  double x = 0, y = 0;  // on the board, mm, KiCad's frame
  double size = 1.0;    // text height and width, mm
  bool back = false;    // B.SilkS, else F.SilkS
  // The planner's turn of the label, as KiCad keeps a field's angle: on the
  // board, not against its footprint (0: upright).
  double rotation = 0;
};

// One footprint's text with its Reference field moved to the label, in place:
// the field's (at) relative to the footprint at the label's turn, its (layer), its
// font's size and thickness (size x 0.15, to 1 um); a hide taken away; every
// other item of the field as it stood. The field is its last holder, a
// (property "Reference" ...) or the (fp_text reference ...) of a board
// before KiCad 8. Errors ("edit_failed"): the reader's or the editor's
// message, "the footprint has no Reference field", "the Reference field
// holds no text".
Result<std::string> place_designator_label(std::string_view footprint_text, const DesignatorLabel& label);

}  // namespace kcore
