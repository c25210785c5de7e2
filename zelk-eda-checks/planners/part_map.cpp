#include "zelk-eda-checks/planners/placetools.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/turns.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace part_map_impl {

// Further out than any board KiCad can hold (about 4.3 m across): a number
// beyond it is a fault of the input, and would make grids without end.
constexpr double kMaxBoardMm = 1e4;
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
  return kcore::geo::carry_point(p, {part.x, part.y, part.rotation}, {x, y, rotation});
}

std::optional<Box> part_box_turned(const PlacedPart& part, double x, double y, double rotation) {
  std::optional<Box> out;
  auto add = [&out](const Box& b) { out = out ? box_union(*out, b) : b; };
  for (const json* pad : part.pads) {
    const Point c = turn_point(part, xy_of(*pad), x, y, rotation);
    add(kcore::geo::rotated_rect_bbox(c.x, c.y, num_at(*pad, "sizeX"), num_at(*pad, "sizeY"),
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

std::string trimmed(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

bool is_supply_net(const std::map<std::string, int>& caps_per_net, std::string_view net) {
  if (kcore::names::is_supply(net, kcore::names::SupplyNames::LooseWords)) return true;
  auto it = caps_per_net.find(std::string(net));
  return it != caps_per_net.end() && it->second >= 2;
}

std::vector<std::pair<std::size_t, std::size_t>> close_box_pairs(const std::vector<Box>& boxes, double reach,
                                                                 PairSearch search) {
  return kcore::geo::close_box_pairs(boxes, reach, search == PairSearch::AllPairs);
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

BoardView checked_board_view(const json& input, BodyCheck bodies, std::initializer_list<const char*> length_keys) {
  BoardView v = board_view(input);
  if (v.failure) return v;
  std::optional<json> f = board_numbers_fault(*v.board);
  if (!f && bodies != BodyCheck::None) f = bodies_fault(input, bodies == BodyCheck::NamedRows);
  if (!f && length_keys.size() > 0) f = arg_numbers_fault(args_of(input), length_keys);
  if (f) {
    v.board = nullptr;
    v.failure = std::make_shared<json>(std::move(*f));
  }
  return v;
}

const json& args_of(const json& input) {
  static const json kEmpty = json::object();
  const json* a = member(input, "args");
  return a && a->is_object() ? *a : kEmpty;
}

}  // namespace edachecks
