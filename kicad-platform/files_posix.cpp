// The POSIX side of the file reader and the atomic replace.
#if !defined(_WIN32)

#include "kicad-platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "kicad-platform/files_native.h"
#include "kicad-platform/speed_machinery.h"
#include "kicad-platform/process.h"

namespace kplat {

namespace fs = std::filesystem;

namespace {

std::string files_errno_text(int err) { return std::generic_category().message(err); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  const int fd = ::open(native::folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // makes the rename itself survive a power cut; best effort
  ::close(fd);
}

}  // namespace

namespace native {

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

NewFile write_new_file(const fs::path& path, std::span<const std::string_view> pieces, const fs::path* mode_of,
                       std::string& reason) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return NewFile::Taken;
    reason = files_errno_text(errno);
    return NewFile::Failed;
  }
  int err = 0;
  bool ok = true;
  struct stat st {};
  if (mode_of && ::stat(mode_of->c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) {
    ok = false;
    err = errno;
  }
  for (std::string_view piece : pieces) ok = ok && write_all_fd(fd, piece, err);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return NewFile::Written;
  ::unlink(path.c_str());
  reason = files_errno_text(err);
  return NewFile::Failed;
}

std::optional<std::string> replace_with(const fs::path& temp, const fs::path& target, bool /*keep_target*/) {
  // The new file already carries the old one's permissions.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return files_errno_text(err);
  }
  sync_folder_of(target);
  return std::nullopt;
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

NewFile link_sole_name(const fs::path& file, const fs::path& link) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return NewFile::Failed;
  if (::link(file.c_str(), link.c_str()) == 0) return NewFile::Written;
  return errno == EEXIST ? NewFile::Taken : NewFile::Failed;
}

bool process_gone(std::uint32_t pid) { return process_alive(pid) == Liveness::Gone; }

}  // namespace native

