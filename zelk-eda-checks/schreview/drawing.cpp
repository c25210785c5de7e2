// The drawing checks of the schematic review, sheet by sheet: wire ends that
// connect to nothing, labels off their wires, symbols whose bodies overlap.
// Each test meets only the items near it through a bucket grid, so a large
// sheet costs about as much as its items, not their pairs. A wire end on a
// bus entry is connected and a label on a bus names it, as in KiCad: without
// them every bus of a design would read as dangling stubs and loose labels.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "kicad-core/geometry/box_index.h"
#include "zelk-eda-checks/schreview/schreview.h"

namespace edachecks {

using nlohmann::json;

namespace {

// Two points coincide within this; a wire end looks this far for what it missed.
constexpr double kCoincideMm = 0.01;
constexpr double kNearbyMm = 1.27;
constexpr double kOverlapMm = 0.1;
// Query boxes grow by this beyond the tolerance, so that rounding at a box's
// edge never drops a candidate; the exact tests decide.
constexpr double kQuerySlackMm = 1e-6;

enum class AnchorKind { Pin, Label, Junction, NoConnect, WireEnd, BusEntryEnd };

struct DrawAnchor {
  AnchorKind kind;
  Point at;
  std::size_t item = 0;  // the pin, label or wire it belongs to
};

struct DrawWire {
  Point a, b;
};

struct DrawLabel {
  std::string text, kind;
  Point at;
};

struct DrawSymbol {
  std::string name;
  Box box;
};

struct DrawSheet {
  std::string name;
  std::vector<DrawWire> wires;
  std::vector<DrawWire> buses;
  std::vector<DrawLabel> labels;
  std::vector<std::string> pin_names;
  // pins, labels, junctions, no-connects, wire ends, bus entry ends, in that order
  std::vector<DrawAnchor> anchors;
  std::vector<DrawSymbol> symbols;
};

double round_2dp(double v) {
  const double r = std::round(v * 100.0) / 100.0;
  return r == 0 ? 0.0 : r;
}

std::string text_2dp(double v) { return shortest_number(round_2dp(v)); }

json point_2dp(Point p) { return json::array({round_2dp(p.x), round_2dp(p.y)}); }

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

Box around(Point p, double r) {
  r += kQuerySlackMm;
  return {p.x - r, p.y - r, p.x + r, p.y + r};
}

// A position, or none; a position that is not finite is refused by name.
struct PositionRead {
  std::optional<Point> point;
  std::optional<json> failure;
};

PositionRead read_position(const json* v, const std::string& field) {
  if (!v) return {};
  const std::optional<Point> p = xy_pair_strict(*v);
  if (p && !(std::isfinite(p->x) && std::isfinite(p->y)))
    return {std::nullopt, fail("bad_args", "sheetDrawing: " + field + " is not a finite position")};
  return {p, std::nullopt};
}

std::optional<std::string> pin_number_text(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::floor(d)) return shortest_number(d);
  }
  return std::nullopt;
}

