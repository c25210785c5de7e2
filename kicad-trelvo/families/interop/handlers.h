#pragma once
// The interop family's handlers: 3D models of a board through kicad-cli, and
// boards of other EDA tools imported into new KiCad projects.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

namespace verbs_interop {

nlohmann::json export_3d(const nlohmann::json& args);
nlohmann::json import_design(const nlohmann::json& args);

// The importer's messages, depth first: strings as they are, objects by
// their "message" (else "description"), prefixed "severity: " when given.
void collect_messages(const nlohmann::json& value, std::vector<std::string>& out);

}  // namespace verbs_interop

}  // namespace trelvo
