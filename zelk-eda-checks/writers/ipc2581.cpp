#include "zelk-eda-checks/writers/ipc2581.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"

#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/writers/gencad.h"

namespace edachecks::ipc2581 {

using nlohmann::json;

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// XML escaping of one attribute value. Every computed value goes through
// here, so nothing from the board or the options can break the markup.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
  }
  return out;
}

class Xml {
 public:
  void el(int indent, std::string_view name, const Attrs& attrs, bool open = false) {
    out_ += std::string(static_cast<std::size_t>(indent), ' ') + "<" + std::string(name);
    for (const auto& [k, v] : attrs) out_ += " " + k + "=\"" + escape(v) + "\"";
    out_ += open ? ">\n" : "/>\n";
  }
  void close(int indent, std::string_view name) {
    out_ += std::string(static_cast<std::size_t>(indent), ' ') + "</" + std::string(name) + ">\n";
  }
  void raw(const std::string& s) { out_ += s; }
  std::string& text() { return out_; }

 private:
  std::string out_;
};

std::string body_element(std::string_view name, const Attrs& attrs) {
  std::string out = "<" + std::string(name);
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + escape(v) + "\"";
  return out + "/>";
}

bool rotated(double r) { return std::fabs(r) > 1e-6 && std::fabs(r - 360) > 1e-6; }

std::string layer_name(std::size_t i, std::size_t n) {
  if (i == 0) return "TOP";
  if (n > 1 && i == n - 1) return "BOTTOM";
  return "INNER" + std::to_string(i);
}

std::string part_name(const std::string& pattern, const std::string& value) {
  std::string s = ascii_fold(pattern + "_" + value);
  const std::size_t a = s.find_first_not_of('_');
  if (a == std::string::npos) return "PART";
  const std::size_t b = s.find_last_not_of('_');
  return s.substr(a, b - a + 1);
}

std::string package_name(const json& comp) {
  const std::string pattern = str_field(comp, "pattern");
  return pattern.empty() ? "PKG_" + str_field(comp, "ref") : pattern;
}

struct Dictionary {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string primitive(const std::string& shape, double sx, double sy) {
    std::string id, body;
    if ((shape == "round" || shape == "circle") && std::fabs(sx - sy) < 1e-6) {
      id = "CIRCLE_" + mm_text(sx);
      body = body_element("Circle", {{"diameter", mm_text(sx)}});
    } else if (shape == "round" || shape == "circle") {
      id = "OVAL_" + mm_text(sx) + "x" + mm_text(sy);
      body = body_element("Oval", {{"width", mm_text(sx)}, {"height", mm_text(sy)}});
    } else {
      id = "RECT_" + mm_text(sx) + "x" + mm_text(sy);
      body = body_element("RectCenter", {{"width", mm_text(sx)}, {"height", mm_text(sy)}});
    }
    std::replace(id.begin(), id.end(), '.', '_');
    std::replace(id.begin(), id.end(), '-', 'm');
    for (const auto& e : entries)
      if (e.first == id) return id;
    entries.emplace_back(id, body);
    return id;
  }
};

void polygon_xml(Xml& x, const char* tag, const std::vector<Point>& pts, int indent) {
  x.el(indent, tag, {}, true);
  x.el(indent + 2, "PolyBegin", {{"x", mm_text(pts[0].x)}, {"y", mm_text(pts[0].y)}});
  for (std::size_t i = 1; i < pts.size(); ++i)
    x.el(indent + 2, "PolyStepSegment", {{"x", mm_text(pts[i].x)}, {"y", mm_text(pts[i].y)}});
  x.el(indent + 2, "PolyStepSegment", {{"x", mm_text(pts[0].x)}, {"y", mm_text(pts[0].y)}});
  x.close(indent, tag);
}

std::vector<Point> points_of(const json& arr) {
  std::vector<Point> out;
  if (!arr.is_array()) return out;
  for (const json& p : arr) out.push_back(xy_pair(p));
  return out;
}

struct Tallies {
  std::int64_t packages = 0, nets = 0, pads = 0, vias = 0, traces = 0, arcs = 0, islands = 0, holes = 0;
};

