// Footprint instances made from library texts: placing, mirroring to the
// back, reference numbering, pad nets, and replacing a placed footprint.
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace {

bool instance_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool is_back(SpanList fp) { return footprint_layer(fp) == "B.Cu"; }

}  // namespace

std::pair<std::string, std::optional<std::uint64_t>> split_trailing_number(std::string_view ref) {
  std::size_t i = ref.size();
  while (i > 0 && ref[i - 1] >= '0' && ref[i - 1] <= '9') --i;
  std::optional<std::uint64_t> number;
  if (i < ref.size()) {
    std::uint64_t n = 0;
    bool fits = true;
    for (char c : ref.substr(i)) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + d;
    }
    if (fits) number = n;
  }
  return {std::string(ref.substr(0, i)), number};
}

std::uint64_t next_free_number(std::string_view prefix, const std::vector<std::string>& refs, std::uint64_t start) {
  std::set<std::string> taken;
  for (const std::string& r : refs) taken.insert(ascii_lower(r));
  const std::string p = ascii_lower(prefix);
  for (std::uint64_t n = start == 0 ? 1 : start;; ++n)
    if (!taken.count(p + std::to_string(n))) return n;
}

Result<std::vector<std::string>> next_references(SpanList root_children,
                                                 std::string_view requested, std::size_t count) {
  const std::vector<std::string> refs = board_references(root_children);
  auto [prefix, number] = split_trailing_number(requested);
  if (prefix.empty()) return unchanged_error("invalid_args", "reference needs a letter prefix (R, C7, H1)");
  std::vector<std::string> out;
  if (!number) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      n = next_free_number(prefix, refs, n + 1);
      out.push_back(prefix + std::to_string(n));
    }
    return out;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string ref = prefix + std::to_string(*number + i);
    for (const std::string& r : refs)
      if (instance_iequals(r, ref))
        return with_detail(unchanged_error("duplicate_reference", ref + " is already on the board"), "nextFree",
                           prefix + std::to_string(next_free_number(prefix, refs, 1)));
    out.push_back(ref);
  }
  return out;
}

