#pragma once
// A KiCad project as a whole: finding its project file, its lock files, a new
// project's files (KiCad 10 formats), a report on what it holds, renaming it
// with the references inside its files, and timestamped snapshots. Files
// only: nothing here talks to a running KiCad. Every failure carries its
// reason; the verb words the advice.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct CliRun;

// ---- the project frame ----

// Why a call below refused, told apart where one error code has several
// causes; each call that takes one sets it with the error it returns.
enum class ProjectCause : std::uint8_t {
  None,
  NoProjectInFolder,
  SeveralProjects,
  NoProjectFile,
  BadProjectName,
  ProjectExists,
  BadLayers,
  GeneratedBroken,
  FolderNotMade,
  FileNotWritten,
  ProjectUnreadable,
  InfoNotJson,
  RewriteBroken,
  ProjectGone,
  BadNewName,
  SameName,
  TargetExists,
  RenameNotJson,
  FileUnreadable,
  BrokenSchematic,
  BrokenBoard,
  ProjectOpen,
  RenameFailed,
  SnapshotFailed,
};

// The .kicad_pro files directly in a folder, sorted by path.
std::vector<std::filesystem::path> project_files_in(const std::filesystem::path& folder);

// The project file named by a path: the .kicad_pro itself, the folder that
// holds exactly one, or a document whose sibling .kicad_pro shares its stem.
// "project_not_found", "ambiguous_project".
Result<std::filesystem::path> resolve_project(const std::string& path, ProjectCause* cause = nullptr);

// 1 to 120 bytes; no leading ".", no trailing "." or space; none of
// " * / : < > ? \ |, control characters or U+007F..U+009F.
bool valid_project_name(std::string_view name);

// "~*.lck" names in the folder (not below), byte order; empty when unlistable.
std::vector<std::string> list_lock_files(const std::filesystem::path& folder);

// ---- new project files ----

// The .kicad_pro text: KiCad 10's minimal project with the Default net class,
// the root sheet and the text variables.
std::string build_project_settings(const std::string& name, const std::string& root_uuid,
                                   const std::map<std::string, std::string>& text_variables);
// The blank root schematic (KiCad 10, version 20260306).
std::string blank_schematic_text(const std::string& root_uuid, const std::optional<std::string>& title);

struct ProjectCreateRequest {
  std::string parentDir;
  std::string name;
  std::uint64_t layers = 2;
  std::map<std::string, std::string> textVariables;
  std::optional<std::string> title;
  std::optional<std::string> fabRules;  // recorded as the text variable FAB_RULES
  bool dryRun = false;
};

struct ProjectCreated {
  std::string projectDir;          // forward slashes
  std::vector<std::string> files;  // .kicad_pro, .kicad_sch, .kicad_pcb
  std::string rootSheetUuid;
  std::uint64_t layers = 2;
  std::map<std::string, std::string> textVariables;
};

// Makes the folder and its three files (nothing with dryRun). Refuses a
// folder that already holds a project file, or a schematic or board of the
// new name ("project_exists"): nothing is written over.
Result<ProjectCreated> create_project(const ProjectCreateRequest& request, ProjectCause* cause = nullptr);

// ---- reading ----

// The body of kicad_project_info: name, projectFile, projectDir, files,
// rootSchematic, sheets, board, textVariables, netClasses, netClassPatterns,
// lastModified, locks.
Result<nlohmann::json> project_info(const std::filesystem::path& project_file, ProjectCause* cause = nullptr);

// ---- renaming ----

struct RenamePlan {
  std::vector<std::pair<std::filesystem::path, std::string>> writes;
  std::vector<std::filesystem::path> removes;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  std::vector<std::string> changes;
};
nlohmann::json rename_plan_json(const RenamePlan& plan);

// A top-level window as the rename sees it.
struct WindowTitle {
  std::string title;
  std::string image;  // the process's executable name
};
// The titles of KiCad's windows that show the project of that name.
std::vector<std::string> project_window_titles(const std::vector<WindowTitle>& windows, std::string_view name);

struct RenameOutcome {
  RenamePlan plan;
  std::vector<std::string> locks;
  std::vector<std::string> windows;
  std::string oldName;
  std::filesystem::path newProjectFile;
  bool applied = false;
};

// Plans the rename (every schematic of the folder and of the sheet tree, the
// board's sheet references and title, the local settings, rules and backups),
// checks every rewritten file parses, and unless dryRun applies it: writes,
// then moves, then removes. A failure before the removes puts back what was
// written or moved, so the old project stays whole. Refuses
// ("project_open", detail plan) while lock files or windows show the project.
Result<RenameOutcome> rename_project(const std::filesystem::path& project_file, const std::string& new_name,
                                     bool dry_run, const std::vector<WindowTitle>& windows,
                                     ProjectCause* cause = nullptr);

// ---- snapshots ----

struct SnapshotPdf {
  std::string file;
  bool ok = false;
  std::optional<std::string> error;
};
struct Snapshot {
  std::string dir;                 // forward slashes
  std::vector<std::string> files;  // names, in copy order
  std::vector<SnapshotPdf> pdfs;
  std::string name;                // the project's
};
using SnapshotCliRunner = std::function<CliRun(const std::vector<std::string>& args, std::chrono::seconds limit)>;
// "[-label slug]" of a snapshot: ASCII letters, digits and "_" kept, the rest
// "-", outer "-" dropped, 40 characters at most.
std::string snapshot_label_slug(std::string_view label);
// Copies the project's documents into snapshots/<stamp>[-slug][-n]/ and,
// with a runner, exports the schematic and board PDFs there.
Result<Snapshot> snapshot_project(const std::filesystem::path& project_file, const std::string& stamp,
                                  const std::optional<std::string>& label, const SnapshotCliRunner* runner,
                                  ProjectCause* cause = nullptr);

}  // namespace kcore
