#pragma once
// Packages of KiCad's Plugin and Content Manager installed from a local
// package .zip: the installed list (installed_packages.json in KiCad's
// settings folder, as KiCad keeps it), installing a package's folders under
// KiCad's 3rdparty folder, and removing them again. Every entry name of a
// package passes the archive name check before anything is written, and
// files land only in the package's own folders.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct PcmFolders {
  std::filesystem::path settings;    // holds installed_packages.json
  std::filesystem::path thirdParty;  // KiCad's 3rdparty folder
};

// [{identifier, name, version, type, updateAvailable, latestVersion}], in
// the installed list's order; none installed when the list is missing.
Result<nlohmann::json> pcm_installed_packages(const PcmFolders& folders);

// Installs the package .zip; answers {identifier, version, name, type, files}.
// Fails with "bad_archive" (unreadable or unsafe entries, no metadata),
// "already_installed", or "write_failed"; nothing is left half-written.
Result<nlohmann::json> pcm_install_zip(const PcmFolders& folders, const std::filesystem::path& zip);

// Removes the package's folders and its entry; "not_installed" when absent.
Result<nlohmann::json> pcm_uninstall(const PcmFolders& folders, std::string_view identifier);

}  // namespace kcore
