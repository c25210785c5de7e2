#pragma once
// The net class a net's name suggests: ground and supply by the checks
// engine's one name rule (kcore::names), then high-speed buses and clocks by
// the tokens of the name's last segment.

#include <optional>
#include <string>
#include <string_view>

namespace kcore {

// "GND", "Power", "HighSpeed" or "Clock", tested in that order; none for a
// name that passes no test (and for KiCad's unconnected-(...) and Net-(...)
// names).
std::optional<std::string> classify_net_name(std::string_view net);

}  // namespace kcore
