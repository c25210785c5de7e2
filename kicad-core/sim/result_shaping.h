#pragma once
// The simulator's vectors as traces an AI reader can use: a few named
// signals thinned to a point budget by min-max decimation, with units, AC
// vectors as dB and unwrapped phase, numbers rounded for reading.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

inline constexpr std::size_t kDefaultTraceCount = 24;

struct Trace {
  std::string signal;  // vector_display_name of the vector
  std::vector<double> x, y;
  std::optional<std::vector<double>> phase;  // complex vectors: degrees, unwrapped
  std::string x_unit, y_unit;
};
// {signal, x, y, phase?, xUnit, yUnit}
nlohmann::json trace_json(const Trace& trace);

struct ShapedTraces {
  std::vector<Trace> traces;
  std::vector<std::string> missing;  // probe names that matched no vector
};

// The traces of one worker reply (`vectors`): the probes' vectors in probe
// order, or without probes the first kDefaultTraceCount that are not sweep
// vectors; "*noise_total" vectors never become traces.
ShapedTraces shape_traces(const nlohmann::json& result, const std::vector<std::string>& probes,
                          std::size_t budget);

// Sorted unique indices to keep: every index when the values fit the budget
// (at least 2), else the first, the last, and the least and greatest of each
// of (max(budget, 4) - 2) / 2 buckets. NaN never wins a comparison.
std::vector<std::size_t> decimate_indices(const std::vector<double>& values, std::size_t budget);

// Phases in degrees made continuous: each step of more than 180 degrees is
// taken the short way round (170, -175, -160 gives 170, 185, 200).
std::vector<double> unwrap_phase_degrees(const std::vector<double>& raw);

// "onoise_spectrum" gives "onoise", "vin#branch" "I(vin)", "/out" "V(out)".
std::string vector_display_name(std::string_view lower_name);
// The first vector named `name` (any case): its real samples, or none.
std::optional<std::vector<double>> find_vector_real(const nlohmann::json& result, std::string_view name);
std::size_t vector_sample_count(const nlohmann::json& vector);
// The lower-cased names of the first n vectors.
std::vector<std::string> vector_names(const nlohmann::json& vectors, std::size_t n);
std::vector<double> pick_rounded(const std::vector<double>& values, const std::vector<std::size_t>& indices);
std::string json_name_field(const nlohmann::json& object);
// "time", "frequency", or a name ending in "-sweep".
bool is_sweep_vector(std::string_view lower_name);
// The key's array as doubles; null and other non-numbers become NaN.
std::vector<double> json_numbers(const nlohmann::json& vector, std::string_view key);

}  // namespace kcore
