// KiCad 10's design variants: the project file's list and the sheets'
// per-instance variations, listed and edited, then read back from
// kicad-cli's own netlist for the variant.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>


#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "kicad-core/schematic/variants.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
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

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

// The references KiCad's netlist marks do-not-populate in the variant.
std::vector<std::string> netlist_not_fitted(const std::string& text, const std::string& variant) {
  std::set<std::string> out;
  const std::string open = "<comp ref=\"", block_head = "<variant name=\"" + xml_escaped(variant) + "\">";
  for (std::size_t pos = 0;;) {
    const std::size_t start = text.find(open, pos);
    if (start == std::string::npos) break;
    const std::size_t ref_begin = start + open.size();
    const std::size_t quote = text.find('"', ref_begin);
    if (quote == std::string::npos) break;
    const std::string ref = text.substr(ref_begin, quote - ref_begin);
    std::size_t end = text.find("</comp>", ref_begin);
    if (end == std::string::npos) end = text.size();
    const std::string comp = text.substr(ref_begin, end - ref_begin);
    pos = end;
    const std::size_t region = comp.find("<variants>");
    const std::string base = region == std::string::npos ? comp : comp.substr(0, region);
    const bool base_dnp = base.find("<property name=\"dnp\"/>") != std::string::npos ||
                          base.find("<property name=\"dnp\" value=\"1\"/>") != std::string::npos;
    bool dnp = base_dnp;
    if (region != std::string::npos) {
      std::size_t region_end = comp.find("</variants>", region);
      if (region_end == std::string::npos) region_end = comp.size();
      const std::size_t head = comp.find(block_head, region);
      if (head != std::string::npos && head < region_end) {
        std::size_t block_end = comp.find("</variant>", head);
        if (block_end == std::string::npos || block_end > region_end) block_end = region_end;
        const std::string block = comp.substr(head, block_end - head);
        dnp = block.find("<property name=\"dnp\" value=\"1\"/>") != std::string::npos ||
              (block.find("<property name=\"dnp\" value=\"0\"/>") == std::string::npos && base_dnp);
      }
    }
    if (dnp) out.insert(ref);
  }
  return {out.begin(), out.end()};
}

// kicad-cli's netlist for the variant, scanned for its not-fitted parts.
json verify_variant(const fs::path& cli, const fs::path& root, const std::string& variant,
                    const json& not_fitted) {
  // A private file per call: verifications running together never share it.
  std::string why;
  const fs::path out = kplat::make_temp_file("zelk-variant-", ".xml", &why);
  if (out.empty()) return {{"error", "cannot make a temporary file for the variant's netlist: " + why}};
  const kcore::CliRun run = kcore::run_kicad_cli(
      cli,
      {"sch", "export", "netlist", "--format", "kicadxml", "--variant", variant, "--output",
       kcore::to_forward_slashes(out), kcore::to_forward_slashes(root)},
      std::chrono::seconds(100));
  const std::optional<std::string> read = kplat::read_file(out);
  std::error_code ec;
  fs::remove(out, ec);
  if (!read)
    return {{"error", "kicad-cli could not export the variant's netlist (rc " + std::to_string(run.exitCode) +
                          "): " + kcore::trim_ws(run.stderr_text)}};
  const std::vector<std::string> kicad = netlist_not_fitted(*read, variant);
  bool matches = true;
  for (const json& ref : not_fitted)
    if (ref.is_string()) matches = matches && std::binary_search(kicad.begin(), kicad.end(), ref.get<std::string>());
  return {{"kicadNotFitted", kicad}, {"matches", matches}, {"rc", run.exitCode}};
}

// The major version of the detected KiCad; 0 when unknown.
int kicad_major() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) return 0;
  const kcore::KicadInstall& install = detection.installs.front();
  const std::string& v = install.cliVersion.empty() ? install.version : install.cliVersion;
  const std::size_t digits = v.find_first_of("0123456789");
  if (digits == std::string::npos) return 0;
  try {
    return std::stoi(v.substr(digits));
  } catch (...) {
    return 0;
  }
}

}  // namespace

