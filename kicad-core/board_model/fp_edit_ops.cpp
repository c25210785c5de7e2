// Footprint files edited in place on the lossless tree: pads, graphics,
// metadata and 3D models, and drilled pads plated. Only the items an
// operation touches change; every other byte is written back as it was.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace {

CoreError refused(std::string message) { return core_error("edit_refused", std::move(message)); }

const json* field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string json_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

bool has_head_in(const SexprNode& node, const std::vector<std::string>& heads) {
  const auto head = sexpr_head(node);
  return head && std::find(heads.begin(), heads.end(), *head) != heads.end();
}

// After the last child whose head is in `after`; else before the first in
// `before`; else at the end.
std::size_t insert_position(const SexprNode& root, const std::vector<std::string>& after,
                            const std::vector<std::string>& before) {
  const auto& children = root.children;
  for (std::size_t i = children.size(); i-- > 1;)
    if (has_head_in(children[i], after)) return i + 1;
  for (std::size_t i = 1; i < children.size(); ++i)
    if (has_head_in(children[i], before)) return i;
  return children.size();
}

Status insert_item(SexprNode& root, std::string_view snippet, const std::vector<std::string>& after,
                   const std::vector<std::string>& before) {
  Result<SexprNode> item = parse_footprint_item(snippet);
  if (!item) return refused(item.error().message);
  const std::size_t at = insert_position(root, after, before);
  root.children.insert(root.children.begin() + static_cast<std::ptrdiff_t>(at), std::move(*item));
  return ok_status();
}

std::vector<std::string> atom_list(const SexprNode* node) {
  std::vector<std::string> out;
  if (node == nullptr) return out;
  for (std::size_t i = 1; i < node->children.size(); ++i)
    if (auto text = sexpr_atom_unquoted(node->children[i])) out.push_back(*text);
  return out;
}

// The pad's present values as a pad description.
json pad_values(const SexprNode& pad) {
  json values = json::object();
  values["number"] = sexpr_arg(pad, 0).value_or("");
  values["type"] = sexpr_arg(pad, 1).value_or("smd");
  values["shape"] = sexpr_arg(pad, 2).value_or("rect");
  std::vector<double> at = sexpr_find_child(pad, "at") ? sexpr_numeric_args(*sexpr_find_child(pad, "at"))
                                                        : std::vector<double>{};
  at.resize(3, 0.0);
  values["at"] = {at[0], at[1]};
  values["rotation"] = at[2];
  const std::vector<double> size =
      sexpr_find_child(pad, "size") ? sexpr_numeric_args(*sexpr_find_child(pad, "size")) : std::vector<double>{};
  const double w = size.empty() ? 1 : size[0];
  values["size"] = {w, size.size() >= 2 ? size[1] : size.empty() ? 1 : w};
  if (const SexprNode* drill = sexpr_find_child(pad, "drill")) {
    const std::vector<double> d = sexpr_numeric_args(*drill);
    if (!d.empty()) values["drill"] = {d[0], d.size() >= 2 ? d[1] : d[0]};
  }
  values["layers"] = atom_list(sexpr_find_child(pad, "layers"));
  if (const SexprNode* ratio = sexpr_find_child(pad, "roundrect_rratio"))
    if (auto r = sexpr_arg_f64(*ratio, 0)) values["roundrectRatio"] = *r;
  return values;
}

Status rebuild_pad(SexprNode& old_pad, const json& changes, const std::optional<std::string>& new_number,
                   FootprintSide side) {
  json values = pad_values(old_pad);
  if (new_number) values["number"] = *new_number;
  for (const char* key : {"type", "shape", "at", "rotation", "size", "drill", "layers", "roundrectRatio"})
    if (const json* v = field(changes, key)) values[key] = *v;
  if (const json* position = field(changes, "position")) values["at"] = *position;
  if (const json* type = field(changes, "type"); type && *type == "smd" && !field(changes, "drill")) {
    values.erase("drill");
    if (!field(changes, "layers")) values.erase("layers");
  }
  Result<PadSpec> spec = parse_pad_spec(values, side);
  if (!spec) return refused(spec.error().message);
  Result<SexprNode> fresh = parse_footprint_item(pad_sexpr(*spec));
  if (!fresh) return refused(fresh.error().message);
  auto uuid_at = [](const SexprNode& node) {
    for (std::size_t i = 1; i < node.children.size(); ++i)
      if (sexpr_head_is(node.children[i], "uuid")) return i;
    return node.children.size();
  };
  std::size_t cursor = 0;
  std::vector<SexprNode> kept;
  while (std::optional<SexprNode> child = next_pad_child_to_keep(old_pad.children, cursor)) kept.push_back(std::move(*child));
  std::size_t at = uuid_at(*fresh);
  fresh->children.insert(fresh->children.begin() + static_cast<std::ptrdiff_t>(at), kept.begin(), kept.end());
  at = uuid_at(*fresh);
  if (const SexprNode* old_uuid = sexpr_find_child(old_pad, "uuid"); old_uuid && at < fresh->children.size()) {
    SexprNode keep = *old_uuid;
    keep.leading = fresh->children[at].leading;
    fresh->children[at] = std::move(keep);
  }
  fresh->leading = old_pad.leading;
  old_pad = std::move(*fresh);
  return ok_status();
}

