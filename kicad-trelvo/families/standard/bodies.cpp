// 3D bodies: every part's model as a box on the board, and a footprint
// library's models moved back onto their pads.
#include "kicad-trelvo/families/standard/standard.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/models3d.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_source.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_standard_bodies_file {

using nlohmann::json;
namespace fs = std::filesystem;

// What resolving a model needs, looked up once per call.
struct ModelLookups {
  std::map<std::string, std::string> pathVars;
  std::optional<fs::path> modelsDir;
};

ModelLookups model_lookups() {
  ModelLookups out;
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) return out;
  const kcore::KicadInstall& install = detection.installs.front();
  out.pathVars = kcore::read_kicad_path_vars(kcore::kicad_config_dir(install.version));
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

struct ModelBox {
  kcore::Box3 box;
  std::string file;  // forward slashes
};

// Model files read once per call, keyed by the path as written; a failure is
// kept as its reason and not tried again.
class ModelCache {
 public:
  ModelCache(ModelLookups lookups, fs::path project_dir)
      : lookups_(std::move(lookups)), project_(std::move(project_dir)) {}

  const std::variant<ModelBox, std::string>& get(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) it = cache_.emplace(path, resolve(path)).first;
    return it->second;
  }

 private:
  std::variant<ModelBox, std::string> resolve(const std::string& path) const {
    if (path.starts_with("kicad-embed://")) return std::string("an embedded model (kicad-embed://) is not read yet");
    const std::optional<std::string> expanded =
        kcore::expand_model_path(path, lookups_.modelsDir, project_, lookups_.pathVars);
    if (!expanded) return "a path variable in " + path + " is not set (KiCad: Preferences > Configure Paths)";
    const std::optional<fs::path> file = kcore::model_file_variants(*expanded, project_);
    if (!file) return "model file not found: " + *expanded;
    kcore::Result<kcore::Box3> box = kcore::step_body_box(*file);
    if (!box) return box.error().message;
    return ModelBox{*box, kcore::to_forward_slashes(*file)};
  }

  ModelLookups lookups_;
  fs::path project_;
  std::map<std::string, std::variant<ModelBox, std::string>> cache_;
};

double r4(double v) { return kcore::round4(v) + 0.0; }  // + 0.0 writes a negative zero as 0

std::string footprint_ref(kcore::TokenTree fp) {
  std::string fallback;
  for (kcore::TokenTree c : fp.children()) {
    if (kcore::token_tree_has_head(c, "property") &&
        kcore::token_tree_atom_at(c, 1) == std::optional<std::string_view>("Reference"))
      return std::string(kcore::token_tree_atom_at(c, 2).value_or(""));
    if (fallback.empty() && kcore::token_tree_has_head(c, "fp_text") &&
        kcore::token_tree_atom_at(c, 1) == std::optional<std::string_view>("reference"))
      fallback = std::string(kcore::token_tree_atom_at(c, 2).value_or(""));
  }
  return fallback;
}

struct Placement {
  double x = 0, y = 0, rot = 0;  // KiCad's frame
  bool bottom = false;
};

// A model-frame point (y up) placed on the board in the y-up plane.
std::pair<double, double> place(double mx, double my, const Placement& at) {
  if (at.bottom) my = -my;
  const double a = at.rot * std::numbers::pi / 180.0;
  return {at.x + mx * std::cos(a) - my * std::sin(a), -at.y + mx * std::sin(a) + my * std::cos(a)};
}

json body_entry(const std::string& ref, const Placement& at, const kcore::ModelClause& model, const ModelBox& found,
                bool yup) {
  const kcore::Box3 b = kcore::model_body_box(found.box, model);
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const auto& c : kcore::box_corners(b)) {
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
  const std::string ref = kcore::ascii_lower(entry.value("ref", ""));
  for (const json& r : *refs)
    if (r.is_string() && kcore::ascii_lower(r.get<std::string>()) == ref) return true;
  return false;
}

}  // namespace verbs_standard_bodies_file

