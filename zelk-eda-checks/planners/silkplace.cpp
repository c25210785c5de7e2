// "silk_designators": one label position per shown reference designator,
// beside its own part, clear of pads, of the other parts' bodies and of the
// other labels, inside the board's outline; one text size for the board.

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/plane.h"
#include "kicad-core/part_rules/sort_orders.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/space.h"

namespace edachecks {

using nlohmann::json;

namespace silkplace_impl {

constexpr const char* kHint =
    "A plan: every label upright (or turned 90 beside the part), one size, beside its own part, clear of pads by "
    "padClearance and of other bodies and labels. Send applyArgs to apply_silkscreen, then read silk_state back "
    "and check no label touches a pad with the tool's own text boxes. unplaced parts had no clear spot: try "
    "minSize for them (refs), move the part, or place the label by hand.";
// Text lower than this cannot be printed: the size fallback stops here.
constexpr double kLowestSize = 0.1;
constexpr double kLargestSize = 100;

std::optional<Box> list_box(const json* v) {
  if (!v || !v->is_array() || v->size() != 4) return std::nullopt;
  const double a = as_f64_or_zero((*v)[0]), b = as_f64_or_zero((*v)[1]);
  const double c = as_f64_or_zero((*v)[2]), d = as_f64_or_zero((*v)[3]);
  return Box{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
}


struct SilkPart {
  const json* row = nullptr;
  std::string ref;
  bool bottom = false;
  bool shown = true;
  std::optional<Box> extent;
  std::optional<Box> label;  // the present designator's box
  std::optional<Box> present;  // that box, or one estimated from its text, place and size
  double inset = 0.15;       // margin kept round the label
  double length0 = 0;        // label length at the requested size
  std::vector<Box> avoid;    // spots a caller's DRC refused for this label, grown by the inset
};

struct Label {
  bool bottom = false;
  Box box;
};

struct Body {
  Box box;
  std::string ref;
  bool bottom = false;
};

struct Options {
  double size = 1, min_size = 1, gap = 0.2, pad_clearance = 0.15;
  double label_clearance = 0.1;  // kept between a label and the labels and texts already there
  bool centred = false;          // x, y name the label's centre instead of its baseline start
};

// A stroke already on the silkscreen (an outline, a pin-1 mark): a label
// drawn over it is a silk overlap in KiCad's DRC.
struct SilkLine {
  bool bottom = false;
  BlockerShape capsule;
};

// The box a text at height `size` covers, centred on `at` (KiCad's default
// justification) and turned by `rotation` degrees.
Box text_box(Point at, std::string_view text, double size, double rotation) {
  const Box upright = kcore::geo::text_box_estimate({0, 0}, text, size);
  const double hw = upright.max_x, hh = upright.max_y;
  const double a = rotation * M_PI / 180, c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  const double x = hw * c + hh * s, y = hw * s + hh * c;
  return {at.x - x, at.y - y, at.x + x, at.y + y};
}

// Slide offsets 0, -0.5, +0.5, -1, +1, ... up to half the side plus 0.5.
std::vector<double> slides(double side) {
  std::vector<double> out{0};
  for (long k = 1; 0.5 * static_cast<double>(k) <= side / 2 + 0.5 + 1e-9; ++k) {
    out.push_back(-0.5 * static_cast<double>(k));
    out.push_back(0.5 * static_cast<double>(k));
  }
  return out;
}

struct Planner {
  const Options& o;
  Box board;
  const Polygon& outline;  // fewer than three points: the box alone
  const std::vector<kcore::geo::Segment>& edges;
  const kcore::geo::BoxGrid& edge_boxes;  // the edges' boxes, by the same index
  const kcore::geo::BoxGrid& top_pads;     // pads on the top side, grown by padClearance
  const kcore::geo::BoxGrid& bottom_pads;  // on the bottom side
  const std::vector<SilkLine>& lines;
  const kcore::geo::BoxGrid& line_boxes;   // the lines' boxes, by the same index

  bool clear(const Box& g, const SilkPart& part, const std::vector<Body>& bodies,
             const std::vector<Label>& occupied, std::vector<std::size_t>& near) const {
    if (g.min_x < board.min_x + 0.2 || g.min_y < board.min_y + 0.2 || g.max_x > board.max_x - 0.2 ||
        g.max_y > board.max_y - 0.2)
      return false;
    const kcore::geo::BoxGrid& pads = part.bottom ? bottom_pads : top_pads;
    pads.query(g, 0, near);
    for (std::size_t k : near)
      if (kcore::geo::boxes_overlap(pads.box(k), g, 0)) return false;
    for (const Body& b : bodies)
      if (b.bottom == part.bottom && b.ref != part.ref && kcore::geo::boxes_overlap(b.box, g, 0)) return false;
    const BlockerShape label{false, {{g.min_x, g.min_y}, {g.max_x, g.min_y}, {g.max_x, g.max_y}, {g.min_x, g.max_y}}, {}, {}, 0};
    line_boxes.query(g, 0, near);
    for (std::size_t k : near) {
      const SilkLine& l = lines[k];
      if (l.bottom == part.bottom &&
          distance_to_shape(l.capsule.a, l.capsule.b, label) < l.capsule.half_width + 1e-9)
        return false;
    }
    for (const Label& l : occupied)
      if (l.bottom == part.bottom && kcore::geo::boxes_overlap(kcore::geo::grown(l.box, o.label_clearance), g, 0))
        return false;
    // A notched or round board: the box alone lets a label hang past the edge.
    // Clear of every edge, the label is wholly in or wholly out: one corner tells.
    if (outline.size() < 3) return true;
    edge_boxes.query(g, 0.2, near);
    for (std::size_t k : near)
      if (kcore::geo::segment_box_distance(edges[k].first, edges[k].second, g) < 0.2) return false;
    return kcore::geo::point_in_polygon(Point{g.min_x, g.min_y}, outline);
  }

  // (true, the planned entry) or (false, the unplaced entry).
  std::pair<bool, json> place(const SilkPart& part, const std::vector<Body>& bodies,
                                 std::vector<Label>& occupied) const {
    if (!part.extent) return {false, {{"ref", part.ref}, {"why", "no body or pads to place it by"}}};
    const Box& e = *part.extent;
    if (e.max_x < board.min_x || e.min_x > board.max_x || e.max_y < board.min_y || e.min_y > board.max_y)
      return {false, {{"ref", part.ref}, {"why", "the part is off the board: place it first (move_parts)"}}};
    const double cx = (e.min_x + e.max_x) / 2, cy = (e.min_y + e.max_y) / 2;
    const std::vector<double> along_w = slides(e.max_x - e.min_x);
    const std::vector<double> along_h = slides(e.max_y - e.min_y);
    std::vector<std::size_t> near;
    const double lowest = std::max(o.min_size, kLowestSize);
    for (double s = o.size; s >= lowest - 1e-9; s -= 0.1) {
      const double len = part.length0 * s / o.size;
      struct Try {
        Box box;
        int rotation;
        const char* at;
      };
      auto attempt = [&](const Try& t) -> std::optional<json> {
        const Box g = kcore::geo::grown(t.box, part.inset);
        for (const Box& refused : part.avoid)
          if (kcore::geo::boxes_overlap(refused, g)) return std::nullopt;
        if (!clear(g, part, bodies, occupied, near)) return std::nullopt;
        occupied.push_back({part.bottom, g});
        const bool right_anchor = part.bottom || t.rotation == 90;
        const double x = o.centred ? (t.box.min_x + t.box.max_x) / 2 : right_anchor ? t.box.max_x : t.box.min_x;
        const double y = o.centred ? (t.box.min_y + t.box.max_y) / 2 : t.box.min_y;
        return json{{"ref", part.ref},
                    {"x", round3(x)},
                    {"y", round3(y)},
                    {"size", round3(s)},
                    {"rotation", t.rotation},
                    {"side", part.bottom ? "bottom" : "top"},
                    {"at", t.at}};
      };
      for (const double d : {o.gap, 3 * o.gap}) {
        for (const double off : along_w) {
          for (const Try& t : {Try{{cx - len / 2 + off, e.max_y + d, cx + len / 2 + off, e.max_y + d + s}, 0, "above"},
                               Try{{cx - len / 2 + off, e.min_y - d - s, cx + len / 2 + off, e.min_y - d}, 0, "below"}})
            if (std::optional<json> ok = attempt(t)) return {true, std::move(*ok)};
        }
        for (const double off : along_h) {
          for (const Try& t : {Try{{e.max_x + d, cy - s / 2 + off, e.max_x + d + len, cy + s / 2 + off}, 0, "right"},
                               Try{{e.min_x - d - len, cy - s / 2 + off, e.min_x - d, cy + s / 2 + off}, 0, "left"}})
            if (std::optional<json> ok = attempt(t)) return {true, std::move(*ok)};
          if (part.bottom) continue;
          for (const Try& t :
               {Try{{e.max_x + d, cy - len / 2 + off, e.max_x + d + s, cy + len / 2 + off}, 90, "right, turned"},
                Try{{e.min_x - d - s, cy - len / 2 + off, e.min_x - d, cy + len / 2 + off}, 90, "left, turned"}})
            if (std::optional<json> ok = attempt(t)) return {true, std::move(*ok)};
        }
      }
      // A crowded part may still have a corner free, or room on its own body.
      for (const double d : {o.gap, 3 * o.gap})
        for (const Try& t : {Try{{e.max_x + d, e.max_y + d, e.max_x + d + len, e.max_y + d + s}, 0, "above right"},
                             Try{{e.min_x - d - len, e.max_y + d, e.min_x - d, e.max_y + d + s}, 0, "above left"},
                             Try{{e.max_x + d, e.min_y - d - s, e.max_x + d + len, e.min_y - d}, 0, "below right"},
                             Try{{e.min_x - d - len, e.min_y - d - s, e.min_x - d, e.min_y - d}, 0, "below left"}})
          if (std::optional<json> ok = attempt(t)) return {true, std::move(*ok)};
      const Try body{{cx - len / 2, cy - s / 2, cx + len / 2, cy + s / 2}, 0, "on the body"};
      if (kcore::geo::box_contains(e, kcore::geo::grown(body.box, part.inset)))
        if (std::optional<json> ok = attempt(body)) return {true, std::move(*ok)};
    }
    return {false, {{"ref", part.ref}, {"why", "no clear spot beside the part"}, {"triedSizes", {o.size, o.min_size}}}};
  }
};

bool pad_on_side(const json& pad, bool bottom) {
  const std::optional<std::string> layer = text_at(pad, "layer");
  return layer == "*.Cu" || layer == (bottom ? "B.Cu" : "F.Cu");
}

}  // namespace silkplace_impl

json silk_designators(const json& input) {
  namespace sp = silkplace_impl;
  const BoardView view =
      checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);
  sp::Options o;
  o.size = number_or(args, "size", 1.0);
  // A board whose own rules allow smaller text (its minimum text height) lowers the floor.
  const double floor = std::max(number_or(args, "minTextHeight", 0.5), sp::kLowestSize);
  if (o.size < floor)
    return fail("bad_args", floor == 0.5 ? std::string("size is the text height in mm, 0.5 or more (JLCPCB reads 1.0 mm and up reliably)")
                                         : "size is the text height in mm, at least the board's minimum text height " +
                                               shortest_number(floor));
  o.min_size = std::min(number_or(args, "minSize", o.size), o.size);
  o.gap = number_or(args, "gap", 0.2);
  o.pad_clearance = number_or(args, "padClearance", 0.15);
  o.label_clearance = number_or(args, "silkClearance", 0.1);
  if (const json* anchor = member(args, "anchor"); anchor && anchor->is_string()) {
    if (*anchor != "centre" && *anchor != "start")
      return fail("bad_args", "anchor is \"start\" (the baseline's start) or \"centre\" (the label's centre)");
    o.centred = *anchor == "centre";
  }
  const std::optional<Box> outline = outline_bbox(board);
  if (!outline) return fail("no_outline", "the board has no outline");
  const std::optional<json> silk = arg_payload(input, "silk");
  if (!silk) return fail("bad_args", "pass silk_state as silk: each part's body box and designator");
  // The bounds of the lengths after the size floor, the outline and the silk
  // state, which answer first.
  if (std::optional<json> f =
          arg_numbers_fault(args, {"size", "minSize", "gap", "padClearance", "silkClearance", "minTextHeight"}))
    return *f;
  if (o.size > sp::kLargestSize) return fail("bad_args", "size is the text height in mm, at most 100");

