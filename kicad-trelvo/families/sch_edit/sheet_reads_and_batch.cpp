// Verbs of the sch_edit family: the sheet-reading verbs, the operations its
// rows name one by one and the all-or-nothing batch with its op table.
#include "kicad-trelvo/families/sch_edit/handlers.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/shared/sheets/sch_edit_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/listings.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/sheet_reads.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {

using nlohmann::json;
using kcore::Result;
using kcore::SchPoint;
namespace fs = std::filesystem;

namespace sch_edit_file {

}  // namespace sch_edit_file

// ---- moving and rotating symbols ----

namespace sch_edit_file {

Result<kcore::RotateRequest> rotate_request(const json& args) {
  Result<std::string> reference = reference_arg(args, "rotate");
  if (!reference) return reference.error();
  const json* angle = kcore::arg_ptr(args, "rotation");
  if (angle == nullptr) angle = kcore::arg_ptr(args, "angle");
  if (angle == nullptr || !angle->is_number())
    return edit_failure("missing_arg", "rotation is required", "Pass rotation as 0, 90, 180 or 270 (the absolute angle).");
  return kcore::RotateRequest{*reference, angle->get<double>()};
}

std::string rotate_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::RotateRequest&) {
  return "rotation is 0, 90, 180 or 270; kicad_sch_components lists the references.";
}

SheetEditOutcome rotate_outcome(const SheetEditContext& ctx, const kcore::RotateRequest& request,
                                const kcore::SymbolRotation& turned) {
  json detached = json::array();
  for (const kcore::DetachedPin& d : turned.detached) detached.push_back({{"pin", d.pin}, {"was", point_json(d.was)}});
  std::string summary = "Rotated " + request.reference + " (" + std::to_string(turned.units.size()) + " unit(s)) from " +
                        kcore::format_decimal4(turned.from) + " to " + kcore::format_decimal4(turned.rotation) +
                        " degrees in " + sheet_file_name(ctx);
  if (!turned.detached.empty())
    summary += "; " + std::to_string(turned.detached.size()) + " wired pin(s) moved off their wires";
  return edit_outcome(std::move(summary), turned.units.front(),
                 {{"reference", request.reference},
                  {"from", turned.from},
                  {"rotation", turned.rotation},
                  {"units", turned.units},
                  {"detachedPins", std::move(detached)}});
}

// ---- wiring ----

Result<kcore::JunctionRequest> junction_request(const json& args) {
  Result<kcore::PointTargets> targets = point_targets(args, false);
  if (!targets) return targets.error();
  if (!targets->remove && no_targets(*targets))
    return edit_failure("missing_arg", "at or points is required", "Pass at as [x, y] or points as [[x, y], ...].");
  return kcore::JunctionRequest{std::move(*targets)};
}

std::string junction_hint(kcore::SheetOpFault, const kcore::CoreError& e, const kcore::JunctionRequest& request) {
  if (request.targets.remove)
    return removal_hint(e, "Name the junctions to remove.", "kicad_sch_items {kinds:[\"junctions\"]} lists every junction.");
  return "Nothing to add; kicad_sch_items {kinds:[\"junctions\"]} lists them.";
}

SheetEditOutcome junction_outcome(const SheetEditContext& ctx, const kcore::JunctionRequest&,
                                  const kcore::JunctionRecord& done) {
  if (done.removed) return removed_outcome(ctx, done.removedUuids, "junction(s)");
  const kcore::JunctionsAdded& added = done.added;
  std::string summary = "Added " + std::to_string(added.added.size()) + " junction(s) in " + sheet_file_name(ctx);
  if (!added.notNeeded.empty())
    summary += "; " + std::to_string(added.notNeeded.size()) + " of them join fewer than three exits";
  return edit_outcome(std::move(summary), added.added.front().uuid,
                 {{"added", junctions_json(added.added)},
                  {"skipped", points_json(added.skipped)},
                  {"notNeeded", points_json(added.notNeeded)}});
}

Result<kcore::SplitWireRequest> split_wire_request(const json& args) {
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  return kcore::SplitWireRequest{*at, string_arg(args, "uuid"), flag_or(args, "junction", true)};
}

std::string split_wire_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::SplitWireRequest&) {
  return "kicad_sch_items {kinds:[\"wires\"]} lists every wire with its ends; the point must be strictly between them.";
}

SheetEditOutcome split_wire_outcome(const SheetEditContext& ctx, const kcore::SplitWireRequest& request,
                                    const kcore::WireSplit& split) {
  return edit_outcome("Split wire " + split.oldUuid + " at " + kcore::point_text(request.at.x, request.at.y) + " in " +
                     sheet_file_name(ctx),
                 split.newUuid,
                 {{"uuids", json::array({split.oldUuid, split.newUuid})},
                  {"junction", split.junction ? json(*split.junction) : json(nullptr)},
                  {"at", point_json(request.at)}});
}

