#include "kicad-core/sexpr/kicad_escapes.h"

#include "kicad-core/base/util.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace kicad_escapes {

char control_of(char e) {
  switch (e) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return '\0';
  }
}

}  // namespace kicad_escapes

void append_kicad_unescaped(std::string_view raw, std::string& out) {
  using namespace kicad_escapes;
  const std::size_t start = out.size();
  bool high = false;  // an escape made a byte past ASCII
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    const char e = raw[i + 1];
    if (e == '"' || e == '\\') {
      out += e;
      ++i;
    } else if (const char control = control_of(e); control != '\0') {
      out += control;
      ++i;
    } else if (e == 'x') {
      std::size_t n = 0;
      int value = 0;
      while (n < 2 && i + 2 + n < raw.size() && kplat::hex_digit_value(raw[i + 2 + n]) >= 0) value = value * 16 + kplat::hex_digit_value(raw[i + 2 + n++]);
      out += n > 0 ? static_cast<char>(value) : 'x';
      high = high || value >= 0x80;
      i += 1 + n;
    } else if (e >= '0' && e <= '7') {
      std::size_t n = 0;
      int value = 0;
      while (n < 3 && i + 1 + n < raw.size() && raw[i + 1 + n] >= '0' && raw[i + 1 + n] <= '7')
        value = value * 8 + (raw[i + 1 + n++] - '0');
      out += static_cast<char>(value & 0xff);  // KiCad keeps the low byte of \777
      high = high || (value & 0xff) >= 0x80;
      i += n;
    } else {
      out += c;  // an escape KiCad does not know keeps its backslash
    }
  }
  if (high && !kplat::is_valid_utf8(std::string_view(out).substr(start))) {
    const std::string mended = lossy_utf8(std::string_view(out).substr(start));
    out.resize(start);
    out += mended;
  }
}

}  // namespace kcore