  const json& pads = array_at(board, "pads");
  std::map<std::string, std::vector<Box>> pad_boxes;
  std::vector<Box> top_boxes, bottom_boxes;
  for (const json& pad : pads) {
    const Box b = pad_box(pad);
    if (const json* r = member(pad, "ref"); r && r->is_string()) pad_boxes[r->get<std::string>()].push_back(b);
    top_boxes.push_back(sp::pad_on_side(pad, false) ? kcore::geo::grown(b, o.pad_clearance)
                                                    : Box{NAN, NAN, NAN, NAN});
    bottom_boxes.push_back(sp::pad_on_side(pad, true) ? kcore::geo::grown(b, o.pad_clearance)
                                                      : Box{NAN, NAN, NAN, NAN});
  }

  std::optional<std::vector<std::string>> refs;
  if (const json* r = member(args, "refs"); r && r->is_array()) {
    refs.emplace();
    for (const json& v : *r)
      if (v.is_string()) refs->push_back(v.get<std::string>());
  }
  std::vector<sp::SilkPart> all;
  for (const json& row : array_at(*silk, "components")) {
    sp::SilkPart p;
    p.row = &row;
    p.ref = str_field(row, "ref");
    p.bottom = text_at(row, "side") == "bottom";
    const json* name = member(row, "name");
    const json* shown = name ? member(*name, "shown") : nullptr;
    p.shown = !(shown && shown->is_boolean() && !shown->get<bool>());
    p.label = name ? sp::list_box(member(*name, "box")) : std::nullopt;
    p.present = p.label;
    // The silk reading gives a label's place and size, not its box: a label
    // that stays is an obstacle all the same.
    if (!p.present && name && num_at(*name, "size") > 0)
      p.present = sp::text_box({num_at(*name, "x"), num_at(*name, "y")}, str_field(*name, "text"),
                               num_at(*name, "size"), num_at(*name, "rotation"));
    if (std::optional<Box> body = sp::list_box(member(row, "body"))) p.extent = body;
    if (const json* r = member(row, "ref"); r && r->is_string()) {
      auto it = pad_boxes.find(r->get<std::string>());
      if (it != pad_boxes.end())
        for (const Box& b : it->second) p.extent = p.extent ? box_union(*p.extent, b) : b;
    }
    const double h = name ? num_at(*name, "size") : 0;
    if (h > 0 && p.label && p.label->max_x > p.label->min_x) {
      double r = std::fmod(num_at(*name, "rotation"), 180.0);
      if (r < 0) r += 180;
      const bool vertical = std::fabs(r - 90) < 1;
      const double along = vertical ? p.label->max_y - p.label->min_y : p.label->max_x - p.label->min_x;
      const double across = vertical ? p.label->max_x - p.label->min_x : p.label->max_y - p.label->min_y;
      p.inset = std::clamp((across - h) / 2, 0.0, 0.3);
      p.length0 = std::max(along - 2 * p.inset, h / 2) * o.size / h;
    } else {
      // KiCad's stroke font runs about 0.9 of the height per character plus
      // the stroke; a shorter guess lets labels run into their neighbours.
      p.inset = 0.15;
      p.length0 = 2 * kcore::geo::text_box_estimate({0, 0}, p.ref, o.size).max_x;
    }
    all.push_back(std::move(p));
  }
  // Spots the caller's DRC refused: {ref, x, y (the label's centre), size,
  // rotation}; that part's next label keeps off the whole refused box.
  if (const json* avoid = member(args, "avoid"); avoid && avoid->is_array())
    for (const json& a : *avoid) {
      const json* r = a.is_object() ? member(a, "ref") : nullptr;
      if (!r || !r->is_string() || !(num_at(a, "size") > 0)) continue;
      for (sp::SilkPart& p : all) {
        if (!equals_ignore_ascii_case(p.ref, r->get<std::string>())) continue;
        const double s = num_at(a, "size"), len = p.length0 * s / o.size;
        const bool turned = std::fabs(std::fmod(std::fabs(num_at(a, "rotation")), 180.0) - 90) < 1;
        const double hw = (turned ? s : len) / 2, hh = (turned ? len : s) / 2;
        const double x = num_at(a, "x"), y = num_at(a, "y");
        p.avoid.push_back(kcore::geo::grown({x - hw, y - hh, x + hw, y + hh}, p.inset));
      }
    }
  auto to_place = [&](const sp::SilkPart& p) {
    if (!refs) return true;
    const json* r = member(*p.row, "ref");
    if (!r || !r->is_string()) return false;
    return std::any_of(refs->begin(), refs->end(),
                       [&](const std::string& want) { return equals_ignore_ascii_case(want, p.ref); });
  };
  std::vector<const sp::SilkPart*> todo;
  for (const sp::SilkPart& p : all)
    if (to_place(p)) todo.push_back(&p);

