// The current_capacity tool: whether the copper of named nets carries their
// current within a temperature rise (the IPC-2221 chart), per copper layer,
// and how many vias a layer change needs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace current_detail {

constexpr double kOuterK = 0.048;
constexpr double kInnerK = 0.024;
constexpr double kRiseExponent = 0.44;
constexpr double kAreaExponent = 0.725;
constexpr double kInverseAreaExponent = 1.3793103448275863;
constexpr double kMmPerMil = 0.0254;
constexpr double kSquareMmPerSquareMil = 0.00064516;
constexpr double kPi = 3.141592653589793;
constexpr double kDefaultCopperUm = 35;

constexpr const char* kNetsError = "nets is {net: amps}, e.g. {\"VIN\": 3, \"GND\": 3}";
constexpr const char* kOkHint =
    "Every routed layer of these nets carries its current within the temperature rise (IPC-2221). Vias: a layer "
    "change needs neededPerLayerChange of them side by side.";
constexpr const char* kShortHint =
    "shortOn names the layers whose narrowest copper is under neededMm: widen it (set_track_width, or a width rule "
    "with add_rule) or pour the net (apply_pours). A pour on the same layer (poursOn) may already carry the current; "
    "the check reads tracks only.";

bool finite_positive(const json* v) {
  return v && v->is_number() && as_f64_or_zero(*v) > 0 && std::isfinite(as_f64_or_zero(*v));
}

// The position of a copper layer in the stack (0 = top) and its chart
// constant: outer layers shed heat to the air, inner ones into the laminate.
std::pair<std::size_t, double> layer_position(const std::string& name, std::size_t count) {
  if (name == "F.Cu") return {0, kOuterK};
  if (name == "B.Cu") return {count - 1, kOuterK};
  const std::optional<std::uint32_t> n = inner_layer_number(name);
  if (!n || *n == 0) return {0, kOuterK};
  return {*n, *n == count - 1 ? kOuterK : kInnerK};
}

struct Narrowest {
  double width = 0;
  json at;
};

}  // namespace current_detail

