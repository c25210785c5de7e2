#include "kicad-core/geometry/net_names.h"

#include <map>
#include <set>
#include <utility>

#include "kicad-platform/utf8.h"

namespace kcore::names {

namespace net_names_file {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

char32_t upper_code_point(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    const bool odd_lower = (c < 0x138) || (c > 0x148 && c < 0x178);
    if (odd_lower) return (c % 2 == 1) ? c - 1 : c;
    return (c % 2 == 0) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Upper case for Latin-1, Latin Extended-A, Greek and Cyrillic letters; bytes
// that are not UTF-8 stay as they are.
std::string letters_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out += text[i++];
      continue;
    }
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out += text[i++];
      continue;
    }
    kplat::append_utf8(out, upper_code_point(c));
    i += len;
  }
  return out;
}

bool ground_tests(const std::string& s) {
  return s.find("GND") != std::string::npos || s.starts_with("VSS") || s == "0V" || s.ends_with("_VSS");
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace net_names_file

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && net_names_file::upper(a) == net_names_file::upper(b);
}

using net_names_file::upper;

std::string_view last_segment(std::string_view net) {
  const std::size_t slash = net.rfind('/');
  return slash == std::string_view::npos ? net : net.substr(slash + 1);
}

namespace net_names_file {

bool ground_by_last_segment(std::string_view net) { return net_names_file::ground_tests(upper(last_segment(net))); }

bool ground_in_name(std::string_view net) {
  std::size_t i = 0;
  while (i < net.size() && net[i] == '/') ++i;
  return net_names_file::ground_tests(net_names_file::letters_upper(net.substr(i)));
}

bool ground_by_exact_name(std::string_view net) {
  const std::string t = upper(net);
  for (std::string_view n : {"GND", "0V", "VSS", "AGND", "DGND", "PGND", "GNDA", "GNDD"})
    if (t == n) return true;
  return t.starts_with("GND_") || t.ends_with("_GND");
}

bool supply_by_rail_words(std::string_view net) {
  const std::string s = upper(last_segment(net));
  if (s.find('+') != std::string::npos || s.starts_with("-")) return true;
  for (std::string_view word : {"VCC", "VDD", "VBAT", "VIN", "VBUS", "VOUT", "VREF", "VSYS", "VMOT", "VM", "PWR",
                                "POWER", "VSUP"}) {
    if (s.starts_with(word) || s.ends_with(word) || s.find("_" + std::string(word)) != std::string::npos) return true;
  }
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] == 'V' && s[i - 1] >= '0' && s[i - 1] <= '9') return true;
  return s.starts_with("V3P") || s.starts_with("V1P");
}

bool supply_by_rail_prefix(std::string_view net) {
  const std::string t = upper(last_segment(net));
  if (t.starts_with("+")) return true;
  if (t.size() >= 2 && t[0] == '-' && t[1] >= '0' && t[1] <= '9') return true;
  for (std::string_view p : {"VCC", "VDD", "VBUS", "VBAT", "VIN", "VSYS", "VREF", "VIO", "VAA", "AVDD", "DVDD",
                             "IOVDD", "VMOT", "VOUT", "VREG"})
    if (t.starts_with(p)) return true;
  std::size_t i = 0;
  while (i < t.size() && t[i] == 'V') ++i;
  const std::size_t digits_from = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i > digits_from && i < t.size() && t[i] == 'V';
}

bool supply_by_loose_words(std::string_view net) {
  const std::string s = upper(last_segment(net));
  if (s.starts_with("+") || s.starts_with("V")) return true;
  for (std::string_view word : {"VCC", "VDD", "VBAT", "VIN", "VBUS", "PWR", "SUPPLY"})
    if (s.find(word) != std::string::npos) return true;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] >= '0' && s[i] <= '9' && s[i + 1] == 'V') return true;
  return false;
}

}  // namespace net_names_file

bool is_ground(std::string_view net, GroundNames rule) {
  switch (rule) {
    case GroundNames::LastSegment: return net_names_file::ground_by_last_segment(net);
    case GroundNames::WholeName: return net_names_file::ground_in_name(net);
    case GroundNames::Exact: return net_names_file::ground_by_exact_name(net);
  }
  return false;
}

