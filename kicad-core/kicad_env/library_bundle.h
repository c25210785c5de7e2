#pragma once
// What is checked of a library bundle ZIP before a byte of it is unpacked:
// its size, the library name it installs under and every entry name. A
// bundle carries data only: scripts and programs in it are never installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// 256 MiB; exactly this many bytes is still accepted.
inline constexpr std::uint64_t kMaxBundleBytes = 268'435'456ull;
inline constexpr std::size_t kMaxBundleNameLength = 64;

// A letter or digit first, then letters, digits, blanks, dots, dashes or
// underscores (ASCII), at most 64 characters in all.
bool is_usable_library_name(std::string_view name);

// A member that is code rather than data (.py, .sh, .exe, .dll, .so, .bat,
// .cmd, .ps1, .js, letter case ignored): never copied into KiCad's folders.
bool is_code_member(std::string_view entry_name);

struct BundleDirectory {
  std::vector<std::string> entries;  // every name, in directory order
  std::vector<std::string> unsafe;   // names that may not become a path under a folder
  std::vector<std::string> code;     // scripts and programs, which are skipped
};

// Reads the ZIP's directory only. Fails with "bad_archive" (the archive's
// own text) when it is no ZIP or larger than kMaxBundleBytes.
Result<BundleDirectory> read_bundle_directory(const std::filesystem::path& zip);

}  // namespace kcore
