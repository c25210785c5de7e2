// The schematic family's operations: each reads its arguments into a typed
// request and words the record kicad-core answers (the road they run on is
// kicad-trelvo/shared/sheets/sheet_edit_road.cpp).
#include "kicad-trelvo/families/schematic/handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_ops.h"
#include "kicad-trelvo/args.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;
using kcore::SchPoint;

// ---- the family's own operations ----

namespace sch_family_ops {

constexpr std::string_view kNothingWritten = "Nothing was written. Fix the argument the error names and retry.";

// The advice on a part that could not be placed.
std::string placing_hint(kcore::SheetOpFault fault, const std::optional<std::string>& library_path) {
  return fault == kcore::SheetOpFault::Library ? library_hint(library_path.has_value()) : std::string(kNothingWritten);
}

Result<kcore::PlacePartRequest> place_symbol_request(const json& args) {
  std::optional<std::string> lib_id = first_string_arg(args, {"libId", "lib_id", "symbol"});
  if (!lib_id) return edit_failure("missing_arg", "libId is required", "Pass libId like \"Device:R\".");
  *lib_id = kcore::trim_ws(*lib_id);
  if (lib_id->find(':') == std::string::npos)
    return edit_failure("bad_arg", "libId " + *lib_id + " is not Library:Symbol",
                        "Use the nickname and symbol name the Symbol Chooser shows, e.g. Device:C.");
  std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"});
  if (!reference)
    return edit_failure("missing_arg", "reference is required",
                        "Pass the designator to place, e.g. R5; it must be unused on the sheet.");
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  kcore::PlacePartRequest request;
  kcore::PlaceRequest& place = request.place;
  place.libId = *lib_id;
  place.reference = kcore::trim_ws(*reference);
  place.x = at->x;
  place.y = at->y;
  place.rotation = rotation_arg(args);
  if (const json* u = kcore::arg_ptr(args, "unit"); u && u->is_number_unsigned() && u->get<std::uint64_t>() <= 0xffffffffu)
    place.unit = static_cast<std::uint32_t>(u->get<std::uint64_t>());
  place.value = string_arg(args, "value");
  place.footprint = string_arg(args, "footprint");
  request.libraryPath = trimmed_text_arg(args, {"libraryPath"});
  return request;
}

std::string place_symbol_hint(kcore::SheetOpFault fault, const kcore::CoreError&, const kcore::PlacePartRequest& request) {
  return placing_hint(fault, request.libraryPath);
}

json opt_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

SheetEditOutcome place_symbol_outcome(const SheetEditContext& ctx, const kcore::PlacePartRequest& request,
                                      const kcore::PlacedPart& placed) {
  const kcore::PlaceRequest& place = request.place;
  return edit_outcome("Placed " + place.libId + " as " + place.reference + " at " + kcore::point_text(place.x, place.y) +
                     " in " + sheet_file_name(ctx),
                 placed.info.uuid,
                 {{"reference", place.reference},
                  {"libId", place.libId},
                  {"at", (*ctx.args)["at"]},
                  {"unit", place.unit},
                  {"pins", placed.info.pinNumbers},
                  {"libSymbolAdded", placed.info.libSymbolAdded},
                  {"libraryPath", opt_json(placed.libraryPath)}});
}

constexpr std::string_view kWireHint = "Nothing was written. Pass at least two distinct points.";

Result<kcore::WireRequest> wire_request(const json& args) {
  const json* raw = kcore::arg_ptr(args, "points");
  if (raw == nullptr || !raw->is_array())
    return edit_failure("missing_arg", "points is required",
                        "Pass points as [[x_mm, y_mm], [x_mm, y_mm], ...] with at least two entries.");
  Result<std::vector<SchPoint>> points = points_arg(args, "points");
  if (!points) return points.error();
  const json* j = kcore::arg_ptr(args, "junctions");
  return kcore::WireRequest{std::move(*points), !(j && j->is_boolean() && !j->get<bool>())};
}

std::string wire_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::WireRequest&) {
  return std::string(kWireHint);
}

