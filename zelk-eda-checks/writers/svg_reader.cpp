// Reads the filled geometry of an SVG document. The document comes from an
// agent: no DTD is processed and no entity beyond XML's five is expanded,
// and size and nesting depth are bounded.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "zelk-eda-checks/writers/svgart.h"

namespace edachecks::svgart {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxSvgBytes = 8 * 1024 * 1024;
constexpr int kMaxDepth = 200;

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Matrix operator*(const Matrix& m) const {
    return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d, b * m.c + d * m.d,
            a * m.e + c * m.f + e, b * m.e + d * m.f + f};
  }
  Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
};

// ---- SVG attribute syntax ----

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\f')) ++i_;
  }
  void skip_ws_comma() {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      skip_ws();
    }
  }
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void advance() { ++i_; }
  std::size_t pos() const { return i_; }

  // An SVG number: sign, digits, fraction, exponent.
  std::optional<double> number() {
    skip_ws();
    const std::size_t start = i_;
    std::size_t j = i_;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    std::size_t digits = 0;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j, ++digits;
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
        while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
        j = k;
      }
    }
    const std::string text(s_.substr(start, j - start));
    i_ = j;
    return std::strtod(text.c_str(), nullptr);
  }
  std::optional<bool> flag() {
    skip_ws();
    if (i_ < s_.size() && (s_[i_] == '0' || s_[i_] == '1')) return s_[i_++] == '1';
    return std::nullopt;
  }
  std::string_view rest() const { return s_.substr(i_); }
  std::string word() {
    skip_ws();
    const std::size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct Length {
  double value;
  std::string unit;
};

std::optional<Length> parse_length(std::string_view text) {
  Scanner sc(text);
  std::optional<double> v = sc.number();
  if (!v) return std::nullopt;
  std::string unit;
  if (sc.peek() == '%') {
    unit = "%";
    sc.advance();
  } else {
    unit = sc.word();
  }
  sc.skip_ws();
  if (!sc.done()) return std::nullopt;
  return Length{*v, unit};
}

std::variant<Matrix, std::string> parse_transform(std::string_view text) {
  Scanner sc(text);
  Matrix m;
  sc.skip_ws();
  while (!sc.done()) {
    const std::string name = sc.word();
    if (name.empty()) return std::string("expected a transform name at offset " + std::to_string(sc.pos()));
    sc.skip_ws();
    if (sc.peek() != '(') return std::string("expected ( after " + name);
    sc.advance();
    std::vector<double> args;
    while (true) {
      sc.skip_ws_comma();
      if (sc.peek() == ')') {
        sc.advance();
        break;
      }
      std::optional<double> v = sc.number();
      if (!v) return std::string("bad number in " + name);
      args.push_back(*v);
      if (args.size() > 6) return std::string("too many arguments to " + name);
    }
    Matrix t;
    const std::size_t n = args.size();
    if (name == "matrix" && n == 6) {
      t = {args[0], args[1], args[2], args[3], args[4], args[5]};
    } else if (name == "translate" && (n == 1 || n == 2)) {
      t.e = args[0];
      t.f = n == 2 ? args[1] : 0;
    } else if (name == "scale" && (n == 1 || n == 2)) {
      t.a = args[0];
      t.d = n == 2 ? args[1] : args[0];
    } else if (name == "rotate" && (n == 1 || n == 3)) {
      const double r = args[0] * M_PI / 180, c = std::cos(r), s = std::sin(r);
      t = {c, s, -s, c, 0, 0};
      if (n == 3) t = Matrix{1, 0, 0, 1, args[1], args[2]} * t * Matrix{1, 0, 0, 1, -args[1], -args[2]};
    } else if (name == "skewX" && n == 1) {
      t.c = std::tan(args[0] * M_PI / 180);
    } else if (name == "skewY" && n == 1) {
      t.b = std::tan(args[0] * M_PI / 180);
    } else {
      return std::string("unknown transform " + name + " with " + std::to_string(n) + " arguments");
    }
    m = m * t;
    sc.skip_ws_comma();
  }
  return m;
}

std::vector<Point> point_pairs(std::string_view text) {
  Scanner sc(text);
  std::vector<double> nums;
  while (true) {
    sc.skip_ws_comma();
    std::optional<double> v = sc.number();
    if (!v) break;
    nums.push_back(*v);
  }
  std::vector<Point> out;
  for (std::size_t i = 0; i + 1 < nums.size(); i += 2) out.push_back({nums[i], nums[i + 1]});
  return out;
}

// ---- Curves ----

std::size_t clamp_count(double n, std::size_t lo, std::size_t hi) {
  if (!(n >= static_cast<double>(lo))) return lo;
  if (n > static_cast<double>(hi)) return hi;
  return static_cast<std::size_t>(n);
}

void flatten_cubic(Point p0, Point p1, Point p2, Point p3, double tl, Polygon& out) {
  const double l = std::hypot(p1.x - p0.x, p1.y - p0.y) + std::hypot(p2.x - p1.x, p2.y - p1.y) +
                   std::hypot(p3.x - p2.x, p3.y - p2.y);
  const std::size_t n = clamp_count(std::ceil(std::sqrt(std::max(l, 1e-9) / tl)), 2, 200);
  for (std::size_t i = 1; i <= n; ++i) {
    const double s = static_cast<double>(i) / static_cast<double>(n), u = 1 - s;
    out.push_back({u * u * u * p0.x + 3 * u * u * s * p1.x + 3 * u * s * s * p2.x + s * s * s * p3.x,
                   u * u * u * p0.y + 3 * u * u * s * p1.y + 3 * u * s * s * p2.y + s * s * s * p3.y});
  }
}

Polygon ellipse_ring(double cx, double cy, double rx, double ry, double tl) {
  const std::size_t n = clamp_count(std::ceil((rx + ry) * M_PI / std::max(std::sqrt(8 * tl), 1e-6)), 16, 360);
  Polygon out;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
    out.push_back({cx + rx * std::cos(t), cy + ry * std::sin(t)});
  }
  return out;
}

