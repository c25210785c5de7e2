#include "zelk-eda-checks/impedance.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"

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

double round_tenth(double v) { return round_places(v, 1); }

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

namespace impedance_detail {

constexpr double kThinDielectricMm = 0.05;
constexpr double kFinestFabMm = 0.075;

constexpr const char* kHint =
    "Widths are for uncoated copper: solder mask lowers an outer layer's impedance by about 1 to 3 ohm. Inner "
    "layers assume planes on both neighbours. Within a few percent of a field solver; send the fab the target and "
    "let its stack-up tune it. apply:{scope} answers one width or diffpair rule per layer at +/-10% for add_rule.";
constexpr const char* kApplyError =
    "apply.scope is the tool's query for what the rule covers (Altium: InNetClass('RF'); KiCad: A.NetClass == "
    "'RF')";

std::optional<double> number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return as_f64_or_zero(*v);
}

json optional_number(std::optional<double> v) { return v ? finite_or_null(*v) : json(nullptr); }

void layer_warnings(const ImpedanceLayer& layer, const json& row, json& warnings) {
  for (const std::optional<Dielectric>& d : {layer.above, layer.below})
    if (d && d->h < kThinDielectricMm) {
      warnings.push_back(layer.name + ": a " + shortest_number(round3(d->h)) +
                         " mm dielectric next to it (a flex coverlay or a stack-up typo?): check the stack-up in the "
                         "tool");
      break;
    }
  for (const char* key : {"width", "diffWidth", "diffGap"}) {
    const json* v = member(row, key);
    if (v && v->is_number() && as_f64_or_zero(*v) < kFinestFabMm)
      warnings.push_back(layer.name + ": " + key + " " + shortest_number(as_f64_or_zero(*v)) +
                         " mm is below what most fabs make (0.075 to 0.1 mm)");
  }
}

// One rule per row at +/-10%: a width rule, or with a differential target a
// pair rule of width and gap.
std::optional<json> rule_of(const json& row, const std::string& base, const std::string& scope, bool pair) {
  json rule = {{"name", base + " " + str_field(row, "layer")},
               {"scope", scope},
               {"layer", member_or_null(row, "boardLayer")},
               {"toolLayer", member_or_null(row, "layer")}};
  if (!pair) {
    const json* w = member(row, "width");
    if (!w || !w->is_number()) return std::nullopt;
    const double width = as_f64_or_zero(*w);
    rule.update({{"kind", "width"}, {"min", round3(width * 0.9)}, {"preferred", *w}, {"max", round3(width * 1.1)}});
    return rule;
  }
  const json* w = member(row, "diffWidth");
  const json* g = member(row, "diffGap");
  if (!w || !w->is_number() || !g || !g->is_number()) return std::nullopt;
  const double width = as_f64_or_zero(*w), gap = as_f64_or_zero(*g);
  rule.update({{"kind", "diffpair"},
               {"width", *w},
               {"gap", *g},
               {"minWidth", round3(width * 0.9)},
               {"maxWidth", round3(width * 1.1)},
               {"minGap", round3(gap * 0.9)},
               {"maxGap", round3(gap * 1.1)}});
  return rule;
}

}  // namespace impedance_detail

json impedance(const json& input) {
  using namespace impedance_detail;
  const json& args = args_of(input);
  std::optional<double> z0 = number_arg(args, "z0");
  const std::optional<double> diff = number_arg(args, "diff");
  const std::optional<double> gap = number_arg(args, "gapMm");
  if (!z0 && !diff) z0 = 50;

  const std::optional<json> stack = stack_of(input);
  if (!stack) return fail("no_stack", "the input has no stack: pass the layer_stack companion as stack");
  const json* ok = member(*stack, "ok");
  const json* entries = member(*stack, "layers");
  if ((ok && ok->is_boolean() && !ok->get<bool>()) || !entries || !entries->is_array() || entries->empty())
    return fail("no_stack", "the stack has no layers");

  const std::vector<ImpedanceLayer> all = impedance_layers(*stack);
  const std::vector<CopperLayerRole> roles = copper_layer_roles(*stack);
  std::optional<std::set<std::string>> only;
  if (const json* wanted = member(args, "layers"); wanted && wanted->is_array()) {
    only.emplace();
    for (const json& v : *wanted)
      if (v.is_string()) only->insert(ascii_upper(v.get<std::string>()));
  }
  std::vector<ImpedanceLayer> kept;
  std::vector<std::string> board_names;
  for (std::size_t i = 0; i < all.size() && i < roles.size(); ++i) {
    if (only && !only->count(ascii_upper(all[i].name)) && !only->count(ascii_upper(roles[i].name))) continue;
    kept.push_back(all[i]);
    board_names.push_back(roles[i].name);
  }
  std::vector<json> rows = layer_targets(kept, z0, diff, gap);
  json warnings = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i]["boardLayer"] = board_names[i];
    layer_warnings(kept[i], rows[i], warnings);
  }

  json plan = nullptr;
  if (const json* apply = member(args, "apply"); apply && !apply->is_null()) {
    const std::optional<std::string> scope = text_at(*apply, "scope");
    if (!scope) return fail("bad_args", kApplyError);
    const std::string base = text_at(*apply, "name").value_or("Impedance");
    json rules = json::array();
    for (const json& row : rows)
      if (std::optional<json> rule = rule_of(row, base, *scope, diff.has_value())) rules.push_back(std::move(*rule));
    plan = {{"verb", "add_rule"},
            {"rules", std::move(rules)},
            {"note", "A plan only: nothing changed. Run add_rule once per rule; each is scoped to its layer and to "
                     "scope."}};
  }
  return {{"success", true},
          {"targets", {{"z0", optional_number(z0)}, {"diff", optional_number(diff)}, {"gapMm", optional_number(gap)}}},
          {"layers", rows},
          {"apply", std::move(plan)},
          {"warnings", std::move(warnings)},
          {"stack", {{"copperLayers", member_or_null(*stack, "copperLayers")}, {"totalUm", member_or_null(*stack, "totalUm")}}},
          {"_hint", kHint}};
}

}  // namespace edachecks
