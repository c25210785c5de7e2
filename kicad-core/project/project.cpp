#include "kicad-core/project/project.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/files.h"
#include "kicad-platform/time_stamps.h"

namespace kcore {
namespace project_file_local {

namespace fs = std::filesystem;
using nlohmann::json;

// The refusal, its cause told to the caller that asked for it.
CoreError refuse(ProjectCause* cause, std::string code, std::string message, ProjectCause why) {
  if (cause) *cause = why;
  return core_error(std::move(code), std::move(message));
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The folder's entries, sorted by path; empty when it cannot be listed.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

std::string utc_iso_time(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  // Before 1970 is written as 1970-01-01T00:00:00Z.
  if (sys.time_since_epoch().count() < 0) sys = {};
  return kplat::utc_iso_timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

}  // namespace project_file_local

using namespace project_file_local;

// ---- the project frame ----

std::vector<fs::path> project_files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& e : listing(folder))
    if (e.path().extension() == ".kicad_pro") found.push_back(e.path());
  return found;
}

Result<std::filesystem::path> resolve_project(const std::string& path_text, ProjectCause* cause) {
  const fs::path path(path_text);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    const std::vector<fs::path> found = project_files_in(path);
    if (found.empty())
      return refuse(cause, "project_not_found", "no .kicad_pro in " + to_forward_slashes(path),
                    ProjectCause::NoProjectInFolder);
    if (found.size() > 1)
      return refuse(cause, "ambiguous_project", std::to_string(found.size()) + " projects in " + to_forward_slashes(path),
                    ProjectCause::SeveralProjects);
    return found.front();
  }
  fs::path candidate = path;
  if (lowercase_extension(path) != "kicad_pro") candidate.replace_extension(".kicad_pro");
  if (!is_regular(candidate))
    return refuse(cause, "project_not_found", "project file not found: " + to_forward_slashes(candidate),
                  ProjectCause::NoProjectFile);
  return candidate;
}

bool valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 32 || c == 127) return false;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

