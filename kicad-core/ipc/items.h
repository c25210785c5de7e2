#pragma once
// Live board items as KiCad hands them out over its IPC API, and the small
// JSON records the live read verbs build from them and from the board text.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

enum class LiveKind {
  Track, Arc, Via, Footprint, Pad, Graphic, Text, TextBox, Field, Zone, Dimension, Image, Barcode, Group, Unknown
};

struct LiveItem {
  LiveKind kind = LiveKind::Unknown;
  std::optional<std::string> id;
  using Point = std::pair<std::int64_t, std::int64_t>;  // nanometres, y down
  std::optional<Point> start, end, position;
  std::optional<std::int64_t> width;
  std::string layer;
  std::vector<std::string> layers;
  std::optional<std::string> net;
  std::optional<double> rotation;
  bool locked = false;
  std::optional<std::string> reference, value, text, shape;
  std::string number, name;
  AnyMessage raw;
};

// KiCad's BoardLayer value name ("BL_F_Cu"); above 98 "UNKNOWN_LAYER(n)".
std::string board_layer_name(std::int64_t value);
LiveItem decode_live_item(const AnyMessage& any);

Result<std::vector<LiveItem>> get_live_items(IpcSession& session, const std::vector<std::int32_t>& kinds);
std::optional<std::string> live_item_id(const LiveItem& item);
bool is_locked_copper(const LiveItem& item);
nlohmann::json live_item_json(const LiveItem& item);
nlohmann::json pad_json(const PlacedPad& pad);
nlohmann::json pads_json(const std::vector<PlacedPad>& pads);
nlohmann::json live_tracks_json(const std::vector<PcbSegment>& segments);
nlohmann::json live_vias_json(const std::vector<PcbVia>& vias);

}  // namespace kcore::ipc
