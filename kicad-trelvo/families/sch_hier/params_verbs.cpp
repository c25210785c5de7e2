// Document parameters (title block and project text variables) and the
// parameters of placed parts: the inventory and the write-back.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/project/text_variables.h"
#include "kicad-core/schematic/part_params.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/families/sch_hier/sheet_frame.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

namespace trelvo::verbs_sch_hier {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace sch_hier_frame;

namespace {

// The sheets a parameter verb works on: projectPath's whole hierarchy, else
// the one sheet named by sheet or filePath.
struct ParamSheets {
  kcore::SheetTree tree;
  std::size_t sheets = 0;
};

Or<ParamSheets> param_sheets_arg(const json& args) {
  ParamSheets out;
  if (string_arg(args, "projectPath")) {
    Or<std::optional<fs::path>> root = project_root_arg(args);
    if (json* refused = std::get_if<json>(&root)) return std::move(*refused);
    kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(*std::get<0>(root));
    if (!tree)
      return error_reply("parse_failed", tree.error().message,
                         "The root sheet could not be read; run kicad_lint_schematic on it.");
    out.tree = std::move(*tree);
  } else {
    const std::optional<std::string> sheet = first_string_arg(args, {"sheet", "filePath"});
    if (!sheet)
      return error_reply("missing_arg", "projectPath or sheet is required", "projectPath covers every sheet of the project.");
    json one = {{"filePath", *sheet}};
    Or<fs::path> path = sheet_arg(one, true);
    if (json* refused = std::get_if<json>(&path)) return std::move(*refused);
    kcore::Result<kcore::SheetTree> tree = kcore::load_single_sheet(std::get<fs::path>(path));
    if (!tree)
      return error_reply("parse_failed", tree.error().message, "Not a schematic this bridge can read; run kicad_lint_schematic.");
    out.tree = std::move(*tree);
  }
  out.sheets = out.tree.files.size();
  return out;
}

std::string value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

json part_parameters(const json& args) {
  Or<ParamSheets> sheets = param_sheets_arg(args);
  if (json* refused = std::get_if<json>(&sheets)) return *refused;
  const ParamSheets& loaded = std::get<ParamSheets>(sheets);
  const kcore::PartTable table = kcore::part_table(loaded.tree);
  const std::optional<std::string> name = string_arg(args, "name");
  if (!name) {
    std::map<std::string, std::size_t> counts;
    for (const auto& [designator, part] : table)
      for (const auto& [param, value] : part.params) ++counts[param];
    return {{"success", true},
            {"parts", table.size()},
            {"parameters", counts},
            {"sheets", loaded.sheets},
            {"output", std::to_string(counts.size()) + " parameter name(s) across " + std::to_string(table.size()) +
                           " part(s) on " + std::to_string(loaded.sheets) + " sheet(s)"},
            {"_hint", "Pass name to read one parameter's value on every part; missing then lists the parts without it."}};
  }
  json values = json::array(), missing = json::array();
  for (const auto& [designator, part] : table) {
    auto it = part.params.find(*name);
    if (it == part.params.end()) missing.push_back(designator);
    else values.push_back({{"designator", designator}, {"value", it->second}, {"sheet", part.sheet}});
  }
  const std::size_t count = values.size();
  return {{"success", true},
          {"name", *name},
          {"values", std::move(values)},
          {"missing", std::move(missing)},
          {"parts", table.size()},
          {"output", *name + " on " + std::to_string(count) + " of " + std::to_string(table.size()) + " part(s)"},
          {"_hint", "missing lists the parts without it: kicad_sheet_params writes it onto them."}};
}

json sheet_params(const json& args) {
  const std::vector<std::string> designators = designator_list_arg(args, "designators");
  if (designators.empty())
    return error_reply("missing_arg", "designators is required", "Pass [\"R1\", \"R2\"] or \"R1,R2\".");
  std::vector<std::pair<std::string, std::string>> params;
  const json* p = kcore::arg_ptr(args, "params");
  if (p && p->is_string()) {
    const std::string text = p->get<std::string>();
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t semi = text.find(';', start);
      if (semi == std::string::npos) semi = text.size();
      const std::string entry = text.substr(start, semi - start);
      start = semi + 1;
      if (kcore::trim_ws(entry).empty()) continue;
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos)
        return error_reply("bad_arg", "params entry '" + entry + "' is not Key=Value",
                           "Pass {\"Key\": \"Value\"} or 'Key=Value;Key=Value'.");
      params.emplace_back(kcore::trim_ws(entry.substr(0, eq)), kcore::trim_ws(entry.substr(eq + 1)));
    }
  } else if (p && p->is_object()) {
    for (const auto& [k, v] : p->items()) params.emplace_back(k, value_text(v));
  }
  if (params.empty())
    return error_reply("missing_arg", "params is required", "Pass {\"MPN\": \"...\"} or 'MPN=...;LCSC=C123'.");
  for (const auto& [name, value] : params)
    if (name == "Reference")
      return error_reply("edit_failed", "Reference is renamed with sch_set_property, one part at a time", "Nothing was written.");

