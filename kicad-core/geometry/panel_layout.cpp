#include "kicad-core/geometry/panel_layout.h"

#include <algorithm>
#include <cmath>


namespace kcore::geo {

namespace {

// To the micron; -0 comes out as 0.
double micron(double v) { return std::round(v * 1000) / 1000 + 0.0; }

struct TabEdge {
  bool along_x;
  double fixed, start, length, outward;
  bool outer;
  bool draws_sides;
};

}  // namespace

std::int64_t panel_tab_count(double length) {
  if (!(length >= 6)) return 0;
  if (length < 15) return 1;
  return std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(length / 55)));
}

std::vector<Span> panel_free_spans(double a, double b, std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& l, const Span& r) { return l.first < r.first; });
  std::vector<Span> out;
  double cursor = a;
  for (const auto& [s, e] : spans) {
    if (cursor < s) out.emplace_back(cursor, std::min(s, b));
    cursor = std::max(cursor, e);
  }
  if (b > cursor) out.emplace_back(cursor, b);
  return out;
}

PanelTabLayout lay_out_panel_tabs(const std::vector<Pt>& corners, std::uint64_t cols, double w, double h, double gap,
                                  double rail, double width, double height) {
  PanelTabLayout out;
  if (cols == 0) return out;
  const std::uint64_t rows = corners.size() / cols;
  std::array<std::vector<Span>, 4> rail_tabs;
  auto line = [](bool along_x, double fixed, double a, double b) {
    return along_x ? Segment{{a, fixed}, {b, fixed}} : Segment{{fixed, a}, {fixed, b}};
  };
  for (std::size_t n = 0; n < corners.size(); ++n) {
    const std::uint64_t r = n / cols, c = n % cols;
    const double x = corners[n].x, y = corners[n].y;
    const TabEdge edges[4] = {{true, y, x, w, -1, r == 0, r == 0},
                              {true, y + h, x, w, +1, r + 1 == rows, true},
                              {false, x, y, h, -1, c == 0, c == 0},
                              {false, x + w, y, h, +1, c + 1 == cols, true}};
    for (std::size_t side = 0; side < 4; ++side) {
      const TabEdge& e = edges[side];
      if (e.outer && !(rail > 0)) continue;  // the panel's own edge
      const std::int64_t count = panel_tab_count(e.length);
      std::vector<Span> tabs;
      for (std::int64_t k = 0; k < count; ++k) {
        const double centre = e.start + (static_cast<double>(k) + 0.5) * e.length / static_cast<double>(count);
        tabs.emplace_back(centre - 2.5, centre + 2.5);
      }
      for (const auto& [p, q] : panel_free_spans(e.start, e.start + e.length, tabs))
        out.lines.push_back(line(e.along_x, e.fixed, p, q));
      for (const auto& [s, t] : tabs) {
        // Between two copies the low-side edge leaves the gap's sides to the
        // neighbour's high-side edge, which draws the same lines.
        if (e.draws_sides) {
          const double across = e.fixed + e.outward * gap;
          for (double at : {s, t})
            out.lines.push_back(e.along_x ? Segment{{at, e.fixed}, {at, across}} : Segment{{e.fixed, at}, {across, at}});
        }
        if (e.outer) rail_tabs[side].emplace_back(s, t);
        // A third of each 0.6 mm hole lies inside the board.
        const double off = micron(e.fixed + e.outward * 0.1);
        for (int j = -2; j <= 2; ++j) {
          const double along = micron(j + (s + t) / 2);
          out.holes.push_back(e.along_x ? Pt{along, off} : Pt{off, along});
        }
      }
      out.tabs += count;
    }
  }
  if (rail > 0) {
    const double R = rail;
    const struct {
      bool along_x;
      double fixed, a, b;
    } rails[4] = {{true, R, R, width - R}, {true, height - R, R, width - R}, {false, R, R, height - R},
                  {false, width - R, R, height - R}};
    for (std::size_t side = 0; side < 4; ++side)
      for (const auto& [p, q] : panel_free_spans(rails[side].a, rails[side].b, rail_tabs[side]))
        out.lines.push_back(line(rails[side].along_x, rails[side].fixed, p, q));
  }
  return out;
}

NearestCopper nearest_copper_to_box(const std::vector<CopperMark>& marks, const Box& box, std::size_t max_outside) {
  NearestCopper out;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const CopperMark& m = marks[i];
    if (!(m.at.x >= box.min_x && m.at.x <= box.max_x && m.at.y >= box.min_y && m.at.y <= box.max_y)) {
      if (out.outside.size() < max_outside) out.outside.push_back(i);
      continue;
    }
    const double d =
        micron(std::min({m.at.x - box.min_x, box.max_x - m.at.x, m.at.y - box.min_y, box.max_y - m.at.y}) - m.reach);
    if (out.nearest && !(d < out.clearance)) continue;
    out.nearest = i;
    out.clearance = d;
  }
  return out;
}

}  // namespace kcore::geo