std::vector<std::string> list_lock_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : listing(folder)) {
    const std::string name = file_name_string(e.path());
    if (name.starts_with("~") && name.ends_with(".lck")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- new project files ----

std::string build_project_settings(const std::string& name, const std::string& root_uuid,
                                   const std::map<std::string, std::string>& text_variables) {
  json vars = json::object();
  for (const auto& [k, v] : text_variables) vars[k] = v;
  const json default_class = builtin_netclass();
  json last_paths = json::object();
  for (const char* k : {"gencad", "idf", "netlist", "plot", "pos_files", "specctra_dsn", "step", "svg", "vrml"})
    last_paths[k] = "";
  const json project = {
      {"board",
       {{"design_settings",
         {{"defaults", json::object()},
          {"rules", json::object()},
          {"track_widths", json::array()},
          {"via_dimensions", json::array()}}}}},
      {"meta", {{"filename", name + ".kicad_pro"}, {"version", 3}}},
      {"net_settings",
       {{"classes", json::array({default_class})},
        {"meta", {{"version", 5}}},
        {"net_colors", nullptr},
        {"netclass_assignments", nullptr},
        {"netclass_patterns", json::array()}}},
      {"pcbnew", {{"last_paths", last_paths}, {"page_layout_descr_file", ""}}},
      {"schematic",
       {{"legacy_lib_dir", ""},
        {"legacy_lib_list", json::array()},
        {"top_level_sheets",
         json::array({{{"filename", name + ".kicad_sch"}, {"name", name}, {"uuid", root_uuid}}})}}},
      {"sheets", json::array({json::array({root_uuid, "Root"})})},
      {"text_variables", vars}};
  return project_json_text(project);
}

std::string blank_schematic_text(const std::string& root_uuid, const std::optional<std::string>& title) {
  return blank_sheet_text(SheetFileFormat{}, root_uuid, title);
}

Result<ProjectCreated> create_project(const ProjectCreateRequest& request, ProjectCause* cause) {
  if (!valid_project_name(request.name))
    return refuse(cause, "bad_arg", "not a usable project name: " + request.name, ProjectCause::BadProjectName);
  const fs::path dir = fs::path(request.parentDir) / request.name;
  const std::string dir_text = to_forward_slashes(dir);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    std::vector<std::string> held;
    for (const fs::directory_entry& e : listing(dir)) {
      const std::string n = file_name_string(e.path());
      // A same-named schematic or board would be written over: refuse it like a project.
      if (n.ends_with(".kicad_pro") || n == request.name + ".kicad_sch" || n == request.name + ".kicad_pcb")
        held.push_back(n);
    }
    std::sort(held.begin(), held.end());
    if (!held.empty()) {
      std::string names;
      for (const std::string& n : held) names += (names.empty() ? "" : ", ") + n;
      return refuse(cause, "project_exists", dir_text + " already holds " + names, ProjectCause::ProjectExists);
    }
  }
  ProjectCreated out;
  out.textVariables = request.textVariables;
  if (request.fabRules) out.textVariables["FAB_RULES"] = *request.fabRules;
  out.rootSheetUuid = new_uuid();
  out.layers = request.layers;
  out.projectDir = dir_text;
  const std::string schematic = blank_schematic_text(out.rootSheetUuid, request.title);
  const int layers = static_cast<int>(std::min<std::uint64_t>(request.layers, 1u << 30));
  Result<std::string> board = blank_board_template(request.title, layers);
  if (!board) return refuse(cause, "bad_arg", board.error().message, ProjectCause::BadLayers);
  const std::string project = build_project_settings(request.name, out.rootSheetUuid, out.textVariables);

  if (Result<SexprDoc> doc = parse_sexpr_file(schematic); !doc)
    return refuse(cause, "internal", "generated schematic does not parse: " + doc.error().message,
                  ProjectCause::GeneratedBroken);
  Result<Pcb> pcb = parse_pcb(*board, "new");
  if (!pcb) return refuse(cause, "internal", "generated board does not parse: " + pcb.error().message,
                          ProjectCause::GeneratedBroken);
  if (copper_layer_names(pcb->layers).size() != request.layers)
    return refuse(cause, "internal", "generated board has the wrong copper count", ProjectCause::GeneratedBroken);
  try {
    const json checked = json::parse(project);
  } catch (const std::exception& e) {
    return refuse(cause, "internal", std::string("generated project is not JSON: ") + e.what(),
                  ProjectCause::GeneratedBroken);
  }
  const std::pair<std::string, const std::string*> files[] = {
      {request.name + ".kicad_pro", &project},
      {request.name + ".kicad_sch", &schematic},
      {request.name + ".kicad_pcb", &*board},
  };
  for (const auto& [name, text] : files) out.files.push_back(to_forward_slashes(dir / name));
  // A title KiCad cannot read back is refused in a dry run too.
  for (const auto& [name, text] : files)
    if (std::optional<KicadFileKind> kind = kicad_file_kind(name))
      if (std::optional<CoreError> refused = kicad_text_refusal(*text, *kind)) return *refused;
  if (request.dryRun) return out;
  fs::create_directories(dir, ec);
  if (ec) return refuse(cause, "write_failed", "cannot create " + dir_text + ": " + ec.message(),
                        ProjectCause::FolderNotMade);
  for (const auto& [name, text] : files)
    if (std::optional<std::string> why = write_file_atomic(dir / name, *text))
      return refuse(cause, "write_failed", *why, ProjectCause::FileNotWritten);
  return out;
}

// ---- reading ----

namespace project_file_local {

json board_facts(const fs::path& board_path) {
  const std::string shown = to_forward_slashes(board_path);
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(board_path, text))
    return {{"file", shown}, {"error", "cannot read " + shown + ": " + *why}};
  Result<Pcb> pcb = parse_pcb(text, path_to_utf8(board_path));
  if (!pcb) return {{"file", shown}, {"error", pcb.error().message}};
  std::size_t named_nets = 0;
  for (const PcbNet& n : pcb->nets)
    if (!n.name.empty()) ++named_nets;
  json size = nullptr;
  if (pcb->outline) size = {{"widthMm", pcb->outline->width}, {"heightMm", pcb->outline->height}};
  return {{"file", shown},
          {"copperLayers", copper_layer_names(pcb->layers)},
          {"footprints", pcb->footprints.size()},
          {"nets", named_nets},
          {"tracks", pcb->segments.size()},
          {"vias", pcb->vias.size()},
          {"zones", pcb->zones.size()},
          {"size", std::move(size)},
          {"version", pcb->version ? json(*pcb->version) : json()}};
}

json sheet_tree(const fs::path& folder, const std::string& root_file) {
  struct Pending {
    std::string name, file;
    std::size_t depth;
  };
  json sheets = json::array();
  std::vector<Pending> stack{{"Root", root_file, 0}};
  std::set<std::string> seen;
  while (!stack.empty()) {
    Pending e = std::move(stack.back());
    stack.pop_back();
    const fs::path path = folder / e.file;
    const bool exists = is_regular(path);
    sheets.push_back({{"name", e.name}, {"file", e.file}, {"depth", e.depth}, {"exists", exists}});
    if (!exists || !seen.insert(e.file).second || e.depth > 32) continue;
    std::string text;
    if (kplat::read_file(path, text)) continue;
    Result<SexprDoc> doc = parse_sexpr_file(text);
    if (!doc) continue;
    std::vector<Pending> children;
    for (const SexprNode& c : sexpr_children(doc->root)) {
      if (!sexpr_head_is(c, "sheet")) continue;
      const SheetRecord r = read_sheet_node(c);
      if (!r.file.empty()) children.push_back({r.name, r.file, e.depth + 1});
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return sheets;
}

}  // namespace project_file_local

Result<nlohmann::json> project_info(const std::filesystem::path& project_file, ProjectCause* cause) {
  const fs::path folder = folder_of(project_file);
  const std::string name = file_stem_string(project_file);
  const std::string shown = to_forward_slashes(project_file);
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(project_file, text))
    return refuse(cause, "read_failed", "cannot read " + shown + ": " + *why, ProjectCause::ProjectUnreadable);
  std::variant<json, std::string> read = kplat::read_outside_json(text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return refuse(cause, "bad_project", shown + " is not JSON: " + *why, ProjectCause::InfoNotJson);
  const json project = std::move(std::get<json>(read));
  std::vector<fs::directory_entry> entries = listing(folder);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return file_name_string(a.path()) < file_name_string(b.path());
  });
  json files = json::array();
  std::optional<fs::file_time_type> latest;
  for (const fs::directory_entry& e : entries) {
    const std::string n = file_name_string(e.path());
    if (!ends_with_any(n, {".kicad_pro", ".kicad_sch", ".kicad_pcb", ".kicad_prl", ".kicad_dru", ".kicad_sym",
                           ".pretty", ".kicad_jobset"}) &&
        n != "sym-lib-table" && n != "fp-lib-table")
      continue;
    std::error_code ec;
    const bool dir = e.is_directory(ec);
    json bytes = nullptr, modified = nullptr;
    if (!dir) {
      const std::uintmax_t size = e.file_size(ec);
      if (!ec) bytes = size;
    }
    ec.clear();
    const fs::file_time_type t = e.last_write_time(ec);
    if (!ec) {
      modified = utc_iso_time(t);
      if (!latest || t > *latest) latest = t;
    }
    files.push_back({{"name", n}, {"path", to_forward_slashes(e.path())}, {"bytes", bytes}, {"dir", dir},
                     {"modified", modified}});
  }
  std::string root = name + ".kicad_sch";
  if (const json* f = arg_ptr(project, "schematic"); f && f->is_object())
    if (const json* tops = arg_ptr(*f, "top_level_sheets"); tops && tops->is_array() && !tops->empty())
      if (const json* fname = arg_ptr((*tops)[0], "filename"); fname && fname->is_string()) root = fname->get<std::string>();
  const fs::path board_path = folder / (name + ".kicad_pcb");
  json net_classes = json::array();
  std::size_t patterns = 0;
  if (const json* ns = arg_ptr(project, "net_settings"); ns && ns->is_object()) {
    if (const json* classes = arg_ptr(*ns, "classes"); classes && classes->is_array())
      for (const json& c : *classes) {
        auto field = [&](const char* key) { return c.is_object() && c.contains(key) ? c.at(key) : json(); };
        net_classes.push_back({{"name", field("name")},
                               {"clearance", field("clearance")},
                               {"trackWidth", field("track_width")},
                               {"viaDiameter", field("via_diameter")},
                               {"viaDrill", field("via_drill")}});
      }
    if (const json* p = arg_ptr(*ns, "netclass_patterns"); p && p->is_array()) patterns = p->size();
  }
  const json* vars = project.is_object() ? arg_ptr(project, "text_variables") : nullptr;
  return json{{"name", name},
              {"projectFile", shown},
              {"projectDir", to_forward_slashes(folder)},
              {"files", std::move(files)},
              {"rootSchematic", root},
              {"sheets", sheet_tree(folder, root)},
              {"board", is_regular(board_path) ? board_facts(board_path) : json()},
              {"textVariables", vars ? *vars : json::object()},
              {"netClasses", std::move(net_classes)},
              {"netClassPatterns", patterns},
              {"lastModified", latest ? json(utc_iso_time(*latest)) : json()},
              {"locks", list_lock_files(folder)}};
}

