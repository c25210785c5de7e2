#include "kicad-core/routing/dsn_outline.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/routing/dsn_text.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace {

constexpr double kJoinTolerance = 0.01;

struct PiecePlace {
  double x = 0, y = 0, angle = 0;
  geo::Pt operator()(geo::Pt p) const {
    if (angle == 0) return {p.x + x, p.y + y};
    const auto [rx, ry] = rotate_point(p.x, p.y, angle);
    return {rx + x, ry + y};
  }
};

std::optional<geo::Pt> item_point(TokenTree item, std::string_view name) {
  const std::optional<std::pair<double, double>> xy = token_tree_point(token_tree_find(item, name));
  if (!xy) return std::nullopt;
  return geo::Pt{xy->first, xy->second};
}

// The item's points in its own frame; empty for no piece.
std::vector<geo::Pt> edge_piece_points(TokenTree item, std::string_view kind) {
  if (token_tree_opt_arg1(token_tree_find(item, "layer")) != std::optional<std::string_view>("Edge.Cuts")) return {};
  const std::string_view shape = kind.substr(3);  // after gr_ / fp_
  if (shape == "poly") {
    std::vector<geo::Pt> pts;
    for (TokenTree xy : token_tree_children_named(token_tree_find(item, "pts"), "xy"))
      if (const auto p = token_tree_point(xy)) pts.push_back({p->first, p->second});
    if (pts.size() > 2) pts.push_back(pts.front());
    return pts;
  }
  if (shape == "circle") {
    const auto c = item_point(item, "center"), e = item_point(item, "end");
    if (!c || !e) return {};
    const double r = std::hypot(e->x - c->x, e->y - c->y);
    std::vector<geo::Pt> pts = geo::sample_arc(*c, r, 0, 360, 64);
    pts.back() = pts.front();
    return pts;
  }
  const auto s = item_point(item, "start"), e = item_point(item, "end");
  if (!s || !e) return {};
  if (shape == "line") return {*s, *e};
  if (shape == "rect") return {*s, {e->x, s->y}, *e, {s->x, e->y}, *s};
  if (shape != "arc") return {};
  const auto m = item_point(item, "mid");
  if (!m) return {*s, *e};
  const double d = 2 * (s->x * (m->y - e->y) + m->x * (e->y - s->y) + e->x * (s->y - m->y));
  if (!(std::fabs(d) >= 1e-9)) return {*s, *e};
  const double ss = s->x * s->x + s->y * s->y, mm = m->x * m->x + m->y * m->y, ee = e->x * e->x + e->y * e->y;
  const geo::Pt c{(ss * (m->y - e->y) + mm * (e->y - s->y) + ee * (s->y - m->y)) / d,
                  (ss * (e->x - m->x) + mm * (s->x - e->x) + ee * (m->x - s->x)) / d};
  const double r = std::hypot(s->x - c.x, s->y - c.y);
  const double a0 = std::atan2(s->y - c.y, s->x - c.x), am = std::atan2(m->y - c.y, m->x - c.x),
               a1 = std::atan2(e->y - c.y, e->x - c.x);
  constexpr double two_pi = 2 * 3.14159265358979323846;
  const auto norm = [](double t) { return std::fmod(std::fmod(t, two_pi) + two_pi, two_pi); };
  const double sweep = norm(a1 - a0) >= norm(am - a0) ? norm(a1 - a0) : -norm(a0 - a1);
  const double sweep_deg = sweep / geo::kDeg;
  const std::size_t n = std::min<std::size_t>(geo::arc_steps(std::fabs(sweep_deg), 5, 4), 180);
  std::vector<geo::Pt> pts = geo::sample_arc(c, r, a0 / geo::kDeg, sweep_deg, n);
  pts.front() = *s;
  pts.back() = *e;
  return pts;
}

void read_edge_items(TokenTree parent, const char* const (&kinds)[5], const PiecePlace& place,
                     std::vector<std::vector<geo::Pt>>& out) {
  for (const char* kind : kinds)
    for (TokenTree item : token_tree_children_named(parent, kind)) {
      std::vector<geo::Pt> pts = edge_piece_points(item, kind);
      if (pts.size() < 2) continue;
      for (geo::Pt& p : pts) p = place(p);
      out.push_back(std::move(pts));
    }
}

bool ends_meet(geo::Pt a, geo::Pt b) { return std::hypot(a.x - b.x, a.y - b.y) <= kJoinTolerance; }

// Piece ends by grid cell of the join tolerance: an end within the tolerance
// of a point lies in the point's cell or one of its eight neighbours.
class EndIndex {
 public:
  void add(geo::Pt p, std::size_t piece) {
    if (const auto key = cell(p)) cells_[pack(key->first, key->second)].push_back(piece);
  }
  template <class Visit>
  void near(geo::Pt p, Visit&& visit) const {
    const auto key = cell(p);
    if (!key) return;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const auto it = cells_.find(pack(key->first + dx, key->second + dy));
        if (it == cells_.end()) continue;
        for (std::size_t piece : it->second) visit(piece);
      }
  }

 private:
  static std::optional<std::pair<std::int64_t, std::int64_t>> cell(geo::Pt p) {
    const double cx = std::floor(p.x / kJoinTolerance), cy = std::floor(p.y / kJoinTolerance);
    constexpr double lim = 1e15;  // far beyond any board; keeps the casts defined
    if (!(std::fabs(cx) < lim && std::fabs(cy) < lim)) return std::nullopt;
    return std::pair{static_cast<std::int64_t>(cx), static_cast<std::int64_t>(cy)};
  }
  static std::uint64_t pack(std::int64_t x, std::int64_t y) {
    return static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(y);
  }
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

}  // namespace

