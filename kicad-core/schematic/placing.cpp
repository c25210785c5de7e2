#include "kicad-core/schematic/placing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace {

SexprNode list_of(std::string_view head, std::initializer_list<SexprNode> kids) {
  return sexpr_list(head, std::vector<SexprNode>(kids));
}

SexprNode yes_no(std::string_view head, bool yes) { return list_of(head, {sexpr_atom(yes ? "yes" : "no")}); }

std::string shortest_number(double v) {
  if (std::isnan(v)) return "NaN";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// The text of (unit ...) as an unsigned 32-bit decimal; 1 when missing or not one.
std::uint32_t unit_text_value(const SexprNode& symbol) {
  const auto t = sexpr_child_value(symbol, "unit");
  if (!t || t->empty()) return 1;
  std::uint64_t v = 0;
  for (char c : *t) {
    if (c < '0' || c > '9') return 1;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffull) return 1;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> power_number(std::string_view ref) {
  if (ref.substr(0, 4) != "#PWR") return std::nullopt;
  return parse_u32_decimal(ref.substr(4));
}

// Where a new (lib_symbols) block goes: after the first of these heads found.
std::size_t lib_symbols_insert_position(const SexprNode& root) {
  for (const char* head : {"title_block", "paper", "uuid", "generator_version", "generator", "version"}) {
    for (std::size_t i = 1; i < root.children.size(); ++i)
      if (sexpr_head_is(root.children[i], head)) return i + 1;
  }
  return 1;
}

}  // namespace

Result<double> check_rotation(double angle) {
  double a = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
  if (a == 0) a = 0;  // -0 reads 0
  if (a == 0 || a == 90 || a == 180 || a == 270) return a;
  return core_error("bad_arg", "rotation must be 0, 90, 180 or 270 (got " + shortest_number(a) + ")");
}

SexprNode property_node(std::string_view name, std::string_view value, double x, double y,
                        std::optional<std::string_view> justify, bool hidden) {
  std::vector<SexprNode> effects;
  effects.push_back(default_font_node());
  if (justify) effects.push_back(list_of("justify", {sexpr_atom(*justify)}));
  if (hidden) effects.push_back(yes_no("hide", true));
  return list_of("property", {sexpr_quoted(name), sexpr_quoted(value),
                              list_of("at", {sexpr_number(x), sexpr_number(y), sexpr_number(0)}),
                              sexpr_list("effects", std::move(effects))});
}

Result<bool> ensure_lib_symbol(SexprNode& root, std::string_view lib_id, const SexprNode& definition) {
  if (has_lib_symbol(root, lib_id)) return false;
  if (!sexpr_head_is(definition, "symbol") || !sexpr_arg(definition, 0))
    return core_error("bad_arg", "library symbol block must be (symbol \"Name\" ...)");
  SexprNode copy = definition;
  sexpr_set_child(copy, 0, sexpr_quoted(lib_id));
  sexpr_indent(copy, 2);
  SexprNode* block = sexpr_find_child(root, "lib_symbols");
  if (block == nullptr) {
    SexprNode fresh = sexpr_list("lib_symbols", {});
    sexpr_indent(fresh, 1);
    const std::size_t at = lib_symbols_insert_position(root);
    root.children.insert(root.children.begin() + static_cast<std::ptrdiff_t>(at), std::move(fresh));
    block = &root.children[at];
  }
  block->children.push_back(std::move(copy));
  if (block->closing.empty()) block->closing = "\n\t";
  return true;
}

std::vector<std::string> lib_symbol_pin_numbers(const SexprNode& definition, std::string_view item_name,
                                                std::uint32_t unit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const SexprNode& sub : sexpr_children(definition)) {
    if (!sexpr_head_is(sub, "symbol")) continue;
    const auto name = sexpr_arg(sub, 0);
    if (!name) continue;
    const auto key = sub_symbol_key(*name, item_name);
    if (!key || (key->unit != 0 && key->unit != unit)) continue;
    for (const SexprNode& p : sexpr_children(sub)) {
      if (!sexpr_head_is(p, "pin")) continue;
      const auto number = sexpr_child_value(p, "number");
      if (number && seen.insert(*number).second) out.push_back(*number);
    }
  }
  return out;
}

std::string next_power_reference(const SexprNode& root) {
  std::set<std::uint32_t> used;
  for (const PlacedSymbolRecord& s : collect_symbols(root))
    if (auto n = power_number(s.reference)) used.insert(*n);
  std::uint32_t n = 1;
  while (used.count(n) != 0) ++n;
  std::string digits = std::to_string(n);
  if (digits.size() < 2) digits = "0" + digits;
  return "#PWR" + digits;
}