namespace {

// The kernel's own file systems, whose "regular" files are interfaces: a
// read may block for good (/proc/kmsg), never end, or act on the system.
std::optional<std::string_view> kernel_file_system(long type) {
#if defined(__linux__)
  switch (static_cast<unsigned long>(type)) {
    case 0x9fa0: return "procfs";
    case 0x62656572: return "sysfs";
    case 0x64626720: return "debugfs";
    case 0x74726163: return "tracefs";
    case 0x73636673: return "securityfs";
    case 0x27e0eb: return "cgroup";
    case 0x63677270: return "cgroup2";
    case 0xcafe4a11: return "bpf";
    case 0x62656570: return "configfs";
    case 0x6165676c: return "pstore";
    case 0xde5e81e4: return "efivarfs";
    case 0x65735543: return "fusectl";
    case 0x42494e4d: return "binfmt_misc";
    case 0xf97cff8c: return "selinuxfs";
    case 0x19800202: return "mqueue";
    case 0x67596969: return "rpc_pipefs";
    case 0x6e667364: return "nfsd";
    default: break;
  }
#else
  (void)type;
#endif
  return std::nullopt;
}

// Why a regular file, opened as `fd` (else named by `file`), is still no
// file to read or replace.
std::optional<std::string> kernel_file_refusal(int fd, const fs::path* file = nullptr) {
#if defined(__linux__)
  struct statfs fsst {};
  if ((file ? ::statfs(file->c_str(), &fsst) : ::fstatfs(fd, &fsst)) == 0)
    if (std::optional<std::string_view> kind = kernel_file_system(static_cast<long>(fsst.f_type)))
      return std::string(kNotARegularFile) + " (a kernel file of " + std::string(*kind) + ")";
#else
  (void)fd;
  (void)file;
#endif
  return std::nullopt;
}

std::string files_kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Opens a regular file for reading, or says why not. Opened without
// blocking, so a FIFO with no writer answers at once instead of hanging the
// worker; the flag is cleared again for the reads.
int files_open_regular(const fs::path& file, struct stat& st, std::string& reason) {
  if (native::nul_in_path(file)) {
    reason = std::string(kNulInPath);
    return -1;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    reason = files_errno_text(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    reason = files_errno_text(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? files_errno_text(EISDIR)
                                 : std::string(kNotARegularFile) + " (" + files_kind_text(st.st_mode) + ")";
    ::close(fd);
    return -1;
  }
  if (std::optional<std::string> kernel = kernel_file_refusal(fd)) {
    reason = std::move(*kernel);
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The bytes of `file`, opened as `fd` with `st` its state, into `out`: all of
// them or at most `limit`.
// Why a whole read of the file opened as `fd` is refused by its size or,
// for a large file of a known kind, by its first bytes; nothing is read
// past its head.
std::optional<std::string> files_whole_read_refusal(int fd, const struct stat& st, const fs::path& file) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (std::optional<std::string> refused = read_limit_refusal(file, size)) return refused;
  if (!native::head_judged(file, size)) return std::nullopt;
  char head[native::kHeadBytes];
  ssize_t n = -1;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return files_errno_text(errno);
  return native::head_refusal(file, size, std::string_view(head, static_cast<std::size_t>(n)));
}

// With `budgeted`, the caller has judged the file and holds its share.
std::optional<std::string> files_read_opened(int fd, const struct stat& st, const fs::path& file,
                                             std::optional<std::size_t> limit, std::string& out,
                                             bool budgeted = false) {
  out.clear();
  native::BudgetShare share;
  if (!limit && !budgeted && st.st_size > 0) {
    if (std::optional<std::string> refused = files_whole_read_refusal(fd, st, file)) return refused;
    // Held while it reads: the caller's string then holds the bytes.
    if (std::optional<std::string> busy = share.take(file, static_cast<std::uint64_t>(st.st_size))) return busy;
  }
  std::size_t room = 1 << 16;
  // One byte more than the size, so the read that sees the end needs no growth.
  if (st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;
  if (limit) room = std::min(room, *limit);
  out.reserve(room);
  // Read through a small buffer that stays in the cache and append: sizing
  // the string first would clear a 70 MB board's memory once more for nothing.
  std::vector<char> piece(std::min<std::size_t>(room, 1 << 20));
  FaultAhead ahead(out.data(), out.capacity(), out.capacity());
  while (!limit || out.size() < *limit) {
    const std::size_t want = limit ? std::min(piece.size(), *limit - out.size()) : piece.size();
    const ssize_t n = ::read(fd, piece.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out.clear();
      return files_errno_text(err);
    }
    if (n == 0) break;
    out.append(piece.data(), static_cast<std::size_t>(n));
    ahead.filled_to(out.size());
  }
  return std::nullopt;
}

std::optional<std::string> files_read_into(const fs::path& file, std::optional<std::size_t> limit, std::string& out) {
  out.clear();
  struct stat st {};
  std::string reason;
  const int fd = files_open_regular(file, st, reason);
  if (fd < 0) return reason;
  FdCloser closer(fd);
  return files_read_opened(fd, st, file, limit, out);
}

// ---- mapped files ----
//
// Each mapping in use has a slot the bus-error handler reads: an access past
// the end of a file that was cut short meanwhile raises SIGBUS, and the
// handler maps zeros over the mapping's rest, marks it cut and lets the
// access go on. Any other SIGBUS goes to the handler that was there before.

constexpr int kSlotFree = 0, kSlotClaimed = 1, kSlotInUse = 2;

struct MappedSlot {
  std::atomic<int> state{kSlotFree};
  std::atomic<std::uintptr_t> begin{0}, end{0};  // whole pages
  std::atomic<bool> cut{false};
};

constexpr std::size_t kMostMappings = 64;  // more at once are read as copies
MappedSlot g_mapped[kMostMappings];
std::uintptr_t g_page_mask = 0;
struct sigaction g_earlier_bus_handler {};

void on_bus_error(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (MappedSlot& slot : g_mapped) {
    if (slot.state.load(std::memory_order_acquire) != kSlotInUse) continue;
    const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (at < begin || at >= end) continue;
    const std::uintptr_t page = at & ~g_page_mask;
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) == MAP_FAILED)
      break;
    slot.cut.store(true, std::memory_order_release);
    return;
  }
  const struct sigaction& earlier = g_earlier_bus_handler;
  if ((earlier.sa_flags & SA_SIGINFO) != 0 && earlier.sa_sigaction) {
    earlier.sa_sigaction(sig, info, context);
    return;
  }
  if ((earlier.sa_flags & SA_SIGINFO) == 0 && earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN) {
    earlier.sa_handler(sig);
    return;
  }
  // The default action: the access faults again once this returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool bus_handler_installed() {
  static const bool installed = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    g_page_mask = static_cast<std::uintptr_t>(page) - 1;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_earlier_bus_handler) == 0;
  }();
  return installed;
}

MappedSlot* claim_mapped_slot() {
  for (MappedSlot& slot : g_mapped) {
    int free = kSlotFree;
    if (slot.state.compare_exchange_strong(free, kSlotClaimed, std::memory_order_acq_rel)) return &slot;
  }
  return nullptr;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

struct FileText::Mapping {
  std::once_flag copied;
  std::string copy;
  int fd = -1;
  void* address = nullptr;
  std::size_t bytes = 0;
  MappedSlot* slot = nullptr;
  struct stat at_map {};
  std::optional<FileStamp> settled;

  ~Mapping() {
    slot->state.store(kSlotClaimed, std::memory_order_release);
    ::munmap(address, bytes);
    slot->state.store(kSlotFree, std::memory_order_release);
    ::close(fd);
  }

  bool changed() const {
    if (slot->cut.load(std::memory_order_acquire)) return true;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return true;
    // Not the change time: a replace that unlinks the mapped file moves it,
    // and leaves the bytes as they were.
    return now.st_size != at_map.st_size || !same_time(now.st_mtim, at_map.st_mtim);
  }
};

void FileText::Unmap::operator()(Mapping* mapping) const { delete mapping; }

bool FileText::changed() const { return mapping_ && mapping_->changed(); }

std::optional<FileStamp> FileText::settled_stamp() const {
  return mapping_ ? mapping_->settled : std::nullopt;
}

const std::string& FileText::mapped_copy() const {
  std::once_flag& copied = block_ ? block_->copied : mapping_->copied;
  std::string& copy = block_ ? block_->copy : mapping_->copy;
  std::call_once(copied, [&] { copy.assign(mapped_, mapped_size_); });
  return copy;
}

namespace {
// A worker's heap holds no block this large: glibc maps one afresh for each
// read and unmaps it when freed, so a copy of a large board would fault its
// pages in anew every time. A kept block (alloc_large_block) stays resident.
constexpr std::uint64_t kBlockCopyFrom = std::uint64_t{32} << 20;

// The file's `size` bytes from its start into a block of their own. False
// when the file grew meanwhile, for the caller's own read from the start; a
// failure's reason in `error`.
bool read_into_block(int fd, std::size_t size, FileText::Block& block, std::size_t& got, std::string& error) {
  block.bytes = static_cast<char*>(alloc_large_block(size));
  if (!block.bytes) throw std::bad_alloc();
  FaultAhead ahead(block.bytes, size, size);
  constexpr std::size_t kStep = std::size_t{1} << 20;
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, block.bytes + got, std::min(kStep, size - got), static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = files_errno_text(errno);
      return true;
    }
    if (n == 0) return true;  // cut short meanwhile: what it holds now
    got += static_cast<std::size_t>(n);
    ahead.filled_to(got);
  }
  char more = 0;
  ssize_t n = -1;
  do n = ::pread(fd, &more, 1, static_cast<off_t>(size));
  while (n < 0 && errno == EINTR);
  return n == 0;
}

std::int64_t nanoseconds_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The file's stamp when both its times lie kSettledForNs behind `before`, a
// reading of the clock the file system stamps with, taken before `st` was.
std::optional<FileStamp> settled_stamp_of(const struct stat& st, const struct timespec& before) {
  const std::int64_t limit = nanoseconds_of(before) - kSettledForNs;
  if (nanoseconds_of(st.st_mtim) >= limit || nanoseconds_of(st.st_ctim) >= limit) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}
}  // namespace

