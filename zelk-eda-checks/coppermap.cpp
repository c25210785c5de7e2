// The copper raster and the two tools that read it: copper_balance (copper
// share per layer, mirrored pairs) and return_path (signal tracks over no
// reference copper, gap runs, a pour patch plan).
#include "zelk-eda-checks/coppermap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace coppermap_detail {

constexpr double kDegree = 0.017453292519943295;
// The mask and every layer grid together: 64 Mi cells (one byte each). A
// larger grid comes from a cell far too fine for the board or from a corrupt
// outline coordinate, and would exhaust memory.
constexpr double kCellBudget = 64.0 * 1024 * 1024;
constexpr double kFinestCell = 0.02, kCoarsestCell = 1.0;

// A count from a cell coordinate: truncated toward zero, 0 for a negative
// value or NaN, the largest count for a value beyond it.
std::size_t to_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

struct Span {
  std::size_t lo = 0, hi = 0;  // [lo, hi)
};

Span columns_of(const CopperGrid& g, double x1, double x2) {
  return {std::min(g.columns, to_count((x1 - g.origin_x) / g.cell - 0.5)),
          std::min(g.columns, to_count((x2 - g.origin_x) / g.cell + 0.5))};
}

Span rows_of(const CopperGrid& g, double y1, double y2) {
  return {std::min(g.rows, to_count((y1 - g.origin_y) / g.cell - 0.5)),
          std::min(g.rows, to_count((y2 - g.origin_y) / g.cell + 0.5))};
}

double centre_x(const CopperGrid& g, std::size_t c) { return g.origin_x + (static_cast<double>(c) + 0.5) * g.cell; }
double centre_y(const CopperGrid& g, std::size_t r) { return g.origin_y + (static_cast<double>(r) + 0.5) * g.cell; }

struct Extent {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  void add(double a, double b) {
    lo = std::min(lo, std::min(a, b));
    hi = std::max(hi, std::max(a, b));
  }
  bool empty() const { return !(lo <= hi); }
};

// Where on the line at height y a segment of half-width h can reach: the
// stamp is convex, so its two end discs and its band bound one interval.
Extent stamp_row_extent(Point a, Point b, double h, double y) {
  Extent e;
  h = std::fabs(h);
  for (const Point& p : {a, b}) {
    const double dy = y - p.y;
    if (dy * dy <= h * h) {
      const double half = std::sqrt(h * h - dy * dy);
      e.add(p.x - half, p.x + half);
    }
  }
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  if (!(len2 > 0)) return e;
  if (dy == 0) {
    if (std::fabs(y - a.y) <= h) e.add(a.x, b.x);
    return e;
  }
  const double len = std::sqrt(len2);
  // Within h of the segment's line ...
  double lo = a.x + ((y - a.y) * dx - h * len) / dy, hi = a.x + ((y - a.y) * dx + h * len) / dy;
  if (lo > hi) std::swap(lo, hi);
  // ... and between the perpendiculars at its ends.
  if (dx != 0) {
    double t0 = a.x - (y - a.y) * dy / dx, t1 = a.x + (len2 - (y - a.y) * dy) / dx;
    if (t0 > t1) std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
  } else {
    const double t = (y - a.y) * dy / len2;
    if (t < 0 || t > 1) return e;
  }
  if (lo <= hi) e.add(lo, hi);
  return e;
}

void stamp_segment(CopperGrid& g, Point a, Point b, double width) {
  const double h = width / 2, h2 = h * h;
  const Span cs = columns_of(g, std::min(a.x, b.x) - h, std::max(a.x, b.x) + h);
  const Span rs = rows_of(g, std::min(a.y, b.y) - h, std::max(a.y, b.y) + h);
  if (cs.lo >= cs.hi || rs.lo >= rs.hi) return;
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  for (std::size_t r = rs.lo; r < rs.hi; ++r) {
    const double y = centre_y(g, r);
    const Extent e = stamp_row_extent(a, b, h, y);
    if (e.empty()) continue;
    // A cell of margin either side: the exact test below decides.
    const std::size_t c0 = std::max(cs.lo, to_count((e.lo - g.origin_x) / g.cell - 1.5));
    const std::size_t c1 = std::min(cs.hi, to_count((e.hi - g.origin_x) / g.cell + 1.5));
    std::uint8_t* row = g.cells.data() + r * g.columns;
    for (std::size_t c = c0; c < c1; ++c) {
      const double px = centre_x(g, c);
      double t = 0;
      if (len2 > 0) t = std::clamp(((px - a.x) * dx + (y - a.y) * dy) / len2, 0.0, 1.0);
      const double ex = px - (a.x + t * dx), ey = y - (a.y + t * dy);
      if (h2 >= ex * ex + ey * ey) row[c] = 1;
    }
  }
}

