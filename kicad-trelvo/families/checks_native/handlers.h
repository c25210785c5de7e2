#pragma once
// The checks_native family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_checks_native_classes {
nlohmann::json component_classes(const CallContext& call, const nlohmann::json& args);
}  // namespace trelvo::verbs_checks_native_classes
