#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "kicad-core/base/frame.h"
#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using nlohmann::json;

namespace {

constexpr char kFrameHint[] = "Leave frame out for KiCad's own y-down coordinates.";
constexpr char kStandardFrameNote[] =
    "Your coordinates were taken in the standard's y-up frame; positions in this reply are "
    "KiCad's own (y down). kicad_routing_state {model:\"standard\"} reads the result back in "
    "the standard's frame.";

template <std::size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view verb) {
  return std::find(std::begin(list), std::end(list), verb) != std::end(list);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The rename rule: an existing target wins and the source then stays.
void rename_key(json& obj, std::string_view from, std::string_view to) {
  if (!obj.is_object() || obj.contains(to)) return;
  auto it = obj.find(from);
  if (it == obj.end()) return;
  json value = std::move(*it);
  obj.erase(it);
  obj[std::string(to)] = std::move(value);
}

json negated(const json& v) { return v.is_number() ? json(0.0 - v.get<double>()) : json(0.0); }

bool is_number_list(const json& v, std::size_t n) {
  return v.is_array() && v.size() == n &&
         std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_number(); });
}

// Exactly [x, y]: longer arrays are not points of the standard.
void flip_point(json& v) {
  if (is_number_list(v, 2)) kcore::negate_y_point(&v);
}

// [x1, y1, x2, y2] keeps the smaller y first once negated.
void flip_box(json& v) {
  if (!is_number_list(v, 4)) return;
  const json y1 = v[1];
  v[1] = negated(v[3]);
  v[3] = negated(y1);
}

void flip_member_point(json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end()) flip_point(*it);
}

void flip_sheet_coordinates(json& obj) {
  if (!obj.is_object()) return;
  for (const char* key : {"at", "to", "from", "by"}) flip_member_point(obj, key);
  for (const char* key : {"points", "via"})
    if (auto it = obj.find(key); it != obj.end() && it->is_array())
      for (json& p : *it) flip_point(p);
  if (auto it = obj.find("box"); it != obj.end()) flip_box(*it);
  for (const char* key : {"pairs", "entries", "edits", "texts", "remove"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) continue;
    for (json& e : *it) {
      if (e.is_object()) flip_sheet_coordinates(e);
      else flip_point(e);
    }
  }
}

void rename_in_objects(json* list, std::string_view from, std::string_view to) {
  if (!list || !list->is_array()) return;
  for (json& e : *list) rename_key(e, from, to);
}

