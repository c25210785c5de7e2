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
