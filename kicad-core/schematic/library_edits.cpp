#include "kicad-core/schematic/library_edits.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/symbols.h"

namespace kcore {

namespace library_edits_detail {

void add_once(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// The pin numbers a placed unit carries that `wanted` lacks, and the reverse.
void pin_difference(const SexprNode& unit, const std::vector<std::string>& wanted, std::vector<std::string>& removed,
                    std::vector<std::string>& added) {
  const std::vector<std::string> have = pin_entry_numbers(unit);
  for (const std::string& n : have)
    if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) add_once(removed, n);
  for (const std::string& n : wanted)
    if (std::find(have.begin(), have.end(), n) == have.end()) add_once(added, n);
}

void erase_children_named(SexprNode& node, std::string_view head) {
  auto& kids = node.children;
  for (std::size_t i = kids.size(); i-- > 1;)
    if (sexpr_head_is(kids[i], head)) kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
}

bool lib_name_in_use(const SexprNode& root, std::string_view name) {
  for (const SexprNode& c : sexpr_children(root))
    if (is_placed_symbol(c) && symbol_lib_name(c) == name) return true;
  return false;
}

// The (symbol "<name>" ...) entries of lib_symbols removed; whether any was.
bool prune_lib_symbol(SexprNode& root, std::string_view name) {
  SexprNode* block = sexpr_find_child(root, "lib_symbols");
  if (block == nullptr) return false;
  bool pruned = false;
  auto& kids = block->children;
  for (std::size_t i = kids.size(); i-- > 1;)
    if (sexpr_head_is(kids[i], "symbol") && sexpr_arg(kids[i], 0) == name) {
      kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
      pruned = true;
    }
  return pruned;
}

SexprNode* property_named(SexprNode& node, std::string_view name) {
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (sexpr_head_is(node.children[i], "property") && sexpr_arg(node.children[i], 0) == name) return &node.children[i];
  return nullptr;
}

const SexprNode* property_named(const SexprNode& node, std::string_view name) {
  return property_named(const_cast<SexprNode&>(node), name);
}

}  // namespace library_edits_detail

// ---- replacing a part's library symbol ----

Result<SymbolReplacement> replace_symbol(SexprNode& root, const SymbolReplaceRequest& request) {
  std::vector<SymbolPin> before;
  if (request.joinMoved)
    if (Result<std::vector<SymbolPin>> pins = symbol_pins_by_reference(root, request.reference)) before = std::move(*pins);
  Result<std::vector<std::size_t>> units = require_symbols_by_reference(root, request.reference);
  if (!units) return units.error();
  SymbolReplacement out;
  const std::string old_name = symbol_lib_name(root.children[units->front()]);
  out.oldLibId = sexpr_child_value(root.children[units->front()], "lib_id").value_or("");
  const SexprNode* embedded = find_lib_symbol(root, request.libId);
  const SexprNode* definition = embedded ? embedded : request.libraryDefinition;
  if (definition == nullptr)
    return core_error("symbol_not_found", "no lib_symbols entry for " + request.libId + " and no library block supplied");
  const std::string item = lib_id_item_name(request.libId);
  const std::uint32_t count = lib_symbol_unit_count(*definition, item);
  for (std::size_t i : *units) {
    const SexprNode& unit = root.children[i];
    const std::uint32_t u = symbol_unit(unit);
    if (u > count)
      return core_error("unit_missing", request.reference + " places unit " + std::to_string(u) + " but " + request.libId +
                                            " has " + std::to_string(count) + " unit(s)");
    library_edits_detail::pin_difference(unit, lib_symbol_pin_numbers(*definition, item, u), out.pinsRemoved,
                                         out.pinsAdded);
  }
  if (!out.pinsRemoved.empty() && !request.force) {
    std::string numbers;
    for (const std::string& n : out.pinsRemoved) numbers += (numbers.empty() ? "" : ", ") + n;
    return core_error("pins_lost", request.libId + " has no pin " + numbers + " that " + request.reference +
                                       " carries now; wires on those pins would dangle (pass force:true to replace "
                                       "anyway)");
  }
  // The library's node is copied in before `definition` is read again.
  SexprNode library_copy;
  if (embedded == nullptr) {
    library_copy = *request.libraryDefinition;
    Result<bool> added = ensure_lib_symbol(root, request.libId, library_copy);
    if (!added) return core_error("edit_failed", added.error().message);
    out.libSymbolAdded = *added;
  }
  const SexprNode& fresh = *find_lib_symbol(root, request.libId);
  for (std::size_t i : *units) {
    SexprNode& unit = root.children[i];
    const std::vector<std::string> wanted = lib_symbol_pin_numbers(fresh, item, symbol_unit(unit));
    if (SexprNode* id = sexpr_find_child(unit, "lib_id")) sexpr_set_child(*id, 0, sexpr_quoted(request.libId));
    library_edits_detail::erase_children_named(unit, "lib_name");
    sync_symbol_pins(unit, wanted);
    out.units.push_back(node_uuid(unit).value_or(""));
  }
  if (old_name != request.libId && !library_edits_detail::lib_name_in_use(root, old_name))
    out.oldEntryPruned = library_edits_detail::prune_lib_symbol(root, old_name);
  if (request.joinMoved) {
    std::vector<SymbolPin> after;
    if (Result<std::vector<SymbolPin>> pins = symbol_pins_by_reference(root, request.reference)) after = std::move(*pins);
    for (const SymbolPin& was : before) {
      const auto now = std::find_if(after.begin(), after.end(), [&](const SymbolPin& p) {
        return p.number == was.number && p.unit == was.unit;
      });
      if (now == after.end()) continue;
      if (std::abs(now->x - was.x) <= 1e-6 && std::abs(now->y - was.y) <= 1e-6) continue;
      Result<AddedWires> wire = add_wires(root, {{now->x, now->y}, {was.x, was.y}});
      if (!wire) return wire.error();
      out.pinsJoined.push_back({was.number, wire->uuids.empty() ? std::string() : wire->uuids.front(), {now->x, now->y},
                                {was.x, was.y}});
    }
  }
  return out;
}

// ---- refreshing embedded definitions ----

Result<LibraryUpdate> update_from_library(SexprNode& root, const std::vector<std::string>& ids, bool force,
                                          const LibraryLookup& lookup) {
  std::vector<std::string> embedded;
  if (const SexprNode* block = sexpr_find_child(root, "lib_symbols")) embedded = lib_symbol_names(*block);
  for (const std::string& id : ids)
    if (std::find(embedded.begin(), embedded.end(), id) == embedded.end())
      return core_error("not_found", id + " is not embedded in this sheet's lib_symbols");
  LibraryUpdate out;
  for (const std::string& id : ids.empty() ? embedded : ids) {
    if (id.find(':') == std::string::npos) {
      out.notFound.push_back({id, "not a Library:Symbol id (a locally edited copy); left as it is"});
      continue;
    }
    Result<SexprNode> found = lookup(id);
    if (!found) {
      out.notFound.push_back({id, found.error().message});
      continue;
    }
    SexprNode copy = std::move(*found);
    sexpr_set_child(copy, 0, sexpr_quoted(id));
    SexprNode* current = find_lib_symbol(root, id);
    if (current == nullptr) return core_error("not_found", id + " is not in lib_symbols");
    if (sexpr_compact_text(*current) == sexpr_compact_text(copy)) {
      out.unchanged.push_back(id);
      continue;
    }
    const std::string item = lib_id_item_name(id);
    if (!force) {
      std::vector<std::string> dropped;
      for (const SexprNode& c : sexpr_children(root)) {
        if (!is_placed_symbol(c) || symbol_lib_name(c) != id) continue;
        const std::vector<std::string> wanted = lib_symbol_pin_numbers(copy, item, symbol_unit(c));
        for (const std::string& n : pin_entry_numbers(c))
          if (std::find(wanted.begin(), wanted.end(), n) == wanted.end())
            library_edits_detail::add_once(dropped, property_value(c, "Reference").value_or("") + "." + n);
      }
      if (!dropped.empty()) {
        std::string list;
        for (const std::string& a : dropped) list += (list.empty() ? "" : ", ") + a;
        out.refused.push_back({id, "the library's " + id + " drops pins placed on this sheet (" + list +
                                       "); pass force:true to update anyway"});
        continue;
      }
    }
    const auto leading = current->leading;
    sexpr_indent(copy, 2);
    copy.leading = leading;
    *current = std::move(copy);
    std::set<std::string> added, removed;
    for (SexprNode& c : root.children) {
      if (!is_placed_symbol(c) || symbol_lib_name(c) != id) continue;
      const auto [a, r] = sync_symbol_pins(c, lib_symbol_pin_numbers(*find_lib_symbol(root, id), item, symbol_unit(c)));
      added.insert(a.begin(), a.end());
      removed.insert(r.begin(), r.end());
    }
    out.changed.push_back({id, {added.begin(), added.end()}, {removed.begin(), removed.end()}});
  }
  return out;
}

// ---- fields back where the library draws them ----

Result<std::vector<FieldsReset>> reset_fields(SexprNode& root, const std::vector<std::string>& references,
                                              const std::vector<std::string>& fields) {
  std::vector<FieldsReset> out;
  for (const std::string& reference : references) {
    Result<std::vector<std::size_t>> units = require_symbols_by_reference(root, reference);
    if (!units) return units.error();
    FieldsReset done{reference, {}};
    for (std::size_t i : *units) {
      const std::string name = symbol_lib_name(root.children[i]);
      const SexprNode* found = find_lib_symbol(root, name);
      if (found == nullptr)
        return core_error("lib_symbol_missing", reference + ": library symbol " + name + " is not in lib_symbols");
      const SexprNode definition = *found;  // the unit's edits cannot touch it, but keep it apart
      SexprNode& unit = root.children[i];
      const SymbolPlacement placement = symbol_placement(unit);
      for (std::size_t k = 1; k < unit.children.size(); ++k) {
        SexprNode& prop = unit.children[k];
        if (!sexpr_head_is(prop, "property")) continue;
        const std::optional<std::string> field = sexpr_arg(prop, 0);
        if (!field || std::find(fields.begin(), fields.end(), *field) == fields.end()) continue;
        const SexprNode* lib_prop = library_edits_detail::property_named(definition, *field);
        const SexprNode* lib_at = lib_prop ? sexpr_find_child(*lib_prop, "at") : nullptr;
        SexprNode* at = sexpr_find_child(prop, "at");
        if (lib_at == nullptr || at == nullptr) continue;
        const auto [x, y] = symbol_point_to_sheet(placement, sexpr_arg_f64(*lib_at, 0).value_or(0),
                                                  sexpr_arg_f64(*lib_at, 1).value_or(0));
        sexpr_set_child(*at, 0, sexpr_number(x));
        sexpr_set_child(*at, 1, sexpr_number(y));
        if (at->children.size() >= 4) sexpr_set_child(*at, 2, sexpr_number(sexpr_arg_f64(*lib_at, 2).value_or(0)));
        if (SexprNode* effects = sexpr_find_child(prop, "effects")) {
          const SexprNode* lib_effects = sexpr_find_child(*lib_prop, "effects");
          const SexprNode* lib_justify = lib_effects ? sexpr_find_child(*lib_effects, "justify") : nullptr;
          auto& kids = effects->children;
          const auto own = std::find_if(kids.begin() + 1, kids.end(), [](const SexprNode& c) {
            return sexpr_head_is(c, "justify");
          });
          if (own != kids.end()) {
            if (lib_justify) {
              SexprNode copy = *lib_justify;
              copy.leading = own->leading;
              *own = std::move(copy);
            } else {
              kids.erase(own);
            }
          } else if (lib_justify) {
            SexprNode copy = *lib_justify;
            sexpr_indent(copy, 4);
            const auto hide = std::find_if(kids.begin() + 1, kids.end(), [](const SexprNode& c) {
              return sexpr_head_is(c, "hide");
            });
            kids.insert(hide, std::move(copy));
          }
        }
        done.reset.push_back(std::to_string(symbol_unit(unit)) + ":" + *field);
      }
    }
    out.push_back(std::move(done));
  }
  return out;
}

}  // namespace kcore
