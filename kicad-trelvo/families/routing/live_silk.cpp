// kicad_silk_text_batch on a board open in KiCad's PCB editor.
#include "kicad-trelvo/families/routing/live_silk.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/ipc/silk_fields_batch.h"
#include "kicad-core/ipc/silk_graphics_batch.h"
#include "kicad-core/ipc/silk_text_batch.h"
#include "kicad-core/ipc/text_bounds.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/families/routing/live_route.h"
#include "kicad-trelvo/road/road.h"

namespace trelvo {
namespace verbs_live_silk_file {

using nlohmann::json;
namespace ipc = kcore::ipc;

constexpr std::string_view kRowKeys[] = {"id",     "text",  "layer",  "x",     "y",       "rotation",
                                         "height", "width", "stroke", "align", "mirrored"};

kcore::Result<double> row_number(const json& row, const char* key, std::optional<double> fallback) {
  const json* v = kcore::arg_ptr(row, key);
  if (!v) {
    if (fallback) return *fallback;
    return ipc::silk_text_refused(std::string(key) + " must be a number");
  }
  if (!v->is_number()) return ipc::silk_text_refused(std::string(key) + " must be a number");
  const double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 100000)
    return ipc::silk_text_refused(std::string(key) + " is outside supported finite range");
  return d;
}

// An argument refusal answered by a live batch: nothing was sent to KiCad.
kcore::CoreError nothing_changed(kcore::CoreError e) {
  return kcore::with_detail(std::move(e), "_hint", "Nothing was changed.");
}

// A batch's list under `key`: absent, an empty list; present, an array of at
// most 2000 entries. Null is present: it is refused, not read as absent.
template <class Refuse>
kcore::Result<json> silk_list_under(const json& args, const char* key, Refuse refuse) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v) return json::array();
  if (!v->is_array() || v->size() > ipc::kMaxSilkRows) return refuse();
  return *v;
}

kcore::Result<json> silk_text_list_arg(const json& args, const char* key) {
  return silk_list_under(args, key, [key] {
    return ipc::silk_text_refused(std::string(key) + " must be an array with at most 2000 items");
  });
}

kcore::CoreError invalid_text(const std::string& message) { return kcore::core_error("invalid_text", message); }

kcore::Result<double> finite_text_number(const json& entry, const char* key, double fallback) {
  const json* v = entry.is_object() ? kcore::arg_ptr(entry, key) : nullptr;
  if (!v) return fallback;
  if (!v->is_number() || !std::isfinite(v->get<double>())) return invalid_text(std::string(key) + " must be finite");
  return v->get<double>();
}

