#pragma once
// Component and silkscreen reads of a .kicad_pcb: every footprint with its
// body box and reference/value fields, the board's silkscreen texts and
// graphics, and every silkscreen stroke cut into straight line records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

// The silk state in the standard (y up) or KiCad's frame: frame, components,
// parts, texts, graphics, lines and counts. Fails only when the text is no
// board ("board_unparsable").
Result<nlohmann::json> read_silk_state(std::string_view board_text, bool standard);

// ---- the pieces, on KiCad's y-down file coordinates ----
bool is_silk_item(const SexprNode& node);
// (property "Reference" …), or (fp_text reference …) on older boards;
// (fp_text value …) stands for any other name.
const SexprNode* find_fp_field(const SexprNode& footprint, std::string_view name);
// start, mid, end and center (those present), then the (pts …) points.
std::vector<geo::Pt> shape_points(const SexprNode& item);
// The footprint's graphics on one layer, placed on the board; a circle gives
// the corners of its bounding square.
std::vector<geo::Pt> footprint_layer_points(const SexprNode& footprint, std::string_view layer);
// The polyline that draws a line, arc (chords of about 15 degrees), rect,
// circle or poly.
std::vector<geo::Pt> graphic_outline_points(const SexprNode& item);

}  // namespace kcore
