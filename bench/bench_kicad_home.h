#pragma once
// A private KiCad home for a benchmark that runs kicad-cli 10.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bench/bench_files.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace bench {

// Puts the kicad-cli 10 shim first on PATH and KiCad's settings and documents
// folders inside `home`; the primary KiCad's paths, or none when it is not
// kicad-cli 10.
inline std::optional<kcore::KicadPaths> kicad10_home(const std::filesystem::path& home) {
  const std::string path = std::string("/var/cache/kicad-trelvo/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("USERPROFILE", (home / "profile").c_str(), 1);
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty() || !detection.installs.front().cliVersion.starts_with("10")) return std::nullopt;
  return kcore::kicad_path_context(detection.installs.front());
}

// Wall seconds of one kicad-cli `sym export svg` of `library` into `plots`
// (made here); none when KiCad refuses the library.
inline std::optional<double> timed_symbol_plot(const kcore::KicadPaths& paths, const std::filesystem::path& library,
                                               const std::filesystem::path& plots) {
  std::filesystem::create_directories(plots);
  const auto t0 = std::chrono::steady_clock::now();
  const kcore::CliRun plotted = kcore::run_kicad_cli(
      *paths.kicadCli, {"sym", "export", "svg", "-o", plots.string(), library.string()}, std::chrono::minutes(10));
  if (plotted.exitCode != 0) return std::nullopt;
  return seconds_since(t0);
}

// A demo board and its project copied into `dir` under the system temporary
// folder (the KiCad 10 shim reads /usr/share as its own demos, /tmp as ours);
// the copied board's path.
inline std::filesystem::path copy_board_with_project(const std::filesystem::path& board, const std::string& dir_name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / dir_name;
  std::filesystem::create_directories(dir);
  for (const char* ext : {".kicad_pcb", ".kicad_pro"}) {
    std::filesystem::path from = board;
    from.replace_extension(ext);
    std::error_code ec;
    std::filesystem::copy_file(from, dir / from.filename(), std::filesystem::copy_options::overwrite_existing, ec);
  }
  return dir / board.filename();
}

}  // namespace bench
