#include "kicad-core/board_model/records.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kicad-core/base/frame.h"
#include "kicad-core/board_model/part_records.h"

namespace kcore {
namespace {
double dist(double ax, double ay, const Pt& b) { return std::hypot(ax - b.x, ay - b.y); }

// The members an outline edge record uses.
struct EdgeRecord {
  nlohmann::json& rec;
  bool standard;
  void number(const char* key, double v) { rec[key] = v; }
  void text(const char* key, std::string_view s) { rec[key] = s; }
  void point_array(const char* key, double x, double y) { rec[key] = frame_point_json(x, y, standard); }
};
}  // namespace

nlohmann::json outline_edges_json(const std::vector<OutlineEdge>& edges, bool standard) {
  nlohmann::json out = nlohmann::json::array();
  for (const OutlineEdge& e : edges) {
    nlohmann::json rec = nlohmann::json::object();
    EdgeRecord sink{rec, standard};
    part_records::outline_edge(sink, e);
    out.push_back(std::move(rec));
  }
  return out;
}

nlohmann::json with_ref(nlohmann::json record, const std::optional<std::string>& ref) {
  if (ref) record["ref"] = *ref;
  return record;
}

std::vector<Pt> arc_points(double cx, double cy, double r, double angle1, double angle2) {
  const double sweep = geo::closed_sweep(angle1, angle2);
  return geo::sample_arc({cx, cy}, r, angle1, sweep, geo::arc_steps(sweep, 2.0, 1));
}

std::vector<Pt> ring_polygon(const std::vector<OutlineEdge>& ring) {
  std::vector<Pt> out;
  for (const OutlineEdge& e : ring) {
    if (e.kind == OutlineEdge::Kind::Line) {
      out.push_back({e.sx, e.sy});
      continue;
    }
    std::vector<Pt> pts = arc_points(e.cx, e.cy, e.radius, e.angle1, e.angle2);
    if (dist(e.sx, e.sy, pts.front()) > dist(e.sx, e.sy, pts.back()))
      std::reverse(pts.begin(), pts.end());
    out.insert(out.end(), pts.begin(), pts.end() - 1);
  }
  return out;
}

double ring_area(const std::vector<OutlineEdge>& ring) { return geo::polygon_area_abs(ring_polygon(ring)); }

bool larger_ring_first(const std::vector<OutlineEdge>& a, const std::vector<OutlineEdge>& b) {
  return ring_area(a) > ring_area(b);
}

bool larger_max_x_first(const std::vector<Pt>& a, const std::vector<Pt>& b) {
  auto max_x = [](const std::vector<Pt>& pts) {
    double m = std::numeric_limits<double>::lowest();
    for (const Pt& p : pts) m = std::max(m, p.x);
    return m;
  };
  return max_x(a) > max_x(b);
}

Pt bezier_point(const std::vector<Pt>& control, int i) {
  const double t = static_cast<double>(i) / 32.0, u = 1.0 - t;
  const double w[4] = {u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t};
  Pt p;
  for (std::size_t k = 0; k < control.size() && k < 4; ++k) {
    p.x += w[k] * control[k].x;
    p.y += w[k] * control[k].y;
  }
  return p;
}

Pt circle_point16(double cx, double cy, double r, int i) {
  const double a = static_cast<double>(i) * std::numbers::pi / 8.0;
  return {cx + r * std::cos(a), cy + r * std::sin(a)};
}

std::vector<std::pair<std::string, std::string>> child_pairs(TokenTree list, std::size_t skip) {
  std::vector<std::pair<std::string, std::string>> out;
  TokenChildren kids = list.children();
  kids.drop_front(skip);
  for (TokenTree c : kids) {
    const auto head = token_tree_atom_at(c, 0);
    const auto second = token_tree_atom_at(c, 1);
    if (c.is_list() && head && second) out.emplace_back(std::string(*head), std::string(*second));
  }
  return out;
}

}  // namespace kcore
