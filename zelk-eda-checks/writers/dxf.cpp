#include "zelk-eda-checks/writers/dxf.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/writers/gencad.h"

namespace edachecks::dxf {

using nlohmann::json;

namespace {

constexpr const char* kHint =
    "Written from the board model, not the tool's own exporter: outline, tracks, arcs, pads, vias "
    "and pours (texts are not drawn). Edge.Cuts with contours:true is one closed polyline, what CAM "
    "and laser tools want. poursAsDrawn lists layers whose pours are the outlines as drawn, not the "
    "copper poured: pass pours (pour_state) for the real copper.";

struct Vertex {
  double x, y, bulge;
};

class Drawing {
 public:
  Drawing(std::string layer, double scale) : layer_(std::move(layer)), scale_(scale) {}

  void line(Point a, Point b) {
    group(0, "LINE");
    group(8, layer_);
    group(10, len(a.x));
    group(20, len(a.y));
    group(11, len(b.x));
    group(21, len(b.y));
    ++count_;
  }
  void arc(Point c, double r, double a1, double a2) {
    group(0, "ARC");
    group(8, layer_);
    group(10, len(c.x));
    group(20, len(c.y));
    group(40, len(r));
    group(50, fixed_text(a1, 6));
    group(51, fixed_text(a2, 6));
    ++count_;
  }
  void circle(Point c, double r) {
    group(0, "CIRCLE");
    group(8, layer_);
    group(10, len(c.x));
    group(20, len(c.y));
    group(40, len(r));
    ++count_;
  }
  void polyline(const std::vector<Vertex>& vs, bool closed, double width) {
    group(0, "POLYLINE");
    group(8, layer_);
    group(66, "1");
    group(70, closed ? "1" : "0");
    group(40, len(width));
    group(41, len(width));
    for (const Vertex& v : vs) {
      group(0, "VERTEX");
      group(8, layer_);
      group(10, len(v.x));
      group(20, len(v.y));
      if (v.bulge != 0) group(42, fixed_text(v.bulge, 6));
    }
    group(0, "SEQEND");
    ++count_;
  }
  std::size_t count() const { return count_; }
  std::string text(int units_code) const {
    return "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n9\n$INSUNITS\n70\n" + std::to_string(units_code) +
           "\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n" + body_ + "0\nENDSEC\n0\nEOF\n";
  }

