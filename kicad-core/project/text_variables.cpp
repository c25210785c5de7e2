#include "kicad-core/project/text_variables.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"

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

Result<TextVariablesOutcome> set_text_variables(const fs::path& project,
                                                const std::vector<std::pair<std::string, std::string>>& set,
                                                bool dry_run, bool allow_open, const KicadProcessProbe& probe) {
  TextVariablesOutcome out;
  for (const auto& [name, text] : set)
    if (std::find(out.stored.begin(), out.stored.end(), name) == out.stored.end()) out.stored.push_back(name);
  ProjectRulesCall call;
  call.given = path_to_utf8(project);
  call.dryRun = dry_run;
  call.allowOpen = allow_open;
  call.probe = probe;
  if (!set.empty())
    call.edit = [&](json& doc, json& changes) -> Status {
      json& variables = doc["text_variables"];
      if (!variables.is_object()) variables = json::object();
      for (const auto& [name, text] : set) {
        const json previous = variables.contains(name) ? variables[name] : json();
        if (previous == json(text)) continue;
        variables[name] = text;
        changes.push_back({{"name", name}, {"value", text}, {"previous", previous}});
      }
      return ok_status();
    };
  call.report = [](const json& doc, const fs::path&) {
    json out = json::object();
    if (const auto it = doc.find("text_variables"); it != doc.end() && it->is_object())
      for (const auto& [name, v] : it->items()) out[name] = v.is_string() ? v.get<std::string>() : v.dump();
    return out;
  };
  Result<ProjectRulesOutcome> done = run_project_rules(call);
  if (!done) return done.error();
  out.rules = std::move(*done);
  if (out.rules.report)
    for (const auto& [name, v] : out.rules.report->items()) out.variables[name] = v.get<std::string>();
  return out;
}

}  // namespace kcore