void stamp_rect(CopperGrid& g, Point centre, double sx, double sy, double rotation) {
  const double reach = std::sqrt(sx * sx + sy * sy) / 2;
  const Span cs = columns_of(g, centre.x - reach, centre.x + reach);
  const Span rs = rows_of(g, centre.y - reach, centre.y + reach);
  const double co = std::cos(rotation * kDegree), si = std::sin(rotation * kDegree);
  for (std::size_t r = rs.lo; r < rs.hi; ++r) {
    const double dy = centre_y(g, r) - centre.y;
    std::uint8_t* row = g.cells.data() + r * g.columns;
    for (std::size_t c = cs.lo; c < cs.hi; ++c) {
      const double dx = centre_x(g, c) - centre.x;
      if (std::fabs(co * dx + si * dy) <= sx / 2 && std::fabs(co * dy - si * dx) <= sy / 2) row[c] = 1;
    }
  }
}

// Rings filled together, even-odd, row by row: a hole is a further ring.
void fill_rings(CopperGrid& g, const std::vector<Polygon>& rings) {
  struct Edge {
    double y_lo, y_hi;
    Point a, b;
  };
  std::vector<Edge> edges;
  double y_min = std::numeric_limits<double>::infinity(), y_max = -y_min;
  bool any = false;
  for (const Polygon& ring : rings) {
    for (std::size_t j = 0; j < ring.size(); ++j) {
      const Point a = ring[j], b = ring[(j + 1) % ring.size()];
      if (std::isfinite(a.y)) {
        y_min = std::min(y_min, a.y), y_max = std::max(y_max, a.y);
        any = true;
      }
      // An edge is crossed where exactly one end lies at or below the scan line.
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y) || a.y == b.y)
        continue;
      edges.push_back({std::min(a.y, b.y), std::max(a.y, b.y), a, b});
    }
  }
  if (!any) return;
  const Span rs = rows_of(g, y_min, y_max);
  std::sort(edges.begin(), edges.end(), [](const Edge& p, const Edge& q) { return p.y_lo < q.y_lo; });
  std::vector<const Edge*> active;
  std::vector<double> xs;
  std::size_t next = 0;
  for (std::size_t r = rs.lo; r < rs.hi; ++r) {
    const double y = centre_y(g, r);
    while (next < edges.size() && edges[next].y_lo <= y) active.push_back(&edges[next++]);
    std::erase_if(active, [y](const Edge* e) { return !(y < e->y_hi); });
    xs.clear();
    for (const Edge* e : active) xs.push_back(e->a.x + (e->b.x - e->a.x) * ((y - e->a.y) / (e->b.y - e->a.y)));
    std::sort(xs.begin(), xs.end());
    std::uint8_t* row = g.cells.data() + r * g.columns;
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      const Span cs = columns_of(g, xs[i], xs[i + 1]);
      if (cs.lo < cs.hi) std::fill(row + cs.lo, row + cs.hi, std::uint8_t{1});
    }
  }
}

Polygon points_of(const json& list) {
  Polygon out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const json& p : list) out.push_back(xy_pair(p));
  return out;
}

void draw_pad(CopperGrid& g, const json& pad) {
  const json& pts = array_at(pad, "copperPoints");
  if (pts.size() >= 3) {
    fill_rings(g, {points_of(pts)});
    return;
  }
  const Point c = xy_of(pad);
  const double sx = num_at(pad, "sizeX"), sy = num_at(pad, "sizeY"), rot = num_at(pad, "rotation");
  const std::string shape = str_field(pad, "shape");
  if (shape != "round" && shape != "circle") {
    stamp_rect(g, c, sx, sy, rot);
    return;
  }
  if (std::fabs(sx - sy) <= 1e-6) {
    stamp_segment(g, c, c, sx);
    return;
  }
  const double d = std::fabs(sx - sy) / 2, t = rot * kDegree;
  const Point axis = sx > sy ? Point{std::cos(t), std::sin(t)} : Point{-std::sin(t), std::cos(t)};
  stamp_segment(g, {c.x - d * axis.x, c.y - d * axis.y}, {c.x + d * axis.x, c.y + d * axis.y}, std::min(sx, sy));
}

