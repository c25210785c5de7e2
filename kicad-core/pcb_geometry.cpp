#include "kicad-core/pcb_geometry.h"

#include <charconv>
#include <numbers>

namespace kcore {

PcbPoint local_to_board(PcbPoint local, double ox, double oy, double rotation_deg) {
  const double r = rotation_deg * 0.017453292519943295;
  const double c = std::cos(r), s = std::sin(r);
  return {ox + local.x * c + local.y * s, oy - local.x * s + local.y * c};
}

std::vector<PcbPoint> arc_points_3pt(PcbPoint s, PcbPoint m, PcbPoint e) {
  const double d = 2.0 * (s.x * (m.y - e.y) + m.x * (e.y - s.y) + e.x * (s.y - m.y));
  if (std::abs(d) < 1e-12) return {s, e};
  const double s2 = s.x * s.x + s.y * s.y, m2 = m.x * m.x + m.y * m.y, e2 = e.x * e.x + e.y * e.y;
  const double cx = (s2 * (m.y - e.y) + m2 * (e.y - s.y) + e2 * (s.y - m.y)) / d;
  const double cy = (s2 * (e.x - m.x) + m2 * (s.x - e.x) + e2 * (m.x - s.x)) / d;
  const double r = std::hypot(s.x - cx, s.y - cy);
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  auto wrap = [&](double a) {
    a = std::fmod(a, kTwoPi);
    return a < 0 ? a + kTwoPi : a;
  };
  const double a0 = std::atan2(s.y - cy, s.x - cx);
  const double t = wrap(std::atan2(e.y - cy, e.x - cx) - a0);
  const double mm = wrap(std::atan2(m.y - cy, m.x - cx) - a0);
  const double sweep = mm < t ? t : -(kTwoPi - t);
  const double sweep_deg = std::abs(sweep) * 180.0 / std::numbers::pi;
  // A wild sweep from hostile numbers must not ask for billions of points.
  const double steps = std::isfinite(sweep_deg) ? std::max(1.0, std::ceil(sweep_deg / 2.0)) : 1.0;
  const auto n = static_cast<std::size_t>(std::min(steps, 360.0));
  std::vector<PcbPoint> out;
  out.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    const double a = a0 + sweep * static_cast<double>(i) / static_cast<double>(n);
    out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  out.front() = s;
  out.back() = e;
  return out;
}

std::string flip_layer_name(std::string_view name, int copper_layers) {
  if (name.starts_with("F.")) return "B." + std::string(name.substr(2));
  if (name.starts_with("B.")) return "F." + std::string(name.substr(2));
  if (name.starts_with("In") && name.ends_with(".Cu") && name.size() > 5) {
    const std::string_view digits = name.substr(2, name.size() - 5);
    int n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const int k = copper_layers < 2 ? 0 : copper_layers - 2;
    if (ec == std::errc() && p == digits.data() + digits.size() && n >= 1 && n <= k)
      return "In" + std::to_string(k + 1 - n) + ".Cu";
  }
  return std::string(name);
}

}  // namespace kcore
