#pragma once
// "lint_library": footprint and symbol records of KiCad libraries checked
// against a fixed table of rules. A rule whose field the caller did not read
// is not applied, and the reply says which rules were skipped that way.

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

nlohmann::json lint_library(const nlohmann::json& input);

}  // namespace edachecks
