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

}  // namespace kcore::ipc