bool is_supply(std::string_view net, SupplyNames rule) {
  switch (rule) {
    case SupplyNames::RailWords: return net_names_file::supply_by_rail_words(net);
    case SupplyNames::RailPrefix: return net_names_file::supply_by_rail_prefix(net);
    case SupplyNames::LooseWords: return net_names_file::supply_by_loose_words(net);
  }
  return false;
}

std::string reference_letters(std::string_view ref) { return upper(leading_letters(ref)); }

std::string leading_letters(std::string_view ref) {
  std::size_t i = 0;
  while (i < ref.size() && net_names_file::is_letter(ref[i])) ++i;
  return std::string(ref.substr(0, i));
}

std::vector<NamedPair> length_pairs(const std::vector<std::string>& names) {
  static constexpr PairSuffix kSuffixes[] = {{"_P", "_N"}, {"+", "-"}, {"_DP", "_DM"}, {"_D+", "_D-"}};
  const std::set<std::string_view> known(names.begin(), names.end());
  std::vector<NamedPair> out;
  for (const std::string& name : names)
    for (const auto& [pos, neg] : kSuffixes) {
      if (!std::string_view(name).ends_with(pos)) continue;
      const std::string base = name.substr(0, name.size() - pos.size());
      const std::string negative = base + std::string(neg);
      if (!known.count(negative)) continue;
      // No break: USB_D+ ends with both "+" and "_D+", and each rule whose
      // partner exists names a pair of its own ("USB_D" and "USB").
      out.push_back({base, name, negative});
    }
  return out;
}

std::optional<RouterSuffix> router_pair_suffix(std::string_view name) {
  static constexpr PairSuffix kFamilies[] = {{"+", "-"}, {"_P", "_N"}, {"P", "N"}};
  for (const auto& [pos, neg] : kFamilies) {
    const std::string family = std::string(pos) + std::string(neg);
    if (name.ends_with(pos)) return RouterSuffix{std::string(name.substr(0, name.size() - pos.size())) + "|" + family, true};
    if (name.ends_with(neg)) return RouterSuffix{std::string(name.substr(0, name.size() - neg.size())) + "|" + family, false};
  }
  return std::nullopt;
}

std::vector<NamedPair> router_pairs(const std::vector<std::string>& names) {
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> slots;
  for (const std::string& n : names)
    if (std::optional<RouterSuffix> s = router_pair_suffix(n)) (s->positive ? slots[s->key].first : slots[s->key].second) = n;
  std::vector<NamedPair> out;
  for (const auto& [key, slot] : slots) {
    if (!slot.first || !slot.second) continue;
    std::string base = key.substr(0, key.find('|'));
    while (!base.empty() && base.back() == '_') base.pop_back();
    out.push_back({std::move(base), *slot.first, *slot.second});
  }
  return out;
}

std::vector<NamedPair> class_pairs(const std::vector<std::string>& names) {
  static constexpr PairSuffix kSuffixes[] = {{"_DP", "_DN"}, {"_DP", "_DM"}, {"DP", "DN"}, {"DP", "DM"},
                                             {"_P", "_N"},   {"+", "-"},     {"P", "N"}};
  std::map<std::string, std::string> by_upper;
  for (const std::string& n : names) by_upper[upper(n)] = n;
  std::vector<NamedPair> out;
  std::set<std::string> recorded;
  for (const auto& [u, name] : by_upper) {
    for (const auto& [pos, neg] : kSuffixes) {
      if (!std::string_view(u).ends_with(pos) || u.size() == pos.size()) continue;
      const std::string stem = u.substr(0, u.size() - pos.size());
      auto negative = by_upper.find(stem + std::string(neg));
      if (negative == by_upper.end()) continue;
      std::string pair_name = stem;
      while (!pair_name.empty() && pair_name.back() == '_') pair_name.pop_back();
      if (recorded.insert(pair_name).second) out.push_back({pair_name, name, negative->second});
      break;
    }
  }
  return out;
}

}  // namespace kcore::names
