#include "kicad-core/board_model/geometry.h"

#include <charconv>

namespace kcore::geo {

std::string flip_layer_name(std::string_view name, int copper_count) {
  if (name.starts_with("F.")) return "B." + std::string(name.substr(2));
  if (name.starts_with("B.")) return "F." + std::string(name.substr(2));
  if (name.starts_with("In") && name.ends_with(".Cu") && name.size() > 5) {
    const std::string_view digits = name.substr(2, name.size() - 5);
    int n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const int k = copper_count < 2 ? 0 : copper_count - 2;
    if (ec == std::errc() && ptr == digits.data() + digits.size() && n >= 1 && n <= k)
      return "In" + std::to_string(k + 1 - n) + ".Cu";
  }
  return std::string(name);
}

std::string inner_layer_line(int a) {
  return "\t\t(" + std::to_string(2 * a + 2) + " \"In" + std::to_string(a) + ".Cu\" signal)\n";
}

}  // namespace kcore::geo