Status edit_pads(SexprNode& root, const json& entries, FootprintSide side, std::vector<std::string>& changes) {
  if (!entries.is_array()) return ok_status();
  for (const json& entry : entries) {
    const json* number_value = field(entry, "number");
    if (number_value == nullptr || !(number_value->is_string() || number_value->is_number()))
      return refused("each pads entry needs the number of the pad it edits");
    const std::string number = json_text(*number_value);
    std::vector<std::size_t> found;
    std::size_t cursor = 0;
    while (auto index = find_pad_child(root.children, number, cursor)) found.push_back(*index);
    if (found.empty()) return refused("no pad numbered " + number);
    if (const json* del = field(entry, "delete"); del && *del == true) {
      for (auto it = found.rbegin(); it != found.rend(); ++it)
        root.children.erase(root.children.begin() + static_cast<std::ptrdiff_t>(*it));
      changes.push_back("deleted pad " + number + " (" + std::to_string(found.size()) + " pad(s))");
      continue;
    }
    const json& values = field(entry, "set") ? *field(entry, "set") : entry;
    std::optional<std::string> new_number;
    if (const json* n = field(values, "newNumber")) new_number = json_text(*n);
    else if (const json* r = field(values, "renumber")) new_number = json_text(*r);
    for (std::size_t index : found)
      if (Status done = rebuild_pad(root.children[index], values, new_number, side); !done) return done;
    changes.push_back("edited pad " + number);
  }
  return ok_status();
}

Status add_pads(SexprNode& root, const json& list, FootprintSide side, std::vector<std::string>& changes) {
  if (!list.is_array()) return ok_status();
  for (const json& element : list) {
    Result<PadSpec> pad = parse_pad_spec(element, side);
    if (!pad) return refused(pad.error().message);
    if (Status done = insert_item(root, pad_sexpr(*pad), {"pad"}, {"embedded_fonts", "model", "zone", "group"}); !done)
      return done;
    changes.push_back("added pad " + pad->number);
  }
  return ok_status();
}

Status renumber_pads(SexprNode& root, const json& request, std::vector<std::string>& changes) {
  const json* sequential_value = field(request, "sequential");
  const bool sequential = sequential_value && *sequential_value == true;
  const json* map = field(request, "map");
  if (map && !map->is_object()) map = nullptr;
  if (!sequential && (map == nullptr || map->empty())) return refused("renumber needs map {old: new} or sequential:true");
  std::uint64_t k = 1;
  if (const json* start = field(request, "start"); start && start->is_number_unsigned()) k = start->get<std::uint64_t>();
  std::size_t count = 0;
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    SexprNode& pad = root.children[i];
    if (!sexpr_head_is(pad, "pad")) continue;
    const std::string number = sexpr_arg(pad, 0).value_or("");
    std::optional<std::string> next;
    if (sequential) {
      if (!number.empty()) next = std::to_string(k++);
    } else if (const auto it = map->find(number); it != map->end()) {
      next = json_text(*it);
    }
    if (!next) continue;
    sexpr_set_child(pad, 0, sexpr_quoted(*next));
    ++count;
  }
  changes.push_back("renumbered " + std::to_string(count) + " pad(s)");
  return ok_status();
}

