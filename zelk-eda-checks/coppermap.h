#pragma once
// A board's copper drawn onto square cells: the board mask and one grid per
// copper layer of the stack-up. copper_balance counts the cells;
// return_path probes them under each signal track.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

// Row 0 is the lowest (smallest y), column 0 the leftmost; a cell is 0 or 1.
struct CopperGrid {
  double origin_x = 0, origin_y = 0, cell = 0.1;
  std::size_t columns = 1, rows = 1;
  std::vector<std::uint8_t> cells;
};

struct CopperMap {
  CopperGrid board;                          // 1 inside the outline
  std::map<std::string, CopperGrid> layers;  // by layer name, each of the board's geometry
};

// The cell size of `args`.resolutionMm: 0.1 mm by default, kept within 0.02 to 1 mm.
double resolution_arg(const nlohmann::json& args);

// Whether the mask and one grid per copper layer stay within the cell budget
// at this cell size; the failure names the finest cell that fits.
std::optional<nlohmann::json> copper_budget_fault(const nlohmann::json& board,
                                                  const std::vector<CopperLayerRole>& roles, double cell);

// Every copper layer drawn: tracks, arcs, pads and vias that pass the net
// filter (none: all; else items of those nets, any case, and items without a
// net), every pour row (of the array `pours`) on its layer, a plane layer as
// the whole board; then clipped to the outline.
CopperMap rasterize_copper(const nlohmann::json& board, const nlohmann::json& pours,
                           const std::vector<CopperLayerRole>& roles, double cell,
                           const std::vector<std::string>* net_filter);

// The cell under a point; 0 outside the grid.
std::uint8_t cell_at(const CopperGrid& grid, Point p);
std::size_t filled_cells(const CopperGrid& grid);
// 0 for a layer the map lacks.
std::size_t layer_filled_cells(const CopperMap& map, const std::string& layer);

}  // namespace edachecks