std::string power_symbol_lib_id(const SexprNode& root, std::string_view net,
                                const std::optional<std::string>& library_file) {
  const auto is_power_of_net = [&](const SexprNode* def, const SexprNode& holder) {
    return def != nullptr && sexpr_find_child(*def, "power") != nullptr && property_value(holder, "Value") == net;
  };
  // A placed symbol under a lib_name names an embedded copy, not its lib id.
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c) || sexpr_find_child(c, "lib_name") != nullptr) continue;
    const std::optional<std::string> lib_id = sexpr_child_value(c, "lib_id");
    if (lib_id && is_power_of_net(find_lib_symbol(root, *lib_id), c)) return *lib_id;
  }
  if (const SexprNode* block = sexpr_find_child(root, "lib_symbols"))
    for (const SexprNode& def : sexpr_children(*block)) {
      const std::optional<std::string> name = sexpr_arg(def, 0);
      if (sexpr_head_is(def, "symbol") && name && name->find(':') != std::string::npos && is_power_of_net(&def, def))
        return *name;
    }
  std::string nickname = "power";
  if (library_file) {
    std::string file = *library_file;
    if (const std::size_t slash = file.find_last_of("/\\"); slash != std::string::npos) file.erase(0, slash + 1);
    if (const std::size_t dot = file.rfind('.'); dot != std::string::npos && dot > 0) file.resize(dot);
    if (!file.empty()) nickname = std::move(file);
  }
  return nickname + ":" + std::string(net);
}

std::vector<PlacedSymbolRecord> collect_symbols(const SexprNode& root) {
  std::vector<PlacedSymbolRecord> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c)) continue;
    PlacedSymbolRecord r;
    r.uuid = node_uuid(c).value_or("");
    r.reference = property_value(c, "Reference").value_or("");
    r.libId = sexpr_child_value(c, "lib_id").value_or("");
    r.value = property_value(c, "Value").value_or("");
    if (const SexprNode* at = sexpr_find_child(c, "at")) {
      r.x = sexpr_arg_f64(*at, 0).value_or(0);
      r.y = sexpr_arg_f64(*at, 1).value_or(0);
      r.angle = sexpr_arg_f64(*at, 2).value_or(0);
    }
    r.unit = unit_text_value(c);
    out.push_back(std::move(r));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> sync_symbol_pins(SexprNode& symbol,
                                                                               const std::vector<std::string>& wanted) {
  const std::vector<std::string> existing = pin_entry_numbers(symbol);
  const std::set<std::string> wanted_set(wanted.begin(), wanted.end());
  const std::set<std::string> existing_set(existing.begin(), existing.end());
  std::vector<std::string> removed, added;
  for (const std::string& n : existing)
    if (wanted_set.count(n) == 0) removed.push_back(n);
  auto& kids = symbol.children;
  for (std::size_t i = kids.size(); i-- > 1;) {
    if (!sexpr_head_is(kids[i], "pin")) continue;
    const auto n = sexpr_arg(kids[i], 0);
    if (n && wanted_set.count(*n) == 0) kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
  }
  std::size_t at = kids.size();
  bool found = false;
  for (std::size_t i = kids.size(); i-- > 1;)
    if (sexpr_head_is(kids[i], "pin")) {
      at = i + 1;
      found = true;
      break;
    }
  if (!found)
    for (std::size_t i = 1; i < kids.size(); ++i)
      if (sexpr_head_is(kids[i], "instances")) {
        at = i;
        break;
      }
  for (const std::string& n : wanted) {
    if (existing_set.count(n) != 0 || std::find(added.begin(), added.end(), n) != added.end()) continue;
    SexprNode pin = list_of("pin", {sexpr_quoted(n), list_of("uuid", {sexpr_quoted(new_uuid())})});
    sexpr_indent(pin, 2);
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), std::move(pin));
    ++at;
    added.push_back(n);
  }
  return {added, removed};
}

