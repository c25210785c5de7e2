#pragma once
// Where tests find our fixtures, the source tree and the server executable.

#include <filesystem>
#include <string>

namespace trelvo_test {

// kicad-cli of KiCad 10 (the chroot's shim) and of KiCad 9 (native).
inline constexpr const char* kKicad10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
inline constexpr const char* kKicad9 = "/usr/bin/kicad-cli";

std::filesystem::path fixtures_dir();
std::filesystem::path source_dir();
std::filesystem::path server_exe();
// Where tests keep what a later test process of the same run may reuse (the
// build tree's test-cache folder).
std::filesystem::path test_cache_dir();
// A fresh private folder under the system temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix = "zelk-test-");

// A fresh private folder, removed with its contents when the scope ends.
struct TempDir {
  explicit TempDir(const std::string& prefix = "zelk-test-") : path(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

}  // namespace trelvo_test