void draw_arc(CopperGrid& g, const json& arc) {
  const json* centre_json = member(arc, "center");
  const Point c = centre_json ? xy_of(*centre_json) : Point{};
  const double r = num_at(arc, "radius"), w = num_at(arc, "width");
  const double a1 = num_at(arc, "startAngle"), a2 = num_at(arc, "endAngle");
  double sweep = (a2 > a1 ? a2 : a2 + 360) - a1;
  // A sweep beyond one turn draws the same circle; an unbounded one would never end.
  if (!(sweep <= 360)) sweep = 360;
  const std::size_t n = std::max<std::size_t>(to_count(std::ceil(sweep / 10)), 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double t0 = a1 + static_cast<double>(i) * sweep / static_cast<double>(n);
    const double t1 = a1 + static_cast<double>(i + 1) * sweep / static_cast<double>(n);
    stamp_segment(g, point_on_circle(c, r, t0), point_on_circle(c, r, t1), w);
  }
}

// A non-plated hole whose pad is no larger than the hole carries no copper.
bool bare_hole(const json& pad) {
  return text_at(pad, "padType") == "np_thru_hole" &&
         std::min(num_at(pad, "sizeX"), num_at(pad, "sizeY")) <= num_at(pad, "drill");
}

struct Geometry {
  double origin_x = 0, origin_y = 0, width = 0, height = 0;
};

Geometry outline_geometry(const json& board) {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Point& p : outline_polygon(board)) {
    if (!std::isnan(p.x)) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    if (!std::isnan(p.y)) y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  if (!(x0 <= x1)) x0 = x1 = 0;
  if (!(y0 <= y1)) y0 = y1 = 0;
  return {x0, y0, x1 - x0, y1 - y0};
}

double cells_across(double length, double cell) { return std::max(std::ceil(length / cell), 1.0); }

double grid_cells(const Geometry& geo, double cell) {
  return cells_across(geo.width, cell) * cells_across(geo.height, cell);
}

CopperGrid empty_grid(const Geometry& geo, double cell) {
  CopperGrid g;
  g.origin_x = geo.origin_x;
  g.origin_y = geo.origin_y;
  g.cell = cell;
  g.columns = std::max<std::size_t>(to_count(std::ceil(geo.width / cell)), 1);
  g.rows = std::max<std::size_t>(to_count(std::ceil(geo.height / cell)), 1);
  g.cells.assign(g.columns * g.rows, 0);
  return g;
}

// The layers each board item is drawn on, by name; the last role of a name decides.
struct LayerSet {
  std::vector<std::string> names;
  std::vector<bool> plane;
};

}  // namespace coppermap_detail

double resolution_arg(const json& args) {
  using namespace coppermap_detail;
  const json* v = member(args, "resolutionMm");
  const double cell = v && v->is_number() ? as_f64_or_zero(*v) : 0.1;
  if (std::isnan(cell)) return 0.1;
  return std::clamp(cell, kFinestCell, kCoarsestCell);
}

std::optional<json> copper_budget_fault(const json& board, const std::vector<CopperLayerRole>& roles, double cell) {
  using namespace coppermap_detail;
  const Geometry geo = outline_geometry(board);
  const double grids = static_cast<double>(roles.size() + 1);
  const double needed = grids * grid_cells(geo, cell);
  if (needed <= kCellBudget) return std::nullopt;
  const std::string size = shortest_number(round3(geo.width)) + " x " + shortest_number(round3(geo.height)) + " mm";
  const std::string over = " cells on " + shortest_number(grids) + " grids (the mask and each copper layer), over the budget of " +
                           shortest_number(kCellBudget) + " cells";
  // The finest cell that fits: from the area alone, then up by 0.001 mm
  // until the rounding up of columns and rows fits too.
  double finest = std::ceil(std::sqrt(grids * geo.width * geo.height / kCellBudget) * 1000) / 1000;
  finest = std::max(finest, cell);
  for (int i = 0; i < 10000 && finest <= kCoarsestCell && grids * grid_cells(geo, finest) > kCellBudget; ++i)
    finest = round3(finest + 0.001);
  if (!(finest <= kCoarsestCell) || grids * grid_cells(geo, finest) > kCellBudget)
    return fail("bad_args", "the outline spans " + size + ": even the coarsest cell (1 mm) needs " +
                                shortest_number(grids * grid_cells(geo, kCoarsestCell)) + over +
                                "; check the outline's coordinates");
  return fail("bad_args", "a " + shortest_number(cell) + " mm cell over the outline's " + size + " needs " +
                              shortest_number(needed) + over + ": pass resolutionMm " + shortest_number(finest) +
                              " or coarser");
}

