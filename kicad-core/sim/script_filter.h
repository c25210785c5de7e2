#pragma once
// What in a SPICE circuit would make ngspice run more than a simulation, and
// the filter that takes it out before a circuit reaches the simulator.
//
// ngspice reads commands from a circuit in several ways: a .control ... .endc
// block (shell, source, write, wrdata, codemodel, osdi, cd, and pre_ commands
// that run even before the circuit is parsed), a "*#" comment line outside a
// block, and a first line "*ng_script" that makes the whole text a command
// script. Two of its code models leave the simulation too: d_process starts
// the program its model names and d_cosim loads the shared library its model
// names. And .include / .lib read other files, which may hold all of these.
//
// The filter turns such lines into comments ("* " + the line) and lists them;
// every file reached by .include or .lib is copied into the run folder through
// the same filter (bounded in depth and size) and its line points at the copy.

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

// One row of the table of what ngspice would run: how a line is recognised
// (its trimmed, lower-cased text) and why it may not reach the simulator.
struct ScriptConstruct {
  std::string_view id;
  std::string_view why;
};
// The table itself, in the order the filter tests it.
const std::vector<ScriptConstruct>& script_constructs();

struct RemovedLine {
  std::string file;  // the file it came from (forward slashes); empty: the netlist
  std::string line;  // as written
  std::string why;   // the construct's reason
};
nlohmann::json removed_lines_json(const std::vector<RemovedLine>& removed);

struct IncludeLimits {
  std::size_t max_depth = 16;                    // files included from included files
  std::size_t max_files = 256;                   // distinct files copied
  std::uint64_t max_file_bytes = 32ull << 20;    // one file
  std::uint64_t max_total_bytes = 128ull << 20;  // all files together
};

struct FilteredCircuit {
  std::vector<std::string> lines;
  std::vector<RemovedLine> removed;
  std::vector<std::filesystem::path> copies;  // the filtered copies made in the run folder
};

// Filters the netlist's lines. Relative include paths are resolved against
// `source_folder` (the schematic's folder), those of an included file against
// that file's folder; copies go to `run_folder`/"include". A file that cannot
// be read, is too large or nests too deep, or includes itself, answers
// "unsafe_circuit": the circuit cannot be filtered, so it does not run.
Result<FilteredCircuit> filter_circuit(const std::vector<std::string>& lines,
                                       const std::filesystem::path& source_folder,
                                       const std::filesystem::path& run_folder, const IncludeLimits& limits = {});

// The same filter for a netlist handed to the caller rather than run: the
// script constructs become comments; include lines stay as written, since
// they name the caller's own files where the netlist is used.
FilteredCircuit filter_script_lines(const std::vector<std::string>& lines);

// The files the netlist's own .include and .lib lines name, resolved as
// filter_circuit resolves them (against `source_folder`), in line order.
std::vector<std::filesystem::path> included_files(const std::vector<std::string>& lines,
                                                  const std::filesystem::path& source_folder);

// The last check before the simulator gets the lines: the first line that
// would run anything but the simulation (a script construct, a line break
// inside a line, an include or library outside `folder`), with the reason;
// none when the lines are safe to hand over as they are.
std::optional<std::string> unsafe_circuit_line(const std::vector<std::string>& lines,
                                               const std::filesystem::path& folder);

}  // namespace kcore
