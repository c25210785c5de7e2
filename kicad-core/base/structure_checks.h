#pragma once
// Whether a text is a structurally sound KiCad library file: one top-level
// list whose parentheses balance, nothing after it, and for a symbol library
// the right head word. One pass over the bytes, no tree: every library write
// asks these before it writes, and library lint asks them of every file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kcore {

struct SexprSpan {
  std::size_t open = 0;   // offset of the top-level list's "("
  std::size_t close = 0;  // offset of its matching ")"
};

// Steps through a text quoted as KiCad's s-expressions and JSON both quote:
// a double quote opens and closes a string, a backslash inside one escapes
// the next byte. Given each byte in turn, says whether it lies outside every
// string (the quotes themselves count as inside).
class QuotedTextScan {
 public:
  bool outside(char c) {
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
      return false;
    }
    if (c == '"') in_string_ = true;
    return !in_string_;
  }
  bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false, escaped_ = false;
};

// The top-level list's span, or the message saying why there is none:
// "unterminated quoted string", "unbalanced s-expression: the top-level list
// never closes", "no s-expression found", "unbalanced s-expression: extra ')'
// at offset {offset}". Text before the list is skipped; the scan stops at the
// list's closing parenthesis.
std::variant<SexprSpan, std::string> check_sexpr_balance(std::string_view text);

// None when the text passes, else the whole diagnosis. A footprint's head word
// is not examined (KiCad 5's "module" passes).
std::optional<std::string> check_footprint_text(std::string_view text);
// As above, and the top-level list must be "kicad_symbol_lib".
std::optional<std::string> check_symbol_library_text(std::string_view text);

// The number of the first "(version" that white space, digits and ")"
// follow, as in a KiCad file's head; none when there is no such text or the
// number does not fit 64 bits.
std::optional<std::uint64_t> sniff_file_version(std::string_view head);

// At most `limit` bytes of the text, cut back to a character boundary.
std::string cut_at_char_boundary(std::string_view text, std::size_t limit);
// The text in single quotes, with tab, line feed, return, quote and
// backslash escaped.
std::string quote_escaped(std::string_view text);

}  // namespace kcore
