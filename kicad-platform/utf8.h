#pragma once
// UTF-8 checks and writing, shared by everything that handles outside text.

#include <string>
#include <string_view>

namespace kplat {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kplat
