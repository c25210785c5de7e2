#pragma once
// A private KiCad home for a benchmark that runs kicad-cli 10.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace bench {

// Puts the kicad-cli 10 shim first on PATH and KiCad's settings and documents
// folders inside `home`; the primary KiCad's paths, or none when it is not
// kicad-cli 10.
inline std::optional<kcore::KicadPaths> kicad10_home(const std::filesystem::path& home) {
  const std::string path = std::string("/var/cache/kicad-trelvo/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("USERPROFILE", (home / "profile").c_str(), 1);
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty() || !detection.installs.front().cliVersion.starts_with("10")) return std::nullopt;
  return kcore::kicad_path_context(detection.installs.front());
}

}  // namespace bench
