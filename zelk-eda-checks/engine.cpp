#include "zelk-eda-checks/engine.h"

#include <nlohmann/json.hpp>

namespace edachecks {

nlohmann::json run_tool(std::string_view tool, const nlohmann::json&) {
  return {{"ok", false}, {"error", "unknown tool " + std::string(tool)}};
}

}  // namespace edachecks
