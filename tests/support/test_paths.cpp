#include "tests/support/test_paths.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace trelvo_test {

std::filesystem::path fixtures_dir() { return TRELVO_FIXTURES_DIR; }
std::filesystem::path source_dir() { return TRELVO_SOURCE_DIR; }
std::filesystem::path server_exe() { return TRELVO_SERVER_EXE; }
std::filesystem::path test_cache_dir() { return std::filesystem::path(TRELVO_BINARY_DIR) / "test-cache"; }

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return std::filesystem::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace trelvo_test
