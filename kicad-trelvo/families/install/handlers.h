#pragma once
// The install family's handlers, named by the rows of catalog.cpp.

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_common.h"

namespace trelvo {
struct CallContext;  // kicad-trelvo/road/road.h
}

namespace trelvo::install_family {

// What the bundle's installer is handed once the bundle passed its checks:
// the staging folder is private, empty, and removed after the call.
struct BundleJob {
  kcore::KicadPaths paths;
  nlohmann::json args;
  std::filesystem::path zip;
  std::string libraryName;
  std::filesystem::path staging;
  std::vector<std::string> skipped;  // scripts and programs, never installed
};

// The bundle's checks, its staging folder, then its installer.
nlohmann::json install_library_bundle(const nlohmann::json& args);
// A successful install says whether a running KiCad must reload its tables.
void add_reload_notice(nlohmann::json& reply, bool kicad_open);

// Remove a library's rows from the user's tables (and its copy, when asked).
nlohmann::json uninstall_library(const nlohmann::json& args);
// One part of the maker's libraries as standalone single-entry files.
nlohmann::json export_part(const nlohmann::json& args);
// The part name a part verb was given (partName, else symbolName), trimmed.
std::string part_name_arg(const nlohmann::json& args);
// A refusal when the name cannot be one file name in a folder.
std::optional<nlohmann::json> part_file_name_refusal(std::string_view key, const std::string& name);
// A small project (pro, sch, pcb) around one part of the maker's libraries.
nlohmann::json make_part_project(const CallContext& call, const nlohmann::json& args);
// The symbols of one .kicad_sym merged into the maker's library "Zelk".
nlohmann::json install_symbol(const nlohmann::json& args);
// One .kicad_mod written into the maker's footprint library, with its model.
nlohmann::json install_footprint(const nlohmann::json& args);
// A whole symbol or footprint library copied and registered under its own name.
nlohmann::json install_library(const nlohmann::json& args);

// Merge, repoint or prune the maker's split or refused symbol library.
nlohmann::json zelk_library_heal(const nlohmann::json& args);
}  // namespace trelvo::install_family
