#include "kicad-core/geometry/outline_ring.h"

namespace kcore::geo {

std::vector<Pt> outline_ring(const ArcPath& path, double max_error) {
  std::vector<Pt> out;
  out.reserve(path.points.size());
  walk_arc_path(
      path, [&](Pt p) { out.push_back(p); },
      [&](Pt s, Pt m, Pt e) {
        const std::vector<Pt> arc = kicad_arc_polyline(s, m, e, max_error);
        out.insert(out.end(), arc.begin(), arc.end());
      });
  return out;
}

std::optional<Box> outline_extent(const ArcPath& path) {
  std::optional<Box> out;
  auto add = [&out](const Box& b) { out = out ? box_union(*out, b) : b; };
  walk_arc_path(
      path, [&](Pt p) { add({p.x, p.y, p.x, p.y}); }, [&](Pt s, Pt m, Pt e) { add(arc_extent(s, m, e)); });
  return out;
}

}  // namespace kcore::geo
