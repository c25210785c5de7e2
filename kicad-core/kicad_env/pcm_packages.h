#pragma once
// Packages of KiCad's Plugin and Content Manager installed from a local
// package .zip: the installed list (installed_packages.json in KiCad's
// settings folder, as KiCad keeps it), installing a package's folders under
// KiCad's 3rdparty folder, and removing them again. Every entry name of a
// package passes the archive name check before anything is written, and
// files land only in the package's own folders.
#include <cstdint>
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

// The largest package file read, and the most its entries may unpack to.
inline constexpr std::uint64_t kPcmPackageCap = 536870912;

// Installs the package .zip; answers {identifier, version, name, type, files}.
// The archive is checked whole before anything is written (a regular file
// within the cap, its directory read from the end, names safe and unique,
// the unpacked total within the cap), its files are unpacked into a private
// staging folder beside the add-ons and only then moved into place. A file
// of the package replaces one of the same name; every other file in the
// package's folders stays. Fails with "bad_archive", "already_installed" or
// "write_failed" (a folder or a link in the way, a failed write); after any
// failure every file is as it was.
Result<nlohmann::json> pcm_install_zip(const PcmFolders& folders, const std::filesystem::path& zip);

// Removes the package's folders and its entry; "not_installed" when absent.
Result<nlohmann::json> pcm_uninstall(const PcmFolders& folders, std::string_view identifier);

}  // namespace kcore
