#include "kicad-core/geometry/part_kinds.h"

#include <string>

#include "kicad-core/geometry/net_names.h"

namespace kcore::names {

bool is_connector(std::string_view ref, std::string_view footprint, LetterX x) {
  const std::string letters = reference_letters(ref);
  for (std::string_view l : {"J", "P", "CN", "USB", "CON"})
    if (letters == l) return true;
  if (x == LetterX::Connector && letters == "X") return true;
  std::string lower(footprint);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view w : {"connector", "usb", "pinheader", "pin_header", "terminalblock", "jst", "molex", "barrel"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace kcore::names
