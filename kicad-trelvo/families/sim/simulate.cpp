// kicad_simulate: KiCad's netlist of a sheet run by ngspice, one worker
// child per run, answered as probe summaries, traces and a CSV file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/sim/analysis_cards.h"
#include "kicad-core/sim/circuit_assembly.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/ngspice_job.h"
#include "kicad-core/sim/ngspice_worker.h"
#include "kicad-core/sim/run_plan.h"
#include "kicad-core/sim/sim_reply.h"
#include "kicad-core/sim/spice_export.h"
#include "kicad-platform/speed_machinery.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sim/handlers.h"
#include "kicad-trelvo/families/sim/sim_common.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sim {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// kicad_simulate's published timeout: every run together stays within it.
constexpr std::uint64_t kSimulateBudgetSeconds = 300;
constexpr std::uint64_t kDefaultRunSeconds = 120;
constexpr std::uint64_t kMinRunSeconds = 5;
constexpr std::uint64_t kMaxRunSeconds = 280;
constexpr const char* kProgressPhase = "simulate";

constexpr const char* kCardHint =
    "analysis: {type: \"ac\", sweep: \"dec\", points: 20, start: 10, stop: 1e6}, {type: \"tran\", step: 1e-5, stop: "
    "5e-3}, {type: \"dc\", source: \"V1\", start, stop, step}, {type: \"noise\", source: \"V1\", output: \"OUT\", "
    "sweep: \"dec\", points: 10, start: 10, stop: 1e6}, {type: \"op\"} or {type: \"raw\", text: \".sens ...\"}.";
// The advice for a refusal of the circuit's analysis cards, of the run plan
// (bad_args, or a tolerance it cannot draw) and of the probes.
constexpr const char* kCircuitCardHint =
    "analysis: \".tran 10u 5m\", \".ac dec 20 10 1meg\", \".dc V1 0 5 0.1\" or \".op\".";
constexpr const char* kPlanHint =
    "sweep: {parameter: \"R4\" (a part's value) or \"Q1.BF\" (a model parameter), start, stop, step, scale?: "
    "lin|dec|oct}; temperatures: {start, stop, step} in \xC2\xB0" "C. At most 50 runs in all.";
constexpr const char* kToleranceHint =
    "Resistor, capacitor, inductor and dcSource tolerances are drawn (alter); a transistor's model parameters are "
    "shared by every part using the model, and KiCad simulates no digital parts here. Leave those out.";
constexpr const char* kProbeHint =
    "Probe nets as {net: \"OUT\"} (or V(/OUT)) and source currents as {current: \"V1\"}; available lists this "
    "run's vectors.";

std::string_view plan_refusal_hint(const kcore::CoreError& error) {
  if (error.code == "bad_args") return kPlanHint;
  if (error.code == "not_supported") return kToleranceHint;
  return "";
}

constexpr const char* kReplyHint =
    "probes[].values follow sweep.values (AC: db and phaseDeg). csvPath holds the same points; pull it with zq "
    "pull_file. missing lists probes this run did not have; notSimulated names parts left out for want of a model, "
    "so the result covers only the rest of the circuit.";

bool asks_for_noise(const json* analysis) {
  if (!analysis) return false;
  auto is_noise = [](const json& a) {
    const json* type = a.is_object() ? kcore::arg_ptr(a, "type") : nullptr;
    return type && type->is_string() && type->get<std::string>() == "noise";
  };
  if (!analysis->is_array()) return is_noise(*analysis);
  return std::any_of(analysis->begin(), analysis->end(), is_noise);
}

// timeoutSec as each run's limit (5 to 280 s), when the caller gave a whole
// number; the reply names the value used when it differs from the one given.
CountArg run_seconds_arg(const json& args) {
  return count_arg(args, "timeoutSec", kDefaultRunSeconds, kMinRunSeconds, kMaxRunSeconds);
}

std::optional<std::uint64_t> asked_run_seconds(const json& args) {
  // Absent, or no whole number: each run gets its share.
  const CountArg asked = run_seconds_arg(args);
  return asked.from_caller ? std::optional<std::uint64_t>(asked.value) : std::nullopt;
}

// Ends the call's progress record however the call ends.
struct SimProgress {
  std::string caller = kcore::caller_name_or_unknown();
  SimProgress() { kcore::progress_registry().begin_operation(kProgressPhase, "warm", "simulate starting", caller); }
  ~SimProgress() { kcore::progress_registry().end_operation(kProgressPhase, caller); }
  void step(std::size_t index, std::size_t total, const std::optional<std::string>& label) {
    std::string text = "run " + std::to_string(index + 1) + " of " + std::to_string(total);
    if (label) text += " (" + *label + ")";
    kcore::progress_registry().set_progress_step(caller, kProgressPhase, text, index * 100 / total);
  }
};