Result<PlacedSymbolInfo> place_symbol(SchematicSheet& sheet, const PlaceRequest& request, const SexprNode* definition) {
  SexprNode& root = sheet.doc.root;
  const std::string& ref = request.reference;
  if (trim_ws(ref).empty()) return core_error("bad_arg", "reference is required");
  const std::string trimmed = trim_ws(ref);
  if (trimmed.back() != '?') {
    for (const SexprNode& c : sexpr_children(root)) {
      if (!is_placed_symbol(c)) continue;
      const auto r = property_value(c, "Reference");
      if (!r || *r != ref) continue;
      if (sexpr_child_value(c, "lib_id").value_or("") != request.libId)
        return core_error("bad_arg", "reference " + ref + " is already placed on this sheet");
      if (unit_text_value(c) == request.unit)
        return core_error("bad_arg", "reference " + ref + " unit " + std::to_string(request.unit) +
                                         " is already placed on this sheet");
    }
  }
  auto rotation = check_rotation(request.rotation);
  if (!rotation) return rotation.error();

  PlacedSymbolInfo info;
  if (!has_lib_symbol(root, request.libId)) {
    if (definition == nullptr)
      return core_error("bad_arg", "no lib_symbols entry for " + request.libId +
                                       " in the sheet and no library block supplied");
    auto added = ensure_lib_symbol(root, request.libId, *definition);
    if (!added) return added.error();
    info.libSymbolAdded = *added;
  }
  const SexprNode def = *find_lib_symbol(root, request.libId);
  const std::string item = lib_id_item_name(request.libId);
  info.isPower = sexpr_find_child(def, "power") != nullptr;
  info.pinNumbers = lib_symbol_pin_numbers(def, item, request.unit);
  const std::string project = document_project_name(sheet);

  // The paths a neighbour carries: on a sheet used more than once, one per
  // use, so the new part gets a reference in each.
  std::vector<std::string> paths;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!is_placed_symbol(c)) continue;
    const SexprNode* inst = sexpr_find_child(c, "instances");
    if (inst == nullptr) continue;
    const SexprNode* proj = sexpr_find_child(*inst, "project");
    if (proj == nullptr) continue;
    for (const SexprNode& p : sexpr_children(*proj)) {
      if (!sexpr_head_is(p, "path")) continue;
      const auto text = sexpr_arg(p, 0);
      if (text && !text->empty() && (*text)[0] == '/' &&
          std::find(paths.begin(), paths.end(), *text) == paths.end())
        paths.push_back(*text);
    }
    if (!paths.empty()) break;
  }
  if (paths.empty()) {
    const auto root_uuid = sexpr_child_value(root, "uuid");
    if (!root_uuid)
      return core_error("bad_arg", "the schematic has no (uuid ...) at the root; cannot build the symbol instances path");
    paths.push_back("/" + *root_uuid);
  }

  std::string value = request.value.value_or("");
  if (!request.value) {
    value = property_value(def, "Value").value_or("");
    if (value.empty()) value = item;
  }
  const std::string footprint = request.footprint ? *request.footprint : property_value(def, "Footprint").value_or("");
  const double x = request.x, y = request.y;
  info.uuid = new_uuid();

  std::vector<SexprNode> kids;
  kids.push_back(list_of("lib_id", {sexpr_quoted(request.libId)}));
  kids.push_back(list_of("at", {sexpr_number(x), sexpr_number(y), sexpr_number(*rotation)}));
  kids.push_back(list_of("unit", {sexpr_atom(std::to_string(request.unit))}));
  kids.push_back(yes_no("exclude_from_sim", false));
  kids.push_back(yes_no("in_bom", true));
  kids.push_back(yes_no("on_board", true));
  kids.push_back(yes_no("dnp", false));
  kids.push_back(yes_no("fields_autoplaced", true));
  kids.push_back(list_of("uuid", {sexpr_quoted(info.uuid)}));
  kids.push_back(property_node("Reference", ref, x + 2.54, y - 1.27, "left", info.isPower));
  kids.push_back(property_node("Value", value, x + 2.54, y + 1.27, "left", false));
  kids.push_back(property_node("Footprint", footprint, x, y, std::nullopt, true));
  kids.push_back(property_node("Datasheet", property_value(def, "Datasheet").value_or(""), x, y, std::nullopt, true));
  kids.push_back(
      property_node("Description", property_value(def, "Description").value_or(""), x, y, std::nullopt, true));
  for (const SexprNode& c : sexpr_children(def)) {
    if (!sexpr_head_is(c, "property")) continue;
    const auto name = sexpr_arg(c, 0);
    if (!name || name->rfind("ki_", 0) == 0) continue;
    if (*name == "Reference" || *name == "Value" || *name == "Footprint" || *name == "Datasheet" ||
        *name == "Description")
      continue;
    kids.push_back(property_node(*name, sexpr_arg(c, 1).value_or(""), x, y, std::nullopt, true));
  }
  for (const std::string& n : info.pinNumbers)
    kids.push_back(list_of("pin", {sexpr_quoted(n), list_of("uuid", {sexpr_quoted(new_uuid())})}));
  std::vector<SexprNode> records;
  records.push_back(sexpr_quoted(project));
  for (const std::string& path : paths)
    records.push_back(list_of("path", {sexpr_quoted(path), list_of("reference", {sexpr_quoted(ref)}),
                                       list_of("unit", {sexpr_atom(std::to_string(request.unit))})}));
  std::vector<SexprNode> projects;
  projects.push_back(sexpr_list("project", std::move(records)));
  kids.push_back(sexpr_list("instances", std::move(projects)));
  insert_schematic_item(root, sexpr_list("symbol", std::move(kids)));
  return info;
}

}  // namespace kcore
