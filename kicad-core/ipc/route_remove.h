#pragma once
// Removing routed copper from the live board by id, and ripping up whole
// nets, as one Undo step; a dry run says what would go and what KiCad's DRC
// would then find unconnected.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/ipc/connection.h"

namespace kcore::ipc {

inline constexpr std::size_t kMaxRemoveIds = 1024;

struct RemoveRouteRequest {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  // 1..1024 ids, repeats kept; none when the caller's list was unusable.
  std::optional<std::vector<std::string>> itemIds;
  bool dryRun = false;
  bool validate = true;
};

struct RipupRequest {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  std::vector<std::string> nets;  // as the caller spelled them, in order
  bool dryRun = false;
  bool validate = true;
};

// The board text without the top-level segments, arcs and vias whose uuid
// (or tstamp) is one of `ids`, in one pass; `cut` counts the items cut.
struct CutBoard {
  std::string text;
  std::size_t cut = 0;
};
CutBoard cut_copper_items(std::string_view text, const std::vector<std::string>& ids);
// The same for top-level items of any kind.
CutBoard cut_root_items(std::string_view text, const std::vector<std::string>& ids);

// Where a removal ended; the verb layer words the reply from it.
enum class RemovalEnd {
  DryRun,         // nothing removed; what would go, and the DRC of the board without it
  Removed,        // one Undo step, then the read-back
  NothingOnNets,  // a rip-up that found no unlocked copper on its nets
};
struct RouteRemoval {
  RemovalEnd end = RemovalEnd::DryRun;
  // The reply's facts: mutated, revision, the ids, the read-back or the DRC.
  std::shared_ptr<const nlohmann::json> record;
};

Result<RouteRemoval> remove_route_live(const RemoveRouteRequest& request, const LiveKicadDirs& dirs);
// The request names at least one net (its verb refuses an empty list).
Result<RouteRemoval> ripup_nets_live(const RipupRequest& request, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