CopperMap rasterize_copper(const json& board, const json& pours, const std::vector<CopperLayerRole>& roles,
                           double cell, const std::vector<std::string>* net_filter) {
  using namespace coppermap_detail;
  const Geometry geo = outline_geometry(board);
  CopperMap map;
  map.board = empty_grid(geo, cell);
  fill_rings(map.board, {outline_polygon(board)});

  // One grid per layer name; the last role of a name decides its kind.
  std::map<std::string, bool> plane_of;
  for (const CopperLayerRole& r : roles) plane_of[r.name] = r.plane;
  std::vector<std::pair<std::string, CopperGrid*>> signal;
  for (const auto& [name, plane] : plane_of) {
    CopperGrid& g = map.layers[name];
    if (plane) {
      g = map.board;
      continue;
    }
    g = empty_grid(geo, cell);
    signal.emplace_back(name, &g);
  }
  std::set<std::string> filter;
  if (net_filter)
    for (const std::string& n : *net_filter) filter.insert(ascii_upper(n));
  auto passes = [&](const json& item) {
    if (!net_filter) return true;
    const std::optional<std::string> net = text_at(item, "net");
    return !net || net->empty() || filter.count(ascii_upper(*net)) > 0;
  };
  // The signal grids an item is drawn on: its layer, or every one for "*.Cu"
  // (a pad that lists its layers only those).
  std::vector<CopperGrid*> targets;
  auto targets_of = [&](const json& item) -> const std::vector<CopperGrid*>& {
    targets.clear();
    const std::optional<std::string> layer = text_at(item, "layer");
    if (!layer) return targets;
    const json* listed = member(item, "layers");
    for (const auto& [name, grid] : signal) {
      if (*layer == name) {
        targets.push_back(grid);
      } else if (*layer == "*.Cu") {
        if (!listed || !listed->is_array() || std::find(listed->begin(), listed->end(), name) != listed->end())
          targets.push_back(grid);
      }
    }
    return targets;
  };
  for (const json& t : array_at(board, "tracks")) {
    if (!passes(t)) continue;
    const json* s = member(t, "start");
    const json* e = member(t, "end");
    for (CopperGrid* g : targets_of(t))
      stamp_segment(*g, s ? xy_of(*s) : Point{}, e ? xy_of(*e) : Point{}, num_at(t, "width"));
  }
  for (const json& a : array_at(board, "arcs"))
    if (passes(a))
      for (CopperGrid* g : targets_of(a)) draw_arc(*g, a);
  for (const json& p : array_at(board, "pads"))
    if (passes(p) && !bare_hole(p))
      for (CopperGrid* g : targets_of(p)) draw_pad(*g, p);
  for (const json& v : array_at(board, "vias")) {
    if (!passes(v)) continue;
    const json* pos = member(v, "position");
    const Point c = pos ? xy_of(*pos) : Point{};
    for (auto& [name, g] : signal) stamp_segment(*g, c, c, num_at(v, "size"));
  }
  for (const json& pour : pours) {
    const std::optional<std::string> layer = text_at(pour, "layer");
    if (!layer) continue;
    auto it = std::find_if(signal.begin(), signal.end(), [&](const auto& s) { return s.first == *layer; });
    if (it == signal.end()) continue;
    for (const json& fill : array_at(pour, "fills")) {
      std::vector<Polygon> rings{points_of(array_at(fill, "outline"))};
      for (const json& hole : array_at(fill, "holes")) rings.push_back(points_of(hole));
      fill_rings(*it->second, rings);
    }
  }
  for (auto& [name, g] : signal)
    for (std::size_t i = 0; i < g->cells.size(); ++i) g->cells[i] &= map.board.cells[i];
  return map;
}

std::uint8_t cell_at(const CopperGrid& g, Point p) {
  const double a = (p.x - g.origin_x) / g.cell, b = (p.y - g.origin_y) / g.cell;
  if (!(a >= 0) || !(b >= 0) || a >= static_cast<double>(g.columns) || b >= static_cast<double>(g.rows)) return 0;
  return g.cells[static_cast<std::size_t>(b) * g.columns + static_cast<std::size_t>(a)];
}

std::size_t filled_cells(const CopperGrid& g) {
  return static_cast<std::size_t>(std::count(g.cells.begin(), g.cells.end(), std::uint8_t{1}));
}

