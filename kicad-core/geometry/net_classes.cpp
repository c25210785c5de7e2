#include "kicad-core/geometry/net_classes.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "kicad-core/geometry/net_names.h"

namespace kcore::names {
namespace net_classes_file {

using Words = std::initializer_list<std::string_view>;

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool digits_only(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
bool one_of(std::string_view s, Words words) { return std::find(words.begin(), words.end(), s) != words.end(); }
bool starts_any(std::string_view s, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.starts_with(w); });
}
bool contains_any(std::string_view s, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

std::optional<std::string_view> by_whole_name(std::string_view name) {
  const std::string u = upper_ascii(name);
  if (is_ground(u, GroundNames::WholeName)) return "GND";
  std::string_view s = u;
  while (!s.empty() && (s[0] == '+' || s[0] == '-' || s[0] == '/' || s[0] == '\\')) s.remove_prefix(1);
  if (s.starts_with("GND")) return "GND";
  if (s.find("VBUS") != std::string_view::npos ||
      starts_any(s, {"VCC", "VDD", "VBAT", "VIN", "VBUS", "VSYS", "VREF", "PWR", "VCORE", "VOUT"}) ||
      (s.size() >= 2 && s[0] == 'V' && is_digit(s[1])) || (!s.empty() && is_digit(s[0]) && s.find('V') != std::string_view::npos))
    return "Power";
  if (contains_any(s, {"USB", "ETH", "RGMII", "RMII", "SGMII", "HDMI", "PCIE", "DDR", "MIPI", "CSI", "DSI", "LVDS",
                       "SATA", "SERDES", "QSPI", "SDIO", "EMMC"}))
    return "HighSpeed";
  if (contains_any(s, {"CLK", "XTAL", "OSC"}) || s.ends_with("SCK")) return "Clock";
  return std::nullopt;
}

std::vector<std::string> tokens_of(std::string_view upper_leaf) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : upper_leaf) {
    if ((c >= 'A' && c <= 'Z') || is_digit(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool high_speed_token(std::string_view t) {
  if (one_of(t, {"USB", "ETH", "RGMII", "RMII", "MDI", "HDMI", "PCIE", "DDR", "DQS", "MIPI", "CSI", "DSI", "LVDS", "SATA",
                 "SERDES", "TMDS"}))
    return true;
  if (starts_any(t, {"USB", "ETH", "HDMI", "PCIE", "DDR", "MIPI", "LVDS", "SATA", "RGMII", "TMDS"})) return true;
  return t.starts_with("DQ") && digits_only(t.substr(2));
}

bool clock_token(std::string_view t) {
  if (one_of(t, {"CLK", "SCK", "SCLK", "MCLK", "BCLK", "LRCLK", "XTAL", "XTAL1", "XTAL2", "OSC", "XIN", "XOUT", "XI",
                 "XO", "REFCLK", "HSE", "LSE"}))
    return true;
  return t.ends_with("CLK") || starts_any(t, {"CLK", "OSC", "XTAL"});
}

bool ground_token(std::string_view t) {
  return one_of(t, {"GND", "AGND", "DGND", "PGND", "SGND", "CGND", "GNDA", "GNDD", "GNDPWR", "VSS", "VSSA", "EARTH",
                    "0V"}) ||
         (t.starts_with("GND") && digits_only(t.substr(3)));
}

// 3V3, 5V, 12V, 1V8, 5V0 and V3V3: digits and V only, a digit first (after
// one leading V before a digit).
bool voltage_token(std::string_view t) {
  if (t.size() >= 2 && t[0] == 'V' && is_digit(t[1])) t.remove_prefix(1);
  return !t.empty() && is_digit(t[0]) && t.find('V') != std::string_view::npos &&
         std::all_of(t.begin(), t.end(), [](char c) { return is_digit(c) || c == 'V'; });
}

bool power_token(std::string_view t) {
  return voltage_token(t) ||
         starts_any(t, {"VCC", "VDD", "VEE", "VBAT", "VIN", "VBUS", "VSYS", "VOUT", "VREG", "VMOT", "VPP", "VIO", "AVDD",
                        "DVDD", "AVCC", "DVCC", "PVDD", "VCORE", "VLED"}) ||
         one_of(t, {"VM", "PWR", "POWER", "VSUP", "VS", "VDC"});
}

std::optional<std::string_view> classify_net_name(std::string_view net) {
  const std::string upper = upper_ascii(last_segment(net));
  if (upper.starts_with("UNCONNECTED") || upper.starts_with("NET-(")) return std::nullopt;
  const std::vector<std::string> tokens = tokens_of(upper);
  auto any_token = [&tokens](bool (*test)(std::string_view)) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return test(t); });
  };
  if (any_token(ground_token)) return "GND";
  if ((upper.size() >= 2 && (upper[0] == '+' || upper[0] == '-') && is_digit(upper[1])) || any_token(power_token))
    return "Power";
  if (any_token(high_speed_token)) return "HighSpeed";
  if (any_token(clock_token)) return "Clock";
  return std::nullopt;
}

}  // namespace net_classes_file

std::optional<std::string_view> net_class_of(std::string_view name, ClassReading reading) {
  return reading == ClassReading::WholeName ? net_classes_file::by_whole_name(name)
                                            : net_classes_file::classify_net_name(name);
}

}  // namespace kcore::names
