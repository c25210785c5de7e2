#pragma once
// The build family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_build_boards {
nlohmann::json build_board(const CallContext& call, const nlohmann::json& args);
nlohmann::json test_board(const nlohmann::json& args);
}  // namespace trelvo::verbs_build_boards

namespace trelvo::verbs_build_sheet {
nlohmann::json build_schematic(const nlohmann::json& args);
}  // namespace trelvo::verbs_build_sheet