SheetEditOutcome wire_outcome(const SheetEditContext& ctx, const kcore::WireRequest& request,
                              const kcore::AddedWires& drawn) {
  json junctions = json::array();
  for (const kcore::AddedJunction& j : drawn.junctions)
    junctions.push_back({{"uuid", j.uuid}, {"at", kcore::json_point(j.at.x, j.at.y)}});
  std::string summary = "Drew " + std::to_string(drawn.uuids.size()) + " wire segment(s) through " +
                        std::to_string(request.points.size()) + " point(s)";
  if (!drawn.junctions.empty()) summary += " and " + std::to_string(drawn.junctions.size()) + " junction(s)";
  summary += " in " + sheet_file_name(ctx);
  return edit_outcome(std::move(summary), drawn.uuids.front(),
                 {{"uuids", drawn.uuids},
                  {"segments", drawn.uuids.size()},
                  {"points", *kcore::arg_ptr(*ctx.args, "points")},
                  {"junctionsAdded", std::move(junctions)}});
}

Result<kcore::LabelRequest> label_request(const json& args) {
  std::optional<std::string> text = first_string_arg(args, {"text", "name", "net"});
  if (!text) return edit_failure("missing_arg", "text is required", "Pass the net name, e.g. VIN or GND.");
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  kcore::LabelRequest request;
  request.text = kcore::trim_ws(*text);
  request.at = *at;
  request.rotation = rotation_arg(args);
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(args, "kind").value_or("local")));
  if (kind == "power" || kind == "power_symbol") {
    request.power = true;
    request.reference = trimmed_text_arg(args, {"reference"});
    request.libraryPath = trimmed_text_arg(args, {"libraryPath"});
    return request;
  }
  const std::optional<kcore::LabelKind> label_kind = kcore::parse_label_kind(kind);
  if (!label_kind)
    return edit_failure("bad_arg", "kind " + kind + " is not local, global, hierarchical or power",
                        "Use local for a net name on this sheet, global to span sheets, hierarchical for a sheet pin, "
                        "power for GND/+3V3 style symbols.");
  request.kind = *label_kind;
  request.shape = string_arg(args, "shape");
  return request;
}

std::string label_hint(kcore::SheetOpFault fault, const kcore::CoreError&, const kcore::LabelRequest& request) {
  if (request.power && fault == kcore::SheetOpFault::Library) return power_library_hint(request.libraryPath.has_value());
  return placing_hint(fault, request.libraryPath);
}

SheetEditOutcome label_outcome(const SheetEditContext& ctx, const kcore::LabelRequest& request,
                               const kcore::LabelPlaced& done) {
  const std::string at = kcore::point_text(request.at.x, request.at.y);
  if (done.power) {
    const std::string& lib_id = done.libId;
    std::string summary =
        "Placed power symbol " + lib_id + " as " + done.reference + " at " + at + " in " + sheet_file_name(ctx);
    json splits = json::array();
    for (const kcore::WireSplit& s : done.splits)
      splits.push_back({{"wire", s.oldUuid}, {"newWire", s.newUuid}, {"junction", opt_json(s.junction)}});
    // KiCad joins a pin only at a wire's end: say why the wire was cut.
    if (!done.splits.empty())
      summary += "; its pin sat on the middle of " + std::to_string(done.splits.size()) +
                 " wire(s), split there with a junction so it connects";
    json data = {{"kind", "power"},
                 {"text", request.text},
                 {"reference", done.reference},
                 {"libId", lib_id},
                 {"at", (*ctx.args)["at"]},
                 {"pins", done.power->info.pinNumbers}};
    if (!splits.empty()) data["wireSplits"] = std::move(splits);
    return edit_outcome(std::move(summary), done.uuid, std::move(data));
  }
  const std::string kind = kcore::ascii_lower(kcore::trim_ws(string_arg(*ctx.args, "kind").value_or("local")));
  return edit_outcome("Added " + kind + " label " + request.text + " at " + at + " in " + sheet_file_name(ctx), done.uuid,
                 {{"kind", kind}, {"text", request.text}, {"at", (*ctx.args)["at"]}, {"rotation", request.rotation}});
}

