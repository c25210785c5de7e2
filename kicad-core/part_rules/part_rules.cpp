#include "kicad-core/part_rules/part_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace kcore::part_rules {

namespace {

bool part_rules_digit(char c) { return c >= '0' && c <= '9'; }
bool part_rules_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string part_rules_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string part_rules_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void part_rules_replace(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool part_rules_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::optional<double> parse_capacitance(std::string_view value) {
  std::string s(value);
  part_rules_replace(s, "\xC2\xB5", "u");  // micro sign
  part_rules_replace(s, "\xCE\xBC", "u");  // Greek mu
  s = part_rules_lower(s);
  s = s.substr(0, s.find_first_of(" /,"));
  while (!s.empty() && s.back() == 'f') s.pop_back();
  std::string number;
  double multiplier = 0;
  for (char ch : s) {
    if (part_rules_digit(ch) || ch == '.') {
      number.push_back(ch);
      continue;
    }
    if (multiplier != 0) return std::nullopt;
    switch (ch) {
      case 'm': multiplier = 1e-3; break;
      case 'n': multiplier = 1e-9; break;
      case 'p': multiplier = 1e-12; break;
      case 'u': multiplier = 1e-6; break;
      default: return std::nullopt;
    }
    if (number.find('.') == std::string::npos) number.push_back('.');
  }
  if (multiplier == 0) return std::nullopt;
  while (!number.empty() && number.back() == '.') number.pop_back();
  if (number.empty()) return std::nullopt;
  double n = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, n);
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // from_chars leaves n alone here; strtod gives infinity or the underflow.
    n = std::strtod(number.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return n * multiplier;
}

std::string pin_match_key(std::string_view name) {
  std::string s(name);
  part_rules_replace(s, "~{", "");
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char c) { return c == '}' || c == '~' || c == '/' || c == '#' || c == ' '; }),
          s.end());
  return part_rules_upper(s);
}

bool is_mechanical_pad_name(std::string_view number) {
  const std::string upper = part_rules_upper(std::string(number));
  if (upper.empty() || upper == "0") return true;
  for (std::string_view p : {"MH", "MP", "SH", "EP", "PAD", "TAB"})
    if (std::string_view(upper).starts_with(p)) return true;
  return false;
}

PartKind classify_part(std::string_view reference, std::string_view lib_id, std::string_view value,
                       std::span<const KindPin> pins, KindRules rules) {
  std::size_t letters = 0;
  while (letters < reference.size() && part_rules_letter(reference[letters])) ++letters;
  const std::string prefix = part_rules_upper(reference.substr(0, letters));
  const std::string lib = part_rules_lower(lib_id);
  const std::size_t colon = lib.rfind(':');
  const std::string_view sym = colon == std::string::npos ? std::string_view(lib) : std::string_view(lib).substr(colon + 1);
  const std::string val = part_rules_lower(value);
  const bool led_prefix = prefix == "D" || prefix == "LED";
  if (lib.find("led") != std::string::npos && led_prefix) return PartKind::Led;
  if (sym.starts_with("led")) return PartKind::Led;
  if (rules.led_by_prefix_alone && prefix == "LED") return PartKind::Led;
  if (prefix == "C" || sym == "c" || sym == "cp" || sym.starts_with("c_") || sym.starts_with("cp_"))
    return PartKind::Capacitor;
  if (prefix == "R" || sym == "r" || sym.starts_with("r_")) return PartKind::Resistor;
  if (prefix == "J" || prefix == "P" || prefix == "CN" || lib.starts_with("connector")) return PartKind::Connector;
  if (lib.starts_with("regulator_") || lib.find("regulator") != std::string::npos ||
      val.find("ldo") != std::string::npos || val.find("1117") != std::string::npos)
    return PartKind::Regulator;
  if (prefix != "U" && prefix != "IC") return PartKind::Other;
  bool in = false, out = false;
  for (const KindPin& p : pins) {
    const std::string key = pin_match_key(p.name);
    in = in || part_rules_one_of(key, {"VIN", "VI", "IN"});
    out = out || (p.supply_output && part_rules_one_of(key, {"VOUT", "VO", "OUT"}));
  }
  return in && out ? PartKind::Regulator : PartKind::Ic;
}

}  // namespace kcore::part_rules