Result<kcore::WireDeleteRequest> delete_wire_request(const json& args) {
  kcore::WireDeleteRequest request;
  request.uuids = string_or_list_arg(args, {"uuids", "uuid"});
  for (auto [key, slot] : {std::pair{"from", &request.from}, std::pair{"to", &request.to}, std::pair{"at", &request.at}}) {
    Result<std::optional<SchPoint>> p = opt_point_arg(args, key);
    if (!p) return p.error();
    *slot = *p;
  }
  return request;
}

std::string delete_wire_hint(kcore::SheetOpFault, const kcore::CoreError& e, const kcore::WireDeleteRequest&) {
  if (e.code == "missing_arg")
    return "Name the wires by uuid (kicad_sch_items lists them), by their two ends, or by a point they pass through.";
  if (e.message.rfind("no wire", 0) == 0)
    return "kicad_sch_items {kinds:[\"wires\"]} lists every wire with its ends and uuid.";
  return "Nothing was written. kicad_sch_items {kinds:[\"wires\"]} lists the wire uuids.";
}

SheetEditOutcome delete_wire_outcome(const SheetEditContext& ctx, const kcore::WireDeleteRequest&,
                                     const kcore::WiresDeleted& gone) {
  json deleted = json::array();
  for (const kcore::SegmentItem& s : gone.deleted)
    deleted.push_back({{"uuid", s.uuid}, {"from", point_json(s.start)}, {"to", point_json(s.end)}});
  return edit_outcome("Deleted " + std::to_string(gone.deleted.size()) + " wire(s) and pruned " +
                     std::to_string(gone.junctionsPruned.size()) + " junction(s) in " + sheet_file_name(ctx),
                 gone.deleted.front().uuid, {{"deleted", std::move(deleted)}, {"junctionsPruned", gone.junctionsPruned}});
}

Result<kcore::BusRequest> bus_request(const json& args) {
  Result<std::vector<SchPoint>> points = points_arg(args, "points");
  if (!points) return points.error();
  return kcore::BusRequest{std::move(*points), string_arg(args, "label")};
}

std::string bus_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::BusRequest&) {
  return "Pass points as [[x, y], [x, y], ...] with at least two distinct entries.";
}

SheetEditOutcome bus_outcome(const SheetEditContext& ctx, const kcore::BusRequest&, const kcore::BusRecord& done) {
  return edit_outcome("Drew " + std::to_string(done.uuids.size()) + " bus segment(s)" +
                     (done.label ? std::string(" with a bus label") : std::string()) + " in " + sheet_file_name(ctx),
                 done.uuids.front(), {{"uuids", done.uuids}, {"label", done.label ? json(*done.label) : json(nullptr)}});
}

Result<kcore::BusEntryRequest> bus_entry_request(const json& args) {
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  SchPoint size{2.54, 2.54};
  if (kcore::arg_ptr(args, "size") != nullptr) {
    Result<SchPoint> s = mm_point_arg(args, "size");
    if (!s) return s.error();
    size = *s;
  } else {
    const std::string dir = kcore::ascii_lower(kcore::trim_ws(opt_string_arg(args, "direction").value_or("")));
    if (dir == "up-right") size = {2.54, -2.54};
    else if (dir == "down-left") size = {-2.54, 2.54};
    else if (dir == "up-left") size = {-2.54, -2.54};
    else if (!dir.empty() && dir != "down-right")
      return edit_failure("bad_arg", "direction " + dir + " is not up-right, down-right, up-left or down-left",
                          "Or pass size as [dx, dy].");
  }
  return kcore::BusEntryRequest{*at, size};
}

std::string nothing_written_hint(kcore::SheetOpFault, const kcore::CoreError&, const auto&) {
  return "Nothing was written.";
}

SheetEditOutcome bus_entry_outcome(const SheetEditContext& ctx, const kcore::BusEntryRequest& request,
                                   const kcore::BusEntryRecord& done) {
  const SchPoint at = request.at, end = done.end;
  return edit_outcome("Added a bus entry from " + kcore::point_text(at.x, at.y) + " to " + kcore::point_text(end.x, end.y) +
                     (done.onBus ? "" : " (the end is not on a bus yet)") + " in " + sheet_file_name(ctx),
                 done.uuid,
                 {{"at", point_json(at)}, {"end", point_json(end)}, {"size", point_json(request.size)}, {"onBus", done.onBus}});
}