Result<kcore::DeleteRequest> delete_request(const json& args) {
  if (std::optional<std::string> uuid = string_arg(args, "uuid"))
    return kcore::DeleteRequest{kcore::DeleteBy::Uuid, kcore::trim_ws(*uuid), std::nullopt};
  if (std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"}))
    return kcore::DeleteRequest{kcore::DeleteBy::Reference, kcore::trim_ws(*reference), std::nullopt};
  if (std::optional<std::string> label = first_string_arg(args, {"label", "text"})) {
    kcore::DeleteRequest request{kcore::DeleteBy::Label, *label, std::nullopt};
    if (kcore::arg_ptr(args, "at") != nullptr) {
      Result<SchPoint> p = mm_point_arg(args, "at");
      if (!p) return p.error();
      request.at = *p;
    }
    return request;
  }
  return edit_failure("missing_arg", "uuid (or reference, or label) is required",
                      "Pass the uuid of the item (the create verbs return it, kicad_sch_items lists them), reference to "
                      "delete every unit of a symbol, or label (+ at) to delete labels by name.");
}

std::string delete_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::DeleteRequest& request) {
  switch (request.by) {
    case kcore::DeleteBy::Uuid:
      return "uuids are per item; check it against the create verb's response or kicad_extract_netlist.";
    case kcore::DeleteBy::Reference: return "kicad_sch_components lists the references on the sheet.";
    default: return "kicad_sch_items {kinds:[\"labels\"]} lists every label with its point and uuid.";
  }
}

SheetEditOutcome delete_outcome(const SheetEditContext& ctx, const kcore::DeleteRequest& request,
                                const kcore::DeleteRecord& gone) {
  const std::string file = sheet_file_name(ctx);
  switch (request.by) {
    case kcore::DeleteBy::Uuid:
      return edit_outcome("Deleted " + gone.kind + " " + request.key + " from " + file, request.key, {{"kind", gone.kind}});
    case kcore::DeleteBy::Reference:
      return edit_outcome("Deleted " + request.key + " (" + std::to_string(gone.uuids.size()) + " unit(s)) from " + file,
                     gone.uuids.front(), {{"kind", "symbol"}, {"reference", request.key}, {"uuids", gone.uuids}});
    default:
      return edit_outcome("Deleted " + std::to_string(gone.uuids.size()) + " label(s) " + request.key + " from " + file,
                     gone.uuids.front(), {{"kind", "label"}, {"text", request.key}, {"uuids", gone.uuids}});
  }
}

Result<kcore::SetPropertyRequest> set_property_request(const json& args) {
  std::optional<std::string> reference = first_string_arg(args, {"reference", "ref"});
  if (!reference) return edit_failure("missing_arg", "reference is required", "Pass the designator of the symbol, e.g. R5.");
  std::optional<std::string> name = first_string_arg(args, {"name", "property", "field"});
  if (!name)
    return edit_failure("missing_arg", "name is required",
                        "Pass the field name: Value, Footprint, Datasheet, Reference or a custom field.");
  const json* value = kcore::arg_ptr(args, "value");
  if (value == nullptr || !value->is_string())
    return edit_failure("missing_arg", "value is required", "Pass the new field text as a string (empty string clears it).");
  return kcore::SetPropertyRequest{kcore::trim_ws(*reference), kcore::trim_ws(*name), value->get<std::string>()};
}

std::string set_property_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::SetPropertyRequest&) {
  return "Nothing was written. kicad_sch_components lists the parts of the sheet; on a sheet used more than once each "
         "use has its own references (kicad_extract_netlist of the root sheet lists them).";
}

SheetEditOutcome set_property_outcome(const SheetEditContext& ctx, const kcore::SetPropertyRequest& request,
                                      const kcore::PropertyChange& changed) {
  const std::string file = sheet_file_name(ctx);
  const std::string& name = request.name;
  const std::string& v = request.value;
  std::string summary = changed.added
                            ? "Added " + name + "=" + debug_quoted(v) + " to " + changed.reference + " in " + file
                            : "Changed " + name + " of " + changed.reference + " from " +
                                  debug_quoted(changed.previous.value_or("")) + " to " + debug_quoted(v) + " in " + file;
  json data = {{"reference", changed.reference},
               {"name", name},
               {"value", v},
               {"previous", opt_json(changed.previous)},
               {"added", changed.added}};
  if (name != "Reference") {
    data["sharedWith"] = changed.sharedWith;
    if (!changed.sharedWith.empty()) {
      std::string others;
      for (const std::string& d : changed.sharedWith) others += (others.empty() ? "" : ", ") + d;
      summary += " (also " + others + ": every use of this sheet shares the field)";
    }
  }
  if (name == "Reference") {
    data["instancePaths"] = changed.instancePaths;
    json others = json::array();
    for (const auto& [path, ref] : changed.otherInstances) others.push_back({{"path", path}, {"reference", ref}});
    data["otherInstances"] = std::move(others);
    if (!changed.otherInstances.empty())
      summary += " (only the sheet instance " + changed.instancePaths.front() + "; " +
                 std::to_string(changed.otherInstances.size()) + " other use(s) of this sheet keep their reference)";
  }
  return edit_outcome(std::move(summary), changed.uuid, std::move(data));
}