// An elliptical arc as cubic segments of at most a quarter turn each.
void arc_to_cubics(Point p0, double rx, double ry, double phi_deg, bool large, bool sweep, Point p1,
                   std::vector<std::array<Point, 4>>& out) {
  if (p0.x == p1.x && p0.y == p1.y) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    out.push_back({p0, p0, p1, p1});
    return;
  }
  const double phi = phi_deg * M_PI / 180, cphi = std::cos(phi), sphi = std::sin(phi);
  const double dx = (p0.x - p1.x) / 2, dy = (p0.y - p1.y) / 2;
  const double x1 = cphi * dx + sphi * dy, y1 = -sphi * dx + cphi * dy;
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double coef = den == 0 ? 0 : std::sqrt(std::max(num / den, 0.0));
  if (large == sweep) coef = -coef;
  const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
  const double cx = cphi * cx1 - sphi * cy1 + (p0.x + p1.x) / 2;
  const double cy = sphi * cx1 + cphi * cy1 + (p0.y + p1.y) / 2;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double t1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double dt = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  if (!sweep && dt > 0) dt -= 2 * M_PI;
  if (sweep && dt < 0) dt += 2 * M_PI;
  const std::size_t segs = clamp_count(std::ceil(std::fabs(dt) / (M_PI / 2)), 1, 4);
  const double step = dt / static_cast<double>(segs);
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto at = [&](double t) {
    return Point{cx + rx * std::cos(t) * cphi - ry * std::sin(t) * sphi, cy + rx * std::cos(t) * sphi + ry * std::sin(t) * cphi};
  };
  auto deriv = [&](double t) {
    return Point{-rx * std::sin(t) * cphi - ry * std::cos(t) * sphi, -rx * std::sin(t) * sphi + ry * std::cos(t) * cphi};
  };
  for (std::size_t i = 0; i < segs; ++i) {
    const double a = t1 + step * static_cast<double>(i), b = a + step;
    const Point pa = at(a), pb = at(b), da = deriv(a), db = deriv(b);
    out.push_back({pa, {pa.x + k * da.x, pa.y + k * da.y}, {pb.x - k * db.x, pb.y - k * db.y}, pb});
  }
}

