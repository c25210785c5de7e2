#include "kicad-platform/process_names.h"

#include <algorithm>
#include <cctype>

#include "kicad-platform/process.h"

namespace kplat {

bool is_kicad_image_name(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  const auto& names = kicad_process_names();
  return std::find(names.begin(), names.end(), n) != names.end();
}

KicadProcesses running_kicad_pids() {
  KicadProcesses result;
  const ProcessScan scan = find_processes(kicad_process_names());
  if (!scan.ok) {
    result.error = scan.error;
    return result;
  }
  for (const ProcessInfo& p : scan.processes) result.pids.push_back(static_cast<std::uint32_t>(p.pid));
  std::sort(result.pids.begin(), result.pids.end());
  result.pids.erase(std::unique(result.pids.begin(), result.pids.end()), result.pids.end());
  result.running = result.pids.empty() ? KicadRunning::no : KicadRunning::yes;
  return result;
}

}  // namespace kplat
