#pragma once
// The libedit family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::libedit_family {
nlohmann::json sym_info(const nlohmann::json& args);
nlohmann::json set_params(const nlohmann::json& args);
}  // namespace trelvo::libedit_family
