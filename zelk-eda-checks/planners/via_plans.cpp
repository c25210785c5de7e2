#include "zelk-eda-checks/planners/via_plans.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace edachecks::planners {

using nlohmann::json;

double number_or_text(const json& args, std::string_view key, double fallback) {
  const json* v = member(args, key);
  if (!v) return fallback;
  if (v->is_number()) return as_f64_or_zero(*v);
  if (!v->is_string()) return fallback;
  const std::string& t = v->get_ref<const std::string&>();
  if (t.empty()) return fallback;
  double out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (p != t.data() + t.size()) return fallback;
  if (ec == std::errc::result_out_of_range) return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc()) return fallback;
  return out;
}

ViaChoice via_size_of(const json& input) {
  const std::optional<ViaSize> rule = via_size_from_rules(rule_rows(input));
  const json args = arg_payload(input, "args").value_or(json::object());
  ViaChoice v;
  v.size = number_or_text(args, "size", rule ? rule->size_mm : 0.6);
  v.drill = number_or_text(args, "drill", rule ? rule->drill_mm : 0.3);
  v.from = member(args, "size") ? "size/drill" : rule ? "the board's via rule" : "default 0.6/0.3";
  return v;
}

json place_vias_apply(const std::vector<Point>& points, std::string_view net, double size, double drill) {
  json vias = json::array();
  for (const Point& p : points) vias.push_back({{"net", net}, {"x", p.x}, {"y", p.y}, {"size", size}, {"drill", drill}});
  return {{"verb", "place_vias"}, {"args", {{"vias", vias}}}};
}

std::optional<json> refuse_non_finite(const std::vector<std::pair<std::string, double>>& options) {
  for (const auto& [name, value] : options)
    if (!std::isfinite(value)) return fail("bad_args", name + " must be a finite number");
  return std::nullopt;
}

std::optional<json> refuse_bad_via(const ViaChoice& via) {
  if (auto bad = refuse_non_finite({{"size", via.size}, {"drill", via.drill}})) return bad;
  if (!(via.drill > 0 && via.drill < via.size))
    return fail("bad_args", "drill must be above 0 and smaller than size (the via's copper diameter)");
  return std::nullopt;
}

}  // namespace edachecks::planners
