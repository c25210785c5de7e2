#pragma once
// The checks family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_checks_signal {
nlohmann::json fab_check(const CallContext& call, const nlohmann::json& args);
nlohmann::json copper_balance(const CallContext& call, const nlohmann::json& args);
nlohmann::json return_path(const CallContext& call, const nlohmann::json& args);
nlohmann::json impedance(const CallContext& call, const nlohmann::json& args);
nlohmann::json current_capacity(const CallContext& call, const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_signal
