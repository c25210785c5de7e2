#include "kicad-core/board_model/models3d.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <optional>

#include "kicad-platform/files.h"

namespace kcore {
namespace models3d_file {

namespace fs = std::filesystem;

struct Extent3 {
  double min[3], max[3];
  bool any = false;
  Extent3() {
    for (int i = 0; i < 3; ++i) {
      min[i] = std::numeric_limits<double>::infinity();
      max[i] = -std::numeric_limits<double>::infinity();
    }
  }
  // A NaN coordinate leaves its own axis as it was.
  void add(const double p[3]) {
    for (int i = 0; i < 3; ++i) {
      if (std::isnan(p[i])) continue;
      min[i] = std::min(min[i], p[i]);
      max[i] = std::max(max[i], p[i]);
      if (i == 0) any = true;
    }
  }
  Box3 box(double scale) const {
    Box3 b;
    for (int i = 0; i < 3; ++i) {
      b.min[i] = min[i] * scale;
      b.max[i] = max[i] * scale;
    }
    return b;
  }
};

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A whole piece as a finite real ("0.", "1.5E-3"); none for anything else.
std::optional<double> real_of(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  const std::string s(piece);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Every real among the pieces between "(", ")", "," and white space.
std::vector<double> reals_of(std::string_view text) {
  std::vector<double> out;
  std::size_t i = 0;
  const auto separator = [](char c) {
    return c == '(' || c == ')' || c == ',' || std::isspace(static_cast<unsigned char>(c));
  };
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !separator(text[j])) ++j;
    if (std::optional<double> v = real_of(text.substr(i, j - i))) out.push_back(*v);
    i = j;
  }
  return out;
}

std::optional<std::uint64_t> unsigned_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The "#n" references among the maximal runs of digits and "#".
std::vector<std::uint64_t> refs_of(std::string_view text) {
  std::vector<std::uint64_t> out;
  const auto in_run = [](char c) { return c == '#' || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && in_run(text[j])) ++j;
    if (text[i] == '#')
      if (std::optional<std::uint64_t> id = unsigned_of(text.substr(i + 1, j - i - 1))) out.push_back(*id);
    i = j;
  }
  return out;
}

using Vec3 = std::array<double, 3>;

struct Placement {
  std::uint64_t location = 0;
  std::optional<std::uint64_t> axis, reference;
};
struct Circle {
  std::uint64_t placement = 0;
  double radius = 0;
};
struct Edge {
  std::uint64_t start = 0, end = 0, curve = 0;
  bool sameSense = true;
};

struct StepTables {
  double unit = 1;  // mm per length unit
  std::unordered_map<std::uint64_t, Vec3> points, directions;
  std::unordered_map<std::uint64_t, Placement> placements;
  std::unordered_map<std::uint64_t, std::uint64_t> vertices;
  std::unordered_map<std::uint64_t, Circle> circles;
  // SURFACE_CURVE and SEAM_CURVE -> their 3D curve: OpenCascade (and so
  // KiCad's own exports) puts every edge's circle behind one.
  std::unordered_map<std::uint64_t, std::uint64_t> surfaceCurves;
  std::vector<Edge> edges;
};

// mm per length unit: inches, metres, else millimetres. White space inside a
// unit's spelling does not matter, and centimetres are read too.
double unit_of_statement(std::string_view statement) {
  if (statement.find("UNIT") == std::string_view::npos) return 0;
  std::string bare;
  for (char c : statement)
    if (!std::isspace(static_cast<unsigned char>(c))) bare += c;
  if (bare.find("CONVERSION_BASED_UNIT('INCH'") != std::string::npos) return 25.4;
  if (bare.find("SI_UNIT($,.METRE.)") != std::string::npos) return 1000;
  if (bare.find("SI_UNIT(.CENTI.,.METRE.)") != std::string::npos) return 10;
  return 0;
}

