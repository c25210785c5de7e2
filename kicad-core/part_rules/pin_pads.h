#pragma once
// A part's symbol pins against its footprint's pads: the one matching rule
// behind the board-side pin-to-pad check and the engine's.

#include <string>
#include <vector>

namespace kcore::part_rules {

// How a pad's number is matched to a pin's.
enum class PadNumberMatch {
  Exact,            // the text as it stands, as KiCad gives a pad its net
  IgnoreAsciiCase,  // both upper-cased first
};

struct PinPadMatch {
  std::vector<std::string> pins, pads;  // each once, sorted bytewise, after the case rule
  std::vector<std::string> pins_without_pad;
  // Pads no pin names, less those that need none (is_mechanical_pad_name).
  std::vector<std::string> pads_without_pin;
  bool matches() const { return pins_without_pad.empty() && pads_without_pin.empty(); }
};

PinPadMatch match_pins_to_pads(std::vector<std::string> pins, std::vector<std::string> pads, PadNumberMatch rule);

}  // namespace kcore::part_rules
