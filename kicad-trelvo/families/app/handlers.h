#pragma once
// The app family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo::app_family {

nlohmann::json license_status();
nlohmann::json run_script(const nlohmann::json& args);
nlohmann::json eval(const nlohmann::json& args);

}  // namespace trelvo::app_family
