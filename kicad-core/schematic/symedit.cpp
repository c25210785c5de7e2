#include "kicad-core/schematic/symedit.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbol_library_text.h"

namespace kcore {

using nlohmann::json;

namespace {

bool symedit_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned 32-bit decimal, "+" allowed in front.
std::optional<std::uint32_t> symedit_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!symedit_all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct SubsymbolPieces {
  std::optional<std::string_view> style, unit;
};

// From the right: the body-style piece, then the unit piece.
SubsymbolPieces split_subsymbol_name(std::string_view name) {
  SubsymbolPieces out;
  const std::size_t last = name.rfind('_');
  if (last == std::string_view::npos) {
    out.style = name;
    return out;
  }
  out.style = name.substr(last + 1);
  const std::string_view rest = name.substr(0, last);
  const std::size_t before = rest.rfind('_');
  out.unit = before == std::string_view::npos ? rest : rest.substr(before + 1);
  return out;
}

struct UnitStyle {
  std::uint32_t unit = 0;  // 0: common to all units, or unreadable
  std::uint32_t style = 1;
};
UnitStyle unit_style_of(const SexprNode& sub) {
  const std::string name = sexpr_arg(sub, 0).value_or("");
  const SubsymbolPieces pieces = split_subsymbol_name(name);
  UnitStyle out;
  if (pieces.style)
    if (std::optional<std::uint32_t> s = symedit_u32(*pieces.style)) out.style = *s;
  if (pieces.unit)
    if (std::optional<std::uint32_t> u = symedit_u32(*pieces.unit)) out.unit = *u;
  return out;
}

// Units other than 0 and body styles named by the sub-symbols, each at least 1.
struct UnitCounts {
  std::set<std::uint32_t> units, styles;
  std::size_t unit_count() const { return std::max<std::size_t>(units.size(), 1); }
  std::size_t style_count() const { return std::max<std::size_t>(styles.size(), 1); }
  // Style 0 is KiCad's "common to every body style", as unit 0 is to every unit.
  void add(const UnitStyle& us) {
    if (us.style != 0) styles.insert(us.style);
    if (us.unit != 0) units.insert(us.unit);
  }
};

json number_or_null(const SexprNode& node, std::size_t i) {
  const std::optional<double> v = sexpr_arg_f64(node, i);
  return v ? json(*v) : json(nullptr);
}

json string_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json yes_no_child(const SexprNode& symbol, std::string_view head) {
  const SexprNode* c = sexpr_find_child(symbol, head);
  if (c == nullptr) return nullptr;
  return sexpr_arg(*c, 0).value_or("") == "yes";
}

bool symedit_pin_hidden(const SexprNode& pin) {
  if (const SexprNode* hide = sexpr_find_child(pin, "hide")) return sexpr_arg(*hide, 0).value_or("") != "no";
  for (const SexprNode& c : pin.children)
    if (c.is_atom() && c.token == "hide") return true;
  return false;
}

std::optional<std::string> first_extends(const SexprNode& symbol) {
  const SexprNode* e = sexpr_find_child(symbol, "extends");
  return e ? sexpr_arg(*e, 0) : std::nullopt;
}

const std::string kNotLibrary = "not a symbol library (the top-level list is not kicad_symbol_lib)";

CoreError bad(std::string message) { return core_error("bad_arg", std::move(message)); }

// The flattened symbol of a parsed library, with the library's own message.
Result<SexprNode> flattened(const SexprNode& root, std::string_view name) {
  Result<SexprNode> flat = load_symbol_flattened(root, name);
  if (!flat) return core_error("symbol_not_found", flat.error().message);
  return flat;
}

}  // namespace

Result<SexprDoc> parse_symbol_library(std::string_view text) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return bad(doc.error().message);
  if (!sexpr_head_is(doc->root, "kicad_symbol_lib")) return bad(kNotLibrary);
  return doc;
}

std::vector<LibrarySymbolEntry> library_symbol_entries(const SexprNode& root) {
  std::vector<LibrarySymbolEntry> out;
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const SexprNode& c = root.children[i];
    if (!c.is_list() || !sexpr_head_is(c, "symbol")) continue;
    if (std::optional<std::string> name = sexpr_arg(c, 0)) out.push_back({i, std::move(*name)});
  }
  return out;
}

