#pragma once
// Rounding of the numbers the server reports and writes. Every rule rounds
// halves away from zero (std::round). The plain forms turn a negative zero
// into 0, as replies and files want; the `_signed` forms keep it, for the
// few callers whose output has always carried it.

#include <cmath>
#include <cstdint>
#include <limits>

namespace kcore {

// v to the nearest multiple of 1 / scale; -0 comes out as 0.
inline double round_scaled(double v, double scale) { return std::round(v * scale) / scale + 0.0; }
// The same with a negative zero kept.
inline double round_scaled_signed(double v, double scale) { return std::round(v * scale) / scale; }

// Lengths in millimetres: 6 decimals is KiCad's nanometre, 3 the micrometre.
inline double round6(double v) { return round_scaled(v, 1e6); }
inline double round4(double v) { return round_scaled(v, 1e4); }
inline double round3(double v) { return round_scaled(v, 1e3); }
inline double round2(double v) { return round_scaled(v, 1e2); }
inline double round_nm(double mm) { return round6(mm); }
inline double round_um(double mm) { return round3(mm); }

namespace rounding_detail {
inline constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
inline double ten_to(int decimals) {
  return decimals >= 0 && decimals < 16 ? kPowersOfTen[decimals] : std::pow(10.0, decimals);
}
}  // namespace rounding_detail

// v to `decimals` places.
inline double round_decimals(double v, int decimals) {
  return round_scaled(v, rounding_detail::ten_to(decimals));
}
inline double round_decimals_signed(double v, int decimals) {
  return round_scaled_signed(v, rounding_detail::ten_to(decimals));
}

// v as a 64-bit integer, truncated toward zero; NaN gives 0, values past the
// range give its ends.
inline std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// v rounded to the nearest whole number as a 64-bit integer, saturating.
inline std::int64_t round_i64(double v) { return saturating_i64(std::round(v)); }

}  // namespace kcore