// Reads one sheet; a failure when a position in it is not finite.
std::optional<json> read_draw_sheet(const json& s, std::size_t index, DrawSheet& out) {
  const std::string at = "sheets[" + std::to_string(index) + "].";
  out.name = text_at(s, "sheet").value_or("");
  std::vector<DrawWire> entries;
  for (const auto& [key, list] : {std::pair{"wires", &out.wires}, std::pair{"buses", &out.buses}, std::pair{"busEntries", &entries}}) {
    const json& segments = array_at(s, key);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string field = at + key + "[" + std::to_string(i) + "]";
      const PositionRead a = read_position(member(segments[i], "a"), field + ".a");
      if (a.failure) return a.failure;
      const PositionRead b = read_position(member(segments[i], "b"), field + ".b");
      if (b.failure) return b.failure;
      if (a.point && b.point) list->push_back({*a.point, *b.point});
    }
  }
  const json& labels = array_at(s, "labels");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const PositionRead p = read_position(member(labels[i], "at"), at + "labels[" + std::to_string(i) + "].at");
    if (p.failure) return p.failure;
    const std::optional<std::string> text = text_at(labels[i], "text");
    if (!text || !p.point) continue;
    out.labels.push_back({*text, text_at(labels[i], "kind").value_or("local"), *p.point});
  }
  const json& pins = array_at(s, "pins");
  std::vector<std::pair<std::string, Point>> pin_rows;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const PositionRead p = read_position(member(pins[i], "at"), at + "pins[" + std::to_string(i) + "].at");
    if (p.failure) return p.failure;
    const std::optional<std::string> ref = text_at(pins[i], "ref");
    const std::optional<std::string> number = pin_number_text(member(pins[i], "number"));
    if (ref && number && p.point) pin_rows.emplace_back(*ref + "." + *number, *p.point);
  }
  for (std::size_t i = 0; i < pin_rows.size(); ++i) {
    out.pin_names.push_back(pin_rows[i].first);
    out.anchors.push_back({AnchorKind::Pin, pin_rows[i].second, i});
  }
  for (std::size_t i = 0; i < out.labels.size(); ++i) out.anchors.push_back({AnchorKind::Label, out.labels[i].at, i});
  for (const auto& [key, kind] : {std::pair{"junctions", AnchorKind::Junction}, std::pair{"noConnects", AnchorKind::NoConnect}}) {
    const json& list = array_at(s, key);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const PositionRead p = read_position(&list[i], at + key + "[" + std::to_string(i) + "]");
      if (p.failure) return p.failure;
      if (p.point) out.anchors.push_back({kind, *p.point, i});
    }
  }
  for (std::size_t i = 0; i < out.wires.size(); ++i) {
    out.anchors.push_back({AnchorKind::WireEnd, out.wires[i].a, i});
    out.anchors.push_back({AnchorKind::WireEnd, out.wires[i].b, i});
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.anchors.push_back({AnchorKind::BusEntryEnd, entries[i].a, i});
    out.anchors.push_back({AnchorKind::BusEntryEnd, entries[i].b, i});
  }
  const json& symbols = array_at(s, "symbols");
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::vector<double> numbers;
    for (const json& v : array_at(symbols[i], "box"))
      if (v.is_number()) numbers.push_back(v.get<double>());
    if (numbers.size() != 4) continue;
    for (double v : numbers)
      if (!std::isfinite(v))
        return fail("bad_args", "sheetDrawing: " + at + "symbols[" + std::to_string(i) + "].box is not a finite box");
    out.symbols.push_back({text_at(symbols[i], "ref").value_or(""),
                           {std::min(numbers[0], numbers[2]), std::min(numbers[1], numbers[3]),
                            std::max(numbers[0], numbers[2]), std::max(numbers[1], numbers[3])}});
  }
  return std::nullopt;
}

json draw_finding(const char* check, const std::string& sheet, json refs, json nets, std::string message,
                  const char* fix) {
  return {{"check", check}, {"sheet", sheet}, {"refs", std::move(refs)}, {"nets", std::move(nets)},
          {"message", std::move(message)}, {"fix", fix}};
}

