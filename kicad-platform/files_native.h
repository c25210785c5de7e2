#pragma once
// The pieces of the file reader and atomic replace that differ by system;
// files.cpp puts them together, files_posix.cpp and win/files_win.cpp make
// them. Not for use outside kicad-platform.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kplat::native {

// The folder a file sits in ("." for a bare name).
inline std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Whether the path's text holds a NUL character (the system would stop there).
inline bool nul_in_path(const std::filesystem::path& path) {
  return path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos;
}

// Why a whole read of `file`, `size` bytes that begin with `head`, is
// refused by its head (kWrongHead), or none. Only large files of a kind
// with a known head are judged; `head` holds at least kHeadBytes of them.
inline constexpr std::size_t kHeadBytes = 512;
std::optional<std::string> head_refusal(const std::filesystem::path& file, std::uint64_t size, std::string_view head);
// Whether head_refusal judges a whole read of this file and size.
bool head_judged(const std::filesystem::path& file, std::uint64_t size);

// A share of the large-read budget, taken for a whole read of `bytes`
// (nothing is taken for a small read). Given back when it is dropped.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(BudgetShare&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  BudgetShare& operator=(BudgetShare&&) = delete;
  BudgetShare(const BudgetShare&) = delete;
  ~BudgetShare();
  // Waits for room as the budget says; the reason when refused.
  [[nodiscard]] std::optional<std::string> take(const std::filesystem::path& file, std::uint64_t bytes);

 private:
  std::uint64_t bytes_ = 0;
};

// Whether the path itself is a symbolic link (on Windows any reparse point).
bool is_link(const std::filesystem::path& path);

enum class NewFile { Written, Taken, Failed };
// Creates `path` (never an existing one: Taken), writes the pieces one after
// the other, forces them to disk and closes it; with `mode_of`, the new file
// takes that file's permissions where the system keeps them apart. On Failed
// the reason is set and nothing is left behind.
NewFile write_new_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                       const std::filesystem::path* mode_of, std::string& reason);

// Moves `temp` over `target` in one step; `keep_target` keeps the replaced
// file's attributes and security where the system has a call for that. On
// failure the reason, and `temp` is removed.
std::optional<std::string> replace_with(const std::filesystem::path& temp, const std::filesystem::path& target,
                                        bool keep_target);

void remove_file(const std::filesystem::path& path);

// A second name `link` (which must not exist: Taken) for the regular file
// `file` when it has no other name; Failed when the system cannot link it.
NewFile link_sole_name(const std::filesystem::path& file, const std::filesystem::path& link);

// True only when no process with this id runs any more.
bool process_gone(std::uint32_t pid);

}  // namespace kplat::native
