#pragma once
// Shared by the autoroute verb's files: the engines an agent may offer the
// user, and the "ai" engine's plan.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

// [{engine "ai", ...}, {engine "freerouting", available, installed, ...}].
nlohmann::json autoroute_engines_json();

// The "ai" engine's answer: the board's nets, pads and existing copper (live
// when the editor serves the board) and the plan the agent carries out.
nlohmann::json autoroute_ai_plan(const nlohmann::json& args, bool dry_run);

}  // namespace trelvo
