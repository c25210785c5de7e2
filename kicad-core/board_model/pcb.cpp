#include "kicad-core/board_model/pcb.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

using nlohmann::json;

namespace {

// Hostile input: the tree refuses to nest deeper than this.
const std::string kTooDeep =
    "lists nested deeper than " + std::to_string(sexpr_scan::kMaxDepth) + " levels";

// ---- reading the token tree (views: an absent node reads as none) ----

TokenChildren kids_of(TokenTree node) { return node.children(); }

std::optional<std::string_view> atom_at(TokenTree node, std::size_t i) {
  return token_tree_atom_at(node, i);
}

std::optional<double> num_at(TokenTree node, std::size_t i) {
  return token_tree_number_at(node, i);
}

bool head_is(TokenTree node, std::string_view name) { return token_tree_has_head(node, name); }

TokenTree find_child(TokenTree node, std::string_view name) { return token_tree_find(node, name); }

std::size_t kid_count(TokenTree node) { return node.size(); }

std::optional<std::string> child_atom1(TokenTree node, std::string_view name) {
  TokenTree c = find_child(node, name);
  if (!c) return std::nullopt;
  if (auto a = atom_at(c, 1)) return std::string(*a);
  return std::nullopt;
}

std::optional<double> child_num1(TokenTree node, std::string_view name) {
  TokenTree c = find_child(node, name);
  return c ? num_at(c, 1) : std::nullopt;
}

std::optional<PcbPoint> child_point(TokenTree node, std::string_view name) {
  TokenTree c = find_child(node, name);
  if (!c) return std::nullopt;
  const auto x = num_at(c, 1), y = num_at(c, 2);
  if (!x || !y) return std::nullopt;
  return PcbPoint{*x, *y};
}

std::vector<std::string> atoms_after_head(TokenTree node) {
  std::vector<std::string> out;
  if (!node) return out;
  for (std::size_t i = 1; i < node.size(); ++i)
    if (auto a = atom_at(node, i)) out.emplace_back(*a);
  return out;
}


std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

bool is_decimal_code(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

NetRef read_net_ref(TokenTree net, bool by_name_form) {
  NetRef ref;
  if (!net) return ref;
  const auto a1 = atom_at(net, 1);
  if (!a1) return ref;
  if (!by_name_form && is_decimal_code(*a1)) {
    ref.code = parse_i64(*a1);
    if (auto a2 = atom_at(net, 2)) ref.name = std::string(*a2);
    return ref;
  }
  ref.name = std::string(*a1);
  return ref;
}

// What every item reader needs of the board as a whole.
struct PcbReading {
  bool by_name_form = false;  // nets written by name alone
  bool geometry = false;      // PcbDetail::Geometry or Model
  bool all_properties = true;  // not Model: every footprint property
  BoardHeader header;         // copper layers and the net table, for net names
};

// ---- what the board model's geometry reads ----

// The (xy ...) and (arc ...) points of a (pts ...) list.
PcbPath read_path(TokenTree pts) {
  PcbPath out;
  if (!pts) return out;
  if (const std::optional<TokenWaitingList> waiting = token_tree_waiting(pts)) {
    out.points.reserve(waiting->lists);
    double x, y;
    for (std::size_t at = 0; token_tree_next_waiting_xy(*waiting, at, x, y);) out.points.push_back({x, y});
    return out;
  }
  TokenChildren kids = kids_of(pts);
  kids.drop_front(1);
  out.points.reserve(kids.size());
  for (TokenTree c : kids) {
    if (head_is(c, "xy")) {
      double x, y;
      if (token_tree_number_into(c, 1, x) && token_tree_number_into(c, 2, y)) out.points.push_back({x, y});
    } else if (head_is(c, "arc")) {
      const auto s = child_point(c, "start"), m = child_point(c, "mid"), e = child_point(c, "end");
      if (!s || !m || !e) continue;
      out.arcs.push_back(out.points.size());
      out.points.insert(out.points.end(), {*s, *m, *e});
    }
  }
  return out;
}

PcbDrawing read_drawing(const PcbReading& r, TokenTree item) {
  PcbDrawing d;
  d.head = std::string(token_tree_head(item).value_or(""));
  d.layer = child_atom1(item, "layer").value_or("");
  d.start = child_point(item, "start");
  d.mid = child_point(item, "mid");
  d.end = child_point(item, "end");
  d.center = child_point(item, "center");
  d.angle = child_num1(item, "angle");
  d.pts = read_path(find_child(item, "pts"));
  d.width = stroke_width(item);
  d.has_fill = static_cast<bool>(find_child(item, "fill"));
  d.filled = is_filled(item);
  d.net = item_net_name(r.header, item);
  return d;
}

// Drawings the geometry uses: those on copper or Edge.Cuts.
bool geometry_drawing(const PcbReading& r, TokenTree item) {
  const std::string layer = child_atom1(item, "layer").value_or("");
  return layer == "Edge.Cuts" || is_copper_layer_name(r.header, layer);
}

// The zone as the parts readers see it, and with Geometry its shape.
PcbZone read_zone(const PcbReading& r, TokenTree c) {
  PcbZone z;
  z.net = read_net_ref(find_child(c, "net"), r.by_name_form);
  if (auto n = child_atom1(c, "net_name")) z.net.name = *n;
  z.name = child_atom1(c, "name");
  if (auto p = child_atom1(c, "priority")) z.priority = parse_i64(*p);
  z.layer = child_atom1(c, "layer");
  z.layers = atoms_after_head(find_child(c, "layers"));
  z.uuid = token_tree_uuid(c);
  z.net_name = item_net_name(r.header, c);
  if (!r.geometry) return z;
  z.outline = read_path(find_child(find_child(c, "polygon"), "pts"));
  z.hatched = child_atom1(find_child(c, "fill"), "mode") == std::optional<std::string>("hatch");
  if (const TokenTree keepout = find_child(c, "keepout")) {
    auto& rules = z.keepout.emplace();
    TokenChildren kids = kids_of(keepout);
    kids.drop_front(1);
    for (TokenTree k : kids) {
      const auto head = atom_at(k, 0), value = atom_at(k, 1);
      if (k.is_list() && head && value) rules[std::string(*head)] = std::string(*value);
    }
    return z;
  }
  for (TokenTree f : kids_of(c)) {
    if (!head_is(f, "filled_polygon")) continue;
    z.fills.push_back({child_atom1(f, "layer"), read_path(find_child(f, "pts"))});
  }
  return z;
}

// What segments and arcs share.
template <class Track>
Track read_track(const PcbReading& r, TokenTree c) {
  Track t;
  t.start = child_point(c, "start");
  t.end = child_point(c, "end");
  t.width = child_num1(c, "width");
  t.layer = child_atom1(c, "layer");
  t.uuid = token_tree_uuid(c);
  t.net = read_net_ref(find_child(c, "net"), r.by_name_form);
  t.net_name = item_net_name(r.header, c);
  return t;
}

// A (model ...) that shows (read_model_clause's rule).
bool has_visible_model(TokenTree fp) {
  for (TokenTree c : kids_of(fp))
    if (head_is(c, "model") && !read_model_clause(c).hidden) return true;
  return false;
}

// ---- footprints ----

PcbPad read_pad(const PcbReading& r, TokenTree pad) {
  const bool by_name_form = r.by_name_form;
  PcbPad p;
  p.number = std::string(atom_at(pad, 1).value_or(""));
  p.pad_type = std::string(atom_at(pad, 2).value_or(""));
  p.shape = std::string(atom_at(pad, 3).value_or(""));
  if (TokenTree at = find_child(pad, "at")) {
    p.x = num_at(at, 1);
    p.y = num_at(at, 2);
    p.rotation = num_at(at, 3);
  }
  if (TokenTree size = find_child(pad, "size")) {
    p.width = num_at(size, 1);
    p.height = num_at(size, 2);
  }
  if (TokenTree net = find_child(pad, "net")) {
    NetRef ref = read_net_ref(net, by_name_form);
    if (ref.code || ref.name) p.net = std::move(ref);
  }
  p.layers = atoms_after_head(find_child(pad, "layers"));
  p.net_name = item_net_name(r.header, pad);
  if (TokenTree drill = find_child(pad, "drill")) {
    std::optional<double> smallest;
    for (std::size_t i = 1; i < drill.size(); ++i)
      if (auto v = num_at(drill, i)) smallest = smallest ? std::min(*smallest, *v) : *v;
    p.drill = smallest.value_or(0.0);
  }
  if (TokenTree delta = find_child(pad, "rect_delta")) {
    p.delta_x = num_at(delta, 1);
    p.delta_y = num_at(delta, 2);
  }
  if (r.geometry && p.shape == "custom") {
    p.circle_anchor = child_atom1(find_child(pad, "options"), "anchor") == std::optional<std::string>("circle");
    TokenChildren prims = kids_of(find_child(pad, "primitives"));
    prims.drop_front(1);
    for (TokenTree c : prims)
      if (c.is_list()) p.primitives.push_back(read_drawing(r, c));
  }
  return p;
}

bool on_courtyard(TokenTree item) {
  const auto layer = child_atom1(item, "layer");
  return layer && (*layer == "F.CrtYd" || *layer == "B.CrtYd");
}

void read_courtyard(TokenTree fp, PcbFootprint& out) {
  std::vector<TokenTree> lines, arcs, rects, circles, polys;
  for (TokenTree c : kids_of(fp)) {
    if (!on_courtyard(c)) continue;
    if (head_is(c, "fp_line")) lines.push_back(c);
    else if (head_is(c, "fp_arc")) arcs.push_back(c);
    else if (head_is(c, "fp_rect")) rects.push_back(c);
    else if (head_is(c, "fp_circle")) circles.push_back(c);
    else if (head_is(c, "fp_poly")) polys.push_back(c);
  }
  auto& pts = out.courtyard_points;
  auto& edges = out.courtyard_edges;
  for (const auto* group : {&lines, &arcs})
    for (TokenTree item : *group)
      for (const char* key : {"start", "mid", "end"})
        if (auto p = child_point(item, key)) pts.push_back(*p);
  for (TokenTree r : rects) {
    const auto s = child_point(r, "start"), e = child_point(r, "end");
    if (!s || !e) continue;
    pts.insert(pts.end(), {{s->x, s->y}, {e->x, s->y}, {e->x, e->y}, {s->x, e->y}});
  }
  for (TokenTree c : circles) {
    const auto ctr = child_point(c, "center"), e = child_point(c, "end");
    if (!ctr || !e) continue;
    const double r = std::hypot(e->x - ctr->x, e->y - ctr->y);
    pts.insert(pts.end(), {{ctr->x - r, ctr->y},
                           {ctr->x + r, ctr->y},
                           {ctr->x, ctr->y - r},
                           {ctr->x, ctr->y + r}});
  }
  // A polygon's arcs count with it, flattened as KiCad draws them.
  std::vector<std::vector<PcbPoint>> poly_rings;
  for (TokenTree p : polys) {
    std::vector<PcbPoint> ring;
    for (const geo::Pt& q : geo::outline_ring(arc_path(read_path(find_child(p, "pts"))))) ring.push_back({q.x, q.y});
    pts.insert(pts.end(), ring.begin(), ring.end());
    poly_rings.push_back(std::move(ring));
  }

  for (TokenTree l : lines) {
    const auto s = child_point(l, "start"), e = child_point(l, "end");
    if (s && e) edges.emplace_back(*s, *e);
  }
  for (TokenTree a : arcs) {
    const auto s = child_point(a, "start"), m = child_point(a, "mid"),
               e = child_point(a, "end");
    if (!s || !m || !e) continue;
    const auto arc = arc_points_3pt(*s, *m, *e);
    for (std::size_t i = 1; i < arc.size(); ++i) edges.emplace_back(arc[i - 1], arc[i]);
  }
  for (TokenTree r : rects) {
    const auto s = child_point(r, "start"), e = child_point(r, "end");
    if (!s || !e) continue;
    const PcbPoint c[4] = {{s->x, s->y}, {e->x, s->y}, {e->x, e->y}, {s->x, e->y}};
    for (int i = 0; i < 4; ++i) edges.emplace_back(c[i], c[(i + 1) % 4]);
  }
  for (TokenTree c : circles) {
    const auto ctr = child_point(c, "center"), e = child_point(c, "end");
    if (!ctr || !e) continue;
    const double r = std::hypot(e->x - ctr->x, e->y - ctr->y);
    PcbPoint prev{ctr->x + r, ctr->y};
    for (int i = 1; i <= 180; ++i) {
      const double t = i * 2.0 * 3.14159265358979323846 / 180.0;
      const PcbPoint next{ctr->x + r * std::cos(t), ctr->y + r * std::sin(t)};
      edges.emplace_back(prev, next);
      prev = next;
    }
  }
  for (const std::vector<PcbPoint>& ring : poly_rings) {
    if (ring.size() < 2) continue;
    for (std::size_t i = 0; i < ring.size(); ++i)
      edges.emplace_back(ring[i], ring[geo::next_corner(i, ring.size())]);
  }
}

}  // namespace

namespace {

PcbFootprint read_footprint(const PcbReading& r, TokenTree fp) {
  PcbFootprint f;
  if (TokenTree at = find_child(fp, "at")) {
    const auto x = num_at(at, 1), y = num_at(at, 2);
    if (x && y) f.at = PcbAt{*x, *y, num_at(at, 3)};
  }
  f.lib_id = std::string(atom_at(fp, 1).value_or(""));
  f.sheetname = child_atom1(fp, "sheetname").value_or("");
  f.sheetfile = child_atom1(fp, "sheetfile").value_or("");
  f.attr = child_atom1(fp, "attr").value_or("");
  f.attributes = atoms_after_head(find_child(fp, "attr"));
  f.layer = child_atom1(fp, "layer");
  f.uuid = token_tree_uuid(fp);
  f.path = child_atom1(fp, "path");
  const TokenChildren kids = kids_of(fp);
  for (TokenTree c : kids) {
    if (head_is(c, "property") || head_is(c, "fp_text")) {
      // The later holder of a field wins (footprint_child_field).
      const auto name = footprint_child_field(token_tree_head(c), atom_at(c, 1)), value = atom_at(c, 2);
      if (name && value && (r.all_properties || *name == "Reference" || *name == "Value"))
        f.properties[std::string(*name)] = std::string(*value);
    } else if (head_is(c, "pad") && kid_count(c) > 3) {
      f.pads.push_back(read_pad(r, c));
    } else if (head_is(c, "locked")) {
      f.locked = true;
    } else if (r.geometry && head_is(c, "zone")) {
      f.zones.push_back(read_zone(r, c));
      f.order.push_back(PcbItemKind::Zone);
    } else if (r.geometry && c.is_list()) {
      const auto head = token_tree_head(c);
      if (head && head->starts_with("fp_") && *head != "fp_text" && geometry_drawing(r, c)) {
        f.drawings.push_back(read_drawing(r, c));
        f.order.push_back(PcbItemKind::Drawing);
      }
    }
  }
  f.has3d = has_visible_model(fp);
  if (auto it = f.properties.find("Reference"); it != f.properties.end()) f.reference = it->second;
  if (auto it = f.properties.find("Value"); it != f.properties.end()) f.value = it->second;
  f.pad_count = f.pads.size();
  read_courtyard(fp, f);
  return f;
}

// ---- the outline's box ----

struct BoxBuilder {
  std::optional<double> min_x, min_y, max_x, max_y;
  bool any = false;

