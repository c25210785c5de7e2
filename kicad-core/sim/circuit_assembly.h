#pragma once
// The circuit a simulation runs, assembled from KiCad's SPICE netlist: a
// private run folder, the netlist with its markers and .end taken out, the
// schematic's own analyses turned into comments when the caller gives
// analyses, everything ngspice would run besides the simulation filtered out,
// the caller's cards and ".end" appended; per run, a ".temp" line. Also where
// the simulator library and its code models are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/sim/script_filter.h"

namespace kcore {

// A fresh folder that only this user can enter, in the system's temporary
// folder, named "zelk-kicad-sim-" + process id + "-" + milliseconds since
// 1970 + a unique part; removed with everything in it when this ends. It is
// never the schematic's folder: ngspice runs a .spiceinit it finds where it
// works.
class RunFolder {
 public:
  static Result<RunFolder> make();
  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&& other) noexcept;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  const std::filesystem::path& path() const { return path_; }
  // circuit.cir inside it.
  std::filesystem::path circuit_file() const { return path_ / "circuit.cir"; }

 private:
  explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct AssembledCircuit {
  std::vector<std::string> lines;          // always ends with ".end"
  std::vector<std::string> marked;         // elements KiCad marked as left out
  std::vector<RemovedLine> control_removed;  // what the filter took out
};

// The netlist text and the caller's cards (possibly none) as the base lines
// of every run. Relative include paths are made absolute against
// `schematic_folder`; included files are copied into `run_folder` filtered.
// Errors: "bad_args" (a card that is not one analysis line, or no analysis
// at all), "unsafe_circuit" (an include the filter cannot take).
Result<AssembledCircuit> assemble_circuit_lines(std::string_view netlist_text, const std::vector<std::string>& cards,
                                                const std::filesystem::path& schematic_folder,
                                                const std::filesystem::path& run_folder);

// The lines of one run: without a temperature the base lines; with one,
// every ".temp" line dropped and ".temp <t>" put before the last ".end".
std::vector<std::string> run_lines(const std::vector<std::string>& base, std::optional<double> temperature);

struct NgspiceLocation {
  std::filesystem::path dll;
  std::vector<std::string> codemodels;  // forward slashes, sorted
};
// The simulator library of the installation whose kicad-cli exported the
// netlist (or the system's), and its code models (*.cm of the first folder
// that has any). "ngspice_missing" when no library is there.
Result<NgspiceLocation> locate_ngspice(const std::filesystem::path& kicad_cli);

}  // namespace kcore

namespace kcore {

// The code models (XSPICE "A" elements) the circuit uses, by model type
// (d_dff, d_and, ...; the model's name when no .model line gives its type):
// the base lines and every filtered include copy in the run folder. Empty
// for a circuit without code-model elements.
std::vector<std::string> code_model_kinds(const std::vector<std::string>& lines,
                                          const std::filesystem::path& run_folder);

}  // namespace kcore