std::size_t layer_filled_cells(const CopperMap& map, const std::string& layer) {
  auto it = map.layers.find(layer);
  return it == map.layers.end() ? 0 : filled_cells(it->second);
}

namespace coppermap_detail {

struct Inputs {
  const json* board = nullptr;
  const json* pours = nullptr;  // an array, read in place
  std::vector<CopperLayerRole> roles;
  double cell = 0.1;
};

// The board, pours, layer roles and cell size both tools start from, or the failure.
std::variant<Inputs, json> copper_inputs(const json& input) {
  const BoardView view = checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  const json* outline = member(*view.board, "outline");
  if (!outline || !outline->is_array() || outline->size() < 3) return fail("no_outline", "the board has no outline");
  Inputs in;
  in.board = view.board;
  static const json kNoPours = json::array();
  in.pours = companion_list_view(input, "pours", "zones");
  if (!in.pours) in.pours = &kNoPours;
  if (const std::optional<json> stack = stack_of(input)) in.roles = copper_layer_roles(*stack);
  if (in.roles.empty()) return fail("no_stack", "the input has no stack: pass the layer_stack companion as stack");
  in.cell = resolution_arg(args_of(input));
  if (std::optional<json> f = copper_budget_fault(*in.board, in.roles, in.cell)) return *f;
  return in;
}

double area_mm2(std::size_t cells, double cell) { return static_cast<double>(cells) * cell * cell; }

double share(std::size_t cells, std::size_t board_cells) {
  return static_cast<double>(cells) * 100 / static_cast<double>(std::max<std::size_t>(board_cells, 1));
}

constexpr const char* kBalancedHint = "Mirrored layers carry similar copper: the stack should stay flat through reflow.";
constexpr const char* kUnbalancedHint =
    "A mirrored pair differs by more than 20 points of copper: the board can bow or twist through reflow. Pour the "
    "lighter layer (apply_pours, a GND pour or copper thieving), or ask the fab to add thieving on its side.";

}  // namespace coppermap_detail

json copper_balance(const json& input) {
  using namespace coppermap_detail;
  std::variant<Inputs, json> read = copper_inputs(input);
  if (json* failure = std::get_if<json>(&read)) return std::move(*failure);
  const Inputs& in = std::get<Inputs>(read);
  const CopperMap map = rasterize_copper(*in.board, *in.pours, in.roles, in.cell, nullptr);
  const std::size_t board_cells = filled_cells(map.board);

  json layers = json::array();
  std::vector<double> shares;
  for (const CopperLayerRole& role : in.roles) {
    const std::size_t cells = layer_filled_cells(map, role.name);
    shares.push_back(share(cells, board_cells));
    json row = {{"layer", role.name},
                {"copperMm2", round_places(area_mm2(cells, in.cell), 1)},
                {"percent", round_places(shares.back(), 1)}};
    if (role.plane) row["plane"] = role.net;
    layers.push_back(std::move(row));
  }
  json pairs = json::array();
  bool balanced = true;
  const std::size_t n = in.roles.size();
  for (std::size_t i = 0; i < n / 2; ++i) {
    const double upper = shares[i], lower = shares[n - 1 - i], diff = std::fabs(upper - lower);
    const bool ok = diff <= 20;
    balanced = balanced && ok;
    pairs.push_back({{"layers", {in.roles[i].name, in.roles[n - 1 - i].name}},
                     {"percent", {round_places(upper, 1), round_places(lower, 1)}},
                     {"differencePoints", round_places(diff, 1)},
                     {"ok", ok}});
  }
  json without = json::array();
  for (const json& poly : array_at(*in.board, "polygons")) {
    // A copper graphic is no zone: it has no pour to fill.
    if (text_at(poly, "kind") == "graphic") continue;
    const json layer = member_or_null(poly, "layer"), net = member_or_null(poly, "net");
    const bool filled = std::any_of(in.pours->begin(), in.pours->end(), [&](const json& pour) {
      return member_or_null(pour, "layer") == layer && member_or_null(pour, "net") == net && is_true_at(pour, "filled");
    });
    if (!filled) without.push_back({{"layer", layer}, {"net", net}});
  }
  return {{"success", true},
          {"boardMm2", round_places(area_mm2(board_cells, in.cell), 1)},
          {"resolutionMm", in.cell},
          {"layers", std::move(layers)},
          {"pairs", std::move(pairs)},
          {"balanced", balanced},
          {"poursWithoutRegions", std::move(without)},
          {"_hint", balanced ? kBalancedHint : kUnbalancedHint}};
}