std::vector<std::vector<geo::Pt>> edge_cuts_pieces(TokenTree root) {
  static constexpr const char* kBoardKinds[5] = {"gr_line", "gr_rect", "gr_arc", "gr_circle", "gr_poly"};
  static constexpr const char* kFootprintKinds[5] = {"fp_line", "fp_rect", "fp_arc", "fp_circle", "fp_poly"};
  std::vector<std::vector<geo::Pt>> pieces;
  read_edge_items(root, kBoardKinds, PiecePlace{}, pieces);
  for (TokenTree fp : root.children()) {
    if (!token_tree_has_head(fp, "footprint") && !token_tree_has_head(fp, "module")) continue;  // KiCad 5: module
    const TokenTree at = token_tree_find(fp, "at");
    const PiecePlace place{token_tree_number_at(at, 1).value_or(0), token_tree_number_at(at, 2).value_or(0),
                           token_tree_number_at(at, 3).value_or(0)};
    read_edge_items(fp, kFootprintKinds, place, pieces);
  }
  return pieces;
}

std::vector<std::vector<geo::Pt>> join_loops(std::vector<std::vector<geo::Pt>> pieces) {
  const std::size_t n = pieces.size();
  EndIndex ends;
  for (std::size_t i = 0; i < n; ++i) {
    ends.add(pieces[i].front(), i);
    ends.add(pieces[i].back(), i);
  }
  std::vector<bool> pooled(n, true);
  std::vector<std::vector<geo::Pt>> loops;
  std::size_t top = n;
  while (true) {
    while (top > 0 && !pooled[top - 1]) --top;
    if (top == 0) break;
    pooled[--top] = false;
    std::deque<geo::Pt> chain(pieces[top].begin(), pieces[top].end());
    while (true) {
      if (chain.size() >= 4 && ends_meet(chain.front(), chain.back())) {
        loops.emplace_back(chain.begin(), chain.end());
        break;
      }
      // The first pooled piece, in pool order, with an end at either chain end.
      std::size_t best = n;
      const auto consider = [&](std::size_t p) {
        if (p >= best || !pooled[p]) return;
        const auto& q = pieces[p];
        if (ends_meet(q.front(), chain.back()) || ends_meet(q.back(), chain.back()) ||
            ends_meet(q.back(), chain.front()) || ends_meet(q.front(), chain.front()))
          best = p;
      };
      ends.near(chain.back(), consider);
      ends.near(chain.front(), consider);
      if (best == n) break;  // an open chain is dropped
      pooled[best] = false;
      const auto& q = pieces[best];
      if (ends_meet(q.front(), chain.back())) {
        chain.insert(chain.end(), q.begin() + 1, q.end());
      } else if (ends_meet(q.back(), chain.back())) {
        chain.insert(chain.end(), q.rbegin() + 1, q.rend());
      } else if (ends_meet(q.back(), chain.front())) {
        chain.insert(chain.begin(), q.begin(), q.end() - 1);
      } else {
        chain.insert(chain.begin(), q.rbegin(), q.rend() - 1);
      }
    }
  }
  return loops;
}

Result<DsnBoundary> dsn_boundary(TokenTree root, const Pcb& pcb) {
  std::vector<std::vector<geo::Pt>> pieces = edge_cuts_pieces(root);
  if (!pieces.empty()) {
    geo::Box box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto& piece : pieces)
      for (const geo::Pt& p : piece) {
        if (!std::isnan(p.x)) box.min_x = std::min(box.min_x, p.x), box.max_x = std::max(box.max_x, p.x);
        if (!std::isnan(p.y)) box.min_y = std::min(box.min_y, p.y), box.max_y = std::max(box.max_y, p.y);
      }
    const std::vector<std::vector<geo::Pt>> loops = join_loops(std::move(pieces));
    const std::vector<geo::Pt>* best = nullptr;
    double best_area = 0;
    for (const auto& loop : loops) {
      const double area = geo::polygon_area_abs(loop);
      if (loop.size() >= 3 && area > 0 && (!best || area >= best_area)) best = &loop, best_area = area;
    }
    if (best) return DsnBoundary{*best, kBoundaryEdgeCuts};
    return DsnBoundary{{{box.min_x, box.min_y}, {box.max_x, box.min_y}, {box.max_x, box.max_y}, {box.min_x, box.max_y}},
                       kBoundaryEdgeBox};
  }
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  if (pads.empty()) return core_error("dsn_failed", "no Edge.Cuts outline and no pads: nothing to route inside");
  geo::Box box{pads[0].x, pads[0].y, pads[0].x, pads[0].y};
  for (const PlacedPad& p : pads) {
    box.min_x = std::min(box.min_x, p.x), box.max_x = std::max(box.max_x, p.x);
    box.min_y = std::min(box.min_y, p.y), box.max_y = std::max(box.max_y, p.y);
  }
  box = geo::grown(box, 5.0);
  return DsnBoundary{{{box.min_x, box.min_y}, {box.max_x, box.min_y}, {box.max_x, box.max_y}, {box.min_x, box.max_y}},
                     kBoundaryPadBox};
}

}  // namespace kcore
