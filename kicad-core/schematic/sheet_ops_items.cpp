// The typed sheet ops that place, draw, move and delete items, and tie parts
// to their libraries.
#include "kicad-core/schematic/sheet_ops.h"

#include <algorithm>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"

namespace kcore {

namespace {

CoreError item_op_refused(SheetOpContext& ctx, SheetOpFault fault, CoreError error) {
  ctx.fault = fault;
  return error;
}

// The model's own error, as the edit's failure.
CoreError item_op_failed(SheetOpContext& ctx, CoreError error) {
  return item_op_refused(ctx, SheetOpFault::Edit, std::move(error));
}

// Re-coded: the caller asked for an item, and the model's argument code would
// blame the caller.
CoreError item_edit_failed(SheetOpContext& ctx, const CoreError& error) {
  return item_op_failed(ctx, core_error("edit_failed", error.message));
}

}  // namespace

// ---- placing parts and labels ----

Result<PlacedPart> place_part(SheetOpContext& ctx, const PlacePartRequest& request) {
  Result<std::optional<LibrarySymbol>> def = placement_definition(ctx, request.place.libId, request.libraryPath);
  if (!def) return def.error();
  Result<PlacedSymbolInfo> placed = place_symbol(*ctx.sheet, request.place, *def ? &(*def)->definition : nullptr);
  if (!placed) return item_edit_failed(ctx, placed.error());
  PlacedPart out{std::move(*placed), std::nullopt};
  if (*def) out.libraryPath = (*def)->libraryPath;
  return out;
}

Result<LabelPlaced> place_label(SheetOpContext& ctx, const LabelRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  LabelPlaced out;
  if (request.power) {
    PlacePartRequest part;
    part.place.libId = power_symbol_lib_id(root, request.text, request.libraryPath);
    part.place.reference = request.reference.value_or(next_power_reference(root));
    part.place.x = request.at.x;
    part.place.y = request.at.y;
    part.place.rotation = request.rotation;
    part.place.value = request.text;
    part.libraryPath = request.libraryPath;
    Result<PlacedPart> placed = place_part(ctx, part);
    if (!placed) return placed.error();
    Result<std::vector<WireSplit>> splits = split_wires_under_pins(root, placed->info.uuid);
    if (!splits) return item_edit_failed(ctx, splits.error());
    out.splits = std::move(*splits);
    out.uuid = placed->info.uuid;
    out.reference = part.place.reference;
    out.libId = part.place.libId;
    out.power = std::move(*placed);
    return out;
  }
  Result<std::string> uuid =
      add_label(root, request.text, request.kind, request.at.x, request.at.y, request.rotation, request.shape);
  if (!uuid) return item_edit_failed(ctx, uuid.error());
  out.uuid = std::move(*uuid);
  return out;
}

// ---- wires and buses ----

Result<AddedWires> draw_wire(SheetOpContext& ctx, const WireRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  const std::vector<SchPoint>& points = request.points;
  if (request.junctions) {
    Result<AddedWires> added = add_wires(root, points);
    if (!added) return item_op_failed(ctx, added.error());
    return added;
  }
  if (points.size() < 2)
    return item_op_failed(ctx, core_error("edit_failed", "a wire needs at least two points"));
  AddedWires drawn;
  // Only pairs that are exactly equal are skipped here.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const SchPoint a = points[i], b = points[i + 1];
    if (a.x == b.x && a.y == b.y) continue;
    Result<std::vector<std::string>> one = add_segments(root, "wire", {a, b});
    if (!one) return item_edit_failed(ctx, one.error());
    for (std::string& u : *one) drawn.uuids.push_back(std::move(u));
  }
  if (drawn.uuids.empty())
    return item_op_failed(ctx, core_error("edit_failed", "all points are the same; nothing to draw"));
  return drawn;
}

Result<BusRecord> draw_bus(SheetOpContext& ctx, const BusRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  Result<std::vector<std::string>> uuids = add_segments(root, "bus", request.points);
  if (!uuids) return item_op_failed(ctx, uuids.error());
  BusRecord out{std::move(*uuids), std::nullopt};
  if (request.label) {
    const SchPoint first = request.points.front();
    Result<std::string> l = add_label(root, trim_ws(*request.label), LabelKind::Local, first.x, first.y, 0);
    if (!l) return item_op_failed(ctx, l.error());
    out.label = std::move(*l);
  }
  return out;
}

