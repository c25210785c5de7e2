// "thermal_vias": a grid of vias inside one pad of a part, turned with it, or
// inside one pour, clear of other nets' copper.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "kicad-core/geometry/box_index.h"
#include "zelk-eda-checks/planners/route_common.h"
#include "zelk-eda-checks/planners/routing_tools.h"
#include "zelk-eda-checks/planners/via_plans.h"

namespace edachecks {

using nlohmann::json;

namespace planners::thermal_detail {

constexpr const char* kHint =
    "A plan only: run place_vias with apply.args. Vias inside the pad carry its heat to the other layers' copper: "
    "pour the net on the far side (apply_pours) so they have somewhere to go. Open vias in a pad wick solder: ask "
    "the fab to tent or plug them, or use 0.3 mm or smaller drills. run_drc afterwards.";
constexpr const char* kPourHint =
    "A plan only: run place_vias with apply.args, then repour so the pour joins the vias, then run_drc. Every via "
    "keeps clearanceMm from other nets' copper on every layer and edgeClearanceMm from the board edge.";

struct ExistingVia {
  Point at;
  double size = 0;
};

std::vector<ExistingVia> board_vias(const json& board) {
  std::vector<ExistingVia> out;
  for (const json& v : array_at(board, "vias"))
    out.push_back({xy_of(member(v, "position") ? *member(v, "position") : json()), num_at(v, "size")});
  return out;
}

// Grid points of a rectangle of half-ranges a, b about (px, py), turned by r
// degrees; stops at the candidate cap.
std::vector<Point> turned_grid(double px, double py, double r_deg, double a, double b, double p, bool& capped) {
  std::vector<Point> out;
  if (a < 0 || b < 0) return out;
  const double nx = std::floor(2 * a / p) + 1, ny = std::floor(2 * b / p) + 1;
  const double c = std::cos(r_deg * M_PI / 180.0), s = std::sin(r_deg * M_PI / 180.0);
  for (double ix = 0; ix < nx; ++ix) {
    for (double iy = 0; iy < ny; ++iy) {
      if (out.size() >= kMaxViaCandidates) {
        capped = true;
        return out;
      }
      const double u = (ix - (nx - 1) / 2) * p, v = (iy - (ny - 1) / 2) * p;
      out.push_back({round3(px + u * c - v * s), round3(py + u * s + v * c)});
    }
  }
  return out;
}

bool near_existing(Point q, double size, const std::vector<ExistingVia>& vias) {
  for (const ExistingVia& v : vias)
    if (std::hypot(q.x - v.at.x, q.y - v.at.y) < v.size / 2 + size / 2 + 0.2) return true;
  return false;
}

bool drilled(const json& pad) { return num_at(pad, "drill") > 0; }

json points_json(const std::vector<Point>& pts) {
  json out = json::array();
  for (const Point& p : pts) out.push_back({p.x, p.y});
  return out;
}

// The sizes' bounds, checked after the part, pad and net are found so a call
// that names no part hears that first.
std::optional<json> refuse_bad_sizes(const ViaChoice& via, double pitch, double inset) {
  if (auto bad = refuse_non_finite({{"pitchMm", pitch}, {"insetMm", inset}})) return bad;
  if (auto bad = refuse_bad_via(via)) return bad;
  // A pitch below the via size would stack vias on one another (and a pitch of
  // 0 makes the grid endless); a negative inset would put vias past the edge.
  if (!(pitch >= via.size))
    return fail("bad_args", "pitchMm must be at least the via size (" + shortest_number(via.size) + " mm)");
  if (!(inset >= 0)) return fail("bad_args", "insetMm must be 0 or more");
  return std::nullopt;
}

json pad_mode(const json& input, const json& board, const json& args, const ViaChoice& via, double pitch,
              double inset) {
  const std::optional<std::string> ref = text_at(args, "ref");
  if (!ref) return fail("bad_args", "ref names the part (e.g. U3)");
  std::vector<const json*> part;
  for (const json& pad : array_at(board, "pads"))
    if (equals_ignore_ascii_case(str_field(pad, "ref"), *ref)) part.push_back(&pad);
  if (part.empty()) return fail("part_not_found", *ref + " has no pads on this board");
  const json* chosen = nullptr;
  if (const std::optional<std::string> want = text_at(args, "pad")) {
    for (const json* p : part)
      if (equals_ignore_ascii_case(str_field(*p, "name"), *want)) {
        chosen = p;
        break;
      }
    if (!chosen) {
      json names = json::array();
      for (const json* p : part) names.push_back(member(*p, "name") ? *member(*p, "name") : json());
      json f = fail("no_such_pad", "that pad is not on the part");
      f["pads"] = names;
      return f;
    }
  } else {
    // A drilled pad is never the default: its own hole sits where the grid
    // would go.
    double best = -INFINITY;
    for (const json* p : part) {
      const double area = num_at(*p, "sizeX") * num_at(*p, "sizeY");
      if (!drilled(*p) && area >= best) best = area, chosen = p;
    }
    if (!chosen)
      return fail("pad_is_drilled", *ref + " has only drilled pads: thermal vias go in a pad without a hole (an exposed "
                                           "or thermal SMD pad)");
  }
  if (drilled(*chosen))
    return fail("pad_is_drilled", *ref + "." + str_field(*chosen, "name") +
                                      " is drilled: its own hole leaves no room for vias; thermal vias go in a pad "
                                      "without a hole (an exposed or thermal SMD pad)");
  const std::string net = net_name(*chosen);
  if (net.empty())
    return fail("pad_has_no_net", *ref + "." + str_field(*chosen, "name") + "' is on no net: thermal vias would float");
  if (auto bad = refuse_bad_sizes(via, pitch, inset)) return *bad;
  (void)input;

  const double px = num_at(*chosen, "x"), py = num_at(*chosen, "y");
  const double w = num_at(*chosen, "sizeX"), h = num_at(*chosen, "sizeY");
  const double a = w * 0.5 - inset - via.size * 0.5, b = h * 0.5 - inset - via.size * 0.5;
  bool capped = false;
  const std::vector<Point> grid = turned_grid(px, py, num_at(*chosen, "rotation"), a, b, pitch, capped);
  const std::vector<ExistingVia> existing = board_vias(board);
  std::vector<Point> kept;
  std::uint64_t skipped = 0;
  for (const Point& q : grid) {
    if (near_existing(q, via.size, existing))
      ++skipped;
    else
      kept.push_back(q);
  }
  const double half = std::max(w, h) / 2;
  std::uint64_t inside = 0;
  for (const ExistingVia& v : existing)
    if (std::fabs(v.at.x - px) <= half && std::fabs(v.at.y - py) <= half) ++inside;
  json planned = {{"part", *ref},
                  {"pad", member(*chosen, "name") ? *member(*chosen, "name") : json()},
                  {"net", net},
                  {"padMm", json::array({w, h})},
                  {"vias", kept.size()},
                  {"existingVias", inside},
                  {"skippedNearExisting", skipped},
                  {"pitchMm", pitch},
                  {"via", {{"sizeMm", via.size}, {"drillMm", via.drill}, {"from", via.from}}},
                  {"points", points_json(kept)}};
  if (capped) planned["capped"] = true;
  if (!kept.empty())
    return {{"success", true}, {"planned", planned}, {"apply", place_vias_apply(kept, net, via.size, via.drill)},
            {"_hint", kHint}};
  json f = inside > 0 ? fail("already_has_vias", "the pad's existing vias leave no room for more at this pitch")
                      : fail("pad_too_small", "no via fits inside the pad at this size and inset");
  f["planned"] = planned;
  return f;
}

// Other nets' copper on any layer (a via passes through them all), the pads of
// every net, and the vias of the pour's own net kept at the existing-via distance.
struct PourObstacles {
  std::vector<BlockerShape> shapes;
  std::vector<double> gaps;  // the clearance each asks for
  kcore::geo::BoxGrid index;
};

PourObstacles pour_obstacles(const json& board, std::string_view net, double clearance, double size) {
  PourObstacles o;
  auto add = [&](BlockerShape s, double gap) {
    o.shapes.push_back(std::move(s));
    o.gaps.push_back(gap);
  };
  for (const json& pad : array_at(board, "pads")) add(pad_copper_polygon(pad), clearance);
  auto other = [&](const json& item) { return !equals_ignore_ascii_case(net_name(item), net); };
  for (const json& t : array_at(board, "tracks")) {
    if (!other(t)) continue;
    BlockerShape c = track_capsule(t);
    add(std::move(c), clearance);
  }
  for (const json& a : array_at(board, "arcs")) {
    if (!other(a)) continue;
    for (const ArcChord& ch : arc_chords(a)) {
      BlockerShape c;
      c.is_capsule = true;
      c.a = ch.a, c.b = ch.b;
      c.half_width = num_at(a, "width") / 2 + ch.sagitta;
      add(std::move(c), clearance);
    }
  }
  for (const json& v : array_at(board, "vias")) {
    BlockerShape c = via_circle(v);
    add(std::move(c), other(v) ? clearance : 0.2);
  }
  std::vector<Box> boxes;
  for (const BlockerShape& s : o.shapes) boxes.push_back(shape_bbox(s));
  o.index = kcore::geo::BoxGrid(std::move(boxes));
  (void)size;
  return o;
}

json pour_mode(const json& board, const json& args, const json& pour_arg, const ViaChoice& via, double pitch,
               double inset, ObstacleScan scan, const std::vector<json>& rules) {
  const std::optional<std::string> net = text_at(pour_arg, "net");
  if (!net) return fail("bad_args", "pour names the pour by its net: {\"net\": \"GND\", \"layer\": \"B.Cu\"}");
  const std::optional<std::string> layer = text_at(pour_arg, "layer");
  const json* chosen = nullptr;
  double best = -1;
  for (const json& poly : array_at(board, "polygons")) {
    if (!equals_ignore_ascii_case(net_name(poly), *net)) continue;
    if (layer && text_at(poly, "layer") != layer) continue;
    Polygon pts;
    for (const json& p : array_at(poly, "points")) pts.push_back(xy_pair(p));
    if (pts.size() < 3) continue;
    double area = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const Point a = pts[i], b = pts[(i + 1) % pts.size()];
      area += a.x * b.y - b.x * a.y;
    }
    area = std::fabs(area) / 2;
    if (area > best) best = area, chosen = &poly;
  }
  if (!chosen)
    return fail("no_such_pour", *net + " has no pour" + (layer ? " on " + *layer : std::string()) + " on this board");
  Polygon poly;
  for (const json& p : array_at(*chosen, "points")) poly.push_back(xy_pair(p));
  const double clearance = std::fmax(number_or_text(args, "clearance", 0), rules_clearance_mm(rules).value_or(0.2));
  const double edge = number_or_text(args, "edgeClearanceMm", 0.3);
  if (auto bad = refuse_non_finite({{"clearance", clearance}, {"edgeClearanceMm", edge}})) return *bad;
  if (clearance < 0 || edge < 0) return fail("bad_args", "clearance and edgeClearanceMm must be 0 or more");
  const Polygon outline = outline_polygon(board);
  const double r = via.size / 2;

