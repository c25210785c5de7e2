#include "kicad-core/placement/replication.h"

#include <cmath>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/geometry.h"

namespace kcore {

Result<std::vector<ReplicaMove>> plan_replica_moves(const std::vector<FootprintPlacement>& source,
                                                    const std::vector<std::vector<FootprintPlacement>>& targets,
                                                    std::size_t anchor) {
  const FootprintPlacement& a = source.at(anchor);
  std::vector<ReplicaMove> moves;
  for (const std::vector<FootprintPlacement>& target : targets) {
    const FootprintPlacement& b = target.at(anchor);
    const double d = b.rotation - a.rotation;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (i == anchor) continue;
      const FootprintPlacement& s = source[i];
      const FootprintPlacement& t = target[i];
      if (t.side != s.side)
        return core_error("side_change_not_supported",
                          t.ref + " is on " + t.side + " but its source " + s.ref + " is on " + s.side);
      const geo::Pt p = geo::local_to_board({s.x - a.x, s.y - a.y}, b.x, b.y, d);
      moves.push_back({t.ref, round4(p.x), round4(p.y), geo::wrap_180(d + s.rotation)});
    }
  }
  return moves;
}

}  // namespace kcore