Result<BusEntryRecord> place_bus_entry(SheetOpContext& ctx, const BusEntryRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  Result<std::string> uuid = add_bus_entry(root, request.at.x, request.at.y, request.size.x, request.size.y);
  if (!uuid) return item_op_failed(ctx, uuid.error());
  const auto [ex, ey] = round_point4(request.at.x + request.size.x, request.at.y + request.size.y);
  return BusEntryRecord{std::move(*uuid), {ex, ey}, point_on_any(root, "bus", {ex, ey})};
}

Result<WireSplit> split_wire_at(SheetOpContext& ctx, const SplitWireRequest& request) {
  Result<WireSplit> split = split_wire(ctx.sheet->doc.root, request.at, request.uuid, request.junction);
  if (!split) return item_op_failed(ctx, split.error());
  return split;
}

Result<WiresDeleted> delete_wire_segments(SheetOpContext& ctx, const WireDeleteRequest& request) {
  Result<WiresDeleted> gone = delete_wires(ctx.sheet->doc.root, request);
  if (!gone) return item_op_failed(ctx, gone.error());
  return gone;
}

// ---- junctions and no-connect flags ----

Result<JunctionRecord> place_junctions(SheetOpContext& ctx, const JunctionRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  const PointTargets& t = request.targets;
  std::vector<SchPoint> points = t.points;
  if (t.at) points.push_back(*t.at);
  JunctionRecord out;
  if (t.remove) {
    const std::vector<std::optional<std::string>> labels(points.size());
    Result<std::vector<std::string>> removed = remove_point_items(root, "junction", t.uuids, points, labels);
    if (!removed) return item_op_failed(ctx, removed.error());
    out.removed = true;
    out.removedUuids = std::move(*removed);
    return out;
  }
  Result<JunctionsAdded> added = add_junctions(root, points);
  if (!added) return item_op_failed(ctx, added.error());
  out.added = std::move(*added);
  return out;
}

Result<NoConnectRecord> place_no_connects(SheetOpContext& ctx, const NoConnectRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  const PointTargets& t = request.targets;
  std::vector<FlagTarget> flags;
  for (const std::string& pin : t.pins) {
    Result<SymbolPin> p = find_symbol_pin(root, pin);
    if (!p) return item_op_refused(ctx, SheetOpFault::Pin, p.error());
    flags.push_back({pin, {p->x, p->y}});
  }
  if (t.at) flags.push_back({std::nullopt, *t.at});
  for (SchPoint p : t.points) flags.push_back({std::nullopt, p});
  NoConnectRecord out;
  out.targets = flags.size();
  if (t.remove) {
    std::vector<SchPoint> points;
    std::vector<std::optional<std::string>> labels;
    for (const FlagTarget& f : flags) {
      points.push_back(f.at);
      labels.push_back(f.pin);
    }
    Result<std::vector<std::string>> removed = remove_point_items(root, "no_connect", t.uuids, points, labels);
    if (!removed) return item_op_failed(ctx, removed.error());
    out.removed = true;
    out.removedUuids = std::move(*removed);
    return out;
  }
  Result<FlagsAdded> added = add_no_connects(root, flags);
  if (!added) return item_op_failed(ctx, added.error());
  out.added = std::move(*added);
  return out;
}

// ---- symbols ----

Result<SymbolMove> move_part(SheetOpContext& ctx, const SymbolMoveRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  if (symbol_indices_by_reference(root, request.reference).empty())
    return item_op_failed(ctx,
                          core_error("not_found", "no symbol with reference " + request.reference + " on this sheet"));
  Result<SymbolMove> moved = move_symbol(root, request);
  if (!moved) return item_op_failed(ctx, moved.error());
  return moved;
}

Result<SymbolRotation> rotate_part(SheetOpContext& ctx, const RotateRequest& request) {
  Result<SymbolRotation> turned = rotate_symbol(ctx.sheet->doc.root, request.reference, request.angle);
  if (!turned) return item_op_failed(ctx, turned.error());
  return turned;
}

Result<RegionMoved> move_items_in_box(SheetOpContext& ctx, const RegionMoveRequest& request) {
  Result<std::map<std::string, std::vector<std::string>>> moved = move_region(ctx.sheet->doc.root, request);
  if (!moved) return item_op_failed(ctx, moved.error());
  return RegionMoved{std::move(*moved)};
}

