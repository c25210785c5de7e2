#include "kicad-core/part_rules/pin_pads.h"

#include <algorithm>

#include "kicad-core/part_rules/part_rules.h"

namespace kcore::part_rules {

namespace {

std::vector<std::string> each_once(std::vector<std::string> v, PadNumberMatch rule) {
  if (rule == PadNumberMatch::IgnoreAsciiCase)
    for (std::string& s : v)
      for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

PinPadMatch match_pins_to_pads(std::vector<std::string> pins, std::vector<std::string> pads, PadNumberMatch rule) {
  PinPadMatch m;
  m.pins = each_once(std::move(pins), rule);
  m.pads = each_once(std::move(pads), rule);
  for (const std::string& p : m.pins)
    if (!std::binary_search(m.pads.begin(), m.pads.end(), p)) m.pins_without_pad.push_back(p);
  for (const std::string& p : m.pads)
    if (!std::binary_search(m.pins.begin(), m.pins.end(), p) && !is_mechanical_pad_name(p))
      m.pads_without_pin.push_back(p);
  return m;
}

}  // namespace kcore::part_rules
