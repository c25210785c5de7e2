#include "kicad-core/routing/session_reader.h"

#include <cmath>
#include <cstdint>
#include <map>

#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace {

CoreError session_failure(std::string message) { return core_error("ses_unreadable", std::move(message)); }

// One code point of UTF-8 text: its value and its length in bytes (a stray
// byte counts as itself, one byte long).
std::pair<std::uint32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return {b, 1};
  std::uint32_t cp = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, len};
}

bool unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The strict reading, written back as canonical text (every atom quoted with
// backslash escapes) for the token tree to read; each list opens with "(".
struct StrictReader {
  std::string_view s;
  std::vector<std::string> stack{std::string()};  // open lists' canonical texts
  std::vector<std::size_t> counts{0};              // nodes in each open list

  void append_node(std::string node) {
    std::string& top = stack.back();
    if (counts.back()++ > 0) top.push_back(' ');
    top += node;
  }

  static std::string quoted(std::string_view atom) {
    std::string out = "\"";
    for (char ch : atom) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
    return out;
  }

  Result<std::string> run() {
    std::string quote = "\"";
    bool quote_next = false;  // the next token character becomes the quote
    std::size_t i = 0;
    while (i < s.size()) {
      const auto [cp, len] = code_point(s, i);
      if (unicode_space(cp)) {
        i += len;
        continue;
      }
      if (cp == '(' || cp == ')') {
        quote_next = false;
        if (cp == '(') {
          // Each open list holds a text here: a run of '(' must not grow it
          // past what any tree would read.
          if (stack.size() > sexpr_scan::kMaxDepth + 1) return session_failure("nesting too deep");
          stack.emplace_back();
          counts.push_back(0);
        } else {
          if (stack.size() == 1) return session_failure("unbalanced ')'");
          std::string list = "(" + stack.back() + ")";
          stack.pop_back();
          counts.pop_back();
          append_node(std::move(list));
        }
        ++i;
        continue;
      }
      if (quote_next) {
        quote_next = false;
        quote.assign(s.substr(i, len));
        append_node(quoted(quote));
        i += len;
        continue;
      }
      if (s.substr(i, len) == quote) {
        const std::size_t end = s.find(quote, i + len);
        if (end == std::string_view::npos) return session_failure("unterminated quoted string");
        append_node(quoted(s.substr(i + len, end - i - len)));
        i = end + quote.size();
        continue;
      }
      std::size_t j = i;
      while (j < s.size()) {
        const auto [c, l] = code_point(s, j);
        if (unicode_space(c) || c == '(' || c == ')') break;
        j += l;
      }
      const std::string_view atom = s.substr(i, j - i);
      quote_next = atom == "string_quote";
      append_node(quoted(atom));
      i = j;
    }
    if (stack.size() > 1) return session_failure("unbalanced '('");
    if (counts[0] == 0) return session_failure("empty session");
    if (counts[0] == 1) return stack[0];
    return "(" + stack[0] + ")";
  }
};

std::optional<double> decimal(std::optional<std::string_view> atom) {
  if (!atom) return std::nullopt;
  const std::optional<double> v = parse_number_text(*atom);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

void collect_wires_and_vias(TokenTree node, std::vector<TokenTree>& out) {
  bool head = true;
  for (TokenTree child : node.children()) {
    if (head) {
      head = false;
      continue;
    }
    if (!child.is_list()) continue;
    const auto h = token_tree_head(child);
    if (h == std::optional<std::string_view>("wire") || h == std::optional<std::string_view>("via")) out.push_back(child);
    collect_wires_and_vias(child, out);
  }
}

struct Units {
  double scale = 0;  // mm per file unit
  std::optional<double> length(double v) const {
    const double mm = std::round(v * scale * 1e6) / 1e6 + 0.0;
    // Past the board range KiCad could not hold it: the entry is skipped.
    if (!std::isfinite(mm) || !length_in_range(mm)) return std::nullopt;
    return mm;
  }
};

}  // namespace

Result<TokenDoc> parse_specctra(std::string_view text) {
  Result<std::string> canonical = StrictReader{text}.run();
  if (!canonical) return canonical.error();
  return parse_token_tree(std::move(*canonical));
}

Result<SessionRoutes> read_session(std::string_view text) {
  Result<TokenDoc> doc = parse_specctra(text);
  if (!doc) return doc.error();
  const TokenTree top = doc->root();
  const std::optional<std::string_view> tag = top.is_list() ? token_tree_atom_at(top, 0) : std::nullopt;
  if (tag != std::optional<std::string_view>("session")) {
    std::string shown = "None";
    if (tag) {
      shown = "Some(\"";
      for (char ch : *tag) {
        if (ch == '"' || ch == '\\') shown.push_back('\\');
        shown.push_back(ch);
      }
      shown += "\")";
    }
    return session_failure("not a Specctra session file (top-level tag " + shown + ")");
  }
  const TokenTree routes = token_tree_find(top, "routes");
  if (!routes) return session_failure("session has no (routes) section");

  TokenTree resolution = token_tree_find(routes, "resolution");
  if (!resolution) resolution = token_tree_find(token_tree_find(top, "placement"), "resolution");
  if (!resolution) resolution = token_tree_find(top, "resolution");
  std::string unit = "um";
  double value = 10;
  if (resolution) {
    unit = std::string(token_tree_atom_at(resolution, 1).value_or("um"));
    value = token_tree_number_at(resolution, 2).value_or(1);
  }
  double unit_mm = 0;
  if (unit == "um") unit_mm = 0.001;
  else if (unit == "mm") unit_mm = 1;
  else if (unit == "cm") unit_mm = 10;
  else if (unit == "mil") unit_mm = 0.0254;
  else if (unit == "inch" || unit == "in") unit_mm = 25.4;
  else return session_failure("unknown session unit " + unit);
  // Zero, negative or no number would give infinite, mirrored or no copper.
  if (!std::isfinite(value) || !(value > 0))
    return session_failure("session resolution " + std::string(token_tree_atom_at(resolution, 2).value_or("?")) +
                           " is not a positive number");
  const Units units{unit_mm / value};

  std::map<std::string, double, std::less<>> diameters;
  for (TokenTree stack : token_tree_children_named(token_tree_find(routes, "library_out"), "padstack")) {
    const auto name = token_tree_atom_at(stack, 1);
    if (!name) continue;
    std::optional<double> largest;
    for (TokenTree shape : token_tree_children_named(stack, "shape"))
      if (const auto d = decimal(token_tree_atom_at(token_tree_find(shape, "circle"), 2)))
        if (!largest || *d > *largest) largest = d;
    if (!largest) continue;
    if (const auto mm = units.length(*largest)) diameters[std::string(*name)] = *mm;
  }

  const TokenTree network = token_tree_find(routes, "network_out");
  if (!network) return session_failure("session has no (network_out) section");

  SessionRoutes out;
  for (TokenTree net : token_tree_children_named(network, "net")) {
    const std::string net_name(token_tree_atom_at(net, 1).value_or(""));
    std::vector<TokenTree> items;
    collect_wires_and_vias(net, items);
    for (TokenTree item : items) {
      std::string owner = net_name;
      if (const auto own = token_tree_atom_at(token_tree_find(item, "net"), 1)) owner = std::string(*own);
      if (token_tree_head(item) == std::optional<std::string_view>("wire")) {
        TokenTree path = token_tree_find(item, "path");
        if (!path) path = token_tree_find(item, "polyline_path");
        const auto layer = token_tree_atom_at(path, 1);
        const auto width = decimal(token_tree_atom_at(path, 2));
        if (!layer || !width) continue;
        const auto w = units.length(*width);
        if (!w) continue;
        std::vector<double> coords;
        for (std::size_t i = 3; i < path.size(); ++i)
          if (const auto v = decimal(token_tree_as_atom(path.child(i)))) coords.push_back(*v);
        SessionWire wire{owner, std::string(*layer), {}, *w};
        bool finite = true;
        for (std::size_t i = 0; i + 1 < coords.size(); i += 2) {
          const auto x = units.length(coords[i]), y = units.length(-coords[i + 1]);
          if (!x || !y) {
            finite = false;
            break;
          }
          const geo::Pt p{*x, *y};
          if (!wire.points.empty() && wire.points.back().x == p.x && wire.points.back().y == p.y) continue;
          wire.points.push_back(p);
        }
        if (!finite || wire.points.size() < 2) continue;
        out.wires.push_back(std::move(wire));
        continue;
      }
      const auto padstack = token_tree_atom_at(item, 1);
      const auto vx = decimal(token_tree_atom_at(item, 2)), vy = decimal(token_tree_atom_at(item, 3));
      if (!padstack || !vx || !vy) continue;
      const auto x = units.length(*vx), y = units.length(-*vy);
      if (!x || !y) continue;
      SessionVia via{owner, std::string(*padstack), *x, *y, std::nullopt, std::nullopt};
      const std::string_view name = *padstack;
      if (name.starts_with("Via[")) {
        if (const std::size_t at = name.find("]_"); at != std::string_view::npos) {
          std::string_view rest = name.substr(at + 2);
          if (rest.ends_with("_um")) {
            rest.remove_suffix(3);
            if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
              const auto d = decimal(rest.substr(0, colon)), h = decimal(rest.substr(colon + 1));
              if (d && h && length_in_range(*d / 1000, true) && length_in_range(*h / 1000, true))
                via.size = *d / 1000, via.drill = *h / 1000;
            }
          }
        }
      }
      if (const auto it = diameters.find(name); it != diameters.end()) via.size = it->second;
      out.vias.push_back(std::move(via));
    }
  }
  return out;
}

}  // namespace kcore
