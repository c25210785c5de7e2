#pragma once
// The misc family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

namespace trelvo {
struct CallContext;
}

namespace trelvo::misc_family {

// The retired in-KiCad plugin (retired_plugin.cpp).
nlohmann::json trelvo_status();
nlohmann::json trelvo_call(const CallContext& call, const nlohmann::json& args);
nlohmann::json install_plugin();
nlohmann::json plugin_diagnose();
// KiCad's IPC API server switch (ipc_switch.cpp).
nlohmann::json ipc_api(const nlohmann::json& args);
// The ostrel export pack (ostrel_export.cpp).
nlohmann::json export_ostrel(const nlohmann::json& args);
// KiCad's error dialogs and logs (errors_and_logs.cpp).
nlohmann::json kicad_errors(const nlohmann::json& args);
nlohmann::json log_tail(const CallContext& call, const nlohmann::json& args);

}  // namespace trelvo::misc_family
