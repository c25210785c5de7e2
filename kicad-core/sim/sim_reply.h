#pragma once
// The answer of a simulation's runs: the first run's probed vectors cut down
// to shared point indices with their first, last, least and greatest values
// (AC as dB and phase), its sweep vector, every run's traces, the noise
// totals, and the same points as a CSV file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

inline constexpr std::size_t kDefaultSimPoints = 200;
inline constexpr std::size_t kMaxSimPoints = 5000;

struct SimRunResult {
  std::optional<std::string> label;
  nlohmann::json reply;  // the worker's {log, plot, vectors}
};

// The positions every reported series keeps: all of `of` when it fits `n`
// (clamped to 2 ... 5000), else n positions k (of - 1) / (n - 1).
std::vector<std::size_t> point_indices(std::size_t of, std::size_t n);

// {plot, points, of, sweep, probes, missing, available, signals, runs?,
// totals?, log}. Error: "no_such_probe" when no vector of the first run can
// be reported (its message names the vectors the run has).
Result<nlohmann::json> shape_sim_result(const std::vector<SimRunResult>& runs, const std::vector<std::string>& probes,
                                        std::size_t points, bool noise);

// The CSV of a shaped result: the sweep column (or "index"), then one column
// per probe (two for a complex one: " dB" and " deg"). Every entry keeps its
// row; a null is an empty cell. Fields are quoted as RFC 4180 says when they
// hold a comma, a quote or a line break.
std::string sim_csv_text(const nlohmann::json& shaped);
// "<schematic stem>-<plot>.csv" (sim and run when there is none).
std::string sim_csv_name(const std::filesystem::path& schematic, const nlohmann::json& shaped);

}  // namespace kcore