  static void widen(std::optional<double>& lo, std::optional<double>& hi, double v) {
    if (std::isnan(v)) return;  // leaves this side as it was
    if (!lo || v < *lo) lo = v;
    if (!hi || v > *hi) hi = v;
  }
  void include(PcbPoint p) {
    any = true;
    widen(min_x, max_x, p.x);
    widen(min_y, max_y, p.y);
  }
};

// An edge of the board model (y up) in the file's box: a line by its ends,
// an arc by its ends and every axis point its sweep passes.
void include_edge(BoxBuilder& box, const OutlineEdge& e) {
  box.include({e.sx, -e.sy});
  box.include({e.ex, -e.ey});
  if (e.kind != OutlineEdge::Kind::Arc) return;
  const double sweep = geo::closed_sweep(e.angle1, e.angle2);
  for (int k = -4; k < 8; ++k) {  // axis angles over three turns, whatever turn the arc starts in
    const double axis = 90.0 * k;
    if (axis < e.angle1 || axis > e.angle1 + sweep) continue;
    const double rad = axis * std::numbers::pi / 180.0;
    box.include({e.cx + e.radius * std::cos(rad), -(e.cy + e.radius * std::sin(rad))});
  }
}

bool on_edge_cuts(TokenTree item) {
  return atom_at(find_child(item, "layer"), 1) == std::string_view("Edge.Cuts");
}

struct OutlineRead {
  std::optional<OutlineBox> box;
  std::vector<std::vector<geo::Pt>> loops;
};

// The box of every Edge.Cuts item, and the loops those items close, chained
// as the board model chains them and turned back to the file's frame:
// a containment check needs the shape, a rounded corner is not in the box.
OutlineRead read_outline(const PcbReading& r, TokenTree root) {
  BoxBuilder box;
  BoardModel scratch;
  std::vector<OutlineEdge> pool;
  auto chain = [&](TokenTree item, const Placement& place) {
    project_drawing(r.header, read_drawing(r, item), place, std::nullopt, scratch, pool);
  };
  const TokenChildren kids = kids_of(root);
  // The edges are chained kind by kind, in this order; one walk over a
  // large board's items sorts them out.
  constexpr std::string_view kKinds[] = {"gr_line", "gr_rect", "gr_arc", "gr_circle", "gr_poly"};
  std::vector<TokenTree> by_kind[std::size(kKinds)];
  for (TokenTree g : kids) {
    const std::optional<std::string_view> head = token_tree_head(g);
    if (!head || !head->starts_with("gr_")) continue;
    for (std::size_t k = 0; k < std::size(kKinds); ++k)
      if (*head == kKinds[k]) {
        if (on_edge_cuts(g)) by_kind[k].push_back(g);
        break;
      }
  }
  for (const std::vector<TokenTree>& edges : by_kind) {
    for (TokenTree g : edges) {
      chain(g, Placement{});
      const auto s = child_point(g, "start"), m = child_point(g, "mid"),
                 e = child_point(g, "end"), c = child_point(g, "center");
      for (const auto& p : {s, e, m})
        if (p) box.include(*p);
      // An arc edge counts with its true extent, as KiCad boxes it.
      if (s && m && e)
        if (const std::optional<geo::Box> b = geo::outline_extent({{{s->x, s->y}, {m->x, m->y}, {e->x, e->y}}, {0}})) {
          box.include({b->min_x, b->min_y});
          box.include({b->max_x, b->max_y});
        }
      if (c && e) {
        const double r = std::hypot(e->x - c->x, e->y - c->y);
        box.include({c->x - r, c->y - r});
        box.include({c->x + r, c->y + r});
      }
      // A polygon's arc corners count with their true extent, not their ends.
      if (const std::optional<geo::Box> b = geo::outline_extent(arc_path(read_path(find_child(g, "pts"))))) {
        box.include({b->min_x, b->min_y});
        box.include({b->max_x, b->max_y});
      }
    }
  }
  for (TokenTree fp : kids) {
    if (!head_is(fp, "footprint") && !head_is(fp, "module")) continue;
    double fx = 0, fy = 0, frot = 0;
    if (TokenTree at = find_child(fp, "at")) {
      fx = num_at(at, 1).value_or(0);
      fy = num_at(at, 2).value_or(0);
      frot = num_at(at, 3).value_or(0);
    }
    const Pt origin = standard_point(PcbPoint{fx, fy});
    const Placement place{origin.x, origin.y, frot};
    for (TokenTree g : kids_of(fp)) {
      const bool drawn = head_is(g, "fp_line") || head_is(g, "fp_rect") || head_is(g, "fp_arc");
      if (!(drawn || head_is(g, "fp_circle") || head_is(g, "fp_poly")) || !on_edge_cuts(g)) continue;
      const std::size_t before = pool.size();
      chain(g, place);
      if (!drawn) continue;
      // The edges as placed: turned with their footprint, arcs at their true extent.
      for (std::size_t i = before; i < pool.size(); ++i) include_edge(box, pool[i]);
    }
  }
  OutlineRead out;
  if (!pool.empty()) {
    assemble_outline(std::move(pool), scratch);
    for (const OutlineRing& ring : scratch.outline) {
      std::vector<geo::Pt> loop = ring_polygon(ring);
      for (geo::Pt& p : loop) p.y = -p.y;
      out.loops.push_back(std::move(loop));
    }
  }
  if (!box.any) return out;
  OutlineBox& b = out.box.emplace();
  const double x0 = box.min_x.value_or(0), x1 = box.max_x.value_or(0);
  const double y0 = box.min_y.value_or(0), y1 = box.max_y.value_or(0);
  b.min_x = round_um(x0);
  b.min_y = round_um(y0);
  b.max_x = round_um(x1);
  b.max_y = round_um(y1);
  b.width = round_um(x1 - x0);
  b.height = round_um(y1 - y0);
  return out;
}

void read_header(TokenTree root, Pcb& pcb) {
  pcb.version = child_atom1(root, "version");
  pcb.generator = child_atom1(root, "generator");
  pcb.paper = child_atom1(root, "paper");
  if (TokenTree general = find_child(root, "general"))
    pcb.thickness = child_num1(general, "thickness");
  if (TokenTree tb = find_child(root, "title_block")) {
    for (const char* key : {"title", "date", "rev", "company"})
      if (auto v = child_atom1(tb, key); v && !v->empty()) pcb.title_block[key] = *v;
    for (TokenTree c : kids_of(tb)) {
      if (!head_is(c, "comment")) continue;
      const auto n = atom_at(c, 1), text = atom_at(c, 2);
      if (n && text) pcb.title_block["comment_" + std::string(*n)] = std::string(*text);
    }
  }
  if (TokenTree layers = find_child(root, "layers")) {
    const TokenChildren kids = kids_of(layers);
    for (std::size_t i = 1; i < kids.size(); ++i) {
      TokenTree l = kids[i];
      if (kid_count(l) < 3) continue;
      PcbLayer layer;
      layer.ordinal = std::string(atom_at(l, 0).value_or(""));
      layer.name = std::string(atom_at(l, 1).value_or(""));
      layer.kind = std::string(atom_at(l, 2).value_or(""));
      if (kid_count(l) > 3) layer.user_name = std::string(atom_at(l, 3).value_or(""));
      pcb.layers.push_back(std::move(layer));
    }
  }
}

void gather_nets_by_name(Pcb& pcb) {
  bool any_pad_code = false;
  for (const PcbFootprint& f : pcb.footprints)
    for (const PcbPad& p : f.pads)
      if (p.net && p.net->code) any_pad_code = true;
  pcb.nets_by_name = !any_pad_code;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::optional<std::string>& name) {
    if (name && !name->empty() && seen.insert(*name).second) pcb.nets.push_back({std::nullopt, *name});
  };
  for (const PcbFootprint& f : pcb.footprints)
    for (const PcbPad& p : f.pads)
      if (p.net) add(p.net->name);
  for (const PcbSegment& s : pcb.segments) add(s.net.name);
  for (const PcbVia& v : pcb.vias) add(v.net.name);
  for (const PcbZone& z : pcb.zones) add(z.net.name);
}

}  // namespace