bool flag(const json& entry, const char* key) {
  const json* v = entry.is_object() ? kcore::arg_ptr(entry, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

kcore::Result<ipc::LiveTextSpec> parse_text_args(const json& entry) {
  ipc::LiveTextSpec spec;
  const json* text = entry.is_object() ? kcore::arg_ptr(entry, "text") : nullptr;
  if (!text || !text->is_string()) return invalid_text("text is required");
  spec.text = text->get<std::string>();
  kcore::Result<double> height = finite_text_number(entry, "height", 1.0);
  if (!height) return height.error();
  kcore::Result<double> width = finite_text_number(entry, "width", *height);
  if (!width) return width.error();
  kcore::Result<double> stroke = finite_text_number(entry, "stroke", 0.15 * *height);
  if (!stroke) return stroke.error();
  if (*width > 1000 || *height > 1000 || *height <= 0 || *width <= 0 || *stroke <= 0)
    return invalid_text("positive dimensions in mm required; maximum text size 1000 mm");
  if (const json* a = kcore::arg_ptr(entry, "align"); a && a->is_string()) {
    if (*a == "left") spec.hAlign = 1;
    else if (*a == "right") spec.hAlign = 3;
    else if (*a != "center") return invalid_text("align must be left, center or right");
  }
  if (const json* a = kcore::arg_ptr(entry, "verticalAlign"); a && a->is_string()) {
    if (*a == "top") spec.vAlign = 1;
    else if (*a == "bottom") spec.vAlign = 3;
    else if (*a != "center") return invalid_text("verticalAlign must be top, center or bottom");
  }
  kcore::Result<double> x = finite_text_number(entry, "x", 0);
  if (!x) return x.error();
  kcore::Result<double> y = finite_text_number(entry, "y", 0);
  if (!y) return y.error();
  if (const json* f = kcore::arg_ptr(entry, "font"); f && f->is_string()) spec.font = f->get<std::string>();
  kcore::Result<double> rotation = finite_text_number(entry, "rotation", 0);
  if (!rotation) return rotation.error();
  spec.x = ipc::mm_to_nm(*x), spec.y = ipc::mm_to_nm(*y);
  spec.stroke = ipc::mm_to_nm(*stroke), spec.width = ipc::mm_to_nm(*width), spec.height = ipc::mm_to_nm(*height);
  spec.angle = *rotation;
  spec.mirrored = flag(entry, "mirrored"), spec.bold = flag(entry, "bold"), spec.italic = flag(entry, "italic");
  spec.multiline = spec.text.find('\n') != std::string::npos;
  return spec;
}

kcore::Result<double> silk_coordinate(const json& v) {
  if (!v.is_number() || !std::isfinite(v.get<double>()) || std::fabs(v.get<double>()) > 10000)
    return ipc::refuse_silk_graphic("invalid coordinate");
  return v.get<double>();
}

kcore::Result<ipc::SilkGraphicSpec> parse_silk_graphic(const json& g, const std::string& id) {
  using ipc::refuse_silk_graphic;
  if (!g.is_object()) return refuse_silk_graphic("graphic must be an object");
  for (const auto& [key, value] : g.items())
    if (key != "id" && key != "kind" && key != "layer" && key != "points" && key != "stroke")
      return refuse_silk_graphic("unsupported graphic property");
  ipc::SilkGraphicSpec spec;
  spec.id = id;
  const json* layer = kcore::arg_ptr(g, "layer");
  if (!layer || !layer->is_string() || (*layer != "F.SilkS" && *layer != "B.SilkS"))
    return refuse_silk_graphic("silkscreen layer required");
  spec.layer = layer->get<std::string>();
  const json* kind = kcore::arg_ptr(g, "kind");
  if (!kind || !kind->is_string()) return refuse_silk_graphic("kind required");
  spec.kind = kind->get<std::string>();
  std::size_t want = 0;
  if (spec.kind == "line" || spec.kind == "rect") want = 2;
  else if (spec.kind == "arc") want = 3;
  else if (spec.kind == "bezier") want = 4;
  else return refuse_silk_graphic("kind must be line, rect, arc or bezier");
  const json* points = kcore::arg_ptr(g, "points");
  if (!points || !points->is_array() || points->size() != want) return refuse_silk_graphic("wrong point count");
  for (const json& p : *points) {
    if (!p.is_array() || p.size() != 2) return refuse_silk_graphic("point requires x,y");
    kcore::Result<double> x = silk_coordinate(p[0]);
    if (!x) return x.error();
    kcore::Result<double> y = silk_coordinate(p[1]);
    if (!y) return y.error();
    spec.points.emplace_back(*x, *y);
  }
  const json* stroke = kcore::arg_ptr(g, "stroke");
  if (!stroke || !stroke->is_number() || !(stroke->get<double>() > 0 && stroke->get<double>() <= 5))
    return refuse_silk_graphic("stroke must be positive mm, at most 5");
  spec.stroke = stroke->get<double>();
  if (spec.points.front() == spec.points.back()) return refuse_silk_graphic("degenerate geometry");
  const auto& p = spec.points;
  if (spec.kind == "rect" && (p[0].first == p[1].first || p[0].second == p[1].second))
    return refuse_silk_graphic("degenerate rectangle");
  if (spec.kind == "arc" &&
      std::fabs((p[1].first - p[0].first) * (p[2].second - p[0].second) -
                (p[1].second - p[0].second) * (p[2].first - p[0].first)) < 1e-12)
    return refuse_silk_graphic("collinear arc");
  return spec;
}

kcore::Result<json> silk_batch_list(const json& args, const char* key) {
  return silk_list_under(args, key, [] { return ipc::refuse_silk_graphic("batch must be an array of at most 2000 items"); });
}

// How a silk batch's reply names what its read-back found.
struct SilkBatchWording {
  const char* hint;
  const char* readBackKey;       // the read-back's failure
  const char* remainingKey;      // removed ids still listed
  const char* missingKey;        // created or updated ids not listed
  const char* revisionErrorKey;  // the revision after the commit could not be read
  bool removalsOnly;             // the listing and deletionVerified are reported only when the batch removed
  bool everyCheckCounts;         // a failed revision, bounds or save read-back is no success either
};

constexpr SilkBatchWording kSilkGraphicsWording{
    "Inspect every postCommit error before retrying. Refresh the linked 3D viewer after edits. "
    "Coordinates are board-frame on either side, not mirrored screen coordinates.",
    "postCommitReadbackError", "remainingRemovedIds", "missingLiveIds", "postCommitRevisionError", false, true};
constexpr SilkBatchWording kSilkTextWording{
    "One native Undo step. Updates require full text definitions and preserve UUIDs; no "
    "content-based replacement. Inspect returned revision/bounds and refresh the linked 3D "
    "viewer. A postCommitError means committed: inspect state, never blindly replay.",
    "postCommitDeletionError", "remainingIds", "missingLiveIds", "postCommitError", true, false};

json silk_batch_reply(const ipc::SilkBatchOutcome& o, const SilkBatchWording& w) {
  const json drc = o.drc ? *o.drc : json(nullptr);
  if (o.dryRun)
    return {{"success", true}, {"mutated", false}, {"dryRun", true}, {"drc", drc},
            {"revision", o.checkedRevision}, {"source", "live-editor"}};
  json reply = {{"success", true}, {"committed", true}, {"mutated", true}, {"undoSteps", 1},
                {"createdIds", o.createdIds}, {"updatedIds", o.updatedIds}, {"removedIds", o.removedIds},
                {"drc", drc}, {"saved", o.saved}, {"source", "live-editor"}, {"_hint", w.hint}};
  const ipc::LiveReadBack& back = o.readBack;
  const bool report_listing = !w.removalsOnly || !o.removedIds.empty();
  if (back.listError) {
    if (report_listing) {
      reply[w.readBackKey] = *back.listError;
      reply["success"] = false;
    }
  } else {
    reply["verified"] = back.remaining.empty() && back.missing.empty();
    if (report_listing) reply["deletionVerified"] = back.remaining.empty();
    // A created or updated item KiCad does not list is no success either.
    if (!back.remaining.empty() || !back.missing.empty()) {
      reply[w.readBackKey] = {{w.remainingKey, back.remaining}, {w.missingKey, back.missing}};
      reply["success"] = false;
    }
  }
  if (o.revision) reply["revision"] = *o.revision;
  else if (o.revisionError) reply[w.revisionErrorKey] = *o.revisionError;
  if (o.bounds) reply["bounds"] = *o.bounds;
  else if (o.boundsError) reply["postCommitBoundsError"] = *o.boundsError;
  if (o.saveError) reply["postCommitSaveError"] = *o.saveError;
  if (o.save) ipc::add_format_change(reply, *o.save);
  if (w.everyCheckCounts && ((!o.revision && o.revisionError) || (!o.bounds && o.boundsError) || o.saveError))
    reply["success"] = false;
  return reply;
}

json silk_fields_reply(const ipc::SilkFieldsOutcome& o) {
  json reply = *o.record;
  reply["success"] = o.readBackOk;
  if (o.dryRun) return reply;
  reply["_hint"] =
      o.footprintRoute
          ? "This KiCad cannot update a field on its own, so the parent footprints were sent back with only these "
            "fields changed (pose and every other child exactly as KiCad sent them); otherBoardDataVerified and "
            "fieldsVerified confirm it. Inspect postCommit errors before any retry, then refresh the exact linked "
            "views."
          : "Only nested reference/value fields were updated; no whole footprint replacement. Inspect postCommit "
            "errors before any retry, then refresh the exact linked views and inspect the board.";
  if (o.closingPointsDropped)
    reply["_libraryParityHint"] = library_parity_hint();
  return reply;
}

// The update rows of a fields batch, or the refusal of the arguments.
std::optional<kcore::CoreError> silk_fields_rows(const json& args, std::vector<kcore::FieldRow>& rows) {
  const json* update = kcore::arg_ptr(args, "update");
  if (!update || !update->is_array() || update->empty() || update->size() > 2000)
    return kcore::with_detail(
        kcore::core_error("silk_field_refused", "update requires 1..2000 complete geometry definitions"), "mutated",
        false);
  if (find_arg(args, "create") || find_arg(args, "remove"))
    return kcore::with_detail(
        kcore::core_error("silk_field_refused", "fields are updated, never created or removed by this verb"),
        "mutated", false);
  for (const json& entry : *update) {
    kcore::FieldRow row;
    // A row that is no object has no id: the plan refuses it as such.
    if (!entry.is_object()) {
      rows.push_back(std::move(row));
      continue;
    }
    if (const json* id = kcore::arg_ptr(entry, "id"); id && id->is_string()) row.id = id->get<std::string>();
    row.hasText = entry.contains("text");
    if (const json* v = kcore::arg_ptr(entry, "visible")) {
      if (v->is_boolean()) row.visible = v->get<bool>();
      else row.visibleInvalid = true;
    }
    if (row.id && !row.hasText && !row.visibleInvalid) {
      json geometry = entry;
      geometry.erase("visible");
      geometry["text"] = "x";  // the field's own text is filled from the board
      kcore::Result<kcore::SilkTextRow> parsed = parse_silk_text_row(geometry, *row.id);
      if (parsed) row.geometry = std::move(*parsed);
      else row.geometryRefusal = parsed.error();
    }
    rows.push_back(std::move(row));
  }
  return std::nullopt;
}


}  // namespace verbs_live_silk_file

nlohmann::json silk_graphics_batch_reply(const kcore::ipc::SilkBatchOutcome& outcome) {
  return verbs_live_silk_file::silk_batch_reply(outcome, verbs_live_silk_file::kSilkGraphicsWording);
}

nlohmann::json silk_text_batch_reply(const kcore::ipc::SilkBatchOutcome& outcome) {
  return verbs_live_silk_file::silk_batch_reply(outcome, verbs_live_silk_file::kSilkTextWording);
}

nlohmann::json live_silk_graphics_batch(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_silk_file;
  ipc::SilkGraphicsBatch batch;
  batch.target = live_target_arg(args);
  // A refused entry is answered by the batch at its turn, after the board's
  // revision and the entries before it (and an update's id) are checked.
  using Refusal = ipc::SilkEntryRefusal;
  kcore::Result<json> creates = silk_batch_list(args, "create");
  if (!creates) batch.createsRefusal = Refusal{nothing_changed(creates.error()), std::nullopt};
  for (const json& g : creates ? *creates : json::array()) {
    if (g.is_object() && g.contains("id")) {
      batch.createsRefusal =
          Refusal{nothing_changed(ipc::refuse_silk_graphic("create IDs are bridge-assigned")), std::nullopt};
      break;
    }
    kcore::Result<ipc::SilkGraphicSpec> spec = parse_silk_graphic(g, "");
    if (!spec) {
      batch.createsRefusal = Refusal{nothing_changed(spec.error()), std::nullopt};
      break;
    }
    batch.creates.push_back(std::move(*spec));
  }
  kcore::Result<json> updates = silk_batch_list(args, "update");
  if (!updates) batch.updatesRefusal = Refusal{nothing_changed(updates.error()), std::nullopt};
  for (const json& g : updates ? *updates : json::array()) {
    const json* id = g.is_object() ? kcore::arg_ptr(g, "id") : nullptr;
    if (!id || !id->is_string()) {
      batch.updatesRefusal = Refusal{nothing_changed(ipc::refuse_silk_graphic("update needs id")), std::nullopt};
      break;
    }
    kcore::Result<ipc::SilkGraphicSpec> spec = parse_silk_graphic(g, id->get<std::string>());
    if (!spec) {
      batch.updatesRefusal = Refusal{nothing_changed(spec.error()), id->get<std::string>()};
      break;
    }
    batch.updates.push_back(std::move(*spec));
  }
  kcore::Result<json> removes = silk_batch_list(args, "remove");
  if (!removes) batch.removesRefusal = Refusal{nothing_changed(removes.error()), std::nullopt};
  for (const json& r : removes ? *removes : json::array()) {
    if (!r.is_string()) {
      batch.removesRefusal = Refusal{nothing_changed(ipc::refuse_silk_graphic("remove needs IDs")), std::nullopt};
      break;
    }
    batch.removes.push_back(r.get<std::string>());
  }
  batch.dryRun = kcore::safety_flag(args, "dryRun");
  batch.save = bool_arg(args, "save");
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    batch.expectedRevision = expected;
    kcore::Result<ipc::SilkBatchOutcome> done = ipc::silk_graphics_batch_live(batch, dirs);
    if (!done) return kcore::Result<json>(done.error());
    return kcore::Result<json>(silk_graphics_batch_reply(*done));
  });
}

