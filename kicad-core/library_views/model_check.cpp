#include "kicad-core/library_views/model_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/base/png_image.h"
#include "kicad-core/board_edit/board_build.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/models3d.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/library_views/library_views.h"
#include "kicad-platform/files.h"

namespace kcore {
namespace model_check_file {

namespace fs = std::filesystem;
using nlohmann::json;

using ViewerClass = ViewerModelToggle;
constexpr std::array<ViewerClass, 5> kViewerClasses = {{
    {"smd", "show_footprints_insert", "SMD models", true},
    {"throughHole", "show_footprints_normal", "through-hole models", true},
    {"virtual", "show_footprints_virtual", "virtual (other) models", true},
    {"notInPosFile", "show_footprints_not_in_posfile", "models not in the position file", true},
    {"dnp", "show_footprints_dnp", "models marked DNP", false},
}};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

std::string cut(std::string text, std::size_t most) {
  if (text.size() > most) text.resize(most);
  return text;
}

std::string shortest(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return json(v).dump();
}

json xyz_of(TokenTree clause, std::string_view name) {
  const TokenTree list = token_tree_find(clause, name);
  if (!list) return nullptr;
  const TokenTree xyz = token_tree_find(list, "xyz");
  if (!xyz || xyz.size() < 4) return nullptr;
  json out = json::array();
  for (std::size_t i = 1; i <= 3; ++i) {
    const std::optional<double> v = token_tree_number_at(xyz, i);
    if (!v) return nullptr;
    out.push_back(*v);
  }
  return out;
}

bool clause_hidden(TokenTree clause) {
  bool hidden = false;
  for (TokenTree item : clause.children()) {
    if (item.is_atom() && item.text() == "hide") hidden = true;
    else if (token_tree_has_head(item, "hide")) {
      const std::optional<std::string_view> arg = token_tree_atom_at(item, 1);
      const std::string v = arg ? ascii_lower(*arg) : "";
      hidden = v == "yes" || v == "true" || v == "1";
    }
  }
  return hidden;
}

bool absolute_text(const std::string& text) {
  if (fs::path(text).is_absolute() || text.starts_with("/")) return true;
  return text.size() >= 3 && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

// Sniffs at most the first 4 MiB: the format, topology counts, the end marker.
void analyse(json& check, const fs::path& file) {
  check["bytes"] = nullptr;
  check["format"] = nullptr;
  check["geometryHints"] = 0;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  std::string head;
  std::optional<std::string> failed = ec ? std::optional<std::string>(ec.message())
                                         : kplat::read_file_head(file, kModelSniffBytes, head);
  if (failed) {
    check["readError"] = cut(*failed, 120);
    return;
  }
  check["bytes"] = size;
  if (head.starts_with("ISO-10303-21")) {
    check["format"] = "step";
    check["geometryHints"] = occurrences(head, "MANIFOLD_SOLID_BREP") + occurrences(head, "CLOSED_SHELL") +
                             occurrences(head, "ADVANCED_FACE");
    const std::string_view tail = std::string_view(head).substr(head.size() > 4096 ? head.size() - 4096 : 0);
    check["terminated"] = tail.find("END-ISO-10303-21") != std::string_view::npos || head.size() < size;
  } else if (head.starts_with("#VRML")) {
    check["format"] = "vrml";
    check["geometryHints"] = occurrences(head, "IndexedFaceSet") + occurrences(head, "Shape");
  } else if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
             static_cast<unsigned char>(head[1]) == 0x8B && lowercase_extension(file) == "wrz") {
    check["format"] = "vrml-gzip";
    check["geometryHints"] = nullptr;
  } else {
    check["format"] = "unknown";
  }
}

json warning(std::string code, std::string hint) { return json{{"code", std::move(code)}, {"hint", std::move(hint)}}; }

json check_clause(TokenTree clause, const KicadUserPaths& paths, const std::optional<std::string>& project_dir) {
  const std::string reference(token_tree_atom_at(clause, 1).value_or(""));
  json check = {{"reference", reference},
                {"hidden", clause_hidden(clause)},
                {"offset", xyz_of(clause, "offset")},
                {"scale", xyz_of(clause, "scale")},
                {"rotate", xyz_of(clause, "rotate")},
                {"resolved", nullptr},
                {"exists", false}};
  json warnings = json::array();

  std::string text = reference;
  replace_all(text, "\\", "/");
  if (text.find("$(") != std::string::npos) {
    replace_all(text, "$(", "${");
    replace_all(text, ")", "}");
  }
  if (project_dir && text.find("${KIPRJMOD}") != std::string::npos) {
    std::string dir = *project_dir;
    replace_all(dir, "\\", "/");
    replace_all(text, "${KIPRJMOD}", dir);
  }
  // Only KiCad's own folders and kicad_common.json's variables: the process
  // environment is never read, so no value of it can reach a reply.
  std::vector<std::string> unresolved;
  if (text.find("${") != std::string::npos) {
    for (const auto& [name, dir] : stock_library_dirs(paths)) replace_all(text, "${" + name + "}", dir);
    for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
      const std::size_t close = text.find('}', at + 2);
      if (close == std::string::npos) break;
      unresolved.push_back(text.substr(at + 2, close - at - 2));
    }
  }
  if (!unresolved.empty()) {
    json w = warning("unresolved_variable",
                     "KiCad cannot expand this variable on this box (Preferences > Configure Paths, or KIPRJMOD "
                     "outside a project).");
    w["vars"] = unresolved;
    warnings.push_back(std::move(w));
  } else {
    const bool absolute = absolute_text(text);
    std::vector<std::string> candidates;
    std::vector<std::string> dirs;
    if (absolute) {
      candidates.push_back(text);
    } else {
      dirs = model_search_dirs(paths, project_dir);
      for (std::string dir : dirs) {
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        candidates.push_back(dir + "/" + text);
      }
      check["triedDirs"] = dirs;
    }
    std::error_code ec;
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const std::string& c) { return fs::is_regular_file(fs::path(c), ec); });
    if (found != candidates.end()) {
      check["resolved"] = *found;
      check["exists"] = true;
      analyse(check, fs::path(*found));
      if (check.contains("readError")) warnings.push_back(warning("unreadable", check["readError"]));
      else if (check["terminated"] == false)
        warnings.push_back(warning("unreadable",
                                   "The STEP file stops before its END-ISO-10303-21 line: it was cut short, and "
                                   "KiCad loads no body from it."));
      else if (check["format"] == "unknown")
        warnings.push_back(warning("not_step_or_vrml",
                                   "The file does not start like a STEP (ISO-10303-21) or VRML (#VRML) file; KiCad "
                                   "will draw nothing for it."));
      else if (check["geometryHints"] == 0)
        warnings.push_back(
            warning("empty_geometry", "The file parses as STEP/VRML but declares no solids or faces."));
    } else {
      // KiCad's STEP export takes a model of the same name with another
      // extension when the named one is missing; the viewer does not.
      for (const std::string& c : candidates)
        if (std::optional<fs::path> sibling = model_file_variants(c, fs::path())) {
          check["sibling"] = to_forward_slashes(*sibling);
          break;
        }
      if (absolute || dirs.empty())
        warnings.push_back(warning("file_missing", "No file at " + text + "."));
      else
        warnings.push_back(warning(
            "not_found_relative",
            "A bare relative model path is tried against the project directory and the 3D search paths, never next "
            "to the .kicad_mod. Use ${KICAD" +
                major_version(paths.version) +
                "_3DMODEL_DIR}/<lib>.3dshapes/<file>.step, a Configure Paths variable, or an absolute path."));
    }
  }
  if (check["scale"].is_array()) {
    bool odd = false;
    std::string factors;
    for (const json& f : check["scale"]) {
      const double v = f.get<double>();
      odd = odd || v == 0 || std::fabs(v) > 100;
      factors += (factors.empty() ? "" : ", ") + shortest(v);
    }
    if (odd)
      warnings.push_back(warning("implausible_scale",
                                 "scale [" + factors + "]: a zero or >100 factor makes the body invisible or huge."));
  }
  if (check["hidden"] == true)
    warnings.push_back(
        warning("hidden", "This model is marked hidden in the footprint; the viewer will not draw it."));
  check["warnings"] = std::move(warnings);
  return check;
}

