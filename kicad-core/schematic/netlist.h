#pragma once
// KiCad's own netlist of a schematic: the file check before kicad-cli runs,
// the export through kicad-cli, the reader of its XML ("kicadxml") format,
// the JSON views the checks engine and the netlist verbs consume, a few net
// queries, and the same netlist in the shape of the compiled one so the
// design review can run on either. Nothing here writes a design file.
//
// Failures are CoreErrors with their reasons and, for "cli_failed", "stderr"
// (the tail of kicad-cli's standard error) in the detail; the verb words the
// advice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct SchReviewModel;
struct ReviewPin;
struct ReviewWire;
struct CompiledNetlist;
struct SheetTree;

struct NetlistComponent {
  std::string ref, value, footprint, libsource, description, tstamps, sheetpath;
  std::vector<std::pair<std::string, std::string>> fields;      // (name, text)
  std::vector<std::pair<std::string, std::string>> properties;  // (name, value)
};

struct NetlistNode {
  std::string ref, pin, pinfunction, pintype;
};

struct NetlistNet {
  std::string name, code;
  std::vector<NetlistNode> nodes;
};

// One sheet instance of the design: its page, readable path ("/Power/") and
// uuid path without the root's ("/<sheet uuid>/").
struct NetlistSheet {
  std::string number, name, tstamps;
};

struct KicadNetlist {
  std::vector<NetlistSheet> sheets;          // file order
  std::vector<NetlistComponent> components;  // first appearance, unique by ref
  std::vector<NetlistNet> nets;              // file order
};

// The formats kicad-cli 10 exports; any other is refused before it runs.
inline constexpr std::string_view kNetlistFormats[] = {"kicadsexpr", "kicadxml", "cadstar", "orcadpcb2",
                                                       "spice",      "spicemodel", "pads",  "allegro"};
inline constexpr std::chrono::seconds kNetlistTimeLimit{120};

// The schematic's file format version from its first 512 bytes (none when
// the header does not say). Errors: "file_not_found", "not_a_file",
// "read_failed", "wrong_file_type".
Result<std::optional<std::uint64_t>> check_sch_file(const std::filesystem::path& path);

// The text kicad-cli wrote. The export goes to a private temporary file that
// is deleted on every outcome. Errors: "bad_arg" (a format kicad-cli does not
// know), "cli_timeout", "cli_failed".
// For a SPICE format, `complete` (when set) is told the text at most once
// while kicad-cli still runs, as soon as the file looks whole (its last line
// ".end", its size held between two looks a few milliseconds apart), on the
// calling thread: it must return at once. kicad-cli may still change the
// file or fail; only the result is the export.
using EarlyNetlist = std::function<void(std::string_view text)>;
Result<std::string> export_netlist_cli(const std::filesystem::path& kicad_cli, const std::filesystem::path& schematic,
                                       std::string_view format,
                                       std::chrono::milliseconds time_limit = kNetlistTimeLimit,
                                       const EarlyNetlist& complete = {});

// Components and nets of a kicadxml netlist. Error: "parse_failed" "could
// not parse netlist XML: <reason>".
Result<KicadNetlist> parse_kicadxml_netlist(std::string_view xml);

// check_sch_file, export_netlist_cli ("kicadxml") and parse_kicadxml_netlist.
Result<KicadNetlist> netlist_from_schematic(const std::filesystem::path& kicad_cli,
                                            const std::filesystem::path& schematic,
                                            std::chrono::milliseconds time_limit = kNetlistTimeLimit);

// netlist_from_schematic, or the netlist of an earlier export while nothing
// it read has changed: the sheets, the project, the symbol libraries and
// kicad-cli, by the ERC's rule (sheet_inputs_digest).
Result<KicadNetlist> kept_netlist_from_schematic(const std::filesystem::path& kicad_cli,
                                                 const std::filesystem::path& schematic,
                                                 std::chrono::milliseconds time_limit = kNetlistTimeLimit);

// ({"components": [...]}, {"nets": {...}}): parts with typed pins, and net
// name (leading "/" dropped; KiCad's one-node "unconnected-(...)" nets left
// out) to "REF.PIN" nodes.
std::pair<nlohmann::json, nlohmann::json> netlist_standard_json(const KicadNetlist& netlist);
// KiCad's pin type as the engine's electrical kind ("power", "io", ...).
std::string_view electrical_kind(std::string_view pintype);

const NetlistComponent* find_netlist_component(const std::vector<NetlistComponent>& components,
                                               std::string_view ref);

// ---- net queries; each steps from `cursor` (start at 0) ----

// (net name, ref, pin, pinfunction, pintype) of the next net with one node.
std::optional<std::tuple<std::string, std::string, std::string, std::string, std::string>> next_single_node_net(
    const std::vector<NetlistNet>& nets, std::size_t& cursor);
// (ref, pin, pinfunction) of the next node of another reference.
std::optional<std::tuple<std::string, std::string, std::string>> next_node_of_other_reference(
    const std::vector<NetlistNode>& nodes, std::string_view ref, std::size_t& cursor);
// (net name, node count) of the next net with a power pin.
std::optional<std::pair<std::string, std::size_t>> next_power_net(const std::vector<NetlistNet>& nets,
                                                                  std::size_t& cursor);

// ---- sheet geometry beside the netlist ----

// [x, y], each rounded to 4 decimals.
nlohmann::json json_point_rounded(double x, double y);
// {ref, number, at} of the next visible pin that is not a power symbol's net pin.
std::optional<nlohmann::json> next_pin_position_json(const std::vector<ReviewPin>& pins, std::size_t& cursor);
// [{a: [x, y], b: [x, y]}, ...] of wire or bus segments.
nlohmann::json segment_pairs_json(const std::vector<ReviewWire>& segments);

// ---- the design review on KiCad's netlist ----

// The netlist in the compiled netlist's shape: components in KiCad's order
// with their pins (ordered by pin number), nets by name, power nets (the
// nets KiCad names by a global name: no "/" path, not Net-(...) or
// unconnected-(...)) and one symbol unit per placed symbol KiCad lists in a
// component's tstamps. KiCad's XML does not say which unit a placed symbol
// is: with the design's loaded tree each takes its own (unit ...), so two
// symbols sharing one reference show up as a duplicate; without it they
// count as units 1, 2, ... of one part. `source` is "kicad-cli".
CompiledNetlist compiled_netlist_from_kicad(const KicadNetlist& netlist, const SheetTree* tree = nullptr);

// ---- the netlist a board is compared with ----

// Where the netlist comes from: a KiCad XML netlist file, else the schematic
// (schematicPath, else projectPath's .kicad_sch, else the board's), exported
// by kicad-cli. Paths are taken trimmed; blank ones count as absent.
struct NetlistSourceArgs {
  std::optional<std::string> netlistPath, schematicPath, projectPath;
};
struct NetlistSource {
  KicadNetlist netlist;
  std::string source;  // the netlist file or the schematic read, forward slashes
};
// Errors (each with its reason): "netlist_unreadable", "netlist_unparsable",
// "schematic_not_found", "not_installed" (no kicad-cli; the verb adds the
// ways to work without KiCad), and netlist_from_schematic's. The schematic's
// netlist is kept_netlist_from_schematic's.
Result<NetlistSource> load_netlist_source(const NetlistSourceArgs& args, const std::filesystem::path& board);

}  // namespace kcore
