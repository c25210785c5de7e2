// "plan_route": one net between two pads, planned on a bounded grid with A*,
// vias where they help, and smoothed to straight and 45-degree segments.
#include "zelk-eda-checks/planners/routing_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <set>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "kicad-core/geometry/box_index.h"
#include "zelk-eda-checks/planners/route_common.h"

namespace edachecks {

using nlohmann::json;

namespace planners::route_plan {

constexpr double kEps = 1e-9;
constexpr double kCellBudget = 2'000'000;
constexpr std::uint64_t kDefaultMaxNodes = 50'000;
constexpr std::uint64_t kMaxMaxNodes = 500'000;

// Copper of another net, or a keep-out area, that the route must clear.
struct RouteBlocker {
  BlockerShape shape;
  std::vector<std::string> layers;
  Box box;
  double gap = 0;       // the clearance it asks for: the copper clearance, 0 for a keep-out
  bool tracks = true;   // blocks track steps
  bool vias = true;     // blocks vias
};

struct RoutePour {
  std::string net;
  std::string layer;
  BlockerShape polygon;
  Box box;
  bool passes_filter = false;
  bool exempt = false;
  bool avoided() const { return passes_filter && !exempt; }
};

struct AvoidFilter {
  enum class Kind { NotSet, Every, Listed } kind = Kind::NotSet;
  std::vector<std::string> names;  // upper-cased
  bool passes(std::string_view net) const {
    if (kind == Kind::NotSet) return false;
    if (kind == Kind::Every) return true;
    const std::string up = ascii_upper(net);
    return std::find(names.begin(), names.end(), up) != names.end();
  }
};

struct Settings {
  std::string net;
  std::vector<std::string> layers;       // route layers
  std::vector<std::string> copper;       // copper layer names (viasCheckedOn)
  std::vector<std::size_t> copper_of;    // route layer index -> copper name index
  double width = 0.25, via_size = 0.6, via_drill = 0.3, grid = 0.5;
  bool allow_vias = true;
  double via_cost = 5;
  std::uint64_t max_nodes = kDefaultMaxNodes;
  double clearance = 0.2, edge = 0.3;
  AvoidFilter filter;
  double pour_cost = 0;
  bool smooth = true;
  std::string width_from, via_from;
};

struct EndPad {
  const json* row = nullptr;
  std::string id;
  Point centre;
  BlockerShape shape;
};

// The router reads "mil" only where the whole value text ends with it, case-sensitive.
std::optional<double> descriptor_number_mm(std::string_view text, std::string_view name) {
  const std::optional<DescriptorValue> v = descriptor_value(text, name);
  if (!v) return std::nullopt;
  return v->text.ends_with("mil") ? v->number * 0.0254 : v->number;
}

std::optional<double> width_rule_value(const std::vector<json>& rows) {
  for (const json& r : rows) {
    if (!rule_enabled(r)) continue;
    const std::optional<std::string> kind = text_at(r, "kind");
    if (!kind || !equals_ignore_ascii_case(*kind, "width")) continue;
    for (const char* k : {"preferredMm", "widthMm", "minMm"}) {
      const json* v = member(r, k);
      if (v && v->is_number()) return as_f64_or_zero(*v);
    }
    break;
  }
  const std::optional<std::string> descriptor = first_rule_descriptor(rows, "Width");
  if (!descriptor) return std::nullopt;
  const std::string& d = *descriptor;
  std::optional<double> v = descriptor_number_mm(d, "Preferred");
  if (!v) v = descriptor_number_mm(d, "Min");
  if (!v) return std::nullopt;
  return std::round(*v * 10000.0) / 10000.0;
}

std::int64_t cost_key(double v) {
  if (std::isnan(v)) return 0;
  const double scaled = std::round(v * 1'000'000.0);
  constexpr double kTop = 9223372036854775807.0;  // rounds to 2^63
  if (scaled >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

double grid_coordinate(double origin, double pitch, std::int64_t i) {
  return std::round((origin + static_cast<double>(i) * pitch) * 1000.0) / 1000.0;
}

Box segment_box(Point a, Point b) {
  return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x), std::fmax(a.y, b.y)};
}
bool beyond(const Box& b, const Box& q) {
  return b.min_x > q.max_x || b.max_x < q.min_x || b.min_y > q.max_y || b.max_y < q.min_y;
}

json point_xy(Point p) { return json::array({p.x, p.y}); }

// The board, settings and obstacles of one search.
class Planner {
 public:
  Planner(const Settings& s, ObstacleScan scan, Polygon outline, std::vector<Polygon> cutouts,
          std::vector<RouteBlocker> blockers, std::vector<RoutePour> pours, const EndPad& from, const EndPad& to)
      : s_(s), scan_(scan), outline_(std::move(outline)), cutouts_(std::move(cutouts)),
        blockers_(std::move(blockers)), pours_(std::move(pours)), from_(from), to_(to) {
    auto add_ring = [&](const Polygon& poly) {
      for (std::size_t i = 0; i < poly.size(); ++i) edges_.push_back({poly[i], poly[(i + 1) % poly.size()]});
    };
    add_ring(outline_);
    for (const Polygon& c : cutouts_) add_ring(c);
    std::vector<Box> edge_boxes;
    for (const auto& [a, b] : edges_) edge_boxes.push_back(segment_box(a, b));
    edge_index_ = kcore::geo::BoxGrid(std::move(edge_boxes));
    per_layer_.resize(s_.copper.size());
    for (std::uint32_t i = 0; i < blockers_.size(); ++i) {
      for (std::size_t k = 0; k < s_.copper.size(); ++k) {
        const auto& names = blockers_[i].layers;
        if (std::find(names.begin(), names.end(), s_.copper[k]) != names.end()) per_layer_[k].ids.push_back(i);
      }
    }
    for (LayerBlockers& lb : per_layer_) {
      std::vector<Box> boxes;
      for (std::uint32_t id : lb.ids) boxes.push_back(blockers_[id].box);
      lb.index = kcore::geo::BoxGrid(std::move(boxes));
    }
  }

