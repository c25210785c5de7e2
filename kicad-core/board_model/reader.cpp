#include "kicad-core/board_model/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/part_records.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/base/frame.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"

namespace kcore {
namespace {

using nlohmann::json;

std::optional<std::int64_t> integer_text(std::string_view t) {
  std::int64_t v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (b != e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e || b == e) return std::nullopt;
  return v;
}

int copper_sort_key(std::string_view name) {
  if (name == "F.Cu") return 0;
  if (name == "B.Cu") return 1000;
  if (name.starts_with("In") && name.ends_with(".Cu") && name.size() > 5) {
    const std::string_view digits = name.substr(2, name.size() - 5);
    int n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return n;
  }
  return 999;
}

// ---- tracks, arcs, vias ----

void project_segment(const PcbSegment& seg, BoardModel& m) {
  if (!seg.start || !seg.end) return;
  const Pt s = standard_point(*seg.start), e = standard_point(*seg.end);
  BoardTrack t;
  t.layer = seg.layer.value_or("");
  t.width = seg.width.value_or(0.0);
  t.net = seg.net_name;
  t.uuid = seg.uuid;
  t.sx = s.x, t.sy = s.y, t.ex = e.x, t.ey = e.y;
  m.tracks.push_back(std::move(t));
}

void project_arc(const PcbArc& arc, BoardModel& m) {
  if (!arc.start || !arc.mid || !arc.end) return;
  const Pt s = standard_point(*arc.start), mid = standard_point(*arc.mid), e = standard_point(*arc.end);
  const std::string layer = arc.layer.value_or("");
  const double width = arc.width.value_or(0.0);
  const std::optional<ArcFit> fit = arc_from_three_points(s, mid, e);
  if (!fit) {
    BoardTrack t;
    t.layer = layer, t.net = arc.net_name, t.width = width;
    t.sx = s.x, t.sy = s.y, t.ex = e.x, t.ey = e.y;
    m.tracks.push_back(std::move(t));
    return;
  }
  BoardArc a;
  a.layer = layer, a.net = arc.net_name, a.width = width;
  a.cx = fit->cx, a.cy = fit->cy, a.radius = fit->radius, a.angle1 = fit->angle1, a.angle2 = fit->angle2;
  m.arcs.push_back(std::move(a));
}

// The layers an item names: its (layers ...), else its (layer ...).
std::vector<std::string> written_layers(const std::vector<std::string>& layers,
                                        const std::optional<std::string>& layer) {
  if (!layers.empty() || !layer) return layers;
  return {*layer};
}

void project_via(const BoardHeader& h, const PcbVia& via, BoardModel& m) {
  if (!via.at) return;
  const Pt at = standard_point(*via.at);
  BoardVia v;
  const std::string first = via.via_type.value_or("");
  if (first == "blind" || first == "micro" || first == "through" || first == "buried") v.kind = first;
  v.size = via.size.value_or(0.0);
  v.drill = via.drill.value_or(0.0);
  v.net = via.net_name;
  const std::vector<std::string> cu = copper_layers_of(h, written_layers(via.layers, via.layer));
  if (!cu.empty()) {
    v.layer_from = cu.front();
    v.layer_to = cu.back();
  } else if (!h.copper_layers.empty()) {
    v.layer_from = h.copper_layers.front();
    v.layer_to = h.copper_layers.back();
  } else {
    v.layer_from = "F.Cu";
    v.layer_to = "B.Cu";
  }
  v.x = at.x, v.y = at.y;
  m.vias.push_back(std::move(v));
}

// ---- footprints and pads ----

std::vector<Pt> rect_corners(double hx, double hy) {
  return {{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}};
}

double pad_edge_min_distance(Pt p, const std::vector<Pt>& poly) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < poly.size(); ++i)
    best = std::min(best, geo::pad_edge_distance(p, poly[i], poly[(i + 1) % poly.size()]));
  return best;
}

