// STEP AP214 text for faceted solids: one product, one faceted B-rep per
// solid, every solid coloured by its kind.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "zelk-eda-checks/writers/body3d.h"

namespace edachecks::body3d {

namespace {

std::int64_t key_part(double v) {
  if (std::isnan(v)) return 0;
  const double scaled = std::round(v * 100000.0);
  if (scaled >= 9.2233720368547748e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

struct VertexEntry {
  std::int64_t kx, ky, kz;
  std::size_t id;
};

struct EdgeEntry {
  std::size_t lo, hi, id;
};

// ISO 10303-21 strings: apostrophes are removed upstream; a backslash is the
// format's escape character and non-ASCII needs its \X2\ form to stay readable.
std::string step_string(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x80) {
      ++i;  // control characters have no place in a name
    } else {
      const int len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 0;
      if (len == 0 || i + len > text.size()) {
        out += '?';
        ++i;
        continue;
      }
      unsigned cp = b & (len == 2 ? 0x1F : 0x0F);
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      char buf[24];
      std::snprintf(buf, sizeof buf, "\\X2\\%04X\\X0\\", cp);
      out += buf;
      i += len;
    }
  }
  return out;
}

class Writer {
 public:
  std::size_t add(std::string text) {
    lines_.push_back("#" + std::to_string(lines_.size() + 1) + "=" + text + ";");
    return lines_.size();
  }
  std::string ref(std::size_t id) const { return "#" + std::to_string(id); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

std::string point_text(const Point3& p) {
  return "(" + step_real(p.x) + "," + step_real(p.y) + "," + step_real(p.z) + ")";
}

std::string id_list(const std::vector<std::size_t>& ids) {
  std::string out = "(";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += "#" + std::to_string(ids[i]);
  }
  return out + ")";
}

std::size_t write_style(Writer& w, double r, double g, double b) {
  const std::size_t c = w.add("COLOUR_RGB(''," + step_real(r) + "," + step_real(g) + "," + step_real(b) + ")");
  const std::size_t f = w.add("FILL_AREA_STYLE_COLOUR(''," + w.ref(c) + ")");
  const std::size_t fa = w.add("FILL_AREA_STYLE('',(" + w.ref(f) + "))");
  const std::size_t sf = w.add("SURFACE_STYLE_FILL_AREA(" + w.ref(fa) + ")");
  const std::size_t ss = w.add("SURFACE_SIDE_STYLE('',(" + w.ref(sf) + "))");
  const std::size_t su = w.add("SURFACE_STYLE_USAGE(.BOTH.," + w.ref(ss) + ")");
  return w.add("PRESENTATION_STYLE_ASSIGNMENT((" + w.ref(su) + "))");
}

}  // namespace

std::string step_real(double v) {
  if (std::fabs(v) < 0.0000005) return "0.000000";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  if (s == "-0.000000") return "0.000000";
  return s;
}

std::string write_step_body(std::string_view product, const std::vector<BodySolid>& solids) {
  const std::string name = step_string(product);
  Writer w;
  w.add("APPLICATION_CONTEXT('core data for automotive mechanical design processes')");
  w.add("APPLICATION_PROTOCOL_DEFINITION('international standard','automotive_design',2000,#1)");
  w.add("PRODUCT_CONTEXT('',#1,'mechanical')");
  w.add("PRODUCT('" + name + "','" + name + "','',(#3))");
  w.add("PRODUCT_DEFINITION_FORMATION('','',#4)");
  w.add("PRODUCT_DEFINITION_CONTEXT('part definition',#1,'design')");
  w.add("PRODUCT_DEFINITION('design','',#5,#6)");
  w.add("PRODUCT_DEFINITION_SHAPE('','',#7)");
  w.add("PRODUCT_RELATED_PRODUCT_CATEGORY('part',$,(#4))");
  w.add("(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.))");
  w.add("(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.))");
  w.add("(NAMED_UNIT(*)SI_UNIT($,.STERADIAN.)SOLID_ANGLE_UNIT())");
  w.add("UNCERTAINTY_MEASURE_WITH_UNIT(LENGTH_MEASURE(1.E-06),#10,'distance_accuracy_value','confusion accuracy')");
  w.add("(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNCERTAINTY_ASSIGNED_CONTEXT((#13))"
        "GLOBAL_UNIT_ASSIGNED_CONTEXT((#10,#11,#12))REPRESENTATION_CONTEXT('Context #1',"
        "'3D Context with UNIT and UNCERTAINTY'))");
  w.add("CARTESIAN_POINT('',(0.,0.,0.))");
  w.add("DIRECTION('',(0.,0.,1.))");
  w.add("DIRECTION('',(1.,0.,0.))");
  w.add("AXIS2_PLACEMENT_3D('',#15,#16,#17)");
  const std::size_t body_style = write_style(w, 0.15, 0.15, 0.16);
  const std::size_t lead_style = write_style(w, 0.8, 0.8, 0.82);
  const std::size_t marking_style = write_style(w, 0.92, 0.92, 0.9);

  std::vector<std::size_t> breps, styled;
  for (const BodySolid& solid : solids) {
    std::vector<VertexEntry> vertices;
    std::vector<EdgeEntry> edges;
    std::vector<std::size_t> faces;
    for (const std::vector<Point3>& face : solid.faces) {
      const std::size_t m = face.size();
      std::vector<std::size_t> vid(m);
      for (std::size_t i = 0; i < m; ++i) {
        const Point3& q = face[i];
        const std::int64_t kx = key_part(q.x), ky = key_part(q.y), kz = key_part(q.z);
        auto it = std::find_if(vertices.begin(), vertices.end(), [&](const VertexEntry& v) {
          return v.kx == kx && v.ky == ky && v.kz == kz;
        });
        if (it != vertices.end()) {
          vid[i] = it->id;
          continue;
        }
        const std::size_t pt = w.add("CARTESIAN_POINT(''," + point_text(q) + ")");
        vid[i] = w.add("VERTEX_POINT(''," + w.ref(pt) + ")");
        vertices.push_back({kx, ky, kz, vid[i]});
      }
      std::vector<std::size_t> oriented;
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t a = vid[i], b = vid[(i + 1) % m];
        const std::size_t lo = std::min(a, b), hi = std::max(a, b);
        auto it = std::find_if(edges.begin(), edges.end(),
                               [&](const EdgeEntry& e) { return e.lo == lo && e.hi == hi; });
        std::size_t edge_id = 0;
        if (it != edges.end()) {
          edge_id = it->id;
        } else {
          const Point3& s = a <= b ? face[i] : face[(i + 1) % m];
          const Point3& t = a <= b ? face[(i + 1) % m] : face[i];
          const double dx = t.x - s.x, dy = t.y - s.y, dz = t.z - s.z;
          const double len = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 1e-12);
          const std::size_t p = w.add("CARTESIAN_POINT(''," + point_text(s) + ")");
          const std::size_t d = w.add("DIRECTION(''," + point_text({dx / len, dy / len, dz / len}) + ")");
          const std::size_t v = w.add("VECTOR(''," + w.ref(d) + "," + step_real(len < 1e-12 ? 0 : len) + ")");
          const std::size_t l = w.add("LINE(''," + w.ref(p) + "," + w.ref(v) + ")");
          edge_id = w.add("EDGE_CURVE(''," + w.ref(lo) + "," + w.ref(hi) + "," + w.ref(l) + ",.T.)");
          edges.push_back({lo, hi, edge_id});
        }
        oriented.push_back(w.add("ORIENTED_EDGE('',*,*," + w.ref(edge_id) + (a <= b ? ",.T.)" : ",.F.)")));
      }
      const std::size_t loop = w.add("EDGE_LOOP(''," + id_list(oriented) + ")");
      const std::size_t bound = w.add("FACE_OUTER_BOUND(''," + w.ref(loop) + ",.T.)");
      Point3 n;
      for (std::size_t i = 0; i < m; ++i) {
        const Point3& qi = face[i];
        const Point3& qj = face[(i + 1) % m];
        n.x += (qi.y - qj.y) * (qi.z + qj.z);
        n.y += (qi.z - qj.z) * (qi.x + qj.x);
        n.z += (qi.x - qj.x) * (qi.y + qj.y);
      }
      const double nl = std::max(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1e-12);
      Point3 r{face[1].x - face[0].x, face[1].y - face[0].y, face[1].z - face[0].z};
      const double rl = std::max(std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z), 1e-12);
      const std::size_t origin = w.add("CARTESIAN_POINT(''," + point_text(face[0]) + ")");
      const std::size_t normal = w.add("DIRECTION(''," + point_text({n.x / nl, n.y / nl, n.z / nl}) + ")");
      const std::size_t refdir = w.add("DIRECTION(''," + point_text({r.x / rl, r.y / rl, r.z / rl}) + ")");
      const std::size_t place = w.add("AXIS2_PLACEMENT_3D(''," + w.ref(origin) + "," + w.ref(normal) + "," +
                                      w.ref(refdir) + ")");
      const std::size_t plane = w.add("PLANE(''," + w.ref(place) + ")");
      faces.push_back(w.add("ADVANCED_FACE('',(" + w.ref(bound) + ")," + w.ref(plane) + ",.T.)"));
    }
    const std::size_t shell = w.add("CLOSED_SHELL(''," + id_list(faces) + ")");
    const char* solid_name = solid.marking ? "marking" : solid.kind == SolidKind::Lead ? "lead" : "body";
    const std::size_t brep = w.add(std::string("MANIFOLD_SOLID_BREP('") + solid_name + "'," + w.ref(shell) + ")");
    const std::size_t style = solid.marking ? marking_style
                              : solid.kind == SolidKind::Lead ? lead_style
                                                              : body_style;
    styled.push_back(w.add("STYLED_ITEM('color',(" + w.ref(style) + ")," + w.ref(brep) + ")"));
    breps.push_back(brep);
  }
  std::vector<std::size_t> items{18};
  items.insert(items.end(), breps.begin(), breps.end());
  const std::size_t rep = w.add("ADVANCED_BREP_SHAPE_REPRESENTATION('" + name + "'," + id_list(items) + ",#14)");
  w.add("SHAPE_DEFINITION_REPRESENTATION(#8," + w.ref(rep) + ")");
  w.add("MECHANICAL_DESIGN_GEOMETRIC_PRESENTATION_REPRESENTATION(''," + id_list(styled) + ",#14)");

  std::string out =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('kicad-trelvo generate_body'),'2;1');\n"
      "FILE_NAME('" + name + ".step','2026-01-01T00:00:00',(''),(''),'kicad-trelvo','kicad-trelvo','');\n"
      "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));\nENDSEC;\nDATA;\n";
  for (const std::string& line : w.lines()) {
    out += line;
    out += '\n';
  }
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

}  // namespace edachecks::body3d