Result<kcore::RegionMoveRequest> move_region_request(const json& args) {
  const json* box = kcore::arg_ptr(args, "box");
  if (box == nullptr || !box->is_array() || box->size() != 4 ||
      !std::all_of(box->begin(), box->end(), [](const json& v) { return v.is_number(); }))
    return edit_failure("missing_arg", "box is required as [x1, y1, x2, y2]",
                        "Two opposite corners in millimetres, sheet coordinates.");
  Result<SchPoint> delta = delta_arg(args);
  if (!delta) return delta.error();
  kcore::RegionMoveRequest request;
  request.corner1 = {(*box)[0].get<double>(), (*box)[1].get<double>()};
  request.corner2 = {(*box)[2].get<double>(), (*box)[3].get<double>()};
  request.delta = *delta;
  request.wires = flag_or(args, "wires", true);
  request.labels = flag_or(args, "labels", true);
  request.junctions = flag_or(args, "junctions", true);
  return request;
}

std::string move_region_hint(kcore::SheetOpFault, const kcore::CoreError&, const kcore::RegionMoveRequest&) {
  return "kicad_sch_components and kicad_sch_items give the coordinates of what is on the sheet.";
}

SheetEditOutcome move_region_outcome(const SheetEditContext& ctx, const kcore::RegionMoveRequest& request,
                                     const kcore::RegionMoved& moved) {
  std::string counts;
  json groups = json::object();
  for (const auto& [group, uuids] : moved.groups) {
    counts += (counts.empty() ? "" : ", ") + std::to_string(uuids.size()) + " " + group;
    groups[group] = uuids;
  }
  return edit_outcome("Moved " + counts + " by " + kcore::point_text(request.delta.x, request.delta.y) + " in " +
                     sheet_file_name(ctx),
                 "", {{"moved", std::move(groups)}, {"delta", point_json(request.delta)}});
}

// ---- labels and text ----

Result<kcore::LabelEditRequest> edit_label_request(const json& args) {
  kcore::LabelEditRequest request;
  request.uuid = trimmed_text_arg(args, {"uuid"});
  request.text = trimmed_text_arg(args, {"text", "net", "name"});
  Result<std::optional<SchPoint>> at = opt_point_arg(args, "at");
  if (!at) return at.error();
  request.at = *at;
  if (const json* r = kcore::arg_ptr(args, "rotation"); r && r->is_number()) request.rotation = r->get<double>();
  // The changes are judged after the labels are found.
  Result<std::optional<SchPoint>> to = opt_point_arg(args, "to");
  if (to) request.to = *to;
  else request.changeRefusal = to.error();
  if (!request.changeRefusal && (kcore::arg_ptr(args, "by") || kcore::arg_ptr(args, "dx") || kcore::arg_ptr(args, "dy"))) {
    Result<SchPoint> by = delta_arg(args);
    if (by) request.by = *by;
    else request.changeRefusal = by.error();
  }
  request.rename = trimmed_text_arg(args, {"rename", "newText", "new_text"});
  return request;
}

std::string edit_label_hint(kcore::SheetOpFault, const kcore::CoreError& e, const kcore::LabelEditRequest& request) {
  // A change that could not be read keeps the hint its reader gave it.
  if (request.changeRefusal && e.message == request.changeRefusal->message) {
    const json& detail = e.detail_or_empty();
    if (const auto hint = detail.find("_hint"); hint != detail.end() && hint->is_string()) return hint->get<std::string>();
  }
  if (e.code == "missing_arg")
    return e.message == "nothing to change"
               ? "Pass rotation, to, by, or rename."
               : "Pick the labels by uuid (kicad_sch_items lists them), by text (+ at), or by net.";
  if (e.code == "ambiguous") return "Pick one label (uuid, or text + at), or use by to move them all.";
  if (e.code == "bad_arg") return "rotation is 0, 90, 180 or 270.";
  return "kicad_sch_items {kinds:[\"labels\"]} lists every label with its text, point and uuid.";
}

SheetEditOutcome edit_label_outcome(const SheetEditContext& ctx, const kcore::LabelEditRequest& request,
                                    const kcore::LabelsEdited& edited) {
  std::vector<std::string> changes;
  if (request.rotation) changes.push_back("rotated to " + kcore::format_decimal4(*request.rotation));
  if (request.to) changes.push_back("moved to " + kcore::point_text(request.to->x, request.to->y));
  else if (request.by) changes.push_back("moved by " + kcore::point_text(request.by->x, request.by->y));
  if (request.rename) changes.push_back("renamed to " + *request.rename);
  std::string joined;
  for (const std::string& c : changes) joined += (joined.empty() ? "" : ", ") + c;
  return edit_outcome(std::to_string(edited.uuids.size()) + " label(s) " + joined + " in " + sheet_file_name(ctx),
                 edited.uuids.front(), {{"edited", edited.uuids}});
}