nlohmann::json bodies_verb(const CallContext& call, const nlohmann::json& args) {
  using namespace verbs_standard_bodies_file;
  std::variant<bool, json> frame = parse_frame_arg(call);
  if (auto* failure = std::get_if<json>(&frame)) return std::move(*failure);
  const bool yup = std::get<bool>(frame);
  std::variant<BoardSource, json> source = resolve_board_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const BoardSource& board = std::get<BoardSource>(source);

  const fs::path board_path(board.path);
  ModelLookups lookups = model_lookups();
  const std::optional<fs::path> models_dir = lookups.modelsDir;
  ModelCache cache(std::move(lookups), board_path.has_parent_path() ? board_path.parent_path() : fs::path("."));
  const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(board.text);
  if (!doc) return error_reply("board_unparsable", "empty board text", "A damaged file opens and saves in KiCad to repair it.");
  // A schematic or footprint file would otherwise read as a board whose parts all have bodies.
  if (!kcore::token_tree_has_head(doc.root(), "kicad_pcb"))
    return error_reply("board_unparsable", "not a board (the top-level list is not kicad_pcb)",
                       "A damaged file opens and saves in KiCad to repair it.");

  const json* refs = kcore::arg_ptr(args, "refs");
  json bodies = json::array(), no_body = json::array();
  std::uint64_t parts = 0;
  for (kcore::TokenTree fp : doc.root().children()) {
    if (!kcore::token_tree_has_head(fp, "footprint") && !kcore::token_tree_has_head(fp, "module")) continue;
    ++parts;
    const std::string ref = footprint_ref(fp);
    Placement at;
    if (kcore::TokenTree a = kcore::token_tree_find(fp, "at")) {
      at.x = kcore::token_tree_number_at(a, 1).value_or(0);
      at.y = kcore::token_tree_number_at(a, 2).value_or(0);
      at.rot = kcore::token_tree_number_at(a, 3).value_or(0);
    }
    at.bottom = kcore::token_tree_atom_at(kcore::token_tree_find(fp, "layer"), 1) == std::optional<std::string_view>("B.Cu");
    std::vector<kcore::ModelClause> models = kcore::read_model_clauses(fp);
    std::erase_if(models, [](const kcore::ModelClause& m) { return m.hidden; });
    if (models.empty()) {
      no_body.push_back({{"ref", ref}, {"why", "no 3D model"}});
      continue;
    }
    for (const kcore::ModelClause& m : models) {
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
  json reply = {{"bodies", std::move(bodies)},
                {"noBody", no_body},
                {"parts", parts},
                {"tallest", std::move(tallest)},
                {"models3dDir", models_dir ? json(kcore::to_forward_slashes(*models_dir)) : json()}};
  reply_provenance(reply, board);
  reply["_hint"] = source_note(board) +
                   "bodies are boxes in mm, y up (frame:\"kicad\" for y down), z from the surface each part sits on. " +
                   (no_body.empty() ? std::string("Every part has a body.")
                                    : std::to_string(no_body.size()) +
                                          " part(s) in noBody have no readable model: a height or clearance check "
                                          "cannot see them.");
  return reply;
}

namespace verbs_standard_bodies_file {

constexpr std::string_view kLibraryHint = "A .pretty folder or one .kicad_mod.";

// The pads' centre of a footprint record (its y down), or none without pads.
std::optional<std::pair<double, double>> pads_centre(const json& record) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  bool any = false;
  for (const json& pad : record.value("pads", json::array())) {
    const json& at = pad.value("at", json());
    if (!at.is_array() || at.size() < 2 || !at[0].is_number() || !at[1].is_number()) continue;
    const json& size = pad.value("size", json());
    const double w = size.is_array() && size.size() >= 1 && size[0].is_number() ? size[0].get<double>() : 0;
    const double h = size.is_array() && size.size() >= 2 && size[1].is_number() ? size[1].get<double>() : w;
    const double x = at[0].get<double>(), y = at[1].get<double>();
    x0 = std::min(x0, x - w / 2);
    x1 = std::max(x1, x + w / 2);
    y0 = std::min(y0, y - h / 2);
    y1 = std::max(y1, y + h / 2);
    any = true;
  }
  if (!any) return std::nullopt;
  return std::pair{(x0 + x1) / 2, (y0 + y1) / 2};
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v + 0.0);
  return buf;
}

// A number as JSON writes it, a whole one without ".0".
std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return json(v).dump();
}

// Replaces the model's (offset (xyz …)) or adds one after its path.
void set_model_offset(kcore::SexprNode& model, const std::array<double, 3>& xyz) {
  const std::string text = "(offset " + kcore::xyz_sexpr(xyz) + ")";
  kcore::Result<kcore::SexprNode> node = kcore::parse_sexpr_snippet(text);
  if (!node) return;
  for (std::size_t i = 1; i < model.children.size(); ++i) {
    kcore::SexprNode& child = model.children[i];
    if (child.is_list() && kcore::sexpr_head_is(child, "offset")) {
      node->leading = child.leading;
      child = std::move(*node);
      return;
    }
  }
  kcore::sexpr_indent(*node, 2);
  model.children.insert(model.children.begin() + std::min<std::size_t>(2, model.children.size()), std::move(*node));
}

}  // namespace verbs_standard_bodies_file

