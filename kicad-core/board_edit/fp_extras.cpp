// Graphics, 3D models and primitives of a placed footprint, and its
// comparison with a fresh instance of its library footprint.
#include "kicad-core/board_edit/fp_extras.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace fp_extras_detail {

using json = nlohmann::json;

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::optional<std::pair<double, double>> xy_of(const SpanNode* list) {
  if (list == nullptr) return std::nullopt;
  const auto x = span_f64_at(list->children(), 1);
  const auto y = span_f64_at(list->children(), 2);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

std::optional<double> width_of(SpanList kids) {
  if (const SpanNode* stroke = span_find_child(kids, "stroke"))
    if (const SpanNode* w = span_find_child(stroke->children(), "width"))
      if (auto v = span_f64_at(w->children(), 1)) return v;
  if (const SpanNode* w = span_find_child(kids, "width")) return span_f64_at(w->children(), 1);
  return std::nullopt;
}

std::optional<std::string_view> graphic_kind_of(std::string_view head) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"fp_line", "line"}, {"fp_rect", "rect"},     {"fp_circle", "circle"}, {"fp_arc", "arc"},
      {"fp_poly", "polygon"}, {"fp_curve", "bezier"}, {"fp_text", "text"}};
  for (const auto& [h, k] : kKinds)
    if (h == head) return k;
  return std::nullopt;
}

json graphic_record(const SpanNode& g, std::string_view kind) {
  const SpanList kids = g.children();
  const auto uuid = span_uuid_child(kids);
  const auto layer = span_child_value(kids, "layer");
  json r = {{"uuid", uuid ? json(std::string(*uuid)) : json(nullptr)},
            {"kind", kind},
            {"layer", layer ? json(std::string(*layer)) : json(nullptr)}};
  for (const char* key : {"start", "mid", "end", "center"})
    if (auto p = xy_of(span_find_child(kids, key))) r[key] = {finite_or_null(p->first), finite_or_null(p->second)};
  if (const SpanNode* pts = span_find_child(kids, "pts")) {
    json points = json::array();
    for (const SpanNode* xy : span_children_named(pts->children(), "xy"))
      if (auto p = xy_of(xy)) points.push_back({finite_or_null(p->first), finite_or_null(p->second)});
    r["points"] = std::move(points);
  }
  if (auto w = width_of(kids)) r["width"] = finite_or_null(*w);
  if (const SpanNode* fill = span_find_child(kids, "fill")) {
    const auto v = span_text_at(fill->children(), 1);
    r["fill"] = v && !fill->children()[1].is_list() ? json(std::string(*v)) : json(nullptr);
  }
  if (kind == "text") {
    const auto t = span_text_at(kids, 2);
    const auto k = span_text_at(kids, 1);
    r["text"] = t ? json(std::string(*t)) : json(nullptr);
    r["textKind"] = k ? json(std::string(*k)) : json(nullptr);
  }
  return r;
}

Triple triple_of(const SpanNode* child, double fallback) {
  Triple out = {fallback, fallback, fallback};
  if (child == nullptr) return out;
  const SpanNode* xyz = span_find_child(child->children(), "xyz");
  if (xyz == nullptr) return out;
  for (std::size_t i = 0; i < 3; ++i)
    if (auto v = span_f64_at(xyz->children(), i + 1)) out[i] = *v;
  return out;
}

bool model_hidden(SpanList kids) {
  for (std::size_t i = 1; i < kids.size(); ++i)
    if (!kids[i].is_list() && !kids[i].quoted() && kids[i].text() == std::string_view("hide")) return true;
  if (const SpanNode* hide = span_find_child(kids, "hide")) {
    const auto v = span_text_at(hide->children(), 1);
    return !v || *v != "no";
  }
  return false;
}

std::vector<const SpanNode*> model_children(SpanList fp_children) { return span_children_named(fp_children, "model"); }

