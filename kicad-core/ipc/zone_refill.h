#pragma once
// Refilling the zones of the board open in the PCB editor: KiCad fills in the
// background, so the refill waits for the revision to settle, then reads
// every zone's fill back. The refill is KiCad's own Undo step.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/zones.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/revision_gate.h"

namespace kcore::ipc {

struct RefillRequest {
  LiveTarget target;
  std::vector<std::string> zoneIds;  // empty: every zone
  bool save = false;
  SettleTiming settle{};
};

struct RefillOutcome {
  std::string boardPath;
  bool refilledAll = true;
  std::string revision;  // after the fill, as read
  bool revisionSettled = false;
  std::optional<std::string> note;  // why a zone list became every zone
  std::vector<LiveZone> zones;
  std::optional<BoardBox> box;  // the outline's, when the board has one
  bool saved = false;
  std::optional<std::string> saveError;
  std::optional<CommitSave> save;  // when asked to save
};

// "zone_undecodable" when a zone message cannot be read; the fill has then
// happened in the editor all the same.
Result<RefillOutcome> refill_zones_live(const RefillRequest& request, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
