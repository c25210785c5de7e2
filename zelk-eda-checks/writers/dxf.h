#pragma once
// DXF release 12 drawings of chosen board layers, from the board snapshot.

#include <nlohmann/json_fwd.hpp>

namespace edachecks::dxf {

// The engine tool export_dxf.
nlohmann::json export_dxf(const nlohmann::json& input);

}  // namespace edachecks::dxf
