#pragma once
// Zones in two directions: the summary of the zones the live editor filled
// (fills and coverage per layer), and the checked specification of zones a
// verb is asked to create.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/base/util.h"

namespace kcore {

// ---- zone state of a live board ----

struct LiveZoneFill {
  std::uint64_t polygons = 0;
  std::int32_t layer = 0;  // KiCad IPC board-layer number
  double areaMm2 = 0;
};

// One zone as the live editor reports it.
struct LiveZone {
  std::string id;
  std::string name;
  std::string net;
  std::vector<std::int32_t> layers;  // IPC board-layer numbers
  std::vector<LiveZoneFill> fills;
  double outlineAreaMm2 = 0;
  std::uint32_t priority = 0;
  std::uint32_t type = 0;  // 2 graphical, 3 rule area, 4 teardrop, else copper
  bool filled = false;
};

struct BoardBox {
  double widthMm = 0;
  double heightMm = 0;
};

// zones, zoneCount, filledAreaByLayerMm2, boardBoxAreaMm2,
// filledCoverageByLayerPercent and _note. Cannot fail.
nlohmann::json read_zone_state(const std::vector<LiveZone>& zones, const std::optional<BoardBox>& box);

// ---- zones to create ----

struct KeepoutRules {
  bool copperPour = false, tracks = false, vias = false, pads = false, footprints = false;
};

struct ZoneSpec {
  enum class Kind { CopperPour, Keepout };
  enum class Connection { Thermal, Solid };
  Kind kind = Kind::CopperPour;
  KeepoutRules keepoutRules;       // keepouts only
  std::optional<NetChoice> net;    // copper pours only
  std::vector<std::string> layers;
  std::vector<std::pair<double, double>> points;  // KiCad's frame, mm, not closed
  std::string name;
  double clearanceMm = 0.2, minThicknessMm = 0.25, thermalGapMm = 0.5, thermalBridgeMm = 0.5;
  int priority = 0;
  Connection connection = Connection::Thermal;
};

// The area enclosed by an outline (mm², never negative).
double outline_area(const std::vector<std::pair<double, double>>& points);
nlohmann::json zone_specs_json(const std::vector<ZoneSpec>& specs);
// "zone_plan_refused" with the detail mutated false.
CoreError zone_plan_refused(std::string message);

}  // namespace kcore
