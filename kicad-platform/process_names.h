#pragma once
// Which KiCad programs run on this machine, from the system's process list.
// A KiCad lock file is only treated as stale when this list was taken and
// shows no KiCad at all, so a failed snapshot must never read as "none".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kplat {

enum class KicadRunning { yes, no, unknown };

struct KicadProcesses {
  std::vector<std::uint32_t> pids;
  KicadRunning running = KicadRunning::unknown;
  std::string error;  // the system's error text when the snapshot failed
};

// True for the image names of KiCad's programs: kicad, pcbnew, eeschema and
// kicad-cli, with or without ".exe", in any letter case.
bool is_kicad_image_name(std::string_view name);

// Snapshot of the running KiCad programs, from find_processes (processes of
// the KiCad 10 chroot and those started through its shim count too).
KicadProcesses running_kicad_pids();

}  // namespace kplat
