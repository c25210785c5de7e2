#pragma once
// The routing boundary of a Specctra design: the Edge.Cuts items of the board
// and its footprints as polylines, joined end to end into closed loops, the
// largest loop kept; else the box of the Edge.Cuts points; else the box of
// the pads grown by 5 mm.

#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/plane.h"

namespace kcore {

struct Pcb;
class TokenTree;

inline constexpr const char* kBoundaryEdgeCuts = "Edge.Cuts";
inline constexpr const char* kBoundaryEdgeBox = "Edge.Cuts bounding box (outline is not one closed loop)";
inline constexpr const char* kBoundaryPadBox = "pad bounding box plus 5 mm (no Edge.Cuts outline)";

struct DsnBoundary {
  std::vector<geo::Pt> points;  // mm, KiCad's frame; a loop keeps its closing point
  std::string source;           // one of the three texts above
};

// Open and closed polylines end to end within 0.01 mm; a loop needs 4 points
// with its closing one. Joins look ends up by grid cell, so thousands of
// pieces stay linear; the result is that of scanning the pool in order.
std::vector<std::vector<geo::Pt>> join_loops(std::vector<std::vector<geo::Pt>> pieces);

// Every Edge.Cuts piece of the board (gr_* kinds, then each footprint's fp_*
// kinds placed on the board), in reading order.
std::vector<std::vector<geo::Pt>> edge_cuts_pieces(TokenTree root);

// The boundary; fails ("dsn_failed") when the board has neither an Edge.Cuts
// item nor a pad.
Result<DsnBoundary> dsn_boundary(TokenTree root, const Pcb& pcb);

}  // namespace kcore
