#include "kicad-core/base/file_write.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kcore {

namespace fs = std::filesystem;

namespace {

struct WriteFailure {
  enum Stage { Temp, Rename } stage;
  fs::path path;  // the temporary file for Temp, the target for Rename
  std::string os_error;
};

std::uint64_t epoch_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Creates "{file name}.{pid}.{nanoseconds}.zelk-tmp" beside the target. The
// name is made exclusively, so two writers never share a temporary file.
int create_temp_sibling(const fs::path& target, fs::path& temp, int& err) {
  static std::atomic<std::uint64_t> bump{0};
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t stamp = epoch_nanos() + bump.fetch_add(1);
    temp = dir / (name + "." + std::to_string(::getpid()) + "." + std::to_string(stamp) +
                  ".zelk-tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return -1;
  }
  return -1;
}

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // makes the rename itself durable; best effort
  ::close(fd);
}

// Writes and syncs the complete temporary file. On failure it is removed.
std::optional<WriteFailure> write_temp(const fs::path& target, std::string_view contents,
                                       std::optional<mode_t> mode, fs::path& temp) {
  int err = 0;
  const int fd = create_temp_sibling(target, temp, err);
  if (fd < 0) return WriteFailure{WriteFailure::Temp, temp, std::strerror(err)};
  bool ok = (!mode || ::fchmod(fd, *mode) == 0) && write_all(fd, contents) && ::fsync(fd) == 0;
  err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return std::nullopt;
  ::unlink(temp.c_str());
  return WriteFailure{WriteFailure::Temp, temp, std::strerror(err)};
}

std::optional<WriteFailure> rename_over(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return WriteFailure{WriteFailure::Rename, target, std::strerror(err)};
  }
  sync_folder(target);
  return std::nullopt;
}

// The permission bits of an existing file, so a replaced file keeps them.
std::optional<mode_t> existing_mode(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

std::optional<std::string> read_whole(const fs::path& file, std::string& os_error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    os_error = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      os_error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

CoreError unchanged(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

}  // namespace

fs::path backup_path_for(const fs::path& target) {
  return fs::path(target.native() + ".zelk-bak");
}

std::optional<std::string> write_file_atomic(const fs::path& target, std::string_view contents) {
  fs::path temp;
  if (auto failed = write_temp(target, contents, existing_mode(target), temp)) {
    return "cannot write " + failed->path.string() + ": " + failed->os_error;
  }
  if (auto failed = rename_over(temp, target)) {
    return "cannot write " + target.string() + ": " + failed->os_error +
           " (the file was left unchanged)";
  }
  return std::nullopt;
}

Result<std::string> write_checked_with_backup(const fs::path& target, std::string_view contents,
                                              std::optional<std::string_view> expected) {
  if (expected) {
    std::string ignored;
    const std::string now = read_whole(target, ignored).value_or(std::string());
    if (now != *expected) {
      return unchanged("file_changed",
                       target.string() + " changed while the edit was planned; read it again");
    }
  }
  const fs::path backup = backup_path_for(target);
  // The new contents go to disk first, so that no failure can leave an
  // earlier backup replaced while the target stays as it was.
  fs::path temp;
  if (auto failed = write_temp(target, contents, existing_mode(target), temp)) {
    return unchanged("write_failed", "cannot replace " + target.string() + ": " + failed->os_error);
  }
  std::error_code ec;
  if (fs::exists(target, ec) || ec) {
    std::string os_error;
    std::optional<std::string> old = read_whole(target, os_error);
    std::optional<std::string> backup_error;
    if (!old) {
      backup_error = os_error;
    } else {
      fs::path backup_temp;
      if (auto failed = write_temp(backup, *old, existing_mode(target), backup_temp)) {
        backup_error = failed->os_error;
      } else if (auto renamed = rename_over(backup_temp, backup)) {
        backup_error = renamed->os_error;
      }
    }
    if (backup_error) {
      ::unlink(temp.c_str());
      return unchanged("write_failed", "cannot back up " + target.string() + ": " + *backup_error);
    }
  }
  if (auto failed = rename_over(temp, target)) {
    return unchanged("write_failed", "cannot replace " + target.string() + ": " + failed->os_error);
  }
  return to_forward_slashes(backup);
}

}  // namespace kcore