Result<std::string> shape_item(const json& shape, const std::string& layer, double default_width) {
  const json* type_value = field(shape, "type");
  if (type_value == nullptr || !type_value->is_string())
    return refused("each shape needs a type: line, arc, rect, circle or poly");
  const std::string type = type_value->get<std::string>();
  const json* w = field(shape, "width");
  const double width = w && w->is_number() ? w->get<double>() : default_width;
  const json* fill_value = field(shape, "fill");
  const bool filled = fill_value && (*fill_value == true || *fill_value == "yes" || *fill_value == "solid");
  const std::string fill = std::string("(fill ") + (filled ? "yes" : "no") + ")";
  const std::string stroke = "(stroke (width " + fmt_mm(width) + ") (type solid))";
  const std::string tail = "(layer " + sexpr_quote(layer) + ") (uuid \"" + new_uuid() + "\"))";
  std::string failure;
  auto pt = [&](const char* key) -> std::string {
    auto p = point_from_json(field(shape, key));
    if (!p || !std::isfinite(p->first) || !std::isfinite(p->second)) {
      if (failure.empty()) failure = type + ": " + key + " [x, y] is required";
      return "";
    }
    return "(" + std::string(key) + " " + fmt_mm(p->first) + " " + fmt_mm(p->second) + ")";
  };
  std::string item;
  if (type == "line") {
    item = "(fp_line " + pt("start") + " " + pt("end") + " " + stroke + " " + tail;
  } else if (type == "arc") {
    item = "(fp_arc " + pt("start") + " " + pt("mid") + " " + pt("end") + " " + stroke + " " + tail;
  } else if (type == "rect") {
    item = "(fp_rect " + pt("start") + " " + pt("end") + " " + stroke + " " + fill + " " + tail;
  } else if (type == "circle") {
    const std::string center = pt("center");
    if (!failure.empty()) return refused(failure);
    const auto c = point_from_json(field(shape, "center"));
    std::string end;
    if (auto e = point_from_json(field(shape, "end"))) {
      end = "(end " + fmt_mm(e->first) + " " + fmt_mm(e->second) + ")";
    } else if (const json* r = field(shape, "radius"); r && r->is_number()) {
      end = "(end " + fmt_mm(c->first + r->get<double>()) + " " + fmt_mm(c->second) + ")";
    } else {
      return refused("circle: end [x, y] or radius is required");
    }
    item = "(fp_circle " + center + " " + end + " " + stroke + " " + fill + " " + tail;
  } else if (type == "poly") {
    std::string pts;
    std::size_t n = 0;
    if (const json* points = field(shape, "points"); points && points->is_array()) {
      for (const json& p : *points) {
        auto xy = point_from_json(&p);
        if (!xy) continue;
        pts += (n++ ? " " : "") + std::string("(xy ") + fmt_mm(xy->first) + " " + fmt_mm(xy->second) + ")";
      }
    }
    if (n < 3) return refused("poly: points needs at least three [x, y]");
    item = "(fp_poly (pts " + pts + ") " + stroke + " " + fill + " " + tail;
  } else {
    return refused("unknown shape type " + type + ": line, arc, rect, circle or poly");
  }
  if (!failure.empty()) return refused(failure);
  return item;
}

Status edit_graphics(SexprNode& root, const json& request, std::vector<std::string>& changes) {
  const std::vector<const json*> groups = [&] {
    std::vector<const json*> out;
    if (request.is_array())
      for (const json& g : request) out.push_back(&g);
    else
      out.push_back(&request);
    return out;
  }();
  for (const json* group : groups) {
    const json* layer_value = field(*group, "layer");
    if (layer_value == nullptr || !layer_value->is_string())
      return refused("graphics needs a layer (F.SilkS, F.Fab, F.CrtYd, ...)");
    const std::string layer = layer_value->get<std::string>();
    const json* mode_value = field(*group, "mode");
    const std::string mode = mode_value && mode_value->is_string() ? mode_value->get<std::string>() : "append";
    if (mode_value && !mode_value->is_string()) return refused("graphics mode is append, replace or delete");
    if (mode != "append" && mode != "replace" && mode != "delete") return refused("graphics mode is append, replace or delete");
    if (mode != "append") {
      const std::size_t before = root.children.size();
      std::erase_if(root.children, [&](const SexprNode& child) {
        return !keep_unless_graphic_on_layer(layer, child);
      });
      changes.push_back("removed " + std::to_string(before - root.children.size()) + " graphic(s) on " + layer);
    }
    if (mode == "delete") continue;
    const json* w = field(*group, "width");
    const double width = w && w->is_number() ? w->get<double>()
                         : layer.ends_with("CrtYd")                                  ? 0.05
                         : layer.ends_with("SilkS") || layer.ends_with("Silkscreen") ? 0.12
                                                                                        : 0.1;
    const json* shapes = field(*group, "shapes");
    if (shapes == nullptr || !shapes->is_array()) return refused("graphics needs shapes");
    for (const json& shape : *shapes) {
      Result<std::string> item = shape_item(shape, layer, width);
      if (!item) return item.error();
      if (Status done = insert_item(root, *item, {"fp_line", "fp_arc", "fp_rect", "fp_circle", "fp_poly", "fp_curve"},
                                    {"fp_text", "fp_text_box", "pad", "embedded_fonts", "model"});
          !done)
        return done;
    }
    changes.push_back("added " + std::to_string(shapes->size()) + " shape(s) on " + layer);
  }
  return ok_status();
}

