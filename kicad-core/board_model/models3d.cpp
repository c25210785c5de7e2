#include "kicad-core/board_model/models3d.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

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
  void add(const double p[3]) {
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite(p[i])) return;
    for (int i = 0; i < 3; ++i) {
      min[i] = std::min(min[i], p[i]);
      max[i] = std::max(max[i], p[i]);
    }
    any = true;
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

// One entity of a STEP file's DATA section: "#12=CARTESIAN_POINT('',(0.,1.,2.))".
struct StepEntity {
  std::string type;  // the first keyword; "" for a complex entity "(A() B())"
  std::string_view body;  // what follows "=" up to the closing ";"
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::unordered_map<std::uint64_t, StepEntity> step_entities(std::string_view text) {
  std::unordered_map<std::uint64_t, StepEntity> out;
  std::size_t i = text.find("DATA;");
  if (i == std::string_view::npos) i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] == '\'') {  // a string outside an entity (header); skip it
      for (++i; i < n; ++i)
        if (text[i] == '\'') {
          if (i + 1 < n && text[i + 1] == '\'') ++i;
          else break;
        }
      ++i;
      continue;
    }
    if (text[i] != '#') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t id = 0;
    bool digits = false;
    while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) {
      id = id * 10 + static_cast<std::uint64_t>(text[j] - '0');
      digits = true;
      ++j;
    }
    while (j < n && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (!digits || j >= n || text[j] != '=') {
      i = j;
      continue;
    }
    ++j;
    const std::size_t start = j;
    bool quoted = false;
    for (; j < n; ++j) {
      if (text[j] == '\'') quoted = !quoted;  // '' inside a string toggles twice
      else if (!quoted && text[j] == ';') break;
    }
    StepEntity e;
    e.body = text.substr(start, j - start);
    std::size_t k = 0;
    while (k < e.body.size() && std::isspace(static_cast<unsigned char>(e.body[k]))) ++k;
    std::size_t t = k;
    while (t < e.body.size() && (std::isalnum(static_cast<unsigned char>(e.body[t])) || e.body[t] == '_')) ++t;
    e.type = upper(e.body.substr(k, t - k));
    out.emplace(id, std::move(e));
    i = j + 1;
  }
  return out;
}

// The "#n" references of an entity body, in order.
std::vector<std::uint64_t> refs_of(std::string_view body) {
  std::vector<std::uint64_t> out;
  bool quoted = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\'') quoted = !quoted;
    if (quoted || body[i] != '#') continue;
    std::uint64_t id = 0;
    std::size_t j = i + 1;
    while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j])))
      id = id * 10 + static_cast<std::uint64_t>(body[j++] - '0');
    if (j > i + 1) out.push_back(id);
    i = j - 1;
  }
  return out;
}

// Every number in a run of text, separators skipped.
std::vector<double> numbers_in(std::string_view text) {
  std::vector<double> out;
  const std::string inner(text);
  const char* p = inner.c_str();
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    out.push_back(v);
    p = end;
  }
  return out;
}

// The numbers of the innermost "( … )" after the entity's name ("(x,y,z)").
std::vector<double> numbers_in_parens(std::string_view body) {
  const std::size_t open = body.rfind('(');
  const std::size_t close = body.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return numbers_in(body.substr(open + 1, close - open - 1));
}

// The last number of an entity body ("CIRCLE('',#5,0.25)").
std::optional<double> last_number(std::string_view body) {
  const std::size_t close = body.rfind(')');
  const std::size_t comma = body.rfind(',', close);
  if (close == std::string_view::npos || comma == std::string_view::npos) return std::nullopt;
  const std::string s(body.substr(comma + 1, close - comma - 1));
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return std::nullopt;
  return v;
}

// mm per length unit of the file (mm when it says nothing we know).
double step_length_scale(const std::unordered_map<std::uint64_t, StepEntity>& entities) {
  for (const auto& [id, e] : entities) {
    std::string body = upper(e.body);
    body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               body.end());
    if (body.find("LENGTH_UNIT") == std::string::npos) continue;
    if (body.find("'INCH'") != std::string::npos) return 25.4;
    if (body.find("SI_UNIT(.MILLI.,.METRE.)") != std::string::npos) return 1;
    if (body.find("SI_UNIT(.CENTI.,.METRE.)") != std::string::npos) return 10;
    if (body.find("SI_UNIT($,.METRE.)") != std::string::npos) return 1000;
  }
  return 1;
}