// Path data into rings; a syntax error discards the whole path.
std::variant<std::vector<Polygon>, std::string> path_rings(std::string_view d, double tl) {
  Scanner sc(d);
  std::vector<Polygon> rings;
  Polygon ring;
  Point p{0, 0}, start{0, 0};
  Point last_ctrl{0, 0};
  char prev = 0;
  char cmd = 0;
  auto flush = [&] {
    if (ring.size() >= 3) rings.push_back(ring);
    ring.clear();
  };
  auto need = [&](std::optional<double> v) -> double {
    if (!v) throw std::string("expected a number at offset " + std::to_string(sc.pos()));
    return *v;
  };
  try {
    sc.skip_ws();
    while (true) {
      sc.skip_ws_comma();
      if (sc.done()) break;
      const char c = sc.peek();
      if (std::isalpha(static_cast<unsigned char>(c))) {
        if (std::string_view("MmLlHhVvCcSsQqTtAaZz").find(c) == std::string_view::npos)
          return std::string("unknown path command ") + c + " at offset " + std::to_string(sc.pos());
        cmd = c;
        sc.advance();
      } else if (cmd == 0) {
        return std::string("path data must begin with a move");
      } else if (cmd == 'Z' || cmd == 'z') {
        return std::string("number after close at offset " + std::to_string(sc.pos()));
      }
      const bool rel = std::islower(static_cast<unsigned char>(cmd));
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
      auto pt = [&]() {
        double x = need(sc.number());
        sc.skip_ws_comma();
        double y = need(sc.number());
        sc.skip_ws_comma();
        return rel ? Point{p.x + x, p.y + y} : Point{x, y};
      };
      switch (up) {
        case 'M': {
          const Point q = pt();
          flush();
          ring.push_back(q);
          p = start = q;
          cmd = rel ? 'l' : 'L';  // further pairs are lines
          break;
        }
        case 'L': {
          p = pt();
          ring.push_back(p);
          break;
        }
        case 'H': {
          const double x = need(sc.number());
          p = {rel ? p.x + x : x, p.y};
          ring.push_back(p);
          break;
        }
        case 'V': {
          const double y = need(sc.number());
          p = {p.x, rel ? p.y + y : y};
          ring.push_back(p);
          break;
        }
        case 'C': case 'S': {
          Point c1;
          if (up == 'C') {
            c1 = pt();
          } else {
            const bool smooth = prev == 'C' || prev == 'S';
            c1 = smooth ? Point{2 * p.x - last_ctrl.x, 2 * p.y - last_ctrl.y} : p;
          }
          const Point c2 = pt(), q = pt();
          flatten_cubic(p, c1, c2, q, tl, ring);
          last_ctrl = c2;
          p = q;
          break;
        }
        case 'Q': case 'T': {
          Point c;
          if (up == 'Q') {
            c = pt();
          } else {
            const bool smooth = prev == 'Q' || prev == 'T';
            c = smooth ? Point{2 * p.x - last_ctrl.x, 2 * p.y - last_ctrl.y} : p;
          }
          const Point q = pt();
          flatten_cubic(p, {p.x + 2.0 / 3 * (c.x - p.x), p.y + 2.0 / 3 * (c.y - p.y)},
                        {q.x + 2.0 / 3 * (c.x - q.x), q.y + 2.0 / 3 * (c.y - q.y)}, q, tl, ring);
          last_ctrl = c;
          p = q;
          break;
        }
        case 'A': {
          const double rx = need(sc.number());
          sc.skip_ws_comma();
          const double ry = need(sc.number());
          sc.skip_ws_comma();
          const double rot = need(sc.number());
          sc.skip_ws_comma();
          const std::optional<bool> large = sc.flag();
          sc.skip_ws_comma();
          const std::optional<bool> sweep = sc.flag();
          sc.skip_ws_comma();
          if (!large || !sweep) throw std::string("bad arc flag at offset " + std::to_string(sc.pos()));
          const Point q = pt();
          std::vector<std::array<Point, 4>> cubics;
          arc_to_cubics(p, rx, ry, rot, *large, *sweep, q, cubics);
          for (const auto& cu : cubics) flatten_cubic(cu[0], cu[1], cu[2], cu[3], tl, ring);
          p = q;
          break;
        }
        case 'Z': {
          if (ring.size() >= 3) {
            p = ring.front();
            rings.push_back(ring);
            ring.clear();
          }
          break;
        }
      }
      prev = up;
    }
  } catch (const std::string& msg) {
    return msg;
  }
  (void)start;
  flush();
  return rings;
}

