#include "zelk-eda-checks/planners/placetools.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace part_map_impl {

constexpr double kDeg = M_PI / 180.0;
// Further out than any board KiCad can hold (about 4.3 m across): a number
// beyond it is a fault of the input, and would make grids without end.
constexpr double kMaxBoardMm = 1e4;
// A box that spans more cells than this is kept aside and tested with every query.
constexpr std::int64_t kMaxCellsPerBox = 1024;
constexpr std::int64_t kMaxCells = std::int64_t{1} << 20;

bool finite_box(const Box& b) {
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) && std::isfinite(b.max_y);
}

bool within_reach(const Box& a, const Box& b, double reach) {
  return a.min_x <= b.max_x + reach && b.min_x <= a.max_x + reach && a.min_y <= b.max_y + reach &&
         b.min_y <= a.max_y + reach;
}

// The cell of a coordinate, clamped to the grid (NaN and -inf go to 0).
std::int64_t cell_of(double v, double origin, double cell, std::int64_t n) {
  const double c = std::floor((v - origin) / cell);
  if (!(c > 0)) return 0;
  if (c >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::int64_t>(c);
}

// Walks the geometry of one row after another and keeps the first unusable
// number; the path that names it is written only then.
class NumberGuard {
 public:
  std::optional<json> fault;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const char* list = "";  // "board.pads", ...
  std::size_t row = 0;    // kNone: the list is the object itself

  void length(const json& r, const char* key) { value(member(r, key), key, kNone, nullptr, false); }
  void angle(const json& r, const char* key) { value(member(r, key), key, kNone, nullptr, true); }
  void point(const json& r, const char* key) { point_at(member(r, key), key, kNone); }
  void points(const json& r, const char* key) {
    const json& items = array_at(r, key);
    for (std::size_t i = 0; i < items.size() && !fault; ++i) point_at(&items[i], key, i);
  }

 private:
  void point_at(const json* v, const char* key, std::size_t item) {
    if (!v) return;
    if (v->is_array()) {
      if (v->size() > 0) value(&(*v)[0], key, item, "[0]", false);
      if (v->size() > 1) value(&(*v)[1], key, item, "[1]", false);
    } else if (v->is_object()) {
      value(member(*v, "x"), key, item, ".x", false);
      value(member(*v, "y"), key, item, ".y", false);
    }
  }
  void value(const json* v, const char* key, std::size_t item, const char* sub, bool is_angle) {
    if (fault || !v || !v->is_number()) return;
    const double d = as_f64_or_zero(*v);
    if (std::isfinite(d) && (is_angle || std::fabs(d) <= kMaxBoardMm)) return;
    std::string path = list;
    if (row != kNone) {
      path += '[';
      path += std::to_string(row);
      path += ']';
    }
    path += '.';
    path += key;
    if (item != kNone) {
      path += '[';
      path += std::to_string(item);
      path += ']';
    }
    if (sub) path += sub;
    fault = fail("bad_args", path + (std::isfinite(d) ? " lies beyond any board (more than 10000 mm)"
                                                      : " is not a finite number"));
  }
};

}  // namespace part_map_impl

namespace pmi = part_map_impl;

PartMap build_part_map(const json& board, const json& input) {
  PartMap parts;
  for (const json& c : array_at(board, "components")) {
    const std::optional<std::string> ref = text_at(c, "ref");
    if (!ref || ref->empty()) continue;
    PlacedPart p;
    p.x = num_at(c, "x");
    p.y = num_at(c, "y");
    p.rotation = num_at(c, "rotation");
    p.bottom = text_at(c, "side") == "bottom";
    parts[*ref] = std::move(p);
  }
  for (const json& pad : array_at(board, "pads")) {
    const json* ref = member(pad, "ref");
    if (!ref || !ref->is_string()) continue;
    auto it = parts.find(ref->get_ref<const std::string&>());
    if (it != parts.end()) it->second.pads.push_back(&pad);
  }
  if (std::optional<std::vector<BodyBox>> bodies = body_boxes(input)) {
    for (const BodyBox& b : *bodies) {
      auto it = parts.find(b.ref);
      if (it != parts.end()) it->second.bodies.push_back(b.box);
    }
  }
  return parts;
}

PartMap::const_iterator find_part(const PartMap& parts, std::string_view ref) {
  for (auto it = parts.begin(); it != parts.end(); ++it)
    if (equals_ignore_ascii_case(it->first, ref)) return it;
  return parts.end();
}

