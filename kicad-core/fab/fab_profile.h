#pragma once
// The limits a board is held to before it goes to a fab: the built-in
// profiles, then the unconditional minimums of the board's custom rules, then
// the caller's own numbers, each contributor noted in `source`.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/fab/dfm_check.h"

namespace kcore {

// The built-in profile of that (lower-case) name; none for any other name.
std::optional<FabProfile> builtin_fab_profile(std::string_view name);
// The built-in profile names, in the order they are offered.
std::span<const std::string_view> builtin_fab_profile_names();

// What a custom rules text did to a profile.
struct DruTightening {
  bool parsed = false;  // false: the text did not read as rules, nothing changed
  int copied = 0;       // profile fields the file set
  // Rules that give a minimum only under a (condition ...): their limits hold
  // for some items only, so they never become board-wide minimums.
  std::vector<std::string> conditionalRulesSkipped;
};

// Reads `text` as a .kicad_dru (comment lines dropped) and copies the
// smallest unconditional min of track_width, clearance, hole_size,
// annular_width and edge_clearance into the profile, larger or smaller than
// the built-in value. A bound without a unit is millimetres; mil, in and um
// are converted. Appends "{n} minimum(s) from {path_label}" to the source
// when a field was copied. Never fails.
DruTightening apply_dru_minimums(FabProfile& profile, std::string_view text, std::string_view path_label);

// The caller's limits in mm, applied last in this order.
struct FabOverrides {
  std::optional<double> minTrack, minSpace, minDrill, minAnnular, minEdgeClearance;
};

// Applies the overrides present, appending "arguments: {keys}". Fails
// "bad_arg" with "{key} must be positive (mm)" at the first value of 0 or
// less (keys are the argument names: minTrack, ...), changing nothing.
Status apply_fab_overrides(FabProfile& profile, const FabOverrides& overrides);

// The profile as a fab capability record the fab-limits check reads (track,
// spacing, drills, via ring, copper to edge), named `vendor`, its source the
// profile's first note. Built here, so no record is fetched from anywhere.
nlohmann::json fab_capability_record(const FabProfile& profile, std::string_view vendor);

}  // namespace kcore
