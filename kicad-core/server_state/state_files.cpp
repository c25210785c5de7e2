#include "kicad-core/server_state/state_files.h"

#include <cstdlib>

#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

std::optional<std::string> read_state_file(const fs::path& path) { return kplat::read_file(path); }

bool write_state_file(const fs::path& path, const std::string& text) {
  return !kplat::replace_file_atomic(path, text, {.create_folder = true});
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace kcore
