#pragma once
// KiCad's top-level windows as the taskbar code needs them: their handles.
// Off Windows this is a stand-in desktop that shows no window until a test
// adds some.

#include <cstdint>
#include <vector>

namespace kplat {

// The handles of KiCad's top-level windows, in list order; empty when the
// list cannot be had.
std::vector<std::uint64_t> kicad_window_handles();

// The stand-in desktop's list, for tests.
void stand_in_set_kicad_windows(std::vector<std::uint64_t> handles);

}  // namespace kplat
