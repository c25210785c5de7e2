#pragma once
// What the core family offers other families and tests: the kicad-cli
// checks, exports and render, the position-file helpers and the clean-up's
// reply.

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json_fwd.hpp>


namespace trelvo {

// The kicad-cli verbs, also called by other families (fab packages, orders).
nlohmann::json run_drc_erc(const nlohmann::json& args, bool drc);
nlohmann::json run_cli_export(const nlohmann::json& args, std::string_view domain, std::string_view kind,
                              std::string_view label);
nlohmann::json export_pos(const nlohmann::json& args);
nlohmann::json render_board(const nlohmann::json& args);

// Position-file CSV helpers: fields split at commas outside double quotes
// (quotes dropped, fields trimmed); a header lookup ignoring ASCII case; and
// KiCad's CSV rewritten in JLCPCB's placement layout.
std::vector<std::string> split_csv_line(std::string_view line);
std::optional<std::size_t> csv_column_index(const std::vector<std::string>& header, std::string_view name);
std::string jlcpcb_cpl(const std::string& pos_text, const std::string& units);

// Maintenance's clean-up of the system's own residue; the verb's whole reply.
nlohmann::json uninstall_residue(const nlohmann::json& installs, const nlohmann::json& args);

}  // namespace trelvo