  const std::vector<RoutePour>& pours() const { return pours_; }

  bool inside(Point p) const {
    if (!point_in_polygon(p, outline_)) return false;
    for (const Polygon& c : cutouts_)
      if (point_in_polygon(p, c)) return false;
    return true;
  }

  bool edges_clear(Point a, Point b, double need) const {
    const double min = need - kEps;
    if (scan_ == ObstacleScan::Linear) {
      for (const auto& [p, q] : edges_)
        if (segment_distance(a, b, p, q) < min) return false;
      return true;
    }
    edge_index_.query(grown(segment_box(a, b), need), 0, scratch_);
    for (std::uint32_t i : scratch_)
      if (segment_distance(a, b, edges_[i].first, edges_[i].second) < min) return false;
    return true;
  }

  // Blockers on copper name k; `half` is the track's half width or the via radius.
  bool blockers_clear(Point a, Point b, std::size_t k, double half, bool via) const {
    const LayerBlockers& lb = per_layer_[k];
    const Box step = segment_box(a, b);
    auto clear = [&](const RouteBlocker& bl) {
      if (via ? !bl.vias : !bl.tracks) return true;
      if (beyond(bl.box, grown(step, half + bl.gap))) return true;
      return distance_to_shape(a, b, bl.shape) >= bl.gap + half - kEps;
    };
    if (scan_ == ObstacleScan::Linear) {
      for (std::uint32_t id : lb.ids)
        if (!clear(blockers_[id])) return false;
      return true;
    }
    lb.index.query(grown(step, half + s_.clearance), 0, scratch_);
    for (std::uint32_t local : scratch_)
      if (!clear(blockers_[lb.ids[local]])) return false;
    return true;
  }

  bool pour_touches(const RoutePour& p, Point a, Point b) const {
    const double half = s_.width / 2;
    if (beyond(p.box, grown(segment_box(a, b), half))) return false;
    return distance_to_shape(a, b, p.polygon) < half;
  }

  // Outline and blocker tests of a track piece on route layer `l`.
  bool track_ok(Point a, Point b, std::size_t l) const { return inside(a) && inside(b) && track_clear(a, b, l); }

  // The same without the inside test, which the search caches per cell.
  bool track_clear(Point a, Point b, std::size_t l) const {
    const double half = s_.width / 2;
    if (!edges_clear(a, b, s_.edge + half)) return false;
    return blockers_clear(a, b, s_.copper_of[l], half, false);
  }

  bool step_clear(Point a, Point b, std::size_t l) const {
    if (!track_clear(a, b, l)) return false;
    for (const RoutePour& p : pours_)
      if (p.avoided() && p.layer == s_.layers[l] && pour_touches(p, a, b)) return false;
    return true;
  }

  bool step_touches_pour(Point a, Point b, std::size_t l) const {
    for (const RoutePour& p : pours_)
      if (p.layer == s_.layers[l] && pour_touches(p, a, b)) return true;
    return false;
  }

  void touched_pours(Point a, Point b, std::size_t l, std::set<std::size_t>& out) const {
    for (std::size_t i = 0; i < pours_.size(); ++i)
      if (pours_[i].layer == s_.layers[l] && pour_touches(pours_[i], a, b)) out.insert(i);
  }

  bool via_ok(Point p) const {
    const double v = s_.via_size / 2;
    if (!inside(p)) return false;
    if (!edges_clear(p, p, s_.edge + v)) return false;
    for (std::size_t k = 0; k < s_.copper.size(); ++k)
      if (!blockers_clear(p, p, k, v, true)) return false;
    for (const EndPad* e : {&from_, &to_})
      if (distance_to_shape(p, p, e->shape) < v + s_.clearance - kEps) return false;
    return true;
  }