Result<std::size_t> find_library_symbol(const SexprNode& root, std::string_view name) {
  const std::vector<LibrarySymbolEntry> entries = library_symbol_entries(root);
  for (const LibrarySymbolEntry& e : entries)
    if (e.name == name) return e.position;
  std::string has;
  for (std::size_t i = 0; i < entries.size() && i < 40; ++i) has += (i ? ", " : "") + entries[i].name;
  return core_error("symbol_not_found", "no symbol " + std::string(name) + " in the library (it has: " + has + ")");
}

std::vector<std::string> scan_symbol_names(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("(symbol")) continue;
    line.remove_prefix(7);
    std::size_t blanks = 0;
    while (blanks < line.size() && (line[blanks] == ' ' || line[blanks] == '\t')) ++blanks;
    if (blanks == 0 || blanks >= line.size() || line[blanks] != '"') continue;
    line.remove_prefix(blanks + 1);
    const std::size_t quote = line.find('"');
    const std::string_view name = line.substr(0, quote);
    if (!is_unit_subsymbol_name(name)) out.emplace_back(name);
  }
  return out;
}

bool is_unit_subsymbol_name(std::string_view name) {
  const SubsymbolPieces pieces = split_subsymbol_name(name);
  return pieces.style && pieces.unit && symedit_all_digits(*pieces.style) && symedit_all_digits(*pieces.unit);
}

