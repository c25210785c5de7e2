#pragma once
// Setting and reading the PCB editor's selection. A selection is no edit:
// nothing is committed and the revision stays.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

Result<nlohmann::json> select_items_live(const nlohmann::json& args, const LiveKicadDirs& dirs);
nlohmann::json selection_summary(const std::vector<LiveItem>& items);
Result<nlohmann::json> get_selection_live(const nlohmann::json& args, const LiveKicadDirs& dirs);
Result<nlohmann::json> select_net_live(const nlohmann::json& args, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
