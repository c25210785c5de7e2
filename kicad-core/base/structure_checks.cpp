#include "kicad-core/base/structure_checks.h"

#include <algorithm>

#include "kicad-core/base/util.h"

namespace kcore {

namespace {

std::optional<std::string> trailing_content(std::string_view text, const SexprSpan& span, std::string_view what) {
  const std::string rest = trim_ws(text.substr(span.close + 1));
  if (rest.empty()) return std::nullopt;
  // The excerpt as it stands: quoting it would make it longer than the text it shows.
  return "trailing content after the " + std::string(what) + "'s closing paren: " + cut_at_char_boundary(rest, 40);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// KiCad refuses the whole library when one property has an empty name.
// Inside a quoted string a quote is escaped, so two quotes right after
// "(property" and white space can only be an empty name.
std::optional<std::string> nameless_property(std::string_view text) {
  constexpr std::string_view kHead = "(property";
  for (std::size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at + 1)) {
    std::size_t i = at + kHead.size();
    const std::size_t spaces = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == spaces || text.substr(i, 2) != "\"\"") continue;
    const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
    return "a property with an empty name on line " + std::to_string(line);
  }
  return std::nullopt;
}

}  // namespace

std::variant<SexprSpan, std::string> check_sexpr_balance(std::string_view text) {
  long depth = 0;
  bool seen = false;
  QuotedTextScan scan;
  SexprSpan span;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!scan.outside(c)) continue;
    if (c == '(') {
      if (depth == 0) {
        span.open = i;
        seen = true;
      }
      ++depth;
    } else if (c == ')') {
      --depth;
      if (depth == 0) {
        span.close = i;
        return span;
      }
      if (depth < 0) return "unbalanced s-expression: extra ')' at offset " + std::to_string(i);
    }
  }
  if (scan.in_string()) return std::string("unterminated quoted string");
  if (seen) return std::string("unbalanced s-expression: the top-level list never closes");
  return std::string("no s-expression found");
}

std::optional<std::string> check_footprint_text(std::string_view text) {
  const auto balance = check_sexpr_balance(text);
  if (const std::string* message = std::get_if<std::string>(&balance)) return *message;
  return trailing_content(text, std::get<SexprSpan>(balance), "footprint");
}

std::optional<std::string> check_symbol_library_text(std::string_view text) {
  const auto balance = check_sexpr_balance(text);
  if (const std::string* message = std::get_if<std::string>(&balance)) return *message;
  const SexprSpan span = std::get<SexprSpan>(balance);
  // The head word, read from at most 39 bytes after the "(".
  const std::string head = cut_at_char_boundary(text.substr(span.open + 1), 39);
  std::size_t i = 0;
  while (i < head.size() && is_space(head[i])) ++i;
  const std::size_t start = i;
  while (i < head.size() && !is_space(head[i]) && head[i] != '(' && head[i] != ')') ++i;
  const std::string name = head.substr(start, i - start);
  if (name != "kicad_symbol_lib") return "not a symbol library (top-level list is '" + name + "')";
  if (std::optional<std::string> trailing = trailing_content(text, span, "library")) return trailing;
  return nameless_property(text);
}

std::string cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string quote_escaped(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "'";
}

std::optional<std::uint64_t> sniff_file_version(std::string_view head) {
  std::size_t from = 0;
  while ((from = head.find("(version", from)) != std::string_view::npos) {
    std::size_t i = from + 8;
    from = i;
    const std::size_t spaces = i;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
    if (i == spaces) continue;
    const std::size_t digits = i;
    std::uint64_t v = 0;
    bool fits = true;
    while (i < head.size() && head[i] >= '0' && head[i] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(head[i] - '0');
      if (v > (UINT64_MAX - d) / 10) fits = false;
      v = v * 10 + d;
      ++i;
    }
    if (i == digits || i >= head.size() || head[i] != ')') continue;
    if (!fits) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace kcore
