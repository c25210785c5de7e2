// Verbs of the project family: create, inspect, rename and snapshot a KiCad
// project. Files only; the rename looks at KiCad's windows to refuse while
// KiCad shows the project.
#include "kicad-trelvo/families/project/handlers.h"

#include <exception>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/project/project.h"
#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/time_stamps.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace verbs_project_file {

using nlohmann::json;
namespace fs = std::filesystem;

json failure(const kcore::CoreError& e) { return core_error_reply(e, ""); }

std::variant<fs::path, json> project_arg(const json& args) {
  const std::optional<std::string> path = first_string_arg(args, {"projectPath", "filePath", "path"});
  if (!path)
    return error_reply("missing_arg", "projectPath is required", "Pass the absolute path of the .kicad_pro (or its folder).");
  kcore::Result<fs::path> project = kcore::resolve_project(*path);
  if (!project) return failure(project.error());
  return *project;
}

json project_create(const json& args) {
  const std::optional<std::string> parent = first_string_arg(args, {"parentDir", "directory", "dir"});
  if (!parent)
    return error_reply("missing_arg", "parentDir is required", "Pass parentDir: the folder the new project folder goes in.");
  const std::optional<std::string> name = string_arg(args, "name");
  if (!name) return error_reply("missing_arg", "name is required", "Pass name: the project name (also the file stem).");
  kcore::ProjectCreateRequest request;
  // This verb's argument refusals have always answered "bad_arg"; the road
  // refuses a relative folder.
  request.parentDir = *parent;
  request.name = *name;
  request.layers = 2;
  if (const json* layers = kcore::arg_ptr(args, "layers"); layers && !layers->is_null()) {
    // A huge unsigned number reads as negative here and is refused with the rest.
    const bool whole = layers->is_number_integer();
    const std::int64_t n = whole ? layers->get<std::int64_t>() : 0;
    if (!whole || n < 2 || n > 32 || n % 2 != 0)
      return error_reply("bad_arg", "layers must be an even whole number of copper layers from 2 to 32, not " +
                                         layers->dump(),
                         "Pass layers: 2, 4, 6, ... 32, as a number.");
    request.layers = static_cast<std::uint64_t>(n);
  }
  if (const json* vars = kcore::arg_ptr(args, "textVariables"); vars && vars->is_object())
    for (const auto& [k, v] : vars->items()) request.textVariables[k] = v.is_string() ? v.get<std::string>() : v.dump();
  request.fabRules = string_arg(args, "fabRules");
  request.title = string_arg(args, "title");
  request.dryRun = kcore::safety_flag(args, "dryRun");
  kcore::Result<kcore::ProjectCreated> made = kcore::create_project(request);
  if (!made) return failure(made.error());
  json next = json::array({{{"verb", "kicad_project_info"},
                            {"args", {{"projectPath", made->projectDir + "/" + *name + ".kicad_pro"}}}}});
  if (request.fabRules)
    next.push_back({{"verb", "kicad_set_design_rules"},
                    {"args",
                     {{"fab", *request.fabRules},
                      {"layers", made->layers},
                      {"boardPath", made->projectDir + "/" + *name + ".kicad_pcb"},
                      {"runDrc", false}}}});
  json vars = json::object();
  for (const auto& [k, v] : made->textVariables) vars[k] = v;
  return {{"success", true},
          {"output", std::string(request.dryRun ? "Would create" : "Created") + " project " + *name + " (" +
                         std::to_string(made->layers) + " copper layers) in " + made->projectDir},
          {"data",
           {{"projectDir", made->projectDir},
            {"files", made->files},
            {"rootSheetUuid", made->rootSheetUuid},
            {"copperLayers", made->layers},
            {"textVariables", std::move(vars)},
            {"dryRun", request.dryRun}}},
          {"_next", std::move(next)},
          {"_hint", "Add symbols with kicad_sch_place_symbol, draw the board outline (Edge.Cuts), then update the "
                    "board from the schematic in KiCad. Open it on screen with kicad_show_project."}};
}

