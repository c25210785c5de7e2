#pragma once
// The edits the schematic verbs make to one sheet held in memory: deleting,
// fields, moving and rotating placed symbols, junctions, no-connect flags,
// splitting and deleting wires, moving a region, editing labels and adding
// free text. Each takes typed inputs, changes the tree and reports what it
// did; a failure may leave the tree half changed, so callers throw the tree
// away (nothing is written).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

struct KicadPaths;

// ---- library symbols ----

struct LibrarySymbol {
  std::string libraryPath;  // forward slashes
  std::string name;
  SexprNode definition;  // flattened
};
// Errors ("symbol_not_found"): "cannot read library <P>: <reason>",
// "<P>: <parse error>", "symbol <N> not found in the library (<count> symbols)".
Result<LibrarySymbol> read_library_symbol(const std::filesystem::path& library, std::string_view name);
// "Library:Symbol" through the sheet folder's sym-lib-table, then the global
// one; with `library_file`, read from that file alone. Errors are
// "symbol_not_found" with the reason.
Result<LibrarySymbol> resolve_library_symbol(std::string_view lib_id, const KicadPaths& paths,
                                             const std::optional<std::filesystem::path>& sheet_dir,
                                             const std::optional<std::string>& library_file);

// ---- deleting and fields ----

struct DeletedItem {
  std::string kind;  // the head keyword, "item" without one
};
Result<DeletedItem> delete_item_by_uuid(SexprNode& root, std::string_view uuid);
// Every unit; uuids in file order. "not_found" when none.
Result<std::vector<std::string>> delete_symbol_units(SexprNode& root, std::string_view reference);
Result<std::vector<std::string>> delete_labels(SexprNode& root, std::string_view text,
                                               const std::optional<SchPoint>& at);

struct PropertyChange {
  std::string uuid, reference;  // reference: the new one for a rename
  std::optional<std::string> previous;
  bool added = false;
  // A rename: the sheet-instance paths renamed, and the part's other
  // instances as (path, reference), which keep theirs.
  std::vector<std::string> instancePaths;
  std::vector<std::pair<std::string, std::string>> otherInstances;
  // Any other field: the designators the same symbol carries in the other
  // uses of its sheet, which show the new value too (KiCad keeps one set of
  // fields for every use).
  std::vector<std::string> sharedWith;
};
// Sets the (property "<name>" ...) of one placed symbol; a missing one is
// added hidden at the symbol's anchor, after its last property (else before
// its first pin or instances). Answers the value it replaced, none when added.
std::optional<std::string> set_symbol_field(SexprNode& symbol, std::string_view name, std::string_view value);
// `reference` names a part by its instance records at the paths of `scope`,
// the sheet's uses in its hierarchy (all records when none are given; its
// Reference field when it has no record there), so on a sheet used twice it
// names one use. A rename ("Reference") renames every unit of the part in
// the instance records that carry the old reference, and the field when it
// carried it too, and refuses a reference already used in scope (the part's
// other use included). Errors are "edit_failed".
Result<PropertyChange> set_symbol_property(SexprNode& root, std::string_view reference, std::string_view name,
                                           std::string_view value, const std::optional<InstanceScope>& scope = std::nullopt);

// ---- moving and rotating symbols ----

struct SymbolMoveRequest {
  std::string reference;
  std::optional<std::uint32_t> unit;  // the unit whose anchor `to` names
  std::optional<SchPoint> to;         // else `by`
  SchPoint by;
  bool stretch = false;
  // Why no delta could be read from the arguments: named only once the
  // reference and the unit are found.
  std::optional<CoreError> deltaRefusal;
};
struct SymbolMove {
  SchPoint from, to, delta;
  std::vector<std::string> units, wiresMoved, wiresAdded, itemsMoved;
  std::vector<AddedJunction> junctionsAdded;
};
Result<SymbolMove> move_symbol(SexprNode& root, const SymbolMoveRequest& request);

