#pragma once
// KiCad's top-level windows as the taskbar code needs them: their handles.

#include <cstdint>
#include <vector>

namespace kplat {

// The handles of KiCad's visible top-level windows, in z order; empty when
// KiCad shows none (always so on a desktop without KiCad, as on Linux).
std::vector<std::uint64_t> kicad_window_handles();

}  // namespace kplat
