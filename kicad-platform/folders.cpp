#include "kicad-platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

namespace kplat {

namespace fs = std::filesystem;

namespace {

// The Windows profile variables only, without the Linux HOME fallback: the
// AppData folders below a profile only make sense when one was given.
OptPath windows_profile_dir() {
  if (OptPath p = env_path("USERPROFILE")) return p;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path && (*drive || *path)) return fs::path(std::string(drive) + path);
  return std::nullopt;
}

OptPath home_or_none() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  return env_path("USERPROFILE");
}

fs::path temp_template(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / (std::string(prefix) + "XXXXXX" + std::string(suffix));
}

}  // namespace

OptPath env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

OptPath user_profile_dir() {
  if (OptPath p = windows_profile_dir()) return p;
  return env_path("HOME");
}

OptPath documents_dir() {
  OptPath profile = user_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "Documents";
}

OptPath local_app_data_dir() {
  if (OptPath p = env_path("LOCALAPPDATA")) return p;
  if (OptPath profile = windows_profile_dir()) return *profile / "AppData" / "Local";
  if (OptPath p = env_path("XDG_DATA_HOME")) return p;
  if (OptPath home = env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

OptPath roaming_app_data_dir() {
  if (OptPath p = env_path("APPDATA")) return p;
  if (OptPath profile = windows_profile_dir()) return *profile / "AppData" / "Roaming";
  if (OptPath p = env_path("XDG_CONFIG_HOME")) return p;
  if (OptPath home = env_path("HOME")) return *home / ".config";
  return std::nullopt;
}

fs::path program_files_dir() { return env_path("ProgramFiles").value_or("/usr"); }

fs::path program_data_dir() { return env_path("ProgramData").value_or("/var/lib"); }

OptPath home_dir() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  return env_path("USERPROFILE");
}

OptPath kicad_logs_dir() {
  OptPath base = env_path("LOCALAPPDATA");
  if (!base) {
    OptPath home = home_or_none();
    if (!home) return std::nullopt;
    base = *home / ".local" / "share";
  }
  return *base / "Zelk Bridge" / "kicad-logs";
}

fs::path zelk_state_dir() {
  OptPath base = env_path("USERPROFILE");
  if (!base) base = env_path("HOME");
  if (!base) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = fs::path("/tmp");
  }
  return *base / ".zelk";
}

fs::path zelk_cache_dir() {
  // A relative folder would follow whatever the working folder is.
  if (OptPath set = env_path("ZELK_CACHE_DIR"); set && set->is_absolute()) return *set;
  return zelk_state_dir() / "cache";
}

std::vector<fs::path> list_kicad_log_files(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    if (entry.path().extension() != ".log") continue;
    const fs::file_time_type when = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    found.emplace_back(when, entry.path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::uint64_t dir_size_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (entry.is_symlink(entry_ec) || entry_ec) continue;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

fs::path make_temp_dir(std::string_view prefix, std::string* error) {
  std::string tmpl = temp_template(prefix, "").string();
  if (!::mkdtemp(tmpl.data())) {
    if (error) *error = "cannot make a temporary folder " + tmpl + ": " + std::strerror(errno);
    return {};
  }
  return fs::path(tmpl);
}

fs::path make_temp_file(std::string_view prefix, std::string_view suffix, std::string* error) {
  std::string tmpl = temp_template(prefix, suffix).string();
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    if (error) *error = "cannot make a temporary file " + tmpl + ": " + std::strerror(errno);
    return {};
  }
  ::close(fd);
  return fs::path(tmpl);
}

}  // namespace kplat