TokenTree footprint_node(TokenTree root) {
  if (token_tree_has_head(root, "footprint")) return root;
  for (TokenTree c : root.children())
    if (token_tree_has_head(c, "footprint")) return c;
  return TokenTree();
}

bool has(const std::vector<std::string>& attrs, std::string_view a) {
  return std::find(attrs.begin(), attrs.end(), a) != attrs.end();
}

json model_summaries(const json& models) {
  json out = json::array();
  for (const json& m : models)
    out.push_back({{"reference", m["reference"]}, {"resolved", m["resolved"]}, {"exists", m["exists"]}});
  return out;
}

}  // namespace model_check_file

using namespace model_check_file;

json check_model_clauses(TokenTree footprint, const KicadUserPaths& paths,
                         const std::optional<std::string>& project_dir) {
  json out = json::array();
  for (TokenTree c : token_tree_children_named(footprint, "model")) out.push_back(check_clause(c, paths, project_dir));
  return out;
}

std::vector<std::string> footprint_attrs(TokenTree footprint) {
  std::vector<std::string> out;
  const TokenTree attr = token_tree_find(footprint, "attr");
  for (std::size_t i = 1; i < attr.size(); ++i)
    if (const std::optional<std::string_view> a = token_tree_atom_at(attr, i)) out.emplace_back(*a);
  return out;
}