// Unusable input of an edit: "invalid_args" with the text, nothing written.
CoreError invalid(std::string message) { return unchanged_error("invalid_args", std::move(message)); }

struct FootprintAt {
  const SpanNode* node = nullptr;
  std::string ref;
};

Result<FootprintAt> first_footprint(const SpanDoc& doc, const std::vector<std::string>& refs) {
  Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(doc.children(), refs);
  if (!found) return found.error();
  const SpanNode* fp = found->front();
  return FootprintAt{fp, footprint_reference(fp->children())};
}

std::string model_entry_sexpr(const std::string& path, bool hidden, const Triple& offset, const Triple& scale,
                              const Triple& rotate) {
  return "(model " + sexpr_quote_simple(path) + (hidden ? " (hide yes)" : "") + "\n\t\t\t(offset\n\t\t\t\t" +
         xyz_sexpr(offset) + "\n\t\t\t)\n\t\t\t(scale\n\t\t\t\t" + xyz_sexpr(scale) + "\n\t\t\t)\n\t\t\t(rotate\n\t\t\t\t" +
         xyz_sexpr(rotate) + "\n\t\t\t)\n\t\t)";
}

Result<std::size_t> pick_model_entry(const ModelOp& op, const std::vector<const SpanNode*>& entries) {
  if (op.index) {
    if (*op.index >= entries.size())
      return invalid("model index " + std::to_string(*op.index) + " out of range (" + std::to_string(entries.size()) +
                     " models)");
    return static_cast<std::size_t>(*op.index);
  }
  if (op.path) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (span_text_at(entries[i]->children(), 1) == std::optional<std::string_view>(*op.path)) return i;
    return invalid("no model with path " + *op.path);
  }
  if (entries.size() == 1) return std::size_t{0};
  return invalid("name the model with index or path");
}

Triple triple_or(const std::optional<std::optional<Triple>>& given, const Triple& current, const Triple& fallback) {
  if (!given) return current;
  return given->value_or(fallback);
}

double mil(double mm) { return round2(mm / 0.0254); }
json mil_pair(double x, double y) { return json::array({mil(x), mil(y)}); }

}  // namespace fp_extras_detail

nlohmann::json footprint_graphics_list(SpanList fp_children) {
  using namespace fp_extras_detail;
  json out = json::array();
  for (std::size_t i = 2; i < fp_children.size(); ++i) {
    const SpanNode& c = fp_children[i];
    if (!c.is_list()) continue;
    const auto head = span_head(c.children());
    if (!head) continue;
    if (auto kind = graphic_kind_of(*head)) out.push_back(graphic_record(c, *kind));
  }
  return out;
}

nlohmann::json footprint_model_list(SpanList fp_children) {
  using namespace fp_extras_detail;
  json out = json::array();
  std::size_t index = 0;
  for (const SpanNode* m : model_children(fp_children)) {
    const SpanList kids = m->children();
    const auto path = span_text_at(kids, 1);
    const auto to_json = [](const Triple& t) { return json::array({t[0], t[1], t[2]}); };
    const SpanNode* opacity = span_find_child(kids, "opacity");
    const auto op = opacity ? span_f64_at(opacity->children(), 1) : std::nullopt;
    out.push_back({{"index", index++},
                   {"path", path && !kids[1].is_list() ? json(std::string(*path)) : json(nullptr)},
                   {"offset", to_json(triple_of(span_find_child(kids, "offset"), 0))},
                   {"scale", to_json(triple_of(span_find_child(kids, "scale"), 1))},
                   {"rotate", to_json(triple_of(span_find_child(kids, "rotate"), 0))},
                   {"visible", !model_hidden(kids)},
                   {"opacity", op ? json(*op) : json(nullptr)}});
  }
  return out;
}

