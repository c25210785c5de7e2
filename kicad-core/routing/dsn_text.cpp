#include "kicad-core/routing/dsn_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

std::string dsn_um(double mm) {
  const std::int64_t tenths = round_i64(mm * 1000 * 10);
  std::string out;
  if (tenths < 0) out.push_back('-');
  // Magnitude in unsigned, so the most negative value keeps its digits.
  const std::uint64_t mag = tenths < 0 ? 0 - static_cast<std::uint64_t>(tenths) : static_cast<std::uint64_t>(tenths);
  out += std::to_string(mag / 10);
  if (mag % 10 != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + mag % 10));
  }
  if (out == "-0") out = "0";
  return out;
}

std::string dsn_xy(double x, double y) { return dsn_um(x) + " " + dsn_um(-y); }

std::int64_t whole_um(double mm) { return round_i64(mm * 1000); }

std::pair<double, double> rotate_point(double x, double y, double degrees) {
  const double t = degrees * (3.14159265358979323846 / 180.0);
  const double c = std::cos(t), s = std::sin(t);
  return {x * c + y * s, y * c - x * s};
}

std::string dsn_quote(std::string_view text) {
  static constexpr const char* kBareMarks = "_-./+:@#$&%!~^*?=<>|[]";
  bool bare = !text.empty();
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && (u == 0 || !std::strchr(kBareMarks, ch))) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(text);
  std::string out = "\"";
  for (char ch : text) out.push_back(ch == '"' ? '\'' : ch);
  out.push_back('"');
  return out;
}

std::vector<std::string> copper_layers_covered(const std::vector<std::string>& names,
                                               const std::vector<std::string>& copper) {
  std::vector<std::string> out;
  for (const std::string& layer : copper) {
    for (const std::string& p : names) {
      const bool hit = p == layer || p == "*.Cu" ||
                       (p.size() >= 4 && p.ends_with("*.Cu") && layer.starts_with(std::string_view(p).substr(0, p.size() - 4))) ||
                       (p == "F&B.Cu" && (layer == "F.Cu" || layer == "B.Cu"));
      if (hit) {
        out.push_back(layer);
        break;
      }
    }
  }
  return out;
}

std::string pad_net_name(TokenTree net, const Pcb& pcb) {
  const std::optional<std::string_view> first = token_tree_atom_at(net, 1);
  if (!first) return {};
  if (const std::optional<std::string_view> second = token_tree_atom_at(net, 2)) return std::string(*second);
  if (pcb.nets_by_name) return std::string(*first);
  std::uint64_t code = 0;
  const char* end = first->data() + first->size();
  const auto [ptr, ec] = std::from_chars(first->data(), end, code);
  if (!first->empty() && ec == std::errc() && ptr == end) {
    for (const PcbNet& n : pcb.nets)
      if (n.code && *n.code >= 0 && static_cast<std::uint64_t>(*n.code) == code) return n.name;
    return {};
  }
  return std::string(*first);
}

}  // namespace kcore