 private:
  std::string len(double mm) const { return fixed_text(mm * scale_, 6); }
  void group(int code, std::string_view value) {
    body_ += std::to_string(code);
    body_ += '\n';
    body_ += value;
    body_ += '\n';
  }
  std::string layer_;
  double scale_;
  std::string body_;
  std::size_t count_ = 0;
};

template <class T>
std::optional<T> whole_number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The layer number a non-copper name stands for, if any.
std::optional<std::int64_t> layer_number(std::string_view n) {
  if (n == "F.SilkS" || n == "F.Silkscreen") return 33;
  if (n == "B.SilkS" || n == "B.Silkscreen") return 34;
  if (n == "F.Paste") return 35;
  if (n == "B.Paste") return 36;
  if (n == "F.Mask") return 37;
  if (n == "B.Mask") return 38;
  std::optional<std::string_view> rest;
  if (n.starts_with("Mechanical")) {
    rest = n.substr(10);
  } else if (n.starts_with("M")) {
    rest = n.substr(1);
  }
  if (rest) {
    if (std::optional<std::int64_t> k = whole_number<std::int64_t>(*rest)) {
      if (*k >= 1 && *k <= 32) return 56 + *k;
      return std::nullopt;
    }
  }
  if (n.starts_with("L")) return whole_number<std::int64_t>(n.substr(1));
  return std::nullopt;
}

bool is_named_layer(std::string_view n) {
  for (const char* named : {"F.SilkS", "F.Silkscreen", "B.SilkS", "B.Silkscreen", "F.Paste", "B.Paste", "F.Mask", "B.Mask"})
    if (n == named) return true;
  return false;
}

std::vector<Vertex> ring(const json& points) {
  std::vector<Vertex> out;
  for (const json& p : points) {
    const Point q = xy_pair(p);
    out.push_back({q.x, q.y, 0});
  }
  return out;
}

void draw_tracks(Drawing& d, const json& board, const std::function<bool(const json&)>& belongs) {
  for (const json& t : array_at(board, "tracks")) {
    if (!belongs(t)) continue;
    const Point a = xy_of_member(t, "start"), b = xy_of_member(t, "end");
    d.polyline({{a.x, a.y, 0}, {b.x, b.y, 0}}, false, num_at(t, "width"));
  }
  for (const json& a : array_at(board, "arcs")) {
    if (!belongs(a)) continue;
    const double start = num_at(a, "startAngle");
    const double sweep = kcore::geo::closed_sweep(start, num_at(a, "endAngle"));
    const Point c = xy_of_member(a, "center");
    const double r = num_at(a, "radius");
    const Point p = kcore::geo::point_on_circle(c, r, start), q = kcore::geo::point_on_circle(c, r, start + sweep);
    d.polyline({{p.x, p.y, std::tan(sweep * M_PI / 180 / 4)}, {q.x, q.y, 0}}, false, num_at(a, "width"));
  }
}

void draw_copper(Drawing& d, const json& board, const std::vector<json>& pours, const std::string& n) {
  for (const json& pad : array_at(board, "pads")) {
    const std::optional<std::string> layer = text_at(pad, "layer");
    if (layer != n && layer != "*.Cu") continue;
    const double x = num_at(pad, "x"), y = num_at(pad, "y");
    const double w = num_at(pad, "sizeX"), h = num_at(pad, "sizeY");
    const double a = num_at(pad, "rotation") * M_PI / 180;
    const double c = std::cos(a), s = std::sin(a);
    const std::string shape = text_at(pad, "shape").value_or("rect");
    auto place = [&](double u, double v, double bulge) { return Vertex{x + u * c - v * s, y + u * s + v * c, bulge}; };
    if ((shape == "round" || shape == "circle") && std::fabs(w - h) < 1e-6) {
      d.circle({x, y}, w / 2);
    } else if (shape == "round" || shape == "circle") {
      if (w > h) {
        const double l = (w - h) / 2, r = h / 2;
        d.polyline({place(-l, -r, 0), place(l, -r, 1), place(l, r, 0), place(-l, r, 1)}, true, 0);
      } else {
        const double l = (h - w) / 2, r = w / 2;
        d.polyline({place(r, -l, 0), place(r, l, 1), place(-r, l, 0), place(-r, -l, 1)}, true, 0);
      }
    } else {
      d.polyline({place(-w / 2, -h / 2, 0), place(w / 2, -h / 2, 0), place(w / 2, h / 2, 0), place(-w / 2, h / 2, 0)},
                 true, 0);
    }
  }
  for (const json& via : array_at(board, "vias")) {
    std::vector<std::string> layers;
    for (const json& l : array_at(via, "layers"))
      if (l.is_string()) layers.push_back(l.get<std::string>());
    if (layers.empty()) continue;
    const bool through = layers.front() == "F.Cu" && layers.back() == "B.Cu";
    if (through || std::find(layers.begin(), layers.end(), n) != layers.end())
      d.circle(xy_of_member(via, "position"), num_at(via, "size") / 2);
  }
  bool any_fill = false;
  for (const json& row : pours) {
    if (text_at(row, "layer") != n) continue;
    for (const json& fill : array_at(row, "fills")) {
      any_fill = true;
      const json& outline = array_at(fill, "outline");
      if (outline.size() > 2) d.polyline(ring(outline), true, 0);
      for (const json& hole : array_at(fill, "holes"))
        if (hole.is_array() && hole.size() > 2) d.polyline(ring(hole), true, 0);
    }
  }
  if (any_fill) return;
  for (const json& poly : array_at(board, "polygons")) {
    if (text_at(poly, "layer") != n) continue;
    const json& pts = array_at(poly, "points");
    if (pts.size() >= 3) d.polyline(ring(pts), true, 0);
  }
}

}  // namespace

json export_dxf(const json& input) {
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  const std::vector<json> pours = pours_of(input);
  const json* args_ptr = member(input, "args");
  const json args = args_ptr && args_ptr->is_object() ? *args_ptr : json::object();
  std::vector<std::string> names;
  for (const json& l : array_at(args, "layers"))
    if (l.is_string()) names.push_back(l.get<std::string>());
  if (names.empty()) return fail("bad_args", "args.layers is required: [\"Edge.Cuts\", \"F.Cu\", ...]");
  const bool inches = text_at(args, "units") == "in";
  const double scale = inches ? 1 / 25.4 : 1.0;
  const bool contours = is_true_at(args, "contours");

  json files = json::array(), unknown = json::array(), as_drawn = json::array();
  for (const std::string& n : names) {
    std::string layer = n;
    std::replace(layer.begin(), layer.end(), '.', '_');
    Drawing d(layer, scale);
    if (n == "Edge.Cuts") {
      const json& edges = array_at(board, "outlineEdges");
      if (contours && !edges.empty()) {
        std::vector<Vertex> vs;
        for (const json& e : edges) {
          const Point p = xy_pair_member(e, "start");
          vs.push_back({p.x, p.y, text_at(e, "kind") == "arc" ? gencad::arc_bulge(e) : 0.0});
        }
        d.polyline(vs, true, 0);
      } else {
        for (const json& e : edges) {
          if (text_at(e, "kind") == "arc")
            d.arc(xy_pair_member(e, "center"), num_at(e, "radius"), num_at(e, "angle1"), num_at(e, "angle2"));
          else
            d.line(xy_pair_member(e, "start"), xy_pair_member(e, "end"));
        }
      }
    } else if (gencad::is_copper_layer(n)) {
      draw_tracks(d, board, [&](const json& item) { return text_at(item, "layer") == n; });
      draw_copper(d, board, pours, n);
    } else {
      const std::optional<std::int64_t> number = layer_number(n);
      auto belongs = [&](const json& item) {
        if (text_at(item, "layer") == n) return true;
        const json* id = member(item, "layerId");
        return number && id && id->is_number_integer() && id->get<std::int64_t>() == *number;
      };
      bool drawn = number || is_named_layer(n);
      if (!drawn)
        for (const char* coll : {"tracks", "arcs"})
          for (const json& item : array_at(board, coll))
            if (text_at(item, "layer") == n) drawn = true;
      if (!drawn) {
        unknown.push_back(n);
        continue;
      }
      draw_tracks(d, board, belongs);
    }
    files.push_back({{"layer", n}, {"name", layer + ".dxf"}, {"entities", d.count()}, {"text", d.text(inches ? 1 : 4)}});
  }
  for (const std::string& n : names) {
    bool named_by_pour = false;
    for (const json& row : pours)
      if (text_at(row, "layer") == n) named_by_pour = true;
    bool has_polygon = false;
    for (const json& poly : array_at(board, "polygons"))
      if (text_at(poly, "layer") == n) has_polygon = true;
    if (!named_by_pour && has_polygon) as_drawn.push_back(n);
  }
  return {{"success", unknown.empty()}, {"files", std::move(files)}, {"unknownLayers", std::move(unknown)},
          {"units", inches ? "in" : "mm"}, {"writtenFrom", "board model"}, {"poursAsDrawn", std::move(as_drawn)},
          {"_hint", kHint}};
}

}  // namespace edachecks::dxf
