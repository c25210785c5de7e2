#pragma once
// The escapes inside KiCad's quoted strings, read as KiCad's own lexer reads
// them, for every reader of KiCad's s-expression files.

#include <cstddef>
#include <string>
#include <string_view>

namespace kcore {

// Appends a quoted string's content (between its quotes) decoded as KiCad
// does: \" and \\ give the character; \a \b \f \n \r \t \v their control
// character; \x with one or two hexadecimal digits and \ with one to three
// octal digits the byte they give (\x with no digit gives x); a backslash
// before any other byte, or at the end, stays with it. The writers escape a
// line break as \n, so "a\nb" reads as two lines, never as a backslash and n.
// Bytes an escape makes that are no UTF-8 become U+FFFD, so the text stays
// UTF-8 when its source was; the result is never longer than three times
// the content.
void append_kicad_unescaped(std::string_view raw, std::string& out);

}  // namespace kcore
