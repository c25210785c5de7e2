#pragma once
// Text made safe to stand in an HTML page: one escaper for every page the
// system writes, and a cut that never splits a UTF-8 character.

#include <cstddef>
#include <string>
#include <string_view>

namespace kplat {

// "&", "<", ">" and the double quote as character references, in element text
// and in double-quoted attribute values alike; every other byte stays, the
// single quote too (our pages quote every attribute with double quotes, and the
// reports read "the tool's DRC", not "the tool&#39;s DRC").
std::string html_escape(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary (a continuation byte never starts the cut-off part).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace kplat
