// The SVG reader behind the board import and the checks engine's import tool.

#include "kicad-core/artwork/svg_artwork.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <pugixml.hpp>

#include "kicad-platform/utf8.h"

namespace kcore::artwork {

void svg_numbers_into(std::string_view text, std::vector<double>& out);

namespace {

constexpr double kSvgPi = std::numbers::pi;
constexpr double kCssPxMm = 25.4 / 96;

bool svg_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view svg_trim(std::string_view s) {
  while (!s.empty() && svg_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && svg_is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A count computed from a length: NaN counts as 0 and infinity as the most.
std::size_t svg_count(double n, std::size_t lo, std::size_t hi) {
  if (std::isnan(n)) n = 0;
  if (n > static_cast<double>(hi)) return hi;
  if (n < static_cast<double>(lo)) return lo;
  return static_cast<std::size_t>(n);
}

double svg_dist(SvgPoint a, SvgPoint b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Characters that may stand in argument text without being a fault.
bool svg_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E' || c == ',' ||
         svg_is_space(c);
}

// ---- curves ----

void svg_cubic(SvgRing& ring, SvgPoint p0, SvgPoint p1, SvgPoint p2, SvgPoint p3, double tol,
               const SvgCurveCounts& counts) {
  const double len = svg_dist(p0, p1) + svg_dist(p1, p2) + svg_dist(p2, p3);
  const std::size_t n = svg_count(std::ceil(std::sqrt(len / tol)), counts.curveMin, counts.curveMax);
  for (std::size_t i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n), u = 1 - t;
    ring.push_back({u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                    u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
  }
}

void svg_quad(SvgRing& ring, SvgPoint p0, SvgPoint p1, SvgPoint p2, double tol, const SvgCurveCounts& counts) {
  if (counts.perimeterRule) {
    const SvgPoint c1{p0.x + 2.0 / 3.0 * (p1.x - p0.x), p0.y + 2.0 / 3.0 * (p1.y - p0.y)};
    const SvgPoint c2{p2.x + 2.0 / 3.0 * (p1.x - p2.x), p2.y + 2.0 / 3.0 * (p1.y - p2.y)};
    svg_cubic(ring, p0, c1, c2, p2, tol, counts);
    return;
  }
  const double len = svg_dist(p0, p1) + svg_dist(p1, p2);
  const std::size_t n = svg_count(std::ceil(std::sqrt(len / tol)), counts.curveMin, counts.curveMax);
  for (std::size_t i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n), u = 1 - t;
    ring.push_back({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x, u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
  }
}

SvgRing svg_ellipse(double cx, double cy, double rx, double ry, double tol, const SvgCurveCounts& counts) {
  const double steps = counts.perimeterRule ? std::ceil((rx + ry) * kSvgPi / std::max(std::sqrt(8 * tol), 1e-6))
                                            : std::ceil(std::sqrt(std::max(rx, ry) * 2 * kSvgPi / tol));
  const std::size_t n = svg_count(steps, counts.ellipseMin, counts.ellipseMax);
  SvgRing ring;
  ring.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phi = 2 * kSvgPi * static_cast<double>(i) / static_cast<double>(n);
    ring.push_back({cx + rx * std::cos(phi), cy + ry * std::sin(phi)});
  }
  return ring;
}

double svg_vector_angle(double ux, double uy, double vx, double vy) {
  const double den = std::hypot(ux, uy) * std::hypot(vx, vy);
  double a = std::acos(std::clamp(den > 0 ? (ux * vx + uy * vy) / den : 1.0, -1.0, 1.0));
  if (ux * vy < uy * vx) a = -a;
  return a;
}

// The elliptical arc by the endpoint-to-centre conversion of the SVG standard.
void svg_arc(SvgRing& ring, SvgPoint p0, double rx, double ry, double phi_deg, bool large, bool sweep, SvgPoint p1,
             double tol, const SvgCurveCounts& counts) {
  if (std::fabs(rx) < 1e-12 || std::fabs(ry) < 1e-12 || svg_dist(p0, p1) < 1e-12) {
    ring.push_back(p1);
    return;
  }
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  const double phi = phi_deg * kSvgPi / 180, cphi = std::cos(phi), sphi = std::sin(phi);
  const double dx = (p0.x - p1.x) / 2, dy = (p0.y - p1.y) / 2;
  const double x1 = cphi * dx + sphi * dy, y1 = -sphi * dx + cphi * dy;
  const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double coef = den > 0 ? std::sqrt(std::max(num / den, 0.0)) : 0;
  if (large == sweep) coef = -coef;
  const double cxp = coef * rx * y1 / ry, cyp = -coef * ry * x1 / rx;
  const double cx = cphi * cxp - sphi * cyp + (p0.x + p1.x) / 2;
  const double cy = sphi * cxp + cphi * cyp + (p0.y + p1.y) / 2;
  const double ux = (x1 - cxp) / rx, uy = (y1 - cyp) / ry, vx = (-x1 - cxp) / rx, vy = (-y1 - cyp) / ry;
  const double t1 = svg_vector_angle(1, 0, ux, uy);
  double dt = svg_vector_angle(ux, uy, vx, vy);
  if (sweep && dt < 0) dt += 2 * kSvgPi;
  if (!sweep && dt > 0) dt -= 2 * kSvgPi;
  const std::size_t by_len =
      svg_count(std::ceil(std::sqrt(std::fabs(dt) * std::max(rx, ry) / tol)), counts.curveMin, counts.curveMax);
  const std::size_t by_angle = svg_count(std::ceil(std::fabs(dt) / 0.2), 0, counts.arcMax);
  const std::size_t n = std::min(counts.arcMax, std::max(by_len, by_angle));
  for (std::size_t i = 1; i <= n; ++i) {
    const double t = t1 + static_cast<double>(i) * dt / static_cast<double>(n);
    const double ex = rx * std::cos(t), ey = ry * std::sin(t);
    ring.push_back({cphi * ex - sphi * ey + cx, sphi * ex + cphi * ey + cy});
  }
  if (n > 0) ring.back() = p1;
}

// Drops points within 1e-9 of the one before (and a closing repeat of the
// first), and rings that are not a real area; with keepEveryPoint only rings
// of fewer than three points.
void svg_clean_rings(std::vector<SvgRing>& rings, const SvgCurveCounts& counts) {
  if (counts.keepEveryPoint) {
    std::erase_if(rings, [](const SvgRing& r) { return r.size() < 3; });
    return;
  }
  auto near = [](SvgPoint a, SvgPoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy < 1e-18;
  };
  for (SvgRing& ring : rings) {
    std::size_t kept = 0;  // in place: artwork runs to hundreds of thousands of points
    for (std::size_t i = 0; i < ring.size(); ++i)
      if (kept == 0 || !near(ring[kept - 1], ring[i])) ring[kept++] = ring[i];
    ring.resize(kept);
    while (ring.size() > 1 && near(ring.back(), ring.front())) ring.pop_back();
  }
  // An area too large to compute is no degenerate ring (the caller bounds sizes).
  std::erase_if(rings, [](const SvgRing& r) {
    const double area = std::fabs(svg_ring_area(r));
    return r.size() < 3 || (std::isfinite(area) && area <= 1e-12);
  });
}

// ---- attributes ----

// XML's five entities and character references; any other reference makes
// the value unreadable (it is never looked up).
std::optional<std::string> svg_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const std::size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned long cp = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF)
        return std::nullopt;
      kplat::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;
    }
    i = semi;
  }
  return out;
}

struct SvgAttr {
  std::optional<std::string> value;
  bool unreadable = false;  // present, but holds a reference that is not expanded
};

// Names match exactly, so a prefixed attribute never matches.
SvgAttr svg_attr(const pugi::xml_node& e, std::string_view name) {
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute())
    if (name == a.name()) {
      SvgAttr out;
      out.value = svg_unescape(a.value());
      out.unreadable = !out.value;
      return out;
    }
  return {};
}