nlohmann::json live_silk_fields_batch(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_silk_file;
  ipc::SilkFieldsBatch batch;
  batch.target = live_target_arg(args);
  // A refusal of the arguments is answered after the board's revision has
  // been checked, as the rows' own refusals are.
  batch.refusal = silk_fields_rows(args, batch.rows);
  if (batch.refusal) batch.refusal = nothing_changed(*batch.refusal);
  batch.dryRun = kcore::safety_flag(args, "dryRun");
  batch.save = bool_arg(args, "save");
  batch.allowUnitsDrop = bool_arg(args, "allowUnitsDrop");
  batch.allowNewWarnings = bool_arg(args, "allowNewWarnings");
  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    batch.expectedRevision = expected;
    kcore::Result<ipc::SilkFieldsOutcome> moved = ipc::silk_fields_batch_live(batch, dirs);
    if (moved) return kcore::Result<json>(silk_fields_reply(*moved));
    if (moved.error().code == "field_move_drops_units")
      return kcore::Result<json>(kcore::with_detail(
          moved.error(), "_hint",
          "Nothing changed. Edit the closed board instead (save, close the board in KiCad; kicad_silk_designators "
          "writes labels into the file), or pass allowUnitsDrop:true to accept losing the pin groups."));
    return kcore::Result<json>(moved.error());
  });
}


