// Verbs of the misc family: KiCad's IPC API switch, its error dialogs and
// logs, the ostrel export pack, and the retired in-KiCad plugin's verbs.
#include "kicad-trelvo/road/families.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_diag.h"
#include "kicad-core/kicad_env/render.h"
#include "kicad-core/base/util.h"

namespace trelvo {
namespace {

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

json trelvo_call(std::string_view verb, const json& args) {
  const json* m = kcore::arg_ptr(args, "method");
  const std::string method = m && m->is_string() ? m->get<std::string>() : "";
  if (method.empty() || method == "ping" || method == "status" || method == "health")
    return {{"success", true},
            {"retired", true},
            {"alive", false},
            {"output", "pong from the native bridge; there is no in-KiCad plugin to reach"},
            {"_hint", "The plugin is retired. Use the verb that does the job directly (kicad_describe lists them)."}};
  const std::string replacement = plugin_replacement(method);
  const std::string name(verb.substr(verb.rfind("kicad_", 0) == 0 ? 6 : 0));
  return {{"success", false},
          {"errorCode", "plugin_retired"},
          {"retired", true},
          {"plugin", {{"deployed", false}, {"expected", false}, {"alive", 0}, {"plugins", json::array()}}},
          {"error", "kicad_" + name + ": the in-KiCad Python plugin is retired in the native bridge"},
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

json export_ostrel(const json& args) {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  std::error_code ec;
  if (!d.installs.empty() && std::filesystem::exists(d.installs.front().kicadCli, ec)) {
    json reply = kcore::export_ostrel(args, std::filesystem::path(d.installs.front().kicadCli));
    if (reply.value("success", false)) reply["cliVersion"] = d.installs.front().cliVersion;
    return reply;
  }
  json reply = kcore::export_ostrel(args, std::nullopt);
  reply["alternatives"] = kcore::kicad_alternatives();
  return reply;
}

// This platform shows no KiCad dialog windows (the stand-in desktop is empty).
std::vector<kcore::KicadDialog> find_kicad_dialogs() { return {}; }

json kicad_errors(const json& args) {
  const json* all = kcore::arg_ptr(args, "includeAll");
  return kcore::kicad_errors_reply(find_kicad_dialogs(), all && all->is_boolean() && all->get<bool>());
}

}  // namespace

std::optional<nlohmann::json> dispatch_misc(std::string_view verb, const nlohmann::json& args) {
  if (verb == "kicad_trelvo_status") return trelvo_status();
  if (verb == "kicad_trelvo_call") return trelvo_call(verb, args);
  if (verb == "kicad_install_plugin") return install_plugin();
  if (verb == "kicad_plugin_diagnose") return plugin_diagnose();
  if (verb == "kicad_ipc_api") return kcore::kicad_ipc_api_switch(kcore::arg_ptr(args, "enable"));
  if (verb == "kicad_export_ostrel") return export_ostrel(args);
  if (verb == "kicad_errors") return kicad_errors(args);
  if (verb == "kicad_log_tail") return kcore::kicad_log_tail_reply(args);
  return std::nullopt;  // not ours: the walker asks the next family
}

}  // namespace trelvo
