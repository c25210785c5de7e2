#include "kicad-core/kicad_env/kicad_upkeep.h"

#include <map>
#include <optional>
#include <string>

#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace kicad_upkeep_facts {

// The variables of a process's environment, when the system shows them.
std::optional<std::map<std::string, std::string>> process_environment(std::uint32_t pid) {
#ifdef _WIN32
  (void)pid;
  return std::nullopt;
#else
  std::string raw;
  if (kplat::read_file(fs::path("/proc") / std::to_string(pid) / "environ", raw)) return std::nullopt;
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

// Where a KiCad with this environment keeps its settings, as KiCad itself
// chooses on Linux; none when the environment does not tell.
std::optional<fs::path> settings_root_of(const std::map<std::string, std::string>& vars) {
  const auto get = [&](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto own = get("KICAD_CONFIG_HOME")) return fs::path(*own);
  if (auto app = get("APPDATA")) return fs::path(*app) / "kicad";
  if (auto xdg = get("XDG_CONFIG_HOME")) return fs::path(*xdg) / "kicad";
  if (auto home = get("HOME")) return fs::path(*home) / ".config" / "kicad";
  return std::nullopt;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return (ea ? a.lexically_normal() : ca) == (eb ? b.lexically_normal() : cb);
}

}  // namespace kicad_upkeep_facts

KicadRunningState kicad_running_over(const fs::path& config_root) {
  using namespace kicad_upkeep_facts;
  KicadRunningState state = kicad_running_state();
  if (!state.running || !*state.running) return state;
  std::vector<std::uint32_t> ours;
  for (const std::uint32_t pid : state.pids) {
    const std::optional<std::map<std::string, std::string>> vars = process_environment(pid);
    const std::optional<fs::path> root = vars ? settings_root_of(*vars) : std::nullopt;
    if (!root || same_folder(*root, config_root)) ours.push_back(pid);
  }
  state.pids = std::move(ours);
  state.running = !state.pids.empty();
  state.mayBeRunning = *state.running;
  return state;
}

}  // namespace kcore
