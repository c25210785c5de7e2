#include "kicad-core/ipc/drive_turn.h"

#include <utility>

namespace kcore::ipc {

namespace {
thread_local std::function<void()>* t_drive_turn = nullptr;
}  // namespace

ScopedDriveTurn::ScopedDriveTurn(std::function<void()> take) : take_(std::move(take)), previous_(t_drive_turn) {
  t_drive_turn = &take_;
}

ScopedDriveTurn::~ScopedDriveTurn() { t_drive_turn = previous_; }

void take_drive_turn() {
  if (t_drive_turn && *t_drive_turn) (*t_drive_turn)();
}

void DriveLock::lock() {
  std::unique_lock lock(mutex_);
  // Guests left behind by a holder that has gone are waited for too.
  changed_.wait(lock, [&] { return !held_ && guests_ == 0; });
  held_ = true;
  holder_ = std::this_thread::get_id();
}

bool DriveLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_ || guests_ != 0) return false;
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void DriveLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    admitting_ = false;
    holder_ = {};
  }
  changed_.notify_all();
}

bool DriveLock::lock_or_join() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (!held_ && guests_ == 0) || (held_ && admitting_); });
  if (held_) {
    ++guests_;
    return false;
  }
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void DriveLock::leave_as_guest() {
  {
    std::lock_guard lock(mutex_);
    --guests_;
  }
  changed_.notify_all();
}

bool DriveLock::held_by_this_thread() const {
  std::lock_guard lock(mutex_);
  return held_ && holder_ == std::this_thread::get_id();
}

void DriveLock::admit_guests() {
  {
    std::lock_guard lock(mutex_);
    admitting_ = true;
  }
  changed_.notify_all();
}

void DriveLock::close_to_guests() {
  std::unique_lock lock(mutex_);
  admitting_ = false;
  changed_.wait(lock, [&] { return guests_ == 0; });
}

DriveLock& process_drive_lock() {
  static DriveLock* lock = new DriveLock;  // lives as long as the process
  return *lock;
}

EditorStartWait::EditorStartWait() {
  DriveLock& drive = process_drive_lock();
  if (!drive.held_by_this_thread()) return;
  drive.admit_guests();
  admitted_ = true;
}

EditorStartWait::~EditorStartWait() {
  if (admitted_) process_drive_lock().close_to_guests();
}

}  // namespace kcore::ipc
