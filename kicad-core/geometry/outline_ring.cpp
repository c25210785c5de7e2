#include "kicad-core/geometry/outline_ring.h"

namespace kcore::geo {

namespace outline_ring_file {

// Calls corner(p) for each plain corner and arc(s, m, e) for each arc, in order.
template <class Corner, class Arc>
void walk_path(const ArcPath& path, Corner&& corner, Arc&& arc) {
  auto next_arc = path.arcs.begin();
  for (std::size_t i = 0; i < path.points.size(); ++i) {
    while (next_arc != path.arcs.end() && *next_arc < i) ++next_arc;
    if (next_arc == path.arcs.end() || *next_arc != i || i + 2 >= path.points.size()) {
      corner(path.points[i]);
      continue;
    }
    arc(path.points[i], path.points[i + 1], path.points[i + 2]);
    i += 2;
  }
}

}  // namespace outline_ring_file

std::vector<Pt> outline_ring(const ArcPath& path, double max_error) {
  std::vector<Pt> out;
  out.reserve(path.points.size());
  outline_ring_file::walk_path(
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
  outline_ring_file::walk_path(
      path, [&](Pt p) { add({p.x, p.y, p.x, p.y}); }, [&](Pt s, Pt m, Pt e) { add(arc_extent(s, m, e)); });
  return out;
}

}  // namespace kcore::geo
