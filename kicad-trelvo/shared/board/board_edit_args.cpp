#include "kicad-trelvo/shared/board/board_edit_args.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace board_edit_args_file {

using kcore::Result;
using kcore::unchanged_error;
using nlohmann::json;

// A non-negative whole JSON number (2.0 and texts are not), else none.
std::optional<std::uint64_t> whole_number(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const std::int64_t n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// {x, y} or [x, y, …] of numbers, y negated for the standard frame.
std::optional<kcore::BoardPoint> board_point(const json* p, bool negate_y) {
  if (!p) return std::nullopt;
  std::optional<kcore::BoardPoint> out;
  if (p->is_object()) {
    const json* x = find_arg(*p, "x");
    const json* y = find_arg(*p, "y");
    if (x && y && x->is_number() && y->is_number()) out = kcore::BoardPoint{x->get<double>(), y->get<double>()};
  } else if (p->is_array() && p->size() >= 2 && (*p)[0].is_number() && (*p)[1].is_number()) {
    out = kcore::BoardPoint{(*p)[0].get<double>(), (*p)[1].get<double>()};
  }
  if (out && negate_y) out->second = -out->second;
  return out;
}

kcore::CoreError invalid(std::string message) { return unchanged_error("invalid_args", std::move(message)); }

// What one footprint's edit asks for: the edit item, or the arguments
// themselves. The first unusable key is the refusal, in the order the edit
// applies them.
Result<kcore::FootprintFieldChange> field_change(const json& source) {
  kcore::FootprintFieldChange change;
  if (const json* v = find_arg(source, "value")) {
    if (!v->is_string()) return invalid("value is a string");
    change.value = v->get<std::string>();
  }
  const json* nr = find_arg(source, "newReference");
  if (!nr) nr = find_arg(source, "reference");
  if (nr) {
    if (!nr->is_string() || kcore::trim_ws(nr->get<std::string>()).empty())
      return invalid("newReference is a non-empty string");
    change.newReference = nr->get<std::string>();
  }
  if (const json* fields = find_arg(source, "fields")) {
    if (!fields->is_object()) return invalid("fields maps names to values (null removes a user field)");
    std::vector<std::pair<std::string, std::optional<std::string>>> list;
    for (const auto& [name, value] : fields->items()) {  // sorted by name
      if (value.is_null()) {
        if (kcore::mandatory_footprint_field(name))
          return invalid(name + " is a mandatory field and cannot be removed");
        list.emplace_back(name, std::nullopt);
      } else {
        list.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    change.fields = std::move(list);
  }
  json attrs = json::object();
  if (const json* a = find_arg(source, "attributes"); a && a->is_object()) attrs = *a;
  change.attributesGiven = find_arg(source, "attributes") != nullptr;
  for (const kcore::FootprintAttributeFlag& row : kcore::footprint_attribute_flags())
    if (const json* v = find_arg(source, row.key)) {
      attrs[row.key] = *v;
      change.attributesGiven = true;
    }
  if (!attrs.empty()) {
    kcore::FootprintAttributesChange a;
    if (const json* t = find_arg(attrs, "type")) {
      if (!(t->is_string() && (*t == "smd" || *t == "through_hole" || *t == "unspecified")))
        return invalid("type must be smd, through_hole or unspecified");
      a.type = t->get<std::string>();
    }
    for (const kcore::FootprintAttributeFlag& row : kcore::footprint_attribute_flags())
      if (const json* v = find_arg(attrs, row.key)) {
        if (!v->is_boolean()) return invalid(std::string(row.key) + " must be true or false");
        a.flags.emplace_back(row.key, v->get<bool>());
      }
    for (const auto& [key, v] : attrs.items()) {  // in key order
      const auto& table = kcore::footprint_attribute_flags();
      if (key == "type" || std::any_of(table.begin(), table.end(), [&](const auto& row) { return key == row.key; }))
        continue;
      a.others.emplace_back(key, v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt);
    }
    change.attributes = std::move(a);
  }
  if (const json* l = find_arg(source, "locked")) {
    if (!l->is_boolean()) return invalid("locked is true or false");
    change.locked = l->get<bool>();
  }
  const bool fields_change = change.fields && !change.fields->empty();
  if (!change.value && !change.newReference && !fields_change && !change.attributes && !change.locked)
    return unchanged_error("missing_arg",
                           "Nothing to change: pass value, newReference, fields, attributes (dnp, "
                           "excludeFromBom, excludeFromPosFiles, ...) or locked");
  return change;
}

// An entry of edits names one footprint: one that lists several (refs, as
// the top level takes them) is told so, since "no ref" alone reads as a typo.
kcore::CoreError unnamed_edit(std::size_t i, const json& entry) {
  const kcore::CoreError e = unchanged_error("missing_ref", "edits[" + std::to_string(i) + "] has no ref");
  if (find_arg(entry, "refs") != nullptr)
    return kcore::with_detail(e, "_hint",
                              "Each entry of edits names ONE footprint by ref; refs is read only at the top level. "
                              "Give every part its own entry ({\"ref\": \"R7\", ...its changes}), or leave edits out "
                              "and pass refs with the changes beside it.");
  return kcore::with_detail(e, "_hint",
                            "Each entry of edits names its footprint by ref: [{\"ref\": \"R7\", \"value\": \"4k7\"}].");
}

// The references and their items come first: a malformed list is refused
// before any one edit is read.
Result<std::vector<kcore::FootprintFieldEdit>> field_edits(const json& args) {
  std::vector<kcore::FootprintFieldEdit> out;
  if (const json* edits = find_arg(args, "edits")) {
    if (!edits->is_array() || edits->empty()) return invalid("edits is a list of {ref, ...the fields to change}");
    for (std::size_t i = 0; i < edits->size(); ++i) {
      const json* ref = find_arg((*edits)[i], "ref");
      std::string trimmed = ref && ref->is_string() ? kcore::trim_ws(ref->get<std::string>()) : "";
      if (trimmed.empty()) return unnamed_edit(i, (*edits)[i]);
      for (const kcore::FootprintFieldEdit& e : out)
        if (kcore::ascii_lower(e.ref) == kcore::ascii_lower(trimmed))
          return unchanged_error("invalid_refs", trimmed + " is edited twice; merge its edits into one entry");
      out.push_back({trimmed, {}});
    }
    if (out.size() > 256) return unchanged_error("invalid_refs", "At most 256 refs per call");
    for (std::size_t i = 0; i < out.size(); ++i) {
      Result<kcore::FootprintFieldChange> change = field_change((*edits)[i]);
      if (!change) return change.error();
      out[i].change = std::move(*change);
    }
    return out;
  }
  Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  if (refs->size() > 1 && (find_arg(args, "newReference") || find_arg(args, "reference")))
    return invalid("newReference renames one footprint; pass a single ref");
  Result<kcore::FootprintFieldChange> whole = field_change(args);
  if (!whole) return whole.error();
  for (const std::string& r : *refs) out.push_back({r, *whole});
  return out;
}

Result<kcore::OutlineShape> outline_shape(const json& args, const std::string& shape) {
  if (shape == "polygon") {
    const json* points = find_arg(args, "points");
    if (!points || !points->is_array()) return unchanged_error("missing_arg", "points: [[x,y], ...] (3 or more, mm)");
    if (points->size() < 3 || points->size() > 10000) return invalid("points needs 3 to 10000 vertices");
    kcore::OutlinePolygon polygon;
    for (const json& p : *points) {
      if (!p.is_array() || p.size() != 2) return invalid("each point is [x, y]");
      Result<double> x = kcore::mm_number(p[0], "x", false);
      if (!x) return x.error();
      Result<double> y = kcore::mm_number(p[1], "y", false);
      if (!y) return y.error();
      polygon.points.emplace_back(*x, *y);
    }
    return kcore::OutlineShape{std::move(polygon)};
  }
  kcore::OutlineRectangle rect;
  Result<double> w = mm_arg(args, "width");
  if (!w) return w.error();
  Result<double> h = mm_arg(args, "height");
  if (!h) return h.error();
  if (*w <= 0 || *h <= 0) return invalid("width and height must be positive");
  rect.width = *w;
  rect.height = *h;
  Result<std::optional<double>> ax = opt_mm_arg(args, "x");
  if (!ax) return ax.error();
  Result<std::optional<double>> ay = opt_mm_arg(args, "y");
  if (!ay) return ay.error();
  rect.x = *ax;
  rect.y = *ay;
  if (const json* center = find_arg(args, "center"); center && center->is_array() && center->size() == 2)
    rect.center = std::pair{kcore::as_f64_or_zero((*center)[0]), kcore::as_f64_or_zero((*center)[1])};
  if (shape.starts_with("rounded")) {
    Result<double> rr = mm_arg(args, "radius");
    if (!rr) return rr.error();
    rect.radius = *rr;
  } else {
    Result<std::optional<double>> rr = opt_mm_arg(args, "radius");
    if (!rr) return rr.error();
    rect.radius = rr->value_or(0);
  }
  if (rect.radius < 0 || 2 * rect.radius > std::min(rect.width, rect.height) + 1e-9)
    return invalid("radius must be between 0 and half the shorter side");
  return kcore::OutlineShape{rect};
}

// Pad number -> net name as an object of texts. The pads are wired in key
// order, so the entries before a net that is no text are kept: their own
// refusals (an unknown pad or net) answer first.
struct PadNetsArg {
  kcore::PadNets nets;
  std::optional<kcore::CoreError> refusal;
};
PadNetsArg pad_nets(const json& object) {
  PadNetsArg out;
  for (const auto& [pad, net] : object.items()) {
    if (!net.is_string()) {
      out.refusal = invalid("nets maps pad numbers to net names");
      break;
    }
    out.nets[pad] = net.get<std::string>();
  }
  return out;
}

}  // namespace board_edit_args_file

using nlohmann::json;

kcore::LiveTarget live_target_arg(const json& args) {
  kcore::LiveTarget target;
  const json* fp = find_arg(args, "filePath");
  target.filePathGiven = fp != nullptr;
  if (fp && fp->is_string()) target.filePath = fp->get<std::string>();
  if (const json* s = find_arg(args, "socketPath"); s && !s->is_null()) {
    if (s->is_string()) target.socketPath = s->get<std::string>();
    else target.socketPathInvalid = true;
  }
  // Whole milliseconds from 1000 to 60000; a negative or other value keeps the default.
  if (const json* v = find_arg(args, "ipcTimeoutMs"); v && v->is_number_integer()) {
    const bool negative = !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
    if (!negative) {
      const std::uint64_t ms = v->get<std::uint64_t>();
      target.callTimeout = std::chrono::milliseconds(ms < 1001 ? 1000 : ms > 60000 ? 60000 : ms);
    }
  }
  return target;
}

std::optional<std::string> board_file_arg(const json& args) {
  for (const char* key : {"filePath", "boardPath"})
    if (auto s = opt_string_arg(args, key)) return s;
  return std::nullopt;
}


std::optional<kcore::EditSource> edit_source_arg(const json& args) {
  const json* s = find_arg(args, "source");
  const std::string source = s && s->is_string() ? s->get<std::string>() : "auto";
  if (source == "auto") return kcore::EditSource::Auto;
  if (source == "live") return kcore::EditSource::Live;
  if (source == "file") return kcore::EditSource::File;
  return std::nullopt;
}

std::variant<kcore::BoardEditRequest, json> board_edit_request(const json& args) {
  kcore::BoardEditRequest request;
  kcore::Result<std::optional<std::string>> revision = expected_revision_arg(args);
  if (!revision) return core_error_reply(revision.error(), "");
  request.expectedRevision = std::move(*revision);
  request.boardFile = board_file_arg(args);
  request.live = live_target_arg(args);
  request.dryRun = kcore::safety_flag(args, "dryRun");
  const json* validate = find_arg(args, "validate");
  request.validate = !(validate && validate->is_boolean() && !validate->get<bool>());
  request.save = bool_arg(args, "save");
  return request;
}

kcore::Result<std::vector<std::string>> refs_arg(const json& args) {
  const json* refs = find_arg(args, "refs");
  if (refs && refs->is_array()) {
    std::vector<std::string> out;
    for (const json& item : *refs) {
      const json* text = nullptr;
      if (item.is_string()) text = &item;
      else if (item.is_object()) {
        const json* r = find_arg(item, "ref");
        if (r && r->is_string()) text = r;
      }
      if (!text) continue;
      std::string trimmed = kcore::trim_ws(text->get_ref<const std::string&>());
      if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    if (out.size() > 256) return kcore::unchanged_error("invalid_refs", "At most 256 refs per call");
    if (!out.empty()) return out;
  } else if (auto ref = string_arg(args, "ref")) {
    return std::vector<std::string>{kcore::trim_ws(*ref)};
  }
  return kcore::unchanged_error("missing_ref", "Pass ref (\"U1\") or refs ([\"U1\",\"C3\"])");
}

kcore::Result<kcore::FlipRequest> flip_request(const json& args) {
  kcore::FlipRequest request;
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  request.refs = std::move(*refs);
  request.allowLocked = bool_arg(args, "allowLocked");
  if (const json* d = find_arg(args, "direction"); d && d->is_string()) {
    const std::string dir = d->get<std::string>();
    if (dir == "top_bottom" || dir == "topBottom" || dir == "tb") request.leftRight = false;
    else if (!(dir == "left_right" || dir == "leftRight" || dir == "lr"))
      request.directionRefusal =
          board_edit_args_file::invalid("direction must be left_right or top_bottom, not '" + dir + "'");
  }
  const json* native = find_arg(args, "native");
  request.nativeAllowed = !(native && native->is_boolean() && !native->get<bool>());
  return request;
}

kcore::Result<kcore::FootprintFieldsRequest> footprint_fields_request(const json& args) {
  kcore::Result<std::vector<kcore::FootprintFieldEdit>> edits = board_edit_args_file::field_edits(args);
  if (!edits) return edits.error();
  return kcore::FootprintFieldsRequest{std::move(*edits)};
}

kcore::Result<kcore::DeleteFootprintsRequest> delete_footprints_request(const json& args) {
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  return kcore::DeleteFootprintsRequest{std::move(*refs), bool_arg(args, "allowLocked")};
}

kcore::DeleteGraphicsRequest delete_graphics_request(const json& args) {
  kcore::DeleteGraphicsRequest request;
  const json* ids = find_arg(args, "uuids");
  if (!ids) ids = find_arg(args, "itemIds");
  if (ids && ids->is_array())
    for (const json& id : *ids)
      if (id.is_string()) request.uuids.push_back(id.get<std::string>());
  request.layer = opt_string_arg(args, "layer");
  if (const json* t = find_arg(args, "type")) {
    auto take = [&](const json& v) {
      if (v.is_string()) request.kinds.push_back(v.get<std::string>());
    };
    if (t->is_array()) for (const json& v : *t) take(v);
    else take(*t);
  }
  return request;
}

kcore::RemoveItemsRequest remove_items_request(const json& args, bool y_up) {
  using board_edit_args_file::board_point;
  kcore::RemoveItemsRequest request;
  const bool negate = y_up;
  if (const json* tracks = find_arg(args, "tracks"); tracks && tracks->is_array())
    for (const json& item : *tracks)
      request.tracks.push_back({board_point(find_arg(item, "start"), negate),
                                board_point(find_arg(item, "end"), negate), opt_string_arg(item, "layer")});
  if (const json* vias = find_arg(args, "vias"); vias && vias->is_array())
    for (const json& item : *vias) {
      const json* p = find_arg(item, "position");
      request.vias.push_back(board_point(p ? p : &item, negate));
    }
  return request;
}

kcore::Result<std::uint64_t> layer_count_arg(const json& args) {
  const json* count = find_arg(args, "count");
  if (!count) count = find_arg(args, "layers");
  if (auto n = board_edit_args_file::whole_number(count)) return *n;
  return kcore::unchanged_error("missing_arg", "count: 2, 4, 6 or 8");
}

kcore::Result<kcore::OutlineRequest> outline_request(const json& args) {
  kcore::OutlineRequest request;
  kcore::Result<std::optional<double>> lw = opt_mm_arg(args, "lineWidth");
  if (!lw) return lw.error();
  request.lineWidth = lw->value_or(0.05);
  if (!(request.lineWidth > 0 && request.lineWidth < 5))
    return board_edit_args_file::invalid("lineWidth must be between 0 and 5 mm");
  // Either read the other way would write another outline than asked.
  for (auto [key, field] : {std::pair{"replace", &request.replace}, std::pair{"append", &request.append}}) {
    kcore::Result<bool> flag = flag_arg(args, key, false);
    if (!flag) return flag.error();
    *field = *flag;
  }
  if (auto s = opt_string_arg(args, "shape")) request.shapeName = *s;
  else if (find_arg(args, "points")) request.shapeName = "polygon";
  else if (find_arg(args, "radius")) request.shapeName = "rounded";
  else request.shapeName = "rectangle";
  const std::string& shape = request.shapeName;
  const bool rect_like = shape == "rectangle" || shape == "rect" || shape == "rounded" || shape == "rounded_rectangle";
  // The shape is judged after the outline already on the board.
  if (!rect_like && shape != "polygon") {
    request.shapeRefusal =
        board_edit_args_file::invalid("shape must be rectangle, rounded or polygon, not '" + shape + "'");
    return request;
  }
  kcore::Result<kcore::OutlineShape> outline = board_edit_args_file::outline_shape(args, shape);
  if (outline) request.shape = std::move(*outline);
  else request.shapeRefusal = outline.error();
  return request;
}

kcore::Result<kcore::AddFootprintRequest> add_footprint_request(const json& args,
                                                                std::optional<kcore::LibraryFootprint> library) {
  using board_edit_args_file::invalid;
  using board_edit_args_file::whole_number;
  kcore::AddFootprintRequest request;
  request.library = std::move(library);
  kcore::Result<double> x = mm_arg(args, "x");
  if (!x) return x.error();
  kcore::Result<double> y = mm_arg(args, "y");
  if (!y) return y.error();
  kcore::Result<std::optional<double>> rot = opt_mm_arg(args, "rotation");
  if (!rot) return rot.error();
  request.x = *x;
  request.y = *y;
  // A copy keeps its own rotation unless rotation was sent at all.
  if (find_arg(args, "rotation")) request.rotation = rot->value_or(0);

  if (const json* s = find_arg(args, "side"); s && s->is_string()) {
    const std::string side = kcore::ascii_lower(kcore::trim_ws(s->get<std::string>()));
    if (side == "f.cu" || side == "f" || side == "front" || side == "top") request.back = false;
    else if (side == "b.cu" || side == "b" || side == "back" || side == "bottom") request.back = true;
    else return kcore::unchanged_error("invalid_side", "side must be F.Cu or B.Cu, not '" + side + "'");
  }
  request.count = whole_number(find_arg(args, "count")).value_or(1);
  if (request.count < 1 || request.count > 100) return invalid("count must be 1..100");
  const kcore::CoreError no_pitch = kcore::unchanged_error("missing_arg", "count > 1 needs pitch: [dx, dy] in mm");
  if (const json* p = find_arg(args, "pitch"); p && !p->is_null()) {
    if (p->is_number()) {
      request.pitch = std::pair{p->get<double>(), 0.0};
    } else if (p->is_array() && p->size() == 2) {
      kcore::Result<double> dx = kcore::mm_number((*p)[0], "pitch x", false);
      if (!dx) return dx.error();
      kcore::Result<double> dy = kcore::mm_number((*p)[1], "pitch y", false);
      if (!dy) return dy.error();
      request.pitch = std::pair{*dx, *dy};
    } else {
      return no_pitch;
    }
  }
  if (!request.pitch && request.count != 1) return no_pitch;
  request.columns = whole_number(find_arg(args, "columns")).value_or(request.count);
  if (request.columns == 0) request.columns = 1;
  request.value = opt_string_arg(args, "value");
  if (const json* nets = find_arg(args, "nets"); nets && nets->is_object()) {
    if (request.count >= 2) return invalid("nets is for a single footprint (count 1)");
    board_edit_args_file::PadNetsArg typed = board_edit_args_file::pad_nets(*nets);
    request.nets = std::move(typed.nets);
    request.netsRefusal = std::move(typed.refusal);
  }
  if (const json* dup = find_arg(args, "duplicateOf"); dup && dup->is_string())
    request.duplicateOf = dup->get<std::string>();
  kcore::Result<bool> keep_nets = flag_arg(args, "keepNets", false);
  if (!keep_nets) return keep_nets.error();
  request.keepNets = *keep_nets;
  request.reference = opt_string_arg(args, "reference");
  return request;
}

kcore::Result<kcore::MountingHoleRequest> mounting_hole_request(const json& args,
                                                                std::optional<kcore::LibraryFootprint> library) {
  kcore::MountingHoleRequest request;
  request.library = std::move(library);
  kcore::Result<double> x = mm_arg(args, "x");
  if (!x) return x.error();
  kcore::Result<double> y = mm_arg(args, "y");
  if (!y) return y.error();
  kcore::Result<double> drill = mm_arg(args, "drill");
  if (!drill) return drill.error();
  if (*drill < 0.1 || *drill > 50) return board_edit_args_file::invalid("drill must be 0.1 to 50 mm");
  request.x = *x;
  request.y = *y;
  request.drill = *drill;
  const json* net = find_arg(args, "net");
  request.plated = bool_arg(args, "plated") || net;
  kcore::Result<std::optional<double>> pad = opt_mm_arg(args, "padDiameter");
  if (!pad) return pad.error();
  if (request.plated) {
    request.padDiameter = pad->value_or(kcore::round_scaled_signed(*drill * 2, 1e6));
    if (request.padDiameter <= *drill)
      return board_edit_args_file::invalid("padDiameter must exceed the drill for a plated hole");
  }
  request.padDiameterGiven = find_arg(args, "padDiameter") != nullptr;
  request.reference = opt_string_arg(args, "reference").value_or("H");
  if (net) {
    request.netValue = std::make_shared<const json>(*net);
    if (net->is_string()) request.net = net->get<std::string>();
  }
  return request;
}

kcore::Result<kcore::SwapFootprintRequest> swap_footprint_request(const json& args, kcore::LibraryFootprint library) {
  using board_edit_args_file::invalid;
  kcore::SwapFootprintRequest request;
  request.library = std::move(library);
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  if (refs->size() != 1) return invalid("swap_footprint takes one ref: the part whose footprint changes");
  request.ref = std::move(refs->front());
  const json* as = find_arg(args, "assigns");
  if (as && as->is_object()) {
    board_edit_args_file::PadNetsArg typed = board_edit_args_file::pad_nets(*as);
    request.assigns = std::move(typed.nets);
    request.assignsRefusal = std::move(typed.refusal);
  } else if (as && as->is_string()) {
    const std::string all = as->get<std::string>();
    std::size_t pos = 0;
    while (pos <= all.size()) {
      const std::size_t semi = std::min(all.find(';', pos), all.size());
      const std::string piece = kcore::trim_ws(std::string_view(all).substr(pos, semi - pos));
      pos = semi + 1;
      if (piece.empty()) continue;
      const std::size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        request.assigns.clear();
        request.assignsRefusal = invalid("assigns entry '" + piece + "' is not pad=NET");
        break;
      }
      request.assigns[kcore::trim_ws(piece.substr(0, eq))] = kcore::trim_ws(piece.substr(eq + 1));
    }
  }
  return request;
}

namespace board_edit_args_pours {

using nlohmann::json;
using kcore::Result;

constexpr const char* kPourChangeKeys = "clearanceMm, minWidthMm, thermals, connection, priority, net, keepIslands";

// Absent or null: not given; a number in [0, 100): taken; anything else refused.
Result<std::optional<double>> pour_mm_arg(const json& pour, std::string_view key) {
  const json* v = find_arg(pour, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (v->is_number()) {
    const double d = v->get<double>();
    if (d >= 0 && d < 100) return std::optional<double>(d);
  }
  return kcore::unchanged_error("invalid_args",
                                std::string(key) + " must be a distance in mm (0 to 100), not " + v->dump());
}

// The first unusable key is the refusal, in the order the edit applies them.
// Every refusal waits in the change for the routine to reach its entry: the
// pours before it are matched first, and their refusals come first.
kcore::PourChange pour_change(const json& pour) {
  kcore::PourChange c;
  c.echo = pour.dump();
  bool changes = false;
  for (const char* key : {"clearanceMm", "minWidthMm", "thermals", "connection", "priority", "net", "keepIslands"})
    if (const json* v = pour.is_object() ? find_arg(pour, key) : nullptr; v && !v->is_null()) changes = true;
  if (!changes) {
    c.entryRefusal =
        kcore::unchanged_error("invalid_args", "pour " + c.echo + " changes nothing: give one of " + kPourChangeKeys);
    return c;
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json* v = find_arg(pour, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  c.id = text("id");
  if (const json* i = find_arg(pour, "pourIndex"); i && i->is_number_integer()) {
    const std::int64_t n = i->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                         i->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                                   : i->get<std::int64_t>();
    if (n >= 0) c.pourIndex = n;
  }
  c.name = text("name");
  c.net = text("net");
  c.layer = text("layer");
  if (!c.id && !c.pourIndex && !c.name && !c.net) {
    c.entryRefusal = kcore::with_reason(kcore::unchanged_error("invalid_args",
                                                               "each pour needs id (from a pour read), pourIndex, "
                                                               "name, or net with an optional layer"),
                                        kcore::BoardReason::pour_unidentified);
    return c;
  }
  // The values are judged once the pour is matched: a refusal is kept for then.
  const auto values = [&]() -> std::optional<kcore::CoreError> {
    Result<std::optional<double>> clearance = pour_mm_arg(pour, "clearanceMm");
    if (!clearance) return clearance.error();
    c.clearanceMm = *clearance;
    c.connection = text("connection");
    if (const std::optional<std::string>& conn = c.connection;
        conn && *conn != "thermal" && *conn != "solid" && *conn != "none" && *conn != "reliefsOnThroughHole")
      return kcore::unchanged_error("invalid_args",
                                    "connection must be thermal, solid, none or reliefsOnThroughHole, not '" + *conn + "'");
    Result<std::optional<double>> min_width = pour_mm_arg(pour, "minWidthMm");
    if (!min_width) return min_width.error();
    c.minWidthMm = *min_width;
    if (const json* p = find_arg(pour, "priority"); p && !p->is_null()) {
      const bool whole = p->is_number_integer() && (p->is_number_unsigned() || p->get<std::int64_t>() >= 0) &&
                         p->get<std::uint64_t>() < 1000;
      if (!whole)
        return kcore::unchanged_error("invalid_args", "priority must be a whole number 0 to 999, not " + p->dump());
      c.priority = p->get<std::int64_t>();
    }
    if (const json* t = find_arg(pour, "thermals"); t && t->is_object()) {
      if (const json* on = find_arg(*t, "on"); on && on->is_boolean()) c.thermalsOn = on->get<bool>();
      Result<std::optional<double>> spoke = pour_mm_arg(*t, "spokeMm");
      if (!spoke) return spoke.error();
      c.spokeMm = *spoke;
      Result<std::optional<double>> gap = pour_mm_arg(*t, "gapMm");
      if (!gap) return gap.error();
      c.gapMm = *gap;
    }
    if (const json* k = find_arg(pour, "keepIslands"); k && !k->is_null()) {
      if (!k->is_boolean()) return kcore::unchanged_error("invalid_args", "keepIslands is true or false");
      c.keepIslands = k->get<bool>();
    }
    return std::nullopt;
  };
  c.valueRefusal = values();
  return c;
}

}  // namespace board_edit_args_pours

kcore::Result<kcore::EditPoursRequest> edit_pours_request(const json& args) {
  const json* pours = find_arg(args, "pours");
  const bool self = !pours && (find_arg(args, "id") || find_arg(args, "net") || find_arg(args, "name"));
  if (!self && (!pours || !pours->is_array() || pours->empty()))
    return kcore::unchanged_error(
        "invalid_args",
        "pours is required: [{id or net+layer, clearanceMm?, minWidthMm?, thermals?: {on, spokeMm, gapMm}, "
        "priority?, net?, keepIslands?}]");
  kcore::EditPoursRequest request;
  std::vector<const json*> given;
  if (self) given.push_back(&args);
  else
    for (const json& p : *pours) given.push_back(&p);
  for (const json* p : given) {
    kcore::PourChange change = board_edit_args_pours::pour_change(*p);
    const bool refused = change.entryRefusal || change.valueRefusal;
    request.pours.push_back(std::move(change));
    // The pours after a refused one are never reached.
    if (refused) break;
  }
  return request;
}

namespace board_edit_args_fp_extras {

using nlohmann::json;

kcore::Result<kcore::LocalPoint> xy_pair_arg(const json& v) {
  const auto bad = [](const char* m) { return kcore::Result<kcore::LocalPoint>(kcore::unchanged_error("invalid_args", m)); };
  if (!v.is_array() || v.size() != 2) return bad("a point is [x, y] in mm");
  if (!v[0].is_number()) return bad("x must be a number");
  if (!v[1].is_number()) return bad("y must be a number");
  const double x = v[0].get<double>(), y = v[1].get<double>();
  if (!std::isfinite(x) || !std::isfinite(y)) return bad("points must be finite");
  return kcore::LocalPoint{x, y};
}

// Absent: none; null: the default; else three finite numbers, or the refusal.
kcore::Result<std::optional<std::optional<kcore::Triple>>> xyz_triple_arg(const json& op, const char* name) {
  const json* v = find_arg(op, name);
  if (!v) return std::optional<std::optional<kcore::Triple>>();
  if (v->is_null()) return std::optional<std::optional<kcore::Triple>>(std::optional<kcore::Triple>());
  if (!v->is_array() || v->size() != 3) return kcore::unchanged_error("invalid_args", std::string(name) + " must be [x, y, z]");
  kcore::Triple t{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*v)[i].is_number() || !std::isfinite((*v)[i].get<double>()))
      return kcore::unchanged_error("invalid_args", std::string(name) + " must be three finite numbers");
    t[i] = (*v)[i].get<double>();
  }
  return std::optional<std::optional<kcore::Triple>>(t);
}

// An add needs its path; a remove takes no placement, so none is read. The
// first unusable value stays on the op for the edit to answer in its turn.
kcore::ModelOp model_op(const json& op) {
  kcore::ModelOp m;
  if (op.is_object()) {
    if (const json* a = find_arg(op, "action"); a && a->is_string()) m.action = a->get<std::string>();
    if (const json* p = find_arg(op, "path"); p && p->is_string()) m.path = p->get<std::string>();
    if (const json* i = find_arg(op, "index")) {
      m.indexGiven = true;
      if (i->is_number_unsigned() || (i->is_number_integer() && i->get<std::int64_t>() >= 0)) m.index = i->get<std::uint64_t>();
    }
    if (const json* n = find_arg(op, "newPath")) {
      m.newPathGiven = true;
      if (n->is_string()) m.newPath = n->get<std::string>();
    }
    if (const json* v = find_arg(op, "visible")) m.hidden = v->is_boolean() && !v->get<bool>();
  }
  if (m.action != "add" && m.action != "replace" && m.action != "remove") {
    m.refusal = kcore::unchanged_error("invalid_args", "action must be add, replace or remove, not '" + m.action + "'");
    return m;
  }
  if (m.action == "add" && (!m.path || m.path->empty())) {
    m.refusal = kcore::unchanged_error("invalid_args", "add needs path");
    return m;
  }
  if (m.action == "remove") return m;
  for (const auto& [key, into] : {std::pair{"offset", &m.offset}, {"scale", &m.scale}, {"rotate", &m.rotate}}) {
    kcore::Result<std::optional<std::optional<kcore::Triple>>> t = xyz_triple_arg(op, key);
    if (!t) {
      m.refusal = t.error();
      return m;
    }
    *into = *t;
  }
  return m;
}

// What the edit of one graphic changes, in the order it applies them; the
// first unusable value ends the reading and waits on the change.
kcore::GraphicChange graphic_change(const json& change) {
  kcore::GraphicChange g;
  const auto refuse = [&g](kcore::CoreError e) {
    g.refusal = std::move(e);
    return g;
  };
  const auto bad = [&refuse](std::string m) { return refuse(kcore::unchanged_error("invalid_args", std::move(m))); };
  if (const json* d = find_arg(change, "delete"); d && d->is_boolean() && d->get<bool>()) {
    g.remove = true;
    return g;
  }
  for (const char* key : {"start", "mid", "end", "center"})
    if (const json* p = find_arg(change, key)) {
      kcore::Result<kcore::LocalPoint> xy = xy_pair_arg(*p);
      if (!xy) return refuse(xy.error());
      g.points.emplace_back(key, *xy);
    }
  if (const json* pts = find_arg(change, "points")) {
    if (!pts->is_array()) return bad("points is a list of [x, y]");
    if (pts->size() < 2) return bad("points needs at least 2 vertices");
    // The graphic is asked whether it takes points before a vertex is judged.
    g.vertices.emplace();
    for (const json& p : *pts) {
      kcore::Result<kcore::LocalPoint> xy = xy_pair_arg(p);
      if (!xy) return refuse(xy.error());
      g.vertices->push_back(*xy);
    }
  }
  if (const json* w = find_arg(change, "width")) {
    if (!(w->is_number() && w->get<double>() >= 0 && w->get<double>() < 100)) return bad("width is mm, 0 to 100");
    g.width = w->get<double>() + 0.0;
  }
  if (const json* l = find_arg(change, "layer")) {
    if (!l->is_string()) return bad("layer is a layer name");
    g.layer = l->get<std::string>();
  }
  if (const json* f = find_arg(change, "fill")) {
    if (f->is_boolean()) g.fill = f->get<bool>();
    else if (f->is_string()) {
      const std::string t = f->get<std::string>();
      if (t == "yes" || t == "solid") g.fill = true;
      if (t == "no" || t == "none") g.fill = false;
    }
    if (!g.fill) return bad("fill is true or false");
  }
  if (g.points.empty() && !g.vertices && !g.width && !g.layer && !g.fill)
    return bad("nothing to change: pass layer, width, points, start/mid/end/center, fill or delete:true");
  return g;
}

// One op named by action beside the arguments, not a listing.
bool single_model_op(const json& args) {
  const json* action = find_arg(args, "action");
  return action && action->is_string() && action->get<std::string>() != "list";
}

}  // namespace board_edit_args_fp_extras

bool footprint_graphics_edit_asked(const json& args) { return find_arg(args, "uuid") != nullptr; }

kcore::Result<kcore::FootprintGraphicsRequest> footprint_graphics_request(const json& args) {
  using namespace board_edit_args_fp_extras;
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  kcore::FootprintGraphicsRequest request;
  request.refs = std::move(*refs);
  // A uuid that is no text asks for nothing: the edit road answers that once
  // the footprint is found.
  const json* uuid = find_arg(args, "uuid");
  if (!uuid || !uuid->is_string()) return request;
  request.uuid = uuid->get<std::string>();
  const json* c = find_arg(args, "change");
  request.change = graphic_change(c ? *c : args);
  return request;
}

bool footprint_models_edit_asked(const json& args) {
  return find_arg(args, "ops") || board_edit_args_fp_extras::single_model_op(args);
}

kcore::Result<kcore::FootprintModelsRequest> footprint_models_request(const json& args) {
  using namespace board_edit_args_fp_extras;
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  kcore::FootprintModelsRequest request;
  request.refs = std::move(*refs);
  const json* ops = find_arg(args, "ops");
  std::vector<const json*> given;
  if (ops && ops->is_array())
    for (const json& op : *ops) given.push_back(&op);
  else if (single_model_op(args))
    given.push_back(&args);
  else  // ops that are no list ask for nothing, as a listing would
    return request;
  std::vector<kcore::ModelOp> list;
  for (const json* op : given) {
    list.push_back(model_op(*op));
    // The ops after a refused one are never reached.
    if (list.back().refusal) break;
  }
  request.ops = std::move(list);
  return request;
}

kcore::Result<kcore::FootprintLibraryUpdateRequest> update_from_library_request(const json& args) {
  kcore::FootprintLibraryUpdateRequest request;
  if (!find_arg(args, "refs") && !find_arg(args, "ref")) return request;
  kcore::Result<std::vector<std::string>> refs = refs_arg(args);
  if (!refs) return refs.error();
  request.refs = std::move(*refs);
  return request;
}

}  // namespace trelvo
