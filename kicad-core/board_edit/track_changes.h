#pragma once
// Given tracks (segments, arcs) and vias changed in place by their uuid:
// width, layer and the two ends of a segment. Everything else of the board
// text stays as KiCad wrote it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kicad-core/board_edit/primitives.h"

namespace kcore {

struct TrackChange {
  std::string id;
  std::optional<double> width;  // mm
  std::optional<std::string> layer;
  std::optional<std::pair<double, double>> start, end;  // mm, KiCad's frame
};

// Fails with "unknown_track" for an id that names no track, "invalid_args"
// for a width not above 0 and below 50 mm, a layer that is no copper layer,
// or ends given for an arc or via; nothing is changed then.
Result<BoardEditResult> track_changes_routine(const std::vector<TrackChange>& changes, const BoardToEdit& board);

}  // namespace kcore