Result<FootprintExtrasOutcome> edit_footprint_graphics(const BoardToEdit& board, const FootprintGraphicsRequest& request) {
  const std::string_view text = board.text();
  using namespace fp_extras_detail;
  Result<SpanDoc> doc = board.spans();
  if (!doc) return doc.error();
  Result<FootprintAt> fp = first_footprint(*doc, request.refs);
  if (!fp) return fp.error();
  const json before_list = footprint_graphics_list(fp->node->children());
  if (!request.uuid)
    return FootprintExtrasOutcome(std::make_shared<const json>(
        json{{"ref", fp->ref},
             {"graphics", before_list},
             {"frame", "footprint-local mm, unrotated (add the footprint's at and rotation for board coordinates)"}}));
  const std::string& uuid = *request.uuid;
  const GraphicChange& change = request.change;
  const std::string fp_text(node_text(text, *fp->node));
  Result<SpanDoc> local = parse_span_tree(std::string_view(fp_text));
  if (!local) return invalid(local.error().message);
  const SpanList kids = local->children();
  const SpanNode* graphic = nullptr;
  for (std::size_t i = 2; i < kids.size() && !graphic; ++i) {
    const SpanNode& c = kids[i];
    if (!c.is_list()) continue;
    const auto head = span_head(c.children());
    if (head && head->starts_with("fp_") && span_uuid_child(c.children()) == std::optional<std::string_view>(uuid))
      graphic = &c;
  }
  if (!graphic) return invalid("no footprint graphic with uuid " + uuid);
  const SpanList g = graphic->children();
  const std::string head(*span_head(g));
  std::vector<TextEdit> edits;
  if (change.remove) {
    push_delete_edit(edits, fp_text, graphic->start, graphic->end);
  } else {
    for (const auto& [key, point] : change.points) {
      const SpanNode* child = span_find_child(g, key);
      if (!child) return invalid("this " + head + " has no " + key + " point");
      edits.push_back({child->start, child->end, "(" + key + " " + fmt_mm(point.first) + " " + fmt_mm(point.second) + ")"});
    }
    if (change.vertices) {
      const SpanNode* pts = span_find_child(g, "pts");
      if (!pts) return invalid("only a polygon or bezier takes points");
      std::string t = "(pts";
      for (const LocalPoint& p : *change.vertices) t += " (xy " + fmt_mm(p.first) + " " + fmt_mm(p.second) + ")";
      edits.push_back({pts->start, pts->end, t + ")"});
    }
    if (change.width) {
      const std::string w = "(width " + fmt_mm(*change.width) + ")";
      const SpanNode* stroke = span_find_child(g, "stroke");
      const SpanNode* sw = stroke ? span_find_child(stroke->children(), "width") : nullptr;
      if (!sw) sw = span_find_child(g, "width");
      if (sw) edits.push_back({sw->start, sw->end, w});
      else edits.push_back({graphic->end - 1, graphic->end - 1, " (stroke " + w + " (type solid))"});
    }
    if (change.layer) {
      const SpanNode* layer = span_find_child(g, "layer");
      if (!layer || layer->children().size() < 2) return invalid("this graphic has no layer");
      const SpanNode& arg = layer->children()[1];
      edits.push_back({arg.start, arg.end, sexpr_quote_simple(*change.layer)});
    }
    if (change.fill) {
      const std::string v = *change.fill ? "yes" : "no";
      if (const SpanNode* fill = span_find_child(g, "fill")) edits.push_back({fill->start, fill->end, "(fill " + v + ")"});
      else edits.push_back({graphic->end - 1, graphic->end - 1, " (fill " + v + ")"});
    }
    if (change.refusal) return *change.refusal;
  }
  Result<std::string> new_text = apply_text_edits(fp_text, std::move(edits));
  if (!new_text) return invalid(new_text.error().message);
  Result<SpanDoc> reread = parse_span_tree(std::string_view(*new_text));
  if (!reread) return unchanged_error("edit_failed", reread.error().message);
  json before = nullptr, after = nullptr;
  for (const json& r : before_list)
    if (r["uuid"] == uuid) before = r;
  for (const json& r : footprint_graphics_list(reread->children()))
    if (r["uuid"] == uuid) after = r;
  // A graphic on copper before or after the edit is copper for the DRC check.
  const auto on_copper = [](const json& r) {
    return r.is_object() && r["layer"].is_string() && r["layer"].get<std::string>().ends_with(".Cu");
  };
  const bool copper = on_copper(before) || on_copper(after);
  json record = {{"ref", fp->ref}, {"uuid", uuid}, {"before", before}, {"after", after}};
  Result<BoardEditResult> planned = plan_footprint_replacements(board, {{fp->node, *new_text}}, "Zelk edit " + fp->ref + " graphic",
                                                               std::move(record), copper);
  if (!planned) return planned.error();
  return FootprintExtrasOutcome(std::move(*planned));
}

