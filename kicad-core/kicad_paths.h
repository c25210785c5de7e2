#pragma once
// The folders and path variables of one KiCad version: where its library
// tables live and what ${KICAD9_FOOTPRINT_DIR} and friends mean.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// The KiCad environment module owns KicadPaths and the table paths; until it
// is part of this tree, the same declarations stand in here.
#if __has_include("kicad-core/kicad_common.h")
#include "kicad-core/kicad_common.h"
#define TRELVO_KICAD_PATHS_FROM_KICAD_COMMON 1
#else
namespace kcore {

struct KicadPaths {
  std::string version;                                // "9.0"; empty without an installation
  std::optional<std::string> installDir;              // the prefix holding share/kicad ("/usr")
  std::optional<std::filesystem::path> configDir;     // KiCad's settings folder of that version
  std::optional<std::filesystem::path> documentsDir;  // the user's KiCad documents of that version
  std::optional<std::filesystem::path> kicadCli;
  std::map<std::string, std::string> pathVars;        // environment.vars of kicad_common.json
};

// The global footprint and symbol library tables in configDir.
std::optional<std::filesystem::path> fp_lib_table_path(const KicadPaths& paths);
std::optional<std::filesystem::path> sym_lib_table_path(const KicadPaths& paths);

}  // namespace kcore
#endif

namespace kcore {

// The context of a KiCad version installed under `install_dir`, without
// asking which KiCad is installed: the settings folder is the roaming
// application-data folder (XDG_CONFIG_HOME or ~/.config here) plus
// "kicad/<major.minor>", the documents folder is Documents/KiCad/<major.minor>,
// and the path variables come from that settings folder's kicad_common.json.
KicadPaths kicad_paths_for_version(const std::string& version,
                                   std::optional<std::string> install_dir);

}  // namespace kcore
