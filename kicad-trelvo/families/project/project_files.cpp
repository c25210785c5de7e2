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

// The advice for a refusal of the project verbs, by its cause.
struct ProjectRefusalHint {
  kcore::ProjectCause cause;
  std::string_view hint;
};
constexpr ProjectRefusalHint kProjectRefusalHints[] = {
    {kcore::ProjectCause::NoProjectInFolder, "Pass the .kicad_pro itself, or kicad_project_create to make one."},
    {kcore::ProjectCause::NoProjectFile, "Pass the absolute path of the .kicad_pro (or its folder)."},
    {kcore::ProjectCause::BadProjectName, "Use letters, digits, spaces, '-', '_' or '.'; no path separators."},
    {kcore::ProjectCause::ProjectExists, "Pick another name or folder; kicad_project_info reads the existing project."},
    {kcore::ProjectCause::BadLayers, "Pass layers: 2, 4, 6, ..."},
    {kcore::ProjectCause::GeneratedBroken, "File a bug."},
    {kcore::ProjectCause::FolderNotMade, "Pass a parent folder the desktop user can write."},
    {kcore::ProjectCause::FileNotWritten, "Check permissions on the folder."},
    {kcore::ProjectCause::ProjectUnreadable, "Check the path."},
    {kcore::ProjectCause::InfoNotJson, "A KiCad 5 .pro is not supported; open it in KiCad 10 once to convert."},
    {kcore::ProjectCause::RewriteBroken, "File a bug; nothing was changed."},
    {kcore::ProjectCause::ProjectGone, "Look at the folder again: the project may already have its new name."},
    {kcore::ProjectCause::BadNewName, "Use letters, digits, spaces, '-', '_' or '.'."},
    {kcore::ProjectCause::SameName, "Pass a different newName."},
    {kcore::ProjectCause::TargetExists, "Pick a name no file in the folder uses."},
    {kcore::ProjectCause::RenameNotJson, "Open the project in KiCad 10 once."},
    {kcore::ProjectCause::FileUnreadable, "Check permissions."},
    {kcore::ProjectCause::BrokenSchematic, "Fix or remove the broken schematic first."},
    {kcore::ProjectCause::BrokenBoard, "Fix the board first (kicad_lint_board)."},
    {kcore::ProjectCause::ProjectOpen,
     "Close the project in KiCad (save first), then retry. A stale ~*.lck left by a crash can " "be deleted once no KiCad is running."},
    {kcore::ProjectCause::RenameFailed,
     "Some files may already have their new names; kicad_project_info on the folder shows what " "is there."},
    {kcore::ProjectCause::SnapshotFailed, "Check that the project folder is writable."},
};

std::string project_refusal_hint(kcore::ProjectCause cause, const std::optional<std::string>& given) {
  if (cause == kcore::ProjectCause::SeveralProjects) {
    std::string all;
    for (const fs::path& f : kcore::project_files_in(fs::path(given.value_or(""))))
      all += (all.empty() ? "" : ", ") + kcore::to_forward_slashes(f);
    return "Pass one of: " + all;
  }
  for (const ProjectRefusalHint& row : kProjectRefusalHints)
    if (row.cause == cause) return std::string(row.hint);
  return "";
}

json failure(const kcore::CoreError& e, kcore::ProjectCause cause,
             const std::optional<std::string>& given = std::nullopt) {
  return core_error_reply(e, project_refusal_hint(cause, given));
}

std::variant<fs::path, json> project_arg(const json& args) {
  const std::optional<std::string> path = first_string_arg(args, {"projectPath", "filePath", "path"});
  if (!path)
    return error_reply("missing_arg", "projectPath is required", "Pass the absolute path of the .kicad_pro (or its folder).");
  kcore::ProjectCause cause = kcore::ProjectCause::None;
  kcore::Result<fs::path> project = kcore::resolve_project(*path, &cause);
  if (!project) return failure(project.error(), cause, path);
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
    // A whole count goes to the board template, which names the ones it
    // cannot make; a text, a fraction or a negative number is refused here
    // rather than read as the default.
    const std::int64_t n = layers->is_number_integer() ? layers->get<std::int64_t>() : -1;
    if (n < 0 || n > (1 << 30))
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
  kcore::ProjectCause cause = kcore::ProjectCause::None;
  kcore::Result<kcore::ProjectCreated> made = kcore::create_project(request, &cause);
  if (!made) return failure(made.error(), cause);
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
  kcore::ProjectCause cause = kcore::ProjectCause::None;
  kcore::Result<json> info = kcore::project_info(std::get<fs::path>(project), &cause);
  if (!info) return failure(info.error(), cause);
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
  kcore::ProjectCause cause = kcore::ProjectCause::None;
  kcore::Result<kcore::RenameOutcome> done =
      kcore::rename_project(std::get<fs::path>(project), *new_name, dry_run, windows, &cause);
  if (!done) return failure(done.error(), cause);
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
  kcore::ProjectCause cause = kcore::ProjectCause::None;
  kcore::Result<kcore::Snapshot> snap =
      kcore::snapshot_project(std::get<fs::path>(project), stamp, label, cli ? &runner : nullptr, &cause);
  if (!snap) return failure(snap.error(), cause);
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