// ---- moving a symbol, no-connect flags ----

constexpr std::string_view kRefs = "kicad_sch_components lists the references on the sheet.";

Result<kcore::SymbolMoveRequest> move_request(const json& args) {
  Result<std::string> reference = reference_arg(args, "move");
  if (!reference) return reference.error();
  kcore::SymbolMoveRequest request;
  request.reference = *reference;
  if (const json* u = kcore::arg_ptr(args, "unit"); u && u->is_number_unsigned())
    request.unit = static_cast<std::uint32_t>(u->get<std::uint64_t>() & 0xffffffffu);
  // A delta that cannot be read is named after the part and its unit are found.
  if (kcore::arg_ptr(args, "to") != nullptr) {
    Result<SchPoint> to = mm_point_arg(args, "to");
    if (to) request.to = *to;
    else request.deltaRefusal = to.error();
  } else if (kcore::arg_ptr(args, "by") || kcore::arg_ptr(args, "dx") || kcore::arg_ptr(args, "dy")) {
    Result<SchPoint> by = delta_arg(args);
    if (by) request.by = *by;
    else request.deltaRefusal = by.error();
  } else {
    request.deltaRefusal = edit_failure("missing_arg", "to or by is required",
                                        "Pass to as [x_mm, y_mm] (where the anchor lands) or by as [dx_mm, dy_mm].");
  }
  request.stretch = flag_or(args, "stretchWires", false) || flag_or(args, "stretch", false);
  return request;
}

std::string move_hint(kcore::SheetOpFault, const kcore::CoreError& e, const kcore::SymbolMoveRequest& request) {
  // A delta refusal keeps the hint its reader gave it.
  if (request.deltaRefusal && e.message == request.deltaRefusal->message) {
    const json& detail = e.detail_or_empty();
    if (const auto hint = detail.find("_hint"); hint != detail.end() && hint->is_string()) return hint->get<std::string>();
  }
  return std::string(e.message.find("placed unit") != std::string::npos ? "kicad_sch_components lists the placed units."
                                                                         : kRefs);
}

SheetEditOutcome move_outcome(const SheetEditContext& ctx, const kcore::SymbolMoveRequest& request,
                              const kcore::SymbolMove& moved) {
  std::string summary = "Moved " + request.reference + " (" + std::to_string(moved.units.size()) + " unit(s)) from " +
                        kcore::point_text(moved.from.x, moved.from.y) + " to " +
                        kcore::point_text(moved.to.x, moved.to.y);
  if (request.stretch)
    summary += "; " + std::to_string(moved.wiresMoved.size()) + " wire(s) stretched, " +
               std::to_string(moved.wiresAdded.size()) + " added";
  summary += " in " + sheet_file_name(ctx);
  return edit_outcome(std::move(summary), moved.units.front(),
                 {{"reference", request.reference},
                  {"from", point_json(moved.from)},
                  {"to", point_json(moved.to)},
                  {"delta", point_json(moved.delta)},
                  {"units", moved.units},
                  {"stretchWires", request.stretch},
                  {"wiresMoved", moved.wiresMoved},
                  {"wiresAdded", moved.wiresAdded},
                  {"junctionsAdded", junctions_json(moved.junctionsAdded)},
                  {"itemsMoved", moved.itemsMoved}});
}

