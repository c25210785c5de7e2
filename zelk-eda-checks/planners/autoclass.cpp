// "auto_classes": net classes (GND, Power, HighSpeed, Clock) and differential
// pairs proposed from the board's net names alone.

#include <map>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/planners/space.h"

namespace edachecks {

using nlohmann::json;

namespace autoclass_impl {

constexpr const char* kHint =
    "A proposal from the net names. Check it, then run each applyArgs.net_classes entry through net_classes (Power "
    "gets a width rule, powerWidthMm) and each applyArgs.diff_pairs entry through diff_pairs. Then impedance sizes "
    "the pairs and current_capacity checks the power nets.";

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

bool starts_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s.starts_with(w)) return true;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace autoclass_impl

// The class a net name proposes, or none; the first rule that holds decides.
std::optional<std::string_view> net_class_of(std::string_view name) {
  namespace ac = autoclass_impl;
  const std::string u = ascii_upper(name);
  if (kcore::names::ground_in_name(u)) return "GND";
  std::string_view s = u;
  while (!s.empty() && (s[0] == '+' || s[0] == '-' || s[0] == '/' || s[0] == '\\')) s.remove_prefix(1);
  if (s.starts_with("GND")) return "GND";
  if (s.find("VBUS") != std::string_view::npos ||
      ac::starts_any(s, {"VCC", "VDD", "VBAT", "VIN", "VBUS", "VSYS", "VREF", "PWR", "VCORE", "VOUT"}) ||
      (s.size() >= 2 && s[0] == 'V' && ac::is_digit(s[1])) ||
      (!s.empty() && ac::is_digit(s[0]) && s.find('V') != std::string_view::npos))
    return "Power";
  if (ac::contains_any(s, {"USB", "ETH", "RGMII", "RMII", "SGMII", "HDMI", "PCIE", "DDR", "MIPI", "CSI", "DSI",
                           "LVDS", "SATA", "SERDES", "QSPI", "SDIO", "EMMC"}))
    return "HighSpeed";
  if (ac::contains_any(s, {"CLK", "XTAL", "OSC"}) || s.ends_with("SCK")) return "Clock";
  return std::nullopt;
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
