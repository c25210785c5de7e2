#include "kicad-core/windows/posted_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/windows_model.h"

namespace kcore::windows {

namespace posted_input_local {
namespace kd = kplat::desktop;

struct NamedKey {
  std::string_view name;
  std::uint16_t vk;
};
constexpr NamedKey kNamedKeys[] = {
    {"enter", 13}, {"return", 13}, {"escape", 27}, {"esc", 27},       {"tab", 9},          {"space", 32},
    {"up", 38},    {"down", 40},   {"left", 37},   {"right", 39},     {"backspace", 8},    {"delete", 46},
    {"home", 36},  {"end", 35},    {"pageup", 33}, {"pagedown", 34},
};
constexpr std::string_view kModifierWords[] = {"ctrl", "control", "alt", "menu", "shift", "win", "super", "lwin"};

std::vector<std::string> chord_pieces(std::string_view key) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t plus = key.find('+', start);
    const std::size_t end = plus == std::string_view::npos ? key.size() : plus;
    std::string piece = ascii_lower(trim_ws(key.substr(start, end - start)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return pieces;
}

// The one character of a text, as UTF-16; none for empty or longer text.
std::optional<char32_t> single_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || text.size() != length) return std::nullopt;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}
}  // namespace posted_input_local
using namespace posted_input_local;

std::optional<std::uint16_t> named_key_code(std::string_view key) {
  const std::string k = ascii_lower(trim_ws(key));
  for (const NamedKey& n : kNamedKeys) {
    if (n.name == k) return n.vk;
  }
  // F1 to F12 are 112 to 123.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 12) return static_cast<std::uint16_t>(111 + n);
  }
  return std::nullopt;
}

bool is_key_chord(std::string_view key) {
  if (key.find('+') == std::string_view::npos) return false;
  const std::vector<std::string> pieces = chord_pieces(key);
  if (pieces.size() < 2) return false;
  return std::all_of(pieces.begin(), pieces.end() - 1, [](const std::string& p) {
    return std::find(std::begin(kModifierWords), std::end(kModifierWords), p) != std::end(kModifierWords);
  });
}

std::optional<PostedKey> posted_key_for(std::string_view key) {
  const std::string trimmed = trim_ws(key);
  if (const std::optional<std::uint16_t> vk = named_key_code(trimmed)) return PostedKey{*vk, std::nullopt};
  const std::optional<char32_t> cp = single_code_point(trimmed);
  // WM_CHAR carries one UTF-16 unit: a character beyond the BMP is not postable.
  if (!cp || *cp > 0xFFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
  std::uint16_t vk = 0;
  if (*cp >= 'a' && *cp <= 'z') vk = static_cast<std::uint16_t>(*cp - 'a' + 'A');
  else if ((*cp >= 'A' && *cp <= 'Z') || (*cp >= '0' && *cp <= '9')) vk = static_cast<std::uint16_t>(*cp);
  return PostedKey{vk, static_cast<char16_t>(*cp)};
}

std::optional<kd::MenuItem> chord_menu_item(const std::vector<kd::MenuItem>& items, std::string_view chord) {
  const std::string wanted = menu_label_key(chord);
  for (const kd::MenuItem& item : items) {
    if (item.id == 0 || !item.accelerator) continue;
    if (menu_label_key(*item.accelerator) == wanted) return item;
  }
  return std::nullopt;
}

std::int32_t saturating_pixel(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(value), lo, hi));
}

}  // namespace kcore::windows
