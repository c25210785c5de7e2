#include "kicad-platform/installer_host.h"

#if !defined(_WIN32)
#include <cstdlib>

#include <unistd.h>

namespace kplat {

ElevationFacts elevation_facts() {
  ElevationFacts facts;
#if defined(__linux__)
  facts.platform = "linux";
#else
  facts.platform = "posix";
#endif
  if (const char* user = std::getenv("USER"); user && *user) facts.user = user;
  else if (const char* name = std::getenv("USERNAME"); name && *name) facts.user = name;
  const uid_t uid = ::geteuid();
  facts.effectiveUid = static_cast<std::uint32_t>(uid);
  facts.isUserAnAdmin = uid == 0;
  return facts;
}

// No system runs KiCad's Windows installer here.
std::unique_ptr<InstallerRunner> system_installer_runner() { return nullptr; }

}  // namespace kplat
#endif
