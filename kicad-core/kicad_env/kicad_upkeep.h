#pragma once
// Facts the upkeep of a KiCad installation needs: which running KiCad would
// rewrite the settings in a given folder when it exits.

#include <filesystem>

#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

// kicad_running_state narrowed to the KiCad processes that keep their
// settings under `config_root`. A KiCad started with another settings root
// (another HOME, XDG_CONFIG_HOME or KICAD_CONFIG_HOME, as another user's or
// a test's KiCad is) never writes these files, so it does not count. A
// process whose environment cannot be read counts: it may be ours.
KicadRunningState kicad_running_over(const std::filesystem::path& config_root);

}  // namespace kcore