// ---- return_path ----

namespace coppermap_detail {

constexpr double kRunTolerance = 1.0;  // mm between gap points of one run
constexpr double kPatchInset = 0.3;    // a patch keeps this far inside the outline's box

struct RunBox {
  double x0, y0, x1, y1;
};

bool touches(const RunBox& a, const RunBox& b) {
  return b.y0 <= a.y1 + kRunTolerance && b.x0 <= a.x1 + kRunTolerance && a.x0 <= b.x1 + kRunTolerance &&
         a.y0 <= b.y1 + kRunTolerance;
}

RunBox merged(const RunBox& a, const RunBox& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Gap points grouped into runs: points and runs within 1 mm of each other
// join, until no two runs come that close. Growing only ever adds joins, so
// the runs do not depend on the order of the joins; each run keeps the place
// of its earliest point. One sorted sweep per round joins every touching
// pair, so a round costs a sort, not a pass per join.
std::vector<RunBox> gap_runs(const std::vector<Point>& points) {
  std::vector<RunBox> boxes;
  for (const Point& p : points) {
    const RunBox at{p.x, p.y, p.x, p.y};
    // Samples of one track come in order: the newest run is the likely one.
    if (!boxes.empty() && touches(boxes.back(), at))
      boxes.back() = merged(boxes.back(), at);
    else
      boxes.push_back(at);
  }
  for (bool joined = true; joined && boxes.size() > 1;) {
    joined = false;
    std::vector<std::size_t> parent(boxes.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](std::size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    std::vector<std::size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a].x0 < boxes[b].x0; });
    for (std::size_t k = 0; k < order.size(); ++k)
      for (std::size_t m = k + 1; m < order.size() && boxes[order[m]].x0 <= boxes[order[k]].x1 + kRunTolerance; ++m)
        if (touches(boxes[order[k]], boxes[order[m]])) {
          const std::size_t a = root(order[k]), b = root(order[m]);
          if (a == b) continue;
          parent[std::max(a, b)] = std::min(a, b);
          joined = true;
        }
    if (!joined) break;
    // Each group stands where its earliest member stood.
    std::vector<RunBox> next;
    std::vector<std::size_t> slot(boxes.size(), std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const std::size_t r = root(i);
      if (slot[r] == std::numeric_limits<std::size_t>::max()) {
        slot[r] = next.size();
        next.push_back(boxes[i]);
      } else {
        next[slot[r]] = merged(next[slot[r]], boxes[i]);
      }
    }
    boxes = std::move(next);
  }
  return boxes;
}

struct ReturnRow {
  double length = 0, unreferenced = 0;
  std::optional<Point> first_gap;
  std::vector<Point> gaps;
};

constexpr const char* kNoReferenceNote =
    "No net owns a pour or a plane on this board: there is no reference copper, so every signal is reported. Pour "
    "GND (apply_pours) or name referenceNets.";
constexpr const char* kOkHint = "Every signal track runs over pour or plane copper on a neighbouring layer.";
constexpr const char* kGapHint =
    "Each row is a net whose tracks on that layer run over no pour or plane on either neighbouring layer for "
    "unreferencedMm (from firstGapAt). Its return current detours around the gap: more loop area, more emission and "
    "crosstalk. Close the gap (extend the pour: apply_pours), route the net over solid copper, or add stitching "
    "capacitors or vias where it changes reference.";
constexpr const char* kFixNote =
    "A plan only: nothing changed. Each patch is a pour of the reference net round one gap run, on the neighbouring "
    "layer with the most reference copper. Read it (a patch can cut through other routing's space: the tool pours "
    "round it, keeping clearance), then run the verb with args, repour, and run return_path again. floating patches "
    "overlap no copper of their net yet: tie each to it with a via (place_vias) or it is an island.";

