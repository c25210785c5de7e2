#pragma once
// SVG artwork: the filled shapes of an SVG document as rings, and their
// import as board polygons with holes joined in by zero-width slits.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/helpers.h"

namespace edachecks::svgart {

struct SvgShapes {
  bool size_known = false;
  double mm_per_unit = 0;
  std::vector<Polygon> rings;  // user units, y down, every transform applied
  nlohmann::json skipped = nlohmann::json::array();
};

// The shapes at flattening tolerance `tolerance` (user units), or a failure message.
std::variant<SvgShapes, std::string> read_svg_shapes(std::string_view text, double tolerance);

// The engine tool import_svg.
nlohmann::json import_svg(const nlohmann::json& input);

}  // namespace edachecks::svgart
