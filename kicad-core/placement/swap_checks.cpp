#include "kicad-core/placement/swap_checks.h"

#include <cmath>

#include "kicad-core/placement/boxes.h"
#include "kicad-core/placement/place_tools.h"

namespace kcore {

namespace swap_checks_file {

// Board numbers sit on KiCad's nanometre grid: this is well under one step.
constexpr double kTouch = 1e-6;

// A board holding the one footprint, for the readers that take a board.
Pcb board_of(const PcbFootprint& fp) {
  Pcb one;
  one.footprints.push_back(fp);
  return one;
}

bool on_pad(const PadShape& pad, geo::Pt p) {
  if (pad.circular) return std::hypot(p.x - pad.centre.x, p.y - pad.centre.y) <= pad.radius + kTouch;
  return point_outline_distance(p.x, p.y, pad.edges, 0) <= kTouch;
}

// A track end or a via: where it stands and the copper layers it has there.
struct CopperEnd {
  geo::Pt at;
  std::vector<std::string> layers;
};

std::vector<CopperEnd> copper_ends(const Pcb& board) {
  std::vector<CopperEnd> out;
  auto add = [&](const std::optional<PcbPoint>& p, const std::optional<std::string>& layer) {
    if (p && layer) out.push_back({{p->x, p->y}, {*layer}});
  };
  for (const PcbSegment& s : board.segments) add(s.start, s.layer), add(s.end, s.layer);
  for (const PcbArc& a : board.arcs) add(a.start, a.layer), add(a.end, a.layer);
  for (const PcbVia& v : board.vias)
    if (v.at) out.push_back({{v.at->x, v.at->y}, v.layers.empty() && v.layer ? std::vector{*v.layer} : v.layers});
  return out;
}

bool reaches(const PadShape& pad, const CopperEnd& end) {
  for (const std::string& layer : end.layers)
    if (layers_have_copper_on(pad.layers, layer)) return on_pad(pad, end.at);
  return false;
}

}  // namespace swap_checks_file

SwapFindings swap_findings(const Pcb& board, std::string_view ref, const PcbFootprint& fresh) {
  using namespace swap_checks_file;
  SwapFindings out;
  const PcbFootprint* old = nullptr;
  for (const PcbFootprint& f : board.footprints)
    if (f.reference == ref) {
      old = &f;
      break;
    }
  if (old == nullptr) return out;

  PlacementView view = placement_view(board);
  const PlacementView placed = placement_view(board_of(fresh));
  for (PlacementFootprint& r : view.footprints)
    if (r.ref == ref && !placed.footprints.empty()) r = placed.footprints.front();
  for (const OverlapPair& pair : find_courtyard_overlaps(view.footprints)) {
    if (pair.a != ref && pair.b != ref) continue;
    const std::string& other = pair.a == ref ? pair.b : pair.a;
    bool drawn = true;
    for (const PlacementFootprint& r : view.footprints)
      if ((r.ref == ref || r.ref == other) && r.courtyardSource != "courtyard") drawn = false;
    if (drawn) out.courtyardOverlaps.push_back(other);
  }

  const std::vector<CopperEnd> ends = copper_ends(board);
  const std::vector<PadShape> new_pads = pad_shapes(board_of(fresh));
  for (const PadShape& pad : pad_shapes(board_of(*old))) {
    PadLeftByCopper left{pad.pad, pad.net.value_or(""), {}};
    for (const CopperEnd& end : ends) {
      if (!reaches(pad, end)) continue;
      bool met = false;
      for (const PadShape& now : new_pads) met = met || (now.pad == pad.pad && reaches(now, end));
      bool seen = false;  // two tracks meeting on the pad end at one point
      for (const geo::Pt& p : left.ends) seen = seen || (std::fabs(p.x - end.at.x) <= kTouch && std::fabs(p.y - end.at.y) <= kTouch);
      if (!met && !seen) left.ends.push_back(end.at);
    }
    if (!left.ends.empty()) out.padsLeftByTracks.push_back(std::move(left));
  }
  return out;
}

}  // namespace kcore
