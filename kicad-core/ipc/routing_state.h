#pragma once
// What a router reads before it routes a live board: pads, copper, layers,
// the revision, and per net how KiCad's own connectivity groups its pads.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

inline constexpr std::size_t kConnectivityWalkLimit = 100000;

// One net as KiCad's connectivity groups its pads.
struct NetConnectivity {
  std::string name;
  std::size_t padCount = 0;
  std::vector<std::vector<std::string>> padGroups;  // pad KIIDs connected to each other
};

struct LiveRoutingState {
  std::string boardPath;     // as the caller named it
  std::string kicadVersion;
  std::string socket;        // the address dialled
  LiveBoard board;                         // text, parsed board and revision
  std::vector<PlacedPad> pads;
  std::vector<NetConnectivity> nets;       // by name
  std::optional<std::string> standardRevision;
  std::vector<std::string> backFootprintsWithFrontPads;
};

// Fails with the live road's errors, "board_too_large" past the walk limit,
// or "stale_board" when the board changed during the walk.
Result<LiveRoutingState> routing_state_live(const LiveTarget& target, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
