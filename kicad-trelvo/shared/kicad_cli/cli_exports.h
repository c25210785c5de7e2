#pragma once
// The kicad-cli exports and position files: the core family's export verbs and
// the fab package run them. Also the file helpers every kicad-cli verb shares.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// An export of `domain` ("pcb" or "sch") of `kind` through kicad-cli, the
// reply worded with `label`.
nlohmann::json run_cli_export(const nlohmann::json& args, std::string_view domain, std::string_view kind,
                              std::string_view label);
nlohmann::json export_pos(const nlohmann::json& args);

// Position-file CSV helpers: fields split at commas outside double quotes
// (quotes dropped, fields trimmed); a header lookup ignoring ASCII case; and
// KiCad's CSV rewritten in JLCPCB's placement layout.
std::vector<std::string> split_csv_line(std::string_view line);
std::optional<std::size_t> csv_column_index(const std::vector<std::string>& header, std::string_view name);
std::string jlcpcb_cpl(const std::string& pos_text, const std::string& units);

namespace cli_files {
bool is_regular_file(const std::string& path);
std::filesystem::path parent_or_dot(const std::filesystem::path& p);
// The "output_dir" failure reply.
nlohmann::json output_dir_failure(const std::string& message);
std::uint64_t file_size_or_zero(const std::filesystem::path& p);
// The whole file, or empty; *ok tells which when given.
std::string read_all(const std::filesystem::path& p, bool* ok = nullptr);
}  // namespace cli_files

}  // namespace trelvo