json* member(json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// ---- the facts of single verbs' shapes (named by their rows' `shape`) ----

namespace std_shape {

void sch_items_args(json& a) {
  if (json* kinds = member(a, "kinds"); kinds && kinds->is_array())
    for (json& k : *kinds)
      if (k == "powerPorts") k = "powerSymbols";
}

void sch_reset_fields_args(json& a) {
  if (json* fields = member(a, "fields"); fields && fields->is_array())
    for (json& f : *fields) {
      if (!f.is_string()) continue;
      const std::string lower = kcore::ascii_lower(f.get<std::string>());
      if (lower == "designator" || lower == "reference") f = "Reference";
      else if (lower == "value") f = "Value";
    }
}

void sch_create_args(json& a) {
  if (auto it = a.find("orientation"); it != a.end()) {
    const bool portrait = *it == "portrait";
    a.erase(it);
    if (!a.contains("portrait")) a["portrait"] = portrait;
  }
}

void export_ipc2581_args(json& a) {
  if (auto it = a.find("bomFields"); it != a.end()) {
    const json fields = std::move(*it);
    a.erase("bomFields");
    if (fields.is_object()) {
      constexpr std::pair<const char*, const char*> kCols[] = {{"mpn", "bomColMfgPn"},
                                                               {"manufacturer", "bomColMfg"},
                                                               {"distributorPn", "bomColDistPn"},
                                                               {"distributor", "bomColDist"}};
      for (const auto& [from, to] : kCols)
        if (fields.contains(from) && !a.contains(to)) a[to] = fields[from];
    }
  }
}

void edit_footprint_args(json& a) {
  if (json* edits = member(a, "edits"); edits && edits->is_array())
    for (json& e : *edits) {
      if (!e.is_object()) continue;
      rename_key(e, "newRef", "newReference");
      rename_key(e, "excludeFromPos", "excludeFromPosFiles");
      auto mount = e.find("mount");
      if (mount == e.end()) continue;
      const json m = std::move(*mount);
      e.erase("mount");
      const char* type = m == "smd" ? "smd" : m == "through_hole" ? "through_hole" : "unspecified";
      if (!e.contains("attributes")) e["attributes"] = json::object();
      if (e["attributes"].is_object()) e["attributes"]["type"] = type;
    }
}

void fp_edit_args(json& a) {
  if (json* pads = member(a, "pads"); pads && pads->is_array())
    for (json& p : *pads)
      if (json* set = member(p, "set")) {
        rename_key(*set, "sizeMm", "size");
        rename_key(*set, "drillMm", "drill");
      }
  rename_in_objects(member(a, "addPads"), "sizeMm", "size");
  rename_in_objects(member(a, "addPads"), "drillMm", "drill");
  if (json* graphics = member(a, "graphics")) {
    if (graphics->is_array()) rename_in_objects(graphics, "widthMm", "width");
    else rename_key(*graphics, "widthMm", "width");
  }
  if (json* meta = member(a, "metadata"))
    if (json* attrs = member(*meta, "attributes")) {
      rename_key(*attrs, "mount", "type");
      rename_key(*attrs, "excludeFromPos", "excludeFromPosFiles");
    }
}

void align_footprints_flip(json& a) {
  const json* mode = member(a, "mode");
  const bool on_y = mode && (*mode == "top" || *mode == "bottom" || *mode == "centerY");
  if (on_y && a.contains("to")) a["to"] = negated(a["to"]);
}

void import_svg_move(json& a) {
  json* at = member(a, "at");
  if (!at || !at->is_array() || at->size() != 2) return;
  const json pos = std::move(*at);
  a.erase("at");
  if (!a.contains("x")) a["x"] = pos[0];
  if (!a.contains("y")) a["y"] = pos[1];
}

void copy_routing_move(json& a) {
  if (a.contains("source")) return;
  json* box = member(a, "box");
  if (!box) return;
  const json b = std::move(*box);
  a.erase("box");
  if (!b.is_array() || b.size() != 4) return;
  auto n = [&](int i) { return b[i].is_number() ? b[i].get<double>() : 0.0; };
  a["source"] = {{"minX", std::min(n(0), n(2))}, {"minY", std::min(n(1), n(3))},
                 {"maxX", std::max(n(0), n(2))}, {"maxY", std::max(n(1), n(3))}};
}

std::optional<json> junction_batch(const json& a) {
  auto remove = a.find("remove");
  if (remove == a.end() || !remove->is_array()) return std::nullopt;
  json ops = json::array();
  if (auto points = a.find("points"); points != a.end() && points->is_array() && !points->empty())
    ops.push_back({{"op", "junction"}, {"points", *points}});
  json uuids = json::array(), points = json::array();
  for (const json& e : *remove) {
    if (e.is_string()) uuids.push_back(e);
    else if (e.is_array()) points.push_back(e);
  }
  if (!uuids.empty() || !points.empty())
    ops.push_back({{"op", "junction"}, {"remove", true}, {"uuids", uuids}, {"points", points}});
  if (ops.empty()) return std::nullopt;
  return ops;
}

std::string_view edit_footprint_redirect(const json& args) {
  const json* file = kcore::arg_ptr(args, "filePath");
  const bool library_footprint =
      args.contains("libraryPath") || args.contains("libId") ||
      (file && file->is_string() && ends_with(kcore::ascii_lower(file->get<std::string>()), ".kicad_mod"));
  if (library_footprint && !args.contains("ref") && !args.contains("refs") && !args.contains("edits"))
    return "kicad_fp_edit";
  return {};
}

std::string_view sch_label_redirect(const json& args) {
  if (const json* remove = kcore::arg_ptr(args, "remove"); remove && *remove == true) return "kicad_sch_delete";
  return {};
}

}  // namespace std_shape

namespace {

// A call under the name ending in the shape's refusingName refuses to replace
// what exists unless asked to; the native name replaces it.
bool refuses_existing(const StandardShape* shape, std::string_view sent, const json& a) {
  if (!shape || shape->refusingName.empty() || !ends_with(sent, shape->refusingName)) return false;
  const json* overwrite = kcore::arg_ptr(a, "overwrite");
  return !(overwrite && *overwrite == true);
}

// The shape's points and boxes in the y-up frame turned into KiCad's.
void board_frame_flips(const StandardShape* shape, json& a) {
  if (!shape) return;
  if (shape->flipBoard) shape->flipBoard(a);
  if (!shape->flipBox.empty())
    if (json* box = member(a, std::string(shape->flipBox).c_str())) flip_box(*box);
  for (std::string_view key : shape->flipPoints)
    if (!key.empty()) flip_member_point(a, std::string(key).c_str());
}

// A list of items becomes one kicad_sch_batch call; nullopt when the call
// stays as it is.
std::optional<json> batch_ops(const StandardShape* shape, const json& a) {
  if (!shape) return std::nullopt;
  if (shape->batchOps) return shape->batchOps(a);
  const BatchList& list = shape->batch;
  if (list.key.empty()) return std::nullopt;
  auto it = a.find(list.key);
  if (it == a.end() || !it->is_array() || it->empty()) return std::nullopt;
  if (!std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_object(); })) return std::nullopt;
  json ops = json::array();
  for (json item : *it) {
    if (!list.itemRename.from.empty()) rename_key(item, list.itemRename.from, list.itemRename.to);
    item["op"] = list.op;
    ops.push_back(std::move(item));
  }
  return ops;
}

}  // namespace