std::optional<std::string> read_file_text(const fs::path& file, FileText& out, bool may_map) {
  out = FileText();
  struct timespec before {};
  ::clock_gettime(CLOCK_REALTIME, &before);
  struct stat st {};
  std::string reason;
  const int fd = files_open_regular(file, st, reason);
  if (fd < 0) return reason;
  FdCloser closer(fd);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (std::optional<std::string> refused = files_whole_read_refusal(fd, st, file)) return refused;
  // Held as long as the text is.
  std::unique_ptr<FileText::Lease, FileText::EndLease> lease(new FileText::Lease);
  if (std::optional<std::string> busy = lease->share.take(file, size)) return busy;
  if (may_map && size >= kSmallestMappedFile && machinery_on(Machinery::MappedReads)) {
    MappedSlot* slot = bus_handler_installed() ? claim_mapped_slot() : nullptr;
    if (slot) {
      const std::size_t bytes = static_cast<std::size_t>(size);
      // Its pages are entered in one pass rather than one fault at a time.
      void* address = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (address == MAP_FAILED) {
        slot->state.store(kSlotFree, std::memory_order_release);
      } else {
        const auto begin = reinterpret_cast<std::uintptr_t>(address);
        slot->cut.store(false, std::memory_order_relaxed);
        slot->begin.store(begin, std::memory_order_relaxed);
        slot->end.store((begin + bytes + g_page_mask) & ~g_page_mask, std::memory_order_relaxed);
        slot->state.store(kSlotInUse, std::memory_order_release);
        std::unique_ptr<FileText::Mapping, FileText::Unmap> mapping(new FileText::Mapping);
        mapping->fd = closer.release();
        mapping->address = address;
        mapping->bytes = bytes;
        mapping->slot = slot;
        mapping->at_map = st;
        mapping->settled = settled_stamp_of(st, before);
        out.mapped_ = static_cast<const char*>(address);
        out.mapped_size_ = bytes;
        out.mapping_ = std::move(mapping);
        out.lease_ = std::move(lease);
        return std::nullopt;
      }
    }
  }
  if (size >= kBlockCopyFrom && machinery_on(Machinery::KeepHeap)) {
    std::unique_ptr<FileText::Block, FileText::FreeBlock> block(new FileText::Block);
    std::size_t got = 0;
    std::string error;
    if (read_into_block(fd, static_cast<std::size_t>(size), *block, got, error)) {
      if (!error.empty()) return error;
      out.mapped_ = block->bytes;
      out.mapped_size_ = got;
      out.block_ = std::move(block);
      out.lease_ = std::move(lease);
      return std::nullopt;
    }
  }
  std::string bytes;
  if (std::optional<std::string> why = files_read_opened(fd, st, file, std::nullopt, bytes, /*budgeted=*/true))
    return why;
  out = FileText(std::move(bytes));
  out.lease_ = std::move(lease);
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& file, std::string& out) {
  return files_read_into(file, std::nullopt, out);
}