Result<kcore::NoConnectRequest> no_connect_request(const json& args) {
  Result<kcore::PointTargets> targets = point_targets(args, true);
  if (!targets) return targets.error();
  if (!targets->remove && no_targets(*targets))
    return edit_failure("missing_arg", "pin, pins, at or points is required",
                        "Name the pin (U1.12 or U1.PA10) or pass at as [x_mm, y_mm].");
  return kcore::NoConnectRequest{std::move(*targets)};
}

std::string no_connect_hint(kcore::SheetOpFault fault, const kcore::CoreError& e, const kcore::NoConnectRequest& request) {
  if (fault == kcore::SheetOpFault::Pin)
    return "Pins are matched by number first, then by name; kicad_sch_pins lists them.";
  if (request.targets.remove)
    return removal_hint(e, "Name the flags to remove.", "kicad_sch_items {kinds:[\"noConnects\"]} lists every flag.");
  return "Nothing to add; kicad_sch_items {kinds:[\"noConnects\"]} lists the flags.";
}

SheetEditOutcome no_connect_outcome(const SheetEditContext& ctx, const kcore::NoConnectRequest&,
                                    const kcore::NoConnectRecord& done) {
  if (done.removed) return removed_outcome(ctx, done.removedUuids, "no-connect flag(s)");
  const kcore::FlagsAdded& added = done.added;
  auto pin_json = [](const std::optional<std::string>& pin) { return pin ? json(*pin) : json(nullptr); };
  json added_json = json::array(), skipped_json = json::array();
  for (const kcore::FlagAdded& f : added.added)
    added_json.push_back({{"uuid", f.uuid}, {"pin", pin_json(f.pin)}, {"at", point_json(f.at)}});
  for (const kcore::FlagTarget& f : added.skipped) skipped_json.push_back({{"pin", pin_json(f.pin)}, {"at", point_json(f.at)}});
  const kcore::FlagAdded& first = added.added.front();
  std::string summary;
  if (done.targets == 1)
    summary = "Added a no-connect flag" + (first.pin ? " on " + *first.pin : std::string()) + " at " +
              kcore::point_text(first.at.x, first.at.y);
  else
    summary = "Added " + std::to_string(added.added.size()) + " no-connect flag(s)";
  summary += " in " + sheet_file_name(ctx);
  return edit_outcome(std::move(summary), first.uuid,
                 {{"at", point_json(first.at)}, {"pin", pin_json(first.pin)}, {"added", added_json}, {"skipped", skipped_json}});
}

}  // namespace sch_family_ops

const TypedSheetOp sch_place_symbol =
    typed_sheet_op<kcore::PlacePartRequest, kcore::PlacedPart, sch_family_ops::place_symbol_request,
                   sch_family_ops::place_symbol_hint, sch_family_ops::place_symbol_outcome>();
const TypedSheetOp sch_wire =
    typed_sheet_op<kcore::WireRequest, kcore::AddedWires, sch_family_ops::wire_request, sch_family_ops::wire_hint,
                   sch_family_ops::wire_outcome>();
const TypedSheetOp sch_label =
    typed_sheet_op<kcore::LabelRequest, kcore::LabelPlaced, sch_family_ops::label_request, sch_family_ops::label_hint,
                   sch_family_ops::label_outcome>();
const TypedSheetOp sch_delete =
    typed_sheet_op<kcore::DeleteRequest, kcore::DeleteRecord, sch_family_ops::delete_request,
                   sch_family_ops::delete_hint, sch_family_ops::delete_outcome>();
const TypedSheetOp sch_move =
    typed_sheet_op<kcore::SymbolMoveRequest, kcore::SymbolMove, sch_family_ops::move_request, sch_family_ops::move_hint,
                   sch_family_ops::move_outcome>();
const TypedSheetOp sch_no_connect =
    typed_sheet_op<kcore::NoConnectRequest, kcore::NoConnectRecord, sch_family_ops::no_connect_request,
                   sch_family_ops::no_connect_hint, sch_family_ops::no_connect_outcome>();
const TypedSheetOp sch_set_property =
    typed_sheet_op<kcore::SetPropertyRequest, kcore::PropertyChange, sch_family_ops::set_property_request,
                   sch_family_ops::set_property_hint, sch_family_ops::set_property_outcome>();

}  // namespace trelvo