std::optional<Pt> standard_opt(const std::optional<PcbPoint>& p) {
  if (!p) return std::nullopt;
  return standard_point(*p);
}

// The box of a custom pad's copper: anchor and primitives, grown by the
// widest half stroke; copperPoints when one filled polygon covers the anchor.
void project_custom_pad(const PcbPad& pad, BoardPad& p) {
  const double hx = p.size_x / 2, hy = p.size_y / 2;
  const bool circle_anchor = pad.circle_anchor;
  std::vector<Pt> anchor;
  if (circle_anchor) {
    for (int i = 0; i < 16; ++i) anchor.push_back(circle_point16(0, 0, hx, i));
  } else {
    anchor = rect_corners(hx, hy);
  }
  std::vector<Pt> prim_pts;
  double w = 0;
  for (const PcbDrawing& c : pad.primitives) {
    w = std::max(w, c.width / 2);
    const std::string& head = c.head;
    if (head == "gr_line" || head == "gr_rect") {
      for (const auto& q : {c.start, c.end})
        if (q) prim_pts.push_back(standard_point(*q));
    } else if (head == "gr_circle") {
      const auto ctr = standard_opt(c.center);
      const auto end = standard_opt(c.end);
      if (ctr && end) {
        const double r = std::hypot(end->x - ctr->x, end->y - ctr->y);
        for (const Pt& k : rect_corners(r, r)) prim_pts.push_back({ctr->x + k.x, ctr->y + k.y});
      }
    } else if (head == "gr_arc") {
      const auto s = standard_opt(c.start);
      const auto mid = standard_opt(c.mid);
      const auto e = standard_opt(c.end);
      if (s && mid && e) {
        const std::optional<ArcFit> fit = arc_from_three_points(*s, *mid, *e);
        if (!fit) {
          prim_pts.push_back(*s);
          prim_pts.push_back(*e);
        } else {
          std::vector<Pt> pts = arc_points(fit->cx, fit->cy, fit->radius, fit->angle1, fit->angle2);
          if (std::hypot(pts.front().x - s->x, pts.front().y - s->y) >
              std::hypot(pts.back().x - s->x, pts.back().y - s->y))
            std::reverse(pts.begin(), pts.end());
          prim_pts.insert(prim_pts.end(), pts.begin(), pts.end());
        }
      }
    } else if (head == "gr_poly" || head == "gr_curve" || head == "gr_bbox") {
      const std::vector<Pt> pts = path_points(c.pts);
      prim_pts.insert(prim_pts.end(), pts.begin(), pts.end());
    }
  }
  if (pad.primitives.size() == 1 && pad.primitives.front().head == "gr_poly" &&
      (!pad.primitives.front().has_fill || pad.primitives.front().filled)) {
    const std::vector<Pt> poly = path_points(pad.primitives.front().pts);
    if (poly.size() >= 3) {
      const std::vector<Pt> tests = circle_anchor ? std::vector<Pt>{{0, 0}} : anchor;
      const bool all_in = std::all_of(tests.begin(), tests.end(), [&](const Pt& q) {
        return geo::point_in_polygon(q.x, q.y, poly) || pad_edge_min_distance(q, poly) < 1e-6;
      });
      if (all_in) {
        std::vector<Pt> placed;
        for (const Pt& q : poly) placed.push_back(geo::place_point(q, p.x, p.y, p.rotation));
        p.copper_points = std::move(placed);
      }
    }
  }
  std::vector<Pt> all = anchor;
  all.insert(all.end(), prim_pts.begin(), prim_pts.end());
  for (Pt& q : all) q = geo::place_point(q, p.x, p.y, p.rotation);
  const geo::Box b = *geo::points_bbox(all);
  p.anchor = true;
  p.anchor_x = p.x;
  p.anchor_y = p.y;
  p.size_x = b.max_x - b.min_x + 2 * w;
  p.size_y = b.max_y - b.min_y + 2 * w;
  p.x = (b.min_x + b.max_x) / 2;
  p.y = (b.min_y + b.max_y) / 2;
  p.rotation = 0;
}

