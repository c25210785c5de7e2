#include "kicad-trelvo/replies.h"

#include <nlohmann/json.hpp>

namespace trelvo {
namespace replies_file {

constexpr std::string_view kIpcHint =
    "Read kicad_routing_state with the exact filePath and socketPath. Enable Preferences > Plugins > Enable IPC "
    "API server in KiCad 10.0.1+ (kicad_ipc_api {\"enable\":true} writes the switch; KiCad must be closed and "
    "relaunched). After a mutation timeout inspect the live board; never blindly replay it.";

}  // namespace replies_file

nlohmann::json bare_error_reply(const kcore::CoreError& error) {
  nlohmann::json reply = {{"success", false}, {"errorCode", error.code}, {"error", error.message}};
  for (const auto& [key, value] : error.detail_or_empty().items()) reply[key] = value;
  return reply;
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

}  // namespace trelvo
