#pragma once
// Candidate texts measured with KiCad's own text metrics (GetTextExtents),
// without editing the board.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/ipc/connection.h"

namespace kcore::ipc {

inline constexpr std::size_t kMaxTextBounds = 2000;

// KiCad's common Text with its attributes, as GetTextExtents takes it.
struct LiveTextSpec {
  std::string text;
  std::int64_t x = 0, y = 0;  // nm
  double angle = 0;           // degrees
  std::int64_t stroke = 0, width = 0, height = 0;  // nm
  std::optional<std::string> font;
  int hAlign = 2, vAlign = 2;  // 1 left/top, 2 centre, 3 right/bottom
  bool italic = false, bold = false, mirrored = false, multiline = false;
};

// The encoded kiapi.common.types.Text.
std::string encode_live_text(const LiveTextSpec& spec);

struct TextBounds {
  std::string revision;                    // the board's when measured
  std::vector<std::array<double, 4>> boxes;  // mm [x0, y0, x1, y1], one per text in order
};
// Each text's box as KiCad renders it, after `expected`, when given, was
// checked against the board ("stale_board").
Result<TextBounds> text_bounds_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                    const std::optional<std::string>& expected, const std::vector<LiveTextSpec>& texts);

}  // namespace kcore::ipc
