#pragma once
// A zone's settings rewritten inside its encoded kiapi.board.types.Zone as
// KiCad returned it: only the fields of the changed settings are replaced,
// every other field passes through byte for byte, so an UpdateItems of the
// result changes nothing else of the zone.

#include <cstdint>
#include <optional>
#include <string>

#include "kicad-core/ipc/pb.h"

namespace kcore::ipc {

// The bytes of the first length-delimited field `field` (empty when absent).
pb::PbResult<pb::Bytes> pb_sub_message(pb::Slice message, std::uint32_t field);
// Every field but `field` written again in its order, then `replacement`
// (an encoded field, or nothing to remove it).
pb::PbResult<pb::Bytes> pb_replace_field(pb::Slice message, std::uint32_t field, pb::Slice replacement);

struct ZoneSettingsChange {
  std::optional<std::string> connection;  // thermal, solid, none, reliefsOnThroughHole
  std::optional<bool> thermalsOn;         // used when no connection is given
  std::optional<double> spokeMm, gapMm, clearanceMm, minWidthMm;
  std::optional<bool> keepIslands;
  struct Net {
    std::int64_t code = 0;
    std::string name;
  };
  std::optional<Net> net;
  std::optional<std::uint64_t> priority;  // 0 removes the field
};

// The zone with the changed settings, or the reader's reason it does not decode.
pb::PbResult<pb::Bytes> rewrite_zone_settings(pb::Slice zone, const ZoneSettingsChange& change);

// Millimetres as KiCad's nanometres: rounded half away from zero, saturated, NaN 0.
std::int64_t mm_to_nm_saturated(double mm);

}  // namespace kcore::ipc