Status replace_or_insert(SexprNode& root, std::string_view keyword, const std::string& snippet,
                         const std::vector<std::string>& after) {
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    if (!sexpr_head_is(root.children[i], keyword)) continue;
    Result<SexprNode> item = parse_footprint_item(snippet);
    if (!item) return refused(item.error().message);
    item->leading = root.children[i].leading;
    root.children[i] = std::move(*item);
    return ok_status();
  }
  return insert_item(root, snippet, after, {"property", "attr", "fp_line", "pad"});
}

constexpr const char* kAttrAtoms[] = {"smd", "through_hole", "board_only", "exclude_from_pos_files",
                                      "exclude_from_bom", "allow_missing_courtyard", "dnp", "allow_soldermask_bridges"};

Status edit_metadata(SexprNode& root, const json& request, std::vector<std::string>& changes) {
  if (!request.is_object()) return ok_status();
  if (const json* description = field(request, "description"); description && description->is_string()) {
    const std::string text = description->get<std::string>();
    if (Status done = replace_or_insert(root, "descr", "(descr " + sexpr_quote(text) + ")", {"layer", "uuid", "at"}); !done)
      return done;
    for (std::size_t i = 1; i < root.children.size(); ++i) {
      SexprNode& child = root.children[i];
      if (sexpr_head_is(child, "property") && sexpr_arg(child, 0) == "Description") {
        sexpr_set_child(child, 1, sexpr_quoted(text));
        break;
      }
    }
    changes.push_back("description");
  }
  if (const json* tags = field(request, "tags")) {
    std::string text;
    if (tags->is_string()) {
      text = tags->get<std::string>();
    } else if (tags->is_array()) {
      for (const json& t : *tags)
        if (t.is_string()) text += (text.empty() ? "" : " ") + t.get<std::string>();
    }
    if (Status done = replace_or_insert(root, "tags", "(tags " + sexpr_quote(text) + ")", {"descr", "layer"}); !done)
      return done;
    changes.push_back("tags");
  }
  if (const json* attributes = field(request, "attributes")) {
    std::vector<std::string> atoms;
    if (attributes->is_array()) {
      for (const json& a : *attributes)
        if (a.is_string()) atoms.push_back(a.get<std::string>());
    } else if (attributes->is_object()) {
      const json* type = field(*attributes, "type");
      const std::string kind = type && type->is_string() ? type->get<std::string>() : "smd";
      if (kind != "unspecified") atoms.push_back(kind);
      const std::pair<const char*, const char*> flags[] = {{"boardOnly", "board_only"},
                                                           {"excludeFromPos", "exclude_from_pos_files"},
                                                           {"excludeFromBom", "exclude_from_bom"},
                                                           {"allowMissingCourtyard", "allow_missing_courtyard"},
                                                           {"dnp", "dnp"}};
      for (const auto& [key, atom] : flags) {
        const json* v = field(*attributes, key);
        // The standard's form of the same flag.
        if (v == nullptr && std::string_view(key) == "excludeFromPos") v = field(*attributes, "excludeFromPosFiles");
        if (v && *v == true) atoms.push_back(atom);
      }
    } else {
      return refused("attributes is a list of KiCad attr atoms or {type, boardOnly, excludeFromPos, excludeFromBom, dnp}");
    }
    for (const std::string& atom : atoms) {
      if (std::find_if(std::begin(kAttrAtoms), std::end(kAttrAtoms), [&](const char* a) { return atom == a; }) ==
          std::end(kAttrAtoms)) {
        std::string known = "[";
        for (const char* a : kAttrAtoms) known += std::string(known.size() > 1 ? ", \"" : "\"") + a + "\"";
        return refused("unknown attribute " + atom + "; known: " + known + "]");
      }
    }
    std::string joined;
    for (const std::string& atom : atoms) joined += (joined.empty() ? "" : " ") + atom;
    if (atoms.empty()) {
      std::erase_if(root.children,
                    [](const SexprNode& child) { return !keep_unless_attr(child); });
    } else if (Status done = replace_or_insert(root, "attr", "(attr " + joined + ")", {"property"}); !done) {
      return done;
    }
    changes.push_back("attributes [" + joined + "]");
  }
  return ok_status();
}