Point turn_point(const PlacedPart& part, Point p, double x, double y, double rotation) {
  const double d = (rotation - part.rotation) * pmi::kDeg;
  const double c = std::cos(d), s = std::sin(d);
  const double dx = p.x - part.x, dy = p.y - part.y;
  return {x + dx * c - dy * s, y + dx * s + dy * c};
}

Box turned_rect_box(double cx, double cy, double w, double h, double angle_deg) {
  const double a = angle_deg * pmi::kDeg;
  const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  const double hw = (w * c + h * s) / 2, hh = (w * s + h * c) / 2;
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

Box box_union(const Box& a, const Box& b) {
  return {std::fmin(a.min_x, b.min_x), std::fmin(a.min_y, b.min_y), std::fmax(a.max_x, b.max_x),
          std::fmax(a.max_y, b.max_y)};
}

std::optional<Box> part_box_turned(const PlacedPart& part, double x, double y, double rotation) {
  std::optional<Box> out;
  auto add = [&out](const Box& b) { out = out ? box_union(*out, b) : b; };
  for (const json* pad : part.pads) {
    const Point c = turn_point(part, xy_of(*pad), x, y, rotation);
    add(turned_rect_box(c.x, c.y, num_at(*pad, "sizeX"), num_at(*pad, "sizeY"),
                        rotation - part.rotation + num_at(*pad, "rotation")));
  }
  for (const Box& b : part.bodies) {
    for (const Point corner : {Point{b.min_x, b.min_y}, Point{b.max_x, b.min_y}, Point{b.max_x, b.max_y},
                               Point{b.min_x, b.max_y}}) {
      const Point p = turn_point(part, corner, x, y, rotation);
      add({p.x, p.y, p.x, p.y});
    }
  }
  return out;
}

double box_gap(const Box& a, const Box& b) {
  const double gx = std::max({a.min_x - b.max_x, b.min_x - a.max_x, 0.0});
  const double gy = std::max({a.min_y - b.max_y, b.min_y - a.max_y, 0.0});
  return std::sqrt(gx * gx + gy * gy);
}

double shape_distance(const BlockerShape& a, const BlockerShape& b) {
  if (b.is_capsule) return std::max(distance_to_shape(b.a, b.b, a) - b.half_width, 0.0);
  const std::optional<Point> first =
      a.is_capsule ? std::optional<Point>(a.a)
                   : (a.polygon.empty() ? std::nullopt : std::optional<Point>(a.polygon.front()));
  if (first && point_in_polygon(*first, b.polygon)) return 0.0;
  double best = std::numeric_limits<double>::max();
  const std::size_t n = b.polygon.size();
  for (std::size_t i = 0; i < n; ++i)
    best = std::min(best, distance_to_shape(b.polygon[i], b.polygon[(i + 1) % n], a));
  return std::max(best, 0.0);
}

bool designator_le(std::string_view a, std::string_view b) {
  return !natural_key_less(split_designator(b), split_designator(a));
}

bool designator_before(std::string_view a, std::string_view b) {
  return natural_key_less(split_designator(a), split_designator(b));
}

BoxSide nearest_box_side(const Box& box, Point p) {
  const BoxSide sides[4] = {{"left", {-1, 0}}, {"right", {1, 0}}, {"bottom", {0, -1}}, {"top", {0, 1}}};
  const double dist[4] = {p.x - box.min_x, box.max_x - p.x, p.y - box.min_y, box.max_y - p.y};
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (dist[i] < dist[best]) best = i;
  return sides[best];
}

double prim_tree_length(const std::vector<Point>& pts) {
  const std::size_t n = pts.size();
  if (n < 2) return 0;
  std::vector<double> key(n, std::numeric_limits<double>::max());
  std::vector<char> done(n, 0);
  key[0] = 0;
  double total = 0;
  for (std::size_t round = 0; round < n; ++round) {
    std::size_t u = n;
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i] && (u == n || key[i] < key[u])) u = i;
    done[u] = 1;
    total += key[u];
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      const double dx = pts[i].x - pts[u].x, dy = pts[i].y - pts[u].y;
      key[i] = std::min(key[i], std::sqrt(dx * dx + dy * dy));
    }
  }
  return total;
}

std::string trimmed(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

bool is_supply_net(const std::map<std::string, int>& caps_per_net, std::string_view net) {
  const std::string s = net_basename_upper(net);
  if (s.starts_with("+") || s.starts_with("V")) return true;
  for (std::string_view word : {"VCC", "VDD", "VBAT", "VIN", "VBUS", "PWR", "SUPPLY"})
    if (s.find(word) != std::string::npos) return true;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] >= '0' && s[i] <= '9' && s[i + 1] == 'V') return true;
  auto it = caps_per_net.find(std::string(net));
  return it != caps_per_net.end() && it->second >= 2;
}

