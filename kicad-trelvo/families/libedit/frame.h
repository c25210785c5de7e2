#pragma once
// The argument rules the libedit verbs share: footprint library folders,
// library ids resolved through the library tables, the footprint a verb
// works on, dry runs and the backup kept before a write.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"

namespace trelvo::libedit_family {

// A value, or the finished failure reply.
template <class T>
using OrReply = std::variant<T, nlohmann::json>;

std::string forward(std::string path);
// The .pretty folder under `key`, exactly as passed (trailing slashes kept).
OrReply<std::string> footprint_library_arg(const nlohmann::json& args, std::string_view key);
// `projectPath`: a folder, or the folder of the file it names.
std::optional<std::filesystem::path> project_dir_arg(const nlohmann::json& args);
struct LibIdTarget {
  std::string location;  // a .pretty folder or a .kicad_sym file
  std::string item;
};
// "Library:Name" through the project's table, then the global one.
OrReply<LibIdTarget> resolve_lib_id(const nlohmann::json& args, std::string_view kind, const std::string& lib_id);
// The footprint file a verb reads: filePath, else libId, else libraryPath + name.
OrReply<std::string> footprint_source(const nlohmann::json& args);
// "{folder}/{name}.kicad_mod" with the name as passed.
std::string footprint_file_path(const std::string& folder, const std::string& name);
// The bad_arg reply for a name that cannot be a footprint file's name, or none.
std::optional<nlohmann::json> footprint_name_refusal(std::string_view name, std::string_view hint);
// Only the JSON value true.
bool dry_run_flag(const nlohmann::json& args);
// The format a new footprint file is written in: the primary KiCad's.
kcore::FootprintFormat new_footprint_format();

// Writes the text atomically; with `backup` not false an existing file is
// first kept as "{file}.zelk-bak". On success `backup` holds that path or
// null; otherwise the failure reply (nothing written).
std::optional<nlohmann::json> write_footprint_file(const std::filesystem::path& file, std::string_view text,
                                                   const nlohmann::json& args, nlohmann::json& backup);
// Copies an existing regular file to "{file}.zelk-bak" unless `backup` is
// false; the path, or null (also when the copy failed).
nlohmann::json backup_before_write(const std::filesystem::path& file, const nlohmann::json& args);

}  // namespace trelvo::libedit_family
