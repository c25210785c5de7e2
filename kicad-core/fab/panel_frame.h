#pragma once
// The panel's frame: its outline, the V-score lines or the mouse-bite rout
// path, tooling holes and fiducials, and what JLCPCB's panel rules judge.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/fab/panel.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

// The board's outline box in mm, KiCad's frame (y down).
struct PanelBox {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  double width() const { return maxX - minX; }
  double height() const { return maxY - minY; }
};

struct PanelGeometry {
  PanelBox box;
  std::uint64_t rows = 1, cols = 1;
  bool tabs = false;
  double rail = 0;  // clamped at 0
  double gap = 0;   // 0 with V-score
  std::optional<double> thickness;
  std::optional<double> nearestCopper;
};

// The frame items in the order they go into the panel; the separation's plan
// keys are added to `plan` and the rules' inputs set in `ruled`.
Result<std::vector<SexprNode>> build_panel_frame(const PanelGeometry& g, bool tooling_holes, bool fiducials,
                                                 nlohmann::json& plan, PanelRuleInputs& ruled);

}  // namespace kcore
