#pragma once
// Whether KiCad runs, as this server may say so: a desktop that lists no
// KiCad window (Linux's stand-in, or a KiCad with no window up) still shows
// its processes and its API sockets, so no verb reports a running KiCad as
// not running. Which processes are this server's KiCad is one rule: this
// user's, keeping its settings under this server's (kicad_running_here), or
// started by this server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kcore::windows {

struct KicadPresence {
  std::size_t windows = 0;            // KiCad windows the desktop lists
  std::vector<std::uint32_t> pids;    // this server's KiCad programs (kicad, pcbnew, eeschema)
  std::vector<std::uint32_t> others;  // KiCad programs of another user or another KiCad home
  // API sockets in this server's reach where an editor answers; looked at
  // only when no process shows KiCad.
  std::vector<std::string> sockets;
  bool running() const { return windows != 0 || seen_without_windows(); }
  // KiCad shown by what a desktop without windows still shows.
  bool seen_without_windows() const { return !pids.empty() || !sockets.empty(); }
};
KicadPresence kicad_presence();

// `pids` split into this server's KiCad and the others: a KiCad process is
// another's once it is known to be another user's or to keep its settings in
// another KiCad home (kicad_settings_owner), and never when this server
// started it. The others are never ended.
struct KicadOwners {
  std::vector<std::uint32_t> ours;
  std::vector<std::uint32_t> others;
};
KicadOwners split_kicad_pids(const std::vector<std::uint32_t>& pids);

// Whether a KiCad that reads this server's settings and library tables runs
// (a listed KiCad window, or kicad_running_here); none when no window is
// listed and the process list cannot be read.
std::optional<bool> kicad_over_settings_running();

}  // namespace kcore::windows
