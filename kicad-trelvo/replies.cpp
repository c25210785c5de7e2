#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/reason_words.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"

namespace trelvo {
namespace replies_file {

constexpr std::string_view kIpcHint =
    "Read kicad_routing_state with the exact filePath and socketPath. Enable Preferences > Plugins > Enable IPC "
    "API server in KiCad 10.0.1+ (kicad_ipc_api {\"enable\":true} writes the switch; KiCad must be closed and "
    "relaunched). After a mutation timeout inspect the live board; never blindly replay it.";

}  // namespace replies_file

using nlohmann::json;

std::string download_progress_line(std::uint64_t mib) {
  return "[kicad-trelvo] kicad_upgrade: downloaded " + std::to_string(mib) + " MB...";
}

json error_reply(std::string_view code, std::string_view message, std::string_view hint) {
  return json{{"success", false},
              {"errorCode", std::string(code)},
              {"error", std::string(message)},
              {"_hint", std::string(hint)}};
}

void add_exit_signal(json& reply, const kcore::CliRun& run) {
  if (run.exitSignal != 0) reply["exitSignal"] = run.exitSignal;
}

json core_error_reply(const kcore::CoreError& error, std::string_view default_hint) {
  json reply = error_reply(error.code, error_message(error), error_hint(error).value_or(std::string(default_hint)));
  for (const auto& [key, value] : error.detail_or_empty().items()) reply[key] = value;
  word_core_reason(error, reply);
  return reply;
}

json kicad_alternatives() {
  return json::array({
      {{"backend", "service"},
       {"what",
        "The shared kicad-orlin container runs DRC, ERC, exports, renders and library lookups "
        "with no desktop KiCad."},
       {"hint", "Load the kicad-orlin skill; pass backend:\"service\" to the headless verbs."}},
      {{"backend", "container"},
       {"what", "Install kicad-cli into your own container."},
       {"hint", "The kicad-orlin skill has the install; then the headless verbs run locally."}},
      {{"backend", "target"},
       {"what",
        "Run KiCad on another box (a second laptop, a conference room machine, a hosted "
        "agent's cloud desktop) and address it by name through Zelk Bridge."},
       {"hint", "zelk-bridge targets lists the boxes; add --target <name> to every call."}},
  });
}

nlohmann::json bare_error_reply(const kcore::CoreError& error) {
  nlohmann::json reply = {{"success", false}, {"errorCode", error.code}, {"error", error_message(error)}};
  if (std::optional<std::string> hint = error_hint(error)) reply["_hint"] = std::move(*hint);
  for (const auto& [key, value] : error.detail_or_empty().items()) reply[key] = value;
  word_core_reason(error, reply);
  return reply;
}

nlohmann::json placement_error_reply(const kcore::CoreError& error) {
  nlohmann::json reply = bare_error_reply(error);
  if (!reply.contains("_hint"))
    reply["_hint"] =
        "Read kicad_placement_state (or kicad_routing_state) for the refs, pads and nets of this board, then call "
        "again.";
  return reply;
}

std::string_view library_parity_hint() {
  return "KiCad's IPC API rebuilds every footprint it updates and stores each closed polygon without its repeated "
         "closing point: the same geometry, KiCad's behaviour (not an edit by the bridge). KiCad's DRC may then "
         "report lib_footprint_mismatch for these footprints. Tools > Update Footprints from Library in the PCB "
         "editor (or kicad_update_footprints_from_library on the saved, closed board) brings back the library's "
         "copy; check its options so it keeps your placement and fields.";
}

nlohmann::json ipc_error_reply(const kcore::CoreError& error) {
  return core_error_reply(error, replies_file::kIpcHint);
}

nlohmann::json board_edit_error_reply(const kcore::CoreError& error) {
  nlohmann::json reply = bare_error_reply(error);
  if (!reply.contains("mutated")) reply["mutated"] = false;
  if (reply.contains("_hint")) return reply;
  if (error.code == "stale_board")
    reply["_hint"] = "Read the board again (kicad_placement_state or kicad_routing_state) and pass its revision.";
  else if (error.code == "unknown_footprint")
    reply["_hint"] = "kicad_list_designators names every part on the board.";
  else if (error.code == "board_open")
    reply["_hint"] =
        "Close the board in KiCad, or enable the IPC API (kicad_ipc_api {\"enable\":true}, "
        "relaunch) so the bridge edits it live.";
  else
    reply["_hint"] = "Nothing was changed. Correct the arguments (kicad_describe lists them) and call again.";
  return reply;
}

std::variant<kcore::KicadInstall, nlohmann::json> kicad_install_or_reply() {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  if (d.installs.empty()) {
    nlohmann::json reply = error_reply("not_installed", "KiCad not installed", "See alternatives.");
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  return d.installs.front();
}

std::variant<kcore::KicadInstall, nlohmann::json> require_kicad_cli() {
  std::variant<kcore::KicadInstall, nlohmann::json> install = kicad_install_or_reply();
  std::error_code ec;
  if (const auto* found = std::get_if<kcore::KicadInstall>(&install);
      found && std::filesystem::is_regular_file(std::filesystem::path(found->kicadCli), ec))
    return install;
  nlohmann::json reply =
      error_reply("not_installed", "KiCad (kicad-cli) not installed on this machine",
                  "This verb runs kicad-cli. Install KiCad on the desktop (kicad_upgrade), or see alternatives.");
  reply["alternatives"] = kicad_alternatives();
  return reply;
}

}  // namespace trelvo
