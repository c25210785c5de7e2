#pragma once
// GenCAD 1.4 text (inches) from the board snapshot, and the arc-direction
// rule that the DXF writer shares.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks::gencad {


bool is_copper_layer(std::string_view name);
int copper_layer_rank(std::string_view name);
std::string gencad_layer(std::string_view name);
// Signed bulge of an outline arc edge: positive when its `start` lies at angle1.
double arc_bulge(const nlohmann::json& edge);

// The GenCAD text; `counts` receives the counts object.
std::string export_gencad(const nlohmann::json& board, std::string_view title, bool unique_pins,
                          nlohmann::json& counts);

}  // namespace edachecks::gencad