// ---- Properties ----

bool attr_without_namespace(const pugi::xml_attribute& a) { return std::string_view(a.name()).find(':') == std::string_view::npos; }

std::optional<std::string> plain_attr(const pugi::xml_node& e, std::string_view name) {
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute())
    if (attr_without_namespace(a) && name == a.name()) return std::string(a.value());
  return std::nullopt;
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::optional<std::string> style_value(const pugi::xml_node& e, std::string_view name) {
  if (std::optional<std::string> style = plain_attr(e, "style")) {
    std::string_view s = *style;
    while (!s.empty()) {
      const std::size_t semi = s.find(';');
      const std::string_view decl = s.substr(0, semi);
      const std::size_t colon = decl.find(':');
      if (colon != std::string_view::npos && trim(decl.substr(0, colon)) == name) return trim(decl.substr(colon + 1));
      if (semi == std::string_view::npos) break;
      s.remove_prefix(semi + 1);
    }
  }
  if (std::optional<std::string> v = plain_attr(e, name)) return trim(*v);
  return std::nullopt;
}

std::optional<std::string> inherited_value(pugi::xml_node e, std::string_view name) {
  for (; e && e.type() == pugi::node_element; e = e.parent()) {
    std::optional<std::string> v = style_value(e, name);
    if (v && *v != "inherit") return v;
  }
  return std::nullopt;
}

double number_attr(const pugi::xml_node& e, std::string_view name) {
  std::optional<std::string> v = plain_attr(e, name);
  if (!v) return 0;
  std::optional<Length> l = parse_length(*v);
  return l ? l->value : 0;
}

std::string local_name(const pugi::xml_node& e) {
  std::string_view n = e.name();
  const std::size_t colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

int depth_of(pugi::xml_node e) {
  int d = 0;
  for (; e && e.type() == pugi::node_element; e = e.parent()) ++d;
  return d;
}

}  // namespace