nlohmann::json live_text_bounds(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_silk_file;
  const json* texts = kcore::arg_ptr(args, "texts");
  const std::string_view hint = "texts is [{text, height?, width?, stroke?, align?, verticalAlign?, x?, y?, rotation?}]";
  if (!texts || !texts->is_array()) return core_error_reply(invalid_text("texts must be a nonempty array"), hint);
  if (texts->empty() || texts->size() > ipc::kMaxTextBounds)
    return core_error_reply(invalid_text("texts must contain 1..2000 entries"), hint);
  std::vector<ipc::LiveTextSpec> specs;
  for (const json& entry : *texts) {
    kcore::Result<ipc::LiveTextSpec> spec = parse_text_args(entry);
    if (!spec) return core_error_reply(spec.error(), hint);
    specs.push_back(std::move(*spec));
  }
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  const kcore::LiveTarget target = live_target_arg(args);
  // A 16-digit revision is compared in kind, as the write verbs do.
  kcore::Result<ipc::TranslatedRevision> translated = ipc::translate_standard_revision(target, *revision, dirs);
  if (!translated) return ipc_error_reply(translated.error());
  kcore::Result<ipc::TextBounds> bounds = ipc::text_bounds_live(target, dirs, translated->expected, specs);
  if (!bounds) return ipc_error_reply(bounds.error());
  json out = json::array();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const json& entry = (*texts)[i];
    const json* id = kcore::arg_ptr(entry, "id");
    const json* text = kcore::arg_ptr(entry, "text");
    const std::array<double, 4>& b = bounds->boxes[i];
    out.push_back({{"id", id ? *id : json()}, {"text", text ? *text : json()}, {"box", {b[0], b[1], b[2], b[3]}}});
  }
  return json{{"success", true},
              {"mutated", false},
              {"revision", bounds->revision},
              {"source", "native-GetTextExtents"},
              {"units", "mm"},
              {"texts", std::move(out)},
              {"_hint", "Native axis-aligned rendered bounds at the requested rotation and justification. Keep holes, "
                        "exposed pads and component bodies as separate obstacles. This does not place text or certify "
                        "readability."}};
}

