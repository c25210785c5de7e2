#pragma once
// Sizes both fanout plans share: how far a turned pad reaches along the
// direction a stub leaves it, and the via grid of an exposed pad with its cap.

#include <cstdint>

namespace kcore::geo {

// An exposed pad never needs more vias than this; more means sizes no part has.
inline constexpr std::int64_t kMaxExposedPadVias = 4096;

// Half the extent of a w x h pad turned by `rotation_deg`, along x
// (`along_x`) or along y: the reach of its box from its centre.
double pad_half_reach(double w, double h, double rotation_deg, bool along_x);

// The via grid of an exposed pad: a pitch of via + 0.5 mm, at least 1 mm, and
// as many columns and rows as fit its extent on the board's axes (a quarter
// turn swaps its sides), at least one each.
struct ViaGrid {
  double pitch = 1;
  double columns = 1, rows = 1;  // whole numbers, unbounded until checked
  double span_x = 0, span_y = 0;
  double vias() const { return columns * rows; }
  // False past kMaxExposedPadVias, and for sizes that give no number.
  bool within_cap() const { return vias() <= static_cast<double>(kMaxExposedPadVias); }
};
ViaGrid exposed_pad_via_grid(double w, double h, double rotation_deg, double via);

}  // namespace kcore::geo
