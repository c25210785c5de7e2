// The custom rules of a project (.kicad_dru): list, validate, and edits
// planned on the file's text, checked so that the whole file still reads,
// then written once with a backup.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-core/project/project_rules.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/rules/handlers.h"
#include "kicad-trelvo/families/rules/rules_shared.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_rules {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json custom_problems_json(const kcore::CustomRulesRead& read) { return read.problems; }

// The names of `remove`: a string, or the strings of an array.
std::vector<std::string> custom_remove_names(const json& value) {
  std::vector<std::string> names;
  if (value.is_string()) names.push_back(value.get<std::string>());
  if (value.is_array())
    for (const json& e : value)
      if (e.is_string()) names.push_back(e.get<std::string>());
  return names;
}

// ["a", "b\"c"]: each name quoted, a quote or backslash inside escaped.
std::string custom_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += kcore::quote_dru_string(names[i]);
  }
  return out + "]";
}

json custom_validate(const std::string& text) {
  const kcore::CustomRulesRead read = kcore::parse_custom_rules(text);
  if (!read.file)
    return {{"success", true},
            {"valid", false},
            {"problems", custom_problems_json(read)},
            {"mutated", false},
            {"_hint", "KiCad would refuse this text: fix each problem. Nothing was written."}};
  return {{"success", true},
          {"valid", true},
          {"version", read.file->version ? json(*read.file->version) : json(nullptr)},
          {"rules", kcore::custom_rules_json(read.file->rules)},
          {"problems", json::array()},
          {"mutated", false},
          {"_hint", "The text parses; nothing was written."}};
}

json custom_rules_on_file(const json& args);

}  // namespace

// A rules file named beside a project or board: the file is the one used,
// and the reply lists the others as ignored.
json custom_rules(const json& args) {
  json reply = custom_rules_on_file(args);
  const json* rules = kcore::arg_ptr(args, "rulesPath");
  const bool validating = kcore::arg_ptr(args, "validate") && kcore::arg_ptr(args, "validate")->is_string();
  if (validating || !rules || !rules->is_string() || kcore::trim_ws(rules->get_ref<const std::string&>()).empty() ||
      !reply.is_object())
    return reply;
  for (const char* key : {"projectPath", "filePath", "boardPath"})
    if (const json* v = kcore::arg_ptr(args, key)) reply["ignoredArgs"][key] = *v;
  return reply;
}