// ---- box index ----

BoxIndex::BoxIndex(std::vector<Box> boxes) : boxes_(std::move(boxes)) {
  std::vector<double> sizes;
  double x1 = 0, y1 = 0;
  bool any = false;
  for (const Box& b : boxes_) {
    if (!pmi::finite_box(b)) continue;
    if (!any) {
      x0_ = b.min_x, y0_ = b.min_y, x1 = b.max_x, y1 = b.max_y;
      any = true;
    }
    x0_ = std::min(x0_, b.min_x), y0_ = std::min(y0_, b.min_y);
    x1 = std::max(x1, b.max_x), y1 = std::max(y1, b.max_y);
    sizes.push_back(std::max(b.max_x - b.min_x, b.max_y - b.min_y));
  }
  if (!any) {
    for (std::size_t i = 0; i < boxes_.size(); ++i) loose_.push_back(i);
    return;
  }
  // A cell about the size of a typical box keeps both the cells a box covers
  // and the boxes a cell holds few.
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double extent = std::max({x1 - x0_, y1 - y0_, 1e-3});
  cell_ = std::max({sizes[sizes.size() / 2], extent / 2048, 1e-3});
  auto count_of = [&](double span) { return static_cast<std::int64_t>(std::floor(span / cell_)) + 1; };
  while (count_of(x1 - x0_) * count_of(y1 - y0_) > pmi::kMaxCells) cell_ *= 2;
  nx_ = count_of(x1 - x0_);
  ny_ = count_of(y1 - y0_);

  struct Span {
    std::int64_t cx0, cy0, cx1, cy1;
  };
  std::vector<Span> spans(boxes_.size(), Span{0, 0, -1, -1});
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    if (!pmi::finite_box(b)) {
      loose_.push_back(i);
      continue;
    }
    Span s{pmi::cell_of(b.min_x, x0_, cell_, nx_), pmi::cell_of(b.min_y, y0_, cell_, ny_), pmi::cell_of(b.max_x, x0_, cell_, nx_),
           pmi::cell_of(b.max_y, y0_, cell_, ny_)};
    if ((s.cx1 - s.cx0 + 1) * (s.cy1 - s.cy0 + 1) > pmi::kMaxCellsPerBox) {
      loose_.push_back(i);
      continue;
    }
    spans[i] = s;
    for (std::int64_t cy = s.cy0; cy <= s.cy1; ++cy)
      for (std::int64_t cx = s.cx0; cx <= s.cx1; ++cx) ++counts[static_cast<std::size_t>(cy * nx_ + cx)];
  }
  start_.assign(counts.size(), 0);
  std::uint32_t total = 0;
  for (std::size_t c = 0; c < counts.size(); ++c) {
    start_[c] = total;
    total += counts[c];
  }
  items_.assign(total, 0);
  std::vector<std::uint32_t> fill(start_.begin(), start_.end());
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Span& s = spans[i];
    for (std::int64_t cy = s.cy0; cy <= s.cy1; ++cy)
      for (std::int64_t cx = s.cx0; cx <= s.cx1; ++cx)
        items_[fill[static_cast<std::size_t>(cy * nx_ + cx)]++] = static_cast<std::uint32_t>(i);
  }
}

void BoxIndex::cells_near(const Box& near, double reach, std::int64_t& x0, std::int64_t& x1, std::int64_t& y0,
                          std::int64_t& y1) const {
  if (nx_ == 0) return;  // no grid: every box is loose
  x0 = pmi::cell_of(near.min_x - reach, x0_, cell_, nx_);
  x1 = pmi::cell_of(near.max_x + reach, x0_, cell_, nx_);
  y0 = pmi::cell_of(near.min_y - reach, y0_, cell_, ny_);
  y1 = pmi::cell_of(near.max_y + reach, y0_, cell_, ny_);
}

