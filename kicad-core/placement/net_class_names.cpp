#include "kicad-core/placement/net_class_names.h"

#include <algorithm>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/net_names.h"

namespace kcore {
namespace net_class_names_file {

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<std::string> tokens_of(const std::string& upper_leaf) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : upper_leaf) {
    if (ascii_alnum(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool any_of_words(std::string_view token, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

bool starts_with_any(std::string_view token, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return token.starts_with(w); });
}

bool high_speed_token(std::string_view t) {
  if (any_of_words(t, {"USB", "ETH", "RGMII", "RMII", "MDI", "HDMI", "PCIE", "DDR", "DQS", "MIPI", "CSI", "DSI", "LVDS",
                       "SATA", "SERDES", "TMDS"}))
    return true;
  if (starts_with_any(t, {"USB", "ETH", "HDMI", "PCIE", "DDR", "MIPI", "LVDS", "SATA", "RGMII", "TMDS"})) return true;
  return t.starts_with("DQ") && digits_only(t.substr(2));
}

bool clock_token(std::string_view t) {
  if (any_of_words(t, {"CLK", "SCK", "SCLK", "MCLK", "BCLK", "LRCLK", "XTAL", "XTAL1", "XTAL2", "OSC", "XIN", "XOUT",
                       "XI", "XO", "REFCLK", "HSE", "LSE"}))
    return true;
  return t.ends_with("CLK") || starts_with_any(t, {"CLK", "OSC", "XTAL"});
}

}  // namespace net_class_names_file

std::optional<std::string> classify_net_name(std::string_view net) {
  using namespace net_class_names_file;
  const std::string upper = ascii_upper(names::last_segment(net));
  if (upper.starts_with("UNCONNECTED") || upper.starts_with("NET-(")) return std::nullopt;
  if (names::ground_in_name(net)) return "GND";
  if (names::supply_by_rail_prefix(net)) return "Power";
  const std::vector<std::string> tokens = tokens_of(upper);
  if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return high_speed_token(t); }))
    return "HighSpeed";
  if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return clock_token(t); })) return "Clock";
  return std::nullopt;
}

}  // namespace kcore