namespace {

json custom_rules_on_file(const json& args) {
  if (const json* text = kcore::arg_ptr(args, "validate"); text && text->is_string())
    return custom_validate(text->get<std::string>());

  fs::path path;
  const json* given = kcore::arg_ptr(args, "rulesPath");
  const std::string rules_arg = given && given->is_string() ? kcore::trim_ws(given->get_ref<const std::string&>()) : "";
  if (!rules_arg.empty()) {
    path = fs::path(rules_arg);
    // Whatever the call names is replaced by rules text, so it must be one.
    if (path.extension() != ".kicad_dru")
      return error_reply("invalid_value", "rulesPath must name a .kicad_dru file: " + kcore::to_forward_slashes(path),
                         "Pass the project's custom rules file, or projectPath / filePath to find it.");
  } else {
    const std::optional<std::string> project = rules_project_arg(args);
    if (!project)
      return error_reply("missing_arg", "Pass projectPath (the .kicad_pro) or filePath (the board beside it)",
                         kRulesHint);
    kcore::Result<fs::path> found = kcore::rules_project_file(*project);
    if (!found) return rules_reply(found.error());
    path = *found;
    path.replace_extension(".kicad_dru");
  }
  const std::string shown = kcore::to_forward_slashes(path);
  // Held from the read to the write: of two edits at once, the second starts
  // from the first one's file (also when the first creates it).
  const kcore::PathLock hold = kcore::lock_path(path);
  std::error_code ec;
  // Whatever stands there (through a link) is read as the one reader reads:
  // a device, a FIFO or a kernel file is refused before anything is written.
  const bool exists = fs::exists(path, ec);
  std::string original;
  if (exists) {
    const std::optional<std::string> why = kplat::read_file(path, original);
    if (why || !kplat::is_valid_utf8(original))
      return error_reply("rules_unreadable", why ? "cannot read " + shown + ": " + *why : shown + " is not UTF-8 text",
                         "KiCad reads .kicad_dru files as UTF-8: fix or replace the file; nothing was written.");
  }

  if (!rules_has_edit(args, {"add", "remove"})) {
    if (!exists)
      return {{"success", true},        {"rulesPath", shown}, {"exists", false}, {"rules", json::array()},
              {"problems", json::array()}, {"mutated", false},
              {"_hint", "The project has no .kicad_dru yet; add creates it with (version 1)."}};
    const kcore::CustomRulesRead read = kcore::parse_custom_rules(original);
    if (!read.file)
      return {{"success", true},
              {"rulesPath", shown},
              {"exists", true},
              {"valid", false},
              {"rules", json::array()},
              {"problems", custom_problems_json(read)},
              {"mutated", false},
              {"_hint",
               "The file has syntax KiCad refuses; DRC fails on it. Fix it (add with replace, remove, or rewrite it) "
               "before relying on these rules."}};
    return {{"success", true},
            {"rulesPath", shown},
            {"exists", true},
            {"version", read.file->version ? json(*read.file->version) : json(nullptr)},
            {"rules", kcore::custom_rules_json(read.file->rules)},
            {"ruleCount", read.file->rules.size()},
            {"problems", json::array()},
            {"mutated", false},
            {"_hint", "Read only. add / remove edit the file."}};
  }

  std::string working = original;
  json changes = json::array();
  if (const json* remove = args.is_object() && args.contains("remove") ? &args["remove"] : nullptr) {
    const std::vector<std::string> names = custom_remove_names(*remove);
    auto cut = kcore::remove_custom_rules(working, names);
    if (!cut) return rules_reply(cut.error());
    std::vector<std::string> unknown;
    for (const std::string& n : names)
      if (std::find(cut->second.begin(), cut->second.end(), n) == cut->second.end() &&
          std::find(unknown.begin(), unknown.end(), n) == unknown.end())
        unknown.push_back(n);
    if (!unknown.empty())
      return error_reply("unknown_rule", "no rule named " + custom_name_list(unknown),
                         "kicad_custom_rules with no edit lists every rule name.");
    for (const std::string& n : cut->second) changes.push_back({{"removed", n}});
    working = std::move(cut->first);
  }
  if (const json* add = args.is_object() && args.contains("add") ? &args["add"] : nullptr) {
    const bool replace = bool_arg(args, "replace");
    for (const json& spec : add->is_array() ? *add : json::array({*add})) {
      kcore::Result<std::string> rule = kcore::format_custom_rule(spec);
      if (!rule) return rules_reply(rule.error());
      kcore::Result<std::string> next = kcore::insert_custom_rule(working, *rule, replace);
      if (!next) return rules_reply(next.error());
      const kcore::CustomRulesRead alone = kcore::parse_custom_rules("(version 1)\n" + *rule + "\n");
      const json name = alone.file && !alone.file->rules.empty() ? json(alone.file->rules.front().name) : json();
      changes.push_back({{"added", name}, {"text", *rule}});
      working = std::move(*next);
    }
  }
  const kcore::CustomRulesRead final_read = kcore::parse_custom_rules(working);
  const json rules = final_read.file ? kcore::custom_rules_json(final_read.file->rules) : json::array();
  json reply = {{"success", true}, {"rulesPath", shown}, {"changes", std::move(changes)}, {"rules", rules},
                {"created", !exists}};
  if (kcore::safety_flag(args, "dryRun")) {
    reply["dryRun"] = true;
    reply["mutated"] = false;
    reply["text"] = working;
    reply["_hint"] = "dryRun: the new file text is in text; nothing was written.";
    return reply;
  }
  if (!exists) {
    if (std::optional<std::string> failed = kcore::write_file_atomic(path, working))
      return error_reply("write_failed", *failed, kRulesHint);
  } else {
    kcore::Result<std::string> backup = kcore::write_checked_with_backup(path, working, original);
    if (!backup) return rules_reply(backup.error());
    reply["backup"] = *backup;
  }
  fs::path project = path;
  project.replace_extension(".kicad_pro");
  const kcore::ProjectLocks locks = kcore::project_open_locks(project);
  reply["dryRun"] = false;
  reply["mutated"] = true;
  reply["kicadOpen"] = !locks.live.empty();
  if (!locks.stale.empty()) reply["staleLocks"] = locks.stale;
  reply["_hint"] =
      "Written. KiCad reads the .kicad_dru when DRC runs: run kicad_run_drc (or DRC in the editor) to apply it. A "
      "Board Setup dialog that was open writes its own copy back on OK.";
  return reply;
}

}  // namespace

}  // namespace trelvo::verbs_rules