// ---- the typed board ----

json Pcb::general() const {
  json out = json::object();
  if (thickness) out["thickness"] = *thickness;
  return out;
}

json Pcb::title_block_json() const {
  json out = json::object();
  for (const auto& [k, v] : title_block) out[k] = v;
  return out;
}

Status check_pcb_text(std::string_view text) {
  std::optional<FilterRatioRepair> repair = repair_filter_ratio(text);
  const TokenTreeShape shape = token_tree_shape(repair ? std::string_view(repair->text) : text);
  if (shape.nesting_too_deep) return core_error("board_unparsable", kTooDeep);
  if (!shape.has_root) return core_error("board_unparsable", "Empty S-expression");
  if (!shape.root_is_list) return core_error("board_unparsable", "not an s-expression document");
  if (!shape.root_closes) return core_error("board_unparsable", std::string(kBoardNeverCloses));
  return ok_status();
}

namespace {

// A board whose pours hold this many fill points reads its pours and its
// outline on a second thread, beside its footprints and tracks: the fills
// are most of a large board's numbers. A smaller board is not worth a thread.
constexpr std::size_t kFillPointsForSideRead = 20000;

std::size_t fill_points(TokenTree root) {
  std::size_t points = 0;
  for (TokenTree c : kids_of(root)) {
    if (!head_is(c, "zone")) continue;
    for (TokenTree f : kids_of(c)) {
      if (!head_is(f, "filled_polygon")) continue;
      const TokenTree pts = find_child(f, "pts");
      const std::optional<TokenWaitingList> waiting = token_tree_waiting(pts);
      points += waiting ? waiting->lists : kid_count(pts);
    }
  }
  return points;
}

// What the second thread reads: the board's own pours, in file order, and
// its outline.
struct PoursAndOutline {
  std::vector<PcbZone> zones;
  std::optional<OutlineRead> outline;
};

PoursAndOutline read_pours_and_outline(const PcbReading& r, TokenTree root, bool outline,
                                       const std::atomic<bool>* stop) {
  PoursAndOutline out;
  for (TokenTree c : kids_of(root)) {
    if (stop && stop->load(std::memory_order_relaxed)) return out;
    if (head_is(c, "zone")) out.zones.push_back(read_zone(r, c));
  }
  if (outline) out.outline = read_outline(r, root);
  return out;
}

}  // namespace

