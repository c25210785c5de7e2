#pragma once
// What kind of part a reference and its library footprint's name make, by
// name alone, for the placement scores of the native tools and the engine.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/geometry/net_names.h"

namespace kcore::names {

// Whether a reference of the letters X is a connector (as some schematics
// letter sockets and terminals), or left to other parts (crystals):
// kicad_score_placement counts X as a connector, the engine's placement_check
// does not.
enum class LetterX { Connector, Other };

// Reference letters J, P, CN, USB or CON (and X under LetterX::Connector), or
// a footprint name that holds connector, usb, pinheader, pin_header,
// terminalblock, jst, molex or barrel in any letter case.
bool is_connector(std::string_view ref, std::string_view footprint, LetterX x);

// How a reference's letters are compared: as written (c1 is no capacitor) or
// upper-cased. kicad_place_decoupling folds; the engine's place_decoupling
// tool keeps the case.
enum class LetterCase { AsWritten, Folded };

// Letters U or IC and three pads or more.
bool is_ic(std::string_view ref, std::size_t pads, LetterCase letters);
// A capacitor across ground and one other net: letters C, two pads, exactly
// one of them on ground. Its supply pad: the index of the first pad with a
// net that is not ground; none for any other part.
std::optional<std::size_t> decoupling_supply_pad(std::string_view ref, const std::vector<std::string>& pad_nets,
                                                 LetterCase letters, GroundNames ground);

}  // namespace kcore::names
