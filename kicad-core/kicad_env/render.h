#pragma once
// Board renders: the boxes that frame named parts, and the ostrel export
// pack (STEP model, silkscreen renders, sibling design files).

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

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

// The desktop half of the ostrel pipeline for one board.
struct OstrelPack {
  std::filesystem::path step;
  std::map<std::string, std::filesystem::path> silkscreen;  // "top", "bottom": the renders made
  std::optional<std::filesystem::path> schematic;           // the board's siblings, when present
  std::optional<std::filesystem::path> project;
  std::vector<std::string> missing;  // what is not in the pack, and why
  // The 3D models substituted and skipped in the STEP ("substituted",
  // "skipped"), when the board names any.
  std::shared_ptr<const nlohmann::json> models;
};
// The STEP model (without it the pack fails: "step_export_failed"), the
// silkscreen renders of both sides and the sibling schematic and project,
// written to out_dir (created; "output_dir" when it cannot be).
Result<OstrelPack> make_ostrel_pack(const std::filesystem::path& kicad_cli, const std::filesystem::path& board,
                                    const std::filesystem::path& out_dir);

}  // namespace kcore