  json on_pads = json::array();
  const double c = o.pad_clearance - 0.01;
  std::vector<Box> raw_pads;
  std::vector<std::pair<bool, bool>> pad_sides;  // (top, bottom)
  for (const json& pad : pads) {
    raw_pads.push_back(pad_box(pad));
    pad_sides.emplace_back(sp::pad_on_side(pad, false), sp::pad_on_side(pad, true));
  }
  for (const sp::SilkPart* p : todo) {
    // A silk reading gives no box: the estimate from its text and place judges it.
    if (!p->shown || !p->present) continue;
    const Box& l = *p->present;
    for (std::size_t k = 0; k < raw_pads.size(); ++k) {
      if (!(p->bottom ? pad_sides[k].second : pad_sides[k].first)) continue;
      const Box& b = raw_pads[k];
      if (l.min_x < b.max_x + c && l.max_x > b.min_x - c && l.min_y < b.max_y + c && l.max_y > b.min_y - c) {
        on_pads.push_back({{"ref", p->ref}, {"pad", pad_pin_id(pads[k])}});
        break;
      }
    }
  }
  std::vector<sp::Label> fixed;
  for (const sp::SilkPart& p : all) {
    const json ref = member(*p.row, "ref") ? *member(*p.row, "ref") : json(nullptr);
    const bool placing = std::any_of(todo.begin(), todo.end(), [&](const sp::SilkPart* t) {
      const json* tr = member(*t->row, "ref");
      return (tr ? *tr : json(nullptr)) == ref;
    });
    if (!placing && p.shown && p.present) fixed.push_back({p.bottom, *p.present});
  }

