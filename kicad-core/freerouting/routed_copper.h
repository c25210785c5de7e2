#pragma once
// An autorouter's session turned into new copper for a board: per net the
// tracks and vias the board lacks (widened to the net's class), landed in
// the closed file in one atomic write, or live as one Undo step per net
// (its items sent in batches of at most 1000); then KiCad's DRC on the result.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-core/routing/session_reader.h"

namespace kcore {

namespace ipc {
class DriveLock;
}  // namespace ipc

inline constexpr double kRoutedPointTolerance = 0.0001;
inline constexpr double kWiderClassTolerance = 0.000001;
inline constexpr std::size_t kLiveBatchItems = 1000;

struct NetCopper {
  std::string net;
  std::vector<PlannedSegment> tracks;
  std::vector<PlannedVia> vias;
  std::size_t skippedExisting = 0;
  std::size_t widened = 0;
};

struct RoutedPlan {
  std::vector<NetCopper> nets;  // order of first appearance, wires before vias
  std::vector<std::string> routedNets;
  std::vector<std::string> planeLayers;
  std::size_t segments() const;
  std::size_t vias() const;
};

struct RoutedCopperRequest {
  const std::optional<std::vector<std::string>>* nets = nullptr;  // the filter, when any
  std::vector<std::string> routedNets;                             // nets the design file asked to route
  std::vector<std::string> planeLayers;
};

// Pure: what the session adds to the board. Existing copper is matched by
// its ends (hashed on a 0.0001 mm grid), whatever its net or width.
RoutedPlan plan_routed_copper(const SessionRoutes& session, const Pcb& pcb, const RouteRules& rules,
                              const RoutedCopperRequest& request);

// {nets, netCount, segments, vias, skippedExisting, unroutedNets, widened,
// segmentsOnPlaneLayers, planeLayers, perNet}.
nlohmann::json routed_json(const RoutedPlan& plan);
// Takes a net out of routed_json's nets and count and names it unrouted.
void uncount_routed_net(nlohmann::json& routed, const std::string& net);
// Per net its tracks and vias as a dry run lists them.
nlohmann::json routed_copper_json(const RoutedPlan& plan);

// The closed file: every net's items appended and written over the file it
// was read from (refused when it changed or KiCad opened it meanwhile).
// {applied "file", backup, reloaded false, source "file"}.
Result<nlohmann::json> apply_routed_copper_file(const RoutedPlan& plan, const LoadedBoard& board, bool backup);

struct LiveApplyRequest {
  LiveTarget target;
  ipc::LiveKicadDirs dirs;
  std::string expectedRevision;      // the board as the router saw it
  ipc::DriveLock* driveLock = nullptr;   // taken for the whole apply when given
};

// The live editor: one commit per net labelled "Freerouting <net>" (its
// items sent in batches of at most 1000), the revision checked before each. {applied "ipc", backup null, undoSteps,
// netsCommitted, itemIds (a count), revision, source "live-editor", saved
// false, netsChanged}. A failure keeps the commits made before it and names
// them (netsCommitted, undoSteps) in its detail.
Result<nlohmann::json> apply_routed_copper_live(const RoutedPlan& plan, const LiveApplyRequest& request);

// KiCad's DRC after an apply; never fails: {available false, reason} when
// none could run.
nlohmann::json drc_after_file_apply(const std::optional<std::filesystem::path>& kicad_cli,
                                    const std::filesystem::path& board);
nlohmann::json drc_after_live_apply(const LiveTarget& target, const ipc::LiveKicadDirs& dirs, ipc::DriveLock* drive_lock);

}  // namespace kcore
