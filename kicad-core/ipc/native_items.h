#pragma once
// Board text turned into KiCad's native items: layer names to BoardLayer
// values, board graphics to BoardGraphicShape bytes, and the signature by
// which a new footprint finds an identical one on the board to copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore::ipc {

// mm to whole nm, half away from zero, saturating; NaN gives 0.
std::int64_t mm_to_nm(double mm);

// A layer as KiCad names it in files ("F.Cu", "User.1"), as a BoardLayer
// enum name ("BL_F_Cu") or as its number (0..98).
std::optional<std::int32_t> board_layer_of_name(std::string_view name);

// The encoded BoardGraphicShape of a gr_line, gr_rect, gr_arc, gr_circle or
// gr_poly list, or why it cannot be built.
std::variant<std::string, std::string> encode_board_graphic(const SexprNode& node);

// A net text of the older file form (a bare number), which names no net.
bool is_net_number(std::string_view text);

double stroke_width_mm(const SexprNode& node);
// The GraphicAttributes (stroke and fill) of a graphic list.
std::string graphic_attributes(const SexprNode& node);
bool fill_is_solid(const SexprNode& node);

// Pads, graphics, texts and models of a footprint as sorted short texts: two
// footprints with equal signatures have the same native encoding up to ids,
// placement, fields and nets.
std::vector<std::string> footprint_signature(const SexprNode& footprint);

// "Lib:Name" split at its first colon; none without one.
std::optional<std::pair<std::string, std::string>> split_lib_id(std::string_view lib_id);

}  // namespace kcore::ipc

namespace kcore::ipc {

// The encoded kiapi BoardText of a footprint text or property: text, place
// (board mm), angle and layer worked out by the caller; effects from the node.
std::string build_board_text(const SexprNode& node, const std::string& text, double x_mm, double y_mm, double angle,
                             std::int32_t layer);

// A footprint list as an encoded kiapi FootprintInstance, built from its text
// alone, or the one-line reason it cannot be.
std::variant<std::string, std::string> footprint_to_native(const SexprNode& footprint);

}  // namespace kcore::ipc
