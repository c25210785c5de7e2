#pragma once
// New zones as KiCad's native kiapi.board.types.Zone; a pour's net code comes
// from the board's nets (live_nets.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/board_model/zones.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/live_nets.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

inline constexpr std::string_view kZoneTypeName = "kiapi.board.types.Zone";

// The encoded Zone of one planned zone: its layers as BoardLayer values in
// the zone's own order, the net code (0 for none). Keepouts carry no net.
pb::Bytes encode_zone(const ZoneSpec& zone, const std::vector<std::int32_t>& layers, std::int64_t net_code);

// The zone's layer names as BoardLayer values, or "unknown_layer" with the
// message `unknown_prefix` + the name.
Result<std::vector<std::int32_t>> zone_board_layers(const ZoneSpec& zone, std::string_view unknown_prefix);

}  // namespace kcore::ipc