struct DetachedPin {
  std::string pin;  // Ref.Number
  SchPoint was;
};
struct SymbolRotation {
  double from = 0, rotation = 0;
  std::vector<std::string> units;
  std::vector<DetachedPin> detached;
};
// `angle` is absolute. Errors: "bad_arg" (not a quarter turn), "not_found".
Result<SymbolRotation> rotate_symbol(SexprNode& root, std::string_view reference, double angle);

// ---- junctions and no-connect flags ----

struct JunctionsAdded {
  std::vector<AddedJunction> added;
  std::vector<SchPoint> skipped, notNeeded;
};
// "already_there" when every point has one.
Result<JunctionsAdded> add_junctions(SexprNode& root, const std::vector<SchPoint>& points);
// By uuid, then by point; "not_found", "wrong_kind", "missing_arg".
Result<std::vector<std::string>> remove_point_items(SexprNode& root, std::string_view kind,
                                                    const std::vector<std::string>& uuids,
                                                    const std::vector<SchPoint>& points,
                                                    const std::vector<std::optional<std::string>>& point_labels);

struct FlagTarget {
  std::optional<std::string> pin;  // as the caller wrote it
  SchPoint at;
};
struct FlagAdded {
  std::string uuid;
  std::optional<std::string> pin;
  SchPoint at;
};
struct FlagsAdded {
  std::vector<FlagAdded> added;
  std::vector<FlagTarget> skipped;
};
// "already_flagged" when every target has one.
Result<FlagsAdded> add_no_connects(SexprNode& root, const std::vector<FlagTarget>& targets);

// ---- wires ----

struct WireSplit {
  std::string oldUuid, newUuid;
  std::optional<std::string> junction;
};
// "not_on_wire", "ambiguous".
Result<WireSplit> split_wire(SexprNode& root, SchPoint at, const std::optional<std::string>& uuid, bool junction);
// KiCad joins a pin to a wire only at the wire's ends: every wire whose
// middle holds a pin of the symbol with this uuid is split at the pin, with a
// junction there, as KiCad's editor does when a placed pin lands on a wire.
// The splits made, in pin order; none when no pin lands on a wire's middle.
Result<std::vector<WireSplit>> split_wires_under_pins(SexprNode& root, std::string_view symbol_uuid);

struct WireDeleteRequest {
  std::vector<std::string> uuids;
  std::optional<SchPoint> from, to, at;
};
struct WiresDeleted {
  std::vector<SegmentItem> deleted;
  std::vector<std::string> junctionsPruned;
};
Result<WiresDeleted> delete_wires(SexprNode& root, const WireDeleteRequest& request);

struct RegionMoveRequest {
  SchPoint corner1, corner2, delta;
  bool wires = true, labels = true, junctions = true;
};
// Group name (busEntries, buses, ...) to the uuids moved; "nothing_in_box".
Result<std::map<std::string, std::vector<std::string>>> move_region(SexprNode& root, const RegionMoveRequest& request);

// Whether a point lies on any item of that kind (ends included).
bool point_on_any(const SexprNode& root, std::string_view kind, SchPoint p);

// ---- labels and text ----

struct LabelEditRequest {
  std::optional<std::string> uuid, text;
  std::optional<SchPoint> at;
  std::optional<double> rotation;
  std::optional<SchPoint> to, by;
  std::optional<std::string> rename;
  // Why `to` or the delta could not be read: named once the labels are found.
  std::optional<CoreError> changeRefusal;
};
// The uuids edited. Errors: "not_found", "ambiguous", "missing_arg", "bad_arg".
Result<std::vector<std::string>> edit_labels(SexprNode& root, const LabelEditRequest& request);

struct TextRequest {
  std::string text;
  SchPoint at;
  double size = 1.27, rotation = 0;
  std::vector<std::string> justify;
  bool bold = false, italic = false;
};
// The new item's uuid. Errors: "bad_arg".
Result<std::string> add_text(SexprNode& root, const TextRequest& request);

}  // namespace kcore