Pcb read_pcb(TokenTree root, std::string path_label, PcbDetail detail) {
  Pcb pcb;
  pcb.path = std::move(path_label);
  read_header(root, pcb);
  PcbReading r;
  const auto version = pcb.version ? parse_i64(*pcb.version) : std::nullopt;
  r.by_name_form = version && *version >= kNetsByNameVersion;
  r.geometry = detail == PcbDetail::Geometry || detail == PcbDetail::Model;
  r.all_properties = detail != PcbDetail::Model;
  r.header = read_board_header(root);
  const bool by_name_form = r.by_name_form;
  auto keep = [&](auto& list, auto item, PcbItemKind kind) {
    list.push_back(std::move(item));
    if (r.geometry) pcb.order.push_back(kind);
  };
  const bool outline = detail != PcbDetail::Copper;  // footprints' edge drawings were not read
  const bool footprints_only = detail == PcbDetail::Footprints;
  std::optional<Beside<PoursAndOutline>> side;
  if (r.geometry && fill_points(root) >= kFillPointsForSideRead)
    side.emplace([&r, root, outline](const std::atomic<bool>* stop) {
      return read_pours_and_outline(r, root, outline, stop);
    }, "kicad-board-pours");

  for (TokenTree c : kids_of(root)) {
    const auto head = token_tree_head(c);
    if (!head) continue;
    if (*head == "net") {
      NetRef ref = read_net_ref(c, by_name_form);
      if (ref.code) pcb.nets.push_back({ref.code, std::string(atom_at(c, 2).value_or(""))});
    } else if (*head == "footprint" || *head == "module") {  // KiCad 5 writes (module …)
      if (kid_count(c) > 1) keep(pcb.footprints, read_footprint(r, c), PcbItemKind::Footprint);
    } else if (footprints_only) {
      continue;
    } else if (*head == "segment") {
      keep(pcb.segments, read_track<PcbSegment>(r, c), PcbItemKind::Segment);
    } else if (*head == "via") {
      PcbVia v;
      v.at = child_point(c, "at");
      v.size = child_num1(c, "size");
      v.drill = child_num1(c, "drill");
      v.layers = atoms_after_head(find_child(c, "layers"));
      v.layer = child_atom1(c, "layer");
      if (auto t = atom_at(c, 1)) v.via_type = std::string(*t);
      v.uuid = token_tree_uuid(c);
      v.net = read_net_ref(find_child(c, "net"), by_name_form);
      v.net_name = item_net_name(r.header, c);
      keep(pcb.vias, std::move(v), PcbItemKind::Via);
    } else if (*head == "zone") {
      if (side)
        pcb.order.push_back(PcbItemKind::Zone);  // read beside, in this order
      else
        keep(pcb.zones, read_zone(r, c), PcbItemKind::Zone);
    } else if (!r.geometry) {
      continue;
    } else if (*head == "arc") {
      PcbArc a = read_track<PcbArc>(r, c);
      a.mid = child_point(c, "mid");
      keep(pcb.arcs, std::move(a), PcbItemKind::Arc);
    } else if (head->starts_with("gr_") && c.is_list() && geometry_drawing(r, c)) {
      keep(pcb.drawings, read_drawing(r, c), PcbItemKind::Drawing);
    }
  }
  std::optional<OutlineRead> edges;
  if (side) {
    PoursAndOutline read = side->take();
    pcb.zones = std::move(read.zones);
    edges = std::move(read.outline);
  } else if (outline) {
    edges = read_outline(r, root);
  }
  if (edges) {
    pcb.outline = edges->box;
    pcb.outline_loops = std::move(edges->loops);
  }
  if (pcb.nets.empty()) gather_nets_by_name(pcb);
  pcb.copper_layers = std::move(r.header.copper_layers);
  return pcb;
}

