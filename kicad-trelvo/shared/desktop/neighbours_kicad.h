#pragma once
// KiCad detection as the server start-up and the status object need it: the
// kicad-core detection cache under the runtime's names.

#include "kicad-core/kicad_env/cli.h"

namespace trelvo {

using KicadInstall = kcore::KicadInstall;
using KicadDetection = kcore::KicadDetection;

// The cached detection; detects afresh when nothing is cached or the cache is
// older than 59 seconds. Never fails.
using kcore::cached_kicad_install;

// Detects now and stores the result in the cache.
using kcore::refresh_kicad_install_cache;

}  // namespace trelvo