json with_run_hint(const kcore::CoreError& error) {
  if (error.code == "simulation_timeout")
    return core_error_reply(error, "Shorten the analysis (a smaller stop time or fewer points) or pass timeoutSec.");
  if (error.code == "simulation_failed" && error.message.starts_with("the simulation worker ended without"))
    return core_error_reply(error, "kicad_export_spice shows the netlist; check every part has a SPICE model.");
  if (error.code == "simulation_failed")
    return core_error_reply(error,
                            "Read the error: a part without a model, a node with no DC path to ground, or a bad "
                            "analysis line. kicad_export_spice shows the netlist.");
  return core_error_reply(error, "");
}

std::string joined(const std::vector<std::string>& items, const char* between) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : between) + item;
  return out;
}

// What the road from a netlist text comes to: a refusal, or every run's
// result with the circuit it ran; `stopped` when told not to go on.
struct SimRoad {
  std::optional<json> refusal;
  std::vector<kcore::SimRunResult> results;
  std::vector<std::string> base_lines, left_out;
  std::chrono::steady_clock::time_point started;
  bool stopped = false;
};

// The call as the road reads it, fixed before kicad-cli runs.
struct SimCall {
  const json& args;
  const json* analysis;
  fs::path sch_folder;
  const kcore::RunFolder& folder;
  const kcore::Result<kcore::NgspiceLocation>& where;
  const kcore::NgspiceJob& setup;
  SimProgress& progress;
};

// From the exported text to the runs' results: everything it writes goes to
// the call's run folder. `go_on` is asked before every run after the first
// (false: stop there). A worker of `workers` already loaded runs the first.
SimRoad simulate_text(const SimCall& call, const kcore::SpiceExport& exported,
                      std::optional<kcore::NgspiceWorker> (&workers)[2], const std::function<bool()>& go_on) {
  SimRoad road;
  auto refused = [&road](json reply) {
    road.refusal = std::move(reply);
    return std::move(road);
  };
  const std::string* text = &exported.text;
  (void)kcore::write_file_atomic(call.folder.circuit_file(), *text);  // the netlist as exported, for the record

  std::vector<std::string> cards;
  if (call.analysis) {
    kcore::Result<std::vector<std::string>> built = kcore::analysis_cards(*call.analysis, *text);
    if (!built) return refused(error_reply("bad_args", built.error().message, kCardHint));
    cards = std::move(*built);
  }

  const kcore::NotSimulated& not_simulated = exported.notSimulated;
  road.left_out = not_simulated.references;
  if (not_simulated.candidates > 0 && road.left_out.size() == not_simulated.candidates) {
    json reply = error_reply("no_model",
                             "none of the sheet's " + std::to_string(not_simulated.candidates) +
                                 " part(s) has a simulation model",
                             "R, C and L simulate from their values, sources come from the Simulation_SPICE "
                             "library, and an IC needs its model file in Sim.Library (Sim.* fields in the "
                             "symbol's properties).");
    reply["notSimulated"] = road.left_out;
    return refused(std::move(reply));
  }

  kcore::Result<kcore::AssembledCircuit> circuit =
      kcore::assemble_circuit_lines(*text, cards, call.sch_folder, call.folder.path());
  if (!circuit)
    return refused(core_error_reply(circuit.error(), circuit.error().code == "bad_args" ? kCircuitCardHint : ""));
  road.base_lines = circuit->lines;

  const kcore::Result<kcore::NgspiceLocation>& where = call.where;
  if (!where)
    return refused(core_error_reply(where.error(),
                                    "KiCad's simulator library ships with KiCad 7 and later on Windows; reinstall "
                                    "KiCad (kicad_upgrade)."));
  if (where->codemodels.empty()) {
    const std::vector<std::string> kinds = kcore::code_model_kinds(road.base_lines, call.folder.path());
    if (!kinds.empty())
      return refused(error_reply("code_models_missing",
                                 "the circuit uses ngspice code models (" + joined(kinds, ", ") +
                                     ") and no code-model library (*.cm) was found beside " +
                                     kcore::to_forward_slashes(where->dll),
                                 "Install the code models with ngspice (Debian: the ngspice package puts analog.cm, "
                                 "digital.cm and the others in /usr/lib/x86_64-linux-gnu/ngspice; KiCad on Windows "
                                 "ships them in lib/ngspice), or leave the digital parts out of simulation."));
  }

  const json& args = call.args;
  kcore::Result<std::vector<kcore::SimRun>> plan =
      kcore::plan_sim_runs(present_arg(args, "sweep"), present_arg(args, "temperatures"),
                           present_arg(args, "monteCarlo"), *text, call.sch_folder);
  if (!plan) {
    return refused(core_error_reply(plan.error(), plan_refusal_hint(plan.error())));
  }

  // The published timeout bounds the whole call: a caller's limit that
  // cannot fit is refused before anything runs; without one each run
  // gets its share.
  const std::size_t runs = plan->size();
  std::uint64_t limit = 0;
  if (std::optional<std::uint64_t> asked = asked_run_seconds(args)) {
    limit = *asked;
    if (limit * runs > kSimulateBudgetSeconds) {
      const std::uint64_t fits = std::max<std::uint64_t>(kSimulateBudgetSeconds / runs, 1);
      return refused(error_reply(
          "bad_args",
          std::to_string(runs) + " run(s) of up to " + std::to_string(limit) + " s each could take " +
              std::to_string(limit * runs) + " s, past this verb's " + std::to_string(kSimulateBudgetSeconds) + " s",
          fits >= kMinRunSeconds
              ? "Lower timeoutSec to " + std::to_string(fits) +
                    " or less, or run fewer values; without timeoutSec each run gets its share of " +
                    std::to_string(kSimulateBudgetSeconds) + " s."
              : "Run fewer values (at most " + std::to_string(kSimulateBudgetSeconds / kMinRunSeconds) +
                    " runs of 5 s), or leave timeoutSec out."));
    }
  } else {
    limit = std::clamp<std::uint64_t>(std::min<std::uint64_t>(kDefaultRunSeconds, kSimulateBudgetSeconds / runs),
                                      kMinRunSeconds, kMaxRunSeconds);
  }

  kcore::NgspiceJob job = call.setup;
  road.started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < runs; ++i) {
    if (i > 0 && !go_on()) {
      road.stopped = true;
      return road;
    }
    const kcore::SimRun& run = (*plan)[i];
    call.progress.step(i, runs, run.label);
    job.commands = run.commands;
    job.lines = kcore::run_lines(road.base_lines, run.temperature);
    kcore::WorkerRunOptions options;
    options.time_limit = std::chrono::seconds(limit);
    options.label = run.label;
    if (!workers[i % 2]) workers[i % 2].emplace(call.setup);
    if (i + 1 < runs) workers[(i + 1) % 2].emplace(call.setup);
    kcore::Result<json> reply = workers[i % 2]->run(job, options);
    workers[i % 2].reset();
    if (!reply) return refused(with_run_hint(reply.error()));
    road.results.push_back({run.label, std::move(*reply)});
  }
  return road;
}

}  // namespace