void read_statement(std::string_view statement, StepTables& t, double& inch, double& other_unit) {
  statement = trim_view(statement);
  if (const double unit = unit_of_statement(statement); unit == 25.4) inch = unit;
  else if (unit != 0 && other_unit == 0) other_unit = unit;
  if (statement.empty() || statement.front() != '#') return;
  const std::size_t eq = statement.find('=');
  if (eq == std::string_view::npos) return;
  const std::optional<std::uint64_t> id = unsigned_of(trim_view(statement.substr(1, eq - 1)));
  if (!id) return;
  const std::string_view rhs = trim_view(statement.substr(eq + 1));
  const std::size_t open = rhs.find('(');
  const std::string_view name = open == std::string_view::npos ? rhs : trim_view(rhs.substr(0, open));
  std::string_view args = open == std::string_view::npos ? std::string_view() : rhs.substr(open + 1);
  if (const std::size_t label = args.find("',"); label != std::string_view::npos) args = args.substr(label + 2);
  if (name == "CARTESIAN_POINT" || name == "DIRECTION") {
    const std::vector<double> v = reals_of(args);
    if (v.size() >= 3) (name == "DIRECTION" ? t.directions : t.points)[*id] = {v[0], v[1], v[2]};
  } else if (name == "AXIS2_PLACEMENT_3D") {
    const std::vector<std::uint64_t> r = refs_of(args);
    if (r.empty()) return;
    Placement p{r[0], std::nullopt, std::nullopt};
    if (r.size() > 1) p.axis = r[1];
    if (r.size() > 2) p.reference = r[2];
    t.placements[*id] = p;
  } else if (name == "VERTEX_POINT") {
    const std::vector<std::uint64_t> r = refs_of(args);
    if (!r.empty()) t.vertices[*id] = r[0];
  } else if (name == "CIRCLE") {
    const std::vector<std::uint64_t> r = refs_of(args);
    const std::size_t comma = args.rfind(',');
    if (r.empty() || comma == std::string_view::npos) return;
    std::string_view tail = trim_view(args.substr(comma + 1));
    while (!tail.empty() && tail.back() == ')') tail.remove_suffix(1);
    if (std::optional<double> radius = real_of(trim_view(tail))) t.circles[*id] = {r[0], *radius};
  } else if (name == "SURFACE_CURVE" || name == "SEAM_CURVE") {
    const std::vector<std::uint64_t> r = refs_of(args);
    if (!r.empty()) t.surfaceCurves[*id] = r[0];
  } else if (name == "EDGE_CURVE") {
    const std::vector<std::uint64_t> r = refs_of(args);
    if (r.size() >= 3) t.edges.push_back({r[0], r[1], r[2], args.find(".F.") == std::string_view::npos});
  }
}

StepTables step_tables(std::string_view text) {
  StepTables t;
  std::size_t i = text.find("DATA;");
  i = i == std::string_view::npos ? 0 : i + 5;
  double inch = 0, other_unit = 0;
  bool quoted = false;
  std::size_t start = i;
  for (; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;
    else if (!quoted && text[i] == ';') {
      read_statement(text.substr(start, i - start), t, inch, other_unit);
      start = i + 1;
    }
  }
  t.unit = inch != 0 ? inch : other_unit != 0 ? other_unit : 1;
  return t;
}

Vec3 normalised(const Vec3& v) {
  const double len = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-12);
  return {v[0] / len, v[1] / len, v[2] / len};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The points of an edge's arc, at most 2 degrees apart, extend the box.
