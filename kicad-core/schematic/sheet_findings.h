#pragma once
// The file-level check of one sheet: dangling wire ends (with the near miss
// they almost touch), floating labels, open pins, one-pin nets, nets with
// several names, wired pins that carry a no-connect flag, and collisions of
// symbols and texts. Also loading one sheet for connectivity questions under
// its first instance in the project, and snapping near-miss wire ends.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_check.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_model.h"
#include "kicad-core/schematic/sheet_file.h"

namespace kcore {

// The check names, in report order.
inline constexpr std::string_view kSheetCheckNames[] = {"dangling_wire_end", "floating_label", "unconnected_pin",
                                                        "single_pin_net",    "shorted_nets",   "no_connect_connected",
                                                        "overlap"};

// What would mend a finding, for the verb layer to word with the finding's
// own fields.
enum class SheetFix {
  SnapNearMiss,         // a wire end just short of a connection point
  ExtendOrDeleteStub,   // fix_subject: the stub's wire
  MoveLabelOntoWire,
  WireOpenInput,        // fix_subject: the pin, Ref.Number
  WireOrFlagPin,
  DeleteFlagOrWire,
  WireOrFlagStub,
  BreakShortedRails,
  KeepOneName,
  MoveSymbolClear,      // fix_subject: the symbol to move; bodies: both bodies
  MoveTextOffSymbol,
  MoveOneOfTwoTexts,
};

struct SheetFinding {
  std::string check, severity;  // severity "error", "warning" or "info"
  std::optional<std::pair<double, double>> at;
  std::optional<std::string> uuid;
  std::vector<std::string> refs, nets;
  std::string message;
  SheetFix fix = SheetFix::MoveOneOfTwoTexts;
  std::string fix_subject;
  std::vector<CheckBox> bodies;
};

struct SheetCheckResult {
  std::vector<SheetFinding> findings;
  std::size_t cross_sheet_skipped = 0;  // one-pin nets that leave the sheet
};

SheetCheckResult check_sheet(const SchReviewModel& review, const NetModel& nets, bool overlaps);

// One sheet ready for connectivity questions: its text, its review model
// under its first instance in the hierarchy of `root` (else of the root found
// beside it; without instance data when neither loads) and its net model.
struct SheetConnectivityModel {
  SchematicSheet sheet;
  SchReviewModel review;
  NetModel nets;
};
Result<SheetConnectivityModel> load_sheet_connectivity(const std::filesystem::path& sheet,
                                                       const std::optional<std::filesystem::path>& root);

// A dangling wire end and where it snaps to (none: nothing within reach).
struct WireEndSnap {
  std::string wire_uuid;
  double from_x = 0, from_y = 0;
  std::optional<double> to_x, to_y;
  double distance = 0;
  std::string target;
  bool diagonal = false;
};
// Every dangling wire end in file order, each planned against the sheet as
// read. Two dangling ends within reach of each other join: the end later in
// file order moves onto the earlier one, which stays.
std::vector<WireEndSnap> plan_wire_end_snaps(const SchReviewModel& review, double tolerance);
// Moves the planned ends in the sheet's tree; answers the points changed.
std::size_t apply_wire_end_snaps(SexprDoc& doc, const std::vector<WireEndSnap>& snaps);

}  // namespace kcore
