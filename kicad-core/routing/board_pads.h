#pragma once
// What a router reads of a closed board before it draws: every pad in board
// coordinates with its net, the nets with their pad counts and whether any
// track carries them, and the track width a new track of a net should get.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"

namespace kcore {

inline constexpr std::size_t kMaxNetsWithoutTracks = 60;

// The width most segments of the net have (the smaller on a tie), else the
// width most segments of the board have, else 0.2 mm. `net` is a net
// reference as net_ref_json writes it; none asks for the whole board.
double typical_track_width(const Pcb& pcb, const nlohmann::json* net);

// Footprints on B.Cu with an SMD pad on F.Cu alone, once each, in board order.
std::vector<std::string> back_footprints_with_front_pads(const Pcb& pcb);

struct NetPadCount {
  std::optional<std::int64_t> number;
  std::string name;
  std::size_t pads = 0;    // pads of the whole board on the net
  bool hasCopper = false;  // a segment carries the net
};

struct BoardPadFilter {
  std::optional<NetChoice> net;          // only the pads on this net
  std::optional<std::string> reference;  // only this footprint's pads, case ignored
};

struct BoardPadListing {
  std::vector<PlacedPad> pads;           // filtered, board order
  std::vector<NetPadCount> nets;         // every named net of the net table, counted over the whole board
  std::vector<std::string> copperLayers;
  bool netsByName = false;
  double defaultWidth = 0.2;
  std::size_t existingTracks = 0, existingVias = 0;
  std::optional<OutlineBox> boardDimensions;
  std::vector<std::string> netsWithoutTracks;  // two pads or more and no track, byte order, at most 60
  std::vector<std::string> backFootprintsWithFrontPads;
};

BoardPadListing list_board_pads(const Pcb& pcb, const BoardPadFilter& filter);

// A box as {min_x, min_y, max_x, max_y, width, height}, or null.
nlohmann::json bounds_json(const std::optional<OutlineBox>& box);

}  // namespace kcore
