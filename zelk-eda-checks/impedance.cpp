#include "zelk-eda-checks/impedance.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/helpers.h"

namespace edachecks {

using nlohmann::json;

namespace impedance_detail {

constexpr double kPi = 3.141592653589793;

double thousandths(const json* v) { return v && v->is_number() ? as_f64_or_zero(*v) / 1000 : 0; }

std::optional<Dielectric> dielectric_of(const json& entry) {
  const double h = thousandths(member(entry, "dielectricUm"));
  if (!(h > 0)) return std::nullopt;
  const json* dk = member(entry, "dk1000");
  return Dielectric{h, dk && dk->is_number() ? as_f64_or_zero(*dk) / 1000 : 4.3};
}

struct Model {
  bool stripline = false;
  double h = 0, h1 = 0, h2 = 0, t = 0, er = 0;
  double coupling = 0;  // H
};

double z01(double x) {
  return 60 * std::log((6 + 0.28318530717958623 * std::exp(-std::pow(30.666 / x, 0.7528))) / x +
                       std::sqrt(1 + 4 / (x * x)));
}

double microstrip_z0(const Model& m, double w) {
  const double u = w / m.h, T = m.t / m.h;
  double du1 = 0;
  if (T > 0) {
    const double s = std::sqrt(6.517 * u);
    const double coth = std::cosh(s) / std::sinh(s);
    du1 = (T / kPi) * std::log(1 + 10.87312731383618 / (coth * coth * T));
  }
  const double dur = 0.5 * (1 + 1 / std::cosh(std::sqrt(m.er - 1))) * du1;
  const double u1 = u + du1, ur = u + dur;
  const double a = 1 + std::log((std::pow(ur, 4) + std::pow(ur / 52, 2)) / (std::pow(ur, 4) + 0.432)) / 49 +
                   std::log(1 + std::pow(ur / 18.1, 3)) / 18.7;
  const double b = 0.564 * std::pow((m.er - 0.9) / (m.er + 3), 0.053);
  const double eeff = (m.er + 1) / 2 + (m.er - 1) / 2 * std::pow(1 + 10 / ur, -a * b);
  const double ratio = z01(u1) / z01(ur);
  const double e = eeff * ratio * ratio;
  return z01(ur) / std::sqrt(e);
}

double symmetric_stripline(double w, double B, double t, double er) {
  const double x = t / B;
  double dw = 0;
  if (x > 0) {
    const double m = 2 / (1 + 2 * x / (3 * (1 - x)));
    dw = x / ((1 - x) * kPi) * (B - t) *
         (1 - 0.5 * std::log(std::pow(0.0796 * x / (w / B + 1.1 * x), m) + std::pow(x / (2 - x), 2)));
  }
  const double A = kPi * (w + dw) / (B - t);
  return 30 / std::sqrt(er) * std::log(1 + (4 / A) * (8 / A + std::sqrt((8 / A) * (8 / A) + 6.27)));
}

double stripline_z0(const Model& m, double w) {
  const double z1 = symmetric_stripline(w, 2 * m.h1 + m.t, m.t, m.er);
  const double z2 = symmetric_stripline(w, 2 * m.h2 + m.t, m.t, m.er);
  return 2 * z1 * z2 / (z1 + z2);
}

double single_z(const Model& m, double w) { return m.stripline ? stripline_z0(m, w) : microstrip_z0(m, w); }

double differential_z(const Model& m, std::optional<double> gap, double w) {
  const double z = single_z(m, w);
  const double s = gap ? *gap : w;
  if (m.stripline) return 2 * z * (1 - 0.374 * std::exp(-2.9 * s / m.coupling));
  return 2 * z * (1 - 0.48 * std::exp(-0.96 * s / m.coupling));
}

template <class F>
std::optional<double> bisect(double target, F z) {
  if (target > z(0.01) || target < z(20)) return std::nullopt;
  double lo = 0.01, hi = 20;
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2;
    if (target < z(mid))
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) / 2;
}

double round_tenth(double v) { return std::round(v * 10) / 10; }

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace impedance_detail

std::vector<ImpedanceLayer> impedance_layers(const json& stack) {
  using namespace impedance_detail;
  std::vector<ImpedanceLayer> out;
  const json& layers = array_at(stack, "layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    ImpedanceLayer l;
    l.name = text_at(layers[i], "name").value_or("");
    l.t = std::max(thousandths(member(layers[i], "copperUm")), 0.0);
    if (i > 0) l.above = dielectric_of(layers[i - 1]);
    l.below = dielectric_of(layers[i]);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<json> layer_targets(const std::vector<ImpedanceLayer>& layers, std::optional<double> z0,
                                std::optional<double> diff, std::optional<double> fixed_gap) {
  using namespace impedance_detail;
  std::vector<json> rows;
  for (const ImpedanceLayer& l : layers) {
    if (!l.above && !l.below) {
      rows.push_back({{"layer", l.name}, {"error", "no dielectric next to this layer in the stack"}});
      continue;
    }
    Model m;
    m.t = l.t;
    if (l.above && l.below) {
      m.stripline = true;
      m.h1 = l.above->h;
      m.h2 = l.below->h;
      m.er = (l.below->dk * l.below->h + l.above->dk * l.above->h) / (l.above->h + l.below->h);
      m.coupling = l.above->h + l.below->h;
    } else {
      const Dielectric d = l.above ? *l.above : *l.below;
      m.h = d.h;
      m.er = d.dk;
      m.coupling = d.h;
    }
    json row = {{"layer", l.name},
                {"model", m.stripline ? "stripline" : "microstrip"},
                {"copperUm", finite_or_null(round_tenth(l.t * 1000))},
                {"dielectricMm", {l.above ? json(round3(l.above->h)) : json(nullptr),
                                  l.below ? json(round3(l.below->h)) : json(nullptr)}}};
    if (z0) {
      auto z = [&](double w) { return single_z(m, w); };
      if (std::optional<double> w = bisect(*z0, z)) {
        row["width"] = finite_or_null(round3(*w));
        row["z0"] = finite_or_null(round_tenth(z(*w)));
      } else {
        row["z0Error"] = shortest_number(*z0) + " ohm is out of reach on this layer (0.01 to 20 mm)";
      }
    }
    if (diff) {
      auto z = [&](double w) { return differential_z(m, fixed_gap, w); };
      if (std::optional<double> w = bisect(*diff, z)) {
        row["diffWidth"] = finite_or_null(round3(*w));
        row["diffGap"] = finite_or_null(round3(fixed_gap ? *fixed_gap : *w));
        row["zdiff"] = finite_or_null(round_tenth(z(*w)));
        row["diffZ0"] = finite_or_null(round_tenth(single_z(m, *w)));
      } else {
        row["diffError"] = shortest_number(*diff) + " ohm differential is out of reach on this layer with that gap";
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace edachecks