json simulate(const json& args) {
  // A count not used as given is named in the reply, never a silent default.
  const CountArg points_asked = count_arg(args, "points", kcore::kDefaultSimPoints, 2, kcore::kMaxSimPoints);
  const CountArg timeout_asked = run_seconds_arg(args);
  auto resolved = resolve_sch_path(args);
  if (json* failed = std::get_if<json>(&resolved)) return *failed;
  const fs::path& sch = std::get<fs::path>(resolved);
  const fs::path sch_folder = sch.parent_path();

  const json* analysis = present_arg(args, "analysis");
  const bool noise = asks_for_noise(analysis);
  std::vector<std::string> probes;
  if (const json* p = kcore::arg_ptr(args, "probes"); p && !noise) {
    std::size_t pos = 0;
    while (std::optional<std::string> name = kcore::next_probe_vector_name(*p, pos))
      probes.push_back(kcore::spice_vector_name(*name));
  }
  const std::size_t points = static_cast<std::size_t>(points_asked.value);
  // The CSV's folder, made with its missing parents once the runs are done.
  fs::path out_dir = sch_folder / "sim_output";
  // The road has refused a relative one.
  if (std::optional<std::string> given = string_arg(args, "outputDir")) out_dir = fs::path(*given);

  auto kicad = exporting_kicad();
  if (json* failed = std::get_if<json>(&kicad)) return *failed;
  const ExportingKicad& cli = std::get<ExportingKicad>(kicad);

  SimProgress progress;
  std::vector<kcore::SimRunResult> results;
  std::vector<std::string> base_lines, left_out;
  std::chrono::steady_clock::time_point started;
  {
    std::optional<kcore::RunFolder> folder;
    if (kcore::Result<kcore::RunFolder> made = kcore::RunFolder::make(); made) folder.emplace(std::move(*made));
    else return core_error_reply(made.error(), "");
    // The worker loads ngspice and its code models while kicad-cli exports.
    const kcore::Result<kcore::NgspiceLocation> where = kcore::locate_ngspice(cli.cli);
    kcore::NgspiceJob job;
    // This run's worker and the next one's, which loads while this one runs.
    std::optional<kcore::NgspiceWorker> workers[2];
    if (where) {
      job.dll = kcore::to_forward_slashes(where->dll);
      job.cwd = kcore::to_forward_slashes(folder->path());
      job.codemodels = where->codemodels;
      // Packed samples read back several times faster than numbers.
      job.packed_samples = true;
      workers[0].emplace(job);
    }
    const SimCall call{args, analysis, sch_folder, *folder, where, job, progress};

    // kicad-cli has the netlist written well before it ends: the road starts
    // on that text and its result counts only if kicad-cli then succeeds
    // with the very same file; until then it runs no second run.
    std::optional<kcore::SpiceExport> early_text;
    std::future<SimRoad> speculative;
    // Goes before the speculative road is waited for, whatever ends the
    // call: a promise broken stops that road before its next run.
    std::promise<bool> verdict;
    kcore::EarlySpice early;
    if (where && kplat::machinery_on(kplat::Machinery::EarlyExport))
      early = [&, confirmed = verdict.get_future().share()](const kcore::SpiceExport& text) {
        early_text.emplace(text);
        try {
          speculative = std::async(std::launch::async, [&, confirmed] {
            return simulate_text(call, *early_text, workers, [confirmed] { return confirmed.get(); });
          });
        } catch (const std::system_error&) {
          // No thread to spare: the road runs once kicad-cli has ended.
        }
      };
    kcore::Result<kcore::SpiceExport> exported = kcore::export_spice_with_parts(cli.cli, sch, "spice", early);
    std::optional<SimRoad> road;
    if (speculative.valid()) {
      const bool same = exported && exported->text == early_text->text;
      verdict.set_value(same);
      SimRoad guessed = speculative.get();
      if (same && !guessed.stopped) road.emplace(std::move(guessed));
    }
    if (!exported) return export_failure_reply(exported.error());
    if (!road) road.emplace(simulate_text(call, *exported, workers, [] { return true; }));
    if (road->refusal) return std::move(*road->refusal);
    results = std::move(road->results);
    base_lines = std::move(road->base_lines);
    left_out = std::move(road->left_out);
    started = road->started;

    // The run folder goes before the reply is shaped.
    folder.reset();
    kcore::Result<json> shaped = kcore::shape_sim_result(results, probes, points, noise);
    if (!shaped) return core_error_reply(shaped.error(), shaped.error().code == "no_such_probe" ? kProbeHint : "");
    json reply = std::move(*shaped);
    reply["notSimulated"] = left_out;

    const fs::path csv = out_dir / kcore::sim_csv_name(sch, reply);
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    std::optional<std::string> failed =
        ec ? std::optional<std::string>("cannot make the folder: " + ec.message())
           : kcore::write_file_atomic(csv, kcore::sim_csv_text(reply));
    // The points live only in the CSV and this reply: a CSV that is missing
    // is a failure to tell, not a success.
    if (failed)
      return error_reply("write_failed",
                         "the simulation ran but its CSV could not be written to " + kcore::to_forward_slashes(csv) +
                             ": " + *failed,
                         "Pass an outputDir you can write to, or leave it out for sim_output beside the sheet.");
    reply["csvPath"] = kcore::to_forward_slashes(csv);

    json analyses = json::array();
    std::size_t pos = 0;
    while (std::optional<std::string> line = kcore::next_dot_command_line(base_lines, pos)) analyses.push_back(*line);
    reply["analysis"] = std::move(analyses);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    reply["seconds"] = std::round(seconds * 100.0) / 100.0;
    const json* log = kcore::arg_ptr(results.front().reply, "log");
    const std::string ngspice = log ? kcore::ngspice_version_from_lines(*log).value_or("?") : "?";
    reply["engine"] = "ngspice " + ngspice + " (KiCad " + (cli.version.empty() ? "?" : cli.version) + ")";
    const json& plot = reply["plot"];
    reply["output"] = std::to_string(reply["probes"].size()) + " vector(s) of " +
                      (plot.is_string() ? plot.get<std::string>() : std::string()) + " over " +
                      kcore::json_text(reply["of"]) + " point(s)";
    reply["_hint"] = kReplyHint;
    note_adjusted_counts(reply, {&points_asked, &timeout_asked});
    reply["success"] = true;
    return reply;
  }
}

}  // namespace trelvo::verbs_sim