Result<kcore::TextRequest> text_request(const json& args) {
  const json* text = kcore::arg_ptr(args, "text");
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty())
    return edit_failure("missing_arg", "text is required", "Pass the text to write.");
  Result<SchPoint> at = mm_point_arg(args, "at");
  if (!at) return at.error();
  kcore::TextRequest request;
  request.text = text->get<std::string>();
  request.at = *at;
  if (const json* s = kcore::arg_ptr(args, "size"); s && s->is_number()) request.size = s->get<double>();
  const json* justify = kcore::arg_ptr(args, "justify");
  if (justify && justify->is_string()) {
    std::string word;
    for (char ch : justify->get_ref<const std::string&>() + " ") {
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
        if (!word.empty()) request.justify.push_back(kcore::ascii_lower(word));
        word.clear();
      } else {
        word += ch;
      }
    }
  } else if (justify && justify->is_array()) {
    for (const json& w : *justify)
      if (w.is_string()) request.justify.push_back(kcore::ascii_lower(w.get_ref<const std::string&>()));
  } else {
    request.justify = {"left", "bottom"};
  }
  request.rotation = rotation_arg(args);
  request.bold = flag_or(args, "bold", false);
  request.italic = flag_or(args, "italic", false);
  return request;
}

SheetEditOutcome text_outcome(const SheetEditContext& ctx, const kcore::TextRequest& request,
                              const kcore::TextAdded& done) {
  return edit_outcome("Added text " + debug_quoted(request.text) + " at " + kcore::point_text(request.at.x, request.at.y) +
                     " in " + sheet_file_name(ctx),
                 done.uuid, {{"at", point_json(request.at)}, {"size", request.size}, {"justify", request.justify}});
}

}  // namespace sch_edit_file

const TypedSheetOp sch_rotate =
    typed_sheet_op<kcore::RotateRequest, kcore::SymbolRotation, sch_edit_file::rotate_request,
                   sch_edit_file::rotate_hint, sch_edit_file::rotate_outcome>();
const TypedSheetOp sch_junction =
    typed_sheet_op<kcore::JunctionRequest, kcore::JunctionRecord, sch_edit_file::junction_request,
                   sch_edit_file::junction_hint, sch_edit_file::junction_outcome>();
const TypedSheetOp sch_split_wire =
    typed_sheet_op<kcore::SplitWireRequest, kcore::WireSplit, sch_edit_file::split_wire_request,
                   sch_edit_file::split_wire_hint, sch_edit_file::split_wire_outcome>();
const TypedSheetOp sch_delete_wire =
    typed_sheet_op<kcore::WireDeleteRequest, kcore::WiresDeleted, sch_edit_file::delete_wire_request,
                   sch_edit_file::delete_wire_hint, sch_edit_file::delete_wire_outcome>();
const TypedSheetOp sch_bus =
    typed_sheet_op<kcore::BusRequest, kcore::BusRecord, sch_edit_file::bus_request, sch_edit_file::bus_hint,
                   sch_edit_file::bus_outcome>();
const TypedSheetOp sch_bus_entry =
    typed_sheet_op<kcore::BusEntryRequest, kcore::BusEntryRecord, sch_edit_file::bus_entry_request,
                   sch_edit_file::nothing_written_hint<kcore::BusEntryRequest>, sch_edit_file::bus_entry_outcome>();
const TypedSheetOp sch_move_region =
    typed_sheet_op<kcore::RegionMoveRequest, kcore::RegionMoved, sch_edit_file::move_region_request,
                   sch_edit_file::move_region_hint, sch_edit_file::move_region_outcome>();
const TypedSheetOp sch_edit_label =
    typed_sheet_op<kcore::LabelEditRequest, kcore::LabelsEdited, sch_edit_file::edit_label_request,
                   sch_edit_file::edit_label_hint, sch_edit_file::edit_label_outcome>();
const TypedSheetOp sch_text =
    typed_sheet_op<kcore::TextRequest, kcore::TextAdded, sch_edit_file::text_request,
                   sch_edit_file::nothing_written_hint<kcore::TextRequest>, sch_edit_file::text_outcome>();

// ---- the op table and the batch ----