void check_sheet(const DrawSheet& s, json& out) {
  std::vector<Box> anchor_boxes, wire_boxes, symbol_boxes;
  for (const DrawAnchor& a : s.anchors) anchor_boxes.push_back({a.at.x, a.at.y, a.at.x, a.at.y});
  // Labels sit on wires or on buses: one index over both, wires first.
  std::vector<DrawWire> lines = s.wires;
  lines.insert(lines.end(), s.buses.begin(), s.buses.end());
  for (const DrawWire& w : lines)
    wire_boxes.push_back({std::min(w.a.x, w.b.x), std::min(w.a.y, w.b.y), std::max(w.a.x, w.b.x), std::max(w.a.y, w.b.y)});
  for (const DrawSymbol& sym : s.symbols) symbol_boxes.push_back(sym.box);
  const kcore::geo::BoxGrid anchors(std::move(anchor_boxes)), wires(std::move(wire_boxes)), symbols(std::move(symbol_boxes));
  std::vector<std::uint32_t> near;

  // 1. Wire ends: on a pin, label, junction, no-connect flag, bus entry or
  // another wire's end. An end on the middle of another wire needs a
  // junction, which the junction test already finds.
  for (std::size_t w = 0; w < s.wires.size(); ++w)
    for (const Point end : {s.wires[w].a, s.wires[w].b}) {
      anchors.query(around(end, kCoincideMm), 0, near);
      bool connected = false;
      for (std::uint32_t id : near) {
        const DrawAnchor& a = s.anchors[id];
        if (a.kind == AnchorKind::WireEnd && a.item == w) continue;
        if (distance(a.at, end) <= kCoincideMm) {
          connected = true;
          break;
        }
      }
      if (connected) continue;
      anchors.query(around(end, kNearbyMm), 0, near);
      const DrawAnchor* nearest = nullptr;
      double best = 0;
      for (std::uint32_t id : near) {  // ascending: pins before labels, each in listed order
        const DrawAnchor& a = s.anchors[id];
        if (a.kind != AnchorKind::Pin && a.kind != AnchorKind::Label) break;
        const double d = distance(a.at, end);
        if (d > kNearbyMm || (nearest && d >= best)) continue;
        nearest = &a;
        best = d;
      }
      std::string near_text;
      if (nearest)
        near_text = "; " +
                    (nearest->kind == AnchorKind::Pin ? "pin " + s.pin_names[nearest->item]
                                                      : "label " + s.labels[nearest->item].text) +
                    " is " + text_2dp(best) + " mm away at (" + text_2dp(nearest->at.x) + ", " + text_2dp(nearest->at.y) + ")";
      json f = draw_finding("dangling_wire_end", s.name, json::array(), json::array(),
                            "Wire end at (" + text_2dp(end.x) + ", " + text_2dp(end.y) + ") connects to nothing" + near_text,
                            "Extend the wire onto the pin or label it was meant for (a pin's end, not its middle), or "
                            "delete the stub.");
      f["at"] = point_2dp(end);
      out.push_back(std::move(f));
    }

  // 2. Labels: on a wire's or a bus's segment, or on a pin.
  for (const DrawLabel& l : s.labels) {
    bool on = false;
    wires.query(around(l.at, kCoincideMm), 0, near);
    for (std::uint32_t id : near)
      if (point_segment_distance(l.at, lines[id].a, lines[id].b) <= kCoincideMm) {
        on = true;
        break;
      }
    if (!on) {
      anchors.query(around(l.at, kCoincideMm), 0, near);
      for (std::uint32_t id : near)
        if (s.anchors[id].kind == AnchorKind::Pin && distance(s.anchors[id].at, l.at) <= kCoincideMm) {
          on = true;
          break;
        }
    }
    if (on) continue;
    json f = draw_finding("floating_label", s.name, json::array(), json::array({l.text}),
                          "Label " + l.text + " at (" + text_2dp(l.at.x) + ", " + text_2dp(l.at.y) + ") touches no wire or pin",
                          "Move the label onto its wire (its anchor point must sit on the wire), or delete it: a label "
                          "off its wire names nothing.");
    f["at"] = point_2dp(l.at);
    f["kind"] = l.kind;
    out.push_back(std::move(f));
  }

  // 3. Symbols whose bodies overlap by more than a hair in both directions.
  for (std::size_t i = 0; i < s.symbols.size(); ++i) {
    const Box& a = s.symbols[i].box;
    symbols.query(a, 0, near);
    for (std::uint32_t k : near) {
      if (k <= i) continue;
      const Box& b = s.symbols[k].box;
      const double dx = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
      const double dy = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
      if (dx <= kOverlapMm || dy <= kOverlapMm) continue;
      out.push_back(draw_finding("overlap", s.name, json::array({s.symbols[i].name, s.symbols[k].name}), json::array(),
                                 s.symbols[i].name + " and " + s.symbols[k].name + " overlap",
                                 "Move one of them (sch_edit moveBy) so their bodies and pins are apart; overlapping "
                                 "pins can join nets by accident."));
    }
  }
}

// The pins a no-connect flag sits on. KiCad's netlist marks such a pin
// "+no_connect" only while nothing else is wired to it, so a wired, flagged
// pin shows only in the drawing.
void note_flagged_pins(const DrawSheet& s, std::set<std::string>& out) {
  std::vector<Box> flags;
  for (const DrawAnchor& a : s.anchors)
    if (a.kind == AnchorKind::NoConnect) flags.push_back({a.at.x, a.at.y, a.at.x, a.at.y});
  if (flags.empty()) return;
  std::vector<Point> flag_points;
  for (const DrawAnchor& a : s.anchors)
    if (a.kind == AnchorKind::NoConnect) flag_points.push_back(a.at);
  const kcore::geo::BoxGrid index(std::move(flags));
  std::vector<std::uint32_t> near;
  for (const DrawAnchor& a : s.anchors) {
    if (a.kind != AnchorKind::Pin) continue;
    index.query(around(a.at, kCoincideMm), 0, near);
    for (std::uint32_t id : near)
      if (distance(flag_points[id], a.at) <= kCoincideMm) {
        out.insert(ascii_upper(s.pin_names[a.item]));
        break;
      }
  }
}

}  // namespace

json drawing_checks(const json& payload, std::set<std::string>* flagged_pins) {
  const json* sheets = payload.is_object() && payload.contains("sheets") ? &payload["sheets"] : &payload;
  json out = json::array();
  if (!sheets->is_array()) return out;
  std::vector<DrawSheet> read(sheets->size());
  for (std::size_t i = 0; i < sheets->size(); ++i)
    if (std::optional<json> bad = read_draw_sheet((*sheets)[i], i, read[i])) return std::move(*bad);
  for (const DrawSheet& s : read) {
    check_sheet(s, out);
    if (flagged_pins) note_flagged_pins(s, *flagged_pins);
  }
  return out;
}

}  // namespace edachecks
