#pragma once
// Between the two sides of the speed machinery.

#include <chrono>

namespace kplat {

// Starts watching for idle spells: the give-back follows each.
void watch_heap_idle(std::chrono::milliseconds idle_before_trim, std::chrono::milliseconds longest_idle);

}  // namespace kplat