// ---- renaming ----

nlohmann::json rename_plan_json(const RenamePlan& plan) {
  json writes = json::array(), removes = json::array(), moves = json::array();
  for (const auto& [p, t] : plan.writes) writes.push_back(to_forward_slashes(p));
  for (const fs::path& p : plan.removes) removes.push_back(to_forward_slashes(p));
  for (const auto& [from, to] : plan.moves) moves.push_back({{"from", to_forward_slashes(from)}, {"to", to_forward_slashes(to)}});
  return {{"writes", writes}, {"removes", removes}, {"moves", moves}, {"changes", plan.changes}};
}

std::vector<std::string> project_window_titles(const std::vector<WindowTitle>& windows, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  std::vector<std::string> out;
  for (const WindowTitle& w : windows) {
    const std::string image = ascii_lower(w.image);
    if (!image.starts_with("kicad") && !image.starts_with("eeschema") && !image.starts_with("pcbnew")) continue;
    std::string title = ascii_lower(w.title);
    // The em dash (U+2014) splits like the ASCII separators.
    for (std::size_t p; (p = title.find("\xE2\x80\x94")) != std::string::npos;) title.replace(p, 3, " ");
    bool match = false;
    std::string piece;
    auto check = [&] {
      std::string_view p = piece;
      for (std::string_view ext : {".kicad_pro", ".kicad_sch", ".kicad_pcb"})
        if (p.ends_with(ext) && p != wanted) p.remove_suffix(ext.size());
      if (!piece.empty() && (piece == wanted || p == wanted)) match = true;
      piece.clear();
    };
    for (char c : title) {
      if (std::string_view(" -/[\\]").find(c) != std::string_view::npos) check();
      else piece += c;
    }
    check();
    if (match) out.push_back(w.title);
  }
  return out;
}

