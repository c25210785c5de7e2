#pragma once
// KiCad's demo folders and kicad-cli programs where scripts/install-deps.sh
// puts them, and what kicad-cli says about a demo.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kicad-platform/process.h"

namespace trelvo_test {

inline const std::filesystem::path kDemos9 = "/usr/share/kicad/demos";
inline const std::filesystem::path kDemos10 = "/var/cache/kicad-trelvo/kicad10-root/usr/share/kicad/demos";
// KiCad 6's own demo projects (formats 2021xxxx and one 20171130 board), unpacked
// by scripts/install-deps.sh from bookworm's kicad-demos 6.0.11: read-only inputs.
inline const std::filesystem::path kDemos6 = "/var/cache/kicad-trelvo/kicad6-demos/usr/share/kicad/demos";
inline const std::filesystem::path kCli9 = "/usr/bin/kicad-cli";
inline const std::filesystem::path kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";

kplat::ChildRun run_kicad_cli(const std::filesystem::path& cli, std::vector<std::string> args, int seconds = 240);

// The netlist kicad-cli exports from the schematic in `format`. Exports are
// kept in the test cache under a key of the kicad-cli program and the bytes of
// the design's files, so one test run exports each design once and every
// test process of the run shares it. A failed export fails the test and
// answers empty text.
std::string kicad_netlist_export(const std::filesystem::path& cli, const std::filesystem::path& sch,
                                 const std::string& format = "kicadxml");

// (ref.pin -> net name) of every node of the netlist kicad-cli exports from
// the schematic (through the shared exports); a failed export fails the test.
std::map<std::string, std::string> kicad_netlist_nodes(const std::filesystem::path& cli,
                                                       const std::filesystem::path& sch);

// (reference -> value) of every part of the netlist kicad-cli exports from
// the schematic (through the shared exports).
std::map<std::string, std::string> kicad_netlist_values(const std::filesystem::path& cli,
                                                        const std::filesystem::path& sch);

// The rows of a CSV file kicad-cli writes (a position file), header left out:
// each row's cells, quotes taken off.
std::vector<std::vector<std::string>> kicad_csv_rows(const std::string& text);

}  // namespace trelvo_test
