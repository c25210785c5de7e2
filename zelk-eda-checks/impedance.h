#pragma once
// The controlled-impedance solver: per stack-up layer a microstrip or
// stripline model, and by bisection the track width (and pair width and gap)
// that meets a target impedance. Closed-form approximations; pure functions.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

struct Dielectric {
  double h = 0;   // mm
  double dk = 0;  // relative permittivity
};

struct ImpedanceLayer {
  std::string name;
  double t = 0;  // copper thickness, mm
  std::optional<Dielectric> above, below;
};

std::vector<ImpedanceLayer> impedance_layers(const nlohmann::json& stack);

// One target row per layer, in order (keys sorted by the JSON object).
std::vector<nlohmann::json> layer_targets(const std::vector<ImpedanceLayer>& layers, std::optional<double> z0,
                                          std::optional<double> diff, std::optional<double> fixed_gap);

}  // namespace edachecks