namespace sch_edit_file {

// A standard op name turned native by the keys it carries.
std::string native_op_name(std::string name, const json& step) {
  if (name.rfind("kicad_", 0) == 0) name.erase(0, 6);
  auto has = [&](const char* key) { return arg_present(step, key); };
  if (name == "sch_place_part") return "sch_place_symbol";
  if (name == "sch_swap_part") return "sch_replace_symbol";
  if (name == "sch_connect") {
    if (has("net") && (has("pin") || has("pins") || has("reference"))) return "sch_connect_to_net";
    if (has("points") || has("from")) return "sch_wire";
    if (has("text") || has("label")) return "sch_label";
    return "sch_no_connect";
  }
  if (name == "sch_edit") {
    if (const json* d = kcore::arg_ptr(step, "delete"); d && d->is_boolean() && d->get<bool>()) return "sch_delete";
    if (has("rotation") || has("angle")) return "sch_rotate";
    if (has("to") || has("by") || has("at")) return "sch_move";
    return "sch_set_property";
  }
  return name;
}

// The batch's name of the operation a rewritten call runs; a verb that runs
// none keeps its name, which the batch then refuses as unknown.
std::string batch_op_name(const std::string& verb) {
  const VerbSpec* row = find_verb(verb);
  if (row == nullptr || row->sheetOp == nullptr) return verb;
  return std::string(row->sheetOp->name);
}

constexpr std::string_view kBadStep = "Every op names its operation: {\"op\": \"sch_place_part\", ...}.";

// The steps as native ops; a standard step may stand for several.
Result<json> normalise_steps(const json& ops, const std::string& sheet) {
  json out = json::array();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const json& step = ops[i];
    const json* op = kcore::arg_ptr(step, "op");
    if (op == nullptr || !op->is_string())
      return edit_failure("bad_arg", "ops[" + std::to_string(i) + "] has no op", kBadStep);
    std::string name = kcore::trim_ws(op->get_ref<const std::string&>());
    json args = step;
    args.erase("op");
    // A standard step measures its mils from the batch's sheet.
    if (!args.contains("filePath")) args["filePath"] = sheet;
    if (!is_standard_sheet_call(name, args)) name = native_op_name(name, args);
    const std::string verb = name.rfind("kicad_", 0) == 0 ? name : "kicad_" + name;
    const std::string resolved(resolve_alias(verb).value_or(verb));
    const StandardCallOutcome normal = normalize_standard_call(verb, resolved, args);
    if (normal.kind == StandardCallOutcome::Kind::Reply) return kcore::with_detail(
        kcore::core_error(normal.reply->value("errorCode", "bad_arg"), normal.reply->value("error", "")), "_hint",
        normal.reply->value("_hint", ""));
    if (normal.kind == StandardCallOutcome::Kind::Pass) {
      args["op"] = name;
      out.push_back(std::move(args));
      continue;
    }
    const StandardRewrite& rw = *normal.rewrite;
    if (rw.verb == "kicad_sch_batch") {
      if (const json* inner = kcore::arg_ptr(*rw.args, "ops"); inner && inner->is_array())
        for (const json& s : *inner) out.push_back(s);
      continue;
    }
    json rewritten = *rw.args;
    rewritten["op"] = batch_op_name(rw.verb);
    out.push_back(std::move(rewritten));
  }
  return out;
}

// A step's failure as the batch's: which op, and that nothing was written.
kcore::CoreError step_failure(const kcore::CoreError& e, std::size_t i, const std::string& name) {
  const json reply = edit_failure_reply(e);
  kcore::CoreError failed =
      kcore::core_error(e.code, "ops[" + std::to_string(i) + "] (" + name + ") failed: " + reply.value("error", e.message));
  for (const auto& [k, v] : reply.items())
    if (k != "success" && k != "errorCode" && k != "error" && k != "_hint") failed = kcore::with_detail(failed, k, v);
  failed = kcore::with_detail(failed, "failedOp", i);
  failed = kcore::with_detail(failed, "op", name);
  failed = kcore::with_detail(failed, "completedBeforeFailure", i);
  return kcore::with_detail(failed, "_hint",
                            "Nothing was written: the batch is all or nothing. " + reply.value("_hint", std::string()));
}

// The batch's steps, each read into its operation's request.
struct BatchSteps {
  json args;  // each step's own arguments
  std::vector<const TypedSheetOp*> ops;
  std::vector<std::string> names;
  std::vector<kcore::SheetOpRequest> requests;
  // The first step the batch cannot run (the steps read so far come before
  // it), or a batch that names no steps at all.
  std::optional<kcore::CoreError> stop;
};

