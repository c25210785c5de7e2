#pragma once
// A board against its schematic's netlist: the comparison (what differs,
// footprint by reference) and the update that brings the board text in line
// the way KiCad's Update PCB from Schematic does, splice by splice, so that
// everything it does not touch stays byte for byte as it was.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

struct Pcb;
struct PcbFootprint;
struct KicadNetlist;
struct NetlistComponent;
struct NetlistNet;
class FootprintLibraryLookup;

// The symbol path KiCad keeps in a footprint's (path ...): the sheet's uuid
// path and the symbol's uuid; none when the symbol has no uuid.
std::optional<std::string> expected_symbol_path(const NetlistComponent& component);

// The footprint's symbol path already names the symbol: the expected path,
// or that of another unit of it (KiCad links a split part to any of its
// placed units and its parity check takes each).
bool links_to_symbol(const NetlistComponent& component, const std::optional<std::string>& path);

// The schematic keeps the symbol off the board (its "Exclude from board",
// on_board no): KiCad's update and its parity check skip it.
bool kept_off_board(const NetlistComponent& component);

// (reference, pin) -> the net the netlist gives that pin; a pin listed in two
// nets takes the later one.
class ExpectedPadNets {
 public:
  explicit ExpectedPadNets(const std::vector<NetlistNet>& nets);
  std::optional<std::string_view> find(std::string_view reference, std::string_view pin) const;

 private:
  std::unordered_map<std::string, std::string> nets_;
};

// The footprint carries KiCad's "Not in schematic" attribute (board_only).
bool is_board_only_footprint(const PcbFootprint& footprint);

// Net names with KiCad's escape words ({slash}, {colon}, ...) decoded.
std::string decode_net_escapes(std::string_view name);

// A field of the symbol that the footprint lacks or holds with other text.
struct SymbolFieldChange {
  std::string name;
  std::optional<std::string> from;  // the footprint's text; none when it has no such field
  std::string to;                   // the symbol's
};

// The symbol's fields the footprint does not carry as they stand, in the
// symbol's order: what KiCad's Update PCB writes onto a footprint and its
// parity check compares (footprint_symbol_field_mismatch). Every field but
// Reference, Value, Footprint and the component class; the footprint's
// Datasheet and Description are fields of every footprint, empty when not
// written, and an older board's Sheetfile, Sheetname and ki_ properties are
// none.
std::vector<SymbolFieldChange> symbol_field_changes(const NetlistComponent& component, const PcbFootprint& footprint);
// The changes as [{name, from (null when missing), to}].
nlohmann::json symbol_field_changes_json(const std::vector<SymbolFieldChange>& changes);

// The comparison record: inSync, changeCount, missingFootprints,
// extraFootprints, boardOnlyFootprints, changedValues, changedFootprints,
// changedFields ({ref, fields [{name, from, to}]}, one per footprint, as
// KiCad's parity check counts them), padNetChanges, relinks, duplicateFootprints (schematic references that two
// or more board footprints carry), componentsWithoutFootprint, excludedFromBoard
// (symbols kept off the board: never missing, and their footprints count as
// extra, as KiCad counts them), counts.
nlohmann::json compare_schematic_to_board(const Pcb& pcb, const KicadNetlist& netlist);

// Net name -> net number, from the board's numbered net declarations (the
// later of two declarations of one name wins); the update adds the nets it
// declares.
using BoardNetTable = std::unordered_map<std::string, long long>;

// The pads of that number in one footprint's text get the net (none removes
// it): "(net "N")" on a board by name, else "(net <code> "N")" from the table.
std::string set_pad_nets_text(std::string_view footprint, std::string_view pad_number,
                              const std::optional<std::string>& net, bool nets_by_name,
                              const BoardNetTable* net_table);

// ---- edits of one footprint's text ----

// The lists nested directly in the outermost list of text[start, end), as
// offsets into the whole text.
std::vector<std::pair<std::size_t, std::size_t>> child_list_spans(std::string_view text, std::size_t start,
                                                                  std::size_t end);

// The first (property "Name" old) of that name gets the text; else the first
// (fp_text reference|value old) of that kind; else a new property goes before
// the first graphic or pad (on F.SilkS for the Reference, else F.Fab).
std::string set_footprint_field_text(std::string_view text, std::string_view name, std::string_view field_text);

// A library footprint placed on a board.
struct FootprintInstance {
  std::string libraryText;  // the .kicad_mod file
  std::string libId;
  std::string reference, value;
  double x = 0, y = 0, rotation = 0;
  std::string layer = "F.Cu";
  std::string uuid;
  std::optional<std::string> path;  // the symbol's
  // The net a pad number takes; none removes a pad's net.
  std::function<std::optional<std::string>(std::string_view)> padNet;
  bool netsByName = false;
  const BoardNetTable* netTable = nullptr;
};

// The footprint's board text, beginning with a tab: the library's children
// (less its version, generator, uuid, position, path, sheet and edit
// stamp) one per line, its uuid, place and path after its layer, every
// other uuid new, its reference and value set, its pads, fields and texts
// turned with it, and its pads' nets. Errors, in that order:
// "library_unreadable" ("{id}: not a .kicad_mod footprint"),
// "back_side_not_supported", "library_unparsable" ("{id}: {reader's
// message}"), "reference_not_set".
Result<std::string> footprint_instance_text(const FootprintInstance& instance);

struct SchematicUpdateOptions {
  bool deleteExtra = false;       // delete, rather than mark, footprints no symbol asks for
  bool updateFootprints = true;   // replace footprints whose library id changed
};

struct SchematicUpdate {
  std::string text;
  // valuesUpdated, fieldsUpdated, padNetsAssigned, footprintsAdded,
  // footprintsReplaced, extrasMarked, extrasDeleted, relinked, notApplied,
  // netsDeclared.
  nlohmann::json report;
};

// The new board text and what was done. A library footprint that cannot be
// found or used skips that one change (report.notApplied). Errors:
// "duplicate_references" (two footprints share a reference: edits could not
// tell them apart; detail `references`), "board_unparsable" (a numbered-net
// board without a net table), "board_format_too_old" (a KiCad 5 board).
Result<SchematicUpdate> apply_schematic_update(std::string_view board_text, const Pcb& pcb,
                                               const KicadNetlist& netlist, const SchematicUpdateOptions& options,
                                               const FootprintLibraryLookup& libraries);

// The property every footprint that no symbol asks for gets when marked.
inline constexpr std::string_view kNotInSchematicMarker = "Zelk_NotInSchematic";

}  // namespace kcore
