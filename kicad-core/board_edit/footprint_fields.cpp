// Editing a placed footprint's value, reference, fields, attributes and lock.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace {

using AttrRow = FootprintAttributeFlag;
constexpr AttrRow kAttrTable[] = {
    {"excludeFromPosFiles", "exclude_from_pos_files"},
    {"excludeFromBom", "exclude_from_bom"},
    {"dnp", "dnp"},
    {"boardOnly", "board_only"},
    {"allowMissingCourtyard", "allow_missing_courtyard"},
    {"allowSoldermaskBridges", "allow_soldermask_bridges"},
};

constexpr const char* kMandatory[] = {"Reference", "Value", "Footprint", "Datasheet", "Description"};

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

Result<SpanDoc> parse_footprint(std::string_view fp_text) {
  Result<SpanDoc> node = parse_span_tree(fp_text);
  if (!node) return node.error();
  if (!node->is_list() || node->children().size() < 2)
    return core_error("edit_failed", "the footprint has no library id to anchor the edit");
  return node;
}

const SpanNode* last_child_named(SpanList children, std::string_view name) {
  const SpanNode* out = nullptr;
  for (const SpanNode& c : children)
    if (c.is_list() && span_head_is(name, c.children())) out = &c;
  return out;
}

// A line break and the indentation of the line that holds `offset`, so a
// new child lines up with its neighbours (two spaces in KiCad 5 to 7 files,
// tabs since); a space when the offset is not at the start of its line.
std::string line_break_like(std::string_view text, std::size_t offset) {
  std::size_t from = offset;
  while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
  if (from > 0 && text[from - 1] != '\n') return " ";
  return "\n" + std::string(text.substr(from, offset - from));
}

bool is_table_token(std::string_view t) {
  if (t == "smd" || t == "through_hole") return true;
  for (const AttrRow& row : kAttrTable)
    if (t == row.token) return true;
  return false;
}

}  // namespace

std::span<const FootprintAttributeFlag> footprint_attribute_flags() { return kAttrTable; }

bool mandatory_footprint_field(std::string_view name) {
  for (const char* m : kMandatory)
    if (name == m) return true;
  return false;
}

bool has_bare_atom(SpanList children, std::string_view word) {
  for (std::size_t i = 1; i < children.size(); ++i)
    if (!children[i].is_list() && !children[i].quoted() && *children[i].text() == word) return true;
  return false;
}

bool footprint_locked(SpanList c) {
  if (const SpanNode* locked = span_find_child(c, "locked")) {
    auto v = span_text_at(locked->children(), 1);
    return !v || *v != "no";
  }
  return has_bare_atom(c, "locked");
}

json footprint_attributes_json(SpanList c) {
  json out = {{"type", "unspecified"}};
  const SpanNode* attr = span_find_child(c, "attr");
  for (const AttrRow& row : kAttrTable) out[row.key] = false;
  if (!attr) return out;
  bool typed = false;
  for (std::size_t i = 1; i < attr->children().size(); ++i) {
    const SpanNode& a = attr->children()[i];
    if (a.is_list()) continue;
    if (!typed && (*a.text() == "smd" || *a.text() == "through_hole")) {
      out["type"] = *a.text();
      typed = true;
    }
    for (const AttrRow& row : kAttrTable)
      if (*a.text() == row.token) out[row.key] = true;
  }
  return out;
}

json footprint_fields_json(SpanList c) {
  // The last holder of each field speaks; boards before KiCad 8 hold
  // Reference and Value in fp_text lists.
  json fields = json::object();
  for (const SpanNode& n : c) {
    if (!n.is_list()) continue;
    const SpanList kids = n.children();
    const std::optional<std::string_view> name = footprint_child_field(span_head(kids), span_text_at(kids, 1));
    if (!name) continue;
    const std::optional<std::string_view> v = span_text_at(kids, 2);
    if (v || span_head_is("property", kids)) fields[std::string(*name)] = std::string(v.value_or(""));
  }
  const auto [x, y, r] = span_at(c);
  auto lib = span_text_at(c, 1);
  auto uuid = span_uuid_child(c);
  return {{"ref", footprint_reference(c)},
          {"footprint", lib ? json(std::string(*lib)) : json(nullptr)},
          {"uuid", uuid ? json(std::string(*uuid)) : json(nullptr)},
          {"side", footprint_layer(c)},
          {"at", json::array({x, y, r})},
          {"fields", std::move(fields)},
          {"attributes", footprint_attributes_json(c)},
          {"locked", footprint_locked(c)}};
}

