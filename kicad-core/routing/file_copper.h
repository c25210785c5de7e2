#pragma once
// New copper for a board file that KiCad does not hold open: one segment,
// one via, or a planned route, checked on the parsed board and written in
// one atomic replace with its backup. Nothing here checks clearance.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/routing/route_points.h"

namespace kcore {

struct FileTrackRequest {
  RoutePoint start, end;
  // The net asked for, looked up once the ends are placed; none: the ends'
  // pads choose it.
  std::optional<NetAsk> net;
  std::optional<std::string> layer;  // default: the start pad's side, else F.Cu
  std::optional<double> width;       // default: typical_track_width of the net
};

struct FileTrack {
  NetChoice net;
  PlannedSegment segment;
  double length = 0;
  std::vector<std::string> warnings;  // an end on a pad with no copper on the track's layer
  std::string text;
};

// The point's "bad_point" or "unknown_pad", the net's
// failure, "missing_net", "net_mismatch", "invalid_geometry" (an end beyond
// the board range), "zero_length", "unknown_layer" (with copperLayers).
Result<FileTrack> plan_file_track(const Pcb& pcb, const std::vector<PlacedPad>& pads,
                                  const FileTrackRequest& request);

struct FileViaRequest {
  RoutePoint at;
  std::optional<NetAsk> net;  // none: the pad under `at` chooses it
  // The texts of a `layers` list with at least one entry; default: the
  // first and last copper layers of the layer table.
  std::optional<std::vector<std::string>> layers;
  std::optional<double> size, drill;  // defaults 0.6 and 0.3
};

struct FileVia {
  NetChoice net;
  PlannedVia via;
  std::string text;
};

// The point's failures, the net's failure, "missing_net",
// "invalid_geometry", "unknown_layer" (with copperLayers),
// "bad_via_geometry".
Result<FileVia> plan_file_via(const Pcb& pcb, const std::vector<PlacedPad>& pads, const FileViaRequest& request);

// The net named by the first point that is a pad on a net; none when no
// point is.
std::optional<std::string> first_pad_net(const std::vector<RoutePoint>& points, const std::vector<PlacedPad>& pads);

// The item texts added at the end of the board and written over the file
// it was read from (write_planned_copper): the backup's path, or
// "board_write_refused".
Result<std::optional<std::string>> write_board_items(const LoadedBoard& board, const std::vector<std::string>& items,
                                                     bool backup);

}  // namespace kcore