Result<Pcb> parse_pcb(std::string_view text, std::string path_label, PcbDetail detail) {
  return parse_pcb(text, std::move(path_label), detail, {});
}

const TokenTreePrune* unread_lists(PcbDetail detail) {
  // Inside footprints, pours and texts.
  static constexpr std::string_view kUnreadByCopper[] = {"fp_line",        "fp_arc",        "fp_circle",
                                                         "fp_rect",        "fp_poly",       "fp_curve",
                                                         "filled_polygon", "fill_segments", "render_cache"};
  // Tracks, vias and pours; the one such list below the top, a footprint's
  // rule area, goes unread without geometry.
  static constexpr std::string_view kUnreadByFootprints[] = {"segment", "via",          "zone",         "effects",
                                                             "render_cache", "filled_polygon", "fill_segments"};
  static const TokenTreePrune copper{3, kUnreadByCopper};
  static const TokenTreePrune footprints{2, kUnreadByFootprints};
  if (detail == PcbDetail::Copper) return &copper;
  if (detail == PcbDetail::Footprints) return &footprints;
  return nullptr;
}

Result<Pcb> parse_pcb(std::string_view text, std::string path_label, PcbDetail detail,
                      const std::function<void(TokenTree)>& also_read) {
  const TokenTreePrune* prune = unread_lists(detail);
  TokenDoc doc = prune ? parse_token_tree_in_place(text, *prune) : parse_token_tree_in_place(text);
  // KiCad 9 writes teardrops as ")filter_ratio 0.9)", which closes the board
  // early: read the mended text, or everything after the first fault is lost.
  // The tree's pass notes the fault (outside strings) on its way.
  if (doc.facts().filterRatioAfterClose) {
    if (std::optional<FilterRatioRepair> repair = repair_filter_ratio(text))
      doc = prune ? parse_token_tree(std::move(repair->text), *prune) : parse_token_tree(std::move(repair->text));
  }
  if (doc.nesting_too_deep()) return core_error("board_unparsable", kTooDeep);
  const TokenTree root = doc.root();
  if (!root) return core_error("board_unparsable", "Empty S-expression");
  if (!root.is_list()) return core_error("board_unparsable", "not an s-expression document");
  if (board_list_never_closes(doc)) return core_error("board_unparsable", std::string(kBoardNeverCloses));
  Pcb pcb = read_pcb(root, std::move(path_label), detail);
  if (also_read) also_read(root);
  return pcb;
}

