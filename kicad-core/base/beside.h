#pragma once
// Work on a thread of its own, so hashing or checking a large board runs
// beside its parse, its reply or its write instead of after them.

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "kicad-platform/thread_names.h"

namespace kcore {

// Starts `work` on a thread named `name`; without a thread it runs on the
// caller's when asked for, as it does when `on_a_thread` is false. What it reads must outlive it; dropping it
// unasked stops the work early where it can (the work is handed a flag it
// may read), and waits for it either way.
template <class T>
class Beside {
 public:
  explicit Beside(std::function<T(const std::atomic<bool>*)> work, const char* name = "kicad-board-beside",
                  bool on_a_thread = true)
      : work_(std::move(work)) {
    if (!on_a_thread) return;
    kplat::NamedThreadStart started = kplat::start_named_thread(name, [this] {
      try {
        value_.emplace(work_(&stop_));
      } catch (...) {
        failure_ = std::current_exception();  // thrown where the answer is asked for
      }
    });
    if (!started.error) thread_ = std::move(started.thread);
  }
  ~Beside() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  const T& get() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!value_) value_.emplace(work_(nullptr));
    return *value_;
  }
  // The answer, moved out: get() is not asked again.
  T take() {
    get();
    return std::move(*value_);
  }

 private:
  std::function<T(const std::atomic<bool>*)> work_;
  std::atomic<bool> stop_{false};
  std::optional<T> value_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace kcore
