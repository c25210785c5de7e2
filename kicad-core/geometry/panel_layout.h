#pragma once
// A step-and-repeat panel's own rules, frame-free (any y direction): the
// mouse-bite tabs along each copy's edges with their rout lines and holes,
// the rails' rout lines, and the copper nearest to a board's outline box.
// The panel writer and the checks engine's panel plan both lay out by these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

using Span = std::pair<double, double>;

// Tabs on one edge: 0 under 6 mm, 1 under 15 mm, else one per 55 mm but at
// least 2.
std::int64_t panel_tab_count(double length);
// The parts of [a, b] that no span covers, in order.
std::vector<Span> panel_free_spans(double a, double b, std::vector<Span> spans);

struct PanelTabLayout {
  std::vector<Segment> lines;  // rout lines, unrounded
  std::vector<Pt> holes;       // 0.6 mm mouse bites, rounded to the micron
  std::int64_t tabs = 0;
};

// The tabs of rows x cols copies, each `w` x `h`, whose low corners (row
// major) are `corners`, `gap` apart. Each copy's edges are taken low side,
// high side (along x), then low side, high side (along y); with no rail the
// panel's own outer edges get none. Five holes a tab, 1 mm apart, centred
// 0.1 mm outside the copy's edge; the edges shared by two copies draw the
// gap's sides once, from the high-side edge. With a rail, its inner lines
// run between the tabs of the outer edges, the panel `width` x `height`.
PanelTabLayout lay_out_panel_tabs(const std::vector<Pt>& corners, std::uint64_t cols, double w, double h, double gap,
                                  double rail, double width, double height);

// A point of copper: its place, how far its copper reaches, and its item.
struct CopperMark {
  Pt at;
  double reach = 0;
  std::size_t item = 0;
};

struct NearestCopper {
  std::optional<std::size_t> nearest;  // index into the marks
  double clearance = 0;                // to the box's nearest side less the reach, rounded to the micron
  std::vector<std::size_t> outside;    // marks outside the box, at most `max_outside`
};
// Of the marks inside the box, the one whose copper comes nearest to a side;
// the first of equal rounded clearances wins.
NearestCopper nearest_copper_to_box(const std::vector<CopperMark>& marks, const Box& box, std::size_t max_outside);

}  // namespace kcore::geo
