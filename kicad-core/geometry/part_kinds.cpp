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

namespace part_kinds_file {

std::string letters_of(std::string_view ref, LetterCase letters) {
  return letters == LetterCase::Folded ? reference_letters(ref) : leading_letters(ref);
}

}  // namespace part_kinds_file

bool is_ic(std::string_view ref, std::size_t pads, LetterCase letters) {
  const std::string l = part_kinds_file::letters_of(ref, letters);
  return (l == "U" || l == "IC") && pads >= 3;
}

std::optional<std::size_t> decoupling_supply_pad(std::string_view ref, const std::vector<std::string>& pad_nets,
                                                 LetterCase letters, GroundNames ground) {
  using namespace part_kinds_file;
  if (letters_of(ref, letters) != "C" || pad_nets.size() != 2) return std::nullopt;
  if (is_ground(pad_nets[0], ground) == is_ground(pad_nets[1], ground)) return std::nullopt;
  for (std::size_t i = 0; i < pad_nets.size(); ++i)
    if (!pad_nets[i].empty() && !is_ground(pad_nets[i], ground)) return i;
  return std::nullopt;
}

}  // namespace kcore::names