kcore::Result<kcore::SilkTextRow> parse_silk_text_row(const nlohmann::json& row, const std::string& id) {
  using namespace verbs_live_silk_file;
  using ipc::silk_text_refused;
  if (!row.is_object()) return silk_text_refused("text row must be an object");
  std::vector<std::string> unknown;
  for (const auto& [key, value] : row.items())
    if (std::find(std::begin(kRowKeys), std::end(kRowKeys), key) == std::end(kRowKeys)) unknown.push_back(key);
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string accepted;
    for (std::string_view k : kRowKeys) accepted += (accepted.empty() ? "" : ", ") + std::string(k);
    return silk_text_refused("unsupported text field " + unknown.front() + "; accepted fields: " + accepted +
                             ". (size is height and width, thickness is stroke, mirror is mirrored; bottom text is "
                             "mirrored by default)");
  }
  kcore::SilkTextRow out;
  out.id = id;
  const json* text = kcore::arg_ptr(row, "text");
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty() ||
      text->get_ref<const std::string&>().size() > 4096)
    return silk_text_refused("text must contain 1..4096 bytes");
  out.text = text->get<std::string>();
  const json* layer = kcore::arg_ptr(row, "layer");
  if (!layer || !layer->is_string() || (*layer != "F.SilkS" && *layer != "B.SilkS"))
    return silk_text_refused("layer must be F.SilkS or B.SilkS");
  out.layer = layer->get<std::string>();
  kcore::Result<double> height = row_number(row, "height", std::nullopt);
  if (!height) return height.error();
  kcore::Result<double> width = row_number(row, "width", *height);
  if (!width) return width.error();
  kcore::Result<double> stroke = row_number(row, "stroke", std::nullopt);
  if (!stroke) return stroke.error();
  if (!(*height > 0 && *height <= 100 && *width > 0 && *width <= 100 && *stroke > 0 &&
        *stroke <= std::min(*height, *width)))
    return silk_text_refused("positive text dimensions required; stroke must not exceed height/width");
  out.height = *height, out.width = *width, out.stroke = *stroke;
  if (const json* align = kcore::arg_ptr(row, "align")) {
    if (!align->is_string()) return silk_text_refused("align must be a string");
    out.align = align->get<std::string>();
    if (out.align != "left" && out.align != "center" && out.align != "right")
      return silk_text_refused("align must be left, center or right");
  }
  out.mirrored = out.layer == "B.SilkS";
  if (const json* mirrored = kcore::arg_ptr(row, "mirrored")) {
    if (!mirrored->is_boolean()) return silk_text_refused("mirrored must be boolean");
    out.mirrored = mirrored->get<bool>();
  }
  kcore::Result<double> x = row_number(row, "x", std::nullopt);
  if (!x) return x.error();
  kcore::Result<double> y = row_number(row, "y", std::nullopt);
  if (!y) return y.error();
  kcore::Result<double> rotation = row_number(row, "rotation", 0.0);
  if (!rotation) return rotation.error();
  out.x = *x, out.y = *y, out.rotation = *rotation;
  return out;
}

