#pragma once
// Rigid moves of a native footprint message with every child it carries:
// KiCad replaces a whole footprint on an update and keeps its children in
// board coordinates, so a footprint is moved by rewriting every point and
// angle of its children, field by field, or refused before anything is sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kicad-core/base/util.h"

namespace kcore::ipc {

struct RigidTransform {
  std::int64_t x0 = 0, y0 = 0;  // old origin, nm
  std::int64_t x1 = 0, y1 = 0;  // new origin, nm
  double delta = 0;             // degrees, in (-180, 180]
};

struct FootprintTarget {
  std::int64_t x = 0, y = 0;  // nm
  double orientation = 0;     // degrees, stored as given
};

enum class PbKind : std::uint8_t {
  Pad, PadStack, BoardText, Text, TextAttributes, Field, BoardTextBox, TextBox, BoardGraphicShape, GraphicShape,
  TwoPoints, ThreePoints, FourPoints, PolySet, PolygonWithHoles, PolyLine, PolyLineNode, Zone, ZoneFilledPolygons,
  Dimension, OrthogonalDimension, ReferenceImage, Barcode,
};

bool quarter_turn(double delta);
std::pair<std::int64_t, std::int64_t> rigid_transform_point(const RigidTransform& t, std::int64_t x, std::int64_t y);
double rotate_angle(double delta, double angle);

// The message of a kind rewritten under the transform, or the reason it cannot be.
std::variant<std::string, std::string> transform_item_bytes(const RigidTransform& t, PbKind kind,
                                                            std::string_view bytes);

// The encoded FootprintInstance moved to the target with all its children,
// or "unsupported_child_item" naming the child that cannot be moved.
Result<std::string> move_footprint_message(std::string_view footprint, const FootprintTarget& target,
                                           const std::string& ref);

// Shortest decimal form that reads back as the same double, no exponent.
std::string shortest_number(double v);

}  // namespace kcore::ipc
