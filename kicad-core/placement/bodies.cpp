#include "kicad-core/placement/bodies.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/model_paths.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

ModelLookups model_lookups() {
  ModelLookups out;
  const KicadDetection detection = cached_kicad_install();
  if (detection.installs.empty()) return out;
  const KicadInstall& install = detection.installs.front();
  out.pathVars = read_kicad_path_vars(kicad_config_dir(install.version));
  for (const char* sub : {"share/kicad/3dmodels", "share/3dmodels", "Contents/SharedSupport/3dmodels", "3dmodels"}) {
    std::error_code ec;
    const fs::path dir = fs::path(install.baseDir) / sub;
    if (!install.baseDir.empty() && fs::is_directory(dir, ec)) {
      out.modelsDir = dir;
      break;
    }
  }
  return out;
}

ModelCache::ModelCache(ModelLookups lookups, fs::path project_dir)
    : lookups_(std::move(lookups)), project_(std::move(project_dir)) {}

const std::variant<ModelBox, std::string>& ModelCache::get(const std::string& path) {
  auto it = cache_.find(path);
  if (it == cache_.end()) it = cache_.emplace(path, resolve(path)).first;
  return it->second;
}

std::variant<ModelBox, std::string> ModelCache::resolve(const std::string& path) const {
  if (path.starts_with("kicad-embed://")) return std::string("an embedded model (kicad-embed://) is not read yet");
  const std::optional<std::string> expanded = expand_model_path(path, lookups_.modelsDir, project_, lookups_.pathVars);
  if (!expanded) return "a path variable in " + path + " is not set (KiCad: Preferences > Configure Paths)";
  const std::optional<fs::path> file = model_file_variants(*expanded, project_);
  if (!file) return "model file not found: " + *expanded;
  Result<Box3> box = step_body_box(*file);
  if (!box) return box.error().message;
  return ModelBox{*box, to_forward_slashes(*file)};
}

namespace board_bodies_file {

double r4(double v) { return round4(v) + 0.0; }  // + 0.0 writes a negative zero as 0

std::string footprint_ref(TokenTree fp) {
  std::string fallback;
  for (TokenTree c : fp.children()) {
    if (token_tree_has_head(c, "property") &&
        token_tree_atom_at(c, 1) == std::optional<std::string_view>("Reference"))
      return std::string(token_tree_atom_at(c, 2).value_or(""));
    if (fallback.empty() && token_tree_has_head(c, "fp_text") &&
        token_tree_atom_at(c, 1) == std::optional<std::string_view>("reference"))
      fallback = std::string(token_tree_atom_at(c, 2).value_or(""));
  }
  return fallback;
}

struct BodyPlacement {
  double x = 0, y = 0, rot = 0;  // KiCad's frame
  bool bottom = false;
};

// A model-frame point (y up) placed on the board in the y-up plane.
std::pair<double, double> place(double mx, double my, const BodyPlacement& at) {
  if (at.bottom) my = -my;
  const double a = at.rot * std::numbers::pi / 180.0;
  return {at.x + mx * std::cos(a) - my * std::sin(a), -at.y + mx * std::sin(a) + my * std::cos(a)};
}

json body_entry(const std::string& ref, const BodyPlacement& at, const ModelClause& model, const ModelBox& found,
                bool yup) {
  const Box3 b = model_body_box(found.box, model);
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const auto& c : box_corners(b)) {
    const auto [px, py] = place(c[0], c[1], at);
    x0 = std::min(x0, px);
    x1 = std::max(x1, px);
    y0 = std::min(y0, py);
    y1 = std::max(y1, py);
  }
  auto frame_y = [&](double y) { return yup ? y : -y; };
  json entry = {{"ref", ref},
                {"side", at.bottom ? "bottom" : "top"},
                {"x0", r4(x0)},
                {"y0", r4(yup ? y0 : -y1)},
                {"x1", r4(x1)},
                {"y1", r4(yup ? y1 : -y0)},
                {"z0", r4(b.min[2])},
                {"z1", r4(b.max[2])},
                {"heightMm", r4(std::max(0.0, b.max[2]))},
                {"model", model.path},
                {"file", found.file}};
  const double quarter = at.rot / 90.0;
  if (std::fabs(quarter - std::round(quarter)) > 1e-6) {
    json corners = json::array();
    for (const auto& [mx, my] : {std::pair{b.min[0], b.min[1]}, {b.max[0], b.min[1]}, {b.max[0], b.max[1]},
                                 {b.min[0], b.max[1]}}) {
      const auto [px, py] = place(mx, my, at);
      corners.push_back(json::array({r4(px), r4(frame_y(py))}));
    }
    entry["corners"] = std::move(corners);
  }
  return entry;
}

