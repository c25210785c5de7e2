// The Windows side of the file reader and the atomic replace: wide paths,
// FlushFileBuffers, ReplaceFileW (which keeps the replaced file's attributes
// and security) and MoveFileExW.
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include "kicad-platform/files.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace kplat {

namespace fs = std::filesystem;

namespace {

std::string files_win_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string files_win_path_text(const fs::path& p) { return files_win_utf8(p.native()); }

std::string files_win_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : std::wstring();
  if (text) ::LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
    w.pop_back();
  if (w.empty()) return "Windows error " + std::to_string(code);
  return files_win_utf8(w);
}

// Paths past MAX_PATH need the "\\?\" form unless the process opted in to
// long paths.
std::wstring files_win_long(const fs::path& p) {
  std::wstring w = p.native();
  if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return w;
  w = abs.make_preferred().native();
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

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
  // Closes now; the close's own failure reported like a write's.
  bool close() {
    const bool closed = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE h_;
};

fs::path files_win_folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(L".");
}

std::uint64_t files_win_stamp() {
  static std::atomic<std::uint64_t> bump{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return (ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + bump.fetch_add(1);
}

bool files_win_process_gone(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool exited = ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  ::CloseHandle(h);
  return exited;
}

// Creates the sibling exclusively, writes it whole and flushes it to disk.
std::variant<fs::path, ReplaceFailure> files_win_write_temp(const fs::path& beside, std::string_view contents,
                                                            std::string_view tag = {}) {
  const fs::path dir = files_win_folder_of(beside);
  const std::wstring name = beside.filename().native();
  fs::path temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (int attempt = 0; attempt < 64 && h == INVALID_HANDLE_VALUE; ++attempt) {
    const std::wstring stamp = tag.empty() || attempt > 0
                                   ? std::to_wstring(files_win_stamp())
                                   : fs::path(std::u8string(tag.begin(), tag.end())).native();
    temp = dir / (name + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." + stamp + L".zelk-tmp");
    h = ::CreateFileW(files_win_long(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    err = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return ReplaceFailure{ReplaceFailure::Stage::Temp, temp, files_win_error(err)};
  FilesWinHandle file(h);
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < contents.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), contents.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      ok = false;
      err = ::GetLastError();
    }
    done += wrote;
  }
  if (ok && !::FlushFileBuffers(file.get())) {
    ok = false;
    err = ::GetLastError();
  }
  if (!file.close() && ok) {
    ok = false;
    err = ::GetLastError();
  }
  if (ok) return temp;
  ::DeleteFileW(files_win_long(temp).c_str());
  return ReplaceFailure{ReplaceFailure::Stage::Temp, temp, files_win_error(err)};
}

std::optional<std::uint32_t> files_win_temp_pid(std::wstring_view entry, std::wstring_view name) {
  constexpr std::wstring_view kSuffix = L".zelk-tmp";
  if (entry.size() <= name.size() + 1 + kSuffix.size() || entry.substr(0, name.size()) != name ||
      entry[name.size()] != L'.' || entry.substr(entry.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  const std::wstring_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kSuffix.size());
  const std::size_t dot = middle.find(L'.');
  if (dot == 0 || dot == std::wstring_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  for (wchar_t c : middle.substr(0, dot)) {
    if (c < L'0' || c > L'9' || pid > 400000000u) return std::nullopt;
    pid = pid * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& file, std::string& out) {
  out.clear();
  FilesWinHandle h(::CreateFileW(files_win_long(file).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.ok()) return files_win_error(::GetLastError());
  LARGE_INTEGER size{};
  std::size_t room = 1 << 16;
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) room = static_cast<std::size_t>(size.QuadPart) + 1;
  out.resize(room);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h.get(), out.data() + used, chunk, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      out.clear();
      return files_win_error(err);
    }
    if (got == 0) break;
    used += got;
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
  const DWORD attrs = ::GetFileAttributesW(files_win_long(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  FilesWinHandle h(::CreateFileW(files_win_long(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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
  const DWORD attrs = ::GetFileAttributesW(files_win_long(file).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::string("it is a folder, not a file");
  if (attrs & FILE_ATTRIBUTE_READONLY)
    return std::string("the file is read-only (its read-only attribute is set)");
  return std::nullopt;
}

std::size_t remove_stale_temps(const fs::path& file) {
  const std::wstring name = file.filename().native();
  if (name.empty()) return 0;
  const fs::path dir = files_win_folder_of(file);
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW(files_win_long(dir / (name + L".*.zelk-tmp")).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  std::size_t removed = 0;
  do {
    const std::optional<std::uint32_t> pid = files_win_temp_pid(found.cFileName, name);
    // A pid that a new process took over keeps its file: never guess.
    if (!pid || !files_win_process_gone(*pid)) continue;
    if (::DeleteFileW(files_win_long(dir / found.cFileName).c_str())) ++removed;
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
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
  const DWORD entry = ::GetFileAttributesW(files_win_long(real).c_str());
  // A link that is not followed is replaced as it stands: what it points to
  // has no say.
  const bool unfollowed_link =
      !options.follow_links && entry != INVALID_FILE_ATTRIBUTES && (entry & FILE_ATTRIBUTE_REPARSE_POINT);
  if (std::optional<std::string> refused = unfollowed_link ? std::nullopt : write_refusal(real))
    return ReplaceFailure{Stage::ReadOnly, real, std::move(*refused)};
  remove_stale_temps(real);

  auto temp = files_win_write_temp(real, contents, options.temp_tag);
  if (auto* failed = std::get_if<ReplaceFailure>(&temp)) return std::move(*failed);
  const std::wstring temp_path = files_win_long(std::get<fs::path>(temp));

  if (options.backup) {
    const FileBackup& backup = *options.backup;
    std::string old;
    std::optional<std::string> reason;
    if (!backup.contents) reason = read_file(real, old);
    if (!reason) {
      remove_stale_temps(backup.path);
      auto backup_temp = files_win_write_temp(backup.path, backup.contents.value_or(old));
      if (auto* failed = std::get_if<ReplaceFailure>(&backup_temp)) {
        reason = failed->reason;
      } else {
        const std::wstring from = files_win_long(std::get<fs::path>(backup_temp));
        if (!::MoveFileExW(from.c_str(), files_win_long(backup.path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          reason = files_win_error(::GetLastError());
          ::DeleteFileW(from.c_str());
        }
      }
    }
    if (reason) {
      ::DeleteFileW(temp_path.c_str());
      return ReplaceFailure{Stage::Backup, backup.path, std::move(*reason)};
    }
  }

  const std::wstring real_path = files_win_long(real);
  bool replaced = false;
  DWORD err = 0;
  if (!unfollowed_link && ::GetFileAttributesW(real_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Keeps the replaced file's attributes, security and creation time.
    replaced = ::ReplaceFileW(real_path.c_str(), temp_path.c_str(), nullptr,
                              REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr);
    err = replaced ? 0 : ::GetLastError();
  }
  if (!replaced && (err == 0 || err == ERROR_FILE_NOT_FOUND)) {
    replaced = ::MoveFileExW(temp_path.c_str(), real_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    err = replaced ? 0 : ::GetLastError();
  }
  if (!replaced) {
    ::DeleteFileW(temp_path.c_str());
    return ReplaceFailure{Stage::Rename, real, files_win_error(err)};
  }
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
                                   std::to_wstring(files_win_stamp()));
    if (::CreateDirectoryW(files_win_long(dir).c_str(), sd ? &sa : nullptr)) {
      made = dir;
      break;
    }
    err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) break;
  }
  if (sd) ::LocalFree(sd);
  if (made.empty() && error)
    *error = "cannot create a private folder in " + files_win_path_text(parent) + ": " + files_win_error(err);
  return made;
}

std::optional<std::string> move_into_place(const fs::path& from, const fs::path& to) {
  // MoveFileExW replaces a link at `to` itself; it never writes through it.
  if (!::MoveFileExW(files_win_long(from).c_str(), files_win_long(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return files_win_error(::GetLastError());
  return std::nullopt;
}

}  // namespace kplat

#endif  // _WIN32