  Box box = shape_bbox(BlockerShape{false, poly, {}, {}, 0});
  const double a = (box.max_x - box.min_x) / 2 - inset - r, b = (box.max_y - box.min_y) / 2 - inset - r;
  bool capped = false;
  const std::vector<Point> grid =
      turned_grid((box.min_x + box.max_x) / 2, (box.min_y + box.max_y) / 2, 0, a, b, pitch, capped);
  const PourObstacles obstacles = pour_obstacles(board, *net, clearance, via.size);
  std::vector<std::uint32_t> near;
  std::vector<Point> kept;
  std::uint64_t outside = 0, blocked = 0;
  auto clear_of = [&](Point q, std::uint32_t i) {
    return distance_to_shape(q, q, obstacles.shapes[i]) >= obstacles.gaps[i] + r - 1e-9;
  };
  for (const Point& q : grid) {
    // Inside the pour, the inset away from its edge, and inside the board.
    bool ok = point_in_polygon(q, poly) && outline.size() >= 3 && point_in_polygon(q, outline);
    for (std::size_t i = 0; ok && i < poly.size(); ++i)
      if (point_segment_distance(q, poly[i], poly[(i + 1) % poly.size()]) < inset + r) ok = false;
    for (std::size_t i = 0; ok && i < outline.size(); ++i)
      if (point_segment_distance(q, outline[i], outline[(i + 1) % outline.size()]) < edge + r) ok = false;
    if (!ok) {
      ++outside;
      continue;
    }
    bool clear = true;
    if (scan == ObstacleScan::Linear) {
      for (std::uint32_t i = 0; clear && i < obstacles.shapes.size(); ++i) clear = clear_of(q, i);
    } else {
      const double reach = std::max(clearance, 0.2) + r;
      obstacles.index.query({q.x - reach, q.y - reach, q.x + reach, q.y + reach}, 0, near);
      for (std::uint32_t i : near)
        if (!(clear = clear_of(q, i))) break;
    }
    if (!clear) {
      ++blocked;
      continue;
    }
    // Planned vias keep the same distance from one another as from board vias.
    bool close = false;
    for (const Point& k : kept)
      if (std::hypot(q.x - k.x, q.y - k.y) < via.size + 0.2) close = true;
    if (close) {
      ++blocked;
      continue;
    }
    kept.push_back(q);
  }
  json planned = {{"pour", {{"net", net_name(*chosen)}, {"layer", str_field(*chosen, "layer")}}},
                  {"net", net_name(*chosen)},
                  {"candidates", grid.size()},
                  {"vias", kept.size()},
                  {"outsidePour", outside},
                  {"skippedNearCopper", blocked},
                  {"clearanceMm", clearance},
                  {"edgeClearanceMm", edge},
                  {"pitchMm", pitch},
                  {"via", {{"sizeMm", via.size}, {"drillMm", via.drill}, {"from", via.from}}},
                  {"points", points_json(kept)}};
  if (capped) planned["capped"] = true;
  if (!kept.empty())
    return {{"success", true}, {"planned", planned},
            {"apply", place_vias_apply(kept, net_name(*chosen), via.size, via.drill)}, {"_hint", kPourHint}};
  json f = fail("no_room", "no via fits inside the pour clear of other copper at this size and pitch");
  f["planned"] = planned;
  return f;
}

json plan(const json& input, ObstacleScan scan) {
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());
  const ViaChoice via = via_size_of(input);
  const double pitch = number_or_text(args, "pitchMm", std::max(via.size + 0.5, 1.0));
  const double inset = number_or_text(args, "insetMm", 0.1);
  if (const json* pour = member(args, "pour"); pour && pour->is_object()) {
    if (auto bad = refuse_bad_sizes(via, pitch, inset)) return *bad;
    return pour_mode(board, args, *pour, via, pitch, inset, scan, rule_rows(input));
  }
  return pad_mode(input, board, args, via, pitch, inset);
}

}  // namespace planners::thermal_detail

json thermal_vias(const json& input) {
  return planners::thermal_detail::plan(input, planners::ObstacleScan::Indexed);
}

json planners::thermal_vias_with(const json& input, ObstacleScan scan) { return thermal_detail::plan(input, scan); }

}  // namespace edachecks
