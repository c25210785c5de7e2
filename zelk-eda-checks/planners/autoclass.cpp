// "auto_classes": net classes (GND, Power, HighSpeed, Clock) and differential
// pairs proposed from the board's net names alone.

#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/net_classes.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/planners/space.h"

namespace edachecks {

using nlohmann::json;

namespace autoclass_impl {

constexpr const char* kHint =
    "A proposal from the net names. Check it, then run each applyArgs.net_classes entry through net_classes (Power "
    "gets a width rule, powerWidthMm) and each applyArgs.diff_pairs entry through diff_pairs. Then impedance sizes "
    "the pairs and current_capacity checks the power nets.";

}  // namespace autoclass_impl

std::optional<std::string_view> net_class_of(std::string_view name) {
  return kcore::names::net_class_of(name, kcore::names::ClassReading::WholeName);
}

json auto_classes(const json& input) {
  namespace ac = autoclass_impl;
  const BoardView view = board_view(input);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);
  if (std::optional<json> f = arg_numbers_fault(args, {"powerWidthMm"})) return *f;
  const double power_width = number_or(args, "powerWidthMm", 0.5);

  std::vector<std::string> names;
  for (const json& n : array_at(board, "nets"))
    if (n.is_string()) names.push_back(n.get<std::string>());

  std::map<std::string, json> classes;
  std::size_t unclassified = 0;
  for (const std::string& n : names) {
    const std::optional<std::string_view> c = net_class_of(n);
    if (!c) {
      ++unclassified;
      continue;
    }
    json& list = classes[std::string(*c)];
    if (list.is_null()) list = json::array();
    list.push_back(n);
  }

  json pairs = json::array();
  for (const kcore::names::NamedPair& p : kcore::names::class_pairs(names))
    pairs.push_back({{"name", p.name}, {"pos", p.pos}, {"neg", p.neg}});

  json class_args = json::array();
  json proposal_classes = json::object();
  for (const auto& [c, nets] : classes) {
    json entry = {{"name", c}, {"nets", nets}};
    if (c == "Power") entry["width"] = power_width;
    class_args.push_back(std::move(entry));
    proposal_classes[c] = nets;
  }
  return {{"success", true},
          {"applied", false},
          {"proposal", {{"classes", std::move(proposal_classes)}, {"pairs", pairs}, {"unclassified", unclassified}}},
          {"applyArgs", {{"net_classes", std::move(class_args)}, {"diff_pairs", pairs}}},
          {"_hint", ac::kHint}};
}

}  // namespace edachecks
