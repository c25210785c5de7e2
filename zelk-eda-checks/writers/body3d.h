#pragma once
// STEP (AP214) part bodies: faceted solids written as STEP text, and the
// generator that builds package bodies from a family and drawing dimensions.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace edachecks::body3d {

struct Point3 {
  double x = 0, y = 0, z = 0;
};

enum class SolidKind : unsigned char { Body = 0, Lead = 1 };

// A closed polyhedron: planar faces, each counter-clockwise seen from outside.
struct BodySolid {
  std::vector<std::vector<Point3>> faces;
  SolidKind kind = SolidKind::Body;
  bool marking = false;
};

// A STEP real: six decimals, values below 5e-7 in magnitude written as zero.
std::string step_real(double v);

// The whole STEP file for `solids`, one product named `product`.
std::string write_step_body(std::string_view product, const std::vector<BodySolid>& solids);

// The engine tool generate_body (reads the input's `args`).
nlohmann::json generate_body(const nlohmann::json& input);

}  // namespace edachecks::body3d
