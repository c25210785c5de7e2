#pragma once
// The part records of the board (tracks, arcs, vias, pads, components,
// polygons, outline edges), each defined once and written to a sink member
// by member in the byte order of their keys, the order in which a JSON
// object writes them. The snapshot's sink builds JSON values; the revision's
// sink writes the compact text and never builds a value.
//
// A sink has: number(key, v), integer(key, v), boolean(key, v), text(key, s),
// texts(key, list), point_object(key, x, y), point_array(key, x, y) and
// point_arrays(key, points); points are the model's (y up) and the sink
// writes them in its frame.

#include <cmath>
#include <numbers>
#include <string_view>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/model.h"

namespace kcore::part_records {

inline constexpr double kDegree = std::numbers::pi / 180.0;

// `snapshot_keys`: the snapshot's own keys (id, graphic), which the revision
// leaves out.
template <class Sink>
void track(Sink& s, const BoardTrack& t, bool snapshot_keys = false) {
  s.point_object("end", t.ex, t.ey);
  if (snapshot_keys && t.graphic) s.boolean("graphic", true);
  if (snapshot_keys && t.uuid) s.text("id", *t.uuid);
  s.text("layer", t.layer);
  s.text("net", t.net);
  if (t.ref) s.text("ref", *t.ref);
  s.point_object("start", t.sx, t.sy);
  s.number("width", round6(t.width));
}

template <class Sink>
void arc(Sink& s, const BoardArc& a, bool snapshot_keys = false) {
  const double a1 = a.angle1 * kDegree, a2 = a.angle2 * kDegree;
  s.point_object("center", a.cx, a.cy);
  s.point_object("end", a.cx + a.radius * std::cos(a2), a.cy + a.radius * std::sin(a2));
  s.number("endAngle", round6(a.angle2));
  if (snapshot_keys && a.graphic) s.boolean("graphic", true);
  s.text("layer", a.layer);
  s.text("net", a.net);
  s.number("radius", round6(a.radius));
  if (a.ref) s.text("ref", *a.ref);
  s.point_object("start", a.cx + a.radius * std::cos(a1), a.cy + a.radius * std::sin(a1));
  s.number("startAngle", round6(a.angle1));
  s.number("width", round6(a.width));
}

template <class Sink>
void via(Sink& s, const BoardVia& v) {
  s.number("drill", round6(v.drill));
  if (v.kind != "through") s.text("kind", v.kind);
  s.text_pair("layers", v.layer_from, v.layer_to);
  s.text("net", v.net);
  s.point_object("position", v.x, v.y);
  s.number("size", round6(v.size));
}

// `copper_count`: the board's number of copper layers; a "*.Cu" pad lists
// its layers only when it is not on all of them.
template <class Sink>
void pad(Sink& s, const BoardPad& p, std::size_t copper_count) {
  if (p.anchor) s.point_object("anchor", p.anchor_x, p.anchor_y);
  if (p.copper_points) s.point_arrays("copperPoints", *p.copper_points);
  s.number("drill", round6(p.drill));
  if (p.kicad_shape != p.shape) s.text("kicadShape", p.kicad_shape);
  s.text("layer", p.layer);
  if (p.layer == "*.Cu" && p.layers.size() != copper_count) s.texts("layers", p.layers);
  s.text("name", p.name);
  s.text("net", p.net);
  s.text("padType", p.pad_type);
  s.text("ref", p.ref);
  s.number("rotation", round6(p.rotation));
  s.text("shape", p.shape);
  s.number("sizeX", round6(p.size_x));
  s.number("sizeY", round6(p.size_y));
  s.number("x", round6(p.x));
  s.y_number("y", p.y);
}

template <class Sink>
void component(Sink& s, const BoardFootprint& f) {
  const auto colon = f.lib_id.rfind(':');
  const std::string_view id = f.lib_id;
  s.texts("attributes", f.attributes);
  s.text("footprint", id);
  s.boolean("has3d", f.has3d);
  s.text("pattern", colon == std::string_view::npos ? id : id.substr(colon + 1));
  s.text("ref", f.ref);
  s.number("rotation", round6(f.rotation));
  s.text("side", f.bottom ? "bottom" : "top");
  s.text("value", f.value);
  s.number("x", round6(f.x));
  s.y_number("y", f.y);
}

// `with_fill`: the snapshot's fill state of pours (filled, filledMm2,
// hatched); the revision leaves it out.
template <class Sink>
void polygon(Sink& s, const BoardZone& z, bool with_fill) {
  const bool fill_keys = with_fill && !z.graphic;
  if (fill_keys) {
    double area = 0;
    for (const auto& f : z.fills) area += geo::polygon_area_abs(f);
    s.boolean("filled", !z.fills.empty());
    s.number("filledMm2", round6(area));
    s.boolean("hatched", z.hatched);
  }
  s.text("kind", z.graphic ? "graphic" : "zone");
  s.text("layer", z.layer);
  if (!z.graphic && z.name) s.text("name", *z.name);
  s.text("net", z.net);
  s.point_arrays("points", z.points);
  if (!z.graphic) s.integer("priority", z.priority);
  if (z.ref) s.text("ref", *z.ref);
}

// Arcs keep their angles in both frames; only the points change.
template <class Sink>
void outline_edge(Sink& s, const OutlineEdge& e) {
  const bool arc = e.kind == OutlineEdge::Kind::Arc;
  if (arc) {
    s.number("angle1", round6(e.angle1));
    s.number("angle2", round6(e.angle2));
    s.point_array("center", e.cx, e.cy);
  }
  s.point_array("end", e.ex, e.ey);
  s.text("kind", arc ? "arc" : "line");
  if (arc) s.number("radius", round6(e.radius));
  s.point_array("start", e.sx, e.sy);
}

}  // namespace kcore::part_records
