#pragma once
// Reading and editing the rules a project file (.kicad_pro) keeps: finding
// the file from a project or board path, KiCad's lock files, and one
// read-plan-write cycle per call. The file is read and parsed once, every
// edit is planned on the parsed value, and the new text is written once with
// a backup ("{file}.zelk-bak"), refused when the file changed meanwhile.
// KiCad keeps project settings in memory and writes its own copy back when
// it saves, so a project KiCad holds open is not written unless the caller
// allows it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

// The project file a path names: the path itself when its extension is
// exactly ".kicad_pro", else the file of the same stem with that extension
// beside it (a board names its project). Fails with "project_not_found"
// when that is not an existing file.
Result<std::filesystem::path> rules_project_file(const std::string& given);

// KiCad's lock files that exist for the project ("~{stem}.kicad_pro.lck",
// then .kicad_pcb, then .kicad_sch, in the project's folder), forward slashes.
std::vector<std::string> project_lock_files(const std::filesystem::path& project_file);

// Those lock files split into the ones a running KiCad may hold (`live`) and
// the ones a crash here left behind while no KiCad runs (`stale`).
struct ProjectLocks {
  std::vector<std::string> live, stale;
};
ProjectLocks project_open_locks(const std::filesystem::path& project_file, const KicadProcessProbe& probe = {});

struct ProjectRulesCall {
  std::string given;  // the caller's project or board path, not empty
  bool dryRun = false;
  bool allowOpen = false;
  // The call's edits, run on the parsed project (a JSON object); each
  // appends its change records. Empty for a read.
  std::function<Status(nlohmann::json& project, nlohmann::json& changes)> edit;
  // The read form the reply carries, of the project as the reply describes
  // it: as read, or as edited.
  std::function<nlohmann::json(const nlohmann::json& project, const std::filesystem::path& project_file)> report;
  // Which KiCad programs run; empty: this machine's process list.
  KicadProcessProbe probe;
};

enum class ProjectRulesStage {
  Read,      // no edit asked
  NoChange,  // the edits moved nothing; nothing written
  DryRun,    // planned, not written
  Written,
};

struct ProjectRulesOutcome {
  std::string projectPath;  // forward slashes
  ProjectRulesStage stage = ProjectRulesStage::Read;
  // Whether KiCad holds the project: a lock file that no crash left behind.
  bool kicadOpen = false;
  // Lock files left by a KiCad that no longer runs here; they hold nothing.
  std::vector<std::string> staleLocks;
  std::shared_ptr<const nlohmann::json> changes;  // the records, in order; an empty list for a read
  std::string backup;                             // forward slashes, when written
  std::shared_ptr<const nlohmann::json> report;   // the call's read form
};

// One call of the cycle. Failures: "project_not_found", "project_unreadable"
// and "project_unparsable" (each with its reason), the edit's own failure,
// "project_open" (details `locks`, `mutated` false and `changes`: what
// would have been written) when KiCad holds the project and allowOpen is
// off, and "file_changed" / "write_failed" (detail `mutated` false). An
// edit that moves nothing, and a dry run, answer before the open check.
// Nothing is written on any failure.
Result<ProjectRulesOutcome> run_project_rules(const ProjectRulesCall& call);

}  // namespace kcore
