#pragma once
// The process's CPUs as its computing threads share them. A request being
// served holds one; work that could run on a helper thread beside it takes a
// CPU only when one is spare, else it runs on the caller's thread. Requests
// side by side then fill the CPUs with one thread each, instead of each
// starting helpers that only take time from the others.

#include <cstddef>
#include <optional>

namespace kplat {

// The CPUs this process may run on (its affinity when it began).
std::size_t process_cpus();

// One CPU held until the hold ends.
class CpuHold {
 public:
  // Held whether or not one is spare: a request's own thread.
  CpuHold();
  // Held only when fewer than process_cpus() are held.
  static std::optional<CpuHold> if_spare();
  ~CpuHold();
  CpuHold(CpuHold&& other) noexcept;
  CpuHold& operator=(CpuHold&&) = delete;
  CpuHold(const CpuHold&) = delete;
  CpuHold& operator=(const CpuHold&) = delete;

  // How many are held now, over the whole process.
  static std::size_t held();

 private:
  struct Taken {};
  explicit CpuHold(Taken) {}
  bool holds_ = true;
};

}  // namespace kplat