json net_ref_json(bool nets_by_name, const NetRef& net) {
  if (nets_by_name) return net.name.value_or("");
  if (net.code) return *net.code;
  return nullptr;
}

bool any_segment_width(const Pcb& pcb) {
  return std::any_of(pcb.segments.begin(), pcb.segments.end(),
                     [](const PcbSegment& s) { return s.width && *s.width != 0; });
}

std::vector<double> segment_widths_on_net(const Pcb& pcb, const json& net) {
  std::vector<double> out;
  for (const PcbSegment& s : pcb.segments)
    if (s.width && *s.width != 0 && net_ref_json(pcb.nets_by_name, s.net) == net)
      out.push_back(*s.width);
  return out;
}

ModelClause read_model_clause(TokenTree model) {
  ModelClause m;
  m.path = std::string(atom_at(model, 1).value_or(""));
  auto xyz = [&](const char* name, double (&out)[3]) {
    const TokenTree v = find_child(find_child(model, name), "xyz");
    if (!v) return;
    const auto x = num_at(v, 1), y = num_at(v, 2), z = num_at(v, 3);
    if (!x || !y || !z) return;
    out[0] = *x;
    out[1] = *y;
    out[2] = *z;
  };
  xyz("offset", m.offset);
  xyz("scale", m.scale);
  xyz("rotate", m.rotate);
  // Hidden by a (hide) other than (hide no), or by a bare hide beside it.
  if (TokenTree hide = find_child(model, "hide")) {
    const auto arg = atom_at(hide, 1);
    m.hidden = !arg || *arg != "no";
  }
  const TokenChildren kids = kids_of(model);
  for (std::size_t i = 1; i < kids.size(); ++i)
    if (auto a = atom_at(model, i); a && *a == "hide") m.hidden = true;
  return m;
}

std::vector<ModelClause> read_model_clauses(TokenTree footprint) {
  std::vector<ModelClause> out;
  for (TokenTree c : kids_of(footprint))
    if (head_is(c, "model")) out.push_back(read_model_clause(c));
  return out;
}

std::vector<std::size_t> copper_stackup_positions(TokenTree stackup) {
  std::vector<std::size_t> out;
  std::size_t position = 0;
  for (TokenTree c : kids_of(stackup)) {
    if (!head_is(c, "layer")) continue;
    if (auto t = child_atom1(c, "type"); t && *t == "copper") out.push_back(position);
    ++position;
  }
  return out;
}

geo::ArcPath arc_path(const PcbPath& path) {
  geo::ArcPath out;
  out.points.reserve(path.points.size());
  for (const PcbPoint& p : path.points) out.points.push_back({p.x, p.y});
  out.arcs = path.arcs;
  return out;
}

}  // namespace kcore
