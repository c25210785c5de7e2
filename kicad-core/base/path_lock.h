#pragma once
// Locks by path inside this process: callers that edit the same file or
// folder, by any spelling of its path, take turns. A lock taken from the
// read that plans a change to the write that makes it, with the facts read
// again under it, keeps two callers from both acting on what they saw. The
// thread that holds a lock may take it again (a locked step calling another).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kcore {

struct PathMutex;  // a std::recursive_mutex, kept out of this header

// The key a path is locked under: its canonical form when it exists, else
// its absolute normal form.
std::string path_lock_key(const std::filesystem::path& path);

class PathLock {
 public:
  PathLock() = default;
  PathLock(PathLock&& other) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();
  bool held() const { return static_cast<bool>(mutex_); }

 private:
  friend PathLock lock_path_key(const std::string& key);
  std::shared_ptr<PathMutex> mutex_;
};

// Waits for the path's lock and holds it until the object goes.
PathLock lock_path(const std::filesystem::path& path);
// The same for a key path_lock_key gave.
PathLock lock_path_key(const std::string& key);
// Several paths locked in one fixed order (each once), so two callers that
// lock overlapping sets never wait on each other.
std::vector<PathLock> lock_paths(std::vector<std::filesystem::path> paths);

}  // namespace kcore