  // What else already stands on the silkscreen: the parts' values shown
  // there, the board's own texts, and every stroke.
  for (const json& part : array_at(*silk, "parts")) {
    const json* value = member(part, "comment");
    if (!value || !value->is_object()) continue;
    const json* shown = member(*value, "shown");
    const std::optional<std::string> layer = text_at(*value, "layer");
    if ((shown && shown->is_boolean() && !shown->get<bool>()) || !layer || !layer->ends_with("SilkS")) continue;
    const json* at = member(*value, "at");
    const double h = num_at(*value, "heightMm");
    if (!at || !(h > 0)) continue;
    fixed.push_back({*layer == "B.SilkS", sp::text_box(xy_pair(*at), str_field(*value, "text"), h,
                                                      num_at(*value, "rotation"))});
  }
  for (const json& t : array_at(*silk, "texts")) {
    const double h = num_at(t, "size");
    if (h > 0)
      fixed.push_back({text_at(t, "side") == "bottom",
                       sp::text_box({num_at(t, "x"), num_at(t, "y")}, str_field(t, "text"), h, num_at(t, "rotation"))});
  }
  std::vector<sp::SilkLine> lines;
  std::vector<Box> line_boxes;
  for (const json& l : array_at(*silk, "lines")) {
    sp::SilkLine line;
    line.bottom = text_at(l, "side") == "bottom";
    line.capsule.is_capsule = true;
    line.capsule.a = {num_at(l, "x1"), num_at(l, "y1")};
    line.capsule.b = {num_at(l, "x2"), num_at(l, "y2")};
    line.capsule.half_width = std::max(num_at(l, "width"), 0.0) / 2;
    line_boxes.push_back(shape_bbox(line.capsule));
    lines.push_back(line);
  }

