#include <cstdio>

#include "kicad-platform/version.h"

int main() {
  std::fprintf(stderr, "[kicad-trelvo] v%s\n", kplat::kTrelvoVersion);
  return 0;
}
