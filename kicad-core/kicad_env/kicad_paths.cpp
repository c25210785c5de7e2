#include "kicad-core/kicad_env/kicad_paths.h"

namespace kcore {

KicadPaths kicad_paths_for_version(const std::string& version,
                                   std::optional<std::string> install_dir) {
  KicadPaths paths;
  paths.version = version;
  if (install_dir && !install_dir->empty()) paths.installDir = std::move(install_dir);
  if (version.empty()) return paths;
  paths.configDir = kicad_config_dir(version);
  paths.documentsDir = kicad_documents_dir(version);
  if (auto third = kicad_third_party_default(version)) paths.thirdPartyDir = third->dir;
  paths.pathVars = read_kicad_path_vars(paths.configDir);
  return paths;
}

}  // namespace kcore