  Or<ParamSheets> sheets = param_sheets_arg(args);
  if (json* refused = std::get_if<json>(&sheets)) return *refused;
  ParamSheets& loaded = std::get<ParamSheets>(sheets);
  kcore::SheetTree& tree = loaded.tree;
  std::vector<fs::path> paths;
  for (const kcore::LoadedSheetFile& f : tree.files) paths.push_back(f.path);
  const std::vector<kcore::SheetFileLock> locks = kcore::lock_sheet_files(paths);
  const bool dry = kcore::safety_flag(args, "dryRun") || !flag_arg_default_true(args, "save");
  const kcore::ParameterWrite write = kcore::set_part_parameters(tree, designators, params);

  json changes = json::array();
  for (const kcore::ParameterChange& c : write.changes)
    changes.push_back({{"designator", c.designator}, {"name", c.name}, {"value", c.value},
                       {"previous", c.previous ? json(*c.previous) : json()}, {"units", c.units}, {"sheet", c.sheet},
                       {"sharedWith", c.shared_with}});
  json files = json::array();
  if (!dry && !tree.changed.empty()) {
    // Every sheet of the call is written, or none.
    kcore::Result<std::vector<kcore::PlannedSheetFile>> plan =
        kcore::planned_tree_writes(tree, {tree.changed.begin(), tree.changed.end()});
    if (!plan) return sheet_write_failure_reply(plan.error(), "Nothing was written. Report this with the reply.");
    kcore::Result<std::vector<kcore::SavedSheetFile>> saved = kcore::write_sheet_files(*plan);
    if (!saved)
      return sheet_write_failure_reply(saved.error(),
                              "Check the files are writable; .bak files hold the previous content of any already written.");
    for (const kcore::SavedSheetFile& s : *saved)
      files.push_back({{"path", kcore::to_forward_slashes(s.path)},
                       {"backup", s.backup ? json(kcore::to_forward_slashes(*s.backup)) : json()}});
  }
  std::string missing;
  for (const std::string& d : write.not_found) missing += (missing.empty() ? "" : ", ") + d;
  json reply = {{"success", true},
                {"dryRun", dry},
                {"changes", std::move(changes)},
                {"files", std::move(files)},
                {"notFound", write.not_found},
                {"output", std::to_string(write.changes.size()) + " parameter write(s) on " + std::to_string(write.found) +
                               " part(s)" + (missing.empty() ? "" : "; not found: " + missing)},
                {"_hint", "The board takes the new fields with kicad_update_pcb_from_schematic. kicad_part_parameters "
                          "{name} reads them back."}};
  if (!dry) reply["reloadHint"] = kReloadHint;
  return reply;
}

