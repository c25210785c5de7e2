#pragma once
// The simulator worker: this program started with --ngspice-worker reads one
// NgspiceJob on standard input, runs it in ngspice's shared library and
// writes one NgspiceResult line ({log, plot, vectors} or {error}; samples as
// arrays of numbers, or packed when the job asks, see kPackedSamplesKey) on
// standard output, then ends with exit
// code 0. Input that starts with a preload line (ngspice_preload_text) has
// the simulator started before the job after it is read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

inline constexpr std::size_t kWorkerLogLines = 400;

// The whole worker process: never returns.
[[noreturn]] void run_ngspice_worker();

// The reply to one request text, as the worker writes it (one compact line
// and a line feed). The library is loaded into this process: the server
// never calls it, only the worker does.
std::string ngspice_worker_reply(std::string_view request);

// The error summary of the captured output: up to 8 lines that mention
// "error" or "aborted" (not "spinit") joined with " | ", or else the last 6
// lines newest first.
std::string ngspice_error_text(const std::vector<std::string>& lines);
// The word after the first "ngspice-" in the log lines (ngspice-46 gives 46).
std::optional<std::string> ngspice_version_from_lines(const nlohmann::json& log);
// A noise analysis leaves two plots: the spectrum (noiseN, with "frequency")
// and the integrated totals (noiseN+1). Given the current plot's name and
// whether it holds "frequency", the partner plot and the name to report;
// none for a plot that is no noise plot.
struct NoisePlots {
  std::string partner;
  std::string reported;
};
std::optional<NoisePlots> noise_plot_partner(std::string_view plot, bool has_frequency);

}  // namespace kcore
