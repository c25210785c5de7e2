#pragma once
// Copying one channel's placement onto matching channels: each target keeps
// its anchor part, and every other part takes its source counterpart's place
// relative to the source anchor, turned by the anchors' rotation difference.

#include <cstddef>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

struct FootprintPlacement {
  std::string ref;
  double x = 0, y = 0, rotation = 0;  // mm, KiCad's board frame (y down); degrees
  std::string side;
};
struct ReplicaMove {
  std::string ref;
  double x = 0, y = 0;  // rounded to 0.0001 mm
  double rotation = 0;  // in (-180, 180]
};
// `targets` hold one placement per source position, in source order; their
// `ref` is written into the moves as given. Errors:
// "side_change_not_supported" naming the first part on another side.
Result<std::vector<ReplicaMove>> plan_replica_moves(const std::vector<FootprintPlacement>& source,
                                                    const std::vector<std::vector<FootprintPlacement>>& targets,
                                                    std::size_t anchor);

}  // namespace kcore