BatchSteps read_batch(const json& args, const std::filesystem::path& sheet) {
  BatchSteps out;
  const json* ops = kcore::arg_ptr(args, "ops");
  if (ops == nullptr || !ops->is_array() || ops->empty()) {
    out.stop = edit_failure("missing_arg", "ops is required",
                            "Pass ops as a list of {\"op\": \"sch_place_part\" | \"place_symbol\", ...that verb's arguments}.");
    return out;
  }
  Result<json> steps = normalise_steps(*ops, kcore::to_forward_slashes(sheet));
  if (!steps) {
    out.stop = steps.error();
    return out;
  }
  out.args = std::move(*steps);
  for (std::size_t i = 0; i < out.args.size(); ++i) {
    const json& step = out.args[i];
    const std::string at = "ops[" + std::to_string(i) + "]";
    const json* op = kcore::arg_ptr(step, "op");
    if (op == nullptr || !op->is_string()) {
      out.stop = edit_failure("bad_arg", at + " has no op", "Every op names its operation: {\"op\": \"wire\", ...}.");
      return out;
    }
    std::string name = kcore::trim_ws(op->get_ref<const std::string&>());
    if (name.rfind("kicad_", 0) == 0) name.erase(0, 6);
    if (name.rfind("sch_", 0) == 0) name.erase(0, 4);
    if (name == "batch") {
      out.stop = edit_failure("bad_arg", at + " is a batch; batches do not nest", "Flatten the ops into one list.");
      return out;
    }
    const SheetEditOpRow* row = sheet_op_named(name);
    if (row == nullptr) {
      out.stop = kcore::with_detail(
          edit_failure("bad_arg", at + ": unknown op " + name,
                       "Ops: the standard's schematic verbs (sch_place_part, sch_connect, sch_edit, ...) or KiCad's: "
                       "place_symbol, wire, label, move, rotate, delete, set_property, no_connect, move_region, "
                       "annotate, replace_symbol, update_from_library, reset_fields, delete_wire, split_wire, "
                       "edit_label, junction, connect_to_net, connect_pins, text, bus, bus_entry, connect_to_bus."),
          "failedOp", i);
      return out;
    }
    Result<kcore::SheetOpRequest> request = row->op->read(step);
    if (!request) {
      out.stop = step_failure(request.error(), i, name);
      return out;
    }
    out.ops.push_back(row->op);
    out.names.push_back(std::move(name));
    out.requests.push_back(std::move(*request));
  }
  return out;
}

json sch_batch(const json& args) {
  Result<SheetEditCall> call = sheet_edit_call(args);
  if (!call) return edit_failure_reply(call.error());
  const BatchSteps read = read_batch(args, call->path);
  const BatchSteps* batch = &read;
  // A step's refusal as the batch's, with that operation's hint.
  auto refused_step = [&](const kcore::SheetOpsOutcome& done) {
    const std::size_t i = done.refused->index;
    const kcore::CoreError& e = done.done.error();
    const std::string hint = batch->ops[i]->hint(done.refused->fault, e, batch->requests[i]);
    return edit_failure_reply(step_failure(with_hint(e, hint), i, batch->names[i]));
  };
  if (batch->stop) {
    if (std::optional<kcore::SheetOpsOutcome> first = refusal_before(*call, batch->requests))
      return first->refused ? refused_step(*first) : sheet_road_failure_reply(first->done.error());
    return edit_failure_reply(*batch->stop);
  }
  const kcore::SheetOpsOutcome done =
      kcore::run_sheet_ops(call->path, call->dry, call->paths, batch->requests, call->expected);
  if (done.refused) return refused_step(done);
  if (!done.done) return sheet_road_failure_reply(done.done.error());
  json results = json::array();
  std::string names;
  for (std::size_t i = 0; i < batch->requests.size(); ++i) {
    const SheetEditContext ctx{call->path, &batch->args[i]};
    const SheetEditOutcome step = batch->ops[i]->word(ctx, batch->requests[i], done.done->records[i]);
    results.push_back({{"op", batch->names[i]},
                       {"output", step.summary},
                       {"uuid", step.uuid},
                       {"result", step.data ? *step.data : json::object()}});
    names += (names.empty() ? "" : ", ") + batch->names[i];
  }
  const std::string first = results.empty() ? std::string() : results[0].value("uuid", std::string());
  const std::size_t n = results.size();
  const SheetEditContext ctx{call->path, &args};
  return sheet_edit_reply(*call, done.done->run,
                          edit_outcome("Applied " + std::to_string(n) + " op(s) (" + names + ") in one write to " +
                                      sheet_file_name(ctx),
                                  first, {{"results", std::move(results)}, {"ops", n}}));
}

}  // namespace sch_edit_file

// ---- reading verbs ----

