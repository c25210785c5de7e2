#include "kicad-core/server_state/state_files.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

// The texts waiting to be written, one per path, and the one being written.
struct LaterWrites {
  std::mutex mutex;
  std::map<fs::path, std::string> waiting;
  std::optional<std::pair<fs::path, std::string>> writing;
  // One writer at a time: two texts of one path renamed in the wrong order
  // would leave the older on disk.
  std::mutex writer;
};

LaterWrites& later_writes() {
  static LaterWrites* writes = new LaterWrites;  // lives as long as the process
  return *writes;
}

thread_local int t_writes_after_reply = 0;

// Writes every waiting text, each through a temporary and a rename: a
// process ended half-way leaves the old file.
void write_waiting_texts() {
  LaterWrites& writes = later_writes();
  std::lock_guard writer(writes.writer);
  std::unique_lock lock(writes.mutex);
  while (!writes.waiting.empty()) {
    auto next = writes.waiting.begin();
    writes.writing.emplace(next->first, std::move(next->second));
    writes.waiting.erase(next);
    lock.unlock();
    write_state_file(writes.writing->first, writes.writing->second);
    lock.lock();
    writes.writing.reset();
  }
}

}  // namespace

std::optional<std::string> read_state_file(const fs::path& path) {
  {
    LaterWrites& writes = later_writes();
    std::lock_guard lock(writes.mutex);
    if (auto it = writes.waiting.find(path); it != writes.waiting.end()) return it->second;
    if (writes.writing && writes.writing->first == path) return writes.writing->second;
  }
  return kplat::read_file(path);
}

bool write_state_file(const fs::path& path, const std::string& text) {
  return !kplat::replace_file_atomic(path, text, {.create_folder = true});
}

void write_state_file_later(const fs::path& path, std::string text) {
  LaterWrites& writes = later_writes();
  {
    std::lock_guard lock(writes.mutex);
    writes.waiting.insert_or_assign(path, std::move(text));
  }
  if (t_writes_after_reply == 0) write_waiting_texts();
}

StateWritesAfterReply::StateWritesAfterReply() { ++t_writes_after_reply; }

StateWritesAfterReply::~StateWritesAfterReply() {
  if (--t_writes_after_reply != 0) return;
  bool any = false;
  {
    LaterWrites& writes = later_writes();
    std::lock_guard lock(writes.mutex);
    any = !writes.waiting.empty();
  }
  if (any) write_waiting_texts();
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace kcore