bool ref_wanted(const json* refs, const json& entry) {
  if (!refs || !refs->is_array()) return true;
  const std::string ref = ascii_lower(entry.value("ref", ""));
  for (const json& r : *refs)
    if (r.is_string() && ascii_lower(r.get<std::string>()) == ref) return true;
  return false;
}

}  // namespace board_bodies_file

json board_bodies(TokenTree root, const fs::path& board_path, bool yup, const json* refs) {
  using namespace board_bodies_file;
  ModelLookups lookups = model_lookups();
  const std::optional<fs::path> models_dir = lookups.modelsDir;
  ModelCache cache(std::move(lookups), board_path.has_parent_path() ? board_path.parent_path() : fs::path("."));
  json bodies = json::array(), no_body = json::array();
  std::uint64_t parts = 0;
  for (TokenTree fp : root.children()) {
    if (!token_tree_has_head(fp, "footprint") && !token_tree_has_head(fp, "module")) continue;
    ++parts;
    const std::string ref = footprint_ref(fp);
    BodyPlacement at;
    if (TokenTree a = token_tree_find(fp, "at")) {
      at.x = token_tree_number_at(a, 1).value_or(0);
      at.y = token_tree_number_at(a, 2).value_or(0);
      at.rot = token_tree_number_at(a, 3).value_or(0);
    }
    at.bottom = token_tree_atom_at(token_tree_find(fp, "layer"), 1) == std::optional<std::string_view>("B.Cu");
    std::vector<ModelClause> models = read_model_clauses(fp);
    std::erase_if(models, [](const ModelClause& m) { return m.hidden; });
    if (models.empty()) {
      no_body.push_back({{"ref", ref}, {"why", "no 3D model"}});
      continue;
    }
    for (const ModelClause& m : models) {
      const std::variant<ModelBox, std::string>& found = cache.get(m.path);
      if (const auto* reason = std::get_if<std::string>(&found))
        no_body.push_back({{"ref", ref}, {"model", m.path}, {"why", *reason}});
      else
        bodies.push_back(body_entry(ref, at, m, std::get<ModelBox>(found), yup));
    }
  }
  if (refs && refs->is_array()) {
    for (json* list : {&bodies, &no_body}) {
      json keep = json::array();
      for (json& e : *list)
        if (ref_wanted(refs, e)) keep.push_back(std::move(e));
      *list = std::move(keep);
    }
  }
  std::vector<std::pair<std::string, double>> heights;
  for (const json& b : bodies) heights.emplace_back(b["ref"].get<std::string>(), b["heightMm"].get<double>());
  std::stable_sort(heights.begin(), heights.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json tallest = json::array();
  std::optional<std::string> previous;
  for (const auto& [ref, h] : heights) {
    if (previous && *previous == ref) continue;
    previous = ref;
    if (tallest.size() < 5) tallest.push_back({{"ref", ref}, {"heightMm", h}});
  }
  return {{"bodies", std::move(bodies)},
          {"noBody", std::move(no_body)},
          {"parts", parts},
          {"tallest", std::move(tallest)},
          {"models3dDir", models_dir ? json(to_forward_slashes(*models_dir)) : json()}};
}

std::variant<json, std::string> read_board_bodies(std::string_view text, const fs::path& board_path, bool yup,
                                                  const json* refs) {
  const TokenDoc doc = parse_token_tree_in_place(text);
  if (!doc) return std::string("empty board text");
  // A schematic or footprint file would otherwise read as a board whose parts all have bodies.
  if (!token_tree_has_head(doc.root(), "kicad_pcb")) return std::string("not a board (the top-level list is not kicad_pcb)");
  if (board_list_never_closes(doc)) return std::string(kBoardNeverCloses);
  return board_bodies(doc.root(), board_path, yup, refs);
}

std::variant<json, std::string> read_board_snapshot_pcb_and_bodies(std::string_view text,
                                                                   const std::optional<std::string>& file,
                                                                   bool standard, Pcb& pcb, const json* refs,
                                                                   json& bodies) {
  ParsedBoard board;
  {  // the tree goes before the snapshot is built, as read_board_snapshot_and_pcb does
    auto valid = validate_board_text(text);
    if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
    const ValidatedBoard& validated = std::get<ValidatedBoard>(valid);
    board.repairs = validated.repairs;
    bodies = board_bodies(validated.root(), fs::path(file.value_or(std::string())), standard, refs);
    pcb = read_pcb(validated.root(), file.value_or(std::string()), PcbDetail::Geometry);
    board.model = read_board_model(pcb);
  }
  return board_snapshot_beside_revision(board, file, standard);
}

}  // namespace kcore
