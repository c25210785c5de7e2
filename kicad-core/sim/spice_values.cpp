#include "kicad-core/sim/spice_values.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The factor of the letters after the number, or none for a first letter
// that is no scale. The rest is already lower case.
std::optional<double> scale_factor(std::string_view rest) {
  if (rest.empty()) return 1.0;
  if (rest.starts_with("meg")) return 1e6;
  if (rest.starts_with("mil")) return 25.4e-6;
  switch (rest.front()) {
    case 't': return 1e12;
    case 'g': return 1e9;
    case 'k': return 1e3;
    case 'm': return 1e-3;
    case 'u': return 1e-6;
    case 'n': return 1e-9;
    case 'p': return 1e-12;
    case 'f': return 1e-15;
    case 'a': return 1e-18;
    default: return std::nullopt;
  }
}

struct Suffix {
  double divisor;
  const char* text;
};

Suffix suffix_for(double x) {
  const double a = std::fabs(x);
  if (x == 0) return {1, ""};
  if (a >= 1e12) return {1e12, "T"};
  if (a >= 1e9) return {1e9, "G"};
  if (a >= 1e6) return {1e6, "meg"};
  if (a >= 1e3) return {1e3, "k"};
  if (a >= 1) return {1, ""};
  if (a >= 1e-3) return {1e-3, "m"};
  if (a >= 1e-6) return {1e-6, "u"};
  if (a >= 1e-9) return {1e-9, "n"};
  if (a >= 1e-12) return {1e-12, "p"};
  return {1e-15, "f"};  // smaller ones and NaN
}

// floor(x) as a 64-bit count: saturating, NaN 0.
std::int64_t floor_count(double x) {
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  if (f >= 9.2233720368547758e18) return INT64_MAX;
  if (f <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(f);
}

std::string runs_error(std::int64_t n) {
  // n + 1 as the Part counts it; saturated counts stay saturated.
  const std::int64_t count = n == INT64_MAX ? n : n + 1;
  return std::to_string(count) + " runs; at most " + std::to_string(kMaxSweepPoints);
}

}  // namespace

std::optional<double> parse_spice_text(std::string_view text) {
  const std::string lower = ascii_lower(trim_ws(text));
  std::size_t cut = lower.size();
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // An "e" belongs to the number's exponent.
    if (is_ascii_letter(lower[i]) && lower[i] != 'e') {
      cut = i;
      break;
    }
  }
  const std::string_view number = std::string_view(lower).substr(0, cut);
  if (number.empty()) return std::nullopt;
  const std::optional<double> mantissa = parse_number_text(number);
  if (!mantissa) return std::nullopt;
  const std::optional<double> factor = scale_factor(std::string_view(lower).substr(cut));
  if (!factor) return std::nullopt;
  return *mantissa * *factor;
}

std::optional<double> parse_spice_value(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_spice_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string format_spice_value(double value) {
  const Suffix s = suffix_for(value);
  const double mantissa = std::round(value / s.divisor * 10000.0) / 10000.0;
  return spice_number_text(mantissa) + s.text;
}

std::string spice_number_text(double value) {
  if (value == 0) value = 0;  // no "-0"
  // The longest fixed form of a double is about 330 characters.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(value);
  return std::string(buf, res.ptr);
}

double round_for_display(double value) {
  if (value == 0 || !std::isfinite(value)) return value;
  const double digits = std::ceil(std::log10(std::fabs(value)));
  const int d = digits > INT_MAX ? INT_MAX : digits < INT_MIN ? INT_MIN : static_cast<int>(digits);
  const double f = std::pow(10.0, 5.0 - static_cast<double>(d));
  return std::round(value * f) / f;
}

std::variant<std::vector<double>, std::string> sweep_points(double start, double stop, double step,
                                                            std::string_view scale) {
  std::vector<double> points;
  if (scale == "lin") {
    if (step == 0 || (stop - start) * step < 0) return std::string("step must be non-zero and run from start toward stop");
    const std::int64_t n = floor_count((stop - start) / step + 1e-9);
    if (n < 0 || n + 1 > static_cast<std::int64_t>(kMaxSweepPoints)) return runs_error(n);
    for (std::int64_t i = 0; i <= n; ++i) points.push_back(start + static_cast<double>(i) * step);
    return points;
  }
  if (scale == "dec" || scale == "oct") {
    const bool dec = scale == "dec";
    const double base = dec ? 10.0 : 2.0;
    if (start <= 0 || start > stop || step < 1)
      return std::string(scale) + " needs 0 < start <= stop and step >= 1 point per " + (dec ? "decade" : "octave");
    const std::int64_t n = floor_count(std::log(stop / start) / std::log(base) * step + 1e-9);
    if (n < 0 || n + 1 > static_cast<std::int64_t>(kMaxSweepPoints)) return runs_error(n);
    for (std::int64_t i = 0; i <= n; ++i)
      points.push_back(start * std::pow(base, static_cast<double>(i) / step));
    return points;
  }
  return "scale is lin, dec or oct, not " + std::string(scale);
}

}  // namespace kcore
