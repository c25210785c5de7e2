// The Windows side of the file reader and the atomic replace: wide paths,
// FlushFileBuffers, ReplaceFileW (which keeps the replaced file's attributes
// and security) and MoveFileExW.
#if defined(_WIN32)

#include "kicad-platform/win/win_text.h"

#include <sddl.h>

#include "kicad-platform/files.h"
#include "kicad-platform/files_native.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kplat {

namespace fs = std::filesystem;
using win::error_text;
using win::long_path;

namespace {

class FilesWinHandle {
 public:
  explicit FilesWinHandle(HANDLE h) : h_(h) {}
  ~FilesWinHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  FilesWinHandle(const FilesWinHandle&) = delete;
  FilesWinHandle& operator=(const FilesWinHandle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now, so a failing close counts like a failing write.
  bool close() {
    const bool closed = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE h_;
};

std::uint64_t files_win_private_stamp() {
  FILETIME t{};
  ::GetSystemTimeAsFileTime(&t);
  static volatile LONG bump = 0;
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) +
         static_cast<std::uint64_t>(::InterlockedIncrement(&bump));
}

}  // namespace

namespace native {

bool is_link(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(long_path(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

NewFile write_new_file(const fs::path& path, std::span<const std::string_view> pieces, const fs::path* /*mode_of*/,
                       std::string& reason) {
  // Attributes and security come from the replaced file through ReplaceFileW.
  FilesWinHandle file(::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return NewFile::Taken;
    reason = error_text(err);
    return NewFile::Failed;
  }
  DWORD err = 0;
  bool ok = true;
  for (std::string_view contents : pieces) {
    for (std::size_t done = 0; ok && done < contents.size();) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(file.get(), contents.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
        ok = false;
        err = ::GetLastError();
      }
      done += wrote;
    }
  }
  if (ok && !::FlushFileBuffers(file.get())) {
    ok = false;
    err = ::GetLastError();
  }
  if (!file.close() && ok) {
    ok = false;
    err = ::GetLastError();
  }
  if (ok) return NewFile::Written;
  ::DeleteFileW(long_path(path).c_str());
  reason = error_text(err);
  return NewFile::Failed;
}

// Backups are copied here: a hard link would share the old file's security
// with nothing gained that ReplaceFileW keeps.
NewFile link_sole_name(const fs::path& /*file*/, const fs::path& /*link*/) { return NewFile::Failed; }

std::optional<std::string> replace_with(const fs::path& temp, const fs::path& target, bool keep_target) {
  const std::wstring from = long_path(temp), to = long_path(target);
  bool replaced = false;
  DWORD err = 0;
  if (keep_target && ::GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Keeps the replaced file's attributes, security and creation time.
    replaced = ::ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                              REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
    err = replaced ? 0 : ::GetLastError();
  }
  if (!replaced && (err == 0 || err == ERROR_FILE_NOT_FOUND)) {
    replaced = ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    err = replaced ? 0 : ::GetLastError();
  }
  if (replaced) return std::nullopt;
  ::DeleteFileW(from.c_str());
  return error_text(err);
}

void remove_file(const fs::path& path) { ::DeleteFileW(long_path(path).c_str()); }

bool process_gone(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool exited = ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  ::CloseHandle(h);
  return exited;
}

}  // namespace native

namespace {

// A regular file opened for reading, or INVALID_HANDLE_VALUE and the reason:
// pipes and devices (NUL, CON, \\.\pipe\...) are refused unread.
HANDLE files_win_open_regular(const fs::path& file, DWORD flags, std::string& reason) {
  if (native::nul_in_path(file)) {
    reason = std::string(kNulInPath);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h = ::CreateFileW(long_path(file).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = error_text(::GetLastError());
    return h;
  }
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_DISK) return h;
  ::CloseHandle(h);
  reason = std::string(kNotARegularFile) +
           (type == FILE_TYPE_PIPE ? " (a pipe)" : type == FILE_TYPE_CHAR ? " (a character device)" : " (not a file)");
  return INVALID_HANDLE_VALUE;
}

// The file's bytes into `out`, all of them or at most `limit`.
std::optional<std::string> files_read_into(const fs::path& file, std::optional<std::size_t> limit, std::string& out) {
  out.clear();
  std::string reason;
  FilesWinHandle h(files_win_open_regular(file, FILE_FLAG_SEQUENTIAL_SCAN, reason));
  if (!h.ok()) return reason;
  LARGE_INTEGER size{};
  std::size_t room = 1 << 16;
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) room = static_cast<std::size_t>(size.QuadPart) + 1;
  native::BudgetShare share;
  if (!limit && size.QuadPart > 0) {
    const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
    if (std::optional<std::string> refused = read_limit_refusal(file, bytes)) return refused;
    if (native::head_judged(file, bytes)) {
      char head[native::kHeadBytes];
      DWORD got = 0;
      if (!::ReadFile(h.get(), head, sizeof head, &got, nullptr)) return error_text(::GetLastError());
      if (std::optional<std::string> refused = native::head_refusal(file, bytes, std::string_view(head, got)))
        return refused;
      LARGE_INTEGER start{};
      if (!::SetFilePointerEx(h.get(), start, nullptr, FILE_BEGIN)) return error_text(::GetLastError());
    }
    if (std::optional<std::string> busy = share.take(file, bytes)) return busy;
  }
  if (limit) room = *limit;
  out.resize(room);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (limit) break;
      out.resize(out.size() * 2);
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h.get(), out.data() + used, chunk, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      out.clear();
      return error_text(err);
    }
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return std::nullopt;
}

}  // namespace

// Windows reads a copy: a view of a file there would keep others from
// replacing it while the server holds it.
struct FileText::Mapping {};

void FileText::Unmap::operator()(Mapping* mapping) const { delete mapping; }

bool FileText::changed() const { return false; }
std::optional<FileStamp> FileText::settled_stamp() const { return std::nullopt; }

const std::string& FileText::mapped_copy() const { return owned_; }

std::optional<std::string> read_file_text(const fs::path& file, FileText& out, bool /*may_map*/) {
  std::string bytes;
  std::optional<std::string> why = files_read_into(file, std::nullopt, bytes);
  out = FileText(std::move(bytes));
  return why;
}

std::optional<std::string> read_file(const fs::path& file, std::string& out) {
  return files_read_into(file, std::nullopt, out);
}

std::optional<std::string> read_file_head(const fs::path& file, std::size_t max_bytes, std::string& out) {
  return files_read_into(file, max_bytes, out);
}

std::variant<FileAtOffsets, std::string> FileAtOffsets::open(const fs::path& file) {
  std::string reason;
  const HANDLE h = files_win_open_regular(file, FILE_FLAG_RANDOM_ACCESS, reason);
  if (h == INVALID_HANDLE_VALUE) return reason;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    reason = error_text(::GetLastError());
    ::CloseHandle(h);
    return reason;
  }
  return FileAtOffsets(reinterpret_cast<std::intptr_t>(h), static_cast<std::uint64_t>(size.QuadPart));
}