void extend_by_arc(const StepTables& t, const Edge& edge, Extent3& ext) {
  auto circle = t.circles.find(edge.curve);
  if (circle == t.circles.end())
    if (const auto through = t.surfaceCurves.find(edge.curve); through != t.surfaceCurves.end())
      circle = t.circles.find(through->second);
  if (circle == t.circles.end()) return;
  const auto placement = t.placements.find(circle->second.placement);
  if (placement == t.placements.end()) return;
  const auto centre = t.points.find(placement->second.location);
  if (centre == t.points.end()) return;
  const Vec3& c = centre->second;
  const auto direction = [&](const std::optional<std::uint64_t>& id) -> std::optional<Vec3> {
    if (!id) return std::nullopt;
    const auto it = t.directions.find(*id);
    if (it == t.directions.end()) return std::nullopt;
    return it->second;
  };
  const Vec3 n = normalised(direction(placement->second.axis).value_or(Vec3{0, 0, 1}));
  const Vec3 r = direction(placement->second.reference).value_or(std::abs(n[2]) >= 0.9 ? Vec3{1, 0, 0} : Vec3{0, 0, 1});
  const double rn = dot(r, n);
  const Vec3 u = normalised({r[0] - rn * n[0], r[1] - rn * n[1], r[2] - rn * n[2]});
  const Vec3 v = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  const auto point_of = [&](std::uint64_t vertex) -> std::optional<Vec3> {
    const auto at = t.vertices.find(vertex);
    if (at == t.vertices.end()) return std::nullopt;
    const auto p = t.points.find(at->second);
    if (p == t.points.end()) return std::nullopt;
    return p->second;
  };
  const auto angle_of = [&](const Vec3& p) {
    const Vec3 d = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    return std::atan2(dot(d, v), dot(d, u));
  };
  constexpr double kTurn = 2 * std::numbers::pi;
  double from = 0, sweep = kTurn;
  const std::optional<Vec3> a = point_of(edge.start), b = point_of(edge.end);
  if (a && b && edge.start != edge.end) {
    from = edge.sameSense ? angle_of(*a) : angle_of(*b);
    const double to = edge.sameSense ? angle_of(*b) : angle_of(*a);
    sweep = std::fmod(to - from, kTurn);
    if (sweep < 0) sweep += kTurn;
  }
  const int segments = std::max(1, static_cast<int>(std::ceil(sweep * 57.29577951308232 / 2)));
  const double radius = circle->second.radius;
  for (int k = 0; k <= segments; ++k) {
    const double at = from + k * sweep / segments;
    const double p[3] = {c[0] + radius * (std::cos(at) * u[0] + std::sin(at) * v[0]),
                         c[1] + radius * (std::cos(at) * u[1] + std::sin(at) * v[1]),
                         c[2] + radius * (std::cos(at) * u[2] + std::sin(at) * v[2])};
    ext.add(p);
  }
}

// The box of a STEP text's vertices and its edges' sampled arcs; the box of
// every point when it has no vertex. Empty when it has neither.
Extent3 step_extent(std::string_view text, double& unit) {
  const StepTables t = step_tables(text);
  unit = t.unit;
  Extent3 ext;
  for (const auto& [id, point] : t.vertices)
    if (const auto p = t.points.find(point); p != t.points.end()) ext.add(p->second.data());
  for (const Edge& edge : t.edges) extend_by_arc(t, edge, ext);
  if (!ext.any)
    for (const auto& [id, p] : t.points) ext.add(p.data());
  return ext;
}

// KiCad draws VRML models at 2.54 mm per unit (0.1 inch).
constexpr double kVrmlUnitMm = 2.54;

Extent3 vrml_extent(std::string_view text) {
  Extent3 ext;
  std::size_t pos = 0;
  while ((pos = text.find("point", pos)) != std::string_view::npos) {
    pos += 5;
    const std::size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    // "pointSize [" and the like are no point list.
    if (!trim_view(text.substr(pos, open - pos)).empty()) continue;
    const std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) break;
    const std::vector<double> v = reals_of(text.substr(open + 1, close - open - 1));
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
      const double q[3] = {v[i] * kVrmlUnitMm, v[i + 1] * kVrmlUnitMm, v[i + 2] * kVrmlUnitMm};
      ext.add(q);
    }
    pos = close + 1;
  }
  return ext;
}

bool has_ext_ci(const fs::path& p, std::initializer_list<std::string_view> exts) {
  const std::string ext = ascii_lower(path_to_utf8(p.extension()));
  for (std::string_view e : exts)
    if (ext == e) return true;
  return false;
}

}  // namespace models3d_file

