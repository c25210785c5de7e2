#pragma once
// The design-for-manufacture scan: a fabrication board held to a fab
// profile's limits and KiCad's DRC outcome, thirteen checks in a fixed order,
// each finding with its items. Reads nothing from disk, changes nothing.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/fab/fab_board.h"

namespace kcore {

struct FabProfile {
  std::string name;
  std::vector<std::uint32_t> layerCounts;
  std::vector<std::string> source;
  double minTrackMm = 0;
  double minSpaceMm = 0;
  double minDrillMm = 0;
  double minAnnularMm = 0;
  double minEdgeClearanceMm = 0;
};

// "invalid_profile" when a limit is not a finite length from 0 to 100 mm.
Status check_fab_profile(const FabProfile& profile);

// What became of KiCad's DRC: its JSON report; a reason it was not run
// (a provisional pass); or a run that gave no report, which never passes.
struct DrcOutcome {
  enum class Kind { Report, NotRun, NoReport };
  Kind kind = Kind::NotRun;
  std::string reason;                      // NotRun, NoReport
  const nlohmann::json* report = nullptr;  // Report
};

// {pass, errors, warnings, findings, checked, profile, board}. Fails only on
// a profile check_fab_profile refuses or a board check_fab_board_bounds or
// the spacing grid refuses; `max_items` 0 lists one item per finding.
Result<nlohmann::json> dfm_check(const FabBoard& board, const FabProfile& profile, std::uint64_t max_items,
                                 bool assembly, const DrcOutcome& drc);

}  // namespace kcore