Result<std::string> set_footprint_placement(std::string_view fp_text, double x, double y, double rotation) {
  Result<SpanDoc> fp = parse_span_tree(fp_text);
  if (!fp) return fp.error();
  const auto& c = fp->children();
  if (!fp->is_list() || c.size() < 2) return core_error("edit_failed", "the footprint has no name");
  const auto [x0, y0, r0] = span_at(c);
  const double delta = rotation - r0;
  std::vector<TextEdit> edits;
  if (const SpanNode* at = span_find_child(c, "at")) {
    edits.push_back({at->start, at->end, at_sexpr(x, y, rotation)});
  } else {
    const SpanNode* layer = span_find_child(c, "layer");
    push_insert_edit(edits, layer ? layer->end : c[1].end, " " + at_sexpr(x, y, rotation));
  }
  for (std::size_t i = 2; i < c.size(); ++i) {
    const SpanNode& child = c[i];
    if (!child.is_list()) continue;
    if (span_head_is("pad", child.children()) || span_head_is("property", child.children()) ||
        span_head_is("fp_text", child.children())) {
      if (std::abs(delta) <= 1e-9) continue;
      const SpanNode* at = span_find_child(child.children(), "at");
      if (!at) continue;
      edits.push_back({at->start, at->end,
                       at_sexpr(span_f64_at(at->children(), 1).value_or(0), span_f64_at(at->children(), 2).value_or(0),
                                span_f64_at(at->children(), 3).value_or(0) + delta)});
    } else if (span_head_is("zone", child.children())) {
      span_walk_lists(child, [&, x0 = x0, y0 = y0](const SpanNode& l) {
        if (!span_head_is("xy", l.children())) return;
        auto px = span_f64_at(l.children(), 1), py = span_f64_at(l.children(), 2);
        if (!px || !py) return;
        const PcbPoint p = local_to_board({*px - x0, *py - y0}, x, y, delta);
        edits.push_back({l.start, l.end, "(xy " + fmt_mm(p.x) + " " + fmt_mm(p.y) + ")"});
      });
    }
  }
  Result<std::string> out = apply_text_edits(fp_text, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Result<std::string> library_instance(std::string_view lib_text, std::string_view lib_id, double x, double y,
                                     double rotation, bool back, std::string_view reference,
                                     const std::optional<std::string>& value, int copper_layers) {
  Result<SpanDoc> root = parse_span_tree(lib_text);
  if (!root) return root.error();
  const auto& c = root->children();
  if (!root->is_list() || !(span_head_is("footprint", c) || span_head_is("module", c)))
    return core_error("edit_failed", "the library file is not a (footprint ...)");
  if (c.size() < 2 || c[1].is_list()) return core_error("edit_failed", "the library footprint has no name");
  std::vector<TextEdit> edits;
  edits.push_back({c[0].start, c[0].end, "footprint"});
  edits.push_back({c[1].start, c[1].end, sexpr_quote_simple(lib_id)});
  for (const char* name : {"version", "generator", "generator_version", "at", "uuid", "tstamp", "locked", "placed"})
    for (const SpanNode* n : span_children_named(c, name)) push_delete_edit(edits, lib_text, n->start, n->end);
  const SpanNode* layer = span_find_child(c, "layer");
  const std::size_t anchor = layer ? layer->end : c[1].end;
  std::string insert;
  if (!layer) insert = " (layer \"F.Cu\")";
  insert += "\n\t\t(uuid " + sexpr_quote_simple(new_uuid()) + ")\n\t\t(at 0 0)";
  push_insert_edit(edits, anchor, insert);
  Result<std::string> text = apply_text_edits(lib_text, std::move(edits));
  if (!text) return core_error("edit_failed", text.error().message);
  Result<std::string> fresh = renew_uuids(*text);
  if (!fresh) return fresh.error();
  Result<std::string> out = set_footprint_property(*fresh, "Reference", reference);
  if (!out) return out.error();
  if (value) {
    out = set_footprint_property(*out, "Value", *value);
    if (!out) return out.error();
  }
  if (back) {
    out = mirror_footprint_text(*out, true, copper_layers);
    if (!out) return out.error();
  }
  return set_footprint_placement(*out, x, y, rotation);
}

std::string pad_net_text(const NetChoice& net) {
  if (net.by_name) return "(net " + sexpr_quote_simple(net.name) + ")";
  return "(net " + std::to_string(net.code.value_or(0)) + " " + sexpr_quote_simple(net.name) + ")";
}

Result<std::string> assign_pad_nets(std::string_view fp_text, const Pcb& pcb, const PadNets& nets) {
  Result<SpanDoc> fp = parse_span_tree(fp_text);
  if (!fp) return unchanged_error("edit_failed", fp.error().message);
  std::vector<TextEdit> edits;
  for (const auto& [pad_number, net_name] : nets) {
    std::vector<const SpanNode*> pads;
    for (const SpanNode* p : span_children_named(fp->children(), "pad"))
      if (span_text_at(p->children(), 1) == std::optional<std::string_view>(pad_number)) pads.push_back(p);
    if (pads.empty()) return unchanged_error("unknown_pad", "the footprint has no pad " + pad_number);
    Result<NetChoice> net = resolve_net_name(pcb, net_named(net_name));
    if (!net) {
      const json detail = net.error().detail_or_empty();
      std::string message = net.error().message.empty() ? "unknown net" : net.error().message;
      return with_detail(unchanged_error("unknown_net", message), "nets", detail.value("nets", json::array()));
    }
    const std::string text = pad_net_text(*net);
    for (const SpanNode* p : pads) {
      if (const SpanNode* old = span_find_child(p->children(), "net")) edits.push_back({old->start, old->end, text});
      else if (const SpanNode* u = span_find_child(p->children(), "uuid")) push_insert_edit(edits, u->start, text + " ");
      else push_insert_edit(edits, p->end - 1, text + " ");
    }
  }
  Result<std::string> out = apply_text_edits(fp_text, std::move(edits));
  if (!out) return unchanged_error("edit_failed", out.error().message);
  return out;
}

Result<std::string> replacement_footprint_text(std::string_view board, const SpanNode& old_fp,
                                               std::string_view lib_text, std::string_view lib_id,
                                               int copper_layers) {
  const auto& oc = old_fp.children();
  const auto [x, y, r] = span_at(oc);
  // The part keeps its value: a board before KiCad 8 holds it in an fp_text,
  // which the property carry-over below does not see.
  std::optional<std::string> value;
  for (const SpanNode* holder : footprint_field_nodes(oc, "Value"))
    if (auto v = span_text_at(holder->children(), 2)) value = std::string(*v);
  Result<std::string> fresh = library_instance(lib_text, lib_id, x, y, r, is_back(oc), footprint_reference(oc),
                                               value, copper_layers);
  if (!fresh) return unchanged_error("footprint_unusable", fresh.error().message);
  Result<SpanDoc> nn = parse_span_tree(*fresh);
  if (!nn) return unchanged_error("edit_failed", nn.error().message);
  const auto& nc = nn->children();
  std::vector<TextEdit> edits;
  std::string carry;
  std::set<const SpanNode*> replaced;
  for (const SpanNode* op : span_children_named(oc, "property")) {
    const std::string name(span_text_at(op->children(), 1).value_or(""));
    const SpanNode* target = nullptr;
    for (const SpanNode* np : span_children_named(nc, "property"))
      if (span_text_at(np->children(), 1).value_or("") == name && !replaced.count(np)) {
        target = np;
        break;
      }
    if (target) {
      replaced.insert(target);
      edits.push_back({target->start, target->end, std::string(node_text(board, *op))});
    } else {
      carry += "\n\t\t" + std::string(node_text(board, *op));
    }
  }
  for (const char* name : {"path", "sheetname", "sheetfile", "units"})
    if (const SpanNode* n = span_find_child(oc, name)) carry += "\n\t\t" + std::string(node_text(board, *n));
  if (!carry.empty()) {
    const SpanNode* last = nullptr;
    for (const SpanNode& child : nc)
      if (child.is_list() && span_head_is("property", child.children())) last = &child;
    push_insert_edit(edits, last ? last->end : nc[1].end, carry);
  }
  if (auto uuid = span_uuid_child(oc))
    if (const SpanNode* nu = span_find_child(nc, "uuid"))
      edits.push_back({nu->start, nu->end, "(uuid " + sexpr_quote_simple(*uuid) + ")"});
  const std::vector<const SpanNode*> old_pads = span_children_named(oc, "pad");
  for (const SpanNode* np : span_children_named(nc, "pad")) {
    const std::string number(span_text_at(np->children(), 1).value_or(""));
    if (number.empty()) continue;
    const SpanNode* op = nullptr;
    for (const SpanNode* p : old_pads)
      if (span_text_at(p->children(), 1).value_or("") == number) {
        op = p;
        break;
      }
    if (!op) continue;
    std::string taken;
    for (const char* name : {"net", "pinfunction", "pintype"}) {
      const SpanNode* o = span_find_child(op->children(), name);
      if (o && !span_find_child(np->children(), name)) taken += std::string(node_text(board, *o)) + " ";
    }
    if (taken.empty()) continue;
    if (const SpanNode* u = span_find_child(np->children(), "uuid")) push_insert_edit(edits, u->start, taken);
    else push_insert_edit(edits, np->end - 1, taken);
  }
  Result<std::string> out = apply_text_edits(*fresh, std::move(edits));
  if (!out) return unchanged_error("edit_failed", out.error().message);
  const json flags = footprint_attributes_json(oc);
  FootprintAttributesChange kept;
  for (const char* key : {"dnp", "excludeFromBom", "excludeFromPosFiles"})
    if (flags[key] == true) kept.flags.emplace_back(key, true);
  if (!kept.flags.empty()) {
    out = set_footprint_attributes(*out, kept);
    if (!out) return unchanged_error("edit_failed", out.error().message);
  }
  if (footprint_locked(oc)) {
    out = set_footprint_locked(*out, true);
    if (!out) return unchanged_error("edit_failed", out.error().message);
  }
  return out;
}

}  // namespace kcore