void project_pad(const BoardHeader& h, const PcbPad& pad, const BoardFootprint& fp, BoardModel& m) {
  if (!pad.x || !pad.y) return;
  BoardPad p;
  p.name = pad.number;
  p.pad_type = pad.pad_type;
  p.kicad_shape = pad.shape;
  p.rotation = pad.rotation.value_or(0.0);
  const Pt pos = geo::place_point(standard_point(PcbPoint{*pad.x, *pad.y}), fp.x, fp.y, fp.rotation);
  p.size_x = pad.width.value_or(0.0);
  p.size_y = pad.height.value_or(0.0);
  p.drill = pad.drill;
  const std::vector<std::string>& written = pad.layers;
  const std::vector<std::string> cu = copper_layers_of(h, written);
  const bool npth = p.pad_type == "np_thru_hole";
  if (cu.empty() && !npth) return;
  const bool star = std::find(written.begin(), written.end(), "*.Cu") != written.end();
  p.layer = (cu.size() > 1 || npth || star) ? "*.Cu" : cu.front();
  if (npth) {
    p.layers = cu.empty() ? h.copper_layers : cu;
  } else {
    p.layers = cu;
    p.net = pad.net_name;
  }
  if (p.kicad_shape == "circle") {
    p.shape = "circle";
  } else if (p.kicad_shape == "oval") {
    p.shape = "round";
  } else if (p.kicad_shape == "roundrect") {
    p.shape = "roundrect";
  } else {
    p.shape = "rect";
  }
  p.x = pos.x;
  p.y = pos.y;
  if (p.kicad_shape == "trapezoid") {
    p.size_x += std::fabs(pad.delta_y.value_or(0.0));
    p.size_y += std::fabs(pad.delta_x.value_or(0.0));
  }
  if (p.kicad_shape == "custom") project_custom_pad(pad, p);
  p.ref = fp.ref;
  m.pads.push_back(std::move(p));
}

void project_footprint(const BoardHeader& h, const PcbFootprint& f, BoardModel& m,
                       std::vector<OutlineEdge>& pool) {
  BoardFootprint fp;
  if (f.at) {
    const Pt at = standard_point(PcbPoint{f.at->x, f.at->y});
    fp.x = at.x, fp.y = at.y;
    fp.rotation = f.at->rotation.value_or(0.0);
  }
  fp.bottom = f.layer.value_or("F.Cu") == "B.Cu";
  fp.ref = f.reference;
  fp.value = f.value;
  fp.has3d = f.has3d;
  fp.attributes = f.attributes;
  fp.lib_id = f.lib_id;
  m.footprints.push_back(fp);
  for (const PcbPad& pad : f.pads) project_pad(h, pad, fp, m);
  const Placement place{fp.x, fp.y, fp.rotation};
  const std::optional<std::string> ref = fp.ref;
  std::size_t drawing = 0, zone = 0;
  for (PcbItemKind kind : f.order) {
    if (kind == PcbItemKind::Drawing) {
      project_drawing(h, f.drawings[drawing++], place, ref, m, pool);
    } else if (kind == PcbItemKind::Zone) {
      project_zone(h, f.zones[zone++], ref, m);
    }
  }
}

// ---- JSON helpers ----

json pts_array(const std::vector<Pt>& pts, bool standard) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(pts.size());
  for (const Pt& p : pts) out.push_back(frame_point_json(p.x, p.y, standard));
  return out;
}

using geo::kDeg;

}  // namespace

// ---- small readers ----

std::optional<double> number_arg(TokenTree list, std::size_t i) { return token_tree_number_at(list, i); }

Pt standard_point(const PcbPoint& p) { return {p.x, standard_y(p.y)}; }