json current_capacity(const json& input) {
  using namespace current_detail;
  const json& args = args_of(input);
  const json* nets = member(args, "nets");
  if (!nets || !nets->is_object() || nets->empty()) return fail("bad_args", kNetsError);
  for (const auto& [name, amps] : nets->items())
    if (!finite_positive(&amps)) return fail("bad_args", kNetsError);
  // Outside these ranges the chart gives infinite or undefined widths.
  const json* rise_arg = member(args, "riseC");
  if (rise_arg && rise_arg->is_number() && !finite_positive(rise_arg))
    return fail("bad_args", "riseC is the allowed temperature rise in degrees Celsius: a number above 0, e.g. 10");
  const json* plating_arg = member(args, "platingUm");
  if (plating_arg && plating_arg->is_number() && !finite_positive(plating_arg))
    return fail("bad_args", "platingUm is the via barrel's copper plating in micrometres: a number above 0, e.g. 25");
  const double rise = number_or(args, "riseC", 10);
  const double plating_um = number_or(args, "platingUm", 25);

  const BoardView view = checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  const json& board = *view.board;

  std::set<std::string> board_nets;
  for (const json& n : array_at(board, "nets"))
    if (n.is_string()) board_nets.insert(ascii_upper(n.get<std::string>()));
  std::vector<std::string> missing;
  for (const auto& [name, amps] : nets->items())
    if (!board_nets.count(ascii_upper(name))) missing.push_back(name);
  if (!missing.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", \"" : "\"") + missing[i] + "\"";
    json failure = fail("no_such_net", "not nets on this board: " + list + "]");
    failure["nets"] = member_or_null(board, "nets");
    return failure;
  }

  std::vector<double> thickness;
  if (const std::optional<json> stack = stack_of(input))
    for (const json& layer : array_at(*stack, "layers")) thickness.push_back(num_at(layer, "copperUm"));
  const std::size_t count = std::max<std::size_t>(thickness.size(), 2);
  const double rise_factor = std::pow(rise, kRiseExponent);

  json rows = json::array();
  bool all_ok = true;
  for (const auto& [name, amps_json] : nets->items()) {
    const double amps = as_f64_or_zero(amps_json);
    std::map<std::string, Narrowest> narrowest;
    auto offer = [&, &name = name](const json& item, const char* point) {
      const std::optional<std::string> net = text_at(item, "net");
      if (!net || !equals_ignore_ascii_case(*net, name)) return;
      const std::string layer = text_at(item, "layer").value_or("?");
      const double w = num_at(item, "width");
      auto it = narrowest.find(layer);
      if (it != narrowest.end() && !(w < it->second.width)) return;
      const json* p = member(item, point);
      narrowest[layer] = {w, json::array({p ? member_or_null(*p, "x") : json(), p ? member_or_null(*p, "y") : json()})};
    };
    for (const json& t : array_at(board, "tracks")) offer(t, "start");
    for (const json& a : array_at(board, "arcs")) offer(a, "center");

    json layers = json::array(), short_on = json::array();
    for (const auto& [layer, least] : narrowest) {
      if (!layer.ends_with(".Cu")) continue;
      const auto [position, k] = layer_position(layer, count);
      const double copper_um =
          position < thickness.size() && thickness[position] > 0 ? thickness[position] : kDefaultCopperUm;
      const double mils = copper_um / 1000 / kMmPerMil;
      const double area = std::pow(amps / (k * rise_factor), kInverseAreaExponent);
      const double needed = area / mils * kMmPerMil;
      const bool ok = least.width + 1e-9 >= needed;
      if (!ok) short_on.push_back(layer);
      layers.push_back({{"layer", layer},
                        {"copperUm", copper_um},
                        {"narrowestMm", finite_or_null(round3(least.width))},
                        {"at", least.at},
                        {"neededMm", finite_or_null(round3(needed))},
                        {"ok", ok}});
    }

    json vias = nullptr;
    std::int64_t via_count = 0;
    double smallest = 0;
    for (const json& v : array_at(board, "vias")) {
      if (!text_at(v, "net") || !equals_ignore_ascii_case(net_name(v), name)) continue;
      const double d = num_at(v, "drill");
      smallest = via_count++ == 0 ? d : std::min(smallest, d);
    }
    if (via_count > 0) {
      const double p = plating_um / 1000;
      const double barrel = (smallest + p) * kPi * p / kSquareMmPerSquareMil;
      const double each = kInnerK * rise_factor * std::pow(barrel, kAreaExponent);
      const double per_change = std::ceil(amps / each);
      json needed = nullptr;
      if (per_change >= 9.2233720368547758e18)
        needed = std::numeric_limits<std::int64_t>::max();
      else if (std::isfinite(per_change))
        needed = static_cast<std::int64_t>(per_change);
      vias = {{"count", via_count},
              {"smallestDrillMm", finite_or_null(round3(smallest))},
              {"ampsEach", finite_or_null(round_places(each, 2))},
              {"neededPerLayerChange", needed}};
    }

    json pours_on = json::array();
    for (const json& poly : array_at(board, "polygons")) {
      if (!text_at(poly, "net") || !equals_ignore_ascii_case(net_name(poly), name)) continue;
      const json layer = member_or_null(poly, "layer");
      if (std::find(pours_on.begin(), pours_on.end(), layer) == pours_on.end()) pours_on.push_back(layer);
    }

    const bool ok = short_on.empty();
    all_ok = all_ok && ok;
    rows.push_back({{"net", name},
                    {"amps", amps_json},
                    {"layers", std::move(layers)},
                    {"shortOn", std::move(short_on)},
                    {"ok", ok},
                    {"vias", std::move(vias)},
                    {"poursOn", std::move(pours_on)}});
  }
  return {{"success", true},
          {"riseC", rise},
          {"platingUm", plating_um},
          {"nets", std::move(rows)},
          {"ok", all_ok},
          {"assumed", thickness.empty() ? json("no stack in the input: every layer taken as 35 um (1 oz) copper")
                                        : json(nullptr)},
          {"_hint", all_ok ? kOkHint : kShortHint}};
}

}  // namespace edachecks