StandardCallOutcome reply_outcome(json reply) {
  StandardCallOutcome out;
  out.kind = StandardCallOutcome::Kind::Reply;
  out.reply = std::make_shared<json>(std::move(reply));
  return out;
}

StandardCallOutcome normalize_standard_call(std::string_view sent, std::string_view resolved,
                                            const json& args) {
  StandardCallOutcome sheet = standard_sheet_call(sent, args);
  if (sheet.kind == StandardCallOutcome::Kind::Rewrite) {
    sheet.rewrite->standardArgs = std::make_shared<json>(args);
    return sheet;
  }
  if (sheet.kind == StandardCallOutcome::Kind::Reply) return sheet;
  if (!args.is_object()) return {};

  std::string verb(resolved);
  // A row may send the call to another verb when its arguments say so.
  if (const VerbSpec* named = find_verb(verb); named && named->shape && named->shape->redirect)
    if (const std::string_view other = named->shape->redirect(args); !other.empty()) verb = other;
  const VerbSpec* spec = find_verb(verb);
  if (!spec || !has_trait(*spec, kStandardShaped)) return {};
  const bool on_sheet = has_trait(*spec, kStandardSheet);
  const bool on_board = has_trait(*spec, kStandardBoard);

  json a = args;
  bool y_up = false;
  // A row named by the standard alone whose own frame is the standard's reads
  // `frame` itself (kicad_plan_fanout answers in the frame asked for).
  const bool own_frame = !on_sheet && !on_board && spec->frame == Frame::Standard;
  if (auto frame = a.find("frame"); frame != a.end() && !own_frame) {
    const json value = std::move(*frame);
    a.erase("frame");
    if (value == "standard" || value == "yup") {
      y_up = true;
    } else if (value != "kicad") {
      const std::string given = value.is_string() ? "\"" + value.get<std::string>() + "\"" : "that";
      return reply_outcome(error_reply(
          "bad_args", "frame must be \"standard\" (y up) or \"kicad\" (y down), not " + given,
          kFrameHint));
    }
  }

  if (const json* sheet_arg = kcore::arg_ptr(a, "sheet");
      sheet_arg && sheet_arg->is_string() && looks_like_design_path(sheet_arg->get<std::string>()) &&
      !a.contains("filePath")) {
    a["filePath"] = *sheet_arg;
    a.erase("sheet");
  }
  if (const json* project = kcore::arg_ptr(a, "project");
      project && project->is_string() && looks_like_design_path(project->get<std::string>()) &&
      !a.contains("projectPath")) {
    a["projectPath"] = *project;
    a.erase("project");
  }
  const StandardShape* shape = spec->shape;
  for (const ArgRename& r : spec->renames) rename_key(a, r.from, r.to);
  if (shape && shape->rewriteArgs) shape->rewriteArgs(a);
  const bool refuse_existing = refuses_existing(shape, sent, a);
  if (on_sheet && y_up) flip_sheet_coordinates(a);
  if (on_board && y_up) board_frame_flips(shape, a);
  if (shape && shape->moveArgs) shape->moveArgs(a);

  auto rw = std::make_shared<StandardRewrite>();
  rw->standardArgs = std::make_shared<json>();
  if (on_sheet) {
    if (std::optional<json> ops = batch_ops(shape, a)) {
      json batch = json::object();
      for (const char* key : {"filePath", "dryRun", "backup"})
        if (a.contains(key)) batch[key] = a[key];
      batch["ops"] = std::move(*ops);
      a = std::move(batch);
      verb = "kicad_sch_batch";
      rw->batched = true;
    }
  }
  rw->verb = std::move(verb);
  rw->args = std::make_shared<json>(std::move(a));
  rw->sheetFrameStandard = on_sheet && y_up;
  rw->boardFrameStandard = on_board && y_up;
  rw->refuseExisting = refuse_existing;
  StandardCallOutcome out;
  out.kind = StandardCallOutcome::Kind::Rewrite;
  out.rewrite = std::move(rw);
  return out;
}

