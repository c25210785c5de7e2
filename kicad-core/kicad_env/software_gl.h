#pragma once
// Software OpenGL for KiCad on a machine without a usable GPU: the Mesa
// llvmpipe DLLs from one pinned ZIP, unpacked into each KiCad bin folder with
// an empty "{exe}.local" beside each KiCad program, so that Windows' DLL
// redirection loads Mesa's opengl32.dll from there. The unpacking is plain
// file work and runs anywhere; only Windows makes use of it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/download.h"

namespace kcore {

// The package on the maker's publishing site, and the SHA-256 it is published
// with: a body with any other digest is refused before it is unpacked.
inline constexpr std::string_view kMesaPackageSite = "https://downloads.zelk.dev";
inline constexpr std::string_view kMesaPackagePath = "/download/zelk/kicad-trelvo/0.9.60/mesa-llvmpipe-x64.zip";
inline constexpr std::string_view kMesaPackageSha256 =
    "9d1c4b7e2f0a8c3d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d";

// Each installation's binDir (its baseDir when that is empty), with "bin"
// appended unless its last component already is "bin" in any case; only
// existing folders, each once.
std::vector<std::filesystem::path> software_gl_targets(const std::vector<KicadInstall>& installs);

struct SoftwareGlDeployment {
  std::vector<std::string> enabledIn;  // folders with all three DLLs, forward slashes
  std::vector<std::string> errors;     // one text per folder that failed
};

// Unpacks the three DLLs into every folder (a folder that fails keeps what
// it got, and gets no redirection files); `deployed` hears each folder that
// succeeded. An unreadable archive is "download_failed" with its own text.
Result<SoftwareGlDeployment> deploy_software_gl(ByteView package, const std::vector<std::filesystem::path>& targets,
                                                const std::function<void(const std::string&)>& deployed = {});

// Fetches the package under its SHA-256 pin, then deploys it: a refused or
// failed download ("download_failed") writes nothing anywhere.
Result<SoftwareGlDeployment> enable_software_gl(const std::string& url, const FetchOptions& fetch,
                                                const std::vector<std::filesystem::path>& targets,
                                                const std::function<void(const std::string&)>& deployed = {});

}  // namespace kcore
