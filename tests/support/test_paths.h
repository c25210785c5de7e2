#pragma once
// Where tests find our fixtures, the source tree and the server executable.

#include <filesystem>
#include <string>

namespace trelvo_test {

std::filesystem::path fixtures_dir();
std::filesystem::path source_dir();
std::filesystem::path server_exe();
// A fresh private folder under the system temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix = "zelk-test-");

}  // namespace trelvo_test