namespace project_file_local {

// Every (project "old") at any depth gets the new name.
std::size_t rename_project_in_instances(SexprNode& node, const std::string& old_name, const std::string& new_name) {
  if (!node.is_list()) return 0;
  std::size_t n = 0;
  if (sexpr_head_is(node, "project") && sexpr_arg(node, 0) == std::optional<std::string>(old_name)) {
    sexpr_set_child(node, 0, sexpr_quoted(new_name));
    ++n;
  }
  for (SexprNode& c : node.children) n += rename_project_in_instances(c, old_name, new_name);
  return n;
}

// The schematics the rename looks at: every .kicad_sch of the folder, then
// the files of the sheet tree below the root that live elsewhere.
std::vector<fs::path> rename_schematics(const fs::path& folder, const fs::path& root) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : listing(folder))
    if (e.path().extension() == ".kicad_sch") out.push_back(e.path());
  std::vector<fs::path> stack{root};
  std::set<std::string> seen;
  for (const fs::path& p : out) seen.insert(lowercase_slash_path(fs::weakly_canonical(p)));
  std::size_t guard = 0;
  while (!stack.empty() && ++guard < 4096) {
    const fs::path file = stack.back();
    stack.pop_back();
    std::string text;
    if (kplat::read_file(file, text)) continue;
    Result<SexprDoc> doc = parse_sexpr_file(text);
    if (!doc) continue;
    for (const SexprNode& c : sexpr_children(doc->root)) {
      if (!sexpr_head_is(c, "sheet")) continue;
      const SheetRecord r = read_sheet_node(c);
      if (r.file.empty()) continue;
      const fs::path child = resolve_sheet_file(file, r.file);
      if (!is_regular(child)) continue;
      if (!seen.insert(lowercase_slash_path(fs::weakly_canonical(child))).second) continue;
      out.push_back(child);
      stack.push_back(child);
    }
  }
  return out;
}