std::size_t display_len(std::string_view pin_name) {
  if (pin_name == "~") return 0;
  std::size_t n = 0;
  for (const char c : pin_name)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

Result<json> symbol_summary(std::string_view text, std::string_view name) {
  Result<SexprDoc> doc = parse_symbol_library(text);
  if (!doc) return doc.error();
  Result<std::size_t> at = find_library_symbol(doc->root, name);
  if (!at) return at.error();
  Result<SexprNode> flat = flattened(doc->root, name);
  if (!flat) return flat.error();
  UnitCounts units;
  json counts = json::object();
  std::vector<std::array<double, 4>> rects;
  std::vector<std::pair<double, double>> points;
  for (const SexprNode& sub : flat->children) {
    if (!sub.is_list() || !sexpr_head_is(sub, "symbol")) continue;
    units.add(unit_style_of(sub));
    for (const SexprNode& item : sub.children) {
      if (!item.is_list()) continue;
      const std::optional<std::string_view> head = sexpr_head(item);
      if (!head) continue;
      const std::string key(*head);
      counts[key] = counts.value(key, 0) + 1;
      if (*head == "rectangle") {
        const SexprNode* s = sexpr_find_child(item, "start");
        const SexprNode* e = sexpr_find_child(item, "end");
        if (!s || !e) continue;
        const auto sx = sexpr_arg_f64(*s, 0), sy = sexpr_arg_f64(*s, 1), ex = sexpr_arg_f64(*e, 0),
                   ey = sexpr_arg_f64(*e, 1);
        if (sx && sy && ex && ey)
          rects.push_back({std::min(*sx, *ex), std::min(*sy, *ey), std::max(*sx, *ex), std::max(*sy, *ey)});
      } else if (*head == "polyline") {
        if (const SexprNode* pts = sexpr_find_child(item, "pts"))
          for (const SexprNode& xy : pts->children)
            if (xy.is_list() && sexpr_head_is(xy, "xy"))
              if (auto x = sexpr_arg_f64(xy, 0), y = sexpr_arg_f64(xy, 1); x && y) points.emplace_back(*x, *y);
      }
    }
  }
  json body = nullptr;
  if (!rects.empty()) {
    std::size_t best = 0;
    auto area = [&](std::size_t i) { return (rects[i][2] - rects[i][0]) * (rects[i][3] - rects[i][1]); };
    for (std::size_t i = 1; i < rects.size(); ++i)
      if (area(i) >= area(best)) best = i;
    body = rects[best];
  }
  json box = nullptr;
  if (!points.empty()) {
    double x0 = points[0].first, y0 = points[0].second, x1 = x0, y1 = y0;
    for (const auto& [x, y] : points) {
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
    box = {x0, y0, x1, y1};
  }
  json footprint = nullptr;
  for (const SexprNode& c : flat->children)
    if (c.is_list() && sexpr_head_is(c, "property") && sexpr_arg(c, 0).value_or("") == "Footprint") {
      footprint = string_or_null(sexpr_arg(c, 1));
      break;
    }
  json filters = json::array();
  if (const SexprNode* f = sexpr_find_child(*flat, "fp_filters"))
    for (std::size_t i = 1; i < f->children.size(); ++i)
      if (std::optional<std::string> atom = sexpr_atom_unquoted(f->children[i])) filters.push_back(*atom);
  const std::size_t pins = counts.value("pin", 0);
  return json{{"symbol", name},
              {"counts", counts},
              {"pins", pins},
              {"bodyRectangle", body},
              {"polylineBox", box},
              {"units", units.unit_count()},
              {"bodyStyles", units.style_count()},
              {"footprint", footprint},
              {"footprintFilters", filters},
              {"extends", string_or_null(first_extends(doc->root.children[*at]))}};
}

Result<json> symbol_info(std::string_view text, std::string_view name) {
  Result<SexprDoc> doc = parse_symbol_library(text);
  if (!doc) return core_error("symbol_not_found", doc.error().message);
  return symbol_info(doc->root, name);
}

Result<json> symbol_info(const SexprNode& root, std::string_view name) {
  Result<std::size_t> at = find_library_symbol(root, name);
  if (!at) return at.error();
  const json extends = string_or_null(first_extends(root.children[*at]));
  Result<SexprNode> flat = flattened(root, name);
  if (!flat) return flat.error();
  json fields = json::object();
  for (const SexprNode& c : flat->children)
    if (c.is_list() && sexpr_head_is(c, "property"))
      if (auto key = sexpr_arg(c, 0), value = sexpr_arg(c, 1); key && value) fields[*key] = *value;
  UnitCounts units;
  json pins = json::array();
  for (const SexprNode& sub : flat->children) {
    if (!sub.is_list() || !sexpr_head_is(sub, "symbol")) continue;
    const UnitStyle us = unit_style_of(sub);
    units.add(us);
    for (const SexprNode& pin : sub.children) {
      if (!pin.is_list() || !sexpr_head_is(pin, "pin")) continue;
      const SexprNode* at_node = sexpr_find_child(pin, "at");
      const SexprNode* length = sexpr_find_child(pin, "length");
      const SexprNode* number = sexpr_find_child(pin, "number");
      const SexprNode* pin_name = sexpr_find_child(pin, "name");
      pins.push_back(json{{"number", number ? string_or_null(sexpr_arg(*number, 0)) : json(nullptr)},
                      {"name", pin_name ? string_or_null(sexpr_arg(*pin_name, 0)) : json(nullptr)},
                      {"type", string_or_null(sexpr_arg(pin, 0))},
                      {"shape", string_or_null(sexpr_arg(pin, 1))},
                      {"at", at_node ? json{number_or_null(*at_node, 0), number_or_null(*at_node, 1)} : json(nullptr)},
                      {"rotation", at_node ? number_or_null(*at_node, 2) : json(nullptr)},
                      {"length", length ? number_or_null(*length, 0) : json(nullptr)},
                      {"unit", us.unit},
                      {"bodyStyle", us.style},
                      {"hidden", symedit_pin_hidden(pin)}});
    }
  }
  const std::size_t pin_count = pins.size();
  return json{{"name", name},
              {"extends", extends},
              {"power", sexpr_find_child(*flat, "power") != nullptr},
              {"fields", fields},
              {"unitCount", units.unit_count()},
              {"bodyStyles", units.style_count()},
              {"pinCount", pin_count},
              {"pins", std::move(pins)},
              {"inBom", yes_no_child(*flat, "in_bom")},
              {"onBoard", yes_no_child(*flat, "on_board")},
              {"excludeFromSim", yes_no_child(*flat, "exclude_from_sim")}};
}

// ---- editing ----

Result<std::string> commit_symbol_edit(const SexprDoc& doc, const std::vector<std::string>& expected) {
  std::string text = sexpr_to_text(doc);
  if (Result<std::vector<SymbolBlock>> checked = validate_symbol_library_text(text); !checked)
    return bad(checked.error().message);
  const std::vector<std::string> names = scan_symbol_names(text);
  for (const std::string& want : expected)
    if (std::find(names.begin(), names.end(), want) == names.end())
      return bad(want + " does not read back from the edited library");
  return text;
}

namespace {

void rename_symbol_node(SexprNode& node, std::string_view from, std::string_view to) {
  sexpr_set_child(node, 0, sexpr_atom(sexpr_quote(to)));
  const std::string prefix = std::string(from) + "_";
  for (SexprNode& sub : node.children) {
    if (!sub.is_list() || !sexpr_head_is(sub, "symbol")) continue;
    const std::optional<std::string> name = sexpr_arg(sub, 0);
    if (name && name->starts_with(prefix))
      sexpr_set_child(sub, 0, sexpr_atom(sexpr_quote(std::string(to) + "_" + name->substr(prefix.size()))));
  }
}

}  // namespace

Result<SymbolEdit> clone_or_rename_symbol(std::string_view text, std::string_view from, std::string_view to,
                                          bool rename) {
  Result<SexprDoc> doc = parse_symbol_library(text);
  if (!doc) return doc.error();
  Result<std::size_t> at = find_library_symbol(doc->root, from);
  if (!at) return at.error();
  for (const LibrarySymbolEntry& e : library_symbol_entries(doc->root))
    if (e.name == to) return core_error("symbol_exists", "symbol " + std::string(to) + " already exists in the library");
  std::vector<SexprNode>& kids = root_children_mut(*doc);
  SymbolEdit out;
  if (rename) {
    rename_symbol_node(kids[*at], from, to);
    for (SexprNode& c : kids) {
      if (!c.is_list() || !sexpr_head_is(c, "symbol")) continue;
      SexprNode* e = sexpr_find_child(c, "extends");
      if (e == nullptr || sexpr_arg(*e, 0).value_or("") != from) continue;
      sexpr_set_child(*e, 0, sexpr_atom(sexpr_quote(to)));
      if (std::optional<std::string> child = sexpr_arg(c, 0)) out.names.push_back(*child);
    }
    Result<std::string> text_out = commit_symbol_edit(*doc, {std::string(to)});
    if (!text_out) return text_out.error();
    out.text = std::move(*text_out);
    return out;
  }
  SexprNode copy = kids[*at];
  rename_symbol_node(copy, from, to);
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(*at + 1), std::move(copy));
  Result<std::string> text_out = commit_symbol_edit(*doc, {std::string(from), std::string(to)});
  if (!text_out) return text_out.error();
  out.text = std::move(*text_out);
  return out;
}

Result<SymbolEdit> delete_library_symbol(std::string_view text, std::string_view name, bool force) {
  Result<SexprDoc> doc = parse_sexpr_file(text);
  if (!doc) return bad(doc.error().message);
  if (!sexpr_head_is(doc->root, "kicad_symbol_lib")) return bad("not a symbol library");
  Result<std::size_t> at = find_library_symbol(doc->root, name);
  if (!at) return at.error();
  SymbolEdit out;
  std::vector<SexprNode>& kids = root_children_mut(*doc);
  for (const SexprNode& c : kids)
    if (c.is_list() && sexpr_head_is(c, "symbol") && first_extends(c).value_or("") == name)
      if (std::optional<std::string> child = sexpr_arg(c, 0)) out.names.push_back(*child);
  if (!out.names.empty() && !force) {
    std::string joined;
    for (const std::string& n : out.names) joined += (joined.empty() ? "" : ", ") + n;
    return core_error("symbol_in_use", joined + " extend " + std::string(name) +
                                           ": delete them first or pass force:true (they will no longer load)");
  }
  kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(*at));
  out.text = sexpr_to_text(*doc);
  if (Result<std::vector<SymbolBlock>> checked = validate_symbol_library_text(out.text); !checked)
    return bad(checked.error().message);
  return out;
}

