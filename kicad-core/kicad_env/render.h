#pragma once
// Board renders: the boxes that frame named parts, and the ostrel export
// pack (STEP model, silkscreen renders, sibling design files).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

// x0, y0, x1, y1 in millimetres.
using Box = std::array<double, 4>;

Box pad_frame_box(const nlohmann::json& pad);
Box point_frame_box(double x, double y);
std::optional<Box> union_bounds(const std::vector<Box>& boxes);

// The zoom (1..50, two decimals) that fits the parts' box with the margin
// into the board's box, and the pivot in centimetres from the board's centre
// (y up, three decimals); boxes are in KiCad's frame (y down).
struct Framing {
  double zoom = 1.0;
  double pivotX = 0;
  double pivotY = 0;
};
Framing frame_on_parts(const Box& board, const Box& parts, double margin_mm);

// The file stem, or "board" when there is none.
std::string stem_or_board(const std::filesystem::path& path);

// The body of kicad_export_ostrel; without a kicad-cli it answers "not_installed".
nlohmann::json export_ostrel(const nlohmann::json& args,
                             const std::optional<std::filesystem::path>& kicad_cli);

}  // namespace kcore
