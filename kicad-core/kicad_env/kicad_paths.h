#pragma once
// The folders and path variables of one KiCad version named by its number,
// without asking which KiCad is installed (the library tables need no more).

#include <optional>
#include <string>

#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

// KicadPaths of the version installed under `install_dir`: KiCad's settings
// and documents folders of that major.minor, and the path variables of its
// kicad_common.json.
KicadPaths kicad_paths_for_version(const std::string& version,
                                   std::optional<std::string> install_dir);

}  // namespace kcore
