#include "kicad-platform/kicad_windows.h"

#include "kicad-platform/desktop/enumerate.h"

namespace kplat {

std::vector<std::uint64_t> kicad_window_handles() { return desktop::visible_kicad_windows(); }

}  // namespace kplat
