#include "kicad-core/kicad_env/kicad_upkeep.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/server_state/state_files.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/process.h"

namespace kcore {

namespace fs = std::filesystem;

namespace kicad_upkeep_facts {

// The variables of a process's environment, when the system shows them.
std::optional<std::map<std::string, std::string>> process_environment(std::uint32_t pid) {
#ifdef _WIN32
  (void)pid;
  return std::nullopt;
#else
  const std::optional<std::string> block = kplat::process_environment_block(pid);
  if (!block) return std::nullopt;
  const std::string& raw = *block;
  std::map<std::string, std::string> vars;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(start, end - start);
    if (const std::size_t eq = entry.find('='); eq != std::string::npos && eq > 0)
      vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return vars;
#endif
}

// Whether the process is this user's; none when the system does not say.
std::optional<bool> of_this_user(std::uint32_t pid) {
#ifdef _WIN32
  (void)pid;
  return std::nullopt;
#else
  return kplat::process_of_this_user(pid);
#endif
}

// The home folder the user database gives the owner of a process: where a
// KiCad started without HOME keeps its settings (wxWidgets falls back to it).
std::optional<fs::path> owner_home(std::uint32_t pid) {
#ifdef _WIN32
  (void)pid;
  return std::nullopt;
#else
  return kplat::process_owner_home(pid);
#endif
}

// Where a KiCad with this environment keeps its settings, as KiCad itself
// chooses on Linux (`home` when the environment names no home); none when
// neither tells.
std::optional<fs::path> settings_root_of(const std::map<std::string, std::string>& vars,
                                         const std::optional<fs::path>& home) {
  const auto get = [&](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto own = get("KICAD_CONFIG_HOME")) return fs::path(*own);
  if (auto app = get("APPDATA")) return fs::path(*app) / "kicad";
  if (auto xdg = get("XDG_CONFIG_HOME")) return fs::path(*xdg) / "kicad";
  if (auto named = get("HOME")) return fs::path(*named) / ".config" / "kicad";
  if (home) return *home / ".config" / "kicad";
  return std::nullopt;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return (ea ? a.lexically_normal() : ca) == (eb ? b.lexically_normal() : cb);
}

std::mutex& written_record_mutex() {
  static std::mutex m;
  return m;
}

fs::path written_record_file() { return kplat::zelk_state_dir() / "kicad-trelvo-written-files.json"; }

std::string record_key(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().generic_string();
}

nlohmann::json read_written_record() {
  const std::optional<std::string> text = read_state_file(written_record_file());
  nlohmann::json doc = text ? kplat::outside_json_or_discarded(*text) : nlohmann::json::object();
  if (!doc.is_object()) doc = nlohmann::json::object();
  if (!doc["files"].is_object()) doc["files"] = nlohmann::json::object();
  return doc;
}

}  // namespace kicad_upkeep_facts

KicadRunningState kicad_running_over(const fs::path& config_root) {
  KicadRunningState state = kicad_running_state();
  if (!state.running || !*state.running) return state;
  state.pids = kicad_pids_over(state.pids, config_root);
  state.running = !state.pids.empty();
  state.mayBeRunning = *state.running;
  return state;
}

SettingsOwner kicad_settings_owner(std::uint32_t pid, const fs::path& config_root) {
  using namespace kicad_upkeep_facts;
  // Another user's KiCad keeps its settings in that user's home, whatever
  // its environment names (a server running as root reads every one).
  if (of_this_user(pid) == false) return SettingsOwner::Elsewhere;
  const std::optional<std::map<std::string, std::string>> vars = process_environment(pid);
  // Gone since the scan, or ended and not yet reaped (a zombie, whose
  // environment reads as empty or not at all): it writes no settings any
  // more. A closing editor of another program stays listed like this.
  if (kplat::process_alive(pid) == kplat::Liveness::Gone || (vars && vars->empty())) return SettingsOwner::Gone;
  const std::optional<fs::path> root = vars ? settings_root_of(*vars, owner_home(pid)) : std::nullopt;
  if (!root) return SettingsOwner::Unknown;
  return same_folder(*root, config_root) ? SettingsOwner::Here : SettingsOwner::Elsewhere;
}

std::vector<std::uint32_t> kicad_pids_over(const std::vector<std::uint32_t>& pids, const fs::path& config_root) {
  std::vector<std::uint32_t> ours;
  for (const std::uint32_t pid : pids) {
    const SettingsOwner owner = kicad_settings_owner(pid, config_root);
    if (owner == SettingsOwner::Here || owner == SettingsOwner::Unknown) ours.push_back(pid);
  }
  return ours;
}

KicadRunningState kicad_running_here() {
  const OptPath root = kicad_config_root();
  return root ? kicad_running_over(*root) : kicad_running_state();
}

void record_written_file(const fs::path& path, std::string_view bytes) {
  using namespace kicad_upkeep_facts;
  std::lock_guard lock(written_record_mutex());
  nlohmann::json doc = read_written_record();
  doc["files"][record_key(path)] = sha256_hex(bytes);
  (void)write_state_file(written_record_file(), doc.dump(2) + "\n");
}

std::optional<std::string> recorded_file_digest(const fs::path& path) {
  using namespace kicad_upkeep_facts;
  std::lock_guard lock(written_record_mutex());
  const nlohmann::json doc = read_written_record();
  const auto it = doc["files"].find(record_key(path));
  if (it == doc["files"].end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void forget_written_file(const fs::path& path) {
  using namespace kicad_upkeep_facts;
  std::lock_guard lock(written_record_mutex());
  nlohmann::json doc = read_written_record();
  if (doc["files"].erase(record_key(path)) == 0) return;
  (void)write_state_file(written_record_file(), doc.dump(2) + "\n");
}

}  // namespace kcore
