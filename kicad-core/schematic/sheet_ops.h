#pragma once
// Typed edits of one sheet held in memory: each op takes a request its
// caller read already and answers a record of what it changed, or an error
// with the step that refused it (`SheetOpContext::fault`), so the caller can
// word its own advice. Nothing here reads a caller's arguments or words a
// reply.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/library_edits.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_connect.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/wiring.h"

namespace kcore {

struct KicadPaths;
struct SchematicSheet;

// The step of an op that refused.
enum class SheetOpFault {
  None,
  Edit,          // writing into the tree
  Pin,           // a pin address that names no pin
  Library,       // the library definition of a part to place
  SamePoint,     // two pins that share their point already
  BusUnknown,    // no bus segment with the uuid given
  BusUnnamed,    // several bus segments and none named
  BusDiagonal,   // a bus segment neither horizontal nor vertical
  BusHop,        // a pin's hop onto the bus (bus_hop's codes)
  BusMembers,    // no member names, or not one a pin
  BusEntry,      // an entry lean that is no direction
};

struct SheetOpContext {
  SchematicSheet* sheet = nullptr;
  std::filesystem::path path;  // the sheet's file, as the caller gave it
  const KicadPaths* kicadPaths = nullptr;
  SheetOpFault fault = SheetOpFault::None;  // set when an op refuses
};

// The library definition a placement of `lib_id` needs: none when the sheet
// embeds it already; else from `library_file` or the sym-lib-tables.
Result<std::optional<LibrarySymbol>> placement_definition(SheetOpContext& ctx, const std::string& lib_id,
                                                          const std::optional<std::string>& library_file);

// ---- pairs of pins ----

struct ConnectPinsRequest {
  std::vector<std::pair<std::string, std::string>> pairs;  // pin addresses, "U1.3"
  FirstAxis first = FirstAxis::ByTravel;
  std::vector<SchPoint> via;
};
struct PinRoute {
  SymbolPin from, to;
  std::vector<SchPoint> points;
  std::vector<std::string> wires;
  std::vector<AddedJunction> junctions;
  bool alreadyConnected = false;  // wired anyway: the caller may want the visible wire
};
struct ConnectPinsRecord {
  std::vector<PinRoute> routes;
  std::vector<AddedJunction> junctions;  // of every route
};
// L-shaped wires between each pair, through `via`. Faults: Pin, SamePoint
// ("same_point"), Edit.
Result<ConnectPinsRecord> connect_pins(SheetOpContext& ctx, const ConnectPinsRequest& request);

// ---- stubs to a net ----

enum class StubEnd { Label, Power, Bare };
struct ConnectToNetRequest {
  std::vector<std::string> pins;
  std::string net;
  StubEnd end = StubEnd::Label;
  LabelKind labelKind = LabelKind::Local;
  double length = 2.54;
  std::optional<std::string> shape;
  std::optional<std::string> libraryPath;
};
struct NetStub {
  SymbolPin pin;
  SchPoint end;
  std::string wire, label;  // label: the label's or power symbol's uuid, empty for a bare stub
  std::optional<std::string> powerReference;
  bool alreadyWired = false;
  std::vector<AddedJunction> junctions;
};
struct ConnectToNetRecord {
  std::vector<NetStub> stubs;
  std::string powerLibId;  // the lib id the power symbols are placed under; empty for labels and stubs
};
// A stub out of each pin ending in a label, a power symbol or nothing.
// Faults: Library, Pin, Edit ("edit_failed" for a label or symbol).
Result<ConnectToNetRecord> connect_to_net(SheetOpContext& ctx, const ConnectToNetRequest& request);

// ---- fan-out onto a bus ----

// The members and the lean are judged after the bus is found, so a bus the
// sheet lacks is named before a member list that does not fit.
struct ConnectToBusRequest {
  std::vector<std::string> pins;
  std::vector<std::string> members;  // one net name a pin, in order; empty: from prefix
  std::optional<std::string> bus;    // the segment's uuid; none: the sheet's only one
  std::optional<std::string> entry;  // up, down, left or right, as given; none: by the bus
  std::optional<std::string> busLabel;
  std::optional<std::string> prefix;  // member i is the trimmed prefix and start + i
  std::uint64_t start = 0;
};
struct BusTap {
  SymbolPin pin;
  std::string member, wire, entry, label;
  SchPoint entryFrom, entryTo;
  std::vector<AddedJunction> junctions;
};
struct ConnectToBusRecord {
  std::string bus;
  std::vector<BusTap> taps;
  std::optional<std::string> busLabel;
};
// Each pin wired to a bus entry with its member's label. Faults: BusUnknown
// ("not_found"), BusUnnamed ("missing_arg"), BusDiagonal ("bad_bus"), Pin,
// BusHop, Edit.
Result<ConnectToBusRecord> connect_to_bus(SheetOpContext& ctx, const ConnectToBusRequest& request);

// ---- annotation ----

struct AnnotateRequest {
  bool yOrder = false;
};
// Fault: Edit.
Result<AnnotationPlan> annotate_references(SheetOpContext& ctx, const AnnotateRequest& request);

// ---- placing parts and labels ----

struct PlacePartRequest {
  PlaceRequest place;
  std::optional<std::string> libraryPath;  // a .kicad_sym to read the definition from
};
struct PlacedPart {
  PlacedSymbolInfo info;
  std::optional<std::string> libraryPath;  // the file the definition came from; none: the sheet had it
};
// Faults: Library, Edit ("edit_failed").
Result<PlacedPart> place_part(SheetOpContext& ctx, const PlacePartRequest& request);

struct LabelRequest {
  std::string text;
  SchPoint at;
  double rotation = 0;
  bool power = false;  // a power symbol named `text` instead of a label
  LabelKind kind = LabelKind::Local;
  std::optional<std::string> shape;
  std::optional<std::string> reference;  // a power symbol's; none: the next free one
  std::optional<std::string> libraryPath;
};
struct LabelPlaced {
  std::string uuid;
  std::string reference;             // a power symbol's
  std::string libId;                 // a power symbol's
  std::optional<PlacedPart> power;  // set for a power symbol
  std::vector<WireSplit> splits;     // wires split under its pins
};
// Faults: Library, Edit ("edit_failed").
Result<LabelPlaced> place_label(SheetOpContext& ctx, const LabelRequest& request);

// ---- wires and buses ----

struct WireRequest {
  std::vector<SchPoint> points;
  bool junctions = true;  // false: plain segments, no junctions and no joining
};
// Fault: Edit ("edit_failed" for plain segments).
Result<AddedWires> draw_wire(SheetOpContext& ctx, const WireRequest& request);

struct BusRequest {
  std::vector<SchPoint> points;
  std::optional<std::string> label;  // at the first point
};
struct BusRecord {
  std::vector<std::string> uuids;
  std::optional<std::string> label;
};
// Fault: Edit.
Result<BusRecord> draw_bus(SheetOpContext& ctx, const BusRequest& request);

struct BusEntryRequest {
  SchPoint at, size;
};
struct BusEntryRecord {
  std::string uuid;
  SchPoint end;
  bool onBus = false;
};
// Fault: Edit.
Result<BusEntryRecord> place_bus_entry(SheetOpContext& ctx, const BusEntryRequest& request);

struct SplitWireRequest {
  SchPoint at;
  std::optional<std::string> uuid;
  bool junction = true;
};
// Fault: Edit.
Result<WireSplit> split_wire_at(SheetOpContext& ctx, const SplitWireRequest& request);
// Fault: Edit.
Result<WiresDeleted> delete_wire_segments(SheetOpContext& ctx, const WireDeleteRequest& request);

// ---- junctions and no-connect flags ----

// Targets in order: for junctions `points` then `at`; for flags the pins,
// then `at`, then `points`.
struct PointTargets {
  std::vector<std::string> pins;  // addresses, "U1.12" or "U1.PA10"
  std::vector<SchPoint> points;
  std::optional<SchPoint> at;
  bool remove = false;
  std::vector<std::string> uuids;  // to remove
};
struct JunctionRequest {
  PointTargets targets;
};
struct JunctionRecord {
  bool removed = false;
  std::vector<std::string> removedUuids;
  JunctionsAdded added;
};
// Fault: Edit.
Result<JunctionRecord> place_junctions(SheetOpContext& ctx, const JunctionRequest& request);

struct NoConnectRequest {
  PointTargets targets;
};
struct NoConnectRecord {
  bool removed = false;
  std::vector<std::string> removedUuids;
  FlagsAdded added;
  std::size_t targets = 0;
};
// Faults: Pin, Edit.
Result<NoConnectRecord> place_no_connects(SheetOpContext& ctx, const NoConnectRequest& request);

// ---- symbols ----

// Faults: Edit ("not_found" for a reference not on the sheet).
Result<SymbolMove> move_part(SheetOpContext& ctx, const SymbolMoveRequest& request);

struct RotateRequest {
  std::string reference;
  double angle = 0;  // absolute
};
// Fault: Edit.
Result<SymbolRotation> rotate_part(SheetOpContext& ctx, const RotateRequest& request);

struct RegionMoved {
  std::map<std::string, std::vector<std::string>> groups;  // busEntries, buses, ... to uuids
};
// Fault: Edit.
Result<RegionMoved> move_items_in_box(SheetOpContext& ctx, const RegionMoveRequest& request);

struct LabelsEdited {
  std::vector<std::string> uuids;
};
// Fault: Edit.
Result<LabelsEdited> edit_label_items(SheetOpContext& ctx, const LabelEditRequest& request);

struct TextAdded {
  std::string uuid;
};
// Fault: Edit.
Result<TextAdded> place_text(SheetOpContext& ctx, const TextRequest& request);

enum class DeleteBy { Uuid, Reference, Label };
struct DeleteRequest {
  DeleteBy by = DeleteBy::Uuid;
  std::string key;              // the uuid, reference or label text
  std::optional<SchPoint> at;   // labels: only the one there
};
struct DeleteRecord {
  std::string kind;  // of the item deleted by uuid
  std::vector<std::string> uuids;
};
// Fault: Edit.
Result<DeleteRecord> delete_sheet_items(SheetOpContext& ctx, const DeleteRequest& request);

struct SetPropertyRequest {
  std::string reference, name, value;
};
// Fault: Edit.
Result<PropertyChange> set_part_property(SheetOpContext& ctx, const SetPropertyRequest& request);

// ---- symbols and their libraries ----

struct ReplaceRequest {
  std::string reference, libId;
  std::optional<std::string> libraryPath;
  bool force = false, joinMoved = false;
};
struct ReplaceRecord {
  SymbolReplacement done;
  std::optional<std::string> libraryPath;  // the file the definition came from
};
// Faults: Library, Edit.
Result<ReplaceRecord> replace_part(SheetOpContext& ctx, const ReplaceRequest& request);

struct UpdateFromLibraryRequest {
  std::vector<std::string> libIds;  // none: every embedded one
  bool force = false;
  std::optional<std::string> libraryPath;
};
// Fault: Edit.
Result<LibraryUpdate> update_parts_from_library(SheetOpContext& ctx, const UpdateFromLibraryRequest& request);

struct ResetFieldsRequest {
  std::vector<std::string> references;
  bool all = false;  // every part of the sheet, when no reference is named
  std::vector<std::string> fields;
};
struct FieldsResetRecord {
  std::vector<FieldsReset> symbols;
};
// Fault: Edit ("missing_arg" when no part is named or on the sheet).
Result<FieldsResetRecord> reset_part_fields(SheetOpContext& ctx, const ResetFieldsRequest& request);

// ---- any op, and a run of them on a sheet on disk ----

using SheetOpRequest =
    std::variant<ConnectPinsRequest, ConnectToNetRequest, ConnectToBusRequest, AnnotateRequest, PlacePartRequest,
                 LabelRequest, WireRequest, BusRequest, BusEntryRequest, SplitWireRequest, WireDeleteRequest,
                 JunctionRequest, NoConnectRequest, SymbolMoveRequest, RotateRequest, RegionMoveRequest,
                 LabelEditRequest, TextRequest, DeleteRequest, SetPropertyRequest, ReplaceRequest,
                 UpdateFromLibraryRequest, ResetFieldsRequest>;
// The record of the request of the same index.
using SheetOpRecord =
    std::variant<ConnectPinsRecord, ConnectToNetRecord, ConnectToBusRecord, AnnotationPlan, PlacedPart, LabelPlaced,
                 AddedWires, BusRecord, BusEntryRecord, WireSplit, WiresDeleted, JunctionRecord, NoConnectRecord,
                 SymbolMove, SymbolRotation, RegionMoved, LabelsEdited, TextAdded, DeleteRecord, PropertyChange,
                 ReplaceRecord, LibraryUpdate, FieldsResetRecord>;

Result<SheetOpRecord> apply_sheet_op(SheetOpContext& ctx, const SheetOpRequest& request);

// The ops in order on the sheet in memory, then the edit road of
// run_sheet_edit (checks, ERC, the write with its ".bak"): all or nothing.
struct SheetOpsRun {
  SheetEditRun run;
  std::vector<SheetOpRecord> records;  // one an op
};
struct SheetOpRefusal {
  std::size_t index = 0;  // of the op that refused
  SheetOpFault fault = SheetOpFault::None;
};
struct SheetOpsOutcome {
  Result<SheetOpsRun> done;
  std::optional<SheetOpRefusal> refused;  // with the op's own error in `done`
};
SheetOpsOutcome run_sheet_ops(const std::filesystem::path& path, bool dry_run, const KicadPaths& paths,
                              std::span<const SheetOpRequest> ops,
                              const std::optional<std::string>& expected_revision = std::nullopt);

}  // namespace kcore