Result<std::string> set_footprint_property(std::string_view fp_text, std::string_view name,
                                           std::string_view value) {
  Result<SpanDoc> fp = parse_footprint(fp_text);
  if (!fp) return fp.error();
  const auto& c = fp->children();
  std::vector<TextEdit> edits;
  // Every list that holds the field gets the value, in place and in the
  // quoting it had: a board before KiCad 8 keeps Reference and Value in
  // fp_text, and a second copy beside it would be one KiCad ignores.
  const std::vector<const SpanNode*> holders = footprint_field_nodes(c, name);
  for (const SpanNode* holder : holders) {
    const SpanList kids = holder->children();
    if (kids.size() >= 3 && !kids[2].is_list())
      edits.push_back({kids[2].start, kids[2].end, atom_text_like(kids[2], value)});
    else if (kids.size() >= 2)
      push_insert_edit(edits, kids[1].end, " " + sexpr_quote_simple(value));
  }
  if (holders.empty() && footprint_fields_old_form(c)) {
    if (footprint_field_kind(name))
      return with_reason(
          core_error("field_needs_upgrade",
                     "the footprint keeps its fields in fp_text lists (a board before KiCad 8) and has no (fp_text " +
                         std::string(*footprint_field_kind(name)) + " …) to hold " + std::string(name) +
                         "; a property beside them would be one KiCad ignores, so nothing was written"),
          BoardReason::board_form_needs_upgrade);
    // Before KiCad 8 a user field is a plain (property "Name" "value").
    const SpanNode* after = last_child_named(c, "property");
    for (const char* head : {"tags", "descr", "at"})
      if (!after) after = span_find_child(c, head);
    const std::size_t at_offset = after ? after->end : c[1].end;
    push_insert_edit(edits, at_offset,
                     line_break_like(fp_text, after ? after->start : c[1].start) + "(property " +
                         sexpr_quote_simple(name) + " " + sexpr_quote_simple(value) + ")");
  } else if (holders.empty()) {
    std::size_t at_offset = c[1].end;
    if (const SpanNode* last = last_child_named(c, "property")) at_offset = last->end;
    else if (const SpanNode* at = span_find_child(c, "at")) at_offset = at->end;
    const auto [x, y, r] = span_at(c);
    (void)x;
    (void)y;
    const std::string layer = footprint_layer(c) == "B.Cu" ? "B.Fab" : "F.Fab";
    std::string insert = "\n\t\t(property " + sexpr_quote_simple(name) + " " + sexpr_quote_simple(value) +
                         "\n\t\t\t" + at_sexpr(0, 0, r) + "\n\t\t\t(layer " + sexpr_quote_simple(layer) +
                         ")\n\t\t\t(hide yes)\n\t\t\t(uuid " + sexpr_quote_simple(new_uuid()) +
                         ")\n\t\t\t(effects (font (size 1 1) (thickness 0.15)))\n\t\t)";
    push_insert_edit(edits, at_offset, std::move(insert));
  }
  Result<std::string> out = apply_text_edits(fp_text, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Result<std::string> footprint_in_board_form(std::string_view fp_text, std::optional<std::int64_t> board_version) {
  if (!board_version || *board_version >= kFirstPropertyFieldsBoardVersion) return std::string(fp_text);
  Result<SpanDoc> fp = parse_footprint(fp_text);
  if (!fp) return fp.error();
  const auto& c = fp->children();
  auto refuse = [](std::string_view name, std::string_view why) {
    return with_reason(core_error("field_needs_upgrade",
                                  "the board keeps footprint fields in fp_text lists (a board before KiCad 8) and the "
                                  "new footprint's " + std::string(name) + " field " + std::string(why) +
                                      ", so nothing was written"),
                       BoardReason::board_form_needs_upgrade);
  };
  std::vector<TextEdit> edits;
  for (const SpanNode& node : c) {
    if (!node.is_list()) continue;
    const SpanList kids = node.children();
    if (!span_head_is("property", kids) || !span_find_child(kids, "at")) continue;
    const std::string name(span_text_at(kids, 1).value_or(""));
    const std::string value(span_text_at(kids, 2).value_or(""));
    const std::optional<std::string_view> kind = footprint_field_kind(name);
    bool hidden = false, unlocked = false;
    std::string at, layer, effects, id;
    for (std::size_t i = 3; i < kids.size(); ++i) {
      const SpanNode& k = kids[i];
      const SpanList kk = k.children();
      const std::string_view flag = k.is_list() ? span_text_at(kk, 1).value_or("yes") : std::string_view();
      if (!k.is_list()) {
        if (node_text(fp_text, k) == "hide") hidden = true;  // the bare word of KiCad 7.99's files
        else return refuse(name, "holds the word " + std::string(node_text(fp_text, k)));
        continue;
      }
      if (span_head_is("at", kk)) at = std::string(node_text(fp_text, k));
      else if (span_head_is("layer", kk)) layer = std::string(node_text(fp_text, k));
      else if (span_head_is("effects", kk)) effects = std::string(node_text(fp_text, k));
      else if (span_head_is("uuid", kk) || span_head_is("tstamp", kk)) id = std::string(span_text_at(kk, 1).value_or(""));
      else if (span_head_is("hide", kk)) hidden = flag == "yes";
      else if (span_head_is("unlocked", kk)) unlocked = flag == "yes";
      else return refuse(name, "has a (" + std::string(span_text_at(kk, 0).value_or("")) + " …) that fp_text cannot hold");
    }
    std::string out;
    if (!kind && hidden) {
      // A hidden user field before KiCad 8 is a plain name and value.
      out = "(property " + sexpr_quote_simple(name) + " " + sexpr_quote_simple(value) + ")";
    } else {
      if (layer.empty()) return refuse(name, "has no layer");
      if (kind && std::any_of(c.begin(), c.end(), [&](const SpanNode& n) {
            return n.is_list() && span_head_is("fp_text", n.children()) && span_text_at(n.children(), 1) == kind;
          })) {
        push_delete_edit(edits, fp_text, node.start, node.end);  // the fp_text one is the one KiCad reads
        continue;
      }
      if (unlocked && at.size() > 1) at.insert(at.size() - 1, " unlocked");
      out = "(fp_text " + std::string(kind ? *kind : std::string_view("user")) + " " + sexpr_quote_simple(value) + " " +
            at + " " + layer + (hidden ? " hide" : "") + (effects.empty() ? "" : "\n\t\t\t" + effects) +
            "\n\t\t\t(tstamp " + (id.empty() ? new_uuid() : id) + ")\n\t\t)";
    }
    edits.push_back({node.start, node.end, std::move(out)});
  }
  if (edits.empty()) return std::string(fp_text);
  Result<std::string> out = apply_text_edits(fp_text, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Result<std::string> set_footprint_attributes(std::string_view fp_text, const FootprintAttributesChange& change) {
  Result<SpanDoc> fp = parse_footprint(fp_text);
  if (!fp) return fp.error();
  const auto& c = fp->children();
  const json current = footprint_attributes_json(c);
  std::string type = current["type"];
  if (change.type) type = *change.type;
  std::vector<std::string> tokens;
  if (type != "unspecified") tokens.push_back(type);
  for (const AttrRow& row : kAttrTable) {
    bool on = current[row.key].get<bool>();
    for (const auto& [key, value] : change.flags)
      if (key == row.key) on = value;
    if (on) tokens.push_back(row.token);
  }
  const SpanNode* attr = span_find_child(c, "attr");
  // Flags KiCad adds in later versions are kept as they were written.
  if (attr) {
    for (std::size_t i = 1; i < attr->children().size(); ++i) {
      const SpanNode& a = attr->children()[i];
      if (a.is_list()) tokens.push_back(std::string(node_text(fp_text, a)));
      else if (!is_table_token(*a.text())) tokens.push_back(std::string(node_text(fp_text, a)));
    }
  }
  std::string joined;
  for (const std::string& t : tokens) joined += (joined.empty() ? "" : " ") + t;
  std::vector<TextEdit> edits;
  if (attr) {
    if (tokens.empty()) push_delete_edit(edits, fp_text, attr->start, attr->end);
    else edits.push_back({attr->start, attr->end, "(attr " + joined + ")"});
  } else if (!tokens.empty()) {
    std::size_t at_offset = c[1].end;
    if (const SpanNode* s = span_find_child(c, "sheetfile")) at_offset = s->end;
    else if (const SpanNode* last = last_child_named(c, "property")) at_offset = last->end;
    else if (const SpanNode* at = span_find_child(c, "at")) at_offset = at->end;
    push_insert_edit(edits, at_offset, "\n\t\t(attr " + joined + ")");
  }
  Result<std::string> out = apply_text_edits(fp_text, std::move(edits));
  if (!out) return core_error("invalid_args", out.error().message);
  return out;
}

Result<std::string> set_footprint_locked(std::string_view fp_text, bool locked) {
  Result<SpanDoc> fp = parse_footprint(fp_text);
  if (!fp) return fp.error();
  const auto& c = fp->children();
  std::vector<TextEdit> edits;
  for (std::size_t i = 2; i < c.size(); ++i) {
    const bool list = c[i].is_list() && span_head_is("locked", c[i].children());
    const bool atom = !c[i].is_list() && !c[i].quoted() && *c[i].text() == "locked";
    // The old form's bare word goes with the space before it, so that a
    // lock and an unlock give back the same bytes.
    if (atom && footprint_fields_old_form(c)) push_delete_edit(edits, fp_text, c[i].start, c[i].end);
    else if (list || atom) edits.push_back({c[i].start, c[i].end, ""});
  }
  // KiCad 5 to 7 write the bare word after the library id.
  if (locked && footprint_fields_old_form(c)) {
    push_insert_edit(edits, c[1].end, " locked");
  } else if (locked) {
    const SpanNode* layer = span_find_child(c, "layer");
    push_insert_edit(edits, layer ? layer->end : c[1].end, " (locked yes)");
  }
  Result<std::string> out = apply_text_edits(fp_text, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

Result<BoardEditResult> edit_footprint_fields(const BoardToEdit& board, const FootprintFieldsRequest& request) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  const std::vector<FootprintFieldEdit>& edits = request.edits;
  std::vector<std::string> refs;
  for (const FootprintFieldEdit& e : edits) refs.push_back(e.ref);
  Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(root->children(), refs);
  if (!found) return found.error();
  const std::vector<std::string> board_refs = board_references(root->children());
  // References given out by this call, so two edits never take the same one.
  std::set<std::string> new_refs;

  auto fail = [](const CoreError& e, const char* code) {
    // A field with no place in the file's form keeps its own code and advice.
    if (e.code == "field_needs_upgrade") return with_detail(e, "mutated", false);
    return unchanged_error(e.code == "edit_failed" || e.code == "invalid_args" ? e.code : code, e.message);
  };
  auto claim_reference = [&](const std::string& ref) -> Status {
    const std::string key = ascii_lower(ref);
    bool taken = new_refs.count(key) > 0;
    for (const std::string& b : board_refs) taken = taken || iequals(b, ref);
    if (taken) return unchanged_error("duplicate_reference", ref + " is already on the board");
    new_refs.insert(key);
    return ok_status();
  };

  static const FootprintFieldChange kNoChange;
  std::vector<FootprintReplacement> pairs;
  json records = json::array();
  bool copper = false;
  for (const SpanNode* fp : *found) {
    const std::string ref = footprint_reference(fp->children());
    // Found by these very references, so every footprint has its edit.
    const FootprintFieldChange* edit = &kNoChange;
    for (const FootprintFieldEdit& e : edits)
      if (iequals(e.ref, ref)) {
        edit = &e.change;
        break;
      }
    std::string fp_text(node_text(text, *fp));
    json changed = json::array();

    if (edit->value) {
      Result<std::string> next = set_footprint_property(fp_text, "Value", *edit->value);
      if (!next) return fail(next.error(), "edit_failed");
      fp_text = std::move(*next);
      changed.push_back("value");
    }
    if (edit->newReference) {
      const std::string& next_ref = *edit->newReference;
      if (Status s = claim_reference(next_ref); !s) return s.error();
      Result<std::string> next = set_footprint_property(fp_text, "Reference", next_ref);
      if (!next) return fail(next.error(), "edit_failed");
      fp_text = std::move(*next);
      changed.push_back("reference");
    }
    if (edit->fields) {
      for (const auto& [name, value] : *edit->fields) {  // sorted by name
        if (!value) {
          Result<SpanDoc> node = parse_span_tree(fp_text);
          if (!node) return unchanged_error("invalid_args", node.error().message);
          const SpanNode* prop = nullptr;
          for (const SpanNode* p : span_children_named(node->children(), "property"))
            if (span_text_at(p->children(), 1) == std::optional<std::string_view>(name)) {
              prop = p;
              break;
            }
          if (!prop) return unchanged_error("invalid_args", "no property named " + name);
          std::vector<TextEdit> del;
          push_delete_edit(del, fp_text, prop->start, prop->end);
          Result<std::string> next = apply_text_edits(fp_text, std::move(del));
          if (!next) return unchanged_error("invalid_args", next.error().message);
          fp_text = std::move(*next);
        } else {
          const std::string& v = *value;
          // A Reference set through fields obeys the same uniqueness rule.
          if (name == "Reference" && !iequals(v, ref)) {
            if (Status s = claim_reference(v); !s) return s.error();
          }
          Result<std::string> next = set_footprint_property(fp_text, name, v);
          if (!next) return fail(next.error(), "edit_failed");
          fp_text = std::move(*next);
        }
        changed.push_back("field " + name);
      }
    }
    copper = copper || edit->attributesGiven;
    if (edit->attributes) {
      Result<std::string> next = set_footprint_attributes(fp_text, *edit->attributes);
      if (!next) return unchanged_error("invalid_args", next.error().message);
      fp_text = std::move(*next);
      changed.push_back("attributes");
    }
    if (edit->locked) {
      Result<std::string> next = set_footprint_locked(fp_text, *edit->locked);
      if (!next) return fail(next.error(), "edit_failed");
      fp_text = std::move(*next);
      changed.push_back("locked");
    }
    Result<SpanDoc> after = parse_span_tree(fp_text);
    if (!after) return unchanged_error("edit_failed", after.error().message);
    records.push_back({{"ref", ref},
                       {"changed", changed},
                       {"before", footprint_fields_json(fp->children())},
                       {"after", footprint_fields_json(after->children())}});
    pairs.push_back({fp, std::move(fp_text)});
  }
  std::string label = "Zelk edit ";
  for (std::size_t i = 0; i < refs.size(); ++i) label += (i ? ", " : "") + refs[i];
  Result<BoardEditResult> out = plan_footprint_replacements(board, pairs, label, json{{"edited", records}}, copper);
  // Field texts, attributes and the lock are written in the footprint's own form.
  if (out) out->legacyFormKept = true;
  return out;
}

}  // namespace kcore