// ---- replies ----

namespace {

const json& get_or_null(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

void merge_batch_results(json& reply) {
  json merged = json::object();
  const json& results = get_or_null(reply, "results");
  if (results.is_array())
    for (const json& element : results) {
      const json& result = get_or_null(element, "result");
      if (!result.is_object()) continue;
      for (const auto& [key, value] : result.items()) {
        auto it = merged.find(key);
        if (it == merged.end()) {
          merged[key] = value;
        } else if (it->is_number() && value.is_number()) {
          *it = it->get<double>() + value.get<double>();
        } else if (it->is_array() && value.is_array()) {
          for (const json& v : value) it->push_back(v);
        } else {
          *it = value;
        }
      }
    }
  for (auto& [key, value] : merged.items())
    if (!reply.contains(key)) reply[key] = std::move(value);
  reply["batchedAs"] = "kicad_sch_batch";
}

}  // namespace

namespace std_shape {

void render_board_reply(json& reply) {
  const json::json_pointer path("/data/output_path");
  if (reply.contains(path)) reply["image"] = reply[path];
}

void make_part_project_reply(json& reply) {
  for (const auto& [from, to] : {std::pair{"projectFile", "project"},
                                 std::pair{"schematicFile", "schematic"},
                                 std::pair{"boardFile", "board"}})
    if (reply.contains(from)) reply[to] = reply[from];
}

void sch_pins_reply(json& reply) {
  if (reply.contains("pins")) return;
  json pins = json::array();
  const json& symbols = get_or_null(reply, "symbols");
  if (symbols.is_array())
    for (const json& symbol : symbols) {
      const json& list = get_or_null(symbol, "pins");
      if (!list.is_array()) continue;
      json ref = get_or_null(symbol, "reference");
      if (ref.is_null()) ref = get_or_null(symbol, "ref");
      for (json pin : list) {
        if (pin.is_object()) pin["ref"] = ref;
        pins.push_back(std::move(pin));
      }
    }
  reply["pins"] = std::move(pins);
}

void sch_items_reply(json& reply) {
  if (reply.contains("powerSymbols")) reply["powerPorts"] = reply["powerSymbols"];
}

}  // namespace std_shape

namespace {

// KiCad's default drawing frame runs this far in from the paper's edge.
constexpr double kSheetFrameMarginMm = 10.0;

// Where a placed part landed, when that is at an edge of the sheet or past
// it (outside KiCad's drawing frame): most often millimetres given as mil.
std::optional<std::string> sheet_edge_warning(const json& position, const json& caller, double h, double w) {
  if (!position.is_array() || position.size() < 2 || !position[0].is_number() || !position[1].is_number())
    return std::nullopt;
  const double x = position[0].get<double>(), y = position[1].get<double>();
  std::vector<std::string> sides;
  if (x < kSheetFrameMarginMm) sides.emplace_back("left");
  if (w > 0 && x > w - kSheetFrameMarginMm) sides.emplace_back("right");
  if (y < kSheetFrameMarginMm) sides.emplace_back("top");
  if (y > h - kSheetFrameMarginMm) sides.emplace_back("bottom");
  if (sides.empty()) return std::nullopt;
  std::string where = sides.front();
  for (std::size_t i = 1; i < sides.size(); ++i) where += (i + 1 == sides.size() ? " and " : ", ") + sides[i];
  std::string out = "The part landed at (" + kcore::format_decimal4(x) + ", " + kcore::format_decimal4(y) +
                    ") mm, at the sheet's " + where + " edge" + (sides.size() > 1 ? "s" : "") +
                    " (within " + kcore::format_decimal4(kSheetFrameMarginMm) +
                    " mm of the paper's edge or past it, outside KiCad's drawing frame): x and y are mil from the grid "
                    "point at the sheet's lower-left corner, y up";
  const json& given = get_or_null(caller, "x");
  if (given.is_number())
    out += ", so x " + kcore::format_decimal4(given.get<double>()) + " is " +
           kcore::format_decimal4(given.get<double>() * 0.0254) + " mm";
  return out + ". For millimetres use kicad_sch_place_symbol's at [x_mm, y_mm] (top-left origin, y down).";
}

json failed_list(bool success, const json& reply) {
  if (success) return json::array();
  return json::array({{{"index", get_or_null(reply, "failedOp")}, {"error", get_or_null(reply, "error")}}});
}

void sheet_tool_keys(const StandardRewrite& rw, json& reply) {
  const bool success = get_or_null(reply, "success") == true;
  const json& results_value = get_or_null(reply, "results");
  const json results = results_value.is_array() ? results_value : json::array();
  static const json kNull;
  const json& caller = rw.standardArgs ? *rw.standardArgs : kNull;
  const double h = rw.sheetHeightMm;
  const std::string& tool = *rw.standardTool;

  if (tool == "sch_place_part") {
    json position = get_or_null(reply, "at");
    if (position.is_null()) {
      const json::json_pointer path("/data/at");
      if (reply.contains(path)) position = reply[path];
    }
    if (!position.is_null()) reply["atMil"] = point_to_standard_mil(position, h);
    if (std::optional<std::string> edge = sheet_edge_warning(position, caller, h, rw.sheetWidthMm))
      reply["_warning"] = std::move(*edge);
    if (reply.contains("reference")) reply["designator"] = reply["reference"];
    if (reply.contains("libId")) reply["libref"] = reply["libId"];
  } else if (tool == "sch_swap_part") {
    const json r = results.empty() ? json() : get_or_null(results[0], "result");
    auto list_or_empty = [&](const char* key) {
      const json& v = get_or_null(r, key);
      return v.is_null() ? json::array() : v;
    };
    reply["newPinsNotOnOld"] = list_or_empty("pinsAdded");
    reply["oldPinsNotOnNew"] = list_or_empty("pinsRemoved");
    reply["pinsJoined"] = list_or_empty("pinsJoined");
    const json& footprint = get_or_null(caller, "footprint");
    reply["now"] = {{"libReference", get_or_null(r, "libId")},
                    {"footprints", footprint.is_null() ? json::array() : json::array({footprint})}};
  } else if (tool == "sch_connect" || tool == "sch_edit") {
    const bool connecting = tool == "sch_connect";
    const json& given_value = get_or_null(caller, connecting ? "connections" : "edits");
    const json given = given_value.is_array() ? given_value : json::array();
    const std::size_t n = std::min(results.size(), given.size());
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const json& g = given[i];
      const json& output = get_or_null(results[i], "output");
      if (connecting) {
        const json::json_pointer end_path("/result/connected/0/end");
        const json end = results[i].is_object() && results[i].contains(end_path) ? results[i][end_path] : json();
        const json& kind = get_or_null(g, "kind");
        out.push_back({{"designator", get_or_null(g, "designator")},
                       {"pin", get_or_null(g, "pin")},
                       {"net", get_or_null(g, "net")},
                       {"kind", kind.is_null() ? json("label") : kind},
                       {"result", output},
                       {"endMil", point_to_standard_mil(end, h)}});
      } else {
        out.push_back({{"designator", get_or_null(g, "designator")},
                       {"action", get_or_null(g, "action")},
                       {"result", output}});
      }
    }
    reply[connecting ? "connected" : "applied"] = success ? n : 0;
    reply["results"] = std::move(out);
    reply["failed"] = failed_list(success, reply);
  }
  if (success) reply["saved"] = !(get_or_null(reply, "dryRun") == true);
}

constexpr std::string_view kPointKeys[] = {"at",      "end", "from",   "to",      "start",
                                           "nearest", "mid", "anchor", "position"};
constexpr std::string_view kPointListKeys[] = {
    "points",  "junctionsAdded", "junctionsPruned", "junctionsRemoved", "notNeeded",
    "unresolved", "skipped",     "added",           "removed",          "dots"};
constexpr std::string_view kBoxKeys[] = {"box", "changedRegionMm", "bbox", "bounds"};

}  // namespace

