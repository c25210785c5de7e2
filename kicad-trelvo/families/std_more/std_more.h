#pragma once
// Helpers the std_more family's files share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace trelvo::std_more_family {

// A step's reply says success:true.
bool step_succeeded(const nlohmann::json& reply);
std::string forward_slashes(std::string path);
std::string without_trailing_separators(std::string path);
// Extension lower-cased, without its dot; empty when there is none.
std::string lower_extension_of(const std::string& path);
std::string with_extension(const std::string& path, std::string_view ext);
// A non-negative JSON integer, else none.
std::optional<std::uint64_t> whole_limit_arg(const nlohmann::json& args, std::string_view key);
// The primary installation's kicad-cli when it is an existing regular file.
std::optional<std::filesystem::path> detected_kicad_cli();
std::optional<std::string> read_whole_text(const std::string& path);
// The resolver's arguments: the board and source, and the live road's own
// keys when the caller gave them (an editor on another socket).
nlohmann::json board_source_args(const std::string& board, const std::string& source, const nlohmann::json& args);
// KiCad's DRC on a copy of the board text beside the project's rules: the
// check summary, or the failure reply.
std::variant<nlohmann::json, nlohmann::json> run_board_drc(const std::optional<std::filesystem::path>& cli,
                                                           const std::string& board_path, const std::string& text);

}  // namespace trelvo::std_more_family
