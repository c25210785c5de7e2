#pragma once
// One net's planned copper: what the route planners produce and the live and
// file roads put on a board. Millimetres in KiCad's frame (y down).

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct PlannedSegment {
  std::string layer;  // "F.Cu", "In1.Cu", "B.Cu", ...
  double startX = 0, startY = 0, endX = 0, endY = 0;
  double width = 0;
};

struct PlannedVia {
  double x = 0, y = 0;
  std::array<std::string, 2> layers{"F.Cu", "B.Cu"};
  double size = 0;  // diameter
  double drill = 0;
};

struct PlannedCopper {
  std::string netName;
  std::vector<PlannedSegment> segments;  // plan order
  std::vector<PlannedVia> vias;          // plan order
  // The same items as board-file texts, one (segment …) or (via …) each;
  // only the DRC candidate board is built from them.
  std::vector<std::string> itemTexts;
};

// Tracks as [{start, end, layer, width}] and vias as [{at, layers, size,
// drill}], numbers as held: no rounding, no change of frame.
nlohmann::json tracks_json(const std::vector<PlannedSegment>& tracks);
nlohmann::json vias_json(const std::vector<PlannedVia>& vias);
// {netName, segments, vias} in those shapes.
nlohmann::json net_routing_json(const PlannedCopper& plan);

}  // namespace kcore