Result<FieldsEdit> set_symbol_fields(std::string_view text, std::string_view name,
                                     const std::map<std::string, std::string>& values) {
  Result<SexprDoc> doc = parse_symbol_library(text);
  if (!doc) return doc.error();
  Result<std::size_t> at = find_library_symbol(doc->root, name);
  if (!at) return at.error();
  SexprNode& symbol = root_children_mut(*doc)[*at];
  FieldsEdit out;
  for (const auto& [field, value] : values) {
    SexprNode* found = nullptr;
    std::size_t last_property = 0;
    for (std::size_t i = 0; i < symbol.children.size(); ++i) {
      SexprNode& c = symbol.children[i];
      if (!c.is_list() || !sexpr_head_is(c, "property")) continue;
      last_property = i;
      if (found == nullptr && sexpr_arg(c, 0).value_or("") == field) found = &c;
    }
    if (found != nullptr) {
      if (sexpr_arg(*found, 1).value_or("") == value && sexpr_arg(*found, 1)) {
        out.status[field] = "unchanged";
      } else {
        sexpr_set_child(*found, 1, sexpr_atom(sexpr_quote(value)));
        out.status[field] = "set";
      }
      continue;
    }
    Result<SexprNode> added = parse_sexpr_snippet("(property " + sexpr_quote(field) + " " + sexpr_quote(value) +
                                                  " (at 0 0 0) (show_name no) (do_not_autoplace no) (hide yes)"
                                                  " (effects (font (size 1.27 1.27))))");
    if (!added) return bad(added.error().message);
    sexpr_indent(*added, 2);
    // Without any field the new one goes right after the name, so the name
    // stays on the symbol's own line.
    const std::size_t pos = last_property == 0 ? std::min<std::size_t>(2, symbol.children.size()) : last_property + 1;
    const SexprNode* neighbour = pos < symbol.children.size() ? &symbol.children[pos]
                                 : symbol.children.empty()    ? nullptr
                                                              : &symbol.children.back();
    added->leading = neighbour && !neighbour->leading.empty() ? neighbour->leading : SexprText("\n\t\t");
    symbol.children.insert(symbol.children.begin() + static_cast<std::ptrdiff_t>(pos), std::move(*added));
    out.status[field] = "added";
  }
  Result<std::string> text_out = commit_symbol_edit(*doc, {std::string(name)});
  if (!text_out) return text_out.error();
  out.text = std::move(*text_out);
  return out;
}

