#pragma once
// The pcb_sync family's handler, named by the row of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::verbs_pcb_sync {
nlohmann::json update_pcb_from_schematic(const nlohmann::json& args);
}  // namespace trelvo::verbs_pcb_sync