std::vector<std::string> board_item_layers(TokenTree item) {
  std::vector<std::string> out;
  if (const TokenTree layers = token_tree_find(item, "layers")) {
    TokenChildren kids = layers.children();
    kids.drop_front(1);
    for (TokenTree k : kids)
      if (k.is_atom()) out.emplace_back(k.text());
    return out;
  }
  if (const auto l = token_tree_opt_arg1(token_tree_find(item, "layer"))) out.emplace_back(*l);
  return out;
}

bool is_copper_layer_name(const BoardHeader& header, std::string_view name) {
  if (!name.ends_with(".Cu")) return false;
  return name == "*.Cu" || name == "F&B.Cu" || name.starts_with("In") ||
         std::find(header.copper_layers.begin(), header.copper_layers.end(), name) !=
             header.copper_layers.end();
}

std::vector<std::string> copper_layers_of(const BoardHeader& header,
                                          const std::vector<std::string>& names) {
  const auto& cu = header.copper_layers;
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const std::string& n : names) {
    if (n == "*.Cu") {
      for (const std::string& c : cu) add(c);
      break;
    }
    if (n == "F&B.Cu") {
      if (!cu.empty()) add(cu.front()), add(cu.back());
      continue;
    }
    if (is_copper_layer_name(header, n)) add(n);
  }
  auto pos = [&](const std::string& n) {
    const auto it = std::find(cu.begin(), cu.end(), n);
    return it == cu.end() ? cu.size() : static_cast<std::size_t>(it - cu.begin());
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& a, const std::string& b) { return pos(a) < pos(b); });
  return out;
}

std::string item_net_name(const BoardHeader& header, TokenTree item) {
  if (const auto n = token_tree_opt_arg1(token_tree_find(item, "net_name"))) return std::string(*n);
  const TokenTree net = token_tree_find(item, "net");
  if (!net) return {};
  const auto first = token_tree_atom_at(net, 1);
  if (!first) return {};
  if (header.nets_by_name) return std::string(*first);
  if (const auto second = token_tree_atom_at(net, 2)) return std::string(*second);
  if (const auto id = integer_text(*first)) {
    const auto it = header.net_table.find(*id);
    return it == header.net_table.end() ? std::string() : it->second;
  }
  return std::string(*first);
}

double stroke_width(TokenTree item) {
  if (auto w = token_tree_opt_number1(token_tree_find(token_tree_find(item, "stroke"), "width")))
    return *w;
  return token_tree_opt_number1(token_tree_find(item, "width")).value_or(0.0);
}

bool is_filled(TokenTree item) {
  const auto f = token_tree_opt_arg1(token_tree_find(item, "fill"));
  return f && (*f == "yes" || *f == "solid");
}

double angle_deg_of(double x, double y, double cx, double cy) { return geo::angle_of(x, y, cx, cy); }

std::optional<ArcFit> arc_from_three_points(Pt s, Pt m, Pt e) {
  // Start on end with a distinct mid is a full circle, not three collinear
  // points: its diameter runs from start to mid.
  if (s.x == e.x && s.y == e.y && (m.x != s.x || m.y != s.y)) {
    const double cx = (s.x + m.x) / 2, cy = (s.y + m.y) / 2;
    const double a = angle_deg_of(s.x, s.y, cx, cy);
    return ArcFit{cx, cy, std::hypot(s.x - cx, s.y - cy), a, a};
  }
  const std::optional<geo::Circle> c = geo::circle_through(s, m, e);
  if (!c) return std::nullopt;
  const double as = angle_deg_of(s.x, s.y, c->cx, c->cy);
  const double am = angle_deg_of(m.x, m.y, c->cx, c->cy);
  const double ae = angle_deg_of(e.x, e.y, c->cx, c->cy);
  const double r = geo::closed_sweep(as, am), t = geo::closed_sweep(as, ae);
  ArcFit fit{c->cx, c->cy, c->r, as, ae};
  if (!(r < t)) std::swap(fit.angle1, fit.angle2);
  return fit;
}

// ---- header and walk ----