std::vector<std::string> text_entries(const json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const json& v : *list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> reference_nets(const json& args, const json& board, const json& pours,
                                        const std::vector<CopperLayerRole>& roles) {
  std::vector<std::string> given = text_entries(member(args, "referenceNets"));
  if (!given.empty()) return given;
  std::set<std::string> derived;
  for (const json& poly : array_at(board, "polygons"))
    if (std::optional<std::string> net = text_at(poly, "net"); net && !net->empty()) derived.insert(*net);
  for (const json& pour : pours)
    if (std::optional<std::string> net = text_at(pour, "net"); net && !net->empty()) derived.insert(*net);
  for (const CopperLayerRole& r : roles)
    if (r.plane && !r.net.empty()) derived.insert(r.net);
  return {derived.begin(), derived.end()};
}

// Whether any cell of the rectangle (probed at the grid's pitch) holds copper.
bool overlaps_copper(const CopperGrid* g, double x0, double y0, double x1, double y1) {
  if (!g) return false;
  const double s = g->cell;
  for (std::size_t j = 0;; ++j) {
    const double y = y0 + static_cast<double>(j) * s;
    if (!(y <= y1)) break;
    for (std::size_t i = 0;; ++i) {
      const double x = x0 + static_cast<double>(i) * s;
      if (!(x <= x1)) break;
      if (cell_at(*g, {x, y})) return true;
    }
  }
  return false;
}

}  // namespace coppermap_detail