std::optional<std::string> read_file_head(const fs::path& file, std::size_t max_bytes, std::string& out) {
  return files_read_into(file, max_bytes, out);
}

std::variant<FileAtOffsets, std::string> FileAtOffsets::open(const fs::path& file) {
  struct stat st {};
  std::string reason;
  const int fd = files_open_regular(file, st, reason);
  if (fd < 0) return reason;
  return FileAtOffsets(fd, static_cast<std::uint64_t>(st.st_size));
}

FileAtOffsets::FileAtOffsets(FileAtOffsets&& other) noexcept : handle_(other.handle_), size_(other.size_) {
  other.handle_ = -1;
}

FileAtOffsets::~FileAtOffsets() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<std::string> FileAtOffsets::read_at(std::uint64_t offset, std::size_t n, void* out) const {
  auto* at = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(static_cast<int>(handle_), at, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return files_errno_text(errno);
    if (got == 0) return std::string("the file ends early (it became shorter while it was read)");
    at += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return std::nullopt;
}

std::variant<NewFileStream, std::string> NewFileStream::create(const fs::path& file) {
  if (native::nul_in_path(file)) return std::string(kNulInPath);
  // O_EXCL with O_CREAT never opens what stands there, a link included.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return files_errno_text(errno);
  return NewFileStream(fd, file);
}

NewFileStream::NewFileStream(NewFileStream&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFileStream::~NewFileStream() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));
  ::unlink(path_.c_str());
}

std::optional<std::string> NewFileStream::write(std::string_view bytes) {
  if (handle_ < 0) return files_errno_text(EBADF);
  int err = 0;
  if (!write_all_fd(static_cast<int>(handle_), bytes, err)) return files_errno_text(err);
  return std::nullopt;
}

std::optional<std::string> NewFileStream::finish() {
  if (handle_ < 0) return files_errno_text(EBADF);
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return std::nullopt;
  ::unlink(path_.c_str());
  return files_errno_text(err);
}

fs::path link_target(const fs::path& path) {
  fs::path at = path;
  // As the kernel does, give up on a chain longer than 40 links.
  for (int hop = 0; hop < 40; ++hop) {
    if (!native::is_link(at)) return at;
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : native::folder_of(at) / next;
  }
  return at;
}

std::optional<std::string> write_refusal(const fs::path& file) {
  if (native::nul_in_path(file)) return std::string(kNulInPath);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::string("it is a folder, not a file");
  // A rename over a device, a FIFO or a socket would put a text file in the
  // node's place.
  if (!S_ISREG(st.st_mode)) return std::string(kNotARegularFile) + " (" + files_kind_text(st.st_mode) + ")";
  if (std::optional<std::string> kernel = kernel_file_refusal(-1, &file)) return kernel;
  // Checked on the mode itself: root may write anything, but a read-only
  // board is the user saying no, and KiCad refuses to save it.
  if ((st.st_mode & 0222) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("the file is read-only (mode ") + mode + ")";
  }
  if (::access(file.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    return "the file is not writable: " + files_errno_text(errno);
  return std::nullopt;
}

fs::path make_private_dir(const fs::path& parent, std::string_view prefix, std::string* error) {
  // mkdtemp: mode 0700 and a name nobody can predict or plant beforehand.
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    if (error) *error = "cannot create a private folder in " + parent.string() + ": " + files_errno_text(errno);
    return {};
  }
  return fs::path(tmpl);
}

std::optional<std::string> move_into_place(const fs::path& from, const fs::path& to) {
  if (native::nul_in_path(from) || native::nul_in_path(to)) return std::string(kNulInPath);
  // rename() replaces a link at `to` itself; it never writes through it.
  if (::rename(from.c_str(), to.c_str()) != 0) return files_errno_text(errno);
  sync_folder_of(to);
  return std::nullopt;
}

}  // namespace kplat

#endif  // !_WIN32
