#pragma once
// When a call takes its turn to drive KiCad. A verb that may go live works on
// files beside every other call until it reaches an editor that serves its
// board; only then does it wait for the process's drive lock, and it keeps it
// to its end. The verb road says, per thread, how the turn is taken; on a
// thread without one (job threads that lock by themselves) it is a no-op.

#include <functional>

namespace kcore::ipc {

// Sets the thread's way of taking the turn for as long as it lives, and puts
// back the one it replaced (a composite step inside a verb).
class ScopedDriveTurn {
 public:
  explicit ScopedDriveTurn(std::function<void()> take);
  ~ScopedDriveTurn();
  ScopedDriveTurn(const ScopedDriveTurn&) = delete;
  ScopedDriveTurn& operator=(const ScopedDriveTurn&) = delete;

 private:
  std::function<void()> take_;
  std::function<void()>* previous_;
};

// Called where a live session to the board's editor is made.
void take_drive_turn();

}  // namespace kcore::ipc