 private:
  struct LayerBlockers {
    std::vector<std::uint32_t> ids;
    kcore::geo::BoxGrid index;
  };
  const Settings& s_;
  ObstacleScan scan_;
  Polygon outline_;
  std::vector<Polygon> cutouts_;
  std::vector<RouteBlocker> blockers_;
  std::vector<RoutePour> pours_;
  const EndPad& from_;
  const EndPad& to_;
  std::vector<std::pair<Point, Point>> edges_;
  kcore::geo::BoxGrid edge_index_;
  std::vector<LayerBlockers> per_layer_;
  mutable std::vector<std::uint32_t> scratch_;
};

struct Waypoint {
  Point p;
  std::size_t layer = 0;
};

struct SearchResult {
  enum class End { Found, Exhausted, Budget } end = End::Exhausted;
  std::vector<Waypoint> path;  // the final waypoint list
  std::uint64_t expanded = 0;
};

struct OpenEntry {
  std::int64_t f, g;
  std::uint32_t x, y, l;
  bool operator>(const OpenEntry& o) const {
    if (f != o.f) return f > o.f;
    if (g != o.g) return g > o.g;
    if (x != o.x) return x > o.x;
    if (y != o.y) return y > o.y;
    return l > o.l;
  }
};

std::vector<double> build_axis(double lo, double hi, double grid, double a, double b) {
  std::vector<double> v;
  const double n = std::floor((hi - lo) / grid);
  for (std::int64_t i = 0; i <= static_cast<std::int64_t>(n); ++i) v.push_back(grid_coordinate(lo, grid, i));
  v.push_back(round3(a));
  v.push_back(round3(b));
  std::stable_sort(v.begin(), v.end(), plain_number_less);
  std::vector<double> out;
  for (double x : v)
    if (out.empty() || !(std::fabs(x - out.back()) <= kEps)) out.push_back(x);
  return out;
}

std::optional<std::uint32_t> axis_index(const std::vector<double>& axis, double v) {
  const double r = round3(v);
  auto it = std::lower_bound(axis.begin(), axis.end(), r - kEps);
  if (it != axis.end() && std::fabs(*it - r) <= kEps) return static_cast<std::uint32_t>(it - axis.begin());
  return std::nullopt;
}

class GridSearch {
 public:
  GridSearch(const Settings& s, const Planner& pl, std::vector<double> xs, std::vector<double> ys)
      : s_(s), pl_(pl), xs_(std::move(xs)), ys_(std::move(ys)), nx_(xs_.size()), ny_(ys_.size()),
        nl_(s.layers.size()) {
    const std::size_t nodes = nx_ * ny_ * nl_;
    best_.assign(nodes, std::numeric_limits<double>::infinity());
    pred_.assign(nodes, kNone);
    closed_.assign(nodes, 0);
    step_x_.assign(nodes, 0);
    step_y_.assign(nodes, 0);
    via_.assign(nx_ * ny_, 0);
    inside_.assign(nx_ * ny_, 0);
  }

  SearchResult run(std::uint32_t sx, std::uint32_t sy, const std::vector<std::size_t>& start_layers,
                   std::uint32_t gx, std::uint32_t gy, const std::vector<std::size_t>& goal_layers, Point to) {
    std::vector<char> goal_layer(nl_, 0);
    for (std::size_t l : goal_layers) goal_layer[l] = 1;
    auto h = [&](std::uint32_t x, std::uint32_t y, std::size_t l) {
      return std::fabs(xs_[x] - to.x) + std::fabs(ys_[y] - to.y) + (goal_layer[l] ? 0.0 : s_.via_cost);
    };
    std::priority_queue<OpenEntry, std::vector<OpenEntry>, std::greater<>> open;
    for (std::size_t l : start_layers) {
      best_[node(sx, sy, l)] = 0;
      open.push({cost_key(h(sx, sy, l)), 0, sx, sy, static_cast<std::uint32_t>(l)});
    }
    SearchResult r;
    while (true) {
      if (open.empty()) {
        r.end = SearchResult::End::Exhausted;
        return r;
      }
      const OpenEntry e = open.top();
      open.pop();
      const std::size_t n = node(e.x, e.y, e.l);
      if (closed_[n]) continue;
      closed_[n] = 1;
      ++r.expanded;
      if (e.x == gx && e.y == gy && goal_layer[e.l]) {
        r.end = SearchResult::End::Found;
        r.path = trace(n);
        return r;
      }
      if (r.expanded >= s_.max_nodes) {
        r.end = SearchResult::End::Budget;
        return r;
      }
      const double g = best_[n];
      auto relax = [&](std::uint32_t x, std::uint32_t y, std::size_t l, double cost) {
        const std::size_t m = node(x, y, l);
        const double tentative = g + cost;
        if (best_[m] != std::numeric_limits<double>::infinity() && !(tentative < best_[m] - kEps)) return;
        best_[m] = tentative;
        pred_[m] = static_cast<std::uint32_t>(n);
        open.push({cost_key(tentative + h(x, y, l)), cost_key(tentative), x, y, static_cast<std::uint32_t>(l)});
      };
      auto same_layer = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t m = node(x, y, e.l);
        if (closed_[m]) return;
        const std::uint8_t st = step_state(e.x, e.y, x, y, e.l);
        if (st == kIllegal) return;
        double len = std::fabs(xs_[x] - xs_[e.x]) + std::fabs(ys_[y] - ys_[e.y]);
        if (st == kLegalPour) len *= 1 + s_.pour_cost;
        relax(x, y, e.l, len);
      };
      if (e.x + 1 < nx_) same_layer(e.x + 1, e.y);
      if (e.x > 0) same_layer(e.x - 1, e.y);
      if (e.y + 1 < ny_) same_layer(e.x, e.y + 1);
      if (e.y > 0) same_layer(e.x, e.y - 1);
      if (s_.allow_vias) {
        for (std::size_t l = 0; l < nl_; ++l) {
          if (l == e.l || closed_[node(e.x, e.y, l)]) continue;
          if (!via_legal(e.x, e.y)) continue;
          relax(e.x, e.y, l, s_.via_cost);
        }
      }
    }
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint8_t kUnknown = 0, kLegal = 1, kIllegal = 2, kLegalPour = 3;

