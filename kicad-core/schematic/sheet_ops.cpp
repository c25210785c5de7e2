#include "kicad-core/schematic/sheet_ops.h"

#include <cmath>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_file.h"

namespace kcore {

namespace {

CoreError op_refused(SheetOpContext& ctx, SheetOpFault fault, CoreError error) {
  ctx.fault = fault;
  return error;
}

// A failure re-coded as the edit's own: the caller asked for a label or a
// part, and the model's argument code would blame the caller.
CoreError op_edit_refused(SheetOpContext& ctx, const CoreError& error) {
  return op_refused(ctx, SheetOpFault::Edit, core_error("edit_failed", error.message));
}

Result<SymbolPin> op_pin_at(SheetOpContext& ctx, std::string_view address) {
  Result<SymbolPin> pin = find_symbol_pin(ctx.sheet->doc.root, address);
  if (!pin) return op_refused(ctx, SheetOpFault::Pin, pin.error());
  return pin;
}

}  // namespace

Result<std::optional<LibrarySymbol>> placement_definition(SheetOpContext& ctx, const std::string& lib_id,
                                                          const std::optional<std::string>& library_file) {
  if (has_lib_symbol(ctx.sheet->doc.root, lib_id)) return std::optional<LibrarySymbol>();
  std::optional<std::filesystem::path> dir;
  if (ctx.path.has_parent_path()) dir = ctx.path.parent_path();
  Result<LibrarySymbol> found = resolve_library_symbol(lib_id, *ctx.kicadPaths, dir, library_file);
  if (!found) return op_refused(ctx, SheetOpFault::Library, found.error());
  return std::optional<LibrarySymbol>(std::move(*found));
}

// ---- pairs of pins ----

Result<ConnectPinsRecord> connect_pins(SheetOpContext& ctx, const ConnectPinsRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  ConnectPinsRecord out;
  for (const auto& [from_text, to_text] : request.pairs) {
    Result<SymbolPin> from = op_pin_at(ctx, from_text);
    if (!from) return from.error();
    Result<SymbolPin> to = op_pin_at(ctx, to_text);
    if (!to) return to.error();
    const SchPoint a{from->x, from->y}, b{to->x, to->y};
    if (std::abs(a.x - b.x) < 0.001 && std::abs(a.y - b.y) < 0.001)
      return op_refused(ctx, SheetOpFault::SamePoint,
                    core_error("same_point",
                               from_text + " and " + to_text + " already share the point " + point_text(a.x, a.y)));
    const bool already = pins_share_net(root, *from, *to);
    std::vector<SchPoint> waypoints{a};
    waypoints.insert(waypoints.end(), request.via.begin(), request.via.end());
    waypoints.push_back(b);
    std::vector<SchPoint> polyline = l_route(waypoints, std::abs(from->dirX) > 0.5, request.first);
    Result<AddedWires> drawn = add_wires(root, polyline);
    if (!drawn) return op_refused(ctx, SheetOpFault::Edit, drawn.error());
    out.junctions.insert(out.junctions.end(), drawn->junctions.begin(), drawn->junctions.end());
    out.routes.push_back({std::move(*from), std::move(*to), std::move(polyline), std::move(drawn->uuids),
                          std::move(drawn->junctions), already});
  }
  return out;
}

// ---- stubs to a net ----

Result<ConnectToNetRecord> connect_to_net(SheetOpContext& ctx, const ConnectToNetRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  const std::string lib_id =
      request.end == StubEnd::Power ? power_symbol_lib_id(root, request.net, request.libraryPath) : std::string();
  std::optional<LibrarySymbol> library;
  if (request.end == StubEnd::Power) {
    Result<std::optional<LibrarySymbol>> def = placement_definition(ctx, lib_id, request.libraryPath);
    if (!def) return def.error();
    library = std::move(*def);
  }
  ConnectToNetRecord out;
  out.powerLibId = lib_id;
  for (const std::string& text : request.pins) {
    Result<SymbolPin> pin = op_pin_at(ctx, text);
    if (!pin) return pin.error();
    NetStub stub;
    stub.alreadyWired = pin_wired(root, *pin);
    const SchPoint p{pin->x, pin->y};
    const auto [ex, ey] = round_point4(p.x + request.length * pin->dirX, p.y + request.length * pin->dirY);
    stub.end = {ex, ey};
    Result<AddedWires> wire = add_wires(root, {p, stub.end});
    if (!wire) return op_refused(ctx, SheetOpFault::Edit, wire.error());
    if (request.end == StubEnd::Label) {
      Result<std::string> l = add_label(root, request.net, request.labelKind, ex, ey,
                                        stub_label_angle(pin->dirX, pin->dirY), request.shape);
      if (!l) return op_edit_refused(ctx, l.error());
      stub.label = *l;
    } else if (request.end == StubEnd::Power) {
      const SexprNode* embedded = find_lib_symbol(root, lib_id);
      const SexprNode* definition = embedded ? embedded : &library->definition;
      PlaceRequest place;
      place.libId = lib_id;
      place.reference = next_power_reference(root);
      place.x = ex;
      place.y = ey;
      place.rotation = power_symbol_angle(*definition, lib_id_item_name(lib_id), pin->dirX, pin->dirY);
      place.value = request.net;
      Result<PlacedSymbolInfo> placed = place_symbol(*ctx.sheet, place, embedded ? nullptr : &library->definition);
      if (!placed) return op_edit_refused(ctx, placed.error());
      stub.label = placed->uuid;
      stub.powerReference = place.reference;
    }
    if (!wire->uuids.empty()) stub.wire = wire->uuids.front();
    stub.junctions = std::move(wire->junctions);
    stub.pin = std::move(*pin);
    out.stubs.push_back(std::move(stub));
  }
  return out;
}

// ---- fan-out onto a bus ----

Result<ConnectToBusRecord> connect_to_bus(SheetOpContext& ctx, const ConnectToBusRequest& request) {
  SexprNode& root = ctx.sheet->doc.root;
  const std::vector<SegmentItem> buses = collect_items_by_kind(root, "bus");
  const SegmentItem* bus = nullptr;
  if (request.bus) {
    const std::string wanted = trim_ws(*request.bus);
    for (const SegmentItem& b : buses)
      if (b.uuid == wanted) {
        bus = &b;
        break;
      }
    if (bus == nullptr)
      return op_refused(ctx, SheetOpFault::BusUnknown, core_error("not_found", "no bus segment " + *request.bus));
  } else if (buses.size() == 1) {
    bus = &buses.front();
  } else {
    return op_refused(ctx, SheetOpFault::BusUnnamed,
                  core_error("missing_arg",
                             "bus is required (" + std::to_string(buses.size()) + " bus segments on the sheet)"));
  }
  const bool vertical = bus_vertical(*bus);
  if (!vertical && !bus_horizontal(*bus))
    return op_refused(ctx, SheetOpFault::BusDiagonal, core_error("bad_bus", "the bus segment is diagonal"));
  std::vector<std::string> members = request.members;
  if (members.empty()) {
    if (!request.prefix)
      return op_refused(ctx, SheetOpFault::BusMembers, core_error("missing_arg", "members or prefix is required"));
    for (std::size_t i = 0; i < request.pins.size(); ++i)
      members.push_back(trim_ws(*request.prefix) + std::to_string(request.start + i));
  }
  if (members.size() != request.pins.size())
    return op_refused(ctx, SheetOpFault::BusMembers,
                      core_error("bad_arg", std::to_string(members.size()) + " members for " +
                                                std::to_string(request.pins.size()) + " pins"));
  double lean = vertical ? -2.54 : 2.54;
  if (request.entry) {
    const std::string word = ascii_lower(trim_ws(*request.entry));
    if (word == "up" || word == "left") lean = -2.54;
    else if (word == "down" || word == "right") lean = 2.54;
    else
      return op_refused(ctx, SheetOpFault::BusEntry,
                        core_error("bad_arg", "entry " + word + " is not up, down, left or right"));
  }
  const SegmentItem chosen = *bus;  // the tree grows below
  ConnectToBusRecord out;
  out.bus = chosen.uuid;
  for (std::size_t i = 0; i < request.pins.size(); ++i) {
    Result<SymbolPin> pin = op_pin_at(ctx, request.pins[i]);
    if (!pin) return pin.error();
    const SchPoint p{pin->x, pin->y};
    Result<BusHop> hop = bus_hop(chosen, p, lean, request.pins[i]);
    if (!hop) return op_refused(ctx, SheetOpFault::BusHop, hop.error());
    Result<AddedWires> wire = add_wires(root, {p, hop->wireEnd});
    if (!wire) return op_refused(ctx, SheetOpFault::Edit, wire.error());
    const SchPoint w = hop->wireEnd, t = hop->busPoint;
    Result<std::string> entry = add_bus_entry(root, w.x, w.y, t.x - w.x, t.y - w.y);
    if (!entry) return op_refused(ctx, SheetOpFault::Edit, entry.error());
    Result<std::string> label = add_label(root, members[i], LabelKind::Local, w.x, w.y, hop->labelAngle);
    if (!label) return op_edit_refused(ctx, label.error());
    BusTap tap;
    tap.pin = std::move(*pin);
    tap.member = members[i];
    if (!wire->uuids.empty()) tap.wire = wire->uuids.front();
    tap.entry = std::move(*entry);
    tap.label = std::move(*label);
    tap.entryFrom = w;
    tap.entryTo = t;
    tap.junctions = std::move(wire->junctions);
    out.taps.push_back(std::move(tap));
  }
  if (request.busLabel) {
    Result<std::string> l = add_label(root, trim_ws(*request.busLabel), LabelKind::Local, chosen.start.x,
                                      chosen.start.y, vertical ? 90 : 0);
    if (!l) return op_edit_refused(ctx, l.error());
    out.busLabel = *l;
  }
  return out;
}

// ---- annotation ----

Result<AnnotationPlan> annotate_references(SheetOpContext& ctx, const AnnotateRequest& request) {
  Result<AnnotationPlan> plan = annotate_sheet(ctx.sheet->doc.root, ctx.path, request.yOrder);
  if (!plan) return op_refused(ctx, SheetOpFault::Edit, plan.error());
  return plan;
}

// ---- any op, and a run of them ----

namespace {

// The op of each request type.
auto op_of(SheetOpContext& c, const ConnectPinsRequest& r) { return connect_pins(c, r); }
auto op_of(SheetOpContext& c, const ConnectToNetRequest& r) { return connect_to_net(c, r); }
auto op_of(SheetOpContext& c, const ConnectToBusRequest& r) { return connect_to_bus(c, r); }
auto op_of(SheetOpContext& c, const AnnotateRequest& r) { return annotate_references(c, r); }
auto op_of(SheetOpContext& c, const PlacePartRequest& r) { return place_part(c, r); }
auto op_of(SheetOpContext& c, const LabelRequest& r) { return place_label(c, r); }
auto op_of(SheetOpContext& c, const WireRequest& r) { return draw_wire(c, r); }
auto op_of(SheetOpContext& c, const BusRequest& r) { return draw_bus(c, r); }
auto op_of(SheetOpContext& c, const BusEntryRequest& r) { return place_bus_entry(c, r); }
auto op_of(SheetOpContext& c, const SplitWireRequest& r) { return split_wire_at(c, r); }
auto op_of(SheetOpContext& c, const WireDeleteRequest& r) { return delete_wire_segments(c, r); }
auto op_of(SheetOpContext& c, const JunctionRequest& r) { return place_junctions(c, r); }
auto op_of(SheetOpContext& c, const NoConnectRequest& r) { return place_no_connects(c, r); }
auto op_of(SheetOpContext& c, const SymbolMoveRequest& r) { return move_part(c, r); }
auto op_of(SheetOpContext& c, const RotateRequest& r) { return rotate_part(c, r); }
auto op_of(SheetOpContext& c, const RegionMoveRequest& r) { return move_items_in_box(c, r); }
auto op_of(SheetOpContext& c, const LabelEditRequest& r) { return edit_label_items(c, r); }
auto op_of(SheetOpContext& c, const TextRequest& r) { return place_text(c, r); }
auto op_of(SheetOpContext& c, const DeleteRequest& r) { return delete_sheet_items(c, r); }
auto op_of(SheetOpContext& c, const SetPropertyRequest& r) { return set_part_property(c, r); }
auto op_of(SheetOpContext& c, const ReplaceRequest& r) { return replace_part(c, r); }
auto op_of(SheetOpContext& c, const UpdateFromLibraryRequest& r) { return update_parts_from_library(c, r); }
auto op_of(SheetOpContext& c, const ResetFieldsRequest& r) { return reset_part_fields(c, r); }

}  // namespace

Result<SheetOpRecord> apply_sheet_op(SheetOpContext& ctx, const SheetOpRequest& request) {
  return std::visit(
      [&](const auto& r) -> Result<SheetOpRecord> {
        auto done = op_of(ctx, r);
        if (!done) return done.error();
        return SheetOpRecord(std::move(*done));
      },
      request);
}

SheetOpsOutcome run_sheet_ops(const std::filesystem::path& path, bool dry_run, const KicadPaths& paths,
                              std::span<const SheetOpRequest> ops, const std::optional<std::string>& expected_revision) {
  std::vector<SheetOpRecord> records;
  std::optional<SheetOpRefusal> refused;
  Result<SheetEditRun> run = run_sheet_edit(
      path, dry_run, paths.kicadCli,
      [&](SchematicSheet& sheet) -> Status {
        records.clear();
        for (std::size_t i = 0; i < ops.size(); ++i) {
          SheetOpContext ctx{&sheet, path, &paths, SheetOpFault::None};
          Result<SheetOpRecord> done = apply_sheet_op(ctx, ops[i]);
          if (!done) {
            refused = SheetOpRefusal{i, ctx.fault};
            return done.error();
          }
          records.push_back(std::move(*done));
        }
        return ok_status();
      },
      expected_revision);
  if (!run) return {run.error(), refused};
  return {SheetOpsRun{std::move(*run), std::move(records)}, std::nullopt};
}

}  // namespace kcore