Status edit_models(SexprNode& root, const json& request, std::vector<std::string>& changes) {
  std::string mode = "replace";
  static const json kNone = json::array();
  const json* list = &request;
  if (request.is_object()) {
    const json* m = field(request, "mode");
    if (m && !m->is_string()) return refused("models mode is replace, append or delete");
    if (m) mode = m->get<std::string>();
    list = field(request, "list");
    if (list == nullptr || !list->is_array()) list = &kNone;
  } else if (!request.is_array()) {
    return refused("models is a list of {path, offset, scale, rotate} or {mode, list}");
  }
  if (mode != "replace" && mode != "append" && mode != "delete") return refused("models mode is replace, append or delete");
  if (mode != "append") {
    std::erase_if(root.children,
                  [](const SexprNode& child) { return !keep_unless_model(child); });
    changes.push_back("removed existing 3D models");
  }
  if (mode == "delete") return ok_status();
  for (const json& clause : *list) {
    Result<std::string> text = parse_model_spec(clause);
    if (!text) return refused(text.error().message);
    Result<SexprNode> item = parse_footprint_item(*text);
    if (!item) return refused(item.error().message);
    root.children.push_back(std::move(*item));
  }
  changes.push_back("added " + std::to_string(list->size()) + " 3D model(s)");
  return ok_status();
}

}  // namespace

Result<FootprintEdited> edit_footprint_text(std::string_view text, const FootprintEditOps& ops) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return refused(doc.error().message);
  SexprNode& root = doc->root;
  if (!sexpr_head_is(root, "footprint"))
    return refused("not a KiCad 6+ footprint (the top-level list must be footprint)");
  const FootprintSide side =
      sexpr_child_value(root, "layer") == "B.Cu" ? FootprintSide::Back : FootprintSide::Front;
  FootprintEdited edited;
  if (ops.pads)
    if (Status done = edit_pads(root, *ops.pads, side, edited.changes); !done) return done.error();
  if (ops.add_pads)
    if (Status done = add_pads(root, *ops.add_pads, side, edited.changes); !done) return done.error();
  if (ops.renumber)
    if (Status done = renumber_pads(root, *ops.renumber, edited.changes); !done) return done.error();
  if (ops.graphics)
    if (Status done = edit_graphics(root, *ops.graphics, edited.changes); !done) return done.error();
  if (ops.metadata)
    if (Status done = edit_metadata(root, *ops.metadata, edited.changes); !done) return done.error();
  if (ops.models)
    if (Status done = edit_models(root, *ops.models, edited.changes); !done) return done.error();
  if (edited.changes.empty()) return refused("nothing to do: pass pads, addPads, renumber, graphics, metadata or models");
  edited.text = sexpr_to_text(*doc);
  if (std::optional<CoreError> refusal = kicad_text_refusal(edited.text, KicadFileKind::Footprint))
    return refused(refusal->message);
  if (Result<SexprDoc> again = parse_sexpr_file(edited.text); !again) return refused(again.error().message);
  return edited;
}

Result<PadPlating> plate_drilled_pads(std::string_view text, bool include_npth) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return core_error("invalid_footprint", doc.error().message);
  PadPlating result;
  bool changed = false;
  for (std::size_t i = 1; i < doc->root.children.size(); ++i) {
    SexprNode& pad = doc->root.children[i];
    if (!sexpr_head_is(pad, "pad") || sexpr_find_child(pad, "drill") == nullptr) continue;
    ++result.holes;
    const std::string number = sexpr_arg(pad, 0).value_or("");
    const std::string type = sexpr_arg(pad, 1).value_or("");
    const std::vector<std::string> layers = atom_list(sexpr_find_child(pad, "layers"));
    auto has = [&](std::string_view layer) { return std::find(layers.begin(), layers.end(), layer) != layers.end(); };
    bool plate = false;
    if (type == "thru_hole") {
      plate = !has("*.Cu") && !(has("F.Cu") && has("B.Cu"));
    } else if (type == "smd" || type == "connect") {
      plate = true;
    } else if (type == "np_thru_hole" && !number.empty()) {
      if (include_npth) plate = true;
      else result.unplated.push_back(number);
    }
    if (!plate) continue;
    sexpr_set_child(pad, 1, sexpr_atom("thru_hole"));
    for (SexprNode& child : pad.children) {
      if (!sexpr_head_is(child, "layers")) continue;
      Result<SexprNode> fresh = parse_sexpr_snippet("(layers \"*.Cu\" \"*.Mask\")");
      if (!fresh) return fresh.error();
      fresh->leading = child.leading;
      child = std::move(*fresh);
      break;
    }
    result.plated.push_back(PlatedPad{number, type, layers});
    changed = true;
  }
  result.text = changed ? sexpr_to_text(*doc) : std::string(text);
  return result;
}

}  // namespace kcore