void flip_reply_points(json& value) {
  if (value.is_array()) {
    for (json& e : value) flip_reply_points(e);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, v] : value.items()) {
    if (in_list(kPointKeys, key)) {
      flip_point(v);
    } else if (in_list(kPointListKeys, key) && v.is_array()) {
      for (json& p : v)
        if (p.is_array()) flip_point(p);
    } else if (in_list(kBoxKeys, key)) {
      flip_box(v);
    }
    flip_reply_points(v);
  }
}

void add_id_aliases(json& value) {
  if (value.is_array()) {
    for (json& e : value) add_id_aliases(e);
    return;
  }
  if (!value.is_object()) return;
  if (value.contains("uuid") && !value.contains("id")) value["id"] = value["uuid"];
  if (value.contains("uuids") && !value.contains("ids")) value["ids"] = value["uuids"];
  for (auto& [key, v] : value.items()) add_id_aliases(v);
}

void rewrite_standard_reply(const StandardRewrite& rw, json& reply) {
  if (!reply.is_object()) return;
  if (rw.batched) merge_batch_results(reply);
  if (const VerbSpec* spec = find_verb(rw.verb); spec && spec->shape && spec->shape->replyKeys)
    spec->shape->replyKeys(reply);
  if (rw.standardTool) sheet_tool_keys(rw, reply);
  add_id_aliases(reply);
  if (rw.sheetFrameStandard) {
    flip_reply_points(reply);
    reply["frame"] = "standard";
  }
  if (rw.boardFrameStandard) {
    reply["inputFrame"] = "standard";
    reply["_frameNote"] = kStandardFrameNote;
  }
}

bool is_standard_shaped_verb(std::string_view verb) {
  const VerbSpec* spec = find_verb(verb);
  return spec && has_trait(*spec, kStandardShaped);
}

}  // namespace trelvo
