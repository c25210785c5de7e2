#pragma once
// The libraries family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::libraries_family {
// The symbol names of one symbol library with KiCad's own verdict on it.
nlohmann::json list_symbols(const nlohmann::json& args);
// Per footprint library, the footprint files on disk.
nlohmann::json list_footprints(const nlohmann::json& args);
// Where the maker's library is, whether it is registered, split or refused.
nlohmann::json zelk_library_status();
// The server's own settings, their defaults and the file that holds them.
nlohmann::json get_settings();
// Changes, stores and applies the settable keys.
nlohmann::json set_settings(const nlohmann::json& args);
// The rows of the fabricators' published rule-pack index.
nlohmann::json list_design_rules(const nlohmann::json& args);
// A fab's rules file staged beside a board, then KiCad's DRC with it.
nlohmann::json set_design_rules(const nlohmann::json& args);
}  // namespace trelvo::libraries_family
