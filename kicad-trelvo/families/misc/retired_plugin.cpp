// The misc family's verbs of the retired in-KiCad plugin: each says what
// replaces it.
#include "kicad-trelvo/families/misc/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_diag.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace misc_family {

using nlohmann::json;

json trelvo_status() {
  return {{"success", true},
          {"retired", true},
          {"deployed", false},
          {"alive", 0},
          {"plugins", json::array()},
          {"output",
           "no in-KiCad plugin: the native bridge drives KiCad through the IPC API, the native menu bar and UI "
           "Automation"},
          {"_hint",
           "Nothing to deploy or probe. Editor opening uses the menu walk and UIA, board state uses "
           "kicad_routing_state, rescans use kicad_rescan_libraries."}};
}

std::string plugin_replacement(const std::string& method) {
  auto has = [&](const char* word) { return method.find(word) != std::string::npos; };
  if (has("menu") || has("wm_command"))
    return "kicad_open_footprint_editor, kicad_open_symbol_editor or kicad_open_3d_viewer (native menu walk)";
  if (has("symbol")) return "kicad_open_symbol_editor";
  if (has("footprint") || has("tree")) return "kicad_open_footprint_editor or kicad_rescan_libraries";
  if (has("board") || has("net") || has("track")) return "kicad_routing_state and the routing verbs (IPC API)";
  return "the verb that does the job directly (see kicad_describe)";
}

json trelvo_call(const CallContext& call, const json& args) {
  const json* m = kcore::arg_ptr(args, "method");
  const std::string method = m && m->is_string() ? m->get<std::string>() : "";
  if (method.empty() || method == "ping" || method == "status" || method == "health")
    return {{"success", true},
            {"retired", true},
            {"alive", false},
            {"output", "pong from the native bridge; there is no in-KiCad plugin to reach"},
            {"_hint", "The plugin is retired. Use the verb that does the job directly (kicad_describe lists them)."}};
  const std::string replacement = plugin_replacement(method);
  return {{"success", false},
          {"errorCode", "plugin_retired"},
          {"retired", true},
          {"plugin", {{"deployed", false}, {"expected", false}, {"alive", 0}, {"plugins", json::array()}}},
          {"error", call.verb + ": the in-KiCad Python plugin is retired in the native bridge"},
          {"replacement", replacement},
          {"_hint", "Use " + replacement + ". KiCad 11 removes the SWIG scripting the plugin ran on; nothing here depends on it."}};
}

json install_plugin() {
  return {{"success", true},
          {"installed", false},
          {"retired", true},
          {"output", "nothing to install: the native bridge has no in-KiCad plugin"},
          {"_hint",
           "Editor opening, board state and rescans no longer need a plugin. kicad_uninstall removes any payload "
           "the Python bridge left behind."}};
}

json plugin_diagnose() {
  const std::vector<std::string> leftovers = kcore::plugin_leftover_payload();
  return {{"success", true},
          {"retired", true},
          {"pluginExpected", false},
          {"leftoverPayload", leftovers},
          {"output", leftovers.empty() ? std::string("no plugin expected, none on disk")
                                       : std::to_string(leftovers.size()) +
                                             " leftover payload file(s) from the Python bridge; harmless, "
                                             "kicad_uninstall removes them"},
          {"_hint",
           "The native bridge drives KiCad through the IPC API, the native menu bar and UI Automation; the SWIG "
           "plugin is not used."}};
}

}  // namespace misc_family
}  // namespace trelvo