bool no_model_expected(std::string_view library_id, const std::vector<std::string>& attrs) {
  const std::string id = ascii_lower(library_id);
  for (const char* word : {"testpoint", "fiducial", "mountinghole", "solderjumper", "jumper", "net-tie", "nettie",
                           "logo", "symbol", "marking", "hole_"})
    if (id.find(word) != std::string::npos) return true;
  if (has(attrs, "board_only")) return true;
  return has(attrs, "exclude_from_bom") && has(attrs, "exclude_from_pos_files");
}

json footprint_model_warnings(const json& models) {
  json out = json::array();
  for (const json& m : models)
    for (const json& w : m["warnings"]) {
      json copy = w;
      if (copy.is_object()) copy["model"] = m["reference"].is_string() ? m["reference"] : json(nullptr);
      out.push_back(std::move(copy));
    }
  return out;
}

std::span<const ViewerModelToggle> viewer_model_toggles() { return kViewerClasses; }

json viewer_model_flags(const KicadUserPaths& paths) {
  json settings;
  std::optional<fs::path> file;
  if (paths.configDir) {
    file = *paths.configDir / "3d_viewer.json";
    if (std::optional<std::string> text = kplat::read_file(*file))
      settings = kplat::outside_json_or_discarded(*text);
    if (settings.is_discarded()) settings = nullptr;
  }
  json flags = json::object();
  const json* render = settings.is_object() ? arg_ptr(settings, "render") : nullptr;
  for (const ViewerClass& c : kViewerClasses) {
    const json* v = render && render->is_object() ? arg_ptr(*render, c.field) : nullptr;
    flags[c.key] = v && v->is_boolean() ? v->get<bool>() : c.fallback;
  }
  return {{"settingsFile", file ? json(to_forward_slashes(*file)) : json(nullptr)},
          {"known", !settings.is_null()},
          {"flags", std::move(flags)}};
}