void BoxIndex::query(const Box& near, double reach, std::vector<std::size_t>& out) const {
  out.clear();
  any(near, reach, [&out](std::size_t i) {
    out.push_back(i);
    return false;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::vector<std::pair<std::size_t, std::size_t>> close_box_pairs(const std::vector<Box>& boxes, double reach,
                                                                 PairSearch search) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (search == PairSearch::AllPairs) {
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j)
        if (pmi::within_reach(boxes[i], boxes[j], reach)) out.emplace_back(i, j);
    return out;
  }
  // Sweep along x: after sorting by the left edge, a box can only meet those
  // that start before its right edge (plus the reach) does.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (!std::isnan(boxes[i].min_x) && !std::isnan(boxes[i].max_x) && !std::isnan(boxes[i].min_y) &&
        !std::isnan(boxes[i].max_y))
      order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return boxes[a].min_x < boxes[b].min_x; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Box& a = boxes[order[k]];
    for (std::size_t m = k + 1; m < order.size() && boxes[order[m]].min_x <= a.max_x + reach; ++m)
      if (pmi::within_reach(a, boxes[order[m]], reach))
        out.emplace_back(std::min(order[k], order[m]), std::max(order[k], order[m]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- input guards ----

std::optional<json> board_numbers_fault(const json& board) {
  pmi::NumberGuard g;
  auto rows = [&](const char* list, const char* coll, auto&& check) {
    const json& items = array_at(board, coll);
    g.list = list;
    for (g.row = 0; g.row < items.size() && !g.fault; ++g.row) check(items[g.row]);
  };
  rows("board.components", "components", [&](const json& r) {
    g.length(r, "x"), g.length(r, "y"), g.angle(r, "rotation");
  });
  rows("board.pads", "pads", [&](const json& r) {
    for (const char* k : {"x", "y", "sizeX", "sizeY", "drill"}) g.length(r, k);
    g.angle(r, "rotation");
    g.points(r, "copperPoints");
  });
  rows("board.tracks", "tracks", [&](const json& r) { g.point(r, "start"), g.point(r, "end"), g.length(r, "width"); });
  rows("board.arcs", "arcs", [&](const json& r) {
    g.point(r, "center"), g.point(r, "start"), g.point(r, "end");
    g.length(r, "radius"), g.length(r, "width");
    g.angle(r, "startAngle"), g.angle(r, "endAngle");
  });
  rows("board.vias", "vias", [&](const json& r) { g.point(r, "position"), g.length(r, "size"), g.length(r, "drill"); });
  rows("board.polygons", "polygons", [&](const json& r) { g.points(r, "points"); });
  rows("board.outlineEdges", "outlineEdges", [&](const json& r) {
    g.point(r, "start"), g.point(r, "end"), g.point(r, "center");
    g.length(r, "radius"), g.angle(r, "angle1"), g.angle(r, "angle2");
  });
  g.list = "board";
  g.row = pmi::NumberGuard::kNone;
  g.points(board, "outline");
  return g.fault;
}

std::optional<json> bodies_fault(const json& input, bool require_refs) {
  std::optional<json> payload = arg_payload(input, "bodies");
  if (!payload) return std::nullopt;
  const json* list = payload->is_array() ? &*payload : member(*payload, "bodies");
  if (!list || !list->is_array()) return std::nullopt;
  pmi::NumberGuard g;
  g.list = "bodies";
  for (g.row = 0; g.row < list->size() && !g.fault; ++g.row) {
    const json& r = (*list)[g.row];
    const std::optional<std::string> ref = text_at(r, "ref");
    if (require_refs && (!ref || ref->empty()))
      return fail("bad_args", "bodies[" + std::to_string(g.row) + "] has no ref: name the part of every body");
    for (const char* k : {"cx", "cy", "w", "h", "x0", "y0", "x1", "y1", "z0", "z1"}) g.length(r, k);
    g.angle(r, "rotation");
    g.points(r, "corners");
  }
  return g.fault;
}

std::optional<json> arg_numbers_fault(const json& args, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json* v = member(args, k);
    if (!v || !v->is_number()) continue;
    const double d = as_f64_or_zero(*v);
    if (!std::isfinite(d)) return fail("bad_args", std::string(k) + " must be a finite number");
    if (std::fabs(d) > pmi::kMaxBoardMm)
      return fail("bad_args", std::string(k) + " lies beyond any board (more than 10000 mm)");
  }
  return std::nullopt;
}

BoardView board_view(const json& input) {
  BoardView v;
  const json* b = member(input, "board");
  if (b && b->is_object()) {
    auto data = b->find("data");
    if (data != b->end() && data->is_object()) b = &*data;
  }
  // A board to read is never copied; the failures are board_of's own.
  if (!b || b->is_null() || is_failed_reply(*b))
    v.failure = std::make_shared<json>(board_of(input));
  else
    v.board = b;
  return v;
}

const json& args_of(const json& input) {
  static const json kEmpty = json::object();
  const json* a = member(input, "args");
  return a && a->is_object() ? *a : kEmpty;
}

}  // namespace edachecks
