#pragma once
// What kind of part a reference and its library footprint's name make, by
// name alone, for the placement scores of the native tools and the engine.

#include <string_view>

namespace kcore::names {

// Whether a reference of the letters X is a connector (as some schematics
// letter sockets and terminals), or left to other parts (crystals).
enum class LetterX { Connector, Other };

// Reference letters J, P, CN, USB or CON (and X under LetterX::Connector), or
// a footprint name that holds connector, usb, pinheader, pin_header,
// terminalblock, jst, molex or barrel in any letter case.
bool is_connector(std::string_view ref, std::string_view footprint, LetterX x);

}  // namespace kcore::names
