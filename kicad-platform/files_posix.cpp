// The POSIX side of the file reader and the atomic replace.
#if !defined(_WIN32)

#include "kicad-platform/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kicad-platform/process.h"

namespace kplat {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

std::uint64_t temp_stamp() {
  static std::atomic<std::uint64_t> bump{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return (ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + bump.fetch_add(1);
}

bool write_all_fd(int fd, std::string_view data, int& err) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? EIO : errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder_of(const fs::path& file) {
  const int fd = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // makes the rename itself survive a power cut; best effort
  ::close(fd);
}

std::optional<mode_t> regular_file_mode(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

// Writes the whole contents to a new, exclusively created sibling of `beside`
// and syncs it. The sibling's path on success; else the failure (the
// half-written file removed).
std::variant<fs::path, ReplaceFailure> write_temp_sibling(const fs::path& beside, std::string_view contents,
                                                          std::optional<mode_t> mode, std::string_view tag = {}) {
  const std::string name = beside.filename().string();
  const fs::path dir = folder_of(beside);
  fs::path temp;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    const std::string stamp = tag.empty() || attempt > 0 ? std::to_string(temp_stamp()) : std::string(tag);
    temp = dir / (name + "." + std::to_string(::getpid()) + "." + stamp + ".zelk-tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = fd < 0 ? errno : 0;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) return ReplaceFailure{ReplaceFailure::Stage::Temp, temp, errno_text(err)};
  bool ok = true;
  if (mode && ::fchmod(fd, *mode) != 0) {
    ok = false;
    err = errno;
  }
  ok = ok && write_all_fd(fd, contents, err);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return temp;
  ::unlink(temp.c_str());
  return ReplaceFailure{ReplaceFailure::Stage::Temp, temp, errno_text(err)};
}

// The pid of a "{name}.{pid}.{stamp}.zelk-tmp" sibling of `name`, or none.
std::optional<std::uint32_t> temp_owner_pid(std::string_view entry, std::string_view name) {
  constexpr std::string_view kSuffix = ".zelk-tmp";
  if (entry.size() <= name.size() + 1 + kSuffix.size() || !entry.starts_with(name) ||
      entry[name.size()] != '.' || !entry.ends_with(kSuffix))
    return std::nullopt;
  std::string_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kSuffix.size());
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dot, pid);
  if (ec != std::errc() || end != middle.data() + dot || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& file, std::string& out) {
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  FdCloser closer(fd);
  struct stat st {};
  std::size_t room = 1 << 16;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
    // One byte more than the size, so the read that sees the end needs no growth.
    if (S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
  }
  // Read straight into the string: a 70 MB board is not copied twice.
  out.resize(room);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out.clear();
      return errno_text(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::string out;
  if (read_file(file, out)) return std::nullopt;
  return out;
}

fs::path link_target(const fs::path& path) {
  fs::path at = path;
  // As the kernel does, give up on a chain longer than 40 links.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : folder_of(at) / next;
  }
  return at;
}

std::optional<std::string> write_refusal(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::string("it is a folder, not a file");
  if ((st.st_mode & 0222) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("the file is read-only (mode ") + mode + ")";
  }
  if (::access(file.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    return "the file is not writable: " + errno_text(errno);
  return std::nullopt;
}

std::size_t remove_stale_temps(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty()) return 0;
  DIR* dir = ::opendir(folder_of(file).c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::optional<std::uint32_t> pid = temp_owner_pid(e->d_name, name);
    // A pid that a new process took over keeps its file: never guess.
    if (!pid || process_alive(*pid) != Liveness::Gone) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::optional<ReplaceFailure> replace_file_atomic(const fs::path& target, std::string_view contents,
                                                  const ReplaceOptions& options) {
  using Stage = ReplaceFailure::Stage;
  const fs::path real = options.follow_links ? link_target(target) : target;
  if (options.create_folder && real.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(real.parent_path(), ec);
  }
  struct stat entry {};
  // A link that is not followed is replaced as it stands: what it points to
  // has no say.
  const bool unfollowed_link = !options.follow_links && ::lstat(real.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  if (std::optional<std::string> refused = unfollowed_link ? std::nullopt : write_refusal(real))
    return ReplaceFailure{Stage::ReadOnly, real, std::move(*refused)};
  remove_stale_temps(real);

  const std::optional<mode_t> mode = unfollowed_link ? std::nullopt : regular_file_mode(real);
  auto temp = write_temp_sibling(real, contents, mode, options.temp_tag);
  if (auto* failed = std::get_if<ReplaceFailure>(&temp)) return std::move(*failed);
  const fs::path& temp_path = std::get<fs::path>(temp);

  if (options.backup) {
    const FileBackup& backup = *options.backup;
    std::string old;
    std::optional<std::string> reason;
    if (!backup.contents) reason = read_file(real, old);
    if (!reason) {
      remove_stale_temps(backup.path);
      auto backup_temp = write_temp_sibling(backup.path, backup.contents.value_or(old), mode);
      if (auto* failed = std::get_if<ReplaceFailure>(&backup_temp)) {
        reason = failed->reason;
      } else if (::rename(std::get<fs::path>(backup_temp).c_str(), backup.path.c_str()) != 0) {
        reason = errno_text(errno);
        ::unlink(std::get<fs::path>(backup_temp).c_str());
      } else {
        sync_folder_of(backup.path);
      }
    }
    if (reason) {
      ::unlink(temp_path.c_str());
      return ReplaceFailure{Stage::Backup, backup.path, std::move(*reason)};
    }
  }

  if (::rename(temp_path.c_str(), real.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return ReplaceFailure{Stage::Rename, real, errno_text(err)};
  }
  sync_folder_of(real);
  return std::nullopt;
}

fs::path make_private_dir(const fs::path& parent, std::string_view prefix, std::string* error) {
  // mkdtemp: mode 0700 and a name nobody can predict or plant beforehand.
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    if (error) *error = "cannot create a private folder in " + parent.string() + ": " + errno_text(errno);
    return {};
  }
  return fs::path(tmpl);
}

std::optional<std::string> move_into_place(const fs::path& from, const fs::path& to) {
  // rename() replaces a link at `to` itself; it never writes through it.
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text(errno);
  sync_folder_of(to);
  return std::nullopt;
}

}  // namespace kplat

#endif  // !_WIN32
