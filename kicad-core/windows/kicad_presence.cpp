#include "kicad-core/windows/kicad_presence.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-platform/process.h"

namespace kcore::windows {

namespace kicad_presence_facts {

// A stale socket file is harmless and common (KiCad leaves it behind when it
// is killed): only one where an editor answers counts.
constexpr auto kSocketProbe = std::chrono::milliseconds(500);

bool socket_file_there(const std::string& address) {
  std::error_code ec;
  const std::string path = address.rfind("ipc://", 0) == 0 ? address.substr(6) : address;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace kicad_presence_facts

KicadOwners split_kicad_pids(const std::vector<std::uint32_t>& pids) {
  KicadOwners out;
  const OptPath root = kicad_config_root();
  for (const std::uint32_t pid : pids) {
    // What the server started is its own KiCad, whatever home it was handed;
    // any other is another's only once that is known, never on a guess.
    const bool others = !kplat::is_detached_child(static_cast<int>(pid)) &&
                        (root ? kicad_settings_owner(pid, *root) == SettingsOwner::Elsewhere
                              : kplat::process_of_this_user(pid) == false);
    (others ? out.others : out.ours).push_back(pid);
  }
  return out;
}

KicadPresence kicad_presence() {
  using namespace kicad_presence_facts;
  KicadPresence out;
  out.windows = window_list_or_empty().size();
  const KicadRunningState state = kicad_running_state();
  KicadOwners owners = split_kicad_pids(state.pids);
  out.pids = std::move(owners.ours);
  out.others = std::move(owners.others);
  if (!out.pids.empty()) return out;
  for (const std::optional<std::string>& socket : ipc::editor_sockets()) {
    const std::string address = socket.value_or(ipc::default_socket_address());
    if (!socket_file_there(address)) continue;
    if (ipc::probe_board_at(socket, "", kSocketProbe) != ipc::BoardProbe::NoAnswer) out.sockets.push_back(address);
  }
  return out;
}

std::optional<bool> kicad_over_settings_running() {
  if (kicad_windows_open()) return true;
  return kicad_running_here().running;
}

}  // namespace kcore::windows
