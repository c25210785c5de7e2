#include "kicad-core/fab/fab_board.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/turns.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace {

constexpr double kRadPerDeg = 0.017453292519943295;

struct Placement {
  double x = 0, y = 0, sin = 0, cos = 1;
};

geo::Pt place(Placement p, geo::Pt local) { return geo::transform_local_point(local, p.x, p.y, p.sin, p.cos); }

// Atom 1 of the first (name ...) child of `form`.
std::optional<std::string_view> arg1_of(TokenTree form, std::string_view name) {
  return token_tree_atom_at(token_tree_find(form, name), 1);
}
std::optional<double> num1_of(TokenTree form, std::string_view name) {
  return token_tree_number_at(token_tree_find(form, name), 1);
}
std::optional<geo::Pt> point_of(TokenTree form, std::string_view name) {
  const auto p = token_tree_point(token_tree_find(form, name));
  if (!p) return std::nullopt;
  return geo::Pt{p->first, p->second};
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::optional<std::int64_t> as_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

class FabReader {
 public:
  explicit FabReader(TokenTree root) : root_(root) {
    for (TokenTree net : token_tree_children_named(root, "net")) {
      const auto code = token_tree_atom_at(net, 1);
      const auto name = token_tree_atom_at(net, 2);
      if (!code || !name) continue;
      if (const auto n = as_i64(*code)) net_names_.emplace(*n, std::string(*name));
    }
  }

  FabBoard read() {
    if (const auto t = token_tree_number_at(token_tree_find(token_tree_find(root_, "general"), "thickness"), 1))
      board_.thickness_mm = *t;
    for (TokenTree entry : token_tree_find(root_, "layers").children()) {
      const auto name = token_tree_atom_at(entry, 1);
      if (entry.is_list() && name && ends_with(*name, ".Cu")) board_.copper_layers.emplace_back(*name);
    }
    for (TokenTree seg : token_tree_children_named(root_, "segment")) read_segment(seg);
    for (TokenTree arc : token_tree_children_named(root_, "arc")) read_arc(arc);
    for (TokenTree via : token_tree_children_named(root_, "via")) read_via(via);
    for (TokenTree form : root_.children()) {
      const auto head = token_tree_head(form);
      if (head && head->starts_with("gr_")) read_drawing(form, Placement{}, "");
    }
    for (TokenTree fp : root_.children())
      if (token_tree_has_head(fp, "footprint") || token_tree_has_head(fp, "module")) read_footprint(fp);  // KiCad 5: module
    return std::move(board_);
  }

 private:
  std::string net_of(TokenTree item) const {
    const TokenTree net = token_tree_find(item, "net");
    if (const auto name = token_tree_atom_at(net, 2)) return std::string(*name);
    const auto first = token_tree_atom_at(net, 1);
    if (!first) return "";
    if (const auto code = as_i64(*first)) {
      if (const auto it = net_names_.find(*code); it != net_names_.end()) return it->second;
      return "#" + std::string(*first);
    }
    return std::string(*first);
  }

  FabSegment track_piece(TokenTree item, geo::Pt a, geo::Pt b) const {
    FabSegment s;
    s.layers = {std::string(arg1_of(item, "layer").value_or("F.Cu"))};
    s.net = net_of(item);
    s.label = "track";
    s.start = a;
    s.end = b;
    s.radius = num1_of(item, "width").value_or(0) / 2;
    return s;
  }

  void read_segment(TokenTree seg) {
    const auto a = point_of(seg, "start");
    const auto b = point_of(seg, "end");
    if (a && b) board_.tracks.push_back(track_piece(seg, *a, *b));
  }

  void read_arc(TokenTree arc) {
    const auto a = point_of(arc, "start");
    const auto m = point_of(arc, "mid");
    const auto b = point_of(arc, "end");
    if (!a || !m || !b) return;
    const std::vector<geo::Pt> pts = geo::arc_points_3pt(*a, *m, *b);
    for (std::size_t i = 1; i < pts.size(); ++i) board_.tracks.push_back(track_piece(arc, pts[i - 1], pts[i]));
  }

  void read_via(TokenTree via) {
    const auto at = point_of(via, "at");
    if (!at) return;
    const double size = num1_of(via, "size").value_or(0);
    const double drill = num1_of(via, "drill").value_or(0);
    FabSegment s;
    s.net = net_of(via);
    s.label = "via";
    s.start = s.end = *at;
    s.radius = size / 2;
    board_.vias.push_back(std::move(s));
    board_.holes.push_back({"via at (" + format_decimal4(at->x) + ", " + format_decimal4(at->y) + ")", at->x, at->y,
                            drill, size, true, true});
  }

  void read_footprint(TokenTree fp) {
    Placement place;
    const TokenTree at = token_tree_find(fp, "at");
    place.x = token_tree_number_at(at, 1).value_or(0);
    place.y = token_tree_number_at(at, 2).value_or(0);
    const double angle = token_tree_number_at(at, 3).value_or(0) * kRadPerDeg;
    place.sin = std::sin(angle);
    place.cos = std::cos(angle);

    FabFootprint record;
    record.reference = std::string(footprint_field_text(fp, "Reference").value_or(""));
    record.value = std::string(footprint_field_text(fp, "Value").value_or(""));
    record.name = std::string(token_tree_atom_at(fp, 1).value_or(""));
    for (TokenTree word : token_tree_find(fp, "attr").children()) {
      if (word.is_atom()) record.attributes.emplace_back(word.text());
    }
    if (!record.attributes.empty()) record.attributes.erase(record.attributes.begin());  // the keyword
    record.has_model = token_tree_find(fp, "model").present();
    const std::string ref = record.reference;
    board_.footprints.push_back(std::move(record));

    for (TokenTree form : fp.children()) {
      const auto head = token_tree_head(form);
      if (head && head->starts_with("fp_")) read_drawing(form, place, ref);
    }
    for (TokenTree pad : token_tree_children_named(fp, "pad")) read_pad(pad, place, ref);
  }

  void read_pad(TokenTree pad, Placement fp, const std::string& ref) {
    const std::string number(token_tree_atom_at(pad, 1).value_or(""));
    const std::string_view type = token_tree_atom_at(pad, 2).value_or("");
    const TokenTree at = token_tree_find(pad, "at");
    const auto local = token_tree_point(at);
    if (!local) return;
    const double angle = token_tree_number_at(at, 3).value_or(0) * kRadPerDeg;
    const geo::Pt centre = place(fp, {local->first, local->second});
    const TokenTree size = token_tree_find(pad, "size");
    const double w = token_tree_number_at(size, 1).value_or(0);
    const double h = token_tree_number_at(size, 2).value_or(0);

    std::vector<std::string> copper;
    bool all_copper = false;
    for (TokenTree layer : token_tree_find(pad, "layers").children()) {
      if (!layer.is_atom()) continue;
      if (layer.text() == "*.Cu") all_copper = true;
      else if (ends_with(layer.text(), ".Cu")) copper.emplace_back(layer.text());
    }
    if (all_copper) copper.clear();

    std::optional<double> drill;
    const TokenTree drill_form = token_tree_find(pad, "drill");
    for (std::size_t i = 1; i < drill_form.size(); ++i) {
      const auto v = token_tree_number_at(drill_form, i);
      if (v && !std::isnan(*v)) drill = drill ? std::min(*drill, *v) : *v;
    }

    const std::string label = ref + "." + number;
    if (type == "np_thru_hole") {
      if (drill) board_.holes.push_back({label, centre.x, centre.y, *drill, 0, false, false});
      if (drill.value_or(0) + 1e-6 >= w) return;
    } else if (type == "thru_hole" && drill) {
      board_.holes.push_back({label, centre.x, centre.y, *drill, std::isnan(h) ? w : std::min(w, h), false, true});
    }
    if (copper.empty() && !all_copper) return;

    // The copper sits at the pad's position plus its drill offset turned with
    // the pad (KiCad's shape position); only the hole stays at the position.
    geo::Pt shape = centre;
    if (const auto offset = token_tree_point(token_tree_find(drill_form, "offset"))) {
      const geo::Pt d = geo::transform_local_point({offset->first, offset->second}, 0, 0, std::sin(angle), std::cos(angle));
      if (std::isfinite(d.x) && std::isfinite(d.y)) shape = {centre.x + d.x, centre.y + d.y};
    }
    const bool wide = w >= h;
    const double axis = wide ? angle : angle + 1.5707963267948966;
    const double half = wide ? (w - h) / 2 : (h - w) / 2;
    const double s = std::sin(axis), c = std::cos(axis);
    FabSegment seg;
    seg.layers = std::move(copper);
    seg.net = net_of(pad);
    seg.label = label;
    seg.owner = ref;
    seg.start = {shape.x - c * half, shape.y + s * half};
    seg.end = {shape.x + c * half, shape.y - s * half};
    seg.radius = (h > w || std::isnan(h)) ? w / 2 : h / 2;
    seg.smd = type == "smd";
    board_.pads.push_back(std::move(seg));
  }

  void read_drawing(TokenTree form, Placement at, const std::string& owner) {
    const std::string_view layer = arg1_of(form, "layer").value_or("");
    const bool edge = layer == "Edge.Cuts";
    const bool silk = layer == "F.SilkS" || layer == "B.SilkS" || layer == "F.Silkscreen" || layer == "B.Silkscreen";
    if (!edge && !silk) return;
    std::string_view kind = token_tree_head(form).value_or("");
    while (kind.starts_with("gr_")) kind.remove_prefix(3);
    while (kind.starts_with("fp_")) kind.remove_prefix(3);

    std::vector<geo::Segment> segs;
    bool closed = false;
    std::optional<std::pair<geo::Pt, geo::Pt>> ends;
    if (kind == "line") {
      const auto a = point_of(form, "start");
      const auto b = point_of(form, "end");
      if (!a || !b) return;
      segs.push_back({place(at, *a), place(at, *b)});
      ends = {segs.back().first, segs.back().second};
    } else if (kind == "arc") {
      const auto a = point_of(form, "start");
      const auto m = point_of(form, "mid");
      const auto b = point_of(form, "end");
      const auto turn = num1_of(form, "angle");
      if (!a || !b || (!m && !turn)) return;
      std::vector<geo::Pt> pts;
      if (m) {
        pts = geo::arc_points_3pt(*a, *m, *b);
      } else {
        // The older form: start is the centre, end the arc's first point,
        // and the angle its turn.
        const std::size_t steps = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::fabs(*turn) / 2)));
        const double dx = b->x - a->x, dy = b->y - a->y;
        for (std::size_t i = 0; i <= steps; ++i) {
          const double t = *turn * kRadPerDeg * static_cast<double>(i) / static_cast<double>(steps);
          pts.push_back({a->x + dx * std::cos(t) - dy * std::sin(t), a->y + dx * std::sin(t) + dy * std::cos(t)});
        }
      }
      if (pts.size() < 2) return;
      for (std::size_t i = 1; i < pts.size(); ++i) segs.push_back({place(at, pts[i - 1]), place(at, pts[i])});
      ends = {place(at, pts.front()), place(at, pts.back())};
    } else if (kind == "rect") {
      const auto a = point_of(form, "start");
      const auto b = point_of(form, "end");
      if (!a || !b) return;
      const geo::Pt corners[4] = {place(at, *a), place(at, {b->x, a->y}), place(at, *b), place(at, {a->x, b->y})};
      for (int i = 0; i < 4; ++i) segs.push_back({corners[i], corners[(i + 1) % 4]});
      closed = true;
    } else if (kind == "circle") {
      const auto c = point_of(form, "center");
      const auto e = point_of(form, "end");
      if (!c || !e) return;
      const double r = std::hypot(e->x - c->x, e->y - c->y);
      geo::Pt prev{};
      for (int i = 0; i <= 72; ++i) {
        const double t = i * 2 * 3.141592653589793 / 72;
        const geo::Pt p = place(at, {c->x + r * std::cos(t), c->y + r * std::sin(t)});
        if (i > 0) segs.push_back({prev, p});
        prev = p;
      }
      closed = true;
    } else if (kind == "poly") {
      std::vector<geo::Pt> pts;
      TokenChildren rest = token_tree_find(form, "pts").children();
      while (const auto p = next_placed_point(rest, "xy", {at.x, at.y, at.sin, at.cos})) pts.push_back(*p);
      if (pts.size() < 2) return;
      for (std::size_t i = 0; i < pts.size(); ++i) segs.push_back({pts[i], pts[(i + 1) % pts.size()]});
      closed = true;
    } else {
      return;
    }

    if (edge) {
      if (closed) ++board_.closed_outline_shapes;
      else if (ends) {
        board_.outline_ends.push_back(ends->first);
        board_.outline_ends.push_back(ends->second);
      }
      board_.outline.insert(board_.outline.end(), segs.begin(), segs.end());
      return;
    }
    const std::string side = layer.front() == 'F' ? "F.Cu" : "B.Cu";
    double width = 0;
    if (const auto w = num1_of(token_tree_find(form, "stroke"), "width")) width = *w;
    else if (const auto w2 = num1_of(form, "width")) width = *w2;
    for (const geo::Segment& s : segs) {
      FabSegment stroke;
      stroke.layers = {side};
      stroke.label = owner;
      stroke.owner = owner;
      stroke.start = s.first;
      stroke.end = s.second;
      stroke.radius = width / 2;
      board_.silk.push_back(std::move(stroke));
    }
  }

  TokenTree root_;
  std::unordered_map<std::int64_t, std::string> net_names_;
  FabBoard board_;
};

}  // namespace

Result<FabBoard> read_fab_board(std::string_view board_text) {
  const TokenDoc doc = parse_token_tree_in_place(board_text);
  const TokenTree root = doc.root();
  if (!root) {
    // A nesting past the reader's depth limit is a file, just not a board.
    if (doc.nesting_too_deep()) return core_error("board_unparsable", "not a kicad_pcb file");
    return core_error("board_unparsable", "empty board file");
  }
  if (!root.is_list() || token_tree_head(root) != "kicad_pcb") return core_error("board_unparsable", "not a kicad_pcb file");
  if (board_list_never_closes(doc)) return core_error("board_unparsable", std::string(kBoardNeverCloses));
  return read_fab_board(root);
}

FabBoard read_fab_board(TokenTree root) { return FabReader(root).read(); }

}  // namespace kcore
