#include "kicad-core/project/project_rules.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process_names.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Which lock files a running KiCad may hold. A lock counts unless no KiCad
// program runs on this machine and the lock is one a crash here left behind
// (or is unreadable): such a lock only lingers, and refusing every edit for
// it would leave no way forward but allowOpen.
void sort_locks(const std::vector<std::string>& locks, const KicadProcessProbe& probe, std::vector<std::string>& live,
                std::vector<std::string>& stale) {
  if (locks.empty()) return;
  const kplat::KicadProcesses running = probe ? probe() : kplat::running_kicad_pids();
  for (const std::string& lock : locks)
    (running.running == kplat::KicadRunning::no && lock_is_ours_or_broken(fs::path(lock)) ? stale : live)
        .push_back(lock);
}

}  // namespace

Result<fs::path> rules_project_file(const std::string& given) {
  fs::path path(given);
  if (path.extension() != ".kicad_pro") path.replace_extension(".kicad_pro");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return core_error("project_not_found", "no project file at " + to_forward_slashes(path));
  return path;
}

ProjectLocks project_open_locks(const fs::path& project_file, const KicadProcessProbe& probe) {
  ProjectLocks out;
  sort_locks(project_lock_files(project_file), probe, out.live, out.stale);
  return out;
}

std::vector<std::string> project_lock_files(const fs::path& project_file) {
  std::vector<std::string> out;
  const std::string stem = path_to_utf8(project_file.stem());
  for (const char* ext : {".kicad_pro", ".kicad_pcb", ".kicad_sch"}) {
    const fs::path lock = project_file.parent_path() / fs::path("~" + stem + ext + ".lck");
    std::error_code ec;
    if (fs::symlink_status(lock, ec).type() != fs::file_type::not_found) out.push_back(to_forward_slashes(lock));
  }
  return out;
}

Result<ProjectRulesOutcome> run_project_rules(const ProjectRulesCall& call) {
  Result<fs::path> found = rules_project_file(call.given);
  if (!found) return found.error();
  const fs::path& file = *found;
  ProjectRulesOutcome out;
  out.projectPath = to_forward_slashes(file);

  std::string text;
  std::optional<std::string> unread = kplat::read_file(file, text);
  if (!unread && !kplat::is_valid_utf8(text)) unread = "the file is not valid UTF-8";
  if (unread)
    return core_error("project_unreadable", "cannot read " + out.projectPath + ": " + *unread);
  Result<json> parsed = parse_project_json(text, fs::path(out.projectPath));
  if (!parsed)
    return core_error(parsed.error().code, parsed.error().message);
  const json& project = *parsed;

  std::vector<std::string> locks;
  sort_locks(project_lock_files(file), call.probe, locks, out.staleLocks);
  out.kicadOpen = !locks.empty();

  if (!call.edit) {
    out.changes = std::make_shared<const json>(json::array());
    out.report = std::make_shared<const json>(call.report(project, file));
    return out;
  }
  if (!project.is_object())
    return core_error("project_unparsable", out.projectPath + " is not a KiCad project file: its JSON is not an object");
  json edited = project;
  json changes = json::array();
  if (Status planned = call.edit(edited, changes); !planned) return planned.error();
  out.changes = std::make_shared<const json>(changes);

  if (changes.empty()) {
    out.stage = ProjectRulesStage::NoChange;
    out.report = std::make_shared<const json>(call.report(project, file));
    return out;
  }
  if (call.dryRun) {
    out.stage = ProjectRulesStage::DryRun;
    out.report = std::make_shared<const json>(call.report(edited, file));
    return out;
  }
  if (!locks.empty() && !call.allowOpen) {
    CoreError open = core_error("project_open",
                                "KiCad has this project open; it keeps the project settings in memory and would "
                                "overwrite this edit on its next save");
    open = with_detail(std::move(open), "locks", locks);
    open = with_detail(std::move(open), "mutated", false);
    return with_detail(std::move(open), "changes", std::move(changes));
  }
  Result<std::string> backup = write_checked_with_backup(file, project_json_text(edited), text);
  if (!backup) return backup.error();
  out.stage = ProjectRulesStage::Written;
  out.backup = *backup;
  out.report = std::make_shared<const json>(call.report(edited, file));
  return out;
}

}  // namespace kcore
