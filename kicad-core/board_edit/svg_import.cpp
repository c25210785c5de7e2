// SVG artwork as board polygons: nesting into outlines and holes, the cut
// that joins each hole, placement and the gr_poly texts.

#include "kicad-core/board_edit/svg_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace {

namespace art = artwork;

struct SvgRingBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool holds(art::SvgPoint p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
};

SvgRingBox svg_ring_box(const art::SvgRing& r) {
  SvgRingBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const art::SvgPoint& p : r) {
    b.x0 = std::min(b.x0, p.x), b.x1 = std::max(b.x1, p.x);
    b.y0 = std::min(b.y0, p.y), b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

// Even-odd ray test, the board model's own.
bool svg_ring_holds(const art::SvgRing& ring, art::SvgPoint p) {
  std::vector<geo::Pt> pts;
  pts.reserve(ring.size());
  for (const art::SvgPoint& q : ring) pts.push_back({q.x, q.y});
  return geo::point_in_ring(p.x, p.y, pts);
}

bool svg_cut_crosses(art::SvgPoint a, art::SvgPoint b, const art::SvgRing& ring) {
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const art::SvgPoint& e = ring[i];
    const art::SvgPoint& f = ring[(i + 1) % n];
    if (geo::segments_cross({a.x, a.y}, {b.x, b.y}, {e.x, e.y}, {f.x, f.y})) return true;
  }
  return false;
}

// Joins one hole into the outline at the outline vertex nearest to the hole's
// rightmost point that the cut can reach without crossing an edge.
void svg_join_hole(art::SvgRing& outer, const art::SvgRing& hole, const std::vector<art::SvgRing>& holes) {
  std::size_t jp = 0;
  for (std::size_t i = 0; i < hole.size(); ++i)
    if (hole[i].x >= hole[jp].x) jp = i;
  const art::SvgPoint from = hole[jp];
  std::vector<std::size_t> order(outer.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> dist(outer.size());
  for (std::size_t i = 0; i < outer.size(); ++i) dist[i] = std::hypot(outer[i].x - from.x, outer[i].y - from.y);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dist[a] < dist[b]; });
  std::size_t v = order.front();
  for (std::size_t cand : order) {
    bool blocked = svg_cut_crosses(from, outer[cand], outer);
    for (std::size_t h = 0; h < holes.size() && !blocked; ++h) blocked = svg_cut_crosses(from, outer[cand], holes[h]);
    if (!blocked) {
      v = cand;
      break;
    }
  }
  art::SvgRing joined;
  joined.reserve(outer.size() + hole.size() + 2);
  joined.insert(joined.end(), outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(v) + 1);
  for (std::size_t k = 0; k <= hole.size(); ++k) joined.push_back(hole[(jp + k) % hole.size()]);
  joined.push_back(outer[v]);
  joined.insert(joined.end(), outer.begin() + static_cast<std::ptrdiff_t>(v) + 1, outer.end());
  outer = std::move(joined);
}

std::string svg_skip_text(const art::SvgSkip& s) {
  return "<" + s.element + "> is not imported (convert text to paths first)";
}

}  // namespace

const std::vector<std::string>& svg_import_layers() {
  static const std::vector<std::string> kLayers = {"F.SilkS", "B.SilkS", "F.Cu",      "B.Cu",      "F.Mask",
                                                   "B.Mask",  "F.Fab",   "B.Fab",     "Dwgs.User", "Cmts.User",
                                                   "User.1",  "User.2",  "User.3",    "User.4"};
  return kLayers;
}