Result<json> check_footprint_file_models(const KicadUserPaths& paths, const std::string& library_id,
                                         const fs::path& file, const std::optional<std::string>& project_dir) {
  std::string text;
  if (std::optional<std::string> failed = kplat::read_file(file, text))
    return core_error("model_check_failed", to_forward_slashes(file) + ": " + *failed);
  const TokenDoc doc = parse_token_tree(std::string_view(text));
  if (!doc) return core_error("model_check_failed", "Empty S-expression");
  const TokenTree fp = footprint_node(doc.root());
  json models = fp ? check_model_clauses(fp, paths, project_dir) : json::array();
  const std::vector<std::string> attrs = fp ? footprint_attrs(fp) : std::vector<std::string>();
  json warnings = footprint_model_warnings(models);
  std::string note;
  if (!models.empty()) {
    std::size_t good = 0;
    for (const json& m : models) good += (m["exists"] == true && m["warnings"].empty()) ? 1 : 0;
    note = std::to_string(good) + " of " + std::to_string(models.size()) +
           " model reference(s) resolve to a readable STEP/VRML with geometry";
  } else if (no_model_expected(library_id, attrs)) {
    note = "no model reference, and none expected for this kind of footprint";
  } else {
    json w = warning("no_model_reference",
                     "The footprint carries no (model ...) clause, so the 3D viewer shows pads only.");
    w["model"] = nullptr;
    warnings.push_back(std::move(w));
    note = "no model reference";
  }
  const bool ok = warnings.empty();
  return json{{"footprint", library_id},
              {"file", to_forward_slashes(file)},
              {"attrs", attrs},
              {"models", std::move(models)},
              {"ok", ok},
              {"warnings", std::move(warnings)},
              {"renderVerified", false},
              {"note", note}};
}

