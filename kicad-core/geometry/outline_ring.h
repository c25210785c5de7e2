#pragma once
// A polygon as a board file writes it, arcs among its corners: KiCad 8 and
// later write a rounded corner of a polygon's (pts ...) as an (arc (start)
// (mid) (end)) entry. Read whole: the ring KiCad draws from it and the box it
// covers. Every reader of a board outline goes through these two.

#include <cstddef>
#include <optional>
#include <vector>

#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// The entries of a (pts ...) list in order: plain corners, and at each index
// in `arcs` (ascending) the three points start, mid, end of one arc.
struct ArcPath {
  std::vector<Pt> points;
  std::vector<std::size_t> arcs;
};

// Calls corner(p) for each plain corner and arc(s, m, e) for each arc, in
// order: the one walk over such a path, whatever a reader makes of its arcs.
template <class Corner, class Arc>
void walk_arc_path(const ArcPath& path, Corner&& corner, Arc&& arc) {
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

// The closed ring: corners as written, each arc flattened as KiCad flattens
// the arcs of a polygon (within `max_error` mm, ends exact). An arc whose
// three points lie on a line gives its two ends.
std::vector<Pt> outline_ring(const ArcPath& path, double max_error = kPolygonArcError);

// The box the path really covers: its corners and each arc's true extent;
// none for an empty path.
std::optional<Box> outline_extent(const ArcPath& path);

}  // namespace kcore::geo