  std::size_t node(std::uint32_t x, std::uint32_t y, std::size_t l) const { return (l * ny_ + y) * nx_ + x; }
  Point at(std::uint32_t x, std::uint32_t y) const { return {xs_[x], ys_[y]}; }

  bool inside_cell(std::uint32_t x, std::uint32_t y) {
    std::uint8_t& c = inside_[y * nx_ + x];
    if (c == 0) c = pl_.inside(at(x, y)) ? 1 : 2;
    return c == 1;
  }

  // The cached legality of the step between two neighbouring cells on layer l.
  std::uint8_t step_state(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::size_t l) {
    const std::uint32_t lx = std::min(x0, x1), ly = std::min(y0, y1);
    std::uint8_t& c = (x0 != x1 ? step_x_ : step_y_)[node(lx, ly, l)];
    if (c != kUnknown) return c;
    const Point a = at(x0, y0), b = at(x1, y1);
    if (!inside_cell(x0, y0) || !inside_cell(x1, y1) || !pl_.step_clear(a, b, l)) {
      c = kIllegal;
    } else {
      c = s_.pour_cost > 0 && pl_.step_touches_pour(a, b, l) ? kLegalPour : kLegal;
    }
    return c;
  }

  bool via_legal(std::uint32_t x, std::uint32_t y) {
    std::uint8_t& c = via_[y * nx_ + x];
    if (c == kUnknown) c = pl_.via_ok(at(x, y)) ? kLegal : kIllegal;
    return c == kLegal;
  }

  std::vector<Waypoint> trace(std::size_t goal) const {
    std::vector<Waypoint> path;
    for (std::size_t n = goal;; n = pred_[n]) {
      const std::size_t x = n % nx_, y = (n / nx_) % ny_, l = n / (nx_ * ny_);
      path.push_back({{xs_[x], ys_[y]}, l});
      if (pred_[n] == kNone) break;
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  const Settings& s_;
  const Planner& pl_;
  std::vector<double> xs_, ys_;
  std::size_t nx_, ny_, nl_;
  std::vector<double> best_;
  std::vector<std::uint32_t> pred_;
  std::vector<std::uint8_t> closed_, step_x_, step_y_, via_, inside_;
};

bool axis_aligned_or_diagonal(Point a, Point b) {
  const double dx = std::fabs(b.x - a.x), dy = std::fabs(b.y - a.y);
  return dx < kEps || dy < kEps || std::fabs(dx - dy) < kEps;
}

std::vector<Waypoint> smooth_path(const std::vector<Waypoint>& p, const Settings& s, const Planner& pl) {
  std::vector<Waypoint> w{p.front()};
  std::size_t i = 0;
  const std::size_t k = p.size() - 1;
  while (i + 1 <= k) {
    if (!s.smooth || p[i + 1].layer != p[i].layer) {
      w.push_back(p[i + 1]);
      ++i;
      continue;
    }
    std::set<std::size_t> seen;
    pl.touched_pours(p[i].p, p[i + 1].p, p[i].layer, seen);
    std::size_t best = i + 1;
    for (std::size_t j = i + 2; j <= k && p[j].layer == p[i].layer; ++j) {
      pl.touched_pours(p[j - 1].p, p[j].p, p[i].layer, seen);
      if (!axis_aligned_or_diagonal(p[i].p, p[j].p)) continue;
      if (!pl.track_ok(p[i].p, p[j].p, p[i].layer)) continue;
      std::set<std::size_t> cut;
      pl.touched_pours(p[i].p, p[j].p, p[i].layer, cut);
      bool ok = true;
      for (std::size_t c : cut)
        if (!seen.count(c) || pl.pours()[c].avoided()) ok = false;
      if (ok) best = j;
    }
    w.push_back(p[best]);
    i = best;
  }
  // Merge straight runs; neighbours always come from w.
  std::vector<Waypoint> out{w.front()};
  for (std::size_t m = 1; m + 1 < w.size(); ++m) {
    const Waypoint &a = w[m - 1], &b = w[m], &c = w[m + 1];
    const double ux = b.p.x - a.p.x, uy = b.p.y - a.p.y, vx = c.p.x - b.p.x, vy = c.p.y - b.p.y;
    const double cross = ux * vy - uy * vx, dot = ux * vx + uy * vy;
    const bool drop = a.layer == b.layer && b.layer == c.layer && std::fabs(cross) < kEps && dot >= 0;
    if (!drop) out.push_back(b);
  }
  if (w.size() > 1) out.push_back(w.back());
  return out;
}

json crosses_pours(const std::vector<Waypoint>& w, const Planner& pl, const Settings& s) {
  json rows = json::array();
  std::set<std::pair<std::string, std::string>> listed;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i].layer != w[i + 1].layer) continue;
    for (const RoutePour& p : pl.pours()) {
      if (p.layer != s.layers[w[i].layer] || !pl.pour_touches(p, w[i].p, w[i + 1].p)) continue;
      if (!listed.insert({p.net, p.layer}).second) continue;
      rows.push_back({{"net", p.net}, {"layer", p.layer}});
    }
  }
  return rows;
}

std::vector<std::string> expand_layers(const json& layers, const std::vector<std::string>& copper) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (name == "*.Cu") {
      out.insert(out.end(), copper.begin(), copper.end());
    } else if (name == "F&B.Cu") {
      out.push_back("F.Cu");
      out.push_back("B.Cu");
    } else {
      out.push_back(name);
    }
  };
  if (layers.is_string()) add(layers.get<std::string>());
  for (const json& l : layers.is_array() ? layers : json::array())
    if (l.is_string()) add(l.get<std::string>());
  return out;
}