Result<Box3> step_box(std::string_view text) {
  const auto entities = step_entities(text);
  if (entities.empty()) return core_error("model_unreadable", "no STEP entities in the file");
  // Points that only place a frame (a plane's or a solid's axes) are no geometry.
  std::unordered_set<std::uint64_t> placement_points, geometry_points;
  for (const auto& [id, e] : entities) {
    const std::vector<std::uint64_t> refs = refs_of(e.body);
    const bool placement = e.type == "AXIS2_PLACEMENT_3D" || e.type == "AXIS1_PLACEMENT" ||
                           e.type == "AXIS2_PLACEMENT_2D";
    for (std::uint64_t r : refs) {
      auto it = entities.find(r);
      if (it == entities.end() || it->second.type != "CARTESIAN_POINT") continue;
      (placement ? placement_points : geometry_points).insert(r);
    }
  }
  Extent3 ext;
  for (const auto& [id, e] : entities) {
    if (e.type != "CARTESIAN_POINT") continue;
    if (placement_points.count(id) && !geometry_points.count(id)) continue;
    const std::vector<double> v = numbers_in_parens(e.body);
    if (v.size() != 3) continue;
    const double p[3] = {v[0], v[1], v[2]};
    ext.add(p);
  }
  // A circle reaches past its edge points: centre ± r across its plane.
  for (const auto& [id, e] : entities) {
    if (e.type != "CIRCLE") continue;
    const std::vector<std::uint64_t> refs = refs_of(e.body);
    const std::optional<double> radius = last_number(e.body);
    if (refs.empty() || !radius) continue;
    auto axis = entities.find(refs.front());
    if (axis == entities.end() || axis->second.type != "AXIS2_PLACEMENT_3D") continue;
    const std::vector<std::uint64_t> arefs = refs_of(axis->second.body);
    if (arefs.empty()) continue;
    auto loc = entities.find(arefs[0]);
    if (loc == entities.end()) continue;
    const std::vector<double> c = numbers_in_parens(loc->second.body);
    if (c.size() != 3) continue;
    double nrm[3] = {0, 0, 1};
    if (arefs.size() > 1)
      if (auto dir = entities.find(arefs[1]); dir != entities.end() && dir->second.type == "DIRECTION") {
        const std::vector<double> d = numbers_in_parens(dir->second.body);
        const double len = d.size() == 3 ? std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) : 0;
        if (len > 0)
          for (int i = 0; i < 3; ++i) nrm[i] = d[i] / len;
      }
    double lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
      const double reach = *radius * std::sqrt(std::max(0.0, 1 - nrm[i] * nrm[i]));
      lo[i] = c[i] - reach;
      hi[i] = c[i] + reach;
    }
    ext.add(lo);
    ext.add(hi);
  }
  if (!ext.any) return core_error("model_unreadable", "the STEP file has no geometry points");
  return ext.box(step_length_scale(entities));
}

// KiCad draws VRML models at 2.54 mm per unit (0.1 inch).
constexpr double kVrmlUnitMm = 2.54;

Result<Box3> vrml_box(std::string_view text) {
  Extent3 ext;
  std::size_t pos = 0;
  while ((pos = text.find("point", pos)) != std::string_view::npos) {
    pos += 5;
    std::size_t open = pos;
    while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
    if (open >= text.size() || text[open] != '[') continue;
    const std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) break;
    const std::vector<double> v = numbers_in(text.substr(open + 1, close - open - 1));
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
      const double q[3] = {v[i], v[i + 1], v[i + 2]};
      ext.add(q);
    }
    pos = close;
  }
  if (!ext.any) return core_error("model_unreadable", "the VRML file has no points");
  return ext.box(kVrmlUnitMm);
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

Result<Box3> model_text_box(std::string_view text, bool vrml) {
  return vrml ? models3d_file::vrml_box(text) : models3d_file::step_box(text);
}

Result<Box3> step_body_box(const std::filesystem::path& file, std::uint64_t max_bytes) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return core_error("model_unreadable", "cannot read " + to_forward_slashes(file) + ": " + ec.message());
  if (size > max_bytes)
    return core_error("model_unreadable", "model file " + to_forward_slashes(file) + " is too large to measure (" +
                                              std::to_string(size) + " bytes; the limit is " +
                                              std::to_string(max_bytes) + ")");
  std::string text;
  if (std::optional<std::string> reason = kplat::read_file(file, text))
    return core_error("model_unreadable", "cannot read " + to_forward_slashes(file) + ": " + *reason);
  const bool vrml = models3d_file::has_ext_ci(file, {".wrl", ".wrz"});
  if (!vrml && text.find("ISO-10303-21") == std::string::npos)
    return core_error("model_unreadable", to_forward_slashes(file) + " is not a STEP file");
  return model_text_box(text, vrml);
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
