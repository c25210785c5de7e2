#pragma once
// KiCad's own SPICE netlist of a schematic (kicad-cli writes it), what such a
// netlist holds, and which of the schematic's parts did not make it in.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct KicadNetlist;

inline constexpr std::chrono::seconds kSpiceExportLimit{100};

// The netlist text kicad-cli writes for the schematic in `format` ("spice" or
// "spicemodel"). Errors: "export_failed" ("kicad-cli could not export the
// netlist (rc <code>): <its standard error>"; rc -2 after the time limit),
// and the schematic checks of the netlist reader ("file_not_found",
// "not_a_file", "wrong_file_type", "read_failed").
Result<std::string> export_spice_text(const std::filesystem::path& kicad_cli, const std::filesystem::path& schematic,
                                      std::string_view format,
                                      std::chrono::milliseconds time_limit = kSpiceExportLimit);

// {title (null when none), analyses, includes, elements, lines} of a netlist
// text: the analysis and include lines trimmed, in order; elements counts the
// element lines, KiCad's marker lines included.
nlohmann::json spice_netlist_summary(std::string_view text);

struct NotSimulated {
  std::vector<std::string> references;  // as KiCad's netlist writes them, in its order
  std::size_t candidates = 0;           // the parts that take part in simulation
  // A part's value or field holds a line break, so the SPICE text may hold
  // lines no designer wrote as a directive; true too when the netlist could
  // not be compiled to tell.
  bool fieldLineBreaks = true;
};
// The parts of the schematic's compiled netlist (kicadxml, through the same
// kicad-cli) that take part in simulation and have no element in the SPICE
// text: U1 counts as simulated by an element U1 or XU1. A netlist that could
// not be compiled (null) gives no candidates.
NotSimulated not_simulated_parts(const KicadNetlist* netlist, std::string_view spice_text);

// The SPICE text of export_spice_text and its parts left out of simulation
// (not_simulated_parts): the compiled netlist is exported, or found kept,
// while kicad-cli writes the SPICE text. Errors: export_spice_text's.
struct SpiceExport {
  std::string text;
  NotSimulated notSimulated;
};
Result<SpiceExport> export_spice_with_parts(const std::filesystem::path& kicad_cli,
                                            const std::filesystem::path& schematic, std::string_view format);

}  // namespace kcore
