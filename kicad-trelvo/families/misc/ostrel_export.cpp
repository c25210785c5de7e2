// Verbs of the misc family: KiCad's IPC API switch, its error dialogs and
// logs, the ostrel export pack, and the retired in-KiCad plugin's verbs.
#include "kicad-trelvo/families/misc/ostrel_export.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/kicad_diag.h"
#include "kicad-core/kicad_env/render.h"
#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/families.h"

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
    json reply = ostrel_pack_reply(args, std::filesystem::path(d.installs.front().kicadCli));
    if (reply.value("success", false)) reply["cliVersion"] = d.installs.front().cliVersion;
    return reply;
  }
  json reply = ostrel_pack_reply(args, std::nullopt);
  reply["alternatives"] = kicad_alternatives();
  return reply;
}

// This platform shows no KiCad dialog windows (the stand-in desktop is empty).
std::vector<kcore::KicadDialog> find_kicad_dialogs() { return {}; }

json kicad_errors(const json& args) {
  const json entries = kcore::kicad_error_dialog_entries(find_kicad_dialogs(), bool_arg(args, "includeAll"));
  return {{"success", true},
          {"count", entries.size()},
          {"dialogs", entries},
          {"windowSource", "native window walk"},
          {"_hint",
           "KiCad has NO log file and in GUI mode its errors go to DIALOGS, not stderr, so this is where a GUI "
           "failure reason lives. Read-only: nothing is clicked or raised. THREE channels, use all three: (1) this "
           "verb; (2) kicad_log_tail for what bypasses wxLog (crashes, asserts, stdio); (3) kicad_screenshot_all "
           "when the first two say nothing and the result is still wrong: the pixels have no preconditions and "
           "remain the floor under any automation loop. Dismiss with kicad_dismiss_dialogs (which DOES foreground, "
           "so caption first)."}};
}

json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? json(kcore::to_forward_slashes(*path)) : json(nullptr);
}

json log_tail(const json& args) {
  kcore::LogTailRequest request;
  request.sinceOffset = u64_or_numeric_string_arg(args, "sinceOffset").value_or(0);
  request.maxBytes = u64_or_numeric_string_arg(args, "maxBytes").value_or(kcore::kDefaultLogTailBytes);
  request.errorsOnly = bool_arg(args, "errorsOnly");
  if (auto p = string_arg(args, "path")) request.path = std::filesystem::path(kcore::trim_ws(*p));
  kcore::Result<kcore::LogTail> tail = kcore::read_kicad_log_tail(request);
  if (!tail) {
    const std::string_view hint =
        tail.error().code == "path_not_allowed"
            ? "Leave path out to read the newest launch log, or pass a log file from those folders."
            : "The log exists but cannot be read; check permissions.";
    return core_error_reply(tail.error(), hint);
  }
  if (!tail->file)
    return {{"success", true},
            {"available", false},
            {"lines", json::array()},
            {"entries", json::array()},
            {"nextOffset", 0},
            {"next", 0},
            {"logDir", path_or_null(tail->logDir)},
            {"bridgeLogPath", path_or_null(tail->bridgeLog)},
            {"_hint",
             "No KiCad log yet. Logs exist only for KiCad instances a bridge launched with stderr captured (Python "
             "bridge 0.9.266+; the native bridge has no launch verb yet, so it reads what the Python bridge wrote). "
             "A KiCad the user started themselves writes nothing, because its stderr belongs to whoever launched "
             "it."}};
  json lines = json::array();
  for (const kcore::LogLine& line : tail->lines) lines.push_back({{"level", line.level}, {"text", line.text}});
  json reply = {{"success", true},
                {"available", true},
                {"logPath", kcore::to_forward_slashes(*tail->file)},
                {"sinceOffset", tail->start},
                {"nextOffset", tail->size},
                {"next", tail->size},
                {"truncated", tail->truncated},
                {"lineCount", lines.size()},
                {"levels", tail->levels},
                {"lines", lines},
                {"entries", lines},
                {"bridgeLogPath", path_or_null(tail->bridgeLog)},
                {"_hint",
                 "Carry nextOffset into the next call and you get ONLY what happened since: tail, act, tail again, "
                 "and the second read is your action's consequences. errorsOnly:true filters to error/warning."}};
  if (tail->logDir) reply["logDir"] = kcore::to_forward_slashes(*tail->logDir);
  return reply;
}

json ipc_api_read_reply(const kcore::IpcApiSwitch& state) {
  return {{"success", true},
          {"file", kcore::to_forward_slashes(state.file)},
          {"kicadSettingsVersion", state.settingsVersion},
          {"enabled", state.enabled},
          {"changed", false},
          {"needsRestart", false},
          {"_hint", std::string("IPC API server is ") + (state.enabled ? "enabled" : "disabled") +
                        ". Pass enable:true|false to change it (KiCad must then be restarted)."}};
}

