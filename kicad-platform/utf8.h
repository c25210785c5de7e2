#pragma once
// UTF-8 checks and writing, shared by everything that handles outside text:
// UTF-16 conversions for the text the OS hands over, Unicode white space and
// letter case.

#include <string>
#include <string_view>

namespace kplat {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t cp);

// UTF-16 text as UTF-8: cut at the first NUL unit, each unpaired surrogate
// becomes U+FFFD. Never fails.
std::string wide_to_string(std::u16string_view units);
// UTF-8 as UTF-16 units; a byte that starts no valid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// The text without Unicode white space at both ends.
std::string trim_ws(std::string_view text);
// The text without Unicode white space at its start.
std::string trim_ws_start(std::string_view text);
// True when nothing is left of the text once every Unicode white-space
// (White_Space) and format (Cf: zero-width spaces and joiners, direction
// marks, the byte-order mark, tags) character is removed: a text that only
// looks like something, such as a token of one U+200B. A byte that is not
// UTF-8 counts as something.
bool is_invisible_text(std::string_view text);
// Lower case by the Unicode simple mapping of the platform's C library (ASCII
// alone when no UTF-8 locale can be had); bytes that are not UTF-8 stay.
std::string unicode_lower(std::string_view text);

}  // namespace kplat