namespace {

bool hide_marker(const SexprNode& c) {
  return (c.is_atom() && c.token == "hide") || (c.is_list() && sexpr_head_is(c, "hide"));
}

}  // namespace

Result<std::string> set_field_visibility(std::string_view text, std::string_view name, std::string_view field,
                                         bool visible) {
  Result<SexprDoc> doc = parse_symbol_library(text);
  if (!doc) return doc.error();
  Result<std::size_t> at = find_library_symbol(doc->root, name);
  if (!at) return at.error();
  SexprNode& symbol = root_children_mut(*doc)[*at];
  SexprNode* property = nullptr;
  for (SexprNode& c : symbol.children)
    if (c.is_list() && sexpr_head_is(c, "property") && sexpr_arg(c, 0).value_or("") == field) {
      property = &c;
      break;
    }
  if (property == nullptr) return bad(std::string(name) + " has no property " + std::string(field));
  bool hidden = false;
  if (const SexprNode* h = sexpr_find_child(*property, "hide"); h && sexpr_arg(*h, 0).value_or("") == "yes") {
    hidden = true;
  } else if (const SexprNode* effects = sexpr_find_child(*property, "effects")) {
    for (const SexprNode& c : effects->children)
      if ((c.is_atom() && c.token == "hide") ||
          (c.is_list() && sexpr_head_is(c, "hide") && sexpr_arg(c, 0).value_or("") != "no"))
        hidden = true;
  }
  if (hidden == !visible) return std::string(text);
  std::erase_if(property->children, [](const SexprNode& c) { return c.is_list() && sexpr_head_is(c, "hide"); });
  if (SexprNode* effects = sexpr_find_child(*property, "effects")) {
    // The head stays: only later children can be markers.
    std::vector<SexprNode> kept;
    for (std::size_t i = 0; i < effects->children.size(); ++i)
      if (i == 0 || !hide_marker(effects->children[i])) kept.push_back(std::move(effects->children[i]));
    effects->children = std::move(kept);
  }
  if (!visible) {
    std::size_t pos = property->children.size();
    for (std::size_t i = 1; i < property->children.size(); ++i)
      if (property->children[i].is_list() && sexpr_head_is(property->children[i], "effects")) {
        pos = i;
        break;
      }
    Result<SexprNode> parsed = parse_sexpr_snippet("(hide yes)");
    if (!parsed) return bad(parsed.error().message);
    SexprNode hide = std::move(*parsed);
    const SexprNode* neighbour = pos < property->children.size() ? &property->children[pos] : nullptr;
    hide.leading = neighbour && !neighbour->leading.empty() ? neighbour->leading : SexprText("\n\t\t\t");
    property->children.insert(property->children.begin() + static_cast<std::ptrdiff_t>(pos), std::move(hide));
  }
  return commit_symbol_edit(*doc, {std::string(name)});
}

}  // namespace kcore
