#pragma once
// What the rules family's verbs share: finding the project a call names and
// the family's failure reply.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace trelvo::verbs_rules {

inline constexpr std::string_view kRulesHint = "Read the project with no edit arguments first; every value is in mm.";

// The family's failure reply: the error's details as keys, and kRulesHint
// when they hold no `_hint`.
nlohmann::json rules_reply(const kcore::CoreError& error);

// The project or board path the call names: the first of projectPath,
// filePath and boardPath that holds a string, trimmed; an empty one is not
// passed over.
std::optional<std::string> rules_project_arg(const nlohmann::json& args);

// Whether any of the keys holds a value other than null.
bool rules_has_edit(const nlohmann::json& args, std::initializer_list<const char*> keys);

}  // namespace trelvo::verbs_rules