Status check_planned_write(const fs::path& path, const std::string& text, ProjectCause* cause) {
  const std::string ext = lowercase_extension(path);
  bool ok = true;
  if (ext == "kicad_pro") {
    ok = json::accept(text);
  } else if (ext == "kicad_sch" || ext == "kicad_pcb") {
    ok = static_cast<bool>(parse_sexpr_file(text));
  }
  if (ok) return ok_status();
  return refuse(cause, "internal", "rewritten " + to_forward_slashes(path) + " does not parse",
                ProjectCause::RewriteBroken);
}

}  // namespace project_file_local

Result<RenameOutcome> rename_project(const std::filesystem::path& project_file, const std::string& new_name,
                                     bool dry_run, const std::vector<WindowTitle>& windows, ProjectCause* cause) {
  RenameOutcome out;
  const fs::path folder = folder_of(project_file);
  const std::string old_name = file_stem_string(project_file);
  // One rename of a project at a time, from the plan to the last move; the
  // project is looked for again under the lock, so a rename that waited on
  // another finds it gone instead of copying it a second time.
  const PathLock hold = lock_path(folder);
  if (!is_regular(project_file))
    return refuse(cause, "project_not_found",
                   to_forward_slashes(project_file) + " no longer exists: another call renamed or removed it", ProjectCause::ProjectGone);
  out.oldName = old_name;
  out.locks = list_lock_files(folder);
  out.windows = project_window_titles(windows, old_name);
  if (!valid_project_name(new_name))
    return refuse(cause, "bad_arg", "not a usable project name: " + new_name, ProjectCause::BadNewName);
  if (new_name == old_name) return refuse(cause, "bad_arg", "the new name is the current name", ProjectCause::SameName);
  auto old_named = [&](std::string_view ext) { return folder / (old_name + std::string(ext)); };
  auto new_named = [&](std::string_view ext) { return folder / (new_name + std::string(ext)); };
  for (std::string_view ext : {".kicad_pro", ".kicad_sch", ".kicad_pcb", ".kicad_prl", ".kicad_dru"})
    if (is_regular(old_named(ext)) && exists_any(new_named(ext)))
      return refuse(cause, "target_exists", to_forward_slashes(new_named(ext)) + " already exists",
                    ProjectCause::TargetExists);
  RenamePlan& plan = out.plan;

  // Project file.
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(project_file, text)) return refuse(cause, "read_failed", *why,
                                                                                           ProjectCause::ProjectUnreadable);
  std::variant<json, std::string> read = kplat::read_outside_json(text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return refuse(cause, "bad_project", "not JSON: " + *why, ProjectCause::RenameNotJson);
  json project = std::move(std::get<json>(read));
  if (!project.is_object() || (project.contains("meta") && !project["meta"].is_object()))
    return refuse(cause, "bad_project", "not JSON: the project file holds no settings object",
                  ProjectCause::RenameNotJson);
  project["meta"]["filename"] = new_name + ".kicad_pro";
  if (json* sch = project.contains("schematic") ? &project["schematic"] : nullptr; sch && sch->is_object())
    if (json* tops = sch->contains("top_level_sheets") ? &(*sch)["top_level_sheets"] : nullptr; tops && tops->is_array())
      for (json& t : *tops) {
        if (!t.is_object() || t.value("filename", json()) != json(old_name + ".kicad_sch")) continue;
        t["filename"] = new_name + ".kicad_sch";
        if (t.value("name", json()) == json(old_name)) t["name"] = new_name;
      }
  plan.writes.emplace_back(new_named(".kicad_pro"), project_json_text(project));
  plan.removes.push_back(project_file);
  plan.changes.push_back("project meta.filename and the top-level sheet entry");

  // Local settings: a file that is no JSON goes over unchanged; one that
  // cannot be read is moved, never replaced by an empty file.
  if (is_regular(old_named(".kicad_prl"))) {
    std::string prl;
    if (kplat::read_file(old_named(".kicad_prl"), prl)) {
      plan.moves.emplace_back(old_named(".kicad_prl"), new_named(".kicad_prl"));
    } else {
      std::string body = prl;
      json settings = kplat::outside_json_or_discarded(prl);
      if (settings.is_object() && settings.contains("meta") && settings["meta"].is_object())
        settings["meta"]["filename"] = new_name + ".kicad_prl";
      if (settings.is_object() && (!settings.contains("meta") || settings["meta"].is_object()))
        body = project_json_text(settings);
      plan.writes.emplace_back(new_named(".kicad_prl"), body);
      plan.removes.push_back(old_named(".kicad_prl"));
    }
  }

  // Schematics: the folder's and the sheet tree's.
  for (const fs::path& sch : rename_schematics(folder, old_named(".kicad_sch"))) {
    std::string s;
    if (std::optional<std::string> why = kplat::read_file(sch, s)) return refuse(cause, "read_failed", *why,
                                                                                 ProjectCause::FileUnreadable);
    Result<SexprDoc> doc = parse_sexpr_file(s);
    if (!doc)
      return refuse(cause, "bad_schematic", to_forward_slashes(sch) + ": " + doc.error().message,
                    ProjectCause::BrokenSchematic);
    const std::size_t n = rename_project_in_instances(doc->root, old_name, new_name);
    const bool is_root = folder_of(sch) == folder && file_stem_string(sch) == old_name && sch.extension() == ".kicad_sch";
    if (is_root) {
      plan.writes.emplace_back(new_named(".kicad_sch"), sexpr_to_text(*doc));
      plan.removes.push_back(sch);
      plan.changes.push_back("root schematic renamed, " + std::to_string(n) + " instance header(s) updated");
    } else if (n > 0) {
      plan.writes.emplace_back(sch, sexpr_to_text(*doc));
      plan.changes.push_back(file_name_string(sch) + ": " + std::to_string(n) + " instance header(s) updated");
    }
  }

  // Board.
  if (is_regular(old_named(".kicad_pcb"))) {
    std::string b;
    if (std::optional<std::string> why = kplat::read_file(old_named(".kicad_pcb"), b)) return refuse(cause, "read_failed", *why,
                                                                                                     ProjectCause::FileUnreadable);
    Result<SexprDoc> doc = parse_sexpr_file(b);
    if (!doc) return refuse(cause, "bad_board", doc.error().message, ProjectCause::BrokenBoard);
    std::size_t n = 0;
    for (SexprNode& item : doc->root.children) {
      if (!item.is_list()) continue;
      if (sexpr_head_is(item, "footprint")) {
        if (SexprNode* sf = sexpr_find_child(item, "sheetfile"); sf && sexpr_arg(*sf, 0) == std::optional<std::string>(old_name + ".kicad_sch")) {
          sexpr_set_child(*sf, 0, sexpr_quoted(new_name + ".kicad_sch"));
          ++n;
        }
      } else if (sexpr_head_is(item, "title_block")) {
        if (SexprNode* t = sexpr_find_child(item, "title"); t && sexpr_arg(*t, 0) == std::optional<std::string>(old_name)) {
          sexpr_set_child(*t, 0, sexpr_quoted(new_name));
          ++n;
        }
      }
    }
    std::string board_text = sexpr_to_text(*doc);
    if (Result<Pcb> back = parse_pcb(board_text, "renamed"); !back)
      return refuse(cause, "bad_board", "renamed board does not parse: " + back.error().message,
                    ProjectCause::BrokenBoard);
    plan.writes.emplace_back(new_named(".kicad_pcb"), std::move(board_text));
    plan.removes.push_back(old_named(".kicad_pcb"));
    plan.changes.push_back("board renamed, " + std::to_string(n) + " sheet reference(s) updated");
  }
  if (is_regular(old_named(".kicad_dru"))) plan.moves.emplace_back(old_named(".kicad_dru"), new_named(".kicad_dru"));
  std::error_code ec;
  if (fs::is_directory(old_named("-backups"), ec) && !exists_any(new_named("-backups")))
    plan.moves.emplace_back(old_named("-backups"), new_named("-backups"));

  for (const auto& [path, body] : plan.writes)
    if (Status ok = check_planned_write(path, body, cause); !ok) return ok.error();
  out.newProjectFile = new_named(".kicad_pro");
  if (dry_run) return out;
  if (!out.locks.empty() || !out.windows.empty()) {
    auto joined = [](const std::vector<std::string>& v, std::string_view sep) {
      if (v.empty()) return std::string("none");
      std::string s;
      for (const std::string& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
      return s;
    };
    CoreError e = refuse(cause, "project_open",
                          "KiCad has this project open (locks: " + joined(out.locks, ", ") +
                              "; windows: " + joined(out.windows, " | ") + ")", ProjectCause::ProjectOpen);
    return with_detail(std::move(e), "plan", rename_plan_json(plan));
  }

  // Apply: writes, moves, removes. Until the removes begin, a failure puts
  // back what was done, so the old project stays whole.
  struct Undo {
    fs::path path;
    std::optional<std::string> previous;  // none: the file was new
  };
  std::vector<Undo> written;
  std::vector<std::pair<fs::path, fs::path>> moved;
  auto roll_back = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code rc;
      fs::rename(it->second, it->first, rc);
    }
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      // The old bytes go back as they were, whatever a check of new text would say.
      if (it->previous) (void)kplat::replace_file_atomic(it->path, *it->previous);
      else {
        std::error_code rc;
        fs::remove(it->path, rc);
      }
    }
  };
  auto apply_failure = [&](std::string message) {
    CoreError e = refuse(cause, "rename_failed", std::move(message), ProjectCause::RenameFailed);
    return with_detail(std::move(e), "plan", rename_plan_json(plan));
  };
  for (const auto& [path, body] : plan.writes) {
    std::optional<std::string> previous;
    if (is_regular(path)) {
      std::string old;
      if (!kplat::read_file(path, old)) previous = std::move(old);
    }
    if (std::optional<std::string> why = write_file_atomic(path, body)) {
      roll_back();
      return with_detail(apply_failure(*why), "rolledBack", true);
    }
    written.push_back({path, std::move(previous)});
  }
  for (const auto& [from, to] : plan.moves) {
    std::error_code mc;
    fs::rename(from, to, mc);
    if (mc) {
      roll_back();
      return with_detail(apply_failure("cannot move " + to_forward_slashes(from) + " to " + to_forward_slashes(to) + ": " + mc.message()),
                         "rolledBack", true);
    }
    moved.emplace_back(from, to);
  }
  for (const fs::path& p : plan.removes) {
    if (std::any_of(plan.writes.begin(), plan.writes.end(), [&](const auto& w) { return w.first == p; })) continue;
    std::error_code rc;
    fs::remove(p, rc);
    if (rc) return apply_failure("cannot remove " + to_forward_slashes(p) + ": " + rc.message());
  }
  out.applied = true;
  return out;
}