struct StepContent {
  std::string text;
  Tallies tallies;
};

StepContent step_content(const json& board, const std::vector<std::string>& copper, const std::vector<json>& pours,
                         Dictionary& dict) {
  Xml x;
  Tallies t;
  const std::size_t n = copper.size();
  const json& comps = array_at(board, "components");
  const json& pads = array_at(board, "pads");
  const json& vias = array_at(board, "vias");

  // 1. Via padstacks.
  std::vector<std::pair<std::string, std::string>> via_pairs;
  std::vector<std::string> via_names;
  auto via_padstack_name = [](const std::string& s, const std::string& d) {
    std::string name = "VIA_" + s + "_" + d;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  };
  for (const json& via : vias) {
    const std::string s = mm_text(num_at(via, "size")), d = mm_text(num_at(via, "drill"));
    if (std::find(via_pairs.begin(), via_pairs.end(), std::pair{s, d}) != via_pairs.end()) continue;
    via_pairs.emplace_back(s, d);
    const std::string name = via_padstack_name(s, d);
    const std::string prim = dict.primitive("round", num_at(via, "size"), num_at(via, "size"));
    x.el(8, "PadStackDef", {{"name", name}}, true);
    x.el(10, "PadstackHoleDef", {{"name", "H" + name}, {"diameter", d}, {"platingStatus", "VIA"}, {"plusTol", "0"},
                                 {"minusTol", "0"}, {"x", "0"}, {"y", "0"}});
    for (std::size_t i = 0; i < n; ++i) {
      x.el(10, "PadstackPadDef", {{"layerRef", layer_name(i, n)}, {"padUse", "REGULAR"}}, true);
      x.el(12, "Location", {{"x", "0"}, {"y", "0"}});
      x.el(12, "StandardPrimitiveRef", {{"id", prim}});
      x.close(10, "PadstackPadDef");
    }
    x.close(8, "PadStackDef");
  }

  // 2. Datum and profile.
  x.el(8, "Datum", {{"x", "0"}, {"y", "0"}});
  x.el(8, "Profile", {}, true);
  x.el(10, "Polygon", {}, true);
  const json& edges = array_at(board, "outlineEdges");
  if (!edges.empty()) {
    const Point s0 = xy_pair_member(edges[0], "start");
    x.el(12, "PolyBegin", {{"x", mm_text(s0.x)}, {"y", mm_text(s0.y)}});
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const json& e = edges[i];
      const json* end = member(e, "end");
      const Point p = end && end->is_array() ? xy_pair(*end) : xy_pair_member(edges[(i + 1) % edges.size()], "start");
      if (text_at(e, "kind") == "arc") {
        const Point c = xy_pair_member(e, "center");
        x.el(12, "PolyStepCurve", {{"x", mm_text(p.x)}, {"y", mm_text(p.y)}, {"centerX", mm_text(c.x)},
                                   {"centerY", mm_text(c.y)}, {"clockwise", gencad::arc_bulge(e) < 0 ? "true" : "false"}});
      } else {
        x.el(12, "PolyStepSegment", {{"x", mm_text(p.x)}, {"y", mm_text(p.y)}});
      }
    }
  } else {
    const std::vector<Point> pts = points_of(array_at(board, "outline"));
    if (!pts.empty()) {
      x.el(12, "PolyBegin", {{"x", mm_text(pts[0].x)}, {"y", mm_text(pts[0].y)}});
      for (std::size_t i = 1; i < pts.size(); ++i)
        x.el(12, "PolyStepSegment", {{"x", mm_text(pts[i].x)}, {"y", mm_text(pts[i].y)}});
      x.el(12, "PolyStepSegment", {{"x", mm_text(pts[0].x)}, {"y", mm_text(pts[0].y)}});
    }
  }
  x.close(10, "Polygon");
  x.close(8, "Profile");

  // 3. Packages.
  std::map<std::string, bool> packages;  // name -> through-hole
  auto pads_of = [&](const std::string& ref) {
    std::vector<const json*> out;
    for (const json& p : pads)
      if (text_at(p, "ref") == std::optional<std::string>(ref)) out.push_back(&p);
    return out;
  };
  for (const json& comp : comps) {
    const std::string ref = str_field(comp, "ref"), name = package_name(comp);
    const std::vector<const json*> pins = pads_of(ref);
    if (pins.empty() || packages.count(name)) continue;
    const double theta = num_at(comp, "rotation") * M_PI / 180;
    const double c = std::cos(theta), s = std::sin(theta);
    const bool bottom = text_at(comp, "side") == "bottom";
    const Point o{num_at(comp, "x"), num_at(comp, "y")};
    struct Pin { double x, y, r; const json* pad; };
    std::vector<Pin> local;
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    bool th = false;
    for (const json* p : pins) {
      const double dx = num_at(*p, "x") - o.x, dy = num_at(*p, "y") - o.y;
      double lx = c * dx + s * dy;
      if (bottom) lx = -lx;
      const double ly = c * dy - s * dx;
      double r = kcore::geo::wrap_360(num_at(*p, "rotation") - num_at(comp, "rotation"));
      if (bottom) r = kcore::geo::wrap_360(360 - r);
      const double e = std::max({num_at(*p, "sizeX"), num_at(*p, "sizeY"), num_at(*p, "drill")}) / 2;
      min_x = std::fmin(min_x, lx - e), min_y = std::fmin(min_y, ly - e);
      max_x = std::fmax(max_x, lx + e), max_y = std::fmax(max_y, ly + e);
      th = th || num_at(*p, "drill") > 0;
      local.push_back({lx, ly, r, p});
    }
    packages[name] = th;
    ++t.packages;
    x.el(8, "Package", {{"name", ascii_fold(name)}, {"type", "OTHER"}, {"pinOneOrientation", "OTHER"}}, true);
    x.el(10, "Outline", {}, true);
    polygon_xml(x, "Polygon", {{min_x, min_y}, {max_x, min_y}, {max_x, max_y}, {min_x, max_y}}, 12);
    x.el(12, "LineDesc", {{"lineEnd", "ROUND"}, {"lineWidth", "0.1"}});
    x.close(10, "Outline");
    for (const Pin& pin : local) {
      x.el(10, "Pin", {{"number", ascii_fold(str_field(*pin.pad, "name"))},
                       {"type", num_at(*pin.pad, "drill") > 0 ? "THRU" : "SURFACE"}}, true);
      if (rotated(pin.r)) x.el(12, "Xform", {{"rotation", mm_text(pin.r)}});
      x.el(12, "Location", {{"x", mm_text(pin.x)}, {"y", mm_text(pin.y)}});
      x.el(12, "StandardPrimitiveRef", {{"id", dict.primitive(text_at(*pin.pad, "shape").value_or("rect"),
                                                              num_at(*pin.pad, "sizeX"), num_at(*pin.pad, "sizeY"))}});
      x.close(10, "Pin");
    }
    x.close(8, "Package");
  }

  // 4. Components.
  for (const json& comp : comps) {
    const std::string ref = str_field(comp, "ref"), name = package_name(comp);
    if (!packages.count(name) || pads_of(ref).empty()) continue;
    const bool bottom = text_at(comp, "side") == "bottom";
    const double r = kcore::geo::wrap_360(num_at(comp, "rotation"));
    x.el(8, "Component", {{"refDes", ascii_fold(ref)}, {"packageRef", ascii_fold(name)},
                          {"part", part_name(str_field(comp, "pattern"), str_field(comp, "value"))},
                          {"layerRef", bottom ? "BOTTOM" : "TOP"}, {"mountType", packages[name] ? "THMT" : "SMT"}},
         true);
    if (rotated(r) || bottom) {
      Attrs a;
      if (rotated(r)) a.emplace_back("rotation", mm_text(r));
      if (bottom) a.emplace_back("mirror", "true");
      x.el(10, "Xform", a);
    }
    x.el(10, "Location", {{"x", mm_text(num_at(comp, "x"))}, {"y", mm_text(num_at(comp, "y"))}});
    x.close(8, "Component");
  }

  // 5. Logical nets.
  std::map<std::string, std::vector<const json*>> nets;
  for (const json& p : pads) {
    const std::string net = net_name(p);
    if (!net.empty() && !str_field(p, "ref").empty()) nets[net].push_back(&p);
  }
  for (const auto& [net, members] : nets) {
    ++t.nets;
    x.el(8, "LogicalNet", {{"name", ascii_fold(net)}}, true);
    for (const json* p : members)
      x.el(10, "PinRef", {{"componentRef", ascii_fold(str_field(*p, "ref"))}, {"pin", ascii_fold(str_field(*p, "name"))}});
    x.close(8, "LogicalNet");
  }

  // 6. Copper layer features.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& L = copper[i];
    struct Set { std::string net; int kind; std::string body; };
    std::vector<Set> sets;
    auto add = [&](const std::string& net, int kind, const std::string& body) {
      for (Set& s : sets)
        if (s.net == net && s.kind == kind) {
          s.body += body;
          return;
        }
      sets.push_back({net, kind, body});
    };
    enum { kPad, kVia, kTrace, kPour };
    for (const json& p : pads) {
      const std::optional<std::string> layer = text_at(p, "layer");
      if (!(layer == L || layer == "*.Cu" || num_at(p, "drill") > 0)) continue;
      Xml b;
      b.el(12, "Pad", {}, true);
      const double r = kcore::geo::wrap_360(num_at(p, "rotation"));
      if (rotated(r)) b.el(14, "Xform", {{"rotation", mm_text(r)}});
      b.el(14, "Location", {{"x", mm_text(num_at(p, "x"))}, {"y", mm_text(num_at(p, "y"))}});
      b.el(14, "StandardPrimitiveRef", {{"id", dict.primitive(text_at(p, "shape").value_or("rect"), num_at(p, "sizeX"), num_at(p, "sizeY"))}});
      if (!str_field(p, "ref").empty())
        b.el(14, "PinRef", {{"componentRef", ascii_fold(str_field(p, "ref"))}, {"pin", ascii_fold(str_field(p, "name"))}});
      b.close(12, "Pad");
      add(net_name(p), kPad, b.text());
      ++t.pads;
    }
    for (const json& via : vias) {
      std::vector<std::size_t> found;
      for (const json& l : array_at(via, "layers")) {
        if (!l.is_string()) continue;
        auto it = std::find(copper.begin(), copper.end(), l.get<std::string>());
        if (it != copper.end()) found.push_back(static_cast<std::size_t>(it - copper.begin()));
      }
      if (found.size() == 2) {
        const auto [lo, hi] = std::minmax(found[0], found[1]);
        if (i < lo || i > hi) continue;
      }
      const std::string name = via_padstack_name(mm_text(num_at(via, "size")), mm_text(num_at(via, "drill")));
      const Point p = xy_of_member(via, "position");
      Xml b;
      b.el(12, "Pad", {{"padstackDefRef", name}}, true);
      b.el(14, "Location", {{"x", mm_text(p.x)}, {"y", mm_text(p.y)}});
      b.el(14, "StandardPrimitiveRef", {{"id", dict.primitive("round", num_at(via, "size"), num_at(via, "size"))}});
      b.close(12, "Pad");
      add(net_name(via), kVia, b.text());
      ++t.vias;
    }
    for (const json& tr : array_at(board, "tracks")) {
      if (text_at(tr, "layer") != L) continue;
      const Point a = xy_of_member(tr, "start"), e = xy_of_member(tr, "end");
      Xml b;
      b.el(12, "Features", {}, true);
      b.el(14, "Line", {{"startX", mm_text(a.x)}, {"startY", mm_text(a.y)}, {"endX", mm_text(e.x)}, {"endY", mm_text(e.y)}}, true);
      b.el(16, "LineDesc", {{"lineEnd", "ROUND"}, {"lineWidth", mm_text(num_at(tr, "width"))}});
      b.close(14, "Line");
      b.close(12, "Features");
      add(net_name(tr), kTrace, b.text());
      ++t.traces;
    }
    for (const json& arc : array_at(board, "arcs")) {
      if (text_at(arc, "layer") != L) continue;
      const Point c = xy_of_member(arc, "center");
      const double r = num_at(arc, "radius");
      const double a1 = num_at(arc, "startAngle") * M_PI / 180, a2 = num_at(arc, "endAngle") * M_PI / 180;
      Xml b;
      b.el(12, "Features", {}, true);
      b.el(14, "Arc", {{"startX", mm_text(c.x + r * std::cos(a1))}, {"startY", mm_text(c.y + r * std::sin(a1))},
                       {"endX", mm_text(c.x + r * std::cos(a2))}, {"endY", mm_text(c.y + r * std::sin(a2))},
                       {"centerX", mm_text(c.x)}, {"centerY", mm_text(c.y)}, {"clockwise", "false"}}, true);
      b.el(16, "LineDesc", {{"lineEnd", "ROUND"}, {"lineWidth", mm_text(num_at(arc, "width"))}});
      b.close(14, "Arc");
      b.close(12, "Features");
      add(net_name(arc), kTrace, b.text());
      ++t.arcs;
    }
    for (const json& row : pours) {
      if (text_at(row, "layer") != L) continue;
      for (const json& fill : array_at(row, "fills")) {
        const std::vector<Point> outline = points_of(array_at(fill, "outline"));
        if (outline.size() < 3) continue;
        Xml b;
        b.el(12, "Features", {}, true);
        b.el(14, "Contour", {}, true);
        polygon_xml(b, "Polygon", outline, 16);
        for (const json& hole : array_at(fill, "holes")) {
          const std::vector<Point> h = points_of(hole);
          if (h.size() >= 3) polygon_xml(b, "Cutout", h, 16);
        }
        b.close(14, "Contour");
        b.close(12, "Features");
        add(net_name(row), kPour, b.text());
        ++t.islands;
      }
    }
    x.el(8, "LayerFeature", {{"layerRef", layer_name(i, n)}}, true);
    for (const Set& s : sets) {
      Attrs a;
      if (!s.net.empty()) a.emplace_back("net", ascii_fold(s.net));
      if (s.kind == kPad) a.emplace_back("padUsage", "TERMINATION");
      if (s.kind == kVia) a.emplace_back("padUsage", "VIA");
      x.el(10, "Set", a, true);
      x.raw(s.body);
      x.close(10, "Set");
    }
    x.close(8, "LayerFeature");
  }

  // 7. Drills (the caller closes this layer feature).
  struct Hole { std::string net; Point at; double diameter; const char* status; };
  std::vector<Hole> holes;
  for (const json& p : pads) {
    const double drill = num_at(p, "drill");
    if (!(drill > 0)) continue;
    const bool bare = std::min(num_at(p, "sizeX"), num_at(p, "sizeY")) <= drill + 1e-6;
    holes.push_back({net_name(p), {num_at(p, "x"), num_at(p, "y")}, drill, bare ? "NONPLATED" : "PLATED"});
  }
  for (const json& via : vias) holes.push_back({net_name(via), xy_of_member(via, "position"), num_at(via, "drill"), "VIA"});
  std::set<std::string> hole_nets;
  for (const Hole& h : holes) hole_nets.insert(h.net);
  x.el(8, "LayerFeature", {{"layerRef", "DRILL_TOP_BOTTOM"}}, true);
  std::int64_t k = 0;
  for (const std::string& net : hole_nets) {
    Attrs a;
    if (!net.empty()) a.emplace_back("net", ascii_fold(net));
    x.el(10, "Set", a, true);
    for (const Hole& h : holes) {
      if (h.net != net) continue;
      x.el(12, "Hole", {{"name", "H" + std::to_string(++k)}, {"diameter", mm_text(h.diameter)}, {"platingStatus", h.status},
                        {"plusTol", "0"}, {"minusTol", "0"}, {"x", mm_text(h.at.x)}, {"y", mm_text(h.at.y)}});
    }
    x.close(10, "Set");
  }
  t.holes = k;
  return {std::move(x.text()), t};
}

}  // namespace

