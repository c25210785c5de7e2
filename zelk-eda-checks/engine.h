#pragma once
// The design-checks engine: one entry that runs a named tool over JSON input.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json run_tool(std::string_view tool, const nlohmann::json& input);

}  // namespace edachecks
