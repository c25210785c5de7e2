#pragma once
// The camera stretches of kicad_animate_view: KiCad actions on the PCB
// editor's board through the IPC API, or View-menu commands posted to the 3D
// viewer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trelvo {

enum class TourLane { PcbEditor, Viewer3d };

// One command of a stretch: a KiCad action ("common.Control.zoomInCenter")
// in the PCB editor lane, a 3D view action ("rotate_z_cw") in the other.
struct TourCommand {
  std::string name;
  std::uint32_t count = 1;
  bool operator==(const TourCommand&) const = default;
};

// Runs the stretch with `pause` after each command and adds the commands run
// to `counter`; nothing on success, else the failure reply. The PCB editor
// lane takes its board from the verb's filePath, else the one board open.
std::optional<nlohmann::json> animate_view_tour(std::chrono::milliseconds pause, const nlohmann::json& args,
                                                TourLane lane, const std::vector<TourCommand>& stretch,
                                                std::uint32_t& counter);

}  // namespace trelvo