json project_info(const json& args) {
  std::variant<fs::path, json> project = project_arg(args);
  if (auto* f = std::get_if<json>(&project)) return std::move(*f);
  kcore::Result<json> info = kcore::project_info(std::get<fs::path>(project));
  if (!info) return failure(info.error());
  json reply = std::move(*info);
  reply["success"] = true;
  reply["output"] = reply["name"].get<std::string>() + ": " + std::to_string(reply["sheets"].size()) + " sheet(s), " +
                    std::to_string(reply["files"].size()) + " file(s)";
  reply["_hint"] = reply["locks"].empty()
                       ? "Nothing of this project is open in KiCad (no lock files)."
                       : "KiCad lock files exist: a document of this project is open in KiCad. File edits made now "
                         "are overwritten when the editor saves.";
  return reply;
}

json project_rename(const json& args) {
  std::variant<fs::path, json> project = project_arg(args);
  if (auto* f = std::get_if<json>(&project)) return std::move(*f);
  const std::optional<std::string> new_name = first_string_arg(args, {"newName", "name"});
  if (!new_name) return error_reply("missing_arg", "newName is required", "Pass newName: the new project name (file stem).");
  std::vector<kcore::WindowTitle> windows;
  for (const kplat::desktop::WindowRecord& w : kplat::desktop::list_kicad_windows()) windows.push_back({w.title, w.exe});
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  kcore::Result<kcore::RenameOutcome> done =
      kcore::rename_project(std::get<fs::path>(project), *new_name, dry_run, windows);
  if (!done) return failure(done.error());
  if (dry_run)
    return {{"success", true},
            {"dryRun", true},
            {"output", "Would rename " + done->oldName + " to " + *new_name},
            {"plan", kcore::rename_plan_json(done->plan)},
            {"locks", done->locks},
            {"windows", done->windows},
            {"_hint", "Run again without dryRun to apply. Close the project in KiCad first."}};
  return {{"success", true},
          {"output", "Renamed " + done->oldName + " to " + *new_name},
          {"plan", kcore::rename_plan_json(done->plan)},
          {"projectPath", kcore::to_forward_slashes(done->newProjectFile)},
          {"_hint", "Open the renamed project with kicad_show_project. Anything outside this folder that names the "
                    "old files (scripts, jobsets, a parent project's sheet reference) still uses the old names."}};
}

json project_snapshot(const json& args) {
  std::variant<fs::path, json> project = project_arg(args);
  if (auto* f = std::get_if<json>(&project)) return std::move(*f);
  const std::string stamp = kplat::compact_utc_stamp();
  const std::optional<std::string> label = string_arg(args, "label");
  const bool pdfs = flag_arg_default_true(args, "pdfs");
  json pdf_note = nullptr;
  std::optional<fs::path> cli;
  if (pdfs) {
    const std::variant<kcore::KicadInstall, json> install = require_kicad_cli();
    if (const auto* found = std::get_if<kcore::KicadInstall>(&install))
      cli = found->kicadCli;
    else
      pdf_note = "kicad-cli is not installed on this machine; the files were copied without PDFs";
  }
  kcore::SnapshotCliRunner runner = [&](const std::vector<std::string>& cli_args, std::chrono::seconds limit) {
    return kcore::run_kicad_cli(*cli, cli_args, limit);
  };
  kcore::Result<kcore::Snapshot> snap =
      kcore::snapshot_project(std::get<fs::path>(project), stamp, label, cli ? &runner : nullptr);
  if (!snap) return failure(snap.error());
  json pdf_list = json::array();
  for (const kcore::SnapshotPdf& p : snap->pdfs)
    pdf_list.push_back({{"file", p.file}, {"ok", p.ok}, {"error", p.error ? json(*p.error) : json()}});
  return {{"success", true},
          {"output", "Snapshot of " + snap->name + ": " + std::to_string(snap->files.size()) + " file(s) in " + snap->dir},
          {"data", {{"snapshotDir", snap->dir}, {"files", snap->files}, {"pdfs", std::move(pdf_list)}}},
          {"pdfNote", pdf_note},
          {"_hint", "Restore by copying the files back over the project (close it in KiCad first). Snapshots live "
                    "inside the project folder, so a project zip or git commit includes them unless ignored."}};
}

}  // namespace verbs_project_file

}  // namespace trelvo
