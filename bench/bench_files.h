#pragma once
// Whole-file reads for the benchmarks' inputs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bench
