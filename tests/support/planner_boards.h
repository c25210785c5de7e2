#pragma once
// Real boards as the engine's planners see them, and their plans written back:
// the engine input a board-check verb builds (snapshot in the standard frame,
// rules from the project's net classes, the stack-up), planned copper as board
// items, and kicad-cli's unconnected findings by net.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelvo_test {

// {board, rules, stack} for the board text; `board_file` names the project
// file beside it. Rules: one width and one via row from the Default class,
// and a clearance row per class (the Default one board-wide).
nlohmann::json planner_input(const std::filesystem::path& board_file, const std::string& text);

// The largest clearance of the project's net classes (0.2 when none).
double project_max_clearance(const std::filesystem::path& board_file);

// The board text without the tracks, arcs and vias of `net` (the board's
// removal routine, given the snapshot's rows).
std::string without_net_copper(const std::string& text, const nlohmann::json& snapshot, const std::string& net);

// A routeNet plan (standard frame) as segment and via item texts in KiCad's
// frame; pad points resolve through the snapshot's pads.
std::vector<std::string> route_net_items(const std::string& text, const nlohmann::json& route_net,
                                         const nlohmann::json& snapshot);
// Vias placed by an `apply` call of place_vias (standard frame).
std::vector<std::string> place_vias_items(const std::string& text, const nlohmann::json& apply);

// Unconnected-item findings that name `net`.
int unconnected_on_net(const nlohmann::json& report, const std::string& net);

}  // namespace trelvo_test