Result<LabelsEdited> edit_label_items(SheetOpContext& ctx, const LabelEditRequest& request) {
  Result<std::vector<std::string>> edited = edit_labels(ctx.sheet->doc.root, request);
  if (!edited) return item_op_failed(ctx, edited.error());
  return LabelsEdited{std::move(*edited)};
}

Result<TextAdded> place_text(SheetOpContext& ctx, const TextRequest& request) {
  Result<std::string> uuid = add_text(ctx.sheet->doc.root, request);
  if (!uuid) return item_op_failed(ctx, uuid.error());
  return TextAdded{std::move(*uuid)};
}

Result<DeleteRecord> delete_sheet_items(SheetOpContext& ctx, const DeleteRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  DeleteRecord out;
  if (request.by == DeleteBy::Uuid) {
    Result<DeletedItem> gone = delete_item_by_uuid(root, request.key);
    if (!gone) return item_op_failed(ctx, gone.error());
    out.kind = std::move(gone->kind);
    out.uuids.push_back(request.key);
    return out;
  }
  Result<std::vector<std::string>> gone = request.by == DeleteBy::Reference
                                              ? delete_symbol_units(root, request.key)
                                              : delete_labels(root, request.key, request.at);
  if (!gone) return item_op_failed(ctx, gone.error());
  out.kind = request.by == DeleteBy::Reference ? "symbol" : "label";
  out.uuids = std::move(*gone);
  return out;
}

Result<PropertyChange> set_part_property(SheetOpContext& ctx, const SetPropertyRequest& request) {
  // A sheet names its parts by the instance records of its uses in the
  // hierarchy, so on a sheet used twice a reference names one use.
  const std::optional<InstanceScope> uses = sheet_instance_paths(ctx.path, ctx.sheet->doc.root);
  Result<PropertyChange> changed =
      set_symbol_property(ctx.sheet->doc.root, request.reference, request.name, request.value, uses);
  if (!changed) return item_op_failed(ctx, changed.error());
  return changed;
}

// ---- symbols and their libraries ----

Result<ReplaceRecord> replace_part(SheetOpContext& ctx, const ReplaceRequest& request) {
  Result<std::optional<LibrarySymbol>> library = placement_definition(ctx, request.libId, request.libraryPath);
  if (!library) return library.error();
  SymbolReplaceRequest replace;
  replace.reference = request.reference;
  replace.libId = request.libId;
  replace.libraryDefinition = *library ? &(*library)->definition : nullptr;
  replace.force = request.force;
  replace.joinMoved = request.joinMoved;
  Result<SymbolReplacement> done = replace_symbol(ctx.sheet->doc.root, replace);
  if (!done) return item_op_failed(ctx, done.error());
  ReplaceRecord out{std::move(*done), std::nullopt};
  if (*library) out.libraryPath = (*library)->libraryPath;
  return out;
}

Result<LibraryUpdate> update_parts_from_library(SheetOpContext& ctx, const UpdateFromLibraryRequest& request) {
  std::optional<std::filesystem::path> dir;
  if (ctx.path.has_parent_path()) dir = ctx.path.parent_path();
  const LibraryLookup lookup = [&](std::string_view id) -> Result<SexprNode> {
    Result<LibrarySymbol> found = resolve_library_symbol(id, *ctx.kicadPaths, dir, request.libraryPath);
    if (!found) return found.error();
    return std::move(found->definition);
  };
  Result<LibraryUpdate> done = update_from_library(ctx.sheet->doc.root, request.libIds, request.force, lookup);
  if (!done) return item_op_failed(ctx, done.error());
  return done;
}

Result<FieldsResetRecord> reset_part_fields(SheetOpContext& ctx, const ResetFieldsRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  std::vector<std::string> refs = request.references;
  if (refs.empty() && request.all)
    for (const PlacedSymbolRecord& s : collect_symbols(root))
      if (std::find(refs.begin(), refs.end(), s.reference) == refs.end()) refs.push_back(s.reference);
  if (refs.empty()) return item_op_failed(ctx, core_error("missing_arg", "reference is required"));
  Result<std::vector<FieldsReset>> done = reset_fields(root, refs, request.fields);
  if (!done) return item_op_failed(ctx, done.error());
  return FieldsResetRecord{std::move(*done)};
}

}  // namespace kcore