nlohmann::json normalize_bodies_verb(const nlohmann::json& args) {
  using namespace verbs_standard_bodies_file;
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  if (!library) return error_reply("missing_arg", "libraryPath is required", kLibraryHint);
  const fs::path lib(*library);
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(lib, ec)) {
    for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec))
      if (kcore::lowercase_extension(it->path()) == "kicad_mod" && it->path().extension() == ".kicad_mod")
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
  } else if (fs::exists(lib, ec)) {
    files.push_back(lib);
  } else {
    return error_reply("file_not_found", kcore::to_forward_slashes(lib) + " does not exist", kLibraryHint);
  }
  const std::optional<std::string> only = string_arg(args, "footprintName");
  if (only) std::erase_if(files, [&](const fs::path& f) { return kcore::file_stem_string(f) != *only; });
  if (files.empty())
    return error_reply("footprint_not_found",
                       "no footprint " + only.value_or("*") + " in " + kcore::to_forward_slashes(lib),
                       "footprintName is the .kicad_mod's name.");
  double min_shift = 2;
  if (const json* m = kcore::arg_ptr(args, "minShiftMm"); m && m->is_number()) min_shift = std::max(0.0, m->get<double>());
  const bool dry_run = bool_arg(args, "dryRun");
  const ModelLookups lookups = model_lookups();

  // One cache for the call: every file of a library shares its folder.
  ModelCache cache(lookups, fs::is_directory(lib, ec) ? lib : (lib.has_parent_path() ? lib.parent_path() : fs::path(".")));
  json moved = json::array(), kept = json::array(), written = json::array();
  std::string shifts;
  for (const fs::path& file : files) {
    const std::string name = kcore::file_stem_string(file);
    const std::string shown = kcore::to_forward_slashes(file);
    std::string text;
    if (kplat::read_file(file, text)) continue;  // unreadable: passed over
    kcore::Result<json> record = kcore::read_footprint_file(text);
    if (!record)
      return error_reply("parse_failed", shown + ": " + record.error().message,
                         "kicad_lint_library says what is wrong with the file.");
    const std::optional<std::pair<double, double>> centre = pads_centre(*record);
    if (!centre) {
      kept.push_back({{"why", "the footprint has no pads to centre on"}, {"footprint", name}});
      continue;
    }
    const kcore::TokenDoc tokens = kcore::parse_token_tree_in_place(text);
    kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
    if (!tokens || !doc)
      return error_reply("parse_failed", shown + ": empty footprint text", "kicad_lint_library says what is wrong with the file.");
    const std::vector<kcore::ModelClause> models = kcore::read_model_clauses(tokens.root());
    std::vector<kcore::SexprNode*> model_nodes;
    for (kcore::SexprNode& child : doc->root.children)
      if (child.is_list() && kcore::sexpr_head_is(child, "model")) model_nodes.push_back(&child);
    bool changed = false;
    for (std::size_t i = 0; i < models.size() && i < model_nodes.size(); ++i) {
      const kcore::ModelClause& m = models[i];
      if (m.hidden) {
        kept.push_back({{"index", i}, {"path", m.path}, {"why", "hidden"}, {"footprint", name}});
        continue;
      }
      const std::variant<ModelBox, std::string>& found = cache.get(m.path);
      if (const auto* reason = std::get_if<std::string>(&found)) {
        kept.push_back({{"index", i}, {"path", m.path}, {"why", *reason}, {"footprint", name}});
        continue;
      }
      const kcore::Box3 b = kcore::model_body_box(std::get<ModelBox>(found).box, m);
      const double cx = (b.min[0] + b.max[0]) / 2, cy = (b.min[1] + b.max[1]) / 2;
      const double dx = centre->first - cx, dy = -centre->second - cy;
      const double shift = std::hypot(dx, dy);
      if (shift <= min_shift) {
        kept.push_back({{"index", i},
                        {"path", m.path},
                        {"why", "its body is " + fixed(shift, 3) + " mm from the pads' centre (within " +
                                    number_text(min_shift) + " mm)"},
                        {"footprint", name}});
        continue;
      }
      const std::array<double, 3> after = {r4(m.offset[0] + dx), r4(m.offset[1] + dy), m.offset[2]};
      set_model_offset(*model_nodes[i], after);
      changed = true;
      const double shift4 = r4(shift);
      moved.push_back({{"index", i},
                       {"path", m.path},
                       {"shiftMm", shift4},
                       {"offsetBefore", {m.offset[0], m.offset[1], m.offset[2]}},
                       {"offsetAfter", {after[0], after[1], after[2]}},
                       {"footprint", name}});
      shifts += (shifts.empty() ? "" : "; ") + name + ":" + std::to_string(i) + " " + json(shift4).dump() + " mm";
    }
    if (!changed || dry_run) continue;
    const std::string edited = kcore::sexpr_to_text(*doc);
    fs::path backup = file;
    backup.replace_extension(".kicad_mod.bak");
    kplat::ReplaceOptions options;
    options.backup = kplat::FileBackup{backup, std::string_view(text)};
    if (std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(file, edited, options))
      return error_reply("write_failed", shown + ": " + kcore::replace_failure_text(file, *failed),
                         "Check the library is writable; .bak files hold the previous content of any already written.");
    written.push_back(shown);
  }
  const std::size_t n_moved = moved.size();
  std::string output = std::to_string(n_moved) + " model(s) moved onto their pads in " + std::to_string(files.size()) +
                       " footprint(s)";
  if (dry_run) output += " (dry run: nothing written)";
  return {{"success", true},
          {"dryRun", dry_run},
          {"moved", std::move(moved)},
          {"kept", std::move(kept)},
          {"files", std::move(written)},
          {"data", {{"moved", n_moved}, {"shifts", shifts}}},
          {"output", output},
          {"_hint", "Boards already using these footprints take the change through kicad_update_footprints_from_library."}};
}

}  // namespace trelvo