Result<json> check_library_footprint_models(const KicadUserPaths& paths, const std::string& library,
                                            const std::string& footprint,
                                            const std::optional<std::string>& project_dir) {
  std::optional<fs::path> folder;
  std::error_code ec;
  if (paths.configDir) {
    if (std::optional<std::string> text = kplat::read_file(*paths.configDir / "fp-lib-table")) {
      const TokenDoc doc = parse_token_tree(std::string_view(*text));
      if (doc) {
        const std::vector<std::pair<std::string, std::string>> stock = stock_library_dirs(paths);
        for (TokenTree row : token_tree_children_named(doc.root(), "lib")) {
          if (ascii_lower(token_tree_opt_arg1(token_tree_find(row, "name")).value_or("")) != ascii_lower(library))
            continue;
          std::string uri(token_tree_opt_arg1(token_tree_find(row, "uri")).value_or(""));
          replace_all(uri, "\\", "/");
          if (uri.find("${KIPRJMOD}") != std::string::npos) continue;
          for (const auto& [name, dir] : stock) replace_all(uri, "${" + name + "}", dir);
          if (uri.find("${") != std::string::npos) continue;
          if (fs::is_directory(fs::path(uri), ec)) {
            folder = fs::path(uri);
            break;
          }
        }
      }
    }
  }
  if (!folder && paths.documentsDir) {
    for (fs::directory_iterator it(*paths.documentsDir / "footprints", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = path_to_utf8(it->path().filename());
      if (name.size() > 6 && name.ends_with(".pretty") &&
          ascii_lower(name.substr(0, name.size() - 7)) == ascii_lower(library) && it->is_directory(ec)) {
        folder = it->path();
        break;
      }
    }
  }
  if (!folder)
    return core_error("library_not_found",
                      "No library named '" + library + "' in the fp-lib-table or user footprints dir");
  const fs::path file = *folder / (footprint + ".kicad_mod");
  if (!fs::is_regular_file(file, ec))
    return core_error("footprint_not_found", to_forward_slashes(file) + " does not exist");
  Result<json> report = check_footprint_file_models(paths, library + ":" + footprint, file, project_dir);
  if (!report) return core_error("model_check_failed", cut(report.error().message, 200));
  return report;
}

Result<json> check_board_models(const KicadUserPaths& paths, const std::string& board, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(board), ec)) return core_error("board_not_found", board + " does not exist");
  std::string text;
  if (std::optional<std::string> failed = kplat::read_file(fs::path(board), text))
    return core_error("model_check_failed", cut(*failed, 200));
  const TokenDoc doc = parse_token_tree(std::string_view(text));
  if (!doc) return core_error("model_check_failed", "Empty S-expression");
  if (board_list_never_closes(doc)) return core_error("board_unparsable", std::string(kBoardNeverCloses));
  const fs::path board_path(board);
  const std::string project_dir = board_path.has_parent_path() ? to_forward_slashes(board_path.parent_path()) : "";

  json bindings = json::array(), summaries = json::array();
  std::size_t footprints = 0, with_model = 0, none_expected = 0, missing = 0, unresolved = 0, warning_total = 0;
  std::map<std::string, std::size_t> classes;
  for (TokenTree fp : token_tree_children_named(doc.root(), "footprint")) {
    ++footprints;
    const std::string lib_id(token_tree_atom_at(fp, 1).value_or("?"));
    const std::string reference(footprint_field_text(fp, "Reference").value_or(""));
    const std::optional<std::string> uuid = token_tree_uuid(fp);
    const std::optional<std::string_view> layer = token_tree_opt_arg1(token_tree_find(fp, "layer"));
    const std::vector<std::string> attrs = footprint_attrs(fp);
    json models = check_model_clauses(fp, paths, project_dir);
    json warnings = footprint_model_warnings(models);
    const bool expected_none = models.empty() && no_model_expected(lib_id, attrs);
    bindings.push_back({{"itemId", uuid ? json(std::string(*uuid)) : json(nullptr)},
                        {"reference", reference},
                        {"footprint", lib_id},
                        {"layer", layer ? json(std::string(*layer)) : json(nullptr)},
                        {"models", models},
                        {"noModelExpected", expected_none}});
    if (!models.empty()) {
      ++with_model;
      ++classes[has(attrs, "smd") ? "smd" : has(attrs, "through_hole") ? "throughHole" : "virtual"];
      if (has(attrs, "exclude_from_pos_files")) ++classes["notInPosFile"];
      if (has(attrs, "dnp")) ++classes["dnp"];
    } else if (expected_none) {
      ++none_expected;
    } else {
      warnings.push_back({{"code", "no_model_reference"}, {"model", nullptr}, {"hint", "no (model ...) clause"}});
      ++missing;
    }
    bool unresolved_here = false;
    for (const json& w : warnings) {
      const std::string code = w.is_object() ? json_str_or_empty(arg_ptr(w, "code")) : "";
      unresolved_here = unresolved_here || code == "unresolved_variable" || code == "not_found_relative" ||
                        code == "file_missing";
    }
    unresolved += unresolved_here ? 1 : 0;
    warning_total += warnings.size();
    if (!warnings.empty() && summaries.size() < limit)
      summaries.push_back({{"reference", reference},
                           {"footprint", lib_id},
                           {"warnings", warnings},
                           {"models", model_summaries(models)}});
  }
  json viewer = viewer_model_flags(paths);
  std::vector<std::string> pieces;
  json by_class = json::object();
  for (const ViewerClass& c : kViewerClasses) {
    const auto it = classes.find(c.key);
    if (it == classes.end()) continue;
    by_class[c.key] = it->second;
    if (it->second > 0 && viewer["flags"][c.key] == false)
      pieces.push_back(std::string(c.label) + " are hidden and the board has " + std::to_string(it->second) +
                       " such footprint(s)");
  }
  json hint = nullptr;
  if (!pieces.empty()) {
    std::string joined;
    for (const std::string& p : pieces) joined += (joined.empty() ? "" : "; ") + p;
    hint = "The 3D viewer settings hide bodies that exist: " + joined +
           ". They will not render in the viewer or in kicad-cli pcb render even though the model files resolve.";
  }
  return json{{"board", to_forward_slashes(board_path)},
              {"projectDir", project_dir},
              {"searchDirs", model_search_dirs(paths, project_dir)},
              {"counts",
               {{"footprints", footprints},
                {"withModel", with_model},
                {"noModelExpected", none_expected},
                {"missingModel", missing},
                {"unresolvedModel", unresolved},
                {"warnings", warning_total}}},
              {"footprintsWithWarnings", std::move(summaries)},
              {"modelBindings", std::move(bindings)},
              {"viewer", std::move(viewer)},
              {"footprintsWithModelByViewerClass", std::move(by_class)},
              {"_viewerHint", std::move(hint)},
              {"bindingsComplete", true},
              {"evidenceSource", "saved-board-file"},
              {"unsavedEditorStateIncluded", false},
              {"ok", warning_total == 0},
              {"renderVerified", false}};
}

