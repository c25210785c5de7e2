#pragma once
// KiCad's own SPICE netlist of a schematic (kicad-cli writes it), what such a
// netlist holds, and which of the schematic's parts did not make it in.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/netlist.h"

namespace kcore {

struct SheetTree;

inline constexpr std::chrono::seconds kSpiceExportLimit{100};

// The netlist text kicad-cli writes for the schematic in `format` ("spice" or
// "spicemodel"). Errors: "export_failed" ("kicad-cli could not export the
// netlist (rc <code>): <its standard error>"; rc -2 after the time limit),
// and the schematic checks of the netlist reader ("file_not_found",
// "not_a_file", "wrong_file_type", "read_failed").
// `complete` as export_netlist_cli has it (never told for a kept export).
Result<std::string> export_spice_text(const std::filesystem::path& kicad_cli, const std::filesystem::path& schematic,
                                      std::string_view format,
                                      std::chrono::milliseconds time_limit = kSpiceExportLimit,
                                      const EarlyNetlist& complete = {});

// {title (null when none), analyses, includes, elements, lines} of a netlist
// text: the analysis and include lines trimmed, in order; elements counts the
// element lines, KiCad's marker lines included.
nlohmann::json spice_netlist_summary(std::string_view text);

// The design's parts as KiCad's compiled netlist lists them, read from the
// loaded sheet files: sheets in page order, on each sheet by reference (R2
// before R10), a reference once (its first use), power symbols ("#") and
// parts kept off the board left out. Each has its value, its fields and, for
// a part kept out of simulation (its own flag or a sheet's above it), the
// property "exclude_from_sim", which KiCad's XML netlist does not write.
std::vector<NetlistComponent> netlist_parts_of_design(const SheetTree& tree);

struct NotSimulated {
  std::vector<std::string> references;  // as KiCad's netlist writes them, in its order
  std::size_t candidates = 0;           // the parts that take part in simulation
  // A part's value or field holds a line break, so the SPICE text may hold
  // lines no designer wrote as a directive; true too when the sheets could
  // not be read to tell.
  bool fieldLineBreaks = true;
};
// The parts (netlist_parts_of_design) that take part in simulation and have
// no element in the SPICE text: U1 counts as simulated by an element U1 or
// XU1. No parts (null) gives no candidates.
NotSimulated not_simulated_parts(const std::vector<NetlistComponent>* parts, std::string_view spice_text);

// The SPICE text of export_spice_text and its parts left out of simulation
// (not_simulated_parts of the sheets as they are read while kicad-cli writes
// the text). Errors: export_spice_text's.
struct SpiceExport {
  std::string text;
  NotSimulated notSimulated;
};
// `early`, when set, is told at most once, while kicad-cli still runs, what
// the export would be if the text kicad-cli has written in full were its
// last (see export_netlist_cli), on the calling thread.
using EarlySpice = std::function<void(const SpiceExport&)>;
Result<SpiceExport> export_spice_with_parts(const std::filesystem::path& kicad_cli,
                                            const std::filesystem::path& schematic, std::string_view format,
                                            const EarlySpice& early = {});

}  // namespace kcore
