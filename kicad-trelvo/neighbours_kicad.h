#pragma once
// KiCad detection as the server start-up and the status object need it. Until
// the KiCad environment work lands, detection finds nothing.

#include <string>
#include <vector>

namespace trelvo {

struct KicadInstall {
  std::string version;
  std::string baseDir;
  std::string binDir;
  std::string kicadCli;
  std::string cliVersion;
  std::string source;  // how it was found
  bool perUser = false;
};

struct KicadDetection {
  bool found = false;      // true implies at least one installation
  std::string version;     // best kicad-cli version, empty when none
  std::vector<KicadInstall> installs;  // the first is the primary one
};

// The cached detection; detects afresh when nothing is cached or the cache is
// older than 59 seconds. Never fails.
KicadDetection cached_kicad_install();

// Detects now and stores the result in the cache.
KicadDetection refresh_kicad_install_cache();

}  // namespace trelvo
