#include "kicad-platform/desktop/clock.h"

#include <atomic>
#include <thread>

namespace kplat::desktop {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds span) override { std::this_thread::sleep_for(span); }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_installed_clock{nullptr};

}  // namespace

Clock& desktop_clock() {
  Clock* installed = g_installed_clock.load(std::memory_order_acquire);
  return installed ? *installed : g_system_clock;
}

void set_desktop_clock(Clock* clock) { g_installed_clock.store(clock, std::memory_order_release); }

// Starts at the real times so that instants from before the switch still
// compare sensibly.
ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

SteadyTime ManualClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_;
}

WallTime ManualClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds span) {
  if (span.count() <= 0) return;
  std::lock_guard lock(mutex_);
  steady_ += span;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
  slept_ += span;
}

void ManualClock::advance(std::chrono::nanoseconds span) {
  std::lock_guard lock(mutex_);
  steady_ += span;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
}

std::chrono::nanoseconds ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace kplat::desktop
