#pragma once
// The maint family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::maint_family {
nlohmann::json pcm_list(const nlohmann::json& args);
nlohmann::json pcm_install(const nlohmann::json& args);
nlohmann::json pcm_uninstall(const nlohmann::json& args);
nlohmann::json pcm_add_repository(const nlohmann::json& args);
nlohmann::json pcm_remove_repository(const nlohmann::json& args);
nlohmann::json model_check(const nlohmann::json& args);
// kicad_settings.cpp
nlohmann::json taskbar_repair(const nlohmann::json& args);
nlohmann::json prewarm(const nlohmann::json& args);
nlohmann::json viewer_settings(const nlohmann::json& args);
// kicad_upgrade.cpp
nlohmann::json kicad_upgrade(const nlohmann::json& args);
nlohmann::json check_for_updates(const nlohmann::json& args);
nlohmann::json tool_update(const nlohmann::json& args);
}  // namespace trelvo::maint_family
