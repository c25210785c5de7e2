#include "kicad-platform/cpu_share.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kplat {
namespace {
std::atomic<std::size_t> g_held{0};
}  // namespace

std::size_t process_cpus() {
  static const std::size_t cpus = [] {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  }();
  return cpus;
}

CpuHold::CpuHold() { g_held.fetch_add(1, std::memory_order_relaxed); }

std::optional<CpuHold> CpuHold::if_spare() {
  const std::size_t most = process_cpus();
  std::size_t held = g_held.load(std::memory_order_relaxed);
  do {
    if (held >= most) return std::nullopt;
  } while (!g_held.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return CpuHold(Taken{});
}

CpuHold::CpuHold(CpuHold&& other) noexcept : holds_(other.holds_) { other.holds_ = false; }

CpuHold::~CpuHold() {
  if (holds_) g_held.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t CpuHold::held() { return g_held.load(std::memory_order_relaxed); }

}  // namespace kplat