std::vector<art::SvgRing> svg_polygons_with_holes(const std::vector<art::SvgRing>& rings) {
  const std::size_t n = rings.size();
  std::vector<double> area(n);
  std::vector<SvgRingBox> box(n);
  for (std::size_t i = 0; i < n; ++i) {
    area[i] = std::fabs(art::svg_ring_area(rings[i]));
    box[i] = svg_ring_box(rings[i]);
  }
  // Depth: how many strictly larger rings hold the ring's first point.
  std::vector<std::size_t> by_area(n);
  std::iota(by_area.begin(), by_area.end(), 0);
  std::stable_sort(by_area.begin(), by_area.end(), [&](std::size_t a, std::size_t b) { return area[a] > area[b]; });
  std::vector<std::size_t> depth(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j : by_area) {
      if (!(area[j] > area[i])) break;
      if (box[j].holds(rings[i][0]) && svg_ring_holds(rings[j], rings[i][0])) ++depth[i];
    }
  std::vector<art::SvgRing> polygons;
  for (std::size_t o = 0; o < n; ++o) {
    if (depth[o] % 2 != 0) continue;
    art::SvgRing outer = rings[o];
    if (art::svg_ring_area(outer) < 0) std::reverse(outer.begin(), outer.end());
    std::vector<art::SvgRing> holes;
    for (std::size_t h = 0; h < n; ++h) {
      if (depth[h] != depth[o] + 1 || !box[o].holds(rings[h][0]) || !svg_ring_holds(rings[o], rings[h][0])) continue;
      art::SvgRing hole = rings[h];
      if (art::svg_ring_area(hole) > 0) std::reverse(hole.begin(), hole.end());
      holes.push_back(std::move(hole));
    }
    auto max_x = [](const art::SvgRing& r) {
      double m = -INFINITY;
      for (const art::SvgPoint& p : r) m = std::max(m, p.x);
      return m;
    };
    std::stable_sort(holes.begin(), holes.end(),
                     [&](const art::SvgRing& a, const art::SvgRing& b) { return max_x(a) > max_x(b); });
    for (const art::SvgRing& hole : holes) svg_join_hole(outer, hole, holes);
    polygons.push_back(std::move(outer));
  }
  return polygons;
}

CoreError svg_read_error(const art::SvgFailure& f) {
  switch (f.kind) {
    case art::SvgFailureKind::Parse:
      return unchanged_error("svg_unreadable",
                             "SVG parse error: " + f.message + " (at byte " + std::to_string(f.offset) + ")");
    case art::SvgFailureKind::NoSvg:
      return unchanged_error("svg_unreadable", "not an SVG document (no <svg> element)");
    case art::SvgFailureKind::Doctype:
      return unchanged_error("svg_unreadable",
                             "the SVG declares a document type (<!DOCTYPE>): documents with a DTD or entity "
                             "declarations are refused");
    case art::SvgFailureKind::TooLarge:
      return unchanged_error("svg_too_large", "the SVG is larger than " +
                                                  std::to_string(art::SvgReadOptions{}.maxBytes / (1024 * 1024)) +
                                                  " MB");
    case art::SvgFailureKind::TooDeep:
      return unchanged_error("svg_unreadable", "SVG " + f.message);
    case art::SvgFailureKind::TooManyVertices:
      return unchanged_error("svg_too_complex", f.message + "; simplify the artwork or raise toleranceMm");
    case art::SvgFailureKind::NonFinite:
      return unchanged_error("svg_unreadable", "SVG " + f.message + " (a radius or transform too large to compute)");
  }
  return unchanged_error("svg_unreadable", f.message);
}

