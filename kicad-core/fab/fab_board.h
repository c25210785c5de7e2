#pragma once
// The light board a fabricator looks at: copper as capsules (an axis and a
// radius), drilled holes, the Edge.Cuts drawing as segments with the ends of
// its open shapes, silkscreen strokes as capsules, and the footprints as
// records. Read from the token tree; an item it cannot use is left out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/plane.h"

namespace kcore {

class TokenTree;

// One capsule: every point within `radius` of the segment start-end.
struct FabSegment {
  std::vector<std::string> layers;  // copper layer names; empty: every copper layer
  std::string net;                  // "" for none
  std::string label;                // "track", "via", a pad's "R1.2", a stroke's owner
  std::string owner;                // the footprint's reference (pads, footprint silk)
  geo::Pt start;
  geo::Pt end;
  double radius = 0;
  bool smd = false;
};

struct FabHole {
  std::string label;  // "via at (x, y)" or the pad label
  double x = 0, y = 0;
  double drill = 0;
  double size = 0;  // copper diameter around the hole; 0 unplated
  bool via = false;
  bool plated = false;
};

struct FabFootprint {
  std::string reference;
  std::string name;  // library identifier
  std::string value;
  std::vector<std::string> attributes;
  bool has_model = false;
};

struct FabBoard {
  std::vector<std::string> copper_layers;  // (layers ...) table order
  std::vector<FabSegment> tracks;          // segments, then arc chords
  std::vector<FabSegment> vias;
  std::vector<FabSegment> pads;
  std::vector<FabHole> holes;  // via holes, then pad holes
  std::vector<geo::Segment> outline;
  std::vector<geo::Pt> outline_ends;  // start and end of each Edge.Cuts line and arc
  std::vector<FabSegment> silk;
  std::vector<FabFootprint> footprints;
  double thickness_mm = 1.6;
  std::uint64_t closed_outline_shapes = 0;  // rectangles, circles, polygons on Edge.Cuts
};

// Fails "board_unparsable" with "empty board file" or "not a kicad_pcb
// file"; nothing else fails. Nets written by number alone, (net 5), take
// their name from the board's (net 5 "name") table, so a track and its own
// pad share a net on boards that write nets both ways. A pad's copper is
// placed with its drill offset, as KiCad places it; its hole is not.
Result<FabBoard> read_fab_board(std::string_view board_text);
// The same from a tree already read; `root` is a list headed kicad_pcb.
FabBoard read_fab_board(TokenTree root);

}  // namespace kcore
