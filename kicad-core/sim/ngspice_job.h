#pragma once
// One simulation run as the server hands it to a worker child (this program
// started with --ngspice-worker): the request, what a request may ask of
// ngspice, and the server's side of the run: start the child, feed it the
// request, stop it at the time limit, read its one reply line. A simulator
// that crashes, hangs or runs away costs that child, never the server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct NgspiceJob {
  std::string dll;                      // the library's path
  std::string cwd;                      // the private run folder the worker works in
  std::vector<std::string> codemodels;  // code-model files loaded before the circuit
  std::vector<std::string> commands;    // alter / altermod lines run before the analysis
  std::vector<std::string> lines;       // the circuit, one SPICE line each
  // Asks the worker for its samples packed (kPackedSamplesKey) instead of
  // the `real`, `re` and `im` arrays of numbers; the key "packedSamples":
  // true in the request, absent otherwise.
  bool packed_samples = false;
};
// One compact JSON object, keys sorted.
std::string ngspice_job_text(const NgspiceJob& job);
// The first line a worker started ahead of its job reads: the job's library,
// folder and code models, with "preload": true, and a line feed.
std::string ngspice_preload_text(const NgspiceJob& setup);
// Keys absent or of another type are empty; array elements that are not
// strings are skipped. A text that is not JSON is an empty job.
NgspiceJob parse_ngspice_job(std::string_view text);

// Why ngspice may not get this command, or none. A run sends only "alter"
// and "altermod" lines, one command each, without what ngspice's command
// language would expand, redirect or chain (` $ ; < > | & ! ~ { } quotes and
// backslashes), and no altermod that reads a model file.
std::optional<std::string> refused_command(std::string_view command);
// The command that loads one code model: the path in single quotes, which
// ngspice takes literally (spaces included; double quotes it would keep as
// part of the name). None when the path cannot be quoted so.
std::optional<std::string> codemodel_command(std::string_view path);

struct WorkerRunOptions {
  std::filesystem::path executable;  // empty: this program
  std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
  // The most memory the worker may take (0: no limit).
  std::uint64_t address_space_limit = 8ull << 30;
  std::optional<std::string> label;  // named in a failure: "(the run with <label>)"
};

// A worker started before its circuit is known: it loads the library and its
// code models while the caller still makes the netlist. `options` gives the
// executable and the memory limit; run's options give the time limit (from
// when the job is handed over) and the label. The job must name the library,
// folder and code models of `setup`.
class NgspiceWorker {
 public:
  explicit NgspiceWorker(const NgspiceJob& setup, const WorkerRunOptions& options = {});
  // A worker never handed a job is stopped at once and waited for.
  ~NgspiceWorker();
  NgspiceWorker(const NgspiceWorker&) = delete;
  NgspiceWorker& operator=(const NgspiceWorker&) = delete;
  // Once: the worker's reply object (log, plot, vectors). Errors:
  // "worker_failed" (the program cannot be found or started, waiting
  // failed), "simulation_timeout" (killed at the limit),
  // "simulation_failed" (no readable reply, or the worker's own error, with
  // the run's lines as the detail "netlist").
  Result<nlohmann::json> run(const NgspiceJob& job, const WorkerRunOptions& options);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A vector's samples come as the arrays of numbers `real`, or `re` and `im`
// (a sample that is not finite as null). A job with packed_samples has them
// come instead as the Base64 of their bytes (host order, 8 per sample) under
// this prefix and the key ("packed:real", "packed:re", "packed:im"): the
// server reads that back several times faster than decimal text.
inline constexpr std::string_view kPackedSamplesKey = "packed:";

// The reply line of a worker's standard output: the first line that starts
// with "{" after white space, parsed, with each vector's packed samples read
// back into numbers (null where a sample is not finite, as JSON writes it;
// arrays of numbers are kept as they came);
// none when there is none, it is no JSON object or packed samples do not
// read. Whatever came before it is ignored.
std::optional<nlohmann::json> worker_reply_from_output(std::string_view output);

}  // namespace kcore
