#include "kicad-core/base/path_lock.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

namespace kcore {

namespace fs = std::filesystem;

// Recursive, so a step that holds a file's lock can call another step that
// takes it again on the same thread.
struct PathMutex {
  std::recursive_mutex m;
};

namespace {

std::mutex g_path_lock_table_mutex;

std::shared_ptr<PathMutex> path_mutex_for_key(const std::string& key) {
  static std::map<std::string, std::weak_ptr<PathMutex>> table;
  std::lock_guard<std::mutex> guard(g_path_lock_table_mutex);
  // Forget locks nobody holds any more, so the table stays small.
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.expired()) it = table.erase(it);
    else ++it;
  }
  std::weak_ptr<PathMutex>& slot = table[key];
  std::shared_ptr<PathMutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<PathMutex>();
    slot = m;
  }
  return m;
}

}  // namespace

std::string path_lock_key(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(path, ec);
  if (ec) canon = fs::absolute(path, ec);
  if (ec) canon = path;
  return canon.lexically_normal().string();
}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    if (mutex_) mutex_->m.unlock();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

PathLock::~PathLock() {
  if (mutex_) mutex_->m.unlock();
}

PathLock lock_path_key(const std::string& key) {
  PathLock lock;
  lock.mutex_ = path_mutex_for_key(key);
  lock.mutex_->m.lock();
  return lock;
}

PathLock lock_path(const fs::path& path) { return lock_path_key(path_lock_key(path)); }

std::vector<PathLock> lock_paths(std::vector<fs::path> paths) {
  std::vector<std::string> keys;
  for (const fs::path& p : paths) keys.push_back(path_lock_key(p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<PathLock> locks;
  for (const std::string& k : keys) locks.push_back(lock_path_key(k));
  return locks;
}

}  // namespace kcore
