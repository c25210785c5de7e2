#pragma once
// Shared by the autoroute verb's files: where the router is and the engines
// an agent may offer the user.

#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

struct CallContext;

// The Freerouting executable, when one is found.
std::optional<std::filesystem::path> autoroute_router_exe();

// [{engine "ai", ...}, {engine "freerouting", available, installed, ...}].
nlohmann::json autoroute_engines_json();

// The "ai" engine's answer: the board's nets, pads and existing copper (live
// when the editor serves the board) and the plan the agent carries out.
nlohmann::json autoroute_ai_plan(const nlohmann::json& args, bool dry_run);

}  // namespace trelvo