double library_3d_zoom(double span, double rise) {
  const double z = std::clamp(span / (span + rise), 0.3, 0.9);
  return std::round(z * 100) / 100;
}

Result<json> library_3d_view(const ViewRun& run, const std::string& safe, const FootprintSource& fp,
                             const KicadUserPaths& paths) {
  const auto fail = [](std::string text) { return core_error("view_failed", std::move(text)); };
  Result<json> report = check_footprint_file_models(paths, fp.label, fp.file, std::nullopt);
  if (!report) return fail(report.error().message);
  const json models = (*report)["models"].is_array() ? (*report)["models"] : json::array();
  if (models.empty()) return fail(fp.label + " has no 3D body: attach a model to the footprint first");
  if (std::none_of(models.begin(), models.end(), [](const json& m) { return m["exists"] == true; })) {
    std::string named;
    for (const json& m : models) {
      const json& which = m["resolved"].is_string() ? m["resolved"] : m["reference"];
      if (which.is_string()) named += (named.empty() ? "" : ", ") + which.get<std::string>();
    }
    return fail("the model file does not resolve: " + named);
  }

  // The union of the visible bodies that can be measured, in the model's frame.
  std::optional<Box3> body;
  const TokenDoc doc = parse_token_tree(std::string_view(fp.text));
  if (doc) {
    const TokenTree node = footprint_node(doc.root());
    const std::vector<ModelClause> clauses = node ? read_model_clauses(node) : std::vector<ModelClause>();
    for (std::size_t i = 0; i < std::min(clauses.size(), models.size()); ++i) {
      if (!models[i]["resolved"].is_string() || clauses[i].hidden) continue;
      Result<Box3> box = step_body_box(fs::path(models[i]["resolved"].get<std::string>()));
      if (!box) continue;
      const Box3 moved = model_body_box(*box, clauses[i]);
      if (!body) {
        body = moved;
        continue;
      }
      for (int a = 0; a < 3; ++a) {
        if (!std::isnan(moved.min[a])) body->min[a] = std::min(body->min[a], moved.min[a]);
        if (!std::isnan(moved.max[a])) body->max[a] = std::max(body->max[a], moved.max[a]);
      }
    }
  }

  Result<json> record = read_footprint_file(fp.text);
  if (!record) return fail(record.error().message);
  double ext[4] = {-1, -1, 1, 1};
  if (const json* court = arg_ptr(*record, "courtyard"); court && court->is_object()) {
    const json* mn = arg_ptr(*court, "min");
    const json* mx = arg_ptr(*court, "max");
    const auto at = [](const json* v, std::size_t i, double d) {
      return v && v->is_array() && v->size() > i && (*v)[i].is_number() ? (*v)[i].get<double>() : d;
    };
    ext[0] = at(mn, 0, -1), ext[1] = at(mn, 1, -1), ext[2] = at(mx, 0, 1), ext[3] = at(mx, 1, 1);
  }
  if (const json* pads = arg_ptr(*record, "pads"); pads && pads->is_array())
    for (const json& pad : *pads) {
      const json* at = arg_ptr(pad, "at");
      const double x = at && at->is_array() && at->size() > 0 && (*at)[0].is_number() ? (*at)[0].get<double>() : 0;
      const double y = at && at->is_array() && at->size() > 1 && (*at)[1].is_number() ? (*at)[1].get<double>() : 0;
      double big = 0;
      if (const json* size = arg_ptr(pad, "size"); size && size->is_array())
        for (const json& s : *size)
          if (s.is_number()) big = std::max(big, s.get<double>());
      const double half = 0.5 * big;
      ext[0] = std::min(ext[0], x - half), ext[2] = std::max(ext[2], x + half);
      ext[1] = std::min(ext[1], y - half), ext[3] = std::max(ext[3], y + half);
    }
  double rise = 0;
  if (body) {
    ext[0] = std::min(ext[0], body->min[0]), ext[2] = std::max(ext[2], body->max[0]);
    // The model's y points up, the board's down.
    ext[1] = std::min(ext[1], -body->max[1]), ext[3] = std::max(ext[3], -body->min[1]);
    rise = 0.9 * (body->max[2] - std::min(body->min[2], 0.0));
  }
  const double w = ext[2] - ext[0], h = ext[3] - ext[1];
  const double span = std::max(w, h) + 2;

  Result<std::string> blank = blank_board_template(std::nullopt, 2);
  if (!blank) return fail(blank.error().message);
  const OutlineSpec outline = outline_spec(BuildRect{ext[0] - 1, ext[1] - 1, ext[2] + 1, ext[3] + 1, 0});
  PartSpec part{.ref = "U1", .libId = fp.label, .footprintText = fp.text};
  Result<BuiltBoard> built = build_board_from_parts(*blank, outline.segments, {part}, {});
  if (!built) return fail(built.error().message);

  const fs::path dir = run.scratch / ("3d-" + safe);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path board = dir / "view.kicad_pcb";
  if (std::optional<std::string> failed = write_file_atomic(board, built->text))
    return fail(to_forward_slashes(board) + ": " + *failed);
  // The render goes to the scratch folder first and replaces the picture
  // only when it succeeded: a failed render reports no picture, and nothing
  // in the caller's folder is deleted.
  const fs::path png = run.outputDir / (safe + "-3d.png");
  const fs::path drawn = dir / "view.png";
  const double zoom = library_3d_zoom(span, rise);
  const std::uint32_t height = run.width * 3 / 4;
  const CliRun cli = run_kicad_cli(
      run.cli,
      {"pcb", "render", "--side", "top", "--rotate", "-45,0,45", "--quality", "basic", "--background", "opaque",
       "--zoom", shortest(zoom), "--width", std::to_string(run.width), "--height", std::to_string(height), "--output",
       to_forward_slashes(drawn), to_forward_slashes(board)},
      std::chrono::seconds(240));
  if (cli.exitCode != 0 || !fs::is_regular_file(drawn, ec))
    return fail("kicad-cli pcb render failed (rc " + std::to_string(cli.exitCode) + "): " + trim_ws(cli.stderr_text));
  // kicad-cli 10 draws a little smaller than asked: the picture is centred
  // on a canvas of the asked size.
  if (const auto size = png_size(drawn); size && (size->first != run.width || size->second != height))
    if (std::optional<std::string> failed = fit_png(drawn, run.width, height)) return fail(*failed);
  std::string bytes;
  if (std::optional<std::string> failed = kplat::read_file(drawn, bytes)) return fail(*failed);
  if (std::optional<std::string> failed = write_file_atomic(png, bytes)) return fail(to_forward_slashes(png) + ": " + *failed);
  json height_mm = nullptr;
  if (body) height_mm = std::round(body->max[2] * 100) / 100;
  return json{{"path", to_forward_slashes(png)},
              {"footprint", fp.label},
              {"models", models.size()},
              {"bodyHeightMm", height_mm}};
}

}  // namespace kcore