BoardHeader read_board_header(TokenTree root) {
  BoardHeader h;
  if (const auto v = token_tree_opt_number1(token_tree_find(root, "version")))
    h.nets_by_name = saturating_i64(std::trunc(*v)) >= 20260206;
  std::vector<std::string> cu;
  for (TokenTree c : root.children()) {
    if (token_tree_has_head(c, "net")) {
      const auto id = token_tree_atom_at(c, 1);
      const auto name = token_tree_atom_at(c, 2);
      if (id && name)
        if (const auto n = integer_text(*id)) h.net_table[*n] = std::string(*name);
    } else if (token_tree_has_head(c, "layers")) {
      if (!cu.empty()) continue;  // the first layers list only
      TokenChildren kids = c.children();
      kids.drop_front(1);
      for (TokenTree l : kids) {
        const auto num = token_tree_atom_at(l, 0);
        const auto name = token_tree_atom_at(l, 1);
        if (l.is_list() && num && name && integer_text(*num) && name->ends_with(".Cu"))
          cu.emplace_back(*name);
      }
    }
  }
  std::stable_sort(cu.begin(), cu.end(), [](const std::string& a, const std::string& b) {
    return copper_sort_key(a) < copper_sort_key(b);
  });
  h.copper_layers = std::move(cu);
  return h;
}

namespace {

// The projection; `spent` (the same board) gives each pour's fills back as
// soon as they are projected, so the two copies are never whole at once.
BoardModel project_board(const Pcb& pcb, Pcb* spent) {
  BoardModel m;
  BoardHeader h;
  h.copper_layers = pcb.copper_layers;
  std::vector<OutlineEdge> pool;
  std::size_t segment = 0, arc = 0, via = 0, footprint = 0, zone = 0, drawing = 0;
  for (PcbItemKind kind : pcb.order) {
    switch (kind) {
      case PcbItemKind::Segment: project_segment(pcb.segments[segment++], m); break;
      case PcbItemKind::Arc: project_arc(pcb.arcs[arc++], m); break;
      case PcbItemKind::Via: project_via(h, pcb.vias[via++], m); break;
      case PcbItemKind::Footprint: project_footprint(h, pcb.footprints[footprint++], m, pool); break;
      case PcbItemKind::Zone:
        project_zone(h, pcb.zones[zone], std::nullopt, m);
        if (spent) std::vector<PcbZoneFill>().swap(spent->zones[zone].fills);
        ++zone;
        break;
      case PcbItemKind::Drawing:
        project_drawing(h, pcb.drawings[drawing++], Placement{}, std::nullopt, m, pool);
        break;
    }
  }
  assemble_outline(std::move(pool), m);
  m.copper_layers = pcb.copper_layers;
  return m;
}

}  // namespace

BoardModel read_board_model(const Pcb& pcb) { return project_board(pcb, nullptr); }

BoardModel read_board_model(Pcb&& pcb) { return project_board(pcb, &pcb); }

BoardModel parse_board_model(TokenTree root) {
  return read_board_model(read_pcb(root, std::string(), PcbDetail::Model));
}

// ---- part arrays ----

namespace {

// Builds each record as a JSON object, points in the chosen frame.
class JsonRecord {
 public:
  explicit JsonRecord(bool standard) : standard_(standard) {}

  json take() { return std::exchange(rec_, json::object()); }

  void number(const char* key, double v) { rec_[key] = v; }
  void y_number(const char* key, double y) { rec_[key] = round6(standard_ ? y : -y); }
  void integer(const char* key, std::int64_t v) { rec_[key] = v; }
  void boolean(const char* key, bool v) { rec_[key] = v; }
  void text(const char* key, std::string_view s) { rec_[key] = s; }
  void text_pair(const char* key, const std::string& a, const std::string& b) { rec_[key] = json::array({a, b}); }
  void texts(const char* key, const std::vector<std::string>& list) { rec_[key] = list; }
  void point_object(const char* key, double x, double y) { rec_[key] = point_json(x, y, standard_); }
  void point_array(const char* key, double x, double y) { rec_[key] = frame_point_json(x, y, standard_); }
  void point_arrays(const char* key, const std::vector<Pt>& pts) { rec_[key] = pts_array(pts, standard_); }

