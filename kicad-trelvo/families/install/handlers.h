#pragma once
// The install family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::install_family {
// Merge, repoint or prune the maker's split or refused symbol library.
nlohmann::json zelk_library_heal(const nlohmann::json& args);
}  // namespace trelvo::install_family