std::optional<std::string> svg_attr_value(const pugi::xml_node& e, std::string_view name) {
  return svg_attr(e, name).value;
}

// A property from the style attribute, which wins, else the presentation attribute.
std::optional<std::string> svg_property(const pugi::xml_node& e, std::string_view name) {
  if (std::optional<std::string> style = svg_attr_value(e, "style")) {
    std::string_view s = *style;
    while (!s.empty()) {
      const std::size_t semi = s.find(';');
      const std::string_view decl = s.substr(0, semi);
      const std::size_t colon = decl.find(':');
      if (colon != std::string_view::npos && svg_trim(decl.substr(0, colon)) == name)
        return std::string(svg_trim(decl.substr(colon + 1)));
      if (semi == std::string_view::npos) break;
      s.remove_prefix(semi + 1);
    }
  }
  if (std::optional<std::string> v = svg_attr_value(e, name)) return std::string(svg_trim(*v));
  return std::nullopt;
}

std::optional<double> svg_first_number(const pugi::xml_node& e, std::string_view name) {
  std::optional<std::string> v = svg_attr_value(e, name);
  if (!v) return std::nullopt;
  std::vector<double> n = svg_numbers(*v);
  if (n.empty()) return std::nullopt;
  return n.front();
}

std::string_view svg_local_name(const pugi::xml_node& e) {
  std::string_view n = e.name();
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Elements whose content is never drawn where it stands.
bool svg_silent(std::string_view tag) {
  static constexpr std::string_view kSilent[] = {"defs",     "clipPath", "mask",  "symbol",         "pattern",
                                                 "marker",   "title",    "desc",  "metadata",       "style",
                                                 "linearGradient", "radialGradient", "filter"};
  return std::find(std::begin(kSilent), std::end(kSilent), tag) != std::end(kSilent);
}

bool svg_shape(std::string_view tag) {
  return tag == "path" || tag == "rect" || tag == "circle" || tag == "ellipse" || tag == "polygon" ||
         tag == "polyline";
}

struct SvgReadState {
  SvgMatrix ctm;
  bool filled = true;
  bool visible = true;
};

class SvgWalker {
 public:
  SvgWalker(const SvgReadOptions& options, SvgArtwork& out) : opt_(options), out_(out) {}

  std::optional<SvgFailure> walk(const pugi::xml_node& e, const SvgReadState& parent, int depth) {
    if (depth > opt_.maxDepth)
      return SvgFailure{SvgFailureKind::TooDeep, "elements nest deeper than " + std::to_string(opt_.maxDepth), 0};
    const std::string_view tag = svg_local_name(e);
    SvgReadState state = parent;
    const bool root_unread = opt_.knownContainersOnly && depth == 0;
    if (SvgAttr tr = svg_attr(e, "transform"); !root_unread && (tr.value || tr.unreadable)) {
      std::string error;
      const SvgMatrix t = tr.value ? parse_svg_transform(*tr.value, &error) : SvgMatrix{};
      if (tr.unreadable) error = "a reference that is not expanded";
      if (!error.empty() && opt_.strictSyntax) {
        skip(e, tag, SvgSkipReason::BadTransform, error, state.filled);
        return std::nullopt;
      }
      state.ctm = parent.ctm * t;
    }
    // After the transform: a hidden element whose transform does not parse is still named.
    if (!root_unread && svg_property(e, "display") == "none") return std::nullopt;
    if (std::optional<std::string> fill = svg_property(e, "fill"); fill && *fill != "inherit")
      state.filled = *fill != "none" && (opt_.exactPaintWords || *fill != "transparent");
    if (std::optional<std::string> vis = svg_property(e, "visibility"); vis && *vis != "inherit")
      state.visible = *vis != "hidden" && (opt_.exactPaintWords || *vis != "collapse");
    if (tag == "svg" && !scaled_) set_scale(e, state);

    if (svg_silent(tag)) return std::nullopt;
    if (tag == "text" || tag == "image" || tag == "use" || tag == "foreignObject") {
      skip(e, tag, SvgSkipReason::NotImported, "", state.filled);
      return std::nullopt;
    }
    if (tag == "line") {
      skip(e, tag, SvgSkipReason::NoArea, "", state.filled);
      return std::nullopt;
    }
    if (svg_shape(tag)) {
      if (!state.visible) return std::nullopt;
      if (!state.filled) {
        skip(e, tag, SvgSkipReason::Unfilled, "", false);
        return std::nullopt;
      }
      return draw(e, tag, state);
    }
    const bool container = tag == "g" || tag == "a" || tag == "switch" || (depth == 0 && tag == "svg");
    if (opt_.knownContainersOnly && !container) {
      // Judged as a shape would be first: hidden stays silent, unfilled says so.
      if (!state.visible) return std::nullopt;
      skip(e, tag, state.filled ? SvgSkipReason::NotAShape : SvgSkipReason::Unfilled, "", state.filled);
      return std::nullopt;
    }
    if (opt_.groupsAfterSiblings) {
      pending_.push_back({e, state, depth});
      return std::nullopt;
    }
    return walk_children(e, state, depth);
  }

  // The groups a stack walk set aside, the last first, with what they hold.
  std::optional<SvgFailure> drain() {
    while (!pending_.empty()) {
      const Pending p = pending_.back();
      pending_.pop_back();
      if (std::optional<SvgFailure> f = walk_children(p.e, p.state, p.depth)) return f;
    }
    return std::nullopt;
  }

  bool scaled() const { return scaled_; }

 private:
  struct Pending {
    pugi::xml_node e;
    SvgReadState state;
    int depth = 0;
  };

  std::optional<SvgFailure> walk_children(const pugi::xml_node& e, const SvgReadState& state, int depth) {
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (std::optional<SvgFailure> f = walk(c, state, depth + 1)) return f;
    }
    return std::nullopt;
  }

  void skip(const pugi::xml_node& e, std::string_view tag, SvgSkipReason reason, std::string detail, bool filled) {
    out_.skipped.push_back({std::string(tag), reason, svg_attr_value(e, "id"), std::move(detail), filled});
  }

  // The first svg element sets the size of a user unit (and moves the viewBox origin to 0, 0).
  void set_scale(const pugi::xml_node& e, SvgReadState& state) {
    scaled_ = true;
    const std::optional<std::string> width = svg_attr_value(e, "width"), height = svg_attr_value(e, "height");
    const std::optional<double> wlen = width ? svg_length_mm(*width) : std::nullopt;
    // The engine's import takes its physical size from the width alone.
    const std::optional<double> hlen = height && !opt_.knownContainersOnly ? svg_length_mm(*height) : std::nullopt;
    const bool has_w = wlen.has_value(), has_h = hlen.has_value();
    const double wmm = wlen.value_or(0), hmm = hlen.value_or(0);
    std::vector<double> vb;
    if (std::optional<std::string> v = svg_attr_value(e, "viewBox")) vb = svg_numbers(*v);
    if (vb.size() == 4 && vb[2] > 0 && vb[3] > 0) {
      state.ctm = state.ctm * SvgMatrix{1, 0, 0, 1, -vb[0], -vb[1]};
      if (has_w) out_.unitMm = wmm / vb[2];
      else if (has_h) out_.unitMm = hmm / vb[3];
      else out_.unitMm = kCssPxMm;
      out_.sizeFromDocument = has_w || has_h;
      return;
    }
    if (has_w) {
      const std::vector<double> n = svg_numbers(*width);
      if (!n.empty() && n.front() > 0) {
        out_.unitMm = wmm / n.front();
        out_.sizeFromDocument = true;
      }
    }
  }

  // Four quarter turns of evenly spaced points, both ends of each included.
  static SvgRing even_rounded_rect(double x, double y, double w, double h, double rx, double ry, double tol) {
    if (rx <= 0 && ry <= 0) return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    const double rxp = std::min(rx > 0 ? rx : ry, w / 2), ryp = std::min(ry > 0 ? ry : rx, h / 2);
    const std::size_t n = svg_count(std::ceil(std::sqrt(std::max(rxp, ryp) / tol)), 3, 24);
    const SvgPoint centres[4] = {
        {x + w - rxp, y + ryp}, {x + w - rxp, y + h - ryp}, {x + rxp, y + h - ryp}, {x + rxp, y + ryp}};
    SvgRing ring;
    ring.reserve(4 * (n + 1));
    for (int q = 0; q < 4; ++q)
      for (std::size_t k = 0; k <= n; ++k) {
        const double deg = -90.0 + 90.0 * q + 90.0 * static_cast<double>(k) / static_cast<double>(n);
        const double th = deg * kSvgPi / 180;
        ring.push_back({centres[q].x + rxp * std::cos(th), centres[q].y + ryp * std::sin(th)});
      }
    return ring;
  }

  std::optional<SvgFailure> draw(const pugi::xml_node& e, std::string_view tag, const SvgReadState& state) {
    const SvgMatrix& m = state.ctm;
    const double det_scale = std::max(std::sqrt(std::fabs(m.a * m.d - m.b * m.c)), 1e-12);
    const double tol = opt_.toleranceUnits ? *opt_.toleranceUnits / det_scale
                                           : opt_.toleranceMm / std::max(out_.unitMm, 1e-9) / det_scale;
    auto num = [&](std::string_view name) { return svg_first_number(e, name); };
    std::vector<SvgRing> rings;
    if (tag == "path") {
      const SvgAttr d = svg_attr(e, "d");
      std::string error;
      if (d.unreadable) error = "a reference that is not expanded";
      else rings = flatten_path(d.value.value_or(""), tol, opt_.counts, &error);
      if (!error.empty() && opt_.strictSyntax) {
        skip(e, tag, SvgSkipReason::BadPathData, error, true);
        return std::nullopt;
      }
    } else if (tag == "rect") {
      const double x = num("x").value_or(0), y = num("y").value_or(0);
      const double w = num("width").value_or(0), h = num("height").value_or(0);
      const bool sized = (w > 0 && h > 0) || opt_.counts.keepEveryPoint;
      if (sized && opt_.counts.perimeterRule) {
        rings.push_back(even_rounded_rect(x, y, w, h, num("rx").value_or(0), num("ry").value_or(0), tol));
      } else if (w > 0 && h > 0) {
        const std::optional<double> arx = num("rx"), ary = num("ry");
        double rx = arx ? *arx : ary.value_or(0), ry = ary ? *ary : arx.value_or(0);
        rx = std::min(rx, w / 2);
        ry = std::min(ry, h / 2);
        if (rx > 0 && ry > 0) {
          SvgRing ring{{x + rx, y}, {x + w - rx, y}};
          svg_arc(ring, ring.back(), rx, ry, 0, false, true, {x + w, y + ry}, tol, opt_.counts);
          ring.push_back({x + w, y + h - ry});
          svg_arc(ring, ring.back(), rx, ry, 0, false, true, {x + w - rx, y + h}, tol, opt_.counts);
          ring.push_back({x + rx, y + h});
          svg_arc(ring, ring.back(), rx, ry, 0, false, true, {x, y + h - ry}, tol, opt_.counts);
          ring.push_back({x, y + ry});
          svg_arc(ring, ring.back(), rx, ry, 0, false, true, {x + rx, y}, tol, opt_.counts);
          rings.push_back(std::move(ring));
        } else {
          rings.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
        }
      }
    } else if (tag == "circle") {
      const double r = num("r").value_or(0);
      if (r > 0 || opt_.counts.keepEveryPoint)
        rings.push_back(svg_ellipse(num("cx").value_or(0), num("cy").value_or(0), r, r, tol, opt_.counts));
    } else if (tag == "ellipse") {
      const double rx = num("rx").value_or(0), ry = num("ry").value_or(0);
      if ((rx > 0 && ry > 0) || opt_.counts.keepEveryPoint)
        rings.push_back(svg_ellipse(num("cx").value_or(0), num("cy").value_or(0), rx, ry, tol, opt_.counts));
    } else {  // polygon, polyline: a polyline is closed like a polygon
      const std::vector<double> n = svg_numbers(svg_attr_value(e, "points").value_or(""));
      SvgRing ring;
      for (std::size_t i = 0; i + 1 < n.size(); i += 2) ring.push_back({n[i], n[i + 1]});
      if (ring.size() >= 3) rings.push_back(std::move(ring));
    }
    svg_clean_rings(rings, opt_.counts);
    for (SvgRing& ring : rings) {
      out_.vertices += ring.size();
      if (out_.vertices > opt_.maxVertices)
        return SvgFailure{SvgFailureKind::TooManyVertices,
                          "more than " + std::to_string(opt_.maxVertices) + " vertices", 0};
      for (SvgPoint& p : ring) {
        p = m.apply(p);
        // Overflowing arithmetic gives NaN or infinity; no writer may see it.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
          return SvgFailure{SvgFailureKind::NonFinite,
                            "<" + std::string(tag) + "> gives points that are not finite numbers", 0};
      }
      out_.rings.push_back(std::move(ring));
    }
    return std::nullopt;
  }

  const SvgReadOptions& opt_;
  SvgArtwork& out_;
  bool scaled_ = false;
  std::vector<Pending> pending_;
};

}  // namespace