namespace sch_read_file {

using SheetReadOp = Result<json> (*)(const kcore::SchematicSheet&, const fs::path&, const json&);

json run_sheet_read(const json& args, SheetReadOp op) {
  const Result<fs::path> checked = sheet_path_arg(args, true);
  if (!checked) return edit_failure_reply(checked.error());
  const fs::path& path = *checked;
  const std::string shown = kcore::to_forward_slashes(path);
  Result<kcore::SchematicSheet> sheet = kcore::read_schematic(path);
  if (!sheet)
    return error_reply("parse_failed", "cannot parse " + shown + ": " + sheet.error().message,
                       "The file is not a schematic this bridge can read; open it in KiCad and save it again, or run "
                       "kicad_lint_schematic.");
  Result<json> reply = op(*sheet, path, args);
  if (!reply) return edit_failure_reply(reply.error());
  (*reply)["success"] = true;
  (*reply)["path"] = shown;
  return std::move(*reply);
}

json yes_no(const kcore::SexprNode& symbol, std::string_view key) {
  const auto v = kcore::sexpr_child_value(symbol, key);
  if (!kcore::sexpr_find_child(symbol, key)) return nullptr;
  return v && *v == "yes";
}

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

Result<json> components_op(const kcore::SchematicSheet& sheet, const fs::path& path, const json& args) {
  const kcore::SexprNode& root = sheet.doc.root;
  const std::vector<std::string> filter = string_or_list_arg(args, {"references", "reference", "ref"});
  const std::string file = kcore::file_name_or_path(path);
  const std::vector<kcore::ComponentGroup> groups = kcore::group_components(root, filter);
  json components = json::array();
  std::size_t unit_total = 0;
  for (const kcore::ComponentGroup& g : groups) {
    const kcore::SexprNode& first = root.children[g.units.front()];
    json units = json::array();
    for (std::size_t i : g.units) {
      const kcore::SexprNode& u = root.children[i];
      const kcore::SymbolPlacement p = kcore::symbol_placement(u);
      const kcore::SexprNode* at = kcore::sexpr_find_child(u, "at");
      units.push_back({{"unit", kcore::symbol_unit(u)},
                       {"uuid", opt_text(kcore::node_uuid(u))},
                       {"at", kcore::json_point(p.x, p.y)},
                       {"rotation", at ? kcore::sexpr_arg_f64(*at, 2).value_or(0.0) : 0.0},
                       {"mirror", opt_text(kcore::sexpr_child_value(u, "mirror"))},
                       {"inBom", yes_no(u, "in_bom")},
                       {"onBoard", yes_no(u, "on_board")},
                       {"dnp", yes_no(u, "dnp")}});
    }
    unit_total += g.units.size();
    json fields = json::array();
    for (const kcore::SexprNode& c : kcore::sexpr_children(first))
      if (kcore::sexpr_head_is(c, "property")) fields.push_back(kcore::property_json(c));
    const std::optional<std::uint32_t> count = kcore::placed_unit_count(root, first);
    components.push_back({{"reference", opt_text(kcore::property_value(first, "Reference"))},
                          {"value", opt_text(kcore::property_value(first, "Value"))},
                          {"footprint", opt_text(kcore::property_value(first, "Footprint"))},
                          {"datasheet", opt_text(kcore::property_value(first, "Datasheet"))},
                          {"libId", opt_text(kcore::sexpr_child_value(first, "lib_id"))},
                          {"libName", opt_text(kcore::sexpr_child_value(first, "lib_name"))},
                          {"unitCount", count ? json(*count) : json(nullptr)},
                          {"units", std::move(units)},
                          {"fields", std::move(fields)}});
  }
  if (!filter.empty() && groups.empty()) {
    std::string asked;
    for (const std::string& f : filter) asked += (asked.empty() ? "" : ", ") + f;
    return edit_failure("not_found", "no symbol " + asked + " on " + file,
                        "kicad_sch_components with no reference lists every symbol on the sheet.");
  }
  std::vector<std::string> missing;
  for (const std::string& f : filter)
    if (std::none_of(groups.begin(), groups.end(), [&](const kcore::ComponentGroup& g) { return g.reference == f; }))
      missing.push_back(f);
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + debug_quoted(m);
    return json{{"output", std::to_string(groups.size()) + " of " + std::to_string(filter.size()) +
                               " reference(s) found on " + file + "; missing [" + list + "]"},
                {"count", groups.size()},
                {"components", std::move(components)},
                {"missing", missing},
                {"_hint", "Some references are not on this sheet; a hierarchical design keeps each sheet's symbols in its "
                          "own file."}};
  }
  return json{{"output", std::to_string(groups.size()) + " symbol(s), " + std::to_string(unit_total) +
                             " placed unit(s) on " + file},
              {"count", groups.size()},
              {"components", std::move(components)},
              {"_hint", "kicad_sch_pins gives the pin points of any of these; kicad_sch_set_property, kicad_sch_move and "
                        "kicad_sch_rotate edit them."},
              {"_next", json::array({"kicad_sch_pins", "kicad_sch_set_property", "kicad_sch_move"})}};
}

