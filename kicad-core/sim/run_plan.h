#pragma once
// The runs of one simulation: one plain run, or one per swept value of a
// part or model parameter (ngspice's alter / altermod), per temperature, per
// value and temperature, or per Monte Carlo draw of the parts' tolerances.
// At most kMaxSimRuns; every refusal comes before any run starts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

inline constexpr std::size_t kMaxSimRuns = 50;

struct SimRun {
  std::optional<double> temperature;  // °C
  std::optional<std::string> label;   // "R4 = 300", "T = 85", the values drawn
  std::vector<std::string> commands;  // alter / altermod, sent after the circuit loads
};

// The shortest exponent form that reads back as the same number, without a
// "+" or leading zeros in the exponent: 300 gives 3e2, 0.001 gives 1e-3.
std::string exponent_text(double value);
// Six significant digits: fixed from 1e-3 to below 1e6 with trailing zeros
// dropped (1002.3456 gives 1002.35), else 2.20000e-7.
std::string monte_carlo_number_text(double value);

// The plan from the caller's sweep, temperatures and monteCarlo objects
// (null for each one absent) over the exported netlist text; included model
// files are read relative to `schematic_folder`. Errors: "bad_args" with the
// reason (the verb words the advice), "not_supported" for tolerances of kinds no
// alter can draw.
Result<std::vector<SimRun>> plan_sim_runs(const nlohmann::json* sweep, const nlohmann::json* temperatures,
                                          const nlohmann::json* monte_carlo, std::string_view netlist_text,
                                          const std::filesystem::path& schematic_folder);

}  // namespace kcore
