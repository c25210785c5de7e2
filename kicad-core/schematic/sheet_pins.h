#pragma once
// The pins of one hierarchical sheet symbol on a page, inside the page's
// loaded hierarchy: listing, adding, editing (rename, shape, move along an
// edge), deleting, importing one pin per hierarchical label of the child, and
// checking pins against those labels. A pin connects to the child's label of
// the same name (exact match).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_sheets.h"

namespace kcore {

// "input", "output", "bidirectional", "tri_state", "passive".
const std::vector<std::string_view>& sheet_pin_shapes();
// "left"/"l"/"west" and the like, ASCII case ignored; none when unknown.
std::optional<SheetSide> parse_sheet_side(std::string_view text);

struct ListedSheetPin {
  std::string name, shape, uuid;
  SheetSide side = SheetSide::Left;  // the edge nearest the pin
  double x = 0, y = 0;
};
std::vector<ListedSheetPin> list_sheet_pins(const SheetRecord& sheet);

struct SheetPinAdd {
  std::string name;
  std::string shape = "input";
  std::optional<SheetSide> side;
  std::optional<std::pair<double, double>> at;
};
struct AddedSheetPin {
  std::string sheet, name, shape, uuid;
  SheetSide side = SheetSide::Left;
  double x = 0, y = 0;
  bool child_has_label = false;  // false too when the child cannot be read
};
// The side is the one asked, else the edge nearest `at`, else right for
// outputs and left for the rest. Errors ("bad_arg"): "shape <s> is not one of
// <list>", "sheet <name> already has a pin named <pin>", place_sheet_pin's.
Result<AddedSheetPin> add_sheet_pin(SheetContext& context, std::size_t sheet_index, const SheetPinAdd& request);

struct SheetPinEdit {
  std::string pin;  // name or uuid
  std::optional<std::string> new_name, shape;
  std::optional<SheetSide> side;
  std::optional<std::pair<double, double>> at;
};
struct EditedSheetPin {
  std::string sheet, pin, uuid;
  std::vector<std::string> changes;
};
// Errors: find_sheet_pin's ("not_found"), "sheet <name> already has a pin
// named <pin>", "shape <s> is not one of <list>", place_sheet_pin's, "nothing
// to change: pass newName, shape, side or at" ("bad_arg").
Result<EditedSheetPin> edit_sheet_pin(SheetContext& context, std::size_t sheet_index, const SheetPinEdit& request);

struct DeletedSheetPin {
  std::string sheet, name, uuid;
};
Result<DeletedSheetPin> delete_sheet_pin(SheetContext& context, std::size_t sheet_index, std::string_view pin);

struct ImportedSheetPins {
  std::string sheet;
  std::size_t labels_in_child = 0;
  std::vector<AddedPin> added;
  std::size_t already_present = 0;
};
// A pin for every hierarchical label of the child that has none, in label
// order, outputs on the right edge and the rest on the left. Errors: the
// child's read error, place_sheet_pin's.
Result<ImportedSheetPins> import_sheet_pins(SheetContext& context, std::size_t sheet_index);

struct SheetPinCheck {
  std::string sheet, uuid, file;
  std::optional<std::string> error;  // the child could not be read
  std::vector<ChildLabel> labels_without_pin;
  std::vector<SheetPinRecord> pins_without_label;
  // (pin, label) of one name whose shapes differ.
  std::vector<std::pair<SheetPinRecord, ChildLabel>> shape_mismatch;
  bool ok() const {
    return !error && labels_without_pin.empty() && pins_without_label.empty() && shape_mismatch.empty();
  }
  // One per listed item; one for an unreadable child.
  std::size_t problems() const;
};
// Every sheet on the page, or the one at `sheet_index`.
std::vector<SheetPinCheck> check_sheet_pins(const SheetContext& context, std::optional<std::size_t> sheet_index);
// {sheet, uuid, file, ok, error | labelsWithoutPin, pinsWithoutLabel, shapeMismatch}.
nlohmann::json sheet_pin_check_json(const SheetPinCheck& check);

}  // namespace kcore