// Reads (enable absent or null) or sets the IPC API server switch.
json ipc_api(const json& args) {
  kcore::Result<kcore::IpcApiSwitch> state = kcore::read_ipc_api_switch();
  if (!state) return bare_error_reply(state.error());
  const json* enable = kcore::arg_ptr(args, "enable");
  if (!enable || enable->is_null()) return ipc_api_read_reply(*state);
  if (!enable->is_boolean())
    return bare_error_reply(kcore::core_error("invalid_arg", "enable must be true or false"));
  const bool wanted = enable->get<bool>();
  if (wanted == state->enabled) return ipc_api_read_reply(*state);

  kcore::Result<kcore::IpcApiWrite> written = kcore::write_ipc_api_switch(*state, wanted);
  if (!written) return bare_error_reply(written.error());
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

}  // namespace

std::optional<nlohmann::json> dispatch_misc(std::string_view verb, const nlohmann::json& args) {
  if (verb == "kicad_trelvo_status") return trelvo_status();
  if (verb == "kicad_trelvo_call") return trelvo_call(verb, args);
  if (verb == "kicad_install_plugin") return install_plugin();
  if (verb == "kicad_plugin_diagnose") return plugin_diagnose();
  if (verb == "kicad_ipc_api") return ipc_api(args);
  if (verb == "kicad_export_ostrel") return export_ostrel(args);
  if (verb == "kicad_errors") return kicad_errors(args);
  if (verb == "kicad_log_tail") return log_tail(args);
  return std::nullopt;  // not ours: the walker asks the next family
}

json ostrel_pack_reply(const json& args, const std::optional<std::filesystem::path>& kicad_cli) {
  namespace fs = std::filesystem;
  if (!kicad_cli) return error_reply("not_installed", "KiCad not installed", "Install KiCad first (kicad_upgrade), then retry.");
  const std::optional<std::string> file = string_arg(args, "filePath");
  if (!file)
    return error_reply("missing_arg", "No filePath specified (the .kicad_pcb)",
                       "Pass filePath: the absolute desktop path of the .kicad_pcb.");
  const std::string board_text = kcore::trim_ws(*file);
  const fs::path board(board_text);
  std::error_code ec;
  if (!fs::exists(board, ec))
    return error_reply("file_not_found", "PCB file not found: " + board_text,
                       "Path must exist on the desktop host. send_files it first if it lives in the container.");
  const fs::path parent = board.has_parent_path() ? board.parent_path() : fs::path(".");
  const std::optional<std::string> out_arg = string_arg(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(kcore::trim_ws(*out_arg)) : parent / "ostrel_output";
  kcore::Result<kcore::OstrelPack> pack = kcore::make_ostrel_pack(*kicad_cli, board, out_dir);
  if (!pack) {
    const std::string_view hint = pack.error().code == "output_dir"
                                      ? "Pass an outputDir the desktop user can write."
                                      : "The STEP is mandatory for the ostrel GLB: fix this first. kicad-cli's "
                                        "stderr names the reason (file version, missing 3D model).";
    return core_error_reply(pack.error(), hint);
  }
  const std::string stem = kcore::stem_or_board(board);
  json silkscreen = json::object();
  for (const auto& [side, png] : pack->silkscreen) silkscreen[side] = kcore::to_forward_slashes(png);
  const std::optional<std::string> name_arg = string_arg(args, "name");
  const std::string name = name_arg ? kcore::trim_ws(*name_arg) : stem;
  std::string create = "zelk-ostrel create --source kicad --name \"" + name +
                       "\" --owner <owner> --description \"<desc>\" --glb /tmp/" + stem +
                       ".glb --pcb <pcb> --sch <sch> --pro <pro>";
  if (!silkscreen.empty()) create += " --silk-top <silk-top> --silk-bottom <silk-bottom>";
  json data = {{"step", kcore::to_forward_slashes(pack->step)},
               {"silkscreen", silkscreen},
               {"pcb", kcore::to_forward_slashes(board)},
               {"sch", path_or_null(pack->schematic)},
               {"pro", path_or_null(pack->project)},
               {"nextSteps",
                {"pull_file the paths in data (step/pcb/sch/pro/silkscreen) to the container",
                 "vorral convert <step> --out /tmp/" + stem + ".glb", create}}};
  if (!pack->missing.empty()) data["missing"] = pack->missing;
  if (pack->models) {
    data["substitutedModels"] = pack->models->at("substituted");
    data["skippedModels"] = pack->models->at("skipped");
  }
  std::string output = "Ostrel export pack in " + kcore::to_forward_slashes(out_dir) + ": STEP";
  if (!silkscreen.empty()) {
    std::string sides;
    for (auto it = silkscreen.begin(); it != silkscreen.end(); ++it) sides += (sides.empty() ? "" : ",") + it.key();
    output += " + silk(" + sides + ")";
  }
  if (pack->missing.empty()) {
    output += ": complete";
  } else {
    std::string notes;
    for (const std::string& m : pack->missing) notes += (notes.empty() ? "" : "; ") + m;
    output += "; MISSING: " + notes;
  }
  return {{"success", true},
          {"data", data},
          {"output", output},
          {"_hint",
           "Desktop half of the ostrel pipeline is done. pull_file everything in data, then run data.nextSteps "
           "in the container (vorral, then zelk-ostrel create). zelk-ostrel REQUIRES glb+pcb+sch+pro; silk PNGs "
           "are optional polish for the ostrel page."}};
}

}  // namespace trelvo
