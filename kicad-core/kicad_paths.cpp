#include "kicad-core/kicad_paths.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kicad-platform/folders.h"

namespace kcore {

namespace {

std::string major_minor(const std::string& version) {
  const std::size_t first = version.find('.');
  if (first == std::string::npos) return version;
  const std::size_t second = version.find('.', first + 1);
  return version.substr(0, second);
}

std::map<std::string, std::string> read_path_vars(const std::filesystem::path& config_dir) {
  std::map<std::string, std::string> vars;
  std::ifstream in(config_dir / "kicad_common.json", std::ios::binary);
  if (!in) return vars;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (!doc.is_object()) return vars;
  const auto env = doc.find("environment");
  if (env == doc.end() || !env->is_object()) return vars;
  const auto list = env->find("vars");
  if (list == env->end() || !list->is_object()) return vars;
  for (const auto& [name, value] : list->items())
    if (value.is_string()) vars[name] = value.get<std::string>();
  return vars;
}

}  // namespace

#ifndef TRELVO_KICAD_PATHS_FROM_KICAD_COMMON
std::optional<std::filesystem::path> fp_lib_table_path(const KicadPaths& paths) {
  if (!paths.configDir) return std::nullopt;
  return *paths.configDir / "fp-lib-table";
}

std::optional<std::filesystem::path> sym_lib_table_path(const KicadPaths& paths) {
  if (!paths.configDir) return std::nullopt;
  return *paths.configDir / "sym-lib-table";
}
#endif

KicadPaths kicad_paths_for_version(const std::string& version,
                                   std::optional<std::string> install_dir) {
  KicadPaths paths;
  paths.version = version;
  if (install_dir && !install_dir->empty()) paths.installDir = std::move(install_dir);
  const std::string folder = major_minor(version);
  if (folder.empty()) return paths;
  if (kplat::OptPath roaming = kplat::roaming_app_data_dir())
    paths.configDir = *roaming / "kicad" / folder;
  if (kplat::OptPath documents = kplat::documents_dir())
    paths.documentsDir = *documents / "KiCad" / folder;
  if (paths.configDir) paths.pathVars = read_path_vars(*paths.configDir);
  return paths;
}

}  // namespace kcore