// ---- snapshots ----

std::string snapshot_label_slug(std::string_view label) {
  std::string slug;
  for (char c : label) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    slug += keep ? c : '-';
  }
  // A multi-byte letter becomes one "-" per byte; the outer ones go below.
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.size() > 40) slug.resize(40);
  return slug;
}

Result<Snapshot> snapshot_project(const std::filesystem::path& project_file, const std::string& stamp,
                                  const std::optional<std::string>& label, const SnapshotCliRunner* runner,
                                  ProjectCause* cause) {
  const fs::path folder = folder_of(project_file);
  Snapshot out;
  out.name = file_stem_string(project_file);
  std::string base = stamp;
  if (label) {
    const std::string slug = snapshot_label_slug(*label);
    if (!slug.empty()) base += "-" + slug;
  }
  fs::path dir = folder / "snapshots" / base;
  for (int n = 2; exists_any(dir); ++n) dir = folder / "snapshots" / (base + "-" + std::to_string(n));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return refuse(cause, "snapshot_failed", "cannot create " + to_forward_slashes(dir) + ": " + ec.message(),
                        ProjectCause::SnapshotFailed);
  out.dir = to_forward_slashes(dir);
  for (const fs::directory_entry& e : listing(folder)) {
    std::error_code fc;
    if (!e.is_regular_file(fc)) continue;
    const std::string n = file_name_string(e.path());
    if (n.starts_with("~")) continue;
    if (!ends_with_any(n, {".kicad_pro", ".kicad_sch", ".kicad_pcb", ".kicad_prl", ".kicad_dru", ".kicad_sym",
                           ".kicad_jobset"}) &&
        n != "sym-lib-table" && n != "fp-lib-table")
      continue;
    std::string bytes;
    std::optional<std::string> why = kplat::read_file(e.path(), bytes);
    if (!why) why = write_file_atomic(dir / n, bytes);
    if (why) return refuse(cause, "snapshot_failed", "cannot copy " + to_forward_slashes(e.path()) + ": " + *why,
                           ProjectCause::SnapshotFailed);
    out.files.push_back(n);
  }
  if (!runner) return out;
  const fs::path sch = folder / (out.name + ".kicad_sch");
  const fs::path pcb = folder / (out.name + ".kicad_pcb");
  auto job = [&](const fs::path& input, const std::string& suffix, std::vector<std::string> args) {
    if (!is_regular(input)) return;
    const fs::path pdf = dir / (out.name + suffix);
    args.push_back("--output");
    args.push_back(to_forward_slashes(pdf));
    args.push_back(to_forward_slashes(input));
    const CliRun run = (*runner)(args, std::chrono::seconds(140));
    SnapshotPdf result;
    result.file = to_forward_slashes(pdf);
    result.ok = run.exitCode == 0 && is_regular(pdf);
    if (run.exitCode != 0) result.error = trim_ws(run.stderr_text);
    out.pdfs.push_back(std::move(result));
  };
  job(sch, "-schematic.pdf", {"sch", "export", "pdf"});
  job(pcb, "-board.pdf",
      {"pcb", "export", "pdf", "--layers", "F.Cu,B.Cu,F.Silkscreen,B.Silkscreen,F.Mask,B.Mask,Edge.Cuts", "--mode-single"});
  return out;
}

}  // namespace kcore