  const kcore::geo::BoxGrid top_pads(std::move(top_boxes));
  const kcore::geo::BoxGrid bottom_pads(std::move(bottom_boxes));
  const kcore::geo::BoxGrid line_index(std::move(line_boxes));
  const Polygon edge_ring = outline_polygon(board);
  const std::vector<kcore::geo::Segment> edges =
      edge_ring.size() >= 3 ? kcore::geo::ring_edges(edge_ring) : std::vector<kcore::geo::Segment>{};
  std::vector<Box> edge_box_list;
  for (const kcore::geo::Segment& e : edges)
    edge_box_list.push_back({std::min(e.first.x, e.second.x), std::min(e.first.y, e.second.y),
                             std::max(e.first.x, e.second.x), std::max(e.first.y, e.second.y)});
  const kcore::geo::BoxGrid edge_index(std::move(edge_box_list));
  const sp::Planner planner{o, *outline, edge_ring, edges, edge_index, top_pads, bottom_pads, lines, line_index};
  json planned = json::array(), unplaced = json::array();
  const std::size_t passes = todo.size() + 1;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    std::vector<sp::Label> occupied = fixed;
    std::vector<sp::Body> bodies;
    for (const sp::SilkPart* p : todo)
      if (p->extent) bodies.push_back({*p->extent, p->ref, p->bottom});
    std::vector<const sp::SilkPart*> order;
    for (const sp::SilkPart* p : todo)
      if (p->shown) order.push_back(p);
    // Largest body first; a part without a body counts as area 0.
    auto body = [](const sp::SilkPart* p, double (&r)[4]) {
      r[0] = r[1] = r[2] = r[3] = 0;
      if (p->extent) r[0] = p->extent->min_x, r[1] = p->extent->min_y, r[2] = p->extent->max_x, r[3] = p->extent->max_y;
    };
    std::stable_sort(order.begin(), order.end(), [&](const sp::SilkPart* a, const sp::SilkPart* b) {
      double ra[4], rb[4];
      body(a, ra);
      body(b, rb);
      return kcore::body_area_order(ra, rb);
    });
    json pass_planned = json::array(), pass_unplaced = json::array();
    std::vector<const sp::SilkPart*> failed;
    for (const sp::SilkPart* p : order) {
      auto [placed, row] = planner.place(*p, bodies, occupied);
      if (placed) {
        pass_planned.push_back(std::move(row));
      } else {
        pass_unplaced.push_back(std::move(row));
        failed.push_back(p);
      }
    }
    planned = std::move(pass_planned);
    if (failed.empty()) break;
    for (json& u : pass_unplaced) unplaced.push_back(std::move(u));
    for (const sp::SilkPart* p : failed)
      if (p->shown && p->present) fixed.push_back({p->bottom, *p->present});
    std::erase_if(todo, [&](const sp::SilkPart* p) {
      return std::find(failed.begin(), failed.end(), p) != failed.end();
    });
  }
  json names = json::array();
  for (const json& p : planned)
    names.push_back({{"ref", p["ref"]}, {"x", p["x"]}, {"y", p["y"]}, {"size", p["size"]}, {"rotation", p["rotation"]}});
  return {{"success", true},
          {"planned", std::move(planned)},
          {"unplaced", std::move(unplaced)},
          {"onPadsBefore", std::move(on_pads)},
          {"sizeMm", o.size},
          {"minSizeMm", o.min_size},
          {"gapMm", o.gap},
          {"padClearanceMm", o.pad_clearance},
          {"silkClearanceMm", o.label_clearance},
          {"applyArgs", {{"names", std::move(names)}}},
          {"_hint", sp::kHint}};
}

}  // namespace edachecks