Result<FootprintExtrasOutcome> edit_footprint_models(const BoardToEdit& board, const FootprintModelsRequest& request) {
  const std::string_view text = board.text();
  using namespace fp_extras_detail;
  Result<SpanDoc> doc = board.spans();
  if (!doc) return doc.error();
  Result<FootprintAt> fp = first_footprint(*doc, request.refs);
  if (!fp) return fp.error();
  const json before = footprint_model_list(fp->node->children());
  if (!request.ops)
    return FootprintExtrasOutcome(std::make_shared<const json>(json{{"ref", fp->ref}, {"models", before}}));
  std::string working(node_text(text, *fp->node));
  for (const ModelOp& op : *request.ops) {
    Result<SpanDoc> local = parse_span_tree(std::string_view(working));
    if (!local) return invalid(local.error().message);
    const std::vector<const SpanNode*> entries = model_children(local->children());
    std::vector<TextEdit> edits;
    if (op.refusal && op.action != "replace") return *op.refusal;
    if (op.action == "add") {
      const Triple offset = triple_or(op.offset, {0, 0, 0}, {0, 0, 0});
      const Triple scale = triple_or(op.scale, {1, 1, 1}, {1, 1, 1});
      const Triple rotate = triple_or(op.rotate, {0, 0, 0}, {0, 0, 0});
      const std::size_t close = local->end - 1;
      edits.push_back(
          {close, close, "\t" + model_entry_sexpr(op.path.value_or(""), op.hidden.value_or(false), offset, scale, rotate) + "\n\t"});
    } else {  // replace or remove
      Result<std::size_t> at = pick_model_entry(op, entries);
      if (!at) return at.error();
      if (op.refusal) return *op.refusal;
      const SpanNode* entry = entries[*at];
      if (op.action == "remove") {
        push_delete_edit(edits, working, entry->start, entry->end);
      } else {
        const json current = footprint_model_list(local->children())[*at];
        const auto triple = [](const json& j) { return Triple{j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; };
        std::string path = current["path"].is_string() ? current["path"].get<std::string>() : std::string();
        if (op.newPathGiven) {
          if (op.newPath) path = *op.newPath;
        } else if (op.indexGiven && op.path) {
          path = *op.path;
        }
        const Triple offset = triple_or(op.offset, triple(current["offset"]), {0, 0, 0});
        const Triple scale = triple_or(op.scale, triple(current["scale"]), {1, 1, 1});
        const Triple rotate = triple_or(op.rotate, triple(current["rotate"]), {0, 0, 0});
        const bool hidden = op.hidden ? *op.hidden : !current["visible"].get<bool>();
        edits.push_back({entry->start, entry->end, model_entry_sexpr(path, hidden, offset, scale, rotate)});
      }
    }
    Result<std::string> next = apply_text_edits(working, std::move(edits));
    if (!next) return invalid(next.error().message);
    working = std::move(*next);
  }
  Result<SpanDoc> final_doc = parse_span_tree(std::string_view(working));
  if (!final_doc) return unchanged_error("edit_failed", final_doc.error().message);
  json record = {{"ref", fp->ref}, {"before", before}, {"after", footprint_model_list(final_doc->children())}};
  Result<BoardEditResult> planned =
      plan_footprint_replacements(board, {{fp->node, working}}, "Zelk 3D models " + fp->ref, std::move(record), false);
  if (!planned) return planned.error();
  return FootprintExtrasOutcome(std::move(*planned));
}

Result<BoardEditResult> footprint_extras_edit(Result<FootprintExtrasOutcome> outcome) {
  if (!outcome) return outcome.error();
  if (auto* edit = std::get_if<BoardEditResult>(&*outcome)) return std::move(*edit);
  return unchanged_error("missing_arg", "nothing to change");
}

// ---- primitives ----

Result<nlohmann::json> footprint_primitives(const std::string& text, const std::string& designator) {
  using namespace fp_extras_detail;
  Result<SpanDoc> doc = parse_board_spans(text);
  if (!doc) return doc.error();
  const SpanNode* fp = nullptr;
  for (const SpanNode* f : footprints_of_board(doc->children())) {
    const std::string ref = footprint_reference(f->children());
    if (ref.size() == designator.size() &&
        std::equal(ref.begin(), ref.end(), designator.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      fp = f;
      break;
    }
  }
  if (!fp) return unchanged_error("part_not_found", "the board has no part " + designator);
  const SpanList kids = fp->children();
  // Plain names, not a structured binding: the lambdas below capture them,
  // which clang before 16 refuses.
  const std::tuple<double, double, double> at = span_at(kids);
  const double ox = std::get<0>(at), oy = std::get<1>(at), rot = std::get<2>(at);
  const auto board_point = [&](SpanList item, std::string_view key) -> json {
    auto p = xy_of(span_find_child(item, key));
    if (!p) return nullptr;
    const geo::Pt b = geo::local_to_board({p->first, p->second}, ox, oy, rot);
    return mil_pair(b.x, b.y);
  };
  const auto margin_um = [&](SpanList item, std::string_view key) -> json {
    const SpanNode* m = span_find_child(item, key);
    if (!m) m = span_find_child(kids, key);
    const auto v = m ? span_f64_at(m->children(), 1) : std::nullopt;
    if (!v) return nullptr;
    return round_scaled(*v * 1000, 1);
  };
  const auto text_or_null = [](SpanList item, std::size_t i) -> json {
    if (i >= item.size() || item[i].is_list()) return nullptr;
    return std::string(*item[i].text());
  };
  json prims = json::array();
  std::map<std::string, int> others;
  for (const SpanNode& c : kids) {
    if (!c.is_list()) continue;
    const SpanList item = c.children();
    const auto head_view = span_head(item);
    if (!head_view) continue;
    const std::string head(*head_view);
    const auto layer = span_child_value(item, "layer");
    const json layer_id = layer ? json(std::string(*layer)) : json(nullptr);
    const auto width = width_of(item);
    const json width_mil = width ? json(mil(*width)) : json(nullptr);
    if (head == "fp_line") {
      prims.push_back({{"kind", "track"}, {"layerId", layer_id}, {"start", board_point(item, "start")},
                       {"end", board_point(item, "end")}, {"widthMil", width_mil}});
    } else if (head == "fp_arc") {
      prims.push_back({{"kind", "arc"}, {"layerId", layer_id}, {"start", board_point(item, "start")},
                       {"mid", board_point(item, "mid")}, {"end", board_point(item, "end")}, {"widthMil", width_mil}});
    } else if (head == "pad") {
      const SpanNode* at = span_find_child(item, "at");
      const double px = at ? span_f64_at(at->children(), 1).value_or(0) : 0;
      const double py = at ? span_f64_at(at->children(), 2).value_or(0) : 0;
      const double prot = at ? span_f64_at(at->children(), 3).value_or(0) : 0;
      const geo::Pt b = geo::local_to_board({px, py}, ox, oy, rot);
      json size = {nullptr, nullptr};
      if (const SpanNode* s = span_find_child(item, "size")) {
        if (auto w = span_f64_at(s->children(), 1)) size[0] = mil(*w);
        if (auto h = span_f64_at(s->children(), 2)) size[1] = mil(*h);
      }
      json hole = nullptr;
      if (const SpanNode* d = span_find_child(item, "drill"))
        for (std::size_t i = 1; i < d->children().size(); ++i)
          if (auto v = span_f64_at(d->children(), i)) {
            hole = mil(*v);
            break;
          }
      json layers = json::array();
      if (const SpanNode* l = span_find_child(item, "layers"))
        for (std::size_t i = 1; i < l->children().size(); ++i)
          if (!l->children()[i].is_list()) layers.push_back(std::string(*l->children()[i].text()));
      json net = nullptr;
      if (const SpanNode* n = span_find_child(item, "net"))
        for (std::size_t i = 1; i < n->children().size(); ++i)
          if (n->children()[i].quoted()) net = std::string(*n->children()[i].text());
      prims.push_back({{"kind", "pad"}, {"name", text_or_null(item, 1)}, {"type", text_or_null(item, 2)},
                       {"shape", text_or_null(item, 3)}, {"at", mil_pair(b.x, b.y)}, {"rotation", prot},
                       {"sizeMil", size}, {"holeMil", hole}, {"layers", layers},
                       {"layerId", layers.empty() ? json(nullptr) : layers[0]}, {"net", net},
                       {"solderMaskExpansionUm", margin_um(item, "solder_mask_margin")},
                       {"pasteMaskExpansionUm", margin_um(item, "solder_paste_margin")}});
    } else if ((head == "fp_text" || head == "property") && span_find_child(item, "layer") &&
               span_find_child(item, "at")) {
      json height = nullptr;
      bool hidden = false;
      const auto hides = [](SpanList l) {
        for (std::size_t i = 1; i < l.size(); ++i)
          if (!l[i].is_list() && !l[i].quoted() && l[i].text() == std::string_view("hide")) return true;
        const auto h = span_child_value(l, "hide");
        return h && *h == "yes";
      };
      hidden = hides(item);
      if (const SpanNode* effects = span_find_child(item, "effects")) {
        hidden = hidden || hides(effects->children());
        if (const SpanNode* font = span_find_child(effects->children(), "font"))
          if (const SpanNode* size = span_find_child(font->children(), "size"))
            if (auto h = span_f64_at(size->children(), 1)) height = mil(*h);
      }
      prims.push_back({{"kind", "text"}, {"layerId", layer_id}, {"field", text_or_null(item, 1)},
                       {"text", text_or_null(item, 2)}, {"at", board_point(item, "at")}, {"heightMil", height},
                       {"hidden", hidden}});
    } else if (head.starts_with("fp_") || head == "zone" || head == "model" || head == "group") {
      ++others[head.starts_with("fp_") ? head.substr(3) : head];
    }
  }
  json other = json::object();
  for (const auto& [k, n] : others) other[k] = n;
  const auto pattern = span_text_at(kids, 1);
  const std::size_t count = prims.size();
  return json{{"designator", footprint_reference(kids)},
              {"pattern", pattern && !kids[1].is_list() ? json(std::string(*pattern)) : json(nullptr)},
              {"side", footprint_layer(kids)},
              {"at", mil_pair(ox, oy)},
              {"rotation", rot},
              {"units", "mil (KiCad's board frame, y down)"},
              {"primitives", std::move(prims)},
              {"count", count},
              {"otherPrimitives", std::move(other)}};
}

// ---- update from library ----

namespace fp_update_detail {

using json = nlohmann::json;

std::string four(std::optional<double> v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v && std::isfinite(*v) ? *v : 0.0);
  return buf;
}

std::string atoms_joined(const SpanNode* list) {
  std::string out;
  if (!list) return out;
  const SpanList kids = list->children();
  for (std::size_t i = 1; i < kids.size(); ++i) {
    if (kids[i].is_list()) continue;
    if (!out.empty()) out += ' ';
    out += *kids[i].text();
  }
  return out;
}

struct PadRecord {
  std::string number, signature;
};

std::vector<PadRecord> pad_records(SpanList fp_children) {
  std::vector<PadRecord> out;
  for (const SpanNode* pad : span_children_named(fp_children, "pad")) {
    const SpanList p = pad->children();
    const auto text_at = [&](std::size_t i) {
      return i < p.size() && !p[i].is_list() ? std::string(*p[i].text()) : std::string();
    };
    const SpanNode* at = span_find_child(p, "at");
    const SpanNode* size = span_find_child(p, "size");
    const auto num = [](const SpanNode* l, std::size_t i) { return l ? span_f64_at(l->children(), i) : std::nullopt; };
    const auto r = num(at, 3);
    out.push_back({text_at(1), text_at(2) + " " + text_at(3) + " at(" + four(num(at, 1)) + "," + four(num(at, 2)) + "," +
                                   four(r ? normalize_angle_deg(*r) : 0.0) + ") size(" + four(num(size, 1)) + "," +
                                   four(num(size, 2)) + ") drill(" + atoms_joined(span_find_child(p, "drill")) +
                                   ") layers(" + atoms_joined(span_find_child(p, "layers")) + ")"});
  }
  return out;
}

// The signature's seven fields: type, shape, position, rotation, size, drill, layers.
std::array<std::string, 7> signature_fields(const std::string& sig) {
  const auto section = [&](std::string_view name) -> std::string {
    const std::size_t at = sig.find(std::string(name) + "(");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 1;
    const std::size_t end = sig.find(')', start);
    return sig.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  const std::size_t sp1 = sig.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : sig.find(' ', sp1 + 1);
  const std::string type = sig.substr(0, sp1);
  const std::string shape = sp1 == std::string::npos ? "" : sig.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  const std::string at = section("at");
  const std::size_t c1 = at.find(',');
  const std::size_t c2 = c1 == std::string::npos ? std::string::npos : at.find(',', c1 + 1);
  const std::string position = at.substr(0, c2);
  const std::string rotation = c2 == std::string::npos ? "" : at.substr(c2 + 1);
  return {type, shape, position, rotation, section("size"), section("drill"), section("layers")};
}

std::vector<std::string> graphic_signatures(SpanList fp_children) {
  std::vector<std::string> out;
  for (json& g : footprint_graphics_list(fp_children)) {
    if (g["kind"] == "text") continue;
    g.erase("uuid");
    out.push_back(g.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

json compare(SpanList old_fp, SpanList new_fp) {
  static constexpr const char* kFields[] = {"type", "shape", "position", "rotation", "size", "drill", "layers"};
  const std::vector<PadRecord> old_pads = pad_records(old_fp), new_pads = pad_records(new_fp);
  std::map<std::string, std::vector<std::string>> olds, news;
  for (const PadRecord& p : old_pads) olds[p.number].push_back(p.signature);
  for (const PadRecord& p : new_pads) news[p.number].push_back(p.signature);
  std::vector<std::string> added, removed;
  json changed = json::array();
  for (const auto& [n, sigs] : news)
    if (!olds.contains(n)) added.push_back(n);
  for (const auto& [n, sigs] : olds) {
    const auto it = news.find(n);
    if (it == news.end()) {
      removed.push_back(n);
      continue;
    }
    if (sigs == it->second) continue;
    json fields = json::array();
    if (sigs.size() != it->second.size()) {
      fields.push_back("count");
    } else {
      const auto a = signature_fields(sigs.front()), b = signature_fields(it->second.front());
      for (std::size_t i = 0; i < 7; ++i)
        if (a[i] != b[i]) fields.push_back(kFields[i]);
    }
    changed.push_back({{"pad", n}, {"changes", fields}, {"board", sigs}, {"library", it->second}});
  }
  const bool graphics = graphic_signatures(old_fp) != graphic_signatures(new_fp);
  const json models_board = footprint_model_list(old_fp), models_library = footprint_model_list(new_fp);
  json changes = json::array();
  if (!added.empty()) changes.push_back("pads added: " + joined(added, ", "));
  if (!removed.empty()) changes.push_back("pads removed: " + joined(removed, ", "));
  if (!changed.empty())
    changes.push_back(std::to_string(changed.size()) + " pad(s) changed shape, size, position, drill or layers");
  if (graphics) changes.push_back("graphics (silk, fab, courtyard) differ");
  if (models_board != models_library) changes.push_back("3D models differ");
  return {{"identical", changes.empty()}, {"changes", changes},     {"padsAdded", added},
          {"padsRemoved", removed},      {"padsChanged", changed}, {"graphicsChanged", graphics},
          {"modelsBoard", models_board}, {"modelsLibrary", models_library}};
}

}  // namespace fp_update_detail

Result<BoardEditResult> update_footprints_from_library(const BoardToEdit& board,
                                                       const Result<FootprintLibraryUpdateRequest>& request,
                                                       const LibraryResolver& resolve) {
  const std::string_view text = board.text();
  using namespace fp_update_detail;
  Result<SpanDoc> doc = board.spans();
  if (!doc) return doc.error();
  std::vector<const SpanNode*> selected;
  if (!request) return request.error();
  if (request->refs) {
    Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(doc->children(), *request->refs);
    if (!found) return found.error();
    selected = std::move(*found);
  } else {
    selected = footprints_of_board(doc->children());
  }
  const int copper = board_copper_layer_count(doc->children());
  json entries = json::array();
  std::size_t differ = 0, unresolved = 0;
  std::vector<FootprintReplacement> replacements;
  std::vector<std::string> refs;
  for (const SpanNode* fp : selected) {
    const SpanList kids = fp->children();
    const std::string lib_id = kids.size() > 1 && !kids[1].is_list() ? std::string(*kids[1].text()) : std::string();
    const std::size_t colon = lib_id.find(':');
    const std::string ref = footprint_reference(kids);
    json entry = {{"ref", ref},
                  {"libraryId", lib_id},
                  {"library", colon == std::string::npos ? "" : lib_id.substr(0, colon)},
                  {"footprint", colon == std::string::npos ? lib_id : lib_id.substr(colon + 1)}};
    Result<std::string> library = resolve(lib_id);
    if (!library) {
      entry["status"] = "library_not_found";
      entry["why"] = library.error().message;
      ++unresolved;
      entries.push_back(std::move(entry));
      continue;
    }
    Result<std::string> fresh = replacement_footprint_text(text, *fp, *library, lib_id, copper);
    if (!fresh) {
      entry["status"] = "unusable";
      entry["why"] = fresh.error().message;
      entries.push_back(std::move(entry));
      continue;
    }
    Result<SpanDoc> fresh_doc = parse_span_tree(std::string_view(*fresh));
    if (!fresh_doc) return unchanged_error("edit_failed", fresh_doc.error().message);
    json diff = compare(kids, fresh_doc->children());
    const bool same = diff["identical"].get<bool>();
    entry["status"] = same ? "up_to_date" : "differs";
    entry["diff"] = std::move(diff);
    entries.push_back(std::move(entry));
    if (same) continue;
    ++differ;
    refs.push_back(ref);
    replacements.push_back({fp, std::move(*fresh)});
  }
  json record = {{"footprints", std::move(entries)}, {"checked", selected.size()}, {"differ", differ},
                 {"differs", differ},                {"unresolved", unresolved}};
  if (replacements.empty()) {
    BoardEditResult result;
    result.text = text;
    result.undoLabel = "Zelk update footprints";
    result.set_record(std::move(record));
    return result;
  }
  const std::string what = refs.size() <= 4 ? joined(refs, ", ") : std::to_string(refs.size()) + " footprints";
  return plan_footprint_replacements(board, replacements, "Zelk update " + what + " from library", std::move(record), true);
}

}  // namespace kcore
