#pragma once
// When a call takes its turn to drive KiCad. A verb that may go live works on
// files beside every other call until it reaches an editor that serves its
// board; only then does it wait for the process's drive lock, and it keeps it
// to its end. The verb road says, per thread, how the turn is taken; on a
// thread without one (job threads that lock by themselves) it is a no-op.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

// The process's KiCad drive lock: one holder drives KiCad at a time. A
// holder that waits for an editor it started itself drives nothing while it
// waits, so reads of the editors already up may join it meanwhile as
// guests; once its wait ends it drives alone again, when they have left.
class DriveLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

  // For a read: the lock as lock() takes it (true), or a place beside a
  // holder that admits guests (false, left with leave_as_guest()).
  bool lock_or_join();
  void leave_as_guest();

  // The holder's: while it waits for an editor it started.
  bool held_by_this_thread() const;
  void admit_guests();
  // Waits for the guests inside to leave.
  void close_to_guests();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id holder_;
  bool admitting_ = false;
  int guests_ = 0;
};

// The one lock of the process.
DriveLock& process_drive_lock();

// Around a call's wait for an editor it started: when the call holds the
// process's drive lock, reads of other editors may run meanwhile (see
// DriveLock); they are done before the call goes on.
class EditorStartWait {
 public:
  EditorStartWait();
  ~EditorStartWait();
  EditorStartWait(const EditorStartWait&) = delete;
  EditorStartWait& operator=(const EditorStartWait&) = delete;

 private:
  bool admitted_ = false;
};

}  // namespace kcore::ipc