 private:
  bool standard_;
  json rec_ = json::object();
};

template <class List, class Write>
json records_json(const List& list, bool standard, Write write) {
  json out = json::array();
  JsonRecord rec(standard);
  for (const auto& item : list) {
    write(rec, item);
    out.push_back(rec.take());
  }
  return out;
}

void put_number_text(std::string& out, double v) {
  char buf[64];
  out.append(buf, json_number_text(buf, v));
}

namespace {

// json_number_text writes at most this many bytes.
constexpr std::size_t kNumberRoom = 64;
constexpr std::size_t kPairRoom = 2 * kNumberRoom + 3;

// "[x,y]" into `buf` (kPairRoom bytes), its length returned.
std::size_t pair_text(char* buf, double x, double y, bool standard) {
  char* p = buf;
  *p++ = '[';
  p += json_number_text(p, round6(x));
  *p++ = ',';
  p += json_number_text(p, round6(standard ? y : -y));
  *p++ = ']';
  return static_cast<std::size_t>(p - buf);
}

}  // namespace

void put_pair_text(std::string& out, double x, double y, bool standard) {
  char buf[kPairRoom];
  out.append(buf, pair_text(buf, x, y, standard));
}

// Writes each record as json_text writes JsonRecord's object: the writers
// give the members in their keys' byte order, the order a JSON object keeps.
class TextRecord {
 public:
  TextRecord(std::string& out, bool standard) : out_(out), standard_(standard) {}

  void begin() {
    out_ += '{';
    first_ = true;
  }
  void end() { out_ += '}'; }

  void number(const char* key, double v) {
    name(key);
    put_number_text(out_, v);
  }
  void y_number(const char* key, double y) { number(key, round6(standard_ ? y : -y)); }
  void integer(const char* key, std::int64_t v) {
    name(key);
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void boolean(const char* key, bool v) {
    name(key);
    out_ += v ? "true" : "false";
  }
  void text(const char* key, std::string_view s) {
    name(key);
    append_json_string(out_, s);
  }
  void text_pair(const char* key, const std::string& a, const std::string& b) {
    name(key);
    out_ += '[';
    append_json_string(out_, a);
    out_ += ',';
    append_json_string(out_, b);
    out_ += ']';
  }
  void texts(const char* key, const std::vector<std::string>& list) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, list[i]);
    }
    out_ += ']';
  }
  void point_object(const char* key, double x, double y) {
    name(key);
    out_ += "{\"x\":";
    put_number_text(out_, round6(x));
    out_ += ",\"y\":";
    put_number_text(out_, round6(standard_ ? y : -y));
    out_ += '}';
  }
  void point_array(const char* key, double x, double y) {
    name(key);
    put_pair_text(out_, x, y, standard_);
  }
  void point_arrays(const char* key, const std::vector<Pt>& pts) {
    name(key);
    append_points_text(out_, pts, standard_);
  }

 private:
  void name(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // our own keys: nothing to escape
    out_ += "\":";
  }

  std::string& out_;
  bool standard_;
  bool first_ = true;
};

template <class List, class Write>
std::string records_text(const List& list, bool standard, std::size_t limit, Write write) {
  std::string out;
  out += '[';
  TextRecord rec(out, standard);
  const std::size_t n = std::min(limit, list.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    rec.begin();
    write(rec, list[i]);
    rec.end();
  }
  out += ']';
  return out;
}

}  // namespace

