#include "kicad-platform/desktop/processes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-platform/utf8.h"

namespace kplat::desktop {

namespace {

constexpr std::string_view kKicadExes[] = {"kicad.exe",        "eeschema.exe",         "pcbnew.exe",
                                           "kicad-cli.exe",    "pl_editor.exe",        "bitmap2component.exe",
                                           "pcb_calculator.exe", "gerbview.exe"};

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ULL;

std::string lower_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii_text(a) == lower_ascii_text(b);
}

// The path with '\' for '/' and lower-cased, as KiCad's list and the
// server's records are compared.
std::string normalised_project_path(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  return unicode_lower(s);
}

bool all_of_chars(std::string_view s, bool hyphen) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [hyphen](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (hyphen && c == '-');
  });
}

// "zelk-" and one or more of a-z, 0-9, '-'; or "in-", one or more of a-z,
// 0-9, and "-demo".
bool has_server_folder_name(std::string_view piece) {
  if (piece.starts_with("zelk-")) return all_of_chars(piece.substr(5), true);
  if (piece.size() > 8 && piece.starts_with("in-") && piece.ends_with("-demo"))
    return all_of_chars(piece.substr(3, piece.size() - 8), false);
  return false;
}

}  // namespace

std::string process_image_path(std::uint32_t pid) { return os_desktop().process_image_path(pid); }

std::string exe_name_of_pid(std::uint32_t pid) {
  const std::string path = process_image_path(pid);
  const std::size_t slash = path.find_last_of("\\/");
  return lower_ascii_text(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string cached_exe_name(ExeNameCache& cache, std::uint32_t pid) {
  auto it = cache.find(pid);
  if (it != cache.end()) return it->second;
  return cache.emplace(pid, exe_name_of_pid(pid)).first->second;
}

std::vector<ProcessEntry> process_snapshot() {
  std::optional<std::vector<ProcessEntry>> entries = os_desktop().process_snapshot();
  if (!entries) return {};
  for (ProcessEntry& e : *entries) e.exe = lower_ascii_text(e.exe);
  return std::move(*entries);
}

std::uint64_t filetime_to_unix(std::uint64_t filetime) {
  return filetime < kUnixEpochFiletime ? 0 : (filetime - kUnixEpochFiletime) / 10'000'000ULL;
}

std::vector<ProcessInfo> filter_processes_by_name(const std::vector<ProcessEntry>& entries,
                                                  const std::vector<std::string>& names) {
  return filter_processes_on(os_desktop(), entries, names);
}

std::vector<ProcessInfo> filter_processes_on(OsDesktop& os, const std::vector<ProcessEntry>& entries,
                                             const std::vector<std::string>& names) {
  std::vector<ProcessInfo> out;
  for (const ProcessEntry& e : entries) {
    if (e.pid == 0) continue;
    const bool wanted =
        names.empty() ? is_kicad_exe(e.exe)
                      : std::any_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return equal_ascii_ci(e.exe, n); });
    if (!wanted) continue;
    ProcessInfo info;
    info.pid = e.pid;
    info.exe = e.exe;
    info.path = os.process_image_path(e.pid);
    std::replace(info.path.begin(), info.path.end(), '\\', '/');
    if (std::optional<std::uint64_t> created = os.process_creation_time(e.pid)) {
      info.started = true;
      info.startUnix = filetime_to_unix(*created);
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ProcessInfo> list_kicad_processes(const std::vector<std::string>& names) {
  return os_desktop().list_processes(names);
}

std::vector<ProcessInfo> OsDesktop::list_processes(const std::vector<std::string>& names) {
  std::vector<ProcessEntry> entries = process_snapshot().value_or(std::vector<ProcessEntry>{});
  for (ProcessEntry& e : entries) e.exe = lower_ascii_text(e.exe);
  return filter_processes_on(*this, entries, names);
}

bool is_kicad_exe(std::string_view exe) {
  return std::any_of(std::begin(kKicadExes), std::end(kKicadExes),
                     [&](std::string_view k) { return equal_ascii_ci(exe, k); });
}

bool not_same_name_ci(std::string_view name, std::string_view other) { return !equal_ascii_ci(name, other); }

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled and the
    // quote escaped; before anything else they stand as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

bool is_bridge_project_path(const nlohmann::json& entry, const ServerProjects& made) {
  if (!entry.is_string()) return false;
  const std::string path = normalised_project_path(entry.get_ref<const std::string&>());
  for (const std::string& p : made.projects) {
    if (normalised_project_path(p) == path) return true;
  }
  std::vector<std::string> folders;
  for (const std::string& f : made.folders) {
    std::string n = normalised_project_path(f);
    while (n.size() > 1 && n.back() == '\\') n.pop_back();
    folders.push_back(std::move(n));
  }
  // Every piece but the last, with the path up to it.
  std::size_t start = 0;
  for (std::size_t end = path.find('\\'); end != std::string::npos; end = path.find('\\', start)) {
    const std::string_view piece = std::string_view(path).substr(start, end - start);
    const std::string prefix = path.substr(0, end);
    if (has_server_folder_name(piece) && std::find(folders.begin(), folders.end(), prefix) != folders.end())
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kplat::desktop
