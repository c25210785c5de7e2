#include "kicad-core/board_model/pcb.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/board_model/pcb_geometry.h"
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

// Every (xy x y) of a node's (pts ...) child whose two atoms are numbers.
std::vector<PcbPoint> pts_points(TokenTree node) {
  std::vector<PcbPoint> out;
  TokenTree pts = find_child(node, "pts");
  if (!pts) return out;
  for (TokenTree xy : kids_of(pts)) {
    if (!head_is(xy, "xy")) continue;
    const auto x = num_at(xy, 1), y = num_at(xy, 2);
    if (x && y) out.push_back({*x, *y});
  }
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

// ---- footprints ----

PcbPad read_pad(TokenTree pad, bool by_name_form) {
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
  for (TokenTree p : polys) {
    const auto ring = pts_points(p);
    pts.insert(pts.end(), ring.begin(), ring.end());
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
  for (TokenTree p : polys) {
    const auto ring = pts_points(p);
    if (ring.size() < 2) continue;
    for (std::size_t i = 0; i < ring.size(); ++i)
      edges.emplace_back(ring[i], ring[(i + 1) % ring.size()]);
  }
}

PcbFootprint read_footprint(TokenTree fp, bool by_name_form) {
  PcbFootprint f;
  if (TokenTree at = find_child(fp, "at")) {
    const auto x = num_at(at, 1), y = num_at(at, 2);
    if (x && y) f.at = PcbAt{*x, *y, num_at(at, 3)};
  }
  f.lib_id = std::string(atom_at(fp, 1).value_or(""));
  f.sheetname = child_atom1(fp, "sheetname").value_or("");
  f.sheetfile = child_atom1(fp, "sheetfile").value_or("");
  f.attr = child_atom1(fp, "attr").value_or("");
  f.layer = child_atom1(fp, "layer");
  f.uuid = child_atom1(fp, "uuid");
  f.path = child_atom1(fp, "path");
  const TokenChildren kids = kids_of(fp);
  for (TokenTree c : kids) {
    if (head_is(c, "property")) {
      const auto name = atom_at(c, 1), value = atom_at(c, 2);
      if (name && value) f.properties[std::string(*name)] = std::string(*value);
    } else if (head_is(c, "pad") && kid_count(c) > 3) {
      f.pads.push_back(read_pad(c, by_name_form));
    } else if (head_is(c, "locked")) {
      f.locked = true;
    }
  }
  for (TokenTree c : kids) {
    if (!head_is(c, "fp_text")) continue;
    const auto kind = atom_at(c, 1), text = atom_at(c, 2);
    if (!kind || !text) continue;
    if (*kind == "reference") f.properties.try_emplace("Reference", *text);
    if (*kind == "value") f.properties.try_emplace("Value", *text);
  }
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

bool on_edge_cuts(TokenTree item) {
  const auto layer = child_atom1(item, "layer");
  return layer && *layer == "Edge.Cuts";
}

std::optional<OutlineBox> read_outline(TokenTree root) {
  BoxBuilder box;
  const TokenChildren kids = kids_of(root);
  for (const char* kind : {"gr_line", "gr_rect", "gr_arc", "gr_circle", "gr_poly"}) {
    for (TokenTree g : kids) {
      if (!head_is(g, kind) || !on_edge_cuts(g)) continue;
      const auto s = child_point(g, "start"), m = child_point(g, "mid"),
                 e = child_point(g, "end"), c = child_point(g, "center");
      for (const auto& p : {s, e, m})
        if (p) box.include(*p);
      if (s && m && e)
        for (const PcbPoint& p : arc_points_3pt(*s, *m, *e)) box.include(p);
      if (c && e) {
        const double r = std::hypot(e->x - c->x, e->y - c->y);
        box.include({c->x - r, c->y - r});
        box.include({c->x + r, c->y + r});
      }
      for (const PcbPoint& p : pts_points(g)) box.include(p);
    }
  }
  for (TokenTree fp : kids) {
    if (!head_is(fp, "footprint")) continue;
    double fx = 0, fy = 0;
    if (TokenTree at = find_child(fp, "at")) {
      fx = num_at(at, 1).value_or(0);
      fy = num_at(at, 2).value_or(0);
    }
    for (TokenTree g : kids_of(fp)) {
      if (!(head_is(g, "fp_line") || head_is(g, "fp_rect") || head_is(g, "fp_arc")) ||
          !on_edge_cuts(g))
        continue;
      for (const char* key : {"start", "end", "center", "mid"})
        if (auto p = child_point(g, key)) box.include({p->x + fx, p->y + fy});
    }
  }
  if (!box.any) return std::nullopt;
  OutlineBox out;
  const double x0 = box.min_x.value_or(0), x1 = box.max_x.value_or(0);
  const double y0 = box.min_y.value_or(0), y1 = box.max_y.value_or(0);
  out.min_x = round_um(x0);
  out.min_y = round_um(y0);
  out.max_x = round_um(x1);
  out.max_y = round_um(y1);
  out.width = round_um(x1 - x0);
  out.height = round_um(y1 - y0);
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
  return ok_status();
}

Result<Pcb> parse_pcb(std::string_view text, std::string path_label) {
  // KiCad 9 writes teardrops as ")filter_ratio 0.9)", which closes the board
  // early: read the mended text, or everything after the first fault is lost.
  std::optional<FilterRatioRepair> repair = repair_filter_ratio(text);
  const TokenDoc doc =
      repair ? parse_token_tree(std::move(repair->text)) : parse_token_tree_in_place(text);
  if (doc.nesting_too_deep()) return core_error("board_unparsable", kTooDeep);
  const TokenTree root = doc.root();
  if (!root) return core_error("board_unparsable", "Empty S-expression");
  if (!root.is_list()) return core_error("board_unparsable", "not an s-expression document");
  Pcb pcb;
  pcb.path = std::move(path_label);
  read_header(root, pcb);
  const auto version = pcb.version ? parse_i64(*pcb.version) : std::nullopt;
  const bool by_name_form = version && *version >= kNetsByNameVersion;

  for (TokenTree c : kids_of(root)) {
    const auto head = token_tree_head(c);
    if (!head) continue;
    if (*head == "net") {
      NetRef ref = read_net_ref(c, by_name_form);
      if (ref.code) pcb.nets.push_back({ref.code, std::string(atom_at(c, 2).value_or(""))});
    } else if (*head == "footprint") {
      if (kid_count(c) > 1) pcb.footprints.push_back(read_footprint(c, by_name_form));
    } else if (*head == "segment") {
      PcbSegment s;
      s.start = child_point(c, "start");
      s.end = child_point(c, "end");
      s.width = child_num1(c, "width");
      s.layer = child_atom1(c, "layer");
      s.uuid = child_atom1(c, "uuid");
      s.net = read_net_ref(find_child(c, "net"), by_name_form);
      pcb.segments.push_back(std::move(s));
    } else if (*head == "via") {
      PcbVia v;
      v.at = child_point(c, "at");
      v.size = child_num1(c, "size");
      v.drill = child_num1(c, "drill");
      v.layers = atoms_after_head(find_child(c, "layers"));
      if (auto t = atom_at(c, 1)) v.via_type = std::string(*t);
      v.uuid = child_atom1(c, "uuid");
      v.net = read_net_ref(find_child(c, "net"), by_name_form);
      pcb.vias.push_back(std::move(v));
    } else if (*head == "zone") {
      PcbZone z;
      z.net = read_net_ref(find_child(c, "net"), by_name_form);
      if (auto n = child_atom1(c, "net_name")) z.net.name = *n;
      z.name = child_atom1(c, "name");
      if (auto p = child_atom1(c, "priority")) z.priority = parse_i64(*p);
      z.layer = child_atom1(c, "layer");
      z.layers = atoms_after_head(find_child(c, "layers"));
      z.uuid = child_atom1(c, "uuid");
      pcb.zones.push_back(std::move(z));
    }
  }
  pcb.outline = read_outline(root);
  if (pcb.nets.empty()) gather_nets_by_name(pcb);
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
  if (TokenTree hide = find_child(model, "hide")) {
    const auto arg = atom_at(hide, 1);
    m.hidden = !arg || *arg != "no";
  } else {
    const TokenChildren kids = kids_of(model);
    for (std::size_t i = 1; i < kids.size(); ++i)
      if (auto a = atom_at(model, i); a && *a == "hide") m.hidden = true;
  }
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

}  // namespace kcore
