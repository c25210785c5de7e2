#pragma once
// The net class a net's name proposes: "GND", "Power", "HighSpeed" or
// "Clock", tested in that order, the first that holds deciding (USB_VBUS is
// Power). The engine's proposal and the native one read a name differently;
// the reading is the caller's.

#include <optional>
#include <string_view>

namespace kcore::names {

enum class ClassReading {
  // The whole name upper-cased, its leading "+", "-", "/" and "\" dropped;
  // class words found anywhere in it (USB, CLK, ...). The engine's
  // auto_classes tool.
  WholeName,
  // The tokens (runs of letters and digits) of the upper-cased last segment
  // against fixed name lists (ground tokens, power prefixes and tokens,
  // voltages such as 3V3); KiCad's unconnected-(...) and Net-(...) names have
  // no class. kicad_auto_classes.
  LeafTokens,
};

std::optional<std::string_view> net_class_of(std::string_view name, ClassReading reading);

}  // namespace kcore::names