json return_path(const json& input) {
  using namespace coppermap_detail;
  std::variant<Inputs, json> read = copper_inputs(input);
  if (json* failure = std::get_if<json>(&read)) return std::move(*failure);
  const Inputs& in = std::get<Inputs>(read);
  const json& board = *in.board;
  const json& args = args_of(input);
  const std::vector<std::string> refs = reference_nets(args, board, *in.pours, in.roles);
  const CopperMap map = rasterize_copper(board, *in.pours, in.roles, in.cell, &refs);

  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < in.roles.size(); ++i) position[in.roles[i].name] = i;
  auto grid_of = [&](std::size_t pos) -> const CopperGrid* {
    auto it = map.layers.find(in.roles[pos].name);
    return it == map.layers.end() ? nullptr : &it->second;
  };
  std::set<std::string> ref_upper;
  for (const std::string& r : refs) ref_upper.insert(ascii_upper(r));

  // A track inside the grid's box never needs more samples than this; one
  // from a corrupt coordinate far outside is not sampled without end.
  const CopperGrid& mask = map.board;
  const double max_samples = 2.0 * static_cast<double>(mask.columns + mask.rows) + 2;
  std::map<std::pair<std::string, std::string>, ReturnRow> rows;
  for (const json& t : array_at(board, "tracks")) {
    const std::optional<std::string> net = text_at(t, "net");
    if (!net || net->empty() || ref_upper.count(ascii_upper(*net))) continue;
    const std::string layer = str_field(t, "layer");
    auto pos = position.find(layer);
    if (pos == position.end()) continue;
    std::vector<const CopperGrid*> neighbours;
    if (pos->second > 0) neighbours.push_back(grid_of(pos->second - 1));
    if (pos->second + 1 < in.roles.size()) neighbours.push_back(grid_of(pos->second + 1));
    ReturnRow& row = rows[{*net, layer}];
    const json* s = member(t, "start");
    const json* e = member(t, "end");
    const Point a = s ? xy_of(*s) : Point{}, b = e ? xy_of(*e) : Point{};
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    row.length += length;
    const double n = std::clamp(std::ceil(length / in.cell), 1.0, max_samples);
    const std::size_t samples = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < samples; ++i) {
      const double f = (static_cast<double>(i) + 0.5) / n;
      const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
      const bool referenced =
          std::any_of(neighbours.begin(), neighbours.end(), [&](const CopperGrid* g) { return g && cell_at(*g, p); });
      if (referenced) continue;
      row.unreferenced += length / n;
      if (!row.first_gap) row.first_gap = Point{round3(p.x), round3(p.y)};
      row.gaps.push_back(p);
    }
  }

  struct Out {
    std::string net, layer;
    json row;
    std::vector<RunBox> runs;
  };
  std::vector<Out> out;
  for (const auto& [key, r] : rows) {
    if (!(r.unreferenced > 0)) continue;
    Out o{key.first, key.second, json::object(), gap_runs(r.gaps)};
    json runs = json::array();
    for (const RunBox& b : o.runs) runs.push_back({round3(b.x0), round3(b.y0), round3(b.x1), round3(b.y1)});
    o.row = {{"net", key.first},
             {"layer", key.second},
             {"lengthMm", round3(r.length)},
             {"unreferencedMm", round3(r.unreferenced)},
             {"percent", round_places(r.unreferenced * 100 / std::max(r.length, 1e-9), 1)},
             {"firstGapAt", r.first_gap ? json::array({r.first_gap->x, r.first_gap->y}) : json(nullptr)},
             {"gapRuns", std::move(runs)}};
    out.push_back(std::move(o));
  }
  std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) { return return_path_less(a.row, b.row); });
  if (const json* only = member(args, "nets"); only && only->is_array()) {
    std::set<std::string> wanted;
    for (const std::string& n : text_entries(only)) wanted.insert(ascii_upper(n));
    std::erase_if(out, [&](const Out& o) { return !wanted.count(ascii_upper(o.net)); });
  }

  // Each layer's count once: every row's choice of patch layer reads them.
  std::map<std::string, std::size_t> filled;
  for (const auto& [name, grid] : map.layers) filled[name] = filled_cells(grid);
  auto filled_on = [&](const std::string& layer) {
    auto it = filled.find(layer);
    return it == filled.end() ? std::size_t{0} : it->second;
  };
  json bare = json::array();
  for (const CopperLayerRole& role : in.roles)
    if (filled_on(role.name) == 0) bare.push_back(role.name);

  const double margin = number_or(args, "fixMarginMm", 1.0);
  const Box bounds = outline_bbox(board).value_or(Box{});
  json patches = json::array();
  for (const Out& o : out) {
    auto pos = position.find(o.layer);
    if (pos == position.end()) continue;
    std::optional<std::size_t> chosen;
    std::size_t best = 0;
    auto consider = [&](std::size_t p) {
      if (in.roles[p].plane) return;
      const std::size_t cells = filled_on(in.roles[p].name);
      if (!chosen || cells >= best) chosen = p, best = cells;
    };
    if (pos->second > 0) consider(pos->second - 1);
    if (pos->second + 1 < in.roles.size()) consider(pos->second + 1);
    if (!chosen) continue;
    const std::string& layer = in.roles[*chosen].name;
    std::optional<std::string> patch_net;
    for (const json& pour : *in.pours)
      if (text_at(pour, "layer") == layer) {
        patch_net = text_at(pour, "net");
        break;
      }
    if (!patch_net) {
      if (refs.empty()) continue;
      patch_net = refs.front();
    }
    auto grid = map.layers.find(layer);
    const CopperGrid* layer_grid = grid == map.layers.end() ? nullptr : &grid->second;
    for (std::size_t k = 0; k < o.runs.size(); ++k) {
      const RunBox& run = o.runs[k];
      const double x0 = std::max(run.x0 - margin, bounds.min_x + kPatchInset);
      const double y0 = std::max(run.y0 - margin, bounds.min_y + kPatchInset);
      const double x1 = std::min(run.x1 + margin, bounds.max_x - kPatchInset);
      const double y1 = std::min(run.y1 + margin, bounds.max_y - kPatchInset);
      if (!(x0 < x1) || !(y0 < y1)) continue;
      const double rx0 = round3(x0), ry0 = round3(y0), rx1 = round3(x1), ry1 = round3(y1);
      patches.push_back({{"net", *patch_net},
                         {"layer", layer},
                         {"name", "Return " + o.net + " " + std::to_string(k + 1)},
                         {"removeDead", true},
                         {"points", {{rx0, ry0}, {rx1, ry0}, {rx1, ry1}, {rx0, ry1}}},
                         {"closes", {{"net", o.net}, {"layer", o.layer}}},
                         {"joinsExistingCopper", overlaps_copper(layer_grid, x0, y0, x1, y1)}});
    }
  }

  json fix = nullptr;
  if (!patches.empty()) {
    json pours = json::array(), closes = json::array(), floating = json::array();
    for (const json& p : patches) {
      json pour = p;
      pour.erase("closes");
      pour.erase("joinsExistingCopper");
      pours.push_back(std::move(pour));
      closes.push_back(p["closes"]);
      if (!p["joinsExistingCopper"].get<bool>()) floating.push_back({{"name", p["name"]}, {"layer", p["layer"]}});
    }
    fix = {{"verb", "apply_pours"},
           {"args", {{"pours", std::move(pours)}}},
           {"patches", patches.size()},
           {"closes", std::move(closes)},
           {"floating", std::move(floating)},
           {"note", kFixNote}};
  }
  json nets = json::array();
  for (Out& o : out) nets.push_back(std::move(o.row));
  const bool ok = nets.empty();
  return {{"success", true},
          {"referenceNets", refs},
          {"note", refs.empty() ? json(kNoReferenceNote) : json(nullptr)},
          {"layersWithNoReferenceCopper", std::move(bare)},
          {"nets", std::move(nets)},
          {"ok", ok},
          {"resolutionMm", in.cell},
          {"fix", std::move(fix)},
          {"_hint", ok ? kOkHint : kGapHint}};
}

}  // namespace edachecks
