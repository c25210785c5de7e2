#include "kicad-core/project/text_variables.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

Result<std::optional<fs::path>> project_file_for_sheet(const fs::path& sheet) {
  const fs::path root = find_root_schematic(sheet).value_or(sheet);
  fs::path named = root;
  named.replace_extension(".kicad_pro");
  std::error_code ec;
  if (fs::is_regular_file(named, ec)) return std::optional<fs::path>(named);
  std::vector<fs::path> found;
  const fs::path folder = sheet.has_parent_path() ? sheet.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".kicad_pro" && it->is_regular_file(ec)) found.push_back(it->path());
  if (found.empty()) return std::optional<fs::path>();
  if (found.size() == 1) return std::optional<fs::path>(found.front());
  std::sort(found.begin(), found.end());
  std::string names;
  for (const fs::path& p : found) names += (names.empty() ? "" : ", ") + file_name_string(p);
  return core_error("ambiguous_project", to_forward_slashes(folder) + " holds several projects (" + names +
                                             ") and none is named after " + file_name_string(root));
}

std::vector<std::string> project_lock_files(const fs::path& project) {
  std::vector<std::string> out;
  const std::string stem = file_stem_string(project);
  const fs::path folder = project.has_parent_path() ? project.parent_path() : fs::path(".");
  for (const char* ext : {".kicad_pro", ".kicad_pcb", ".kicad_sch"}) {
    const fs::path lock = folder / ("~" + stem + ext + ".lck");
    std::error_code ec;
    if (fs::exists(lock, ec)) out.push_back(to_forward_slashes(lock));
  }
  return out;
}

Result<TextVariableChange> plan_text_variables(const fs::path& project,
                                               const std::vector<std::pair<std::string, std::string>>& set) {
  TextVariableChange change;
  change.project = project;
  if (std::optional<std::string> why = kplat::read_file(project, change.read_text))
    return core_error("project_unreadable", "cannot read " + to_forward_slashes(project) + ": " + *why);
  json value;
  try {
    value = json::parse(change.read_text);
  } catch (const json::parse_error& e) {
    return core_error("project_unparsable", to_forward_slashes(project) + " is not valid JSON: " + e.what());
  }
  if (!value.is_object())
    return core_error("project_unparsable", to_forward_slashes(project) + " is not valid JSON: not an object");
  json& variables = value["text_variables"];
  if (!variables.is_object()) variables = json::object();
  for (const auto& [name, text] : set) {
    variables[name] = text;
    if (std::find(change.stored.begin(), change.stored.end(), name) == change.stored.end())
      change.stored.push_back(name);
  }
  for (const auto& [name, v] : variables.items()) change.variables[name] = v.is_string() ? v.get<std::string>() : v.dump();
  change.new_text = project_json_text(value);
  return change;
}

Result<std::string> write_text_variables(const TextVariableChange& change) {
  return write_checked_with_backup(change.project, change.new_text, change.read_text);
}

}  // namespace kcore
