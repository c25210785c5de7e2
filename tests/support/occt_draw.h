#pragma once
// OpenCascade's Draw interpreter as a test oracle for 3D files, run in batch
// on a script. Debian ships the plugin libraries versioned only, so a private
// folder gives them the names Draw loads.

#include <string>

#include "tests/support/test_paths.h"

namespace trelvo_test {

class OcctDraw {
 public:
  // Throws when occt-draw is not installed.
  OcctDraw();
  // The script's standard output (MODELING and XSDRAW are loaded first).
  std::string run(const std::string& script) const;

 private:
  TempDir libs_{"occt-"};
  std::string exe_;
};

}  // namespace trelvo_test
