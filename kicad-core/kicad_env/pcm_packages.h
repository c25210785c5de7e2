#pragma once
// Packages of KiCad's Plugin and Content Manager: the installed list (installed_packages.json in KiCad's
// settings folder, as KiCad keeps it), installing a package's folders under
// KiCad's 3rdparty folder, and removing them again. Every entry name of a
// package passes the archive name check before anything is written, and
// files land only in the package's own folders.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // the records hold JSON values

#include <optional>
#include <vector>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/pcm_repository.h"

namespace kcore {

struct PcmFolders {
  std::filesystem::path settings;    // holds installed_packages.json
  std::filesystem::path thirdParty;  // KiCad's 3rdparty folder
  // The KiCad that scans that folder: its missing global library tables are
  // made before a package lands there (see pcm_install_archive).
  std::optional<KicadInstall> kicad = std::nullopt;
};

// The listing rows of installed_packages.json, in its order, each with the
// update check against its own registered repository (each repository
// fetched once per call). A damaged or missing list reads as none.
struct PcmListing {
  nlohmann::json rows;  // array
  std::uint64_t updatesAvailable = 0;
};
PcmListing pcm_installed_rows(const PcmFolders& folders, const std::vector<PcmRepository>& repositories,
                              bool check_updates, const PcmFetch& fetch, std::string_view kicad_version);

// The registered repository an installed package came from, or none.
std::optional<std::string> pcm_package_repository_url(const PcmFolders& folders, std::string_view identifier,
                                                      const std::vector<PcmRepository>& repositories);
// The installed version of a package, when it is recorded.
std::optional<std::string> pcm_installed_version(const PcmFolders& folders, std::string_view identifier);

// The largest package file read, and the most its entries may unpack to.
inline constexpr std::uint64_t kPcmPackageCap = 536870912;

// What is being installed: the package object, the chosen version (its
// download_sha256 is what the bytes were checked against, and is recorded),
// and the repository it came from.
struct PcmPackageSource {
  nlohmann::json package;
  nlohmann::json version;
  std::string repositoryUrl;
  std::string repositoryName;
};

// Installs a package archive that is already checked against its digest.
// The archive is checked whole before anything is written (names safe and
// unique, the unpacked total within the cap), unpacked into a private
// staging folder beside the add-ons, and only then moved into place: on an
// update or reinstall the package's old folders are swapped out whole first;
// on a first install a file of the package replaces one of the same name and
// other files in its folders stay. The record is written last (atomically,
// with a backup); after any failure the old package and its record are as
// they were. Before the first file lands, the global library tables of
// `folders.kicad` that are missing are made as KiCad's first run makes them:
// KiCad scans the add-on folder at every start, and a library there while a
// table is missing crashes it (kicad-cli 10 dies of SIGSEGV on any command).
// Answers {identifier, version, previousVersion, updated, filesInstalled,
// files, symbolLibraries, footprintLibraries, modelSets, libraryTablesMade}
// with the bare library names. Fails with "bad_archive" or "write_failed".
Result<nlohmann::json> pcm_install_archive(const PcmFolders& folders, const ZipDirectory& archive,
                                           const PcmPackageSource& source);

// A local package .zip: its metadata.json, its first version (or 0.0.0)
// with the file's URL, size and SHA-256 as its download.
struct PcmLocalPackage {
  ZipDirectory archive;
  PcmPackageSource source;
};
// Fails with "zip_unreadable" or "not_a_pcm_package".
Result<PcmLocalPackage> pcm_open_local_zip(const std::filesystem::path& zip);
inline constexpr std::string_view kPcmLocalRepositoryUrl = "local-zip://repository.json";

// Removes the package's folders and its record; {identifier, removedDirs,
// recordRemoved}. Nothing recorded and no folder is not a failure.
Result<nlohmann::json> pcm_uninstall(const PcmFolders& folders, std::string_view identifier);

}  // namespace kcore