nlohmann::json live_silk_text_batch(const CallContext& call, const nlohmann::json& args,
                                    const kcore::ipc::LiveKicadDirs& dirs) {
  using namespace verbs_live_silk_file;
  ipc::SilkTextBatch batch;
  batch.target = live_target_arg(args);
  // A refused entry is answered by the batch at its turn, after the board's
  // revision and the entries before it (and an update's id) are checked.
  kcore::Result<json> creates = silk_text_list_arg(args, "create");
  if (!creates) batch.createsRefusal = ipc::SilkEntryRefusal{nothing_changed(creates.error()), std::nullopt};
  for (const json& entry : creates ? *creates : json::array()) {
    if (entry.is_object() && entry.contains("id")) {
      batch.createsRefusal = ipc::SilkEntryRefusal{nothing_changed(
          ipc::silk_text_refused("create IDs are assigned by the bridge; use update to preserve an existing ID")),
          std::nullopt};
      break;
    }
    kcore::Result<kcore::SilkTextRow> row = parse_silk_text_row(entry, "");
    if (!row) {
      batch.createsRefusal = ipc::SilkEntryRefusal{nothing_changed(row.error()), std::nullopt};
      break;
    }
    batch.creates.push_back(std::move(*row));
  }
  kcore::Result<json> updates = silk_text_list_arg(args, "update");
  if (!updates) batch.updatesRefusal = ipc::SilkEntryRefusal{nothing_changed(updates.error()), std::nullopt};
  for (const json& entry : updates ? *updates : json::array()) {
    const json* id = entry.is_object() ? kcore::arg_ptr(entry, "id") : nullptr;
    if (!id || !id->is_string()) {
      batch.updatesRefusal = ipc::SilkEntryRefusal{
          nothing_changed(ipc::silk_text_refused("update requires a stable item id")), std::nullopt};
      break;
    }
    kcore::Result<kcore::SilkTextRow> row = parse_silk_text_row(entry, id->get<std::string>());
    if (!row) {
      batch.updatesRefusal = ipc::SilkEntryRefusal{nothing_changed(row.error()), id->get<std::string>()};
      break;
    }
    batch.updates.push_back(std::move(*row));
  }
  kcore::Result<json> removes = silk_text_list_arg(args, "remove");
  if (!removes) batch.removesRefusal = ipc::SilkEntryRefusal{nothing_changed(removes.error()), std::nullopt};
  for (const json& entry : removes ? *removes : json::array()) {
    if (!entry.is_string()) {
      batch.removesRefusal = ipc::SilkEntryRefusal{
          nothing_changed(ipc::silk_text_refused("remove entries must be stable item IDs")), std::nullopt};
      break;
    }
    batch.removes.push_back(entry.get<std::string>());
  }
  batch.allowOffBoard = bool_arg(args, "allowOffBoard");
  batch.dryRun = kcore::safety_flag(args, "dryRun");
  batch.save = bool_arg(args, "save");
  // The caller gave y-up points: the road turned them into KiCad's, or (a call
  // outside the road) still says so in `frame`.
  if (call.kicad_frame_args || call.frame == FrameArg::Standard) batch.fromStandardFrame = true;

  return with_board_revision(args, dirs, [&](const std::optional<std::string>& expected) {
    batch.expectedRevision = expected;
    kcore::Result<ipc::SilkBatchOutcome> placed = ipc::silk_text_batch_live(batch, dirs);
    if (placed) return kcore::Result<json>(silk_text_batch_reply(*placed));
    if (placed.error().code == "text_off_board") {
      const bool looks_standard = placed.error().detail_or_empty().value("looksLikeStandardFrame", false);
      return kcore::Result<json>(kcore::with_detail(
          placed.error(), "_hint",
          looks_standard
              ? "These y values are negative and their mirror (-y) is on the board: they look like kicad_silk_state's "
                "y-up (standard frame) positions. Pass frame:\"standard\" with them, or read kicad_silk_state with "
                "frame:\"kicad\"."
              : "Give a position inside the board outline (outline below, KiCad's y-down frame unless you pass "
                "frame:\"standard\"), or allowOffBoard:true if the text really belongs off the board."));
    }
    return kcore::Result<json>(placed.error());
  });
}

}  // namespace trelvo
