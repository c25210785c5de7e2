#pragma once
// The clock of window control: every timed loop of the window layer, the
// focus etiquette and the host client reads the time and sleeps through it,
// so tests can run a 20 s heal or a 110 s wait in microseconds.

#include <chrono>
#include <mutex>

namespace kplat::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() = 0;
  virtual WallTime wall_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;
};

// The process's clock: the system's own unless a test installed another.
Clock& desktop_clock();
// Installs a clock (not owned; it must outlive its use); nullptr puts the
// system clock back.
void set_desktop_clock(Clock* clock);

// A clock that only moves when it is told to or slept on: a sleep returns at
// once, having advanced both times by the span.
class ManualClock : public Clock {
 public:
  ManualClock();
  SteadyTime steady_now() override;
  WallTime wall_now() override;
  void sleep_for(std::chrono::nanoseconds span) override;
  void advance(std::chrono::nanoseconds span);
  // Total time slept through sleep_for (not advance).
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mutex_;
  SteadyTime steady_;
  WallTime wall_;
  std::chrono::nanoseconds slept_{0};
};

// Installs a manual clock for one scope (a test) and restores the system one.
class ScopedManualClock {
 public:
  ScopedManualClock() { set_desktop_clock(&clock_); }
  ~ScopedManualClock() { set_desktop_clock(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
};

}  // namespace kplat::desktop
