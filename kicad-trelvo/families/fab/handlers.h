#pragma once
// The fab family's handlers: the five exchange exports through kicad-cli and
// the one-call fabrication package, and board panels.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

namespace verbs_fab {

nlohmann::json export_dxf(const nlohmann::json& args);
nlohmann::json export_gencad(const nlohmann::json& args);
nlohmann::json export_ipc2581(const nlohmann::json& args);
nlohmann::json export_odb(const nlohmann::json& args);
nlohmann::json export_ipc356(const nlohmann::json& args);
nlohmann::json export_fab_package(const nlohmann::json& args);
nlohmann::json panelize(const nlohmann::json& args);
nlohmann::json validate_for_fab(const nlohmann::json& args);
nlohmann::json estimate_cost(const nlohmann::json& args);

// The board argument of the fab verbs (filePath, else boardPath): an existing
// .kicad_pcb file as the caller wrote it, or the finished failure reply.
std::variant<std::string, nlohmann::json> fab_board_path(const nlohmann::json& args);

}  // namespace verbs_fab

}  // namespace trelvo
