#pragma once
// SPICE numbers: reading a value with its scale suffix the way ngspice reads
// it, writing one back with a suffix or as a plain decimal, rounding results
// for display, and the points of a parameter sweep.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// A JSON number, or a text: a decimal number directly followed by an
// optional scale and any further letters (a unit), scale letters in any case:
// t 1e12, g 1e9, meg 1e6, k 1e3, m 1e-3 (so "M" is milli too), mil 25.4e-6,
// u 1e-6, n 1e-9, p 1e-12, f 1e-15, a 1e-18. "meg" and "mil" are tested
// before "m", as ngspice does. A first letter that is no scale (5V, 3x),
// inner spaces and other JSON types are unreadable.
std::optional<double> parse_spice_value(const nlohmann::json& value);
std::optional<double> parse_spice_text(std::string_view text);

// Mantissa rounded to four decimals and a suffix (T, G, meg, k, none, m, u,
// n, p, f): 4700 gives 4.7k, 2200000 gives 2.2meg, -0.5 gives -500m.
std::string format_spice_value(double value);
// The shortest decimal text that reads back as the same number, never in
// exponent form: 1e-5 gives 0.00001. A negative zero is written 0.
std::string spice_number_text(double value);
// Five significant digits (six at an exact power of ten), halves away from
// zero; zero, infinities and NaN unchanged.
double round_for_display(double value);

inline constexpr std::size_t kMaxSweepPoints = 50;
// The values of a sweep. scale "lin": start, start + step, ... up to stop;
// "dec" and "oct": `step` points per decade or octave from start to stop.
// At most kMaxSweepPoints; otherwise, or for a sweep that cannot run, the
// error text.
std::variant<std::vector<double>, std::string> sweep_points(double start, double stop, double step,
                                                            std::string_view scale);

}  // namespace kcore