json doc_params(const json& args) {
  json copy = args.is_object() ? args : json::object();
  if (const json* sheet = kcore::arg_ptr(args, "sheet"); sheet && sheet->is_string()) copy["filePath"] = *sheet;
  std::vector<std::pair<std::string, std::string>> variables;
  std::size_t set_count = 0;
  if (const json* set = kcore::arg_ptr(args, "set"); set && set->is_object()) {
    json comments = json::object();
    for (const auto& [name, v] : set->items()) {
      ++set_count;
      const std::string key = kcore::ascii_lower(name), value = value_text(v);
      if (key == "title") copy["title"] = value;
      else if (key == "revision" || key == "rev") copy["rev"] = value;
      else if (key == "date") copy["date"] = value;
      else if (key == "company" || key == "companyname") copy["company"] = value;
      else if (key.size() == 8 && key.starts_with("comment") && key[7] >= '1' && key[7] <= '9')
        comments[key.substr(7)] = value;
      else variables.emplace_back(name, value);
    }
    if (!comments.empty()) copy["comments"] = comments;
  }
  if (const json* save = kcore::arg_ptr(args, "save"); save && save->is_boolean() && !save->get<bool>()) copy["dryRun"] = true;
  const bool dry = kcore::safety_flag(copy, "dryRun");

  // Everything that can refuse the call does so before the sheet is written.
  Or<fs::path> sheet = sheet_arg(copy, true);
  if (json* refused = std::get_if<json>(&sheet)) return *refused;
  kcore::Result<std::optional<fs::path>> project = kcore::project_file_for_sheet(std::get<fs::path>(sheet));
  if (!project)
    return core_error_reply(project.error(), "Name the sheet of the project you mean (the .kicad_pro named after its root).");
  // The page's own refusals come first, then the project's; only then is
  // anything written.
  json check = copy;
  check["dryRun"] = true;
  if (json planned = sch_page(check); !planned.value("success", false)) return planned;
  std::optional<kcore::TextVariablesOutcome> change;
  if (*project) {
    kcore::Result<kcore::TextVariablesOutcome> done =
        kcore::set_text_variables(**project, variables, dry, bool_arg(args, "allowOpen"));
    if (!done)
      return core_error_reply(done.error(), "Close the project in KiCad (it holds the .kicad_pro) and set them again.");
    change = std::move(*done);
  }

  json reply = sch_page(copy);
  if (!reply.value("success", false)) return reply;
  json parameters = json::object();
  const json& tb = reply["titleBlock"];
  const std::pair<const char*, const char*> slots[] = {{"title", "Title"}, {"rev", "Revision"}, {"date", "Date"}, {"company", "Company"}};
  for (const auto& [key, shown] : slots)
    if (tb.contains(key)) parameters[shown] = tb[key];
  if (tb.contains("comments"))
    for (const auto& [n, text] : tb["comments"].items()) parameters["Comment" + n] = text;
  json stored = json::array(), not_stored = json::array();
  if (change) {
    for (const std::string& n : change->stored) stored.push_back(n);
    if (!change->rules.backup.empty()) reply["projectBackup"] = change->rules.backup;
    for (const auto& [n, v] : change->variables) parameters[n] = v;
    reply["project"] = change->rules.projectPath;
  } else {
    for (const auto& [n, v] : variables) not_stored.push_back(n);
  }
  json list = json::array();
  for (const auto& [n, v] : parameters.items()) list.push_back({{"name", n}, {"value", v}});
  reply["parameters"] = parameters;
  reply["params"] = std::move(list);
  reply["set"] = set_count - not_stored.size();
  reply["saved"] = !dry;
  reply["_hint"] = !not_stored.empty()
                       ? "KiCad's title block has Title, Revision, Date, Company and Comment1-9; the names in notStored "
                         "were not written because no .kicad_pro sits beside the sheet to hold them as text variables."
                   : stored.empty() ? "params lists the title block and the project's text variables."
                                    : "Title-block fields went into the sheet; the other names became project text "
                                      "variables (textVariables), which the title block or any text shows as ${Name}.";
  reply["textVariables"] = std::move(stored);
  reply["notStored"] = std::move(not_stored);
  return reply;
}

}  // namespace trelvo::verbs_sch_hier