std::string mm_text(double x) {
  if (std::fabs(x) < 5e-5) return "0";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.4f", x);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-" || s == "-0") return "0";
  return s;
}

std::string ascii_fold(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const int len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t c = 0xFFFD;
    if (len > 1 && i + len <= text.size()) {
      c = b & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    switch (c) {
      case 0xB0: out += "deg"; break;
      case 0xB1: out += "+/-"; break;
      case 0xB5: case 0x3BC: out += "u"; break;
      case 0x3A9: case 0x2126: out += "ohm"; break;
      case 0x2013: case 0x2014: out += "-"; break;
      default: out += "?";
    }
  }
  return out;
}

std::string xml_text(std::string_view text) { return escape(ascii_fold(text)); }

std::string export_ipc2581(const json& board, const json& input, std::string_view title, std::string_view date,
                           json& counts) {
  std::string step = ascii_fold(title);
  for (char& c : step) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  if (step.empty()) step = "board";
  const std::vector<std::string> copper = copper_by_layer(board, input);
  const std::size_t n = copper.size();
  const std::vector<json> pours = pours_of(input);
  const json& comps = array_at(board, "components");
  const json& pads = array_at(board, "pads");
  auto has_pad = [&](const std::string& ref) {
    for (const json& p : pads)
      if (text_at(p, "ref") == std::optional<std::string>(ref)) return true;
    return false;
  };

  // Bill of materials, grouped by footprint and value.
  std::map<std::pair<std::string, std::string>, std::vector<const json*>> groups;
  std::int64_t placed = 0;
  for (const json& c : comps) {
    if (!has_pad(str_field(c, "ref"))) continue;
    ++placed;
    groups[{str_field(c, "pattern"), str_field(c, "value")}].push_back(&c);
  }
  Xml bom;
  bom.el(2, "Bom", {{"name", step + "_BOM"}}, true);
  bom.el(4, "BomHeader", {{"assembly", step}, {"revision", "1"}}, true);
  bom.el(6, "StepRef", {{"name", step}});
  bom.close(4, "BomHeader");
  for (const auto& [key, members] : groups) {
    const auto& [pattern, value] = key;
    bom.el(4, "BomItem", {{"OEMDesignNumberRef", part_name(pattern, value)}, {"quantity", std::to_string(members.size())},
                          {"category", "ELECTRICAL"}, {"description", ascii_fold(value)}}, true);
    for (const json* m : members)
      bom.el(6, "RefDes", {{"name", ascii_fold(str_field(*m, "ref"))}, {"packageRef", ascii_fold(package_name(*m))},
                           {"populate", "true"}, {"layerRef", text_at(*m, "side") == "bottom" ? "BOTTOM" : "TOP"}});
    bom.el(6, "Characteristics", {{"category", "ELECTRICAL"}}, true);
    if (!value.empty())
      bom.el(8, "Textual", {{"definitionSource", "board model"}, {"textualCharacteristicName", "Value"},
                            {"textualCharacteristicValue", ascii_fold(value)}});
    bom.close(6, "Characteristics");
    bom.close(4, "BomItem");
  }
  bom.close(2, "Bom");

  Dictionary dict;
  StepContent content = step_content(board, copper, pours, dict);

  double thickness = 1.6;
  std::vector<double> copper_um;
  if (std::optional<json> stack = stack_of(input)) {
    const json* total = member(*stack, "totalUm");
    if (total && total->is_number() && as_f64_or_zero(*total) > 0) thickness = as_f64_or_zero(*total) / 1000;
    for (const json& l : array_at(*stack, "layers"))
      if (num_at(l, "copperUm") > 0) copper_um.push_back(num_at(l, "copperUm"));
  }

  Xml x;
  x.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  x.el(0, "IPC-2581", {{"revision", "C"}, {"xmlns", "http://webstds.ipc.org/2581"}}, true);
  x.el(2, "Content", {{"roleRef", "Owner"}}, true);
  x.el(4, "FunctionMode", {{"mode", "ASSEMBLY"}});
  x.el(4, "StepRef", {{"name", step}});
  for (std::size_t i = 0; i < n; ++i) x.el(4, "LayerRef", {{"name", layer_name(i, n)}});
  x.el(4, "LayerRef", {{"name", "DRILL_TOP_BOTTOM"}});
  x.el(4, "BomRef", {{"name", step + "_BOM"}});
  x.el(4, "DictionaryStandard", {{"units", "MILLIMETER"}}, true);
  for (const auto& [id, body] : dict.entries) x.raw("      <EntryStandard id=\"" + escape(id) + "\">" + body + "</EntryStandard>\n");
  x.close(4, "DictionaryStandard");
  x.close(2, "Content");
  x.el(2, "LogisticHeader", {}, true);
  x.el(4, "Role", {{"id", "Owner"}, {"roleFunction", "SENDER"}});
  x.el(4, "Enterprise", {{"id", "Zelk"}, {"code", "NONE"}});
  x.el(4, "Person", {{"name", "zelk-eda-checks"}, {"enterpriseRef", "Zelk"}, {"roleRef", "Owner"}});
  x.close(2, "LogisticHeader");
  x.el(2, "HistoryRecord", {{"number", "1"}, {"origination", std::string(date)}, {"software", "zelk-eda-checks 0.24.0"},
                            {"lastChange", std::string(date)}}, true);
  x.el(4, "FileRevision", {{"fileRevisionId", "1"}, {"comment", "from the board model"}}, true);
  x.el(6, "SoftwarePackage", {{"name", "zelk-eda-checks"}, {"revision", "0.24.0"}, {"vendor", "Zelk"}}, true);
  x.el(8, "Certification", {{"certificationStatus", "SELFTEST"}});
  x.close(6, "SoftwarePackage");
  x.close(4, "FileRevision");
  x.close(2, "HistoryRecord");
  x.raw(bom.text());
  x.el(2, "Ecad", {{"name", step}}, true);
  x.el(4, "CadHeader", {{"units", "MILLIMETER"}});
  x.el(4, "CadData", {}, true);
  for (std::size_t i = 0; i < n; ++i)
    x.el(6, "Layer", {{"name", layer_name(i, n)}, {"layerFunction", "SIGNAL"},
                      {"side", i == 0 ? "TOP" : (n > 1 && i == n - 1) ? "BOTTOM" : "INTERNAL"}, {"polarity", "POSITIVE"}});
  x.el(6, "Layer", {{"name", "DRILL_TOP_BOTTOM"}, {"layerFunction", "DRILL"}, {"side", "ALL"}, {"polarity", "POSITIVE"}});
  x.el(6, "Stackup", {{"name", "PRIMARY"}, {"overallThickness", mm_text(thickness)}, {"tolPlus", "0"}, {"tolMinus", "0"},
                      {"whereMeasured", "METAL"}, {"stackupStatus", "PROPOSED"}}, true);
  x.el(8, "StackupGroup", {{"name", "PRIMARY"}, {"thickness", mm_text(thickness)}, {"tolPlus", "0"}, {"tolMinus", "0"}}, true);
  for (std::size_t i = 0; i < n; ++i)
    x.el(10, "StackupLayer", {{"layerOrGroupRef", layer_name(i, n)},
                              {"thickness", mm_text((i < copper_um.size() ? copper_um[i] : 35.0) / 1000)},
                              {"tolPlus", "0"}, {"tolMinus", "0"}, {"sequence", std::to_string(i + 1)}});
  x.close(8, "StackupGroup");
  x.close(6, "Stackup");
  x.el(6, "Step", {{"name", step}}, true);
  x.raw(content.text);
  x.close(8, "LayerFeature");
  x.close(6, "Step");
  x.close(4, "CadData");
  x.close(2, "Ecad");
  x.close(0, "IPC-2581");

  const Tallies& t = content.tallies;
  counts = {{"layers", n + 1},   {"packages", t.packages}, {"components", placed}, {"nets", t.nets},
            {"pads", t.pads},    {"vias", t.vias},         {"traces", t.traces},   {"arcs", t.arcs},
            {"pourIslands", t.islands}, {"holes", t.holes}};
  return std::move(x.text());
}

}  // namespace edachecks::ipc2581
