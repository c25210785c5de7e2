// The misc family's switch of KiCad's IPC API server.
#include "kicad-trelvo/families/misc/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace misc_family {

using nlohmann::json;

json ipc_api_read_reply(const kcore::IpcApiSwitch& state) {
  json reply = {{"success", true},
                {"file", kcore::to_forward_slashes(state.file)},
                {"kicadSettingsVersion", state.settingsVersion},
                {"enabled", state.enabled},
                {"changed", false},
                {"needsRestart", false},
                {"_hint", std::string("IPC API server is ") + (state.enabled ? "enabled" : "disabled") +
                              ". Pass enable:true|false to change it (KiCad must then be restarted)."}};
  if (!state.exists) {
    reply["settingsWritten"] = false;
    reply["_hint"] = "KiCad " + state.settingsVersion +
                     ", the KiCad this server runs, has written no settings yet, so its IPC API server is off. "
                     "Pass enable:true to write them with the server on (KiCad must then be started).";
  }
  return reply;
}

// A refusal of the switch's read or write, with the advice its cause takes: a
// write that failed at the replace names the backup it left.
json ipc_switch_error_reply(const kcore::CoreError& error) {
  json reply = bare_error_reply(error);
  if (error.code == "settings_not_found")
    reply["_hint"] = "KiCad creates <settings>/<version>/kicad_common.json on first launch.";
  else if (error.code == "backup_failed")
    reply["_hint"] = "The settings file was not touched. Check the directory is writable.";
  else if (error.code == "settings_write_failed" && error.detail_or_empty().contains("backup"))
    reply["_hint"] =
        "The original is intact (atomic replace). Check the directory is writable and KiCad is not holding the file.";
  return reply;
}

// The major.minor of the KiCad this server runs, when one is found.
std::optional<std::string> running_kicad_settings_version() {
  const kcore::KicadDetection found = kcore::cached_kicad_install();
  if (!found.found || found.version.empty()) return std::nullopt;
  const auto v = kcore::version_triple(found.version);
  return std::to_string(v[0]) + "." + std::to_string(v[1]);
}

// Reads (enable absent or null) or sets the IPC API server switch.
json ipc_api(const json& args) {
  kcore::Result<kcore::IpcApiSwitch> state = kcore::read_ipc_api_switch(running_kicad_settings_version());
  if (!state) return ipc_switch_error_reply(state.error());
  const json* enable = kcore::arg_ptr(args, "enable");
  if (!enable || enable->is_null()) return ipc_api_read_reply(*state);
  if (!enable->is_boolean())
    return bare_error_reply(kcore::core_error("invalid_arg", "enable must be true or false"));
  const bool wanted = enable->get<bool>();
  if (wanted == state->enabled) return ipc_api_read_reply(*state);

  kcore::Result<kcore::IpcApiWrite> written = kcore::write_ipc_api_switch(*state, wanted);
  if (!written) return ipc_switch_error_reply(written.error());
  const kcore::KicadRunningState& running = written->running;
  json reply = {{"success", true},
                {"file", kcore::to_forward_slashes(state->file)},
                {"kicadSettingsVersion", state->settingsVersion},
                {"enabled", wanted},
                {"changed", true},
                {"needsRestart", true},
                {"backup", kcore::to_forward_slashes(written->backup)},
                {"changedAt", written->changedAt},
                {"kicadRunning", running.running ? json(*running.running) : json(nullptr)}};
  if (running.error) reply["kicadRunningUnknownBecause"] = *running.error;
  if (!running.pids.empty()) reply["kicadPids"] = running.pids;
  std::string hint =
      "Written to kicad_common.json. KiCad reads it at start: kicad_close, then launch again, then "
      "kicad_routing_state will connect. ";
  if (!running.running) {
    hint += "This build cannot tell whether KiCad is running (kicadRunning is null). A running KiCad that "
            "saves its preferences on exit overwrites this change, so close KiCad first when in doubt.";
  } else if (*running.running) {
    std::string list;
    for (std::uint32_t pid : running.pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
    hint += "KiCad IS running right now (pid(s) [" + list +
            "]), and it rewrites kicad_common.json from memory when it exits, which would undo this edit: "
            "close KiCad (kicad_close), then launch it again.";
  } else {
    hint += "No KiCad is running, so nothing will overwrite this edit: the next launch picks it up.";
  }
  reply["_hint"] = hint;
  return reply;
}

}  // namespace misc_family
}  // namespace trelvo