std::variant<SvgShapes, std::string> read_svg_shapes(std::string_view text, double tolerance) {
  if (text.size() > kMaxSvgBytes)
    return std::string("not an SVG: the document is larger than " + std::to_string(kMaxSvgBytes / (1024 * 1024)) + " MB");
  pugi::xml_document doc;
  // Default options: the doctype is skipped, not read, and only XML's own
  // entities and character references are expanded.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) return std::string("not an SVG: ") + parsed.description() + " at offset " + std::to_string(parsed.offset);
  const pugi::xml_node root = doc.document_element();
  if (!root || local_name(root) != "svg") return std::string("the document's root is not <svg>");

  SvgShapes out;
  if (std::optional<std::string> width = plain_attr(root, "width")) {
    if (std::optional<Length> l = parse_length(*width)) {
      std::optional<double> mm;
      const std::string& u = l->unit;
      if (u.empty() || u == "px") mm = l->value * 25.4 / 96;
      else if (u == "in") mm = l->value * 25.4;
      else if (u == "cm") mm = l->value * 10;
      else if (u == "mm") mm = l->value;
      else if (u == "pt") mm = l->value * 25.4 / 72;
      else if (u == "pc") mm = l->value * 25.4 / 6;
      if (mm) {
        double divisor = l->value;
        if (std::optional<std::string> vb = plain_attr(root, "viewBox")) {
          const std::vector<Point> pairs = point_pairs(*vb);
          if (pairs.size() == 2) divisor = pairs[1].x;
        }
        out.size_known = divisor > 0;
        out.mm_per_unit = *mm / divisor;
      }
    }
  }

  static const char* kSilent[] = {"defs",   "clipPath",       "mask",           "pattern", "symbol",
                                  "marker", "title",          "desc",           "metadata", "style",
                                  "linearGradient", "radialGradient", "filter"};
  auto skip = [&](const std::string& tag, std::string why) {
    out.skipped.push_back({{"element", tag}, {"why", std::move(why)}});
  };
  std::vector<std::pair<pugi::xml_node, Matrix>> stack{{root, Matrix{}}};
  while (!stack.empty()) {
    const auto [node, parent_m] = stack.back();
    stack.pop_back();
    for (pugi::xml_node e = node.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::string tag = local_name(e);
      Matrix m = parent_m;
      if (std::optional<std::string> tr = plain_attr(e, "transform")) {
        auto parsed_t = parse_transform(*tr);
        if (std::holds_alternative<std::string>(parsed_t)) {
          skip(tag, "transform not read: " + std::get<std::string>(parsed_t));
          continue;
        }
        m = parent_m * std::get<Matrix>(parsed_t);
      }
      if (style_value(e, "display") == "none") continue;
      if (tag == "g" || tag == "a" || tag == "switch") {
        if (depth_of(e) > kMaxDepth) return std::string("not an SVG: groups nest deeper than " + std::to_string(kMaxDepth));
        stack.emplace_back(e, m);
        continue;
      }
      if (std::find(std::begin(kSilent), std::end(kSilent), tag) != std::end(kSilent)) continue;
      if (tag == "text") { skip(tag, "text: convert it to paths first"); continue; }
      if (tag == "image") { skip(tag, "a bitmap image"); continue; }
      if (tag == "use" || tag == "foreignObject") { skip(tag, "not imported"); continue; }
      if (tag == "line") { skip(tag, "a line has no area"); continue; }
      if (inherited_value(e, "visibility") == "hidden") continue;
      if (inherited_value(e, "fill") == "none") {
        std::optional<std::string> id = plain_attr(e, "id");
        out.skipped.push_back({{"element", tag}, {"id", id ? json(*id) : json()},
                               {"why", "no fill (stroke only): give the SVG filled shapes"}});
        continue;
      }
      const double tl = std::max(tolerance / std::max(std::sqrt(std::fabs(m.a * m.d - m.b * m.c)), 1e-12), 1e-6);
      std::vector<Polygon> rings;
      if (tag == "path") {
        auto r = path_rings(plain_attr(e, "d").value_or(""), tl);
        if (std::holds_alternative<std::string>(r)) {
          skip(tag, "path data not read: " + std::get<std::string>(r));
          continue;
        }
        rings = std::move(std::get<std::vector<Polygon>>(r));
      } else if (tag == "rect") {
        const double x = number_attr(e, "x"), y = number_attr(e, "y"), w = number_attr(e, "width"), h = number_attr(e, "height");
        const double rx = number_attr(e, "rx"), ry = number_attr(e, "ry");
        if (rx <= 0 && ry <= 0) {
          rings.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
        } else {
          const double rxp = std::min(rx > 0 ? rx : ry, w / 2), ryp = std::min(ry > 0 ? ry : rx, h / 2);
          const std::size_t n = clamp_count(std::ceil(std::sqrt(std::max(rxp, ryp) / tl)), 3, 24);
          Polygon ring;
          const Point centres[4] = {{x + w - rxp, y + ryp}, {x + w - rxp, y + h - ryp}, {x + rxp, y + h - ryp}, {x + rxp, y + ryp}};
          for (int q = 0; q < 4; ++q)
            for (std::size_t k = 0; k <= n; ++k) {
              const double th = (-90.0 + 90.0 * q + 90.0 * static_cast<double>(k) / static_cast<double>(n)) * M_PI / 180;
              ring.push_back({centres[q].x + rxp * std::cos(th), centres[q].y + ryp * std::sin(th)});
            }
          rings.push_back(std::move(ring));
        }
      } else if (tag == "circle") {
        const double r = number_attr(e, "r");
        rings.push_back(ellipse_ring(number_attr(e, "cx"), number_attr(e, "cy"), r, r, tl));
      } else if (tag == "ellipse") {
        rings.push_back(ellipse_ring(number_attr(e, "cx"), number_attr(e, "cy"), number_attr(e, "rx"), number_attr(e, "ry"), tl));
      } else if (tag == "polygon" || tag == "polyline") {
        rings.push_back(point_pairs(plain_attr(e, "points").value_or("")));
      } else {
        skip(tag, "not a shape this import reads");
        continue;
      }
      for (Polygon& ring : rings) {
        if (ring.size() < 3) continue;
        for (Point& p : ring) p = m.apply(p);
        out.rings.push_back(std::move(ring));
      }
    }
  }
  return out;
}

}  // namespace edachecks::svgart