Result<BoardEditResult> import_svg_routine(const SvgImportRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> spans = board.spans();
  if (!spans) return spans.error();
  Result<Pcb> pcb = parse_board_pcb(text);
  if (!pcb) return pcb.error();

  const std::vector<std::string>& layers = svg_import_layers();
  const std::string layer = request.layer.value_or("F.SilkS");
  if (std::find(layers.begin(), layers.end(), layer) == layers.end()) {
    std::string names;
    for (const std::string& l : layers) names += (names.empty() ? "" : ", ") + l;
    return unchanged_error("invalid_layer", "layer must be one of " + names);
  }
  const bool copper = layer.ends_with(".Cu");

  art::SvgReadOptions options;
  options.toleranceMm = request.toleranceMm;
  auto read = art::read_svg_artwork(request.svg, options);
  if (auto* f = std::get_if<art::SvgFailure>(&read)) return svg_read_error(*f);
  const art::SvgArtwork& artwork = std::get<art::SvgArtwork>(read);
  json skipped = json::array();
  for (const art::SvgSkip& s : artwork.skipped)
    if (s.reason == art::SvgSkipReason::NotImported && s.filled && s.element != "foreignObject")
      skipped.push_back(svg_skip_text(s));
  if (artwork.rings.empty())
    return with_detail(unchanged_error("svg_empty", "The SVG has no filled shape (text must be converted to paths first)"),
                       "skipped", std::move(skipped));

  std::vector<art::SvgRing> polygons = svg_polygons_with_holes(artwork.rings);
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const art::SvgRing& r : polygons)
    for (const art::SvgPoint& p : r) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }

  if (request.sizeRefusal) return *request.sizeRefusal;
  double s = 1;
  if (request.width) {
    const double natural = (max_x - min_x) * artwork.unitMm;
    if (!(natural > 0) || !(*request.width > 0)) return unchanged_error("invalid_args", "width must be positive");
    s = *request.width / natural;
  } else if (request.scale) {
    if (!(*request.scale > 0)) return unchanged_error("invalid_args", "scale must be positive");
    s = *request.scale;
  }
  const double k = s * artwork.unitMm;
  // A given width is the width exactly, not its round trip through the scale.
  const double W = request.width ? *request.width : (max_x - min_x) * k, H = (max_y - min_y) * k;
  if (!(W <= 1000) || !(H <= 1000)) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "the artwork would be %.1f x %.1f mm; pass width or scale", W, H);
    return unchanged_error("invalid_args", msg);
  }

  if (request.placeRefusal) return *request.placeRefusal;
  double x = request.x, y = request.y;
  if (request.center) {
    x -= W / 2;
    y -= H / 2;
  }
  // Every point written must be a number KiCad reads, inside its board range.
  for (const double v : {x, y, x + W, y + H})
    if (!length_in_range(v)) {
      char msg[200];
      std::snprintf(msg, sizeof msg,
                    "the artwork would reach from (%.1f, %.1f) to (%.1f, %.1f) mm, beyond the board range of "
                    "+-%.0f mm; move it or make it smaller",
                    x, y, x + W, y + H, kSvgImportMaxCoordinate);
      return unchanged_error("invalid_args", msg);
    }
  const bool mirrored = request.mirror ? *request.mirror : layer.starts_with("B.");

  std::string net_clause;
  if (copper && request.net) {
    Result<NetChoice> net = resolve_net_name(*pcb, *request.net);
    if (!net) return with_detail(net.error(), "mutated", false);  // "unknown_net" with the board's nets
    if (!net->name.empty())
      net_clause = net->by_name ? " (net " + sexpr_quote_simple(net->name) + ")"
                                : " (net " + std::to_string(net->code.value_or(0)) + ")";
  }

  std::size_t vertices = 0;
  for (const art::SvgRing& r : polygons) vertices += r.size();
  if (vertices > kSvgImportMaxVertices)
    return unchanged_error("svg_too_complex",
                           std::to_string(vertices) + " vertices; simplify the artwork or raise toleranceMm");

  const std::string layer_text = sexpr_quote_simple(layer);
  std::vector<std::string> items;
  items.reserve(polygons.size());
  for (const art::SvgRing& r : polygons) {
    std::string item = "(gr_poly (pts";
    item.reserve(r.size() * 24 + 128);
    for (const art::SvgPoint& p : r) {
      const double u = mirrored ? W - k * (p.x - min_x) : k * (p.x - min_x);
      item += " (xy " + fmt_mm(x + u) + " " + fmt_mm(y + k * (p.y - min_y)) + ")";
    }
    item += ") (stroke (width 0) (type solid)) (fill yes) (layer " + layer_text + ")" + net_clause + " (uuid \"" +
            new_uuid() + "\"))";
    items.push_back(std::move(item));
  }

  BoardEditResult result;
  result.text = insert_lines_before_close(text, spans->end, items);
  result.createdItems = std::move(items);
  result.undoLabel = "Zelk import SVG";
  result.copperChanged = copper;
  result.set_record({{"layer", layer},
                     {"polygons", polygons.size()},
                     {"vertices", vertices},
                     {"box", {{"x0", round6(x)}, {"y0", round6(y)}, {"x1", round6(x + W)}, {"y1", round6(y + H)}}},
                     {"sizeMm", {round6(W), round6(H)}},
                     {"mirrored", mirrored},
                     {"skipped", std::move(skipped)}});
  return result;
}

}  // namespace kcore