namespace {
template <class Out>
void append_points_to(Out& out, const std::vector<Pt>& pts, bool standard) {
  using Byte = typename Out::value_type;
  out.push_back('[');
  // A point and its comma in one append: the fills hold millions of points.
  char buf[kPairRoom + 1];
  for (std::size_t i = 0; i < pts.size(); ++i) {
    buf[0] = ',';
    const std::size_t from = i == 0 ? 1 : 0;
    // From pointers of the container's own byte type the copy is one memmove.
    const Byte* text = reinterpret_cast<const Byte*>(buf + from);
    out.insert(out.end(), text, text + 1 - from + pair_text(buf + 1, pts[i].x, pts[i].y, standard));
  }
  out.push_back(']');
}
}  // namespace

void append_points_text(std::string& out, const std::vector<Pt>& pts, bool standard) {
  append_points_to(out, pts, standard);
}

void append_points_text(std::vector<std::uint8_t>& out, const std::vector<Pt>& pts, bool standard) {
  append_points_to(out, pts, standard);
}

std::string model_tracks_text(const std::vector<BoardTrack>& tracks, bool standard, bool snapshot_keys,
                              std::size_t limit) {
  return records_text(tracks, standard, limit,
                      [snapshot_keys](TextRecord& r, const BoardTrack& t) { part_records::track(r, t, snapshot_keys); });
}

std::string model_arcs_text(const std::vector<BoardArc>& arcs, bool standard, bool snapshot_keys, std::size_t limit) {
  return records_text(arcs, standard, limit,
                      [snapshot_keys](TextRecord& r, const BoardArc& a) { part_records::arc(r, a, snapshot_keys); });
}

std::string model_vias_text(const std::vector<BoardVia>& vias, bool standard, std::size_t limit) {
  return records_text(vias, standard, limit, [](TextRecord& r, const BoardVia& v) { part_records::via(r, v); });
}

std::string model_pads_text(const std::vector<BoardPad>& pads, std::size_t copper_count, bool standard,
                            std::size_t limit) {
  return records_text(pads, standard, limit,
                      [copper_count](TextRecord& r, const BoardPad& p) { part_records::pad(r, p, copper_count); });
}

std::string model_components_text(const std::vector<BoardFootprint>& footprints, bool standard, std::size_t limit) {
  return records_text(footprints, standard, limit,
                      [](TextRecord& r, const BoardFootprint& f) { part_records::component(r, f); });
}

std::string model_polygons_text(const std::vector<BoardZone>& zones, bool standard, bool with_fill,
                                std::size_t limit) {
  return records_text(zones, standard, limit,
                      [with_fill](TextRecord& r, const BoardZone& z) { part_records::polygon(r, z, with_fill); });
}

json model_tracks_json(const std::vector<BoardTrack>& tracks, bool standard, bool snapshot_keys) {
  return records_json(tracks, standard,
                      [snapshot_keys](JsonRecord& r, const BoardTrack& t) { part_records::track(r, t, snapshot_keys); });
}

json model_arcs_json(const std::vector<BoardArc>& arcs, bool standard, bool snapshot_keys) {
  return records_json(arcs, standard,
                      [snapshot_keys](JsonRecord& r, const BoardArc& a) { part_records::arc(r, a, snapshot_keys); });
}

json model_vias_json(const std::vector<BoardVia>& vias, bool standard) {
  return records_json(vias, standard, [](JsonRecord& r, const BoardVia& v) { part_records::via(r, v); });
}

json model_pads_json(const std::vector<BoardPad>& pads, std::size_t copper_count, bool standard) {
  return records_json(pads, standard,
                      [copper_count](JsonRecord& r, const BoardPad& p) { part_records::pad(r, p, copper_count); });
}

json model_components_json(const std::vector<BoardFootprint>& footprints, bool standard) {
  return records_json(footprints, standard,
                      [](JsonRecord& r, const BoardFootprint& f) { part_records::component(r, f); });
}

json model_polygons_json(const std::vector<BoardZone>& zones, bool standard, bool with_fill) {
  return records_json(zones, standard,
                      [with_fill](JsonRecord& r, const BoardZone& z) { part_records::polygon(r, z, with_fill); });
}

}  // namespace kcore
