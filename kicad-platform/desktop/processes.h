#pragma once
// KiCad's processes as the window layer sees them: executable names of
// windows' processes, the process snapshot, name queries with start times,
// Windows command-line quoting for starting KiCad, and the rule that keeps
// the server's own projects out of KiCad's recent-projects list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-platform/desktop/enumerate.h"
#include "kicad-platform/desktop/os_desktop.h"

namespace kplat::desktop {

// The full image path of a process; empty when it cannot be opened or read.
std::string process_image_path(std::uint32_t pid);
// The path's last component after '\' or '/', ASCII lower-cased.
std::string exe_name_of_pid(std::uint32_t pid);
std::string cached_exe_name(ExeNameCache& cache, std::uint32_t pid);
// Every running process, in snapshot order; empty when no snapshot.
std::vector<ProcessEntry> process_snapshot();
// The entries named like `names` (ignoring ASCII case), or KiCad's executables
// when `names` is empty; process id 0 never counts.
std::vector<ProcessInfo> filter_processes_by_name(const std::vector<ProcessEntry>& entries,
                                                  const std::vector<std::string>& names);
// The same over the primitives of one desktop.
std::vector<ProcessInfo> filter_processes_on(OsDesktop& os, const std::vector<ProcessEntry>& entries,
                                             const std::vector<std::string>& names);
std::vector<ProcessInfo> list_kicad_processes(const std::vector<std::string>& names);

// kicad.exe, eeschema.exe, pcbnew.exe, kicad-cli.exe, pl_editor.exe,
// bitmap2component.exe, pcb_calculator.exe, gerbview.exe; ASCII case ignored.
bool is_kicad_exe(std::string_view exe);
bool not_same_name_ci(std::string_view name, std::string_view other);

// One argument as the Windows command-line parser reads it back.
std::string quote_windows_arg(std::string_view arg);

// What the server itself made: project files and the folders that hold its
// temporary and demonstration projects, recorded when it made them.
struct ServerProjects {
  std::vector<std::string> projects;
  std::vector<std::string> folders;
};
// True when an entry of KiCad's open-projects list names a project of the
// server: one of its projects, or a project inside one of its recorded
// folders whose name has the server's form ("zelk-…" or "in-…-demo"). A
// folder merely named like the server's is the user's and stays.
bool is_bridge_project_path(const nlohmann::json& entry, const ServerProjects& made);

// A FILETIME (100 ns units since 1601) as seconds since 1970; 0 before 1970.
std::uint64_t filetime_to_unix(std::uint64_t filetime);

}  // namespace kplat::desktop
