#pragma once
// Installing or updating one add-on from a registered repository: the
// repository and its packages.json are read under their pins, the version
// chosen, the package fetched and checked against its SHA-256, then
// installed through the staging install of pcm_packages.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/pcm_packages.h"
#include "kicad-core/kicad_env/pcm_repository.h"

namespace kcore {

// Why a package had nothing to install, for the verb to word its advice.
enum class PcmInstallReason { NoCompatibleVersion = 1 };

struct PcmInstallRequest {
  std::string identifier;
  std::optional<std::string> repositoryUrl;  // else the installed package's own
  std::optional<std::string> version;        // exactly this one
  bool update = false;                       // only when a newer one is offered
  bool force = false;                        // reinstall the same version
};

// The install's facts ({identifier, version, previousVersion, updated,
// repositoryUrl, filesInstalled, ...}), or a short answer that wrote
// nothing: {alreadyInstalled: true, ...} or {upToDate: true, latestVersion}.
// Only a repository in `registered` is ever fetched (`fetch` reads its
// indexes, `save` the package into a file beside the add-ons, removed after
// the install); a version without a digest is refused
// ("unverified_package"); a package whose bytes do not match its digest is
// refused ("sha256_mismatch", with expected and got); one past the package
// cap fails ("fetch_failed").
Result<nlohmann::json> pcm_install_from_repository(const PcmFolders& folders, std::string_view kicad_version,
                                                   const std::vector<PcmRepository>& registered, const PcmFetch& fetch,
                                                   const PcmSave& save, const PcmInstallRequest& request);

}  // namespace kcore