Result<json> pins_op(const kcore::SchematicSheet& sheet, const fs::path& path, const json& args) {
  const kcore::SexprNode& root = sheet.doc.root;
  std::vector<std::string> refs = string_or_list_arg(args, {"references", "reference", "ref"});
  if (refs.empty()) {
    std::set<std::string> seen;
    for (const kcore::PlacedSymbolRecord& s : kcore::collect_symbols(root))
      if (seen.insert(s.reference).second) refs.push_back(s.reference);
  }
  const bool connections = flag_or(args, "connections", true);
  std::optional<kcore::SheetConnectivity> links;
  if (connections) links.emplace(root);
  json symbols = json::array();
  std::size_t pin_total = 0;
  const auto all_pins = kcore::pins_by_reference(root);
  for (const std::string& ref : refs) {
    const auto found = all_pins.find(ref);
    if (found == all_pins.end())
      return edit_failure("not_found", "no symbol with reference " + ref + " on this sheet",
                          "kicad_sch_components lists the references on this sheet.");
    const Result<std::vector<kcore::SymbolPin>>& pins = found->second;
    if (!pins) return with_hint(pins.error(), "kicad_sch_components lists the references on this sheet.");
    json entries = json::array();
    for (const kcore::SymbolPin& p : *pins) {
      json e = {{"number", p.number},
                {"name", p.name},
                {"type", p.electricalType},
                {"unit", p.unit},
                {"at", kcore::json_point(p.x, p.y)},
                {"direction", kcore::direction_text(p.dirX, p.dirY)},
                {"length", p.length},
                {"hidden", p.hidden}};
      if (links) {
        const kcore::PinLinks l = links->links(p);
        json wires = json::array(), labels = json::array();
        for (const kcore::WireTouch& w : l.wires)
          wires.push_back({{"uuid", w.uuid},
                           {"from", kcore::json_point(w.from.x, w.from.y)},
                           {"to", kcore::json_point(w.to.x, w.to.y)},
                           {"atEnd", w.atEnd}});
        for (const kcore::LabelRecord& lr : l.labels) labels.push_back({{"kind", lr.kind}, {"text", lr.text}, {"uuid", lr.uuid}});
        e["touching"] = {{"wires", std::move(wires)},
                         {"labels", std::move(labels)},
                         {"noConnect", l.noConnect},
                         {"junction", opt_text(l.junction)}};
        e["nets"] = l.nets;
        e["connectedPins"] = l.connectedPins;
      }
      entries.push_back(std::move(e));
    }
    pin_total += pins->size();
    symbols.push_back({{"reference", ref},
                       {"libId", pins->empty() ? json(nullptr) : json(pins->front().libId)},
                       {"pins", std::move(entries)}});
  }
  return json{{"output", std::to_string(pin_total) + " pin(s) on " + std::to_string(symbols.size()) + " symbol(s) in " +
                             kcore::file_name_or_path(path)},
              {"symbols", std::move(symbols)},
              {"_hint", "at is where a wire end or label must land exactly. kicad_sch_connect_pins and "
                        "kicad_sch_connect_to_net use these points for you."},
              {"_next", json::array({"kicad_sch_connect_pins", "kicad_sch_connect_to_net", "kicad_sch_no_connect"})}};
}

constexpr std::array<std::string_view, 9> kItemKinds = {"busEntries", "buses",       "junctions", "labels", "noConnects",
                                                        "powerSymbols", "sheets",   "texts",     "wires"};

Result<json> items_op(const kcore::SchematicSheet& sheet, const fs::path& path, const json& args) {
  const kcore::SexprNode& root = sheet.doc.root;
  const std::vector<std::string> kinds = string_or_list_arg(args, {"kinds", "kind"});
  for (const std::string& k : kinds)
    if (std::find(kItemKinds.begin(), kItemKinds.end(), k) == kItemKinds.end())
      return edit_failure("bad_arg", "unknown kind " + k,
                          "kinds takes any of wires, buses, busEntries, labels, powerSymbols, junctions, noConnects, "
                          "texts, sheets.");
  json reply = json::object();
  json counts = json::object();
  std::string parts;
  for (std::string_view kind : kItemKinds) {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    json list;
    if (kind == "wires") list = kcore::segment_items_json(root, "wire");
    else if (kind == "buses") list = kcore::segment_items_json(root, "bus");
    else if (kind == "busEntries") list = kcore::bus_entries_json(root);
    else if (kind == "labels") list = kcore::labels_json(root);
    else if (kind == "powerSymbols") list = kcore::power_symbols_json(root);
    else if (kind == "junctions") list = kcore::point_items_json(root, "junction");
    else if (kind == "noConnects") list = kcore::point_items_json(root, "no_connect");
    else if (kind == "texts") list = kcore::texts_json(root);
    else list = kcore::sheets_json(root);
    counts[std::string(kind)] = list.size();
    parts += (parts.empty() ? "" : ", ") + std::to_string(list.size()) + " " + std::string(kind);
    reply[std::string(kind)] = std::move(list);
  }
  reply["counts"] = std::move(counts);
  reply["output"] = parts + " in " + kcore::file_name_or_path(path);
  reply["_hint"] = "uuids feed kicad_sch_delete_wire, kicad_sch_edit_label, kicad_sch_junction {remove:true} and "
                   "kicad_sch_delete.";
  return reply;
}

// The rows' handlers of the reading verbs.
json sch_components(const json& args) { return run_sheet_read(args, components_op); }
json sch_pins(const json& args) { return run_sheet_read(args, pins_op); }
json sch_items(const json& args) { return run_sheet_read(args, items_op); }

}  // namespace sch_read_file

}  // namespace trelvo