// Copper of other nets, then keep-out areas that forbid tracks or vias.
std::vector<RouteBlocker> collect_blockers(const json& board, const Settings& s) {
  std::vector<RouteBlocker> out;
  auto skipped = [&](const json& item) {
    const std::optional<std::string> net = text_at(item, "net");
    if (net && equals_ignore_ascii_case(*net, s.net)) return true;
    return net && net->empty() && (member(item, "start") || member(item, "center"));
  };
  auto add = [&](BlockerShape shape, std::vector<std::string> layers) {
    RouteBlocker b;
    b.box = shape_bbox(shape);
    b.shape = std::move(shape);
    b.layers = std::move(layers);
    b.gap = s.clearance;
    out.push_back(std::move(b));
  };
  for (const json& pad : array_at(board, "pads")) {
    if (skipped(pad)) continue;
    add(pad_copper_polygon(pad), item_layers(pad, s.copper));
  }
  for (const json& t : array_at(board, "tracks")) {
    if (skipped(t)) continue;
    BlockerShape c = track_capsule(t);
    add(std::move(c), {str_field(t, "layer")});
  }
  for (const json& a : array_at(board, "arcs")) {
    if (skipped(a)) continue;
    for (const ArcChord& ch : arc_chords(a)) {
      BlockerShape c;
      c.is_capsule = true;
      c.a = ch.a;
      c.b = ch.b;
      c.half_width = num_at(a, "width") / 2 + ch.sagitta;
      add(std::move(c), {str_field(a, "layer")});
    }
  }
  for (const json& v : array_at(board, "vias")) {
    if (skipped(v)) continue;
    BlockerShape c = via_circle(v);
    add(std::move(c), s.copper);
  }
  for (const json& k : array_at(board, "keepouts")) {
    const json* rules = member(k, "rules");
    const bool tracks = rules && text_at(*rules, "tracks") == "not_allowed";
    const bool vias = rules && text_at(*rules, "vias") == "not_allowed";
    if (!tracks && !vias) continue;
    RouteBlocker b;
    for (const json& p : array_at(k, "points")) b.shape.polygon.push_back(p.is_array() ? xy_pair(p) : xy_of(p));
    if (b.shape.polygon.size() < 3) continue;
    b.box = shape_bbox(b.shape);
    b.layers = expand_layers(member(k, "layers") ? *member(k, "layers") : json(), s.copper);
    b.gap = 0;
    b.tracks = tracks;
    b.vias = vias;
    out.push_back(std::move(b));
  }
  return out;
}

json planner_record(const Settings& s, const json& args, const json& exempt_rows, std::uint64_t expanded,
                    std::optional<bool> smooth) {
  json rec = {{"algorithm", smooth && *smooth ? "bounded orthogonal A*, smoothed to straight and 45-degree segments"
                                              : "bounded orthogonal A*"},
              {"widthFrom", s.width_from},
              {"viaFrom", s.via_from},
              {"gridMm", s.grid},
              {"layers", s.layers},
              {"viasCheckedOn", s.copper},
              {"clearanceMm", s.clearance},
              {"edgeClearanceMm", s.edge},
              {"avoidPours", member(args, "avoidPours") ? *member(args, "avoidPours") : json()},
              {"avoidExempt", exempt_rows},
              {"pourCost", s.pour_cost},
              {"expandedNodes", expanded}};
  if (smooth) rec["smooth"] = *smooth;
  return rec;
}

constexpr const char* kHintClear =
    "A plan only: pass routeNet to route_net unchanged (with expectedRevision: revision). A layer change is two "
    "waypoints at the same point, where route_net places a via. Pours (and a hatched pour's net-less pieces) are not "
    "obstacles: repour after placing the route. The path is orthogonal on the grid: a finer gridMm finds tighter "
    "paths and searches longer.";
