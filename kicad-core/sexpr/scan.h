#pragma once
// The byte scanner shared by the three s-expression trees. Each tree decides
// what a token means (and how its escapes decode); the scanning of white
// space, quoted strings and bare words is the same code for all of them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace kcore::sexpr_scan {

// Deepest node any tree accepts (the root is depth 0). Hostile input nested
// deeper gets a parse error instead of exhausting the stack of a reader.
inline constexpr std::size_t kMaxDepth = 400;

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The five white-space bytes of the strict readers: space, tab, line feed,
// form feed and carriage return.
inline bool is_strict_ws(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Length of the Unicode white-space character (UTF-8) at text[i], or 0.
// Bytes that are not valid UTF-8 are never white space.
inline std::size_t unicode_ws_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0xc2) return 0;
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xc2) return (at(1) == 0x85 || at(1) == 0xa0) ? 2 : 0;
  if (c == 0xe1) return (at(1) == 0x9a && at(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xe2) {
    const unsigned b = at(1), d = at(2);
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;
    if (b == 0x81 && d == 0x9f) return 3;  // U+205F
    return 0;
  }
  if (c == 0xe3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Where the first of three bytes stands at or after `i` (`n` when none
// does). Sixteen bytes at a time where the processor allows: the string and
// top-level scans visit every byte of tens of megabytes.
inline std::size_t next_of_three(const char* s, std::size_t i, std::size_t n, char a, char b, char c) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < n && s[i] != a && s[i] != b && s[i] != c) ++i;
  return i;
}

// First offset at or after i that is not strict white space.
inline std::size_t skip_strict_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_strict_ws(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// First offset at or after i that is not Unicode white space.
inline std::size_t skip_unicode_ws(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t n = unicode_ws_len(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// True when the whole text is Unicode white space.
inline bool all_unicode_ws(std::string_view s) { return skip_unicode_ws(s, 0) == s.size(); }

struct QuotedScan {
  std::size_t close = npos;  // offset of the closing quote; npos when unterminated
  bool has_escape = false;   // a backslash occurred inside
};

// Scans the quoted string whose opening quote is at `open`: a backslash makes
// the byte after it ordinary, the first unescaped quote closes the string.
inline QuotedScan scan_quoted(std::string_view s, std::size_t open) {
  QuotedScan r;
  const std::size_t n = s.size();
  std::size_t i = open + 1;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      r.close = i;
      return r;
    }
    if (c == '\\') {
      r.has_escape = true;
      i += 2;  // may step past the end: then the string is unterminated
      continue;
    }
    ++i;
  }
  return r;
}

// End of a bare word of the strict readers starting at i: up to strict white
// space, a parenthesis, or (when `quote_ends` is set) a double quote.
inline std::size_t scan_bare_strict(std::string_view s, std::size_t i, bool quote_ends) {
  const char* p = s.data() + i;
  const char* end = s.data() + s.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '(' || c == ')' || is_strict_ws(c) || (quote_ends && c == '"')) break;
    ++p;
  }
  return static_cast<std::size_t>(p - s.data());
}

// End of a bare word of the lenient reader: up to Unicode white space or a
// parenthesis; a double quote is an ordinary byte of the word.
inline std::size_t scan_bare_lenient(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '(' || c == ')') break;
    if ((c <= 0x20 || c >= 0xc2) && unicode_ws_len(s, i) != 0) break;
    ++i;
  }
  return i;
}

}  // namespace kcore::sexpr_scan
