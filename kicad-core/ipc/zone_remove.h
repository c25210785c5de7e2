#pragma once
// Deleting zones from the live board by id, all or nothing, as one Undo step.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

struct RemoveZoneRequest {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  // 1..256 zone ids; none when the caller's list is missing, empty, too long or no list.
  std::optional<std::vector<std::string>> zoneIds;
};

struct ZoneRemoval {
  std::vector<std::string> removed;
  std::vector<pb::DecodedZone> zones;           // as they were before removal
  std::optional<std::string> postCommitError;   // the Undo step exists; a read-back failed
  std::optional<std::string> kicadRevision;     // after the commit
  std::optional<bool> verified;                 // KiCad named no ids: whether the zones are gone
  std::optional<std::string> standardRevision;  // after the commit
};

// Revision gate, then the zones by id, all or nothing, as one Undo step.
Result<ZoneRemoval> remove_zone_live(const RemoveZoneRequest& request, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