SvgMatrix SvgMatrix::operator*(const SvgMatrix& m) const {
  return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d, b * m.c + d * m.d, a * m.e + c * m.f + e,
          b * m.e + d * m.f + f};
}

SvgPoint SvgMatrix::apply(SvgPoint p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }

double svg_ring_area(const SvgRing& ring) {
  double s = 0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SvgPoint& p = ring[i];
    const SvgPoint& q = ring[(i + 1) % n];
    s += p.x * q.y - q.x * p.y;
  }
  return s / 2;
}

std::vector<double> svg_numbers(std::string_view text) {
  std::vector<double> out;
  svg_numbers_into(text, out);
  return out;
}

void svg_numbers_into(std::string_view text, std::vector<double>& out) {
  out.clear();
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digit = [&](std::size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
  while (i < n) {
    const char c = text[i];
    if (!(digit(i) || c == '+' || c == '-' || c == '.')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (text[j] == '+' || text[j] == '-') ++j;
    bool dot = false;
    while (j < n && (digit(j) || (text[j] == '.' && !dot))) {
      if (text[j] == '.') dot = true;
      ++j;
    }
    if (j < n && (text[j] == 'e' || text[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
      if (digit(k)) {
        while (digit(k)) ++k;
        j = k;
      }
    }
    std::string_view piece = text.substr(i, j - i);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
    i = std::max(j, i + 1);
  }
}

std::optional<double> svg_length_mm(std::string_view text) {
  text = svg_trim(text);
  std::size_t k = 0;
  while (k < text.size() && ((text[k] >= '0' && text[k] <= '9') || text[k] == '+' || text[k] == '-' ||
                             text[k] == '.' || text[k] == 'e'))
    ++k;
  std::string_view num = text.substr(0, k);
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  const std::string_view unit = svg_trim(text.substr(k));
  if (unit == "mm") return v;
  if (unit == "cm") return v * 10;
  if (unit == "in") return v * 25.4;
  if (unit == "pt") return v * 0.35277777777777775;
  if (unit == "pc") return v * 4.233333333333333;
  if (unit == "px" || unit.empty()) return v * kCssPxMm;
  return std::nullopt;
}

SvgMatrix parse_svg_transform(std::string_view text, std::string* error) {
  SvgMatrix m;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('(', pos);
    if (open == std::string_view::npos) {
      if (error && error->empty() && !svg_trim(text.substr(pos)).empty())
        *error = "text after the last transform";
      break;
    }
    const std::size_t close = text.find(')', open);
    if (close == std::string_view::npos) {
      if (error && error->empty()) *error = "a transform without its )";
      break;
    }
    std::string_view name = svg_trim(text.substr(pos, open - pos));
    while (!name.empty() && name.front() == ',') name.remove_prefix(1);
    name = svg_trim(name);
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    const std::vector<double> a = svg_numbers(inside);
    const std::size_t n = a.size();
    SvgMatrix t;
    bool known = true;
    if (name == "matrix" && n == 6) {
      t = {a[0], a[1], a[2], a[3], a[4], a[5]};
    } else if (name == "translate" && (n == 1 || n == 2)) {
      t.e = a[0];
      t.f = n == 2 ? a[1] : 0;
    } else if (name == "scale" && (n == 1 || n == 2)) {
      t.a = a[0];
      t.d = n == 2 ? a[1] : a[0];
    } else if (name == "rotate" && (n == 1 || n == 3)) {
      const double r = a[0] * kSvgPi / 180, c = std::cos(r), s = std::sin(r);
      t = {c, s, -s, c, 0, 0};
      if (n == 3) t = SvgMatrix{1, 0, 0, 1, a[1], a[2]} * t * SvgMatrix{1, 0, 0, 1, -a[1], -a[2]};
    } else if (name == "skewX" && n == 1) {
      t.c = std::tan(a[0] * kSvgPi / 180);
    } else if (name == "skewY" && n == 1) {
      t.b = std::tan(a[0] * kSvgPi / 180);
    } else {
      known = false;
    }
    if (error && error->empty()) {
      if (!known) *error = "unknown transform " + std::string(name) + " with " + std::to_string(n) + " arguments";
      else if (!std::all_of(inside.begin(), inside.end(), svg_number_char)) *error = "bad number in " + std::string(name);
    }
    m = m * t;
    pos = close + 1;
  }
  return m;
}

std::vector<SvgRing> flatten_path(std::string_view d, double tol, const SvgCurveCounts& counts, std::string* error) {
  auto fault = [&](std::string message) {
    if (error && error->empty()) *error = std::move(message);
  };
  std::vector<SvgRing> rings;
  SvgRing ring;
  SvgPoint cur{0, 0}, start{0, 0}, last_cubic{0, 0}, last_quad{0, 0};
  char prev = 0;
  // The ring grows in a scratch buffer and is kept as an exact copy: growing
  // and freeing rings at the top of the heap would have the allocator hand
  // memory back and fault it in again, ring after ring.
  auto flush = [&] {
    if (ring.size() >= 3) rings.emplace_back(ring.begin(), ring.end());
    ring.clear();
  };
  auto is_command = [](char c) { return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c != 'e' && c != 'E'; };
  std::size_t i = 0;
  while (i < d.size() && !is_command(d[i])) {
    if (!svg_is_space(d[i])) fault("path data must begin with a move");
    ++i;
  }
  bool first = true;
  std::vector<double> a;
  while (i < d.size()) {
    const char cmd = d[i];
    const std::size_t arg_start = ++i;
    while (i < d.size() && !is_command(d[i])) ++i;
    const std::string_view args_text = d.substr(arg_start, i - arg_start);
    if (!std::all_of(args_text.begin(), args_text.end(), svg_number_char))
      fault("bad number after " + std::string(1, cmd) + " at offset " + std::to_string(arg_start));
    svg_numbers_into(args_text, a);
    const bool rel = cmd >= 'a' && cmd <= 'z';
    const char up = static_cast<char>(rel ? cmd - 32 : cmd);
    if (first && up != 'M') fault("path data must begin with a move");
    first = false;
    std::size_t group = 0;
    switch (up) {
      case 'M': case 'L': case 'T': group = 2; break;
      case 'H': case 'V': group = 1; break;
      case 'C': group = 6; break;
      case 'S': case 'Q': group = 4; break;
      case 'A': group = 7; break;
      case 'Z': group = 0; break;
      default:
        fault("unknown path command " + std::string(1, cmd) + " at offset " + std::to_string(arg_start - 1));
        continue;
    }
    if (group == 0) {
      if (!a.empty()) fault("number after close at offset " + std::to_string(arg_start));
      if (counts.keepEveryPoint) {
        // A ring closes at its own first point; one too short to close goes on.
        if (ring.size() >= 3) {
          cur = ring.front();
          flush();
        }
        prev = 'Z';
        continue;
      }
      flush();
      ring.push_back(start);
      cur = start;
      prev = 'Z';
      continue;
    }
    if (a.empty() || a.size() % group != 0)
      fault("expected groups of " + std::to_string(group) + " numbers after " + std::string(1, cmd));
    auto pt = [&](std::size_t k) { return rel ? SvgPoint{cur.x + a[k], cur.y + a[k + 1]} : SvgPoint{a[k], a[k + 1]}; };
    for (std::size_t k = 0; k + group <= a.size(); k += group) {
      switch (up) {
        case 'M': {
          const SvgPoint p = pt(k);
          if (k == 0) {
            flush();
            start = p;
          }
          ring.push_back(p);
          cur = p;
          break;
        }
        case 'L':
          cur = pt(k);
          ring.push_back(cur);
          break;
        case 'H':
          cur = {rel ? cur.x + a[k] : a[k], cur.y};
          ring.push_back(cur);
          break;
        case 'V':
          cur = {cur.x, rel ? cur.y + a[k] : a[k]};
          ring.push_back(cur);
          break;
        case 'C': case 'S': {
          SvgPoint c1, c2, p;
          if (up == 'C') {
            c1 = pt(k);
            c2 = pt(k + 2);
            p = pt(k + 4);
          } else {
            c1 = prev == 'C' || prev == 'S' ? SvgPoint{2 * cur.x - last_cubic.x, 2 * cur.y - last_cubic.y} : cur;
            c2 = pt(k);
            p = pt(k + 2);
          }
          svg_cubic(ring, cur, c1, c2, p, tol, counts);
          last_cubic = c2;
          cur = p;
          break;
        }
        case 'Q': case 'T': {
          SvgPoint c, p;
          if (up == 'Q') {
            c = pt(k);
            p = pt(k + 2);
          } else {
            c = prev == 'Q' || prev == 'T' ? SvgPoint{2 * cur.x - last_quad.x, 2 * cur.y - last_quad.y} : cur;
            p = pt(k);
          }
          svg_quad(ring, cur, c, p, tol, counts);
          last_quad = c;
          cur = p;
          break;
        }
        case 'A': {
          const SvgPoint p = pt(k + 5);
          svg_arc(ring, cur, a[k], a[k + 1], a[k + 2], a[k + 3] != 0, a[k + 4] != 0, p, tol, counts);
          cur = p;
          break;
        }
      }
      prev = up;
    }
  }
  flush();
  svg_clean_rings(rings, counts);
  return rings;
}

std::variant<SvgArtwork, SvgFailure> read_svg_artwork(std::string_view text, const SvgReadOptions& options) {
  if (text.size() > options.maxBytes)
    return SvgFailure{SvgFailureKind::TooLarge,
                      "the document is larger than " + std::to_string(options.maxBytes / (1024 * 1024)) + " MB", 0};
  pugi::xml_document doc;
  // References are expanded by svg_unescape, never by the parser; the doctype
  // is kept only to be seen (its entities are not read).
  const unsigned parse_options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), parse_options, pugi::encoding_utf8);
  if (!parsed)
    return SvgFailure{SvgFailureKind::Parse, parsed.description(), static_cast<std::size_t>(parsed.offset)};
  if (options.refuseDoctype)
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
      if (n.type() == pugi::node_doctype)
        return SvgFailure{SvgFailureKind::Doctype,
                          "the document declares a document type (DTD); entities and DTDs are not read", 0};
  const pugi::xml_node root = doc.document_element();
  if (!root) return SvgFailure{SvgFailureKind::NoSvg, "not an SVG document (no <svg> element)", 0};
  if (options.knownContainersOnly && svg_local_name(root) != "svg")
    return SvgFailure{SvgFailureKind::NoSvg, "the document's root is not <svg>", 0};
  SvgArtwork out;
  SvgWalker walker(options, out);
  if (std::optional<SvgFailure> f = walker.walk(root, SvgReadState{}, 0)) return *f;
  if (std::optional<SvgFailure> f = walker.drain()) return *f;
  if (!walker.scaled()) return SvgFailure{SvgFailureKind::NoSvg, "not an SVG document (no <svg> element)", 0};
  return out;
}

}  // namespace kcore::artwork