json variants(const json& args) {
  const std::optional<std::string> project_arg = nonempty_str_arg(args, "projectPath");
  if (!project_arg)
    return error_reply("missing_arg", "projectPath is required",
                       "The .kicad_pro: KiCad keeps the variant list there and the parts' variations on its sheets.");
  const fs::path project(kcore::trim_ws(*project_arg));
  std::error_code exists_ec;
  if (!fs::is_regular_file(project, exists_ec))
    return error_reply("project_not_found", "no project file " + kcore::to_forward_slashes(project),
                       "projectPath names the .kicad_pro beside the root sheet.");
  const std::optional<std::string> project_text = kplat::read_file(project);
  if (!project_text)
    return error_reply("project_unreadable", "cannot read " + kcore::to_forward_slashes(project),
                       "projectPath names the .kicad_pro beside the root sheet.");
  kcore::Result<json> parsed = kcore::read_project_json(project);
  if (!parsed) return core_error_reply(parsed.error(), "projectPath names the .kicad_pro beside the root sheet.");
  json project_json = std::move(*parsed);
  Or<std::optional<fs::path>> root_arg = project_root_arg(args);
  if (json* refused = std::get_if<json>(&root_arg)) return *refused;
  const fs::path root = *std::get<0>(root_arg);
  // The sheet edits' own locks: every edit of this design's sheets holds its root.
  std::vector<kcore::SheetFileLock> locks = kcore::lock_sheet_files({root, project});
  kcore::Result<kcore::SheetTree> tree = kcore::load_sheet_tree(root);
  if (!tree) return error_reply("parse_failed", tree.error().message, "The root sheet could not be read; run kicad_lint_schematic on it.");

  const std::optional<std::string> name_arg = nonempty_str_arg(args, "name");
  if (!name_arg) {
    const auto all = kcore::collect_variants(project_json, tree->files);
    return {{"success", true},
            {"variants", kcore::variants_json(all)},
            {"output", std::to_string(all.size()) + " variant(s)"},
            {"_hint", "name with notFitted / fitted / remove edits one. kicad_bom and kicad-cli's --variant give a "
                      "build's BOM and placement file."}};
  }
  const std::string name = kcore::trim_ws(*name_arg);
  std::vector<std::string> not_fitted = designator_list_arg(args, "notFitted");
  for (std::string& d : designator_list_arg(args, "dnp")) not_fitted.push_back(std::move(d));
  const std::vector<std::string> fitted = designator_list_arg(args, "fitted");
  const json* remove_v = kcore::arg_ptr(args, "remove");
  const bool remove = remove_v && remove_v->is_boolean() && remove_v->get<bool>();
  const std::optional<std::string> description = opt_string_arg(args, "description");
  const bool dry = kcore::safety_flag(args, "dryRun");
  if (remove && (!not_fitted.empty() || !fitted.empty()))
    return error_reply("bad_args", "remove takes no notFitted or fitted", "Remove the variant on its own.");

  // Every designator must be placed somewhere in the project.
  std::set<std::string> placed;
  for (kcore::LoadedSheetFile& f : tree->files)
    kcore::for_each_symbol_instance(f.sheet.doc.root, [&](kcore::SexprNode& path) {
      if (std::optional<std::string> ref = kcore::sexpr_child_value(path, "reference")) placed.insert(*ref);
    });
  std::string missing;
  for (const std::vector<std::string>* list : {static_cast<const std::vector<std::string>*>(&not_fitted), &fitted})
    for (const std::string& d : *list)
      if (!placed.count(d)) missing += (missing.empty() ? "" : ", ") + d;
  if (!missing.empty())
    return error_reply("no_such_part", "no sheet of the project places " + missing,
                       "Designators as the schematic names them (kicad_list_designators).");

  // Sheet edits.
  std::size_t changes = 0;
  std::vector<std::size_t> changed_files;
  for (std::size_t i = 0; i < tree->files.size(); ++i) {
    const std::size_t before = changes;
    kcore::for_each_symbol_instance(tree->files[i].sheet.doc.root, [&](kcore::SexprNode& path) {
      if (remove) {
        kcore::drop_variant(path, name, changes);
        return;
      }
      for (const std::string& d : not_fitted) kcore::mark_not_fitted(path, d, name, changes);
      for (const std::string& d : fitted) kcore::unset_variant_for_part(path, d, name, changes);
    });
    if (changes > before) changed_files.push_back(i);
  }

  // The project's list.
  bool project_changed = false;
  if (remove) {
    const json* list = project_json.contains("schematic") && project_json["schematic"].is_object()
                           ? kcore::arg_ptr(project_json["schematic"], "variants")
                           : nullptr;
    if (list && list->is_array()) {
      json kept = kcore::project_variants_without(*list, name);
      if (kept.size() < list->size()) {
        project_json["schematic"]["variants"] = std::move(kept);
        project_changed = true;
      }
    }
  } else {
    if (!project_json.contains("schematic") || !project_json["schematic"].is_object())
      project_json["schematic"] = json::object();
    json& list = project_json["schematic"]["variants"];
    if (!list.is_array()) list = json::array();
    json* entry = nullptr;
    for (json& e : list)
      if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"] == name) {
        entry = &e;
        break;
      }
    if (entry == nullptr) {
      json fresh = {{"name", name}};
      if (description) fresh["description"] = *description;
      list.push_back(std::move(fresh));
      project_changed = true;
    } else if (description) {
      const std::string old = (*entry).contains("description") && (*entry)["description"].is_string()
                                  ? (*entry)["description"].get<std::string>()
                                  : std::string();
      if (old != *description) {
        (*entry)["description"] = *description;
        project_changed = true;
      }
    }
    const auto listed = kcore::project_variants(project_json);
    if (std::none_of(listed.begin(), listed.end(), [&](const kcore::ProjectVariant& v) { return v.name == name; }))
      return error_reply("internal", "the variant did not land in the project list", "Report this with the request.");
  }

  json files = json::array();
  if (!dry) {
    // One edit: the sheets, then the project file guarded against a change
    // made meanwhile; a failure anywhere puts every written file back.
    kcore::Result<std::vector<kcore::PlannedSheetFile>> plan = kcore::planned_tree_writes(*tree, changed_files);
    if (!plan) return sheet_write_failure_reply(plan.error(), "Nothing was written. Report this with the reply.");
    std::optional<std::string> project_backup;
    auto write_project = [&]() -> kcore::Status {
      if (!project_changed) return kcore::ok_status();
      kcore::Result<std::string> backup =
          kcore::write_checked_with_backup(project, kcore::project_json_text(project_json), *project_text);
      if (!backup) return backup.error();
      project_backup = *backup;
      return kcore::ok_status();
    };
    kcore::Result<std::vector<kcore::SavedSheetFile>> saved = kcore::write_sheet_files(*plan, write_project);
    if (!saved)
      return sheet_write_failure_reply(saved.error(), "Nothing was changed: any file already written was put back with its "
                                             ".bak. Make the project's files writable (or read them again when one "
                                             "changed meanwhile) and retry.");
    for (const kcore::SavedSheetFile& s : *saved)
      files.push_back({{"path", kcore::to_forward_slashes(s.path)},
                       {"backup", s.backup ? json(kcore::to_forward_slashes(*s.backup)) : json()}});
    if (project_backup) files.push_back({{"path", kcore::to_forward_slashes(project)}, {"backup", *project_backup}});
  }

  const auto all = kcore::collect_variants(project_json, tree->files);
  json variant = nullptr;
  for (const json& v : kcore::variants_json(all))
    if (v.value("name", std::string()) == name) variant = v;
  const std::size_t not_fitted_count = variant.is_object() ? variant.value("notFitted", json::array()).size() : 0;

  json verify = nullptr, note = nullptr;
  bool verified = false;
  const std::optional<fs::path> cli = sheet_cli();
  std::error_code ec;
  if (!dry && !remove && cli && fs::is_regular_file(*cli, ec)) {
    if (kicad_major() >= 10) {
      verify = verify_variant(*cli, root, name, variant.is_object() ? variant["notFitted"] : json::array());
      verified = verify.value("matches", false);
    } else {
      note = "kicad-cli " + std::to_string(kicad_major()) +
             " has no design variants, so KiCad could not read the variant back; KiCad 10 opens it.";
    }
  }
  const bool success = verify.is_null() || verified;
  json reply = {{"success", success},
                {"errorCode", success ? json(nullptr) : json("verify_failed")},
                {"dryRun", dry},
                {"name", name},
                {"variant", variant},
                {"variants", kcore::variants_json(all)},
                {"changes", changes},
                {"files", files},
                {"verify", verify},
                {"verified", verified},
                {"output", remove ? "variant " + name + " removed (" + std::to_string(changes) + " variation(s) dropped)"
                                  : "variant " + name + ": " + std::to_string(not_fitted_count) + " not fitted, " +
                                        std::to_string(changes) + " change(s)"},
                {"reloadHint", kReloadHint},
                {"_hint", "verify.kicadNotFitted is KiCad's own netlist for the variant: its not-fitted parts are DNP "
                          "there. kicad_bom and kicad-cli's --variant give that build's BOM and placement file."}};
  if (!note.is_null()) reply["note"] = note;
  return reply;
}

}  // namespace trelvo::verbs_sch_hier