std::array<std::array<double, 3>, 8> box_corners(const Box3& b) {
  std::array<std::array<double, 3>, 8> out{};
  for (int i = 0; i < 8; ++i)
    out[i] = {(i & 1) ? b.max[0] : b.min[0], (i & 2) ? b.max[1] : b.min[1], (i & 4) ? b.max[2] : b.min[2]};
  return out;
}

std::optional<std::filesystem::path> model_file_variants(const std::string& expanded,
                                                         const std::filesystem::path& project_dir) {
  namespace fs = std::filesystem;
  fs::path p(expanded);
  if (p.is_relative()) p = project_dir / p;
  auto regular = [](const fs::path& f) {
    std::error_code ec;
    return fs::is_regular_file(f, ec);
  };
  if (regular(p)) return p;
  std::vector<std::string_view> others;
  if (models3d_file::has_ext_ci(p, {".wrl", ".wrz"})) others = {"step", "stp", "STEP", "STP"};
  else if (models3d_file::has_ext_ci(p, {".step", ".stp"})) others = {"wrl", "WRL"};
  else others = {"step", "stp", "wrl"};
  for (std::string_view ext : others) {
    fs::path candidate = p;
    candidate.replace_extension(std::string(".") + std::string(ext));
    if (regular(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<Box3> model_text_box(std::string_view text, bool vrml, std::string_view name) {
  double unit = 1;
  const models3d_file::Extent3 ext = vrml ? models3d_file::vrml_extent(text) : models3d_file::step_extent(text, unit);
  if (!ext.any || ext.min[0] > ext.max[0]) return core_error("model_unreadable", "no geometry found in " + std::string(name));
  return ext.box(unit);
}

Result<Box3> step_body_box(const std::filesystem::path& file, std::uint64_t max_bytes) {
  const std::string name = to_forward_slashes(file);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return core_error("model_unreadable", "could not read " + name + ": " + ec.message());
  if (size > max_bytes)
    return core_error("model_unreadable", "model file " + name + " is too large to measure (" +
                                              std::to_string(size) + " bytes; the limit is " +
                                              std::to_string(max_bytes) + ")");
  std::string text;
  if (std::optional<std::string> reason = kplat::read_file(file, text))
    return core_error("model_unreadable", "could not read " + name + ": " + *reason);
  const std::string ext = ascii_lower(path_to_utf8(file.extension()));
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  // A .wrz is gzipped VRML, which is not unpacked here.
  if (bare != "step" && bare != "stp" && bare != "wrl")
    return core_error("model_unreadable", "a ." + bare + " model is not read (STEP and VRML are)");
  return model_text_box(text, bare == "wrl", name);
}

Box3 model_body_box(const Box3& box, const ModelClause& model) {
  constexpr double kDeg = std::numbers::pi / 180.0;
  models3d_file::Extent3 ext;
  for (const auto& corner : box_corners(box)) {
    double p[3] = {corner[0] * model.scale[0], corner[1] * model.scale[1], corner[2] * model.scale[2]};
    // KiCad turns a model by -x about X, then -y about Y, then -z about Z.
    const double ax = -model.rotate[0] * kDeg, ay = -model.rotate[1] * kDeg, az = -model.rotate[2] * kDeg;
    double q[3];
    q[0] = p[0];
    q[1] = p[1] * std::cos(ax) - p[2] * std::sin(ax);
    q[2] = p[1] * std::sin(ax) + p[2] * std::cos(ax);
    p[0] = q[0] * std::cos(ay) + q[2] * std::sin(ay);
    p[1] = q[1];
    p[2] = -q[0] * std::sin(ay) + q[2] * std::cos(ay);
    q[0] = p[0] * std::cos(az) - p[1] * std::sin(az);
    q[1] = p[0] * std::sin(az) + p[1] * std::cos(az);
    q[2] = p[2];
    for (int i = 0; i < 3; ++i) q[i] += model.offset[i];
    ext.add(q);
  }
  return ext.box(1);
}

}  // namespace kcore
