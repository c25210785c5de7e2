#pragma once
// Reads of a board open in the PCB editor that change nothing in it:
// KiCad's DRC on the unsaved board, its zones with their filled copper, and
// clearing the selection.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/zones.h"
#include "kicad-core/ipc/connection.h"

namespace kcore::ipc {

struct LiveRoutingCheck {
  std::string revision;         // of the board the DRC ran on
  std::string currentRevision;  // read again after the DRC
  // The same two boards' standard revisions, when their texts read as boards.
  std::optional<std::string> standardRevision, currentStandardRevision;
  std::shared_ptr<const nlohmann::json> summary;  // kicad-cli's DRC summary
};
// kicad-cli's DRC on the editor's current text, with the project's rules
// beside it; the revision is read again afterwards, so an edit made during
// the check shows as two revisions.
Result<LiveRoutingCheck> routing_validate_live(const LiveTarget& target, const LiveKicadDirs& dirs);

struct LiveZoneState {
  std::string boardPath, kicadVersion, socket;
  bool refillRequested = false;  // then nothing else was read
  std::string revision;
  std::optional<std::string> standardRevision;
  std::vector<LiveZone> zones;
  std::optional<BoardBox> box;
  std::vector<nlohmann::json> definitions;  // {id, definition, definitionSexpr} per zone, file order
};
// With `refill` one RefillZones request, answered before KiCad has filled;
// otherwise every zone with its fill as KiCad holds it ("zone_undecodable"
// when a zone cannot be read).
Result<LiveZoneState> zone_state_live(const LiveTarget& target, const LiveKicadDirs& dirs, bool refill);

// Every zone of the session's board, decoded.
Result<std::vector<LiveZone>> read_live_zones(IpcSession& session);

Status select_clear_live(const LiveTarget& target, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