FileAtOffsets::FileAtOffsets(FileAtOffsets&& other) noexcept : handle_(other.handle_), size_(other.size_) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

FileAtOffsets::~FileAtOffsets() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

std::optional<std::string> FileAtOffsets::read_at(std::uint64_t offset, std::size_t n, void* out) const {
  auto* at = static_cast<char*>(out);
  while (n > 0) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), at, chunk, &got, &where)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return std::string("the file ends early (it became shorter while it was read)");
      return error_text(err);
    }
    if (got == 0) return std::string("the file ends early (it became shorter while it was read)");
    at += got;
    n -= got;
    offset += got;
  }
  return std::nullopt;
}

std::variant<NewFileStream, std::string> NewFileStream::create(const fs::path& file) {
  // CREATE_NEW never opens what stands there, a link included.
  const HANDLE h = ::CreateFileW(long_path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return error_text(::GetLastError());
  return NewFileStream(reinterpret_cast<std::intptr_t>(h), file);
}

NewFileStream::NewFileStream(NewFileStream&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

NewFileStream::~NewFileStream() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h == INVALID_HANDLE_VALUE) return;
  ::CloseHandle(h);
  ::DeleteFileW(long_path(path_).c_str());
}

std::optional<std::string> NewFileStream::write(std::string_view bytes) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h == INVALID_HANDLE_VALUE) return error_text(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &wrote, nullptr)) return error_text(::GetLastError());
    if (wrote == 0) return error_text(ERROR_WRITE_FAULT);
    bytes.remove_prefix(wrote);
  }
  return std::nullopt;
}

std::optional<std::string> NewFileStream::finish() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h == INVALID_HANDLE_VALUE) return error_text(ERROR_INVALID_HANDLE);
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  DWORD err = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
  if (!::CloseHandle(h) && err == 0) err = ::GetLastError();
  if (err == 0) return std::nullopt;
  ::DeleteFileW(long_path(path_).c_str());
  return error_text(err);
}

fs::path link_target(const fs::path& path) {
  if (!native::is_link(path)) return path;
  FilesWinHandle h(::CreateFileW(long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return path;  // a broken link: the link itself is what is there
  std::vector<wchar_t> buf(1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    buf.resize(n + 1);
  }
  return path;
}

std::optional<std::string> write_refusal(const fs::path& file) {
  if (native::nul_in_path(file)) return std::string(kNulInPath);
  const DWORD attrs = ::GetFileAttributesW(long_path(file).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::string("it is a folder, not a file");
  if (attrs & FILE_ATTRIBUTE_READONLY) return std::string("the file is read-only (its read-only attribute is set)");
  return std::nullopt;
}

fs::path make_private_dir(const fs::path& parent, std::string_view prefix, std::string* error) {
  // Owner and system only, whatever the parent folder grants.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)",
                                                             SDDL_REVISION_1, &sd, nullptr))
    sa.lpSecurityDescriptor = sd;
  const std::wstring wide_prefix = fs::path(std::u8string(prefix.begin(), prefix.end())).native();
  DWORD err = 0;
  fs::path made;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path dir = parent / (wide_prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(files_win_private_stamp()));
    if (::CreateDirectoryW(long_path(dir).c_str(), sd ? &sa : nullptr)) {
      made = dir;
      break;
    }
    err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) break;
  }
  if (sd) ::LocalFree(sd);
  if (made.empty() && error)
    *error = "cannot create a private folder in " + win::utf8_of_wide(parent.native()) + ": " + error_text(err);
  return made;
}

std::optional<std::string> move_into_place(const fs::path& from, const fs::path& to) {
  // MoveFileExW replaces a link at `to` itself; it never writes through it.
  if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return error_text(::GetLastError());
  return std::nullopt;
}

}  // namespace kplat

#endif  // _WIN32
