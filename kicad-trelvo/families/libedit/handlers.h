#pragma once
// The libedit family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::libedit_family {
nlohmann::json sym_info(const nlohmann::json& args);
nlohmann::json set_params(const nlohmann::json& args);
nlohmann::json symbol_prims(const nlohmann::json& args);
nlohmann::json sym_create(const nlohmann::json& args);
nlohmann::json sym_delete(const nlohmann::json& args);
nlohmann::json clone_symbol(const nlohmann::json& args);
nlohmann::json rename_symbol(const nlohmann::json& args);
nlohmann::json set_visibility(const nlohmann::json& args);
nlohmann::json search_library(const nlohmann::json& args);
nlohmann::json build_symbol_modes(const nlohmann::json& args);
nlohmann::json add_symbol_art(const nlohmann::json& args);
nlohmann::json cleanup_libs(const nlohmann::json& args);
nlohmann::json fp_create(const nlohmann::json& args);
nlohmann::json fp_edit(const nlohmann::json& args);
nlohmann::json fp_info(const nlohmann::json& args);
nlohmann::json add_body(const nlohmann::json& args);
nlohmann::json plate_vias(const nlohmann::json& args);
nlohmann::json copy_footprint(const nlohmann::json& args);
nlohmann::json xcopy_footprint(const nlohmann::json& args);
nlohmann::json rename_footprint(const nlohmann::json& args);
nlohmann::json remove_footprint(const nlohmann::json& args);
}  // namespace trelvo::libedit_family