constexpr const char* kHintPours =
    "A plan only: pass routeNet to route_net unchanged (with expectedRevision: revision). The route runs through the "
    "pours in crossesPours: after the repour, check that none of those nets split in two (routing_state's "
    "splitNets), or plan again keeping out of them: avoidPours: true (or a list of the nets whose pours to keep out "
    "of), or pourCost: 2 to prefer going round them where a way exists. A layer change is two waypoints at the same "
    "point, where route_net places a via.";

bool finite_at_least(double v, double lo) { return std::isfinite(v) && v >= lo; }

json plan(const json& input, ObstacleScan scan) {
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());
  Settings s;
  // 2-5: net and end pads.
  const std::optional<std::string> net = text_at(args, "net");
  if (!net) return fail("bad_args", "net is required");
  s.net = *net;
  if (!board_has_net(board, s.net)) return fail("no_such_net", s.net + " is not a net on this board");
  const json* pads[2] = {nullptr, nullptr};
  const char* keys[2] = {"from", "to"};
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> name = text_at(args, keys[i]);
    if (!name) return fail("bad_args", std::string(keys[i]) + " is a pad as Ref.Pad (U1.3)");
    pads[i] = find_pad_ignore_case(board, *name);
    if (!pads[i]) return fail("no_such_pad", *name + " is not a pad on this board");
    const std::optional<std::string> pad_net = text_at(*pads[i], "net");
    if (!pad_net || !equals_ignore_ascii_case(*pad_net, s.net))
      return {{"success", true},
              {"found", false},
              {"reason", *name + " is on " + (pad_net ? *pad_net : std::string("no net")) + ", not " + s.net}};
  }
  if (equals_ignore_ascii_case(pad_pin_id(*pads[0]), pad_pin_id(*pads[1])))
    return fail("bad_args", "from and to are the same pad");
  // 6: route layers.
  const json* layers_arg = member(args, "layers");
  if (layers_arg && layers_arg->is_array()) {
    for (const json& l : *layers_arg)
      if (l.is_string()) s.layers.push_back(l.get<std::string>());
  } else {
    s.layers = {"F.Cu", "B.Cu"};
  }
  const char* kLayersMsg = "layers are copper layers by name: [\"F.Cu\", \"In1.Cu\", \"B.Cu\"]";
  if (s.layers.empty()) return fail("bad_args", kLayersMsg);
  for (const std::string& l : s.layers)
    if (!l.ends_with(".Cu") || l == "*.Cu") return fail("bad_args", kLayersMsg);
  // 7: width and via sizes.
  const std::vector<json> rules = rule_rows(input);
  const std::optional<double> width_rule = width_rule_value(rules);
  const json* width_arg = member(args, "widthMm");
  s.width = width_arg && width_arg->is_number() ? as_f64_or_zero(*width_arg) : width_rule.value_or(0.25);
  s.width_from = width_arg ? "widthMm" : width_rule ? "the board's width rule" : "default 0.25";
  const std::optional<ViaSize> via_rule = via_size_from_rules(rules);
  s.via_size = number_or(args, "viaSizeMm", via_rule ? via_rule->size_mm : 0.6);
  s.via_drill = number_or(args, "viaDrillMm", via_rule ? via_rule->drill_mm : 0.3);
  s.via_from = member(args, "viaSizeMm") ? "viaSizeMm/viaDrillMm"
               : via_rule                ? "the board's via rule"
                                         : "default 0.6/0.3";
  if (!(std::isfinite(s.width) && s.width > 0))
    return fail("bad_args", "the track width must be a finite number above 0 (widthMm or the board's width rule)");
  if (!(std::isfinite(s.via_size) && std::isfinite(s.via_drill) && s.via_drill > 0))
    return fail("bad_args", "viaSizeMm and viaDrillMm must be finite numbers above 0");
  if (!(s.via_drill < s.via_size)) return fail("bad_args", "viaDrillMm must be smaller than viaSizeMm");
  // 8: grid.
  s.grid = number_or(args, "gridMm", 0.5);
  if (!(s.grid >= 0.05 && s.grid <= 5)) return fail("bad_args", "gridMm is 0.05 to 5");
  // 9: the other settings.
  s.allow_vias = !(member(args, "allowVias") && member(args, "allowVias")->is_boolean() &&
                   !member(args, "allowVias")->get<bool>()) &&
                 s.layers.size() >= 2;
  s.via_cost = number_or(args, "viaCost", 5);
  if (const json* m = member(args, "maxNodes"); m && m->is_number_unsigned()) {
    s.max_nodes = std::clamp<std::uint64_t>(m->get<std::uint64_t>(), 1, kMaxMaxNodes);
  } else if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0) {
    s.max_nodes = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(m->get<std::int64_t>()), 1, kMaxMaxNodes);
  }
  const double clearance_arg = number_or(args, "clearanceMm", 0);
  if (!finite_at_least(clearance_arg, 0)) return fail("bad_args", "clearanceMm must be a finite number of 0 or more");
  s.clearance = std::fmax(clearance_arg, rules_clearance_mm(rules).value_or(0.2));
  s.edge = number_or(args, "edgeClearanceMm", 0.3);
  if (!finite_at_least(s.edge, 0)) return fail("bad_args", "edgeClearanceMm must be a finite number of 0 or more");
  if (!std::isfinite(s.via_cost)) return fail("bad_args", "viaCost must be a finite number");
  // 10: outline.
  Polygon outline = outline_polygon(board);
  if (outline.size() < 3) return fail("no_outline", "the board has no outline");
  std::vector<Polygon> cutouts;
  for (const json& c : array_at(board, "cutouts")) {
    Polygon hole = outline_polygon(json{{"outlineEdges", c}});
    if (hole.size() >= 3) cutouts.push_back(std::move(hole));
  }
  // 11: layers, pours, blockers, ends.
  s.copper = copper_by_layer(board, input);
  for (const std::string& l : s.layers)
    if (std::find(s.copper.begin(), s.copper.end(), l) == s.copper.end()) s.copper.push_back(l);
  for (const std::string& l : s.layers)
    s.copper_of.push_back(static_cast<std::size_t>(std::find(s.copper.begin(), s.copper.end(), l) - s.copper.begin()));
  if (const json* a = member(args, "avoidPours")) {
    if (a->is_boolean() && a->get<bool>()) {
      s.filter.kind = AvoidFilter::Kind::Every;
    } else if (a->is_array()) {
      for (const json& n : *a)
        if (n.is_string()) s.filter.names.push_back(ascii_upper(n.get<std::string>()));
      s.filter.kind = s.filter.names.empty() ? AvoidFilter::Kind::Every : AvoidFilter::Kind::Listed;
    }
  }
  s.pour_cost = std::fmax(number_or(args, "pourCost", 0), 0.0);
  if (!std::isfinite(s.pour_cost)) return fail("bad_args", "pourCost must be a finite number");
  s.smooth = !(member(args, "smooth") && member(args, "smooth")->is_boolean() && !member(args, "smooth")->get<bool>());

  EndPad ends[2];
  for (int i = 0; i < 2; ++i) {
    ends[i].row = pads[i];
    ends[i].id = pad_pin_id(*pads[i]);
    ends[i].centre = xy_of(*pads[i]);
    ends[i].shape = pad_copper_polygon(*pads[i]);
  }
  std::vector<RoutePour> pours;
  for (const json& poly : array_at(board, "polygons")) {
    const std::optional<std::string> pnet = text_at(poly, "net");
    if (!pnet || pnet->empty() || equals_ignore_ascii_case(*pnet, s.net)) continue;
    const json& pts = array_at(poly, "points");
    if (pts.size() < 3) continue;
    RoutePour p;
    p.net = *pnet;
    p.layer = str_field(poly, "layer");
    for (const json& pt : pts) p.polygon.polygon.push_back(xy_pair(pt));
    p.box = shape_bbox(p.polygon);
    p.passes_filter = s.filter.passes(p.net);
    pours.push_back(std::move(p));
  }
  json exempt_rows = json::array();
  for (RoutePour& p : pours) {
    for (const EndPad& e : ends) {
      const std::vector<std::string> on = item_layers(*e.row, s.copper);
      if (std::find(on.begin(), on.end(), p.layer) != on.end() && point_in_polygon(e.centre, p.polygon.polygon))
        p.exempt = true;
    }
    if (p.exempt && p.passes_filter)
      exempt_rows.push_back({{"net", p.net}, {"layer", p.layer}, {"why", "it holds an end pad of the route"}});
  }
  std::vector<RouteBlocker> blockers = collect_blockers(board, s);

  // Grid budget, then axes and ends.
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const Point& p : outline) {
    if (!std::isnan(p.x)) minx = std::fmin(minx, p.x), maxx = std::fmax(maxx, p.x);
    if (!std::isnan(p.y)) miny = std::fmin(miny, p.y), maxy = std::fmax(maxy, p.y);
  }
  const double cells = ((maxx - minx) / s.grid + 3) * ((maxy - miny) / s.grid + 3) * static_cast<double>(s.layers.size());
  if (!(cells <= kCellBudget)) return fail("search_budget", "the grid has too many cells: use a coarser gridMm");
  const std::vector<double> xs = build_axis(minx, maxx, s.grid, ends[0].centre.x, ends[1].centre.x);
  const std::vector<double> ys = build_axis(miny, maxy, s.grid, ends[0].centre.y, ends[1].centre.y);
  const std::optional<std::uint32_t> sx = axis_index(xs, ends[0].centre.x), sy = axis_index(ys, ends[0].centre.y);
  const std::optional<std::uint32_t> gx = axis_index(xs, ends[1].centre.x), gy = axis_index(ys, ends[1].centre.y);
  if (!sx || !sy || !gx || !gy) return fail("bad_args", "a pad's position is not a usable number");
  auto layer_list = [&](const json& pad) {
    std::vector<std::size_t> out;
    for (const std::string& name : item_layers(pad, s.layers)) {
      auto it = std::find(s.layers.begin(), s.layers.end(), name);
      if (it != s.layers.end()) out.push_back(static_cast<std::size_t>(it - s.layers.begin()));
    }
    return out;
  };
  const std::vector<std::size_t> start_layers = layer_list(*pads[0]), goal_layers = layer_list(*pads[1]);
  if (start_layers.empty() || goal_layers.empty())
    return {{"success", true}, {"found", false}, {"reason", "a pad is on no layer the route may use: add its layer to layers"}};
  if (!s.allow_vias) {
    bool shared = false;
    for (std::size_t l : start_layers)
      if (std::find(goal_layers.begin(), goal_layers.end(), l) != goal_layers.end()) shared = true;
    if (!shared)
      return {{"success", true}, {"found", false}, {"reason", "the pads share no layer and allowVias is false"}};
  }

  const Planner pl(s, scan, std::move(outline), std::move(cutouts), std::move(blockers), std::move(pours), ends[0],
                   ends[1]);
  GridSearch search(s, pl, xs, ys);
  SearchResult r = search.run(*sx, *sy, start_layers, *gx, *gy, goal_layers, ends[1].centre);

  if (r.end == SearchResult::End::Found) {
    const std::vector<Waypoint> w = smooth_path(r.path, s, pl);
    double length = 0;
    json via_at = json::array();
    json path = json::array({{{"pad", ends[0].id}}});
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i].layer == w[i + 1].layer)
        length += std::hypot(w[i + 1].p.x - w[i].p.x, w[i + 1].p.y - w[i].p.y);
      else
        via_at.push_back(point_xy(w[i].p));
    }
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      path.push_back({{"x", w[i].p.x}, {"y", w[i].p.y}, {"layer", s.layers[w[i].layer]}});
    path.push_back({{"pad", ends[1].id}});
    json crosses = crosses_pours(w, pl, s);
    json answer = {{"success", true},
                   {"found", true},
                   {"lengthMm", round3(length)},
                   {"vias", via_at.size()},
                   {"viaAt", via_at},
                   {"routeNet",
                    {{"net", s.net},
                     {"layer", s.layers[w.front().layer]},
                     {"width", s.width},
                     {"viaSize", s.via_size},
                     {"viaDrill", s.via_drill},
                     {"paths", json::array({path})}}},
                   {"crossesPours", crosses},
                   {"avoidPours", member(args, "avoidPours") ? *member(args, "avoidPours") : json()},
                   {"pourCost", s.pour_cost},
                   {"revision", revision_of(board)},
                   {"planner", planner_record(s, args, exempt_rows, r.expanded, s.smooth)},
                   {"_hint", crosses.empty() ? kHintClear : kHintPours}};
    return answer;
  }

  // No path: the ends, the second search, the reason.
  const double reach = s.width / 2 + s.grid + s.clearance;
  json ends_rows = json::array();
  bool touching = false;
  for (const EndPad& e : ends) {
    json rows = json::array();
    const std::vector<std::string> on = item_layers(*e.row, s.copper);
    for (const RoutePour& p : pl.pours()) {
      if (!p.passes_filter || std::find(on.begin(), on.end(), p.layer) == on.end()) continue;
      if (!(distance_to_shape(e.centre, e.centre, p.polygon) <= reach)) continue;
      rows.push_back({{"net", p.net}, {"layer", p.layer}, {"exempt", p.exempt}});
      if (!p.exempt) touching = true;
    }
    ends_rows.push_back({{"pad", e.id}, {"avoidedPoursHere", rows}});
  }
  json without = nullptr;
  if (s.filter.kind != AvoidFilter::Kind::NotSet && r.end == SearchResult::End::Exhausted) {
    json again = input;
    if (again.contains("args") && again["args"].is_object()) {
      json& a = again["args"];
      if (a.contains("data") && a["data"].is_object()) a["data"].erase("avoidPours");
      a.erase("avoidPours");
    }
    const json second = plan(again, scan);
    if (second.value("found", false) == true)
      without = {{"found", true},
                 {"lengthMm", second["lengthMm"]},
                 {"vias", second["vias"]},
                 {"crossesPours", second["crossesPours"]}};
  }
  std::string reason =
      r.end == SearchResult::End::Exhausted
          ? "no legal path on this grid: other copper, the outline or the clearance blocks every way. A fine-pitch "
            "pad (0.5 mm pitch) usually needs gridMm 0.1 to escape; more layers give more room"
          : "no path within the search limit (maxNodes): try a coarser gridMm or a higher maxNodes";
  if (touching)
    reason =
        "no legal path: an avoided pour touches an end pad without holding it (avoidedPoursHere), so the route "
        "cannot leave the pad without entering it. Try pourCost instead of avoidPours, or drop that net from "
        "avoidPours";
  else if (!without.is_null())
    reason =
        "no path keeps out of the avoided pours: every way between the pads crosses one (a path through them "
        "exists: withoutAvoid). Use pourCost to go round them where it can, or drop a net from avoidPours";
  return {{"success", true},
          {"found", false},
          {"reason", reason},
          {"expandedNodes", r.expanded},
          {"revision", revision_of(board)},
          {"ends", ends_rows},
          {"withoutAvoid", without},
          {"planner", planner_record(s, args, exempt_rows, r.expanded, std::nullopt)}};
}

}  // namespace planners::route_plan

json plan_route(const json& input) { return planners::route_plan::plan(input, planners::ObstacleScan::Indexed); }

json planners::plan_route_with(const json& input, ObstacleScan scan) { return route_plan::plan(input, scan); }

}  // namespace edachecks
