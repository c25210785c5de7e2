#include "kicad-core/schematic/sheet_edits.h"

#include <algorithm>
#include <cmath>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/placing.h"
#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

SchPoint rounded_point(SchPoint p) {
  const auto [x, y] = round_point4(p.x, p.y);
  return {x, y};
}

std::optional<SchPoint> item_at(const SexprNode& item) {
  const auto xy = sexpr_at_xy(item);
  if (!xy) return std::nullopt;
  return SchPoint{xy->first, xy->second};
}

void erase_child(SexprNode& root, std::size_t index) {
  root.children.erase(root.children.begin() + static_cast<std::ptrdiff_t>(index));
}

// Children removed from the last to the first, so earlier indices hold.
void erase_children(SexprNode& root, std::vector<std::size_t> indices) {
  std::sort(indices.begin(), indices.end());
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) erase_child(root, *it);
}

// The shortest decimal a caller would write (10, 12.7).
std::string short_number(double v) { return format_decimal6(v); }

bool is_label_node(const SexprNode& c) {
  return sexpr_head_is(c, "label") || sexpr_head_is(c, "global_label") || sexpr_head_is(c, "hierarchical_label");
}

SexprNode* property_child(SexprNode& symbol, std::string_view name) {
  for (std::size_t i = 1; i < symbol.children.size(); ++i) {
    SexprNode& c = symbol.children[i];
    if (sexpr_head_is(c, "property") && sexpr_arg(c, 0) == name) return &c;
  }
  return nullptr;
}

// Argument 2 of (at x y a) set, or appended when the list has only x and y.
void set_at_angle(SexprNode& at, double angle) {
  if (at.children.size() >= 4) {
    sexpr_set_child(at, 2, sexpr_number(angle));
    return;
  }
  SexprNode a = sexpr_number(angle);
  a.leading = " ";
  at.children.push_back(std::move(a));
}

}  // namespace

// ---- library symbols ----

Result<LibrarySymbol> read_library_symbol(const fs::path& library, std::string_view name) {
  const std::string shown = to_forward_slashes(library);
  std::string text;
  if (auto why = kplat::read_file(library, text))
    return core_error("symbol_not_found", "cannot read library " + shown + ": " + *why);
  Result<SexprNode> symbol = load_symbol_flattened(text, name);
  if (!symbol) {
    const std::string& m = symbol.error().message;
    if (m.rfind("symbol ", 0) == 0) return core_error("symbol_not_found", m);
    return core_error("symbol_not_found", shown + ": " + m);
  }
  return LibrarySymbol{shown, std::string(name), std::move(*symbol)};
}

Result<LibrarySymbol> resolve_library_symbol(std::string_view lib_id, const KicadPaths& paths,
                                             const std::optional<fs::path>& sheet_dir,
                                             const std::optional<std::string>& library_file) {
  const std::size_t colon = lib_id.find(':');
  const std::string name(colon == std::string_view::npos ? lib_id : lib_id.substr(colon + 1));
  if (library_file) return read_library_symbol(*library_file, name);
  if (colon == std::string_view::npos)
    return core_error("symbol_not_found", "libId must be Library:Symbol (got " + std::string(lib_id) + ")");
  const std::string nickname(lib_id.substr(0, colon));
  std::vector<fs::path> tables;
  if (sheet_dir) tables.push_back(*sheet_dir / "sym-lib-table");
  if (OptPath global = sym_lib_table_path(paths)) tables.push_back(*global);
  std::vector<std::string> searched;
  for (const fs::path& table : tables) {
    std::error_code ec;
    if (!fs::is_regular_file(table, ec)) continue;
    searched.push_back(to_forward_slashes(table));
    Result<LibTable> rows = load_lib_table_rows(table);
    if (!rows) return core_error("symbol_not_found", rows.error().message);
    const LibTableRow* row = lib_table_find(rows->rows, nickname);
    if (row == nullptr) continue;
    std::optional<std::string> expanded = expand_library_uri(row->uri, paths, sheet_dir);
    if (!expanded)
      return core_error("symbol_not_found", "library " + nickname + " uri " + row->uri +
                                                " uses a path variable this bridge cannot expand (is KiCad installed?)");
    return read_library_symbol(*expanded, name);
  }
  std::string list;
  for (const std::string& s : searched) list += (list.empty() ? "" : ", ") + s;
  return core_error("symbol_not_found", "library " + nickname + " is not in any sym-lib-table (checked: " +
                                            (list.empty() ? std::string("none found") : list) + ")");
}

// ---- deleting and fields ----

Result<DeletedItem> delete_item_by_uuid(SexprNode& root, std::string_view uuid) {
  const auto index = child_index_by_uuid(root, uuid);
  if (!index) return core_error("not_found", "no item with uuid " + std::string(uuid) + " on this sheet");
  DeletedItem out{std::string(sexpr_head(root.children[*index]).value_or("item"))};
  erase_child(root, *index);
  return out;
}

Result<std::vector<std::string>> delete_symbol_units(SexprNode& root, std::string_view reference) {
  const std::vector<std::size_t> indices = symbol_indices_by_reference(root, reference);
  if (indices.empty())
    return core_error("not_found", "no symbol with reference " + std::string(reference) + " on this sheet");
  std::vector<std::string> uuids;
  for (std::size_t i : indices) uuids.push_back(node_uuid(root.children[i]).value_or(""));
  erase_children(root, indices);
  return uuids;
}

Result<std::vector<std::string>> delete_labels(SexprNode& root, std::string_view text,
                                               const std::optional<SchPoint>& at) {
  const std::vector<std::size_t> indices = label_indices(root, std::nullopt, std::string(text), at);
  if (indices.empty()) {
    std::string where;
    if (at) where = " at (" + short_number(at->x) + ", " + short_number(at->y) + ")";
    return core_error("not_found", "no label " + std::string(text) + " on this sheet" + where);
  }
  std::vector<std::string> uuids;
  for (std::size_t i : indices) uuids.push_back(node_uuid(root.children[i]).value_or(""));
  erase_children(root, indices);
  return uuids;
}

std::optional<std::string> set_symbol_field(SexprNode& symbol, std::string_view name, std::string_view value) {
  if (SexprNode* prop = property_child(symbol, name)) {
    std::optional<std::string> previous = sexpr_arg(*prop, 1).value_or("");
    sexpr_set_child(*prop, 1, sexpr_quoted(value));
    return previous;
  }
  const auto at = sexpr_at_xy(symbol).value_or(std::pair<double, double>{0, 0});
  SexprNode fresh = property_node(name, value, at.first, at.second, std::nullopt, true);
  sexpr_indent(fresh, 2);
  auto& kids = symbol.children;
  std::optional<std::size_t> pos;
  for (std::size_t i = 1; i < kids.size(); ++i)
    if (sexpr_head_is(kids[i], "property")) pos = i + 1;
  if (!pos)
    for (std::size_t i = 1; i < kids.size(); ++i)
      if (sexpr_head_is(kids[i], "pin") || sexpr_head_is(kids[i], "instances")) {
        pos = i;
        break;
      }
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(pos.value_or(kids.size())), std::move(fresh));
  return std::nullopt;
}

namespace {

// One (reference ...) entry of a placed symbol's instance records.
struct InstanceReference {
  std::string project, path;
  SexprNode* reference;
};

std::vector<InstanceReference> instance_references(SexprNode& symbol) {
  std::vector<InstanceReference> out;
  SexprNode* instances = sexpr_find_child(symbol, "instances");
  if (instances == nullptr) return out;
  for (std::size_t i = 1; i < instances->children.size(); ++i) {
    SexprNode& project = instances->children[i];
    if (!sexpr_head_is(project, "project")) continue;
    const std::string name = sexpr_arg(project, 0).value_or("");
    for (std::size_t j = 1; j < project.children.size(); ++j) {
      SexprNode& path = project.children[j];
      if (!sexpr_head_is(path, "path")) continue;
      if (SexprNode* ref = sexpr_find_child(path, "reference"))
        out.push_back({name, sexpr_arg(path, 0).value_or(""), ref});
    }
  }
  return out;
}

// The references a placed symbol carries in scope: those of its instance
// records at the sheet's instance paths (every record when no paths are
// given), or its Reference field when none is in scope, as KiCad falls back
// to the field for an instance without a record.
struct ScopedReferences {
  std::vector<InstanceReference> records;  // in scope
  bool by_field = false;
};

ScopedReferences scoped_references(SexprNode& symbol, const std::optional<InstanceScope>& scope) {
  ScopedReferences out;
  for (InstanceReference& r : instance_references(symbol))
    if (!scope || std::find(scope->paths.begin(), scope->paths.end(), r.path) != scope->paths.end())
      out.records.push_back(r);
  out.by_field = out.records.empty();
  return out;
}

}  // namespace

Result<PropertyChange> set_symbol_property(SexprNode& root, std::string_view reference, std::string_view name,
                                           std::string_view value, const std::optional<InstanceScope>& scope) {
  const bool rename = name == "Reference";
  if (rename && trim_ws(value).empty()) return core_error("edit_failed", "Reference cannot be empty");
  struct Unit {
    std::size_t index;
    std::vector<InstanceReference> renamed;  // the records that name `reference`
  };
  std::vector<Unit> units;
  bool clash = false;
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    SexprNode& symbol = root.children[i];
    if (!is_placed_symbol(symbol)) continue;
    const ScopedReferences scoped = scoped_references(symbol, scope);
    const std::optional<std::string> field = property_value(symbol, "Reference");
    Unit unit{i, {}};
    bool named = false;
    for (const InstanceReference& r : scoped.records) {
      const std::optional<std::string> text = sexpr_arg(*r.reference, 0);
      if (text == reference) {
        unit.renamed.push_back(r);
        named = true;
      } else if (rename && text == value) {
        clash = true;
      }
    }
    if (scoped.by_field) {
      named = field == reference;
      clash = clash || (rename && !named && field == value);
    }
    if (named) units.push_back(std::move(unit));
  }
  // A new reference already in use is named before a missing symbol.
  if (rename && value != reference && clash)
    return core_error("edit_failed", "reference " + std::string(value) + " is already used on this sheet");
  if (units.empty()) {
    // The project's instances are named only when the reference is there
    // outside them (another use of the sheet, or a field no record backs).
    auto carried_elsewhere = [&] {
      for (SexprNode& symbol : root.children) {
        if (!is_placed_symbol(symbol)) continue;
        if (property_value(symbol, "Reference") == reference) return true;
        for (const InstanceReference& r : instance_references(symbol))
          if (sexpr_arg(*r.reference, 0) == reference) return true;
      }
      return false;
    };
    if (scope && carried_elsewhere())
      return core_error("edit_failed", "no symbol of this sheet has reference " + std::string(reference) +
                                           " in the instances of project " + scope->project);
    return core_error("edit_failed", "no symbol with reference " + std::string(reference) + " on this sheet");
  }
  PropertyChange out;
  out.uuid = node_uuid(root.children[units.front().index]).value_or("");
  out.reference = rename ? std::string(value) : std::string(reference);
  if (!rename) {
    SexprNode& symbol = root.children[units.front().index];
    std::vector<std::string> uses;
    if (scope) uses = scope->paths;
    else
      for (const InstanceReference& r : instance_references(symbol)) uses.push_back(r.path);
    for (const std::string& d : designators_in_uses(symbol, uses))
      if (d != reference) out.sharedWith.push_back(d);
    std::optional<std::string> previous = set_symbol_field(symbol, name, value);
    out.previous = previous;
    out.added = !previous;
    return out;
  }
  // A rename reaches every unit of the part, and in each only the records of
  // the sheet instances that carry the old reference: a sheet used twice keeps
  // its other instance's reference.
  for (std::size_t k = 0; k < units.size(); ++k) {
    SexprNode& symbol = root.children[units[k].index];
    const std::optional<std::string> field = property_value(symbol, "Reference");
    for (const InstanceReference& r : units[k].renamed) {
      sexpr_set_child(*r.reference, 0, sexpr_quoted(value));
      if (k == 0) out.instancePaths.push_back(r.path);
    }
    // The field is what KiCad shows for an instance without a record, and
    // follows the instance it was written for.
    if (field == reference || units[k].renamed.empty()) (void)set_symbol_field(symbol, name, value);
  }
  out.previous = std::string(reference);
  for (const InstanceReference& r : scoped_references(root.children[units.front().index], scope).records)
    if (std::optional<std::string> kept = sexpr_arg(*r.reference, 0); kept != value)
      out.otherInstances.emplace_back(r.path, kept.value_or(""));
  return out;
}

// ---- moving and rotating ----

Result<SymbolMove> move_symbol(SexprNode& root, const SymbolMoveRequest& request) {
  const std::vector<std::size_t> indices = symbol_indices_by_reference(root, request.reference);
  if (indices.empty())
    return core_error("not_found", "no symbol with reference " + request.reference + " on this sheet");
  std::size_t anchor = indices.front();
  if (request.unit) {
    auto it = std::find_if(indices.begin(), indices.end(), [&](std::size_t i) {
      const SexprNode* u = sexpr_find_child(root.children[i], "unit");
      const auto n = u ? sexpr_arg_f64(*u, 0) : std::nullopt;
      return (n ? clamp_u32(*n) : 1u) == *request.unit;
    });
    if (it == indices.end())
      return core_error("not_found", request.reference + " has no placed unit " + std::to_string(*request.unit));
    anchor = *it;
  }
  if (request.deltaRefusal) return *request.deltaRefusal;
  SymbolMove out;
  const SymbolPlacement at = symbol_placement(root.children[anchor]);
  out.from = {at.x, at.y};
  out.delta = request.to ? SchPoint{request.to->x - at.x, request.to->y - at.y} : request.by;
  const SchPoint d = out.delta;
  out.to = rounded_point({at.x + d.x, at.y + d.y});
  std::vector<SchPoint> old_pins;
  if (request.stretch)
    if (auto pins = symbol_pins_by_reference(root, request.reference))
      for (const SymbolPin& p : *pins) old_pins.push_back({p.x, p.y});
  for (std::size_t i : indices) {
    translate_item(root.children[i], d.x, d.y);
    out.units.push_back(node_uuid(root.children[i]).value_or(""));
  }
  if (!request.stretch || old_pins.empty()) return out;
  std::vector<SchPoint> candidates;
  std::vector<std::pair<SchPoint, SchPoint>> new_wires;
  for (std::size_t i : wire_indices(root)) {
    SexprNode& wire = root.children[i];
    const auto seg = read_wire(wire);
    if (!seg) continue;
    const bool s = points_contain(old_pins, seg->start), e = points_contain(old_pins, seg->end);
    if (!s && !e) continue;
    out.wiresMoved.push_back(seg->uuid);
    if (s && e) {
      set_wire_end(wire, 0, seg->start.x + d.x, seg->start.y + d.y);
      set_wire_end(wire, 1, seg->end.x + d.x, seg->end.y + d.y);
      continue;
    }
    const SchPoint m = s ? seg->start : seg->end, f = s ? seg->end : seg->start;
    const SchPoint n = rounded_point({m.x + d.x, m.y + d.y});
    SchPoint c = n;
    if (std::fabs(f.y - m.y) < 0.001) c = rounded_point({n.x, f.y});
    else if (std::fabs(f.x - m.x) < 0.001) c = rounded_point({f.x, n.y});
    const int which = s ? 0 : 1;
    if (same_point(c, n) || same_point(c, f)) {
      set_wire_end(wire, which, n.x, n.y);
    } else {
      set_wire_end(wire, which, c.x, c.y);
      new_wires.push_back({c, n});
      candidates.push_back(c);
    }
    candidates.push_back(n);
  }
  for (const auto& [c, n] : new_wires)
    if (auto uuids = add_segments(root, "wire", {c, n}))
      for (std::string& u : *uuids) out.wiresAdded.push_back(std::move(u));
  for (std::size_t i : item_indices_at_points(root, {"no_connect", "junction", "label", "global_label",
                                                     "hierarchical_label"},
                                              old_pins)) {
    translate_item(root.children[i], d.x, d.y);
    out.itemsMoved.push_back(node_uuid(root.children[i]).value_or(""));
  }
  out.junctionsAdded = add_needed_junctions(root, candidates);
  return out;
}

Result<SymbolRotation> rotate_symbol(SexprNode& root, std::string_view reference, double angle) {
  std::vector<SymbolPin> wired;
  {
    const std::vector<SegmentItem> wires = collect_wires(root);
    if (auto pins = symbol_pins_by_reference(root, reference))
      for (const SymbolPin& p : *pins)
        if (std::any_of(wires.begin(), wires.end(), [&](const SegmentItem& w) {
              return same_point({p.x, p.y}, w.start) || same_point({p.x, p.y}, w.end);
            }))
          wired.push_back(p);
  }
  Result<double> turned = check_rotation(angle);
  if (!turned) return core_error("bad_arg", turned.error().message);
  Result<std::vector<std::size_t>> indices = require_symbols_by_reference(root, reference);
  if (!indices) return indices.error();
  SymbolRotation out;
  const SymbolPlacement first = symbol_placement(root.children[indices->front()]);
  out.from = first.angle;
  out.rotation = *turned;
  const double turn = first.mirror ? first.angle - *turned : *turned - first.angle;
  const double rad = turn * 3.14159265358979323846 / 180.0;
  const double c = std::cos(rad), s = std::sin(rad);
  for (std::size_t i : *indices) {
    SexprNode& unit = root.children[i];
    const SymbolPlacement p = symbol_placement(unit);
    const double d = p.mirror ? -turn : turn;
    if (SexprNode* at = sexpr_find_child(unit, "at")) set_at_angle(*at, std::fmod(std::fmod(p.angle + d, 360) + 360, 360));
    for (std::size_t k = 1; k < unit.children.size(); ++k) {
      SexprNode& prop = unit.children[k];
      if (!sexpr_head_is(prop, "property")) continue;
      SexprNode* pat = sexpr_find_child(prop, "at");
      if (pat == nullptr) continue;
      const auto x = sexpr_arg_f64(*pat, 0), y = sexpr_arg_f64(*pat, 1);
      if (!x || !y) continue;
      const double u = *x - p.x, v = *y - p.y;
      sexpr_set_child(*pat, 0, sexpr_number(round4(p.x + round4(u * c + v * s))));
      sexpr_set_child(*pat, 1, sexpr_number(round4(p.y + round4(-u * s + v * c))));
    }
    out.units.push_back(node_uuid(unit).value_or(""));
  }
  const auto after = symbol_pins_by_reference(root, reference);
  for (const SymbolPin& was : wired) {
    if (!after) break;
    auto it = std::find_if(after->begin(), after->end(),
                           [&](const SymbolPin& p) { return p.number == was.number && p.unit == was.unit; });
    if (it == after->end()) continue;
    if (!same_point({it->x, it->y}, {was.x, was.y}))
      out.detached.push_back({pin_address_text(was.reference, was.number), {was.x, was.y}});
  }
  return out;
}

// ---- junctions and flags ----

Result<JunctionsAdded> add_junctions(SexprNode& root, const std::vector<SchPoint>& points) {
  JunctionsAdded out;
  for (const SchPoint& p : points) {
    if (find_junction_at(root, p.x, p.y)) {
      out.skipped.push_back(p);
      continue;
    }
    if (!needs_junction(collect_connection_geometry(root), p.x, p.y)) out.notNeeded.push_back(p);
    std::string uuid = add_junction(root, p.x, p.y);
    out.added.push_back({std::move(uuid), rounded_point(p)});
  }
  if (out.added.empty()) return core_error("already_there", "every point already has a junction");
  return out;
}

Result<std::vector<std::string>> remove_point_items(SexprNode& root, std::string_view kind,
                                                    const std::vector<std::string>& uuids,
                                                    const std::vector<SchPoint>& points,
                                                    const std::vector<std::optional<std::string>>& point_labels) {
  std::vector<std::string> removed;
  for (const std::string& u : uuids) {
    if (Status s = remove_item_by_uuid(root, kind, u); !s) return s.error();
    removed.push_back(u);
  }
  const std::string noun = kind == "junction" ? "junction" : "no-connect flag";
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::vector<std::string> gone = remove_point_items_at(root, kind, points[i].x, points[i].y);
    if (gone.empty()) {
      std::string prefix;
      if (i < point_labels.size() && point_labels[i]) prefix = *point_labels[i] + " ";
      return core_error("not_found", "no " + noun + " at " + prefix + point_text(points[i].x, points[i].y));
    }
    for (std::string& g : gone) removed.push_back(std::move(g));
  }
  if (removed.empty())
    return core_error("missing_arg", kind == "junction" ? "uuid, at or points is required"
                                                        : "pin, pins, at, points or uuid is required");
  return removed;
}

Result<FlagsAdded> add_no_connects(SexprNode& root, const std::vector<FlagTarget>& targets) {
  FlagsAdded out;
  for (const FlagTarget& t : targets) {
    const std::vector<PointItem> flags = collect_point_items(root, "no_connect");
    if (std::any_of(flags.begin(), flags.end(), [&](const PointItem& f) { return same_point(f.position, t.at); })) {
      out.skipped.push_back(t);
      continue;
    }
    const SchPoint p = rounded_point(t.at);
    std::string uuid = new_uuid();
    std::vector<SexprNode> at;
    at.push_back(sexpr_number(p.x));
    at.push_back(sexpr_number(p.y));
    std::vector<SexprNode> id;
    id.push_back(sexpr_quoted(uuid));
    std::vector<SexprNode> kids;
    kids.push_back(sexpr_list("at", std::move(at)));
    kids.push_back(sexpr_list("uuid", std::move(id)));
    insert_schematic_item(root, sexpr_list("no_connect", std::move(kids)));
    out.added.push_back({std::move(uuid), t.pin, t.at});
  }
  if (out.added.empty()) return core_error("already_flagged", "every target already has a no-connect flag");
  return out;
}

// ---- wires ----

Result<WireSplit> split_wire(SexprNode& root, SchPoint at, const std::optional<std::string>& uuid, bool junction) {
  std::vector<SegmentItem> hits;
  for (SegmentItem& w : collect_wires(root))
    if (point_inside_segment(at, w.start, w.end) && (!uuid || w.uuid == *uuid)) hits.push_back(std::move(w));
  const std::string where = "(" + format_decimal4(at.x) + ", " + format_decimal4(at.y) + ")";
  if (hits.empty())
    return core_error("not_on_wire", "no wire" + (uuid ? " " + *uuid : std::string()) + " passes through " + where +
                                         " away from its ends");
  if (hits.size() > 1)
    return core_error("ambiguous", std::to_string(hits.size()) + " wires pass through " + where +
                                       "; pass uuid to pick one");
  const SegmentItem& w = hits.front();
  const auto index = w.uuid.empty() ? std::nullopt : child_index_by_uuid(root, w.uuid);
  if (!index)
    return core_error("not_found", "the wire through " + where + " has no uuid to split it by; give it one in KiCad");
  SexprNode copy = root.children[*index];
  set_wire_end(root.children[*index], 1, at.x, at.y);
  set_wire_end(copy, 0, at.x, at.y);
  WireSplit out;
  out.oldUuid = w.uuid;
  out.newUuid = new_uuid();
  if (SexprNode* id = sexpr_find_child(copy, "uuid")) sexpr_set_child(*id, 0, sexpr_quoted(out.newUuid));
  root.children.insert(root.children.begin() + static_cast<std::ptrdiff_t>(*index + 1), std::move(copy));
  if (junction && !find_junction_at(root, at.x, at.y)) out.junction = add_junction(root, at.x, at.y);
  return out;
}

Result<std::vector<WireSplit>> split_wires_under_pins(SexprNode& root, std::string_view symbol_uuid) {
  std::vector<WireSplit> out;
  const auto index = child_index_by_uuid(root, symbol_uuid);
  if (!index) return out;
  Result<std::vector<SymbolPin>> pins = symbol_pins(root, root.children[*index]);
  if (!pins) return pins.error();
  std::vector<SchPoint> done;
  for (const SymbolPin& pin : *pins) {
    const SchPoint at{pin.x, pin.y};
    if (std::any_of(done.begin(), done.end(), [&](const SchPoint& p) { return same_point(p, at); })) continue;
    done.push_back(at);
    std::vector<std::string> crossing;
    for (const SegmentItem& w : collect_wires(root))
      if (!w.uuid.empty() && point_inside_segment(at, w.start, w.end)) crossing.push_back(w.uuid);
    for (const std::string& uuid : crossing) {
      Result<WireSplit> split = split_wire(root, at, uuid, true);
      if (!split) return split.error();
      out.push_back(std::move(*split));
    }
  }
  return out;
}

Result<WiresDeleted> delete_wires(SexprNode& root, const WireDeleteRequest& request) {
  std::vector<std::string> uuids = request.uuids;
  if (uuids.empty()) {
    const std::vector<SegmentItem> wires = collect_wires(root);
    if (request.from && request.to) {
      for (const SegmentItem& w : wires)
        if ((same_point(w.start, *request.from) && same_point(w.end, *request.to)) ||
            (same_point(w.start, *request.to) && same_point(w.end, *request.from)))
          uuids.push_back(w.uuid);
      if (uuids.empty())
        return core_error("not_found", "no wire runs from " + point_text(request.from->x, request.from->y) + " to " +
                                           point_text(request.to->x, request.to->y));
    } else if (request.at) {
      for (const SegmentItem& w : wires)
        if (point_on_segment(*request.at, w.start, w.end)) uuids.push_back(w.uuid);
      if (uuids.empty())
        return core_error("not_found", "no wire passes through " + point_text(request.at->x, request.at->y));
    } else {
      return core_error("missing_arg", "uuid, uuids, from+to, or at is required");
    }
  }
  WiresDeleted out;
  for (const std::string& u : uuids) {
    const auto index = child_index_by_uuid(root, u);
    if (!index) return core_error("not_found", "no item with uuid " + u + " on this sheet");
    const SexprNode& item = root.children[*index];
    const auto head = sexpr_head(item);
    if (!head || (*head != "wire" && *head != "bus"))
      return core_error("wrong_kind", u + " is a " + std::string(head.value_or("item")) + ", not a wire");
    auto seg = read_wire(item);
    if (!seg) return core_error("parse_failed", "wire " + u + " has no (pts ..)");
    out.deleted.push_back(std::move(*seg));
    erase_child(root, *index);
  }
  const ConnectionGeometry geometry = collect_connection_geometry(root);
  std::vector<std::string> prune;
  for (const PointItem& j : collect_point_items(root, "junction")) {
    const bool affected = std::any_of(out.deleted.begin(), out.deleted.end(), [&](const SegmentItem& s) {
      return point_on_segment(j.position, s.start, s.end);
    });
    if (affected && !needs_junction(geometry, j.position.x, j.position.y)) prune.push_back(j.uuid);
  }
  for (const std::string& u : prune) {
    const auto index = u.empty() ? std::nullopt : child_index_by_uuid(root, u);
    if (!index) continue;
    erase_child(root, *index);
    out.junctionsPruned.push_back(u);
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> move_region(SexprNode& root,
                                                                    const RegionMoveRequest& request) {
  std::map<std::string, std::vector<std::string>> moved;
  const SchPoint d = request.delta;
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    SexprNode& c = root.children[i];
    const auto head = sexpr_head(c);
    if (!head) continue;
    std::string group;
    bool segment = false;
    if (*head == "symbol" && sexpr_find_child(c, "lib_id")) group = "symbols";
    else if (*head == "wire" && request.wires) group = "wires", segment = true;
    else if (*head == "bus" && request.wires) group = "buses", segment = true;
    else if (is_label_node(c) && request.labels) group = "labels";
    else if (*head == "junction" && request.junctions) group = "junctions";
    else if (*head == "no_connect" && request.junctions) group = "noConnects";
    else if (*head == "bus_entry" && request.wires) group = "busEntries";
    else if (*head == "text" && request.labels) group = "texts";
    else if (*head == "sheet") group = "sheets";
    else continue;
    if (segment) {
      const auto seg = read_wire(c);
      if (!seg) continue;
      bool any = false;
      if (point_within_corners(seg->start, request.corner1, request.corner2)) {
        set_wire_end(c, 0, seg->start.x + d.x, seg->start.y + d.y);
        any = true;
      }
      if (point_within_corners(seg->end, request.corner1, request.corner2)) {
        set_wire_end(c, 1, seg->end.x + d.x, seg->end.y + d.y);
        any = true;
      }
      if (any) moved[group].push_back(seg->uuid);
      continue;
    }
    const auto at = item_at(c);
    if (!at || !point_within_corners(*at, request.corner1, request.corner2)) continue;
    translate_item(c, d.x, d.y);
    moved[group].push_back(node_uuid(c).value_or(""));
  }
  if (moved.empty())
    return core_error("nothing_in_box", "nothing lies inside [" + short_number(request.corner1.x) + ", " +
                                            short_number(request.corner1.y) + ", " + short_number(request.corner2.x) +
                                            ", " + short_number(request.corner2.y) + "]");
  return moved;
}

bool point_on_any(const SexprNode& root, std::string_view kind, SchPoint p) {
  const std::vector<SegmentItem> items = collect_items_by_kind(root, kind);
  return std::any_of(items.begin(), items.end(), [&](const SegmentItem& s) { return point_on_segment(p, s.start, s.end); });
}

// ---- labels and text ----

namespace {

SexprNode justify_node(const std::vector<std::string>& words, const SexprNode* keep_from) {
  std::vector<SexprNode> kids;
  for (const std::string& w : words) {
    // Spaced here: a turned label's node is written as it stands, not laid
    // out again, and "(justifyright)" is a file KiCad cannot load.
    SexprNode word = sexpr_atom(w);
    word.leading = " ";
    kids.push_back(std::move(word));
  }
  if (keep_from != nullptr)
    for (std::size_t i = 1; i < keep_from->children.size(); ++i) {
      const SexprNode& k = keep_from->children[i];
      const auto t = sexpr_atom_text(k);
      if (t && (*t == "left" || *t == "right" || *t == "top" || *t == "bottom")) continue;
      SexprNode copy = k;
      copy.leading = " ";
      kids.push_back(std::move(copy));
    }
  return sexpr_list("justify", std::move(kids));
}

void rotate_label(SexprNode& label, double angle) {
  SexprNode* at = sexpr_find_child(label, "at");
  if (at) set_at_angle(*at, angle);
  SexprNode* effects = sexpr_find_child(label, "effects");
  if (effects == nullptr) return;
  std::vector<std::string> words{(angle == 180 || angle == 270) ? "right" : "left"};
  if (sexpr_head_is(label, "label")) words.push_back("bottom");
  SexprNode* old = sexpr_find_child(*effects, "justify");
  SexprNode fresh = justify_node(words, old);
  if (old != nullptr) {
    fresh.leading = old->leading;
    *old = std::move(fresh);
    return;
  }
  fresh.leading = line_indent(3);
  if (effects->closing.view().empty()) effects->closing = line_indent(2);
  effects->children.push_back(std::move(fresh));
}

}  // namespace

Result<std::vector<std::string>> edit_labels(SexprNode& root, const LabelEditRequest& request) {
  if (!request.uuid && !request.text) return core_error("missing_arg", "uuid, text or net is required");
  const std::vector<std::size_t> indices = label_indices(root, request.uuid, request.text, request.at);
  if (indices.empty()) return core_error("not_found", "no label matches " + request.uuid.value_or(request.text.value_or("")));
  if (request.changeRefusal) return *request.changeRefusal;
  if (request.to && indices.size() > 1)
    return core_error("ambiguous", std::to_string(indices.size()) + " labels match and to names one point");
  if (!request.rotation && !request.to && !request.by && !request.rename)
    return core_error("missing_arg", "nothing to change");
  std::optional<double> angle;
  if (request.rotation) {
    const double normal = std::fmod(std::fmod(*request.rotation, 360) + 360, 360);
    Result<double> checked = check_rotation(normal);
    if (!checked) return core_error("bad_arg", checked.error().message);
    angle = *checked;
  }
  std::vector<std::string> edited;
  for (std::size_t i : indices) {
    SexprNode& label = root.children[i];
    if (angle) rotate_label(label, *angle);
    if (request.to) {
      const auto xy = sexpr_at_xy(label).value_or(std::pair<double, double>{0, 0});
      translate_item(label, request.to->x - xy.first, request.to->y - xy.second);
    } else if (request.by) {
      translate_item(label, request.by->x, request.by->y);
    }
    if (request.rename) sexpr_set_child(label, 0, sexpr_quoted(*request.rename));
    edited.push_back(node_uuid(label).value_or(""));
  }
  return edited;
}

Result<std::string> add_text(SexprNode& root, const TextRequest& request) {
  Result<double> angle = check_rotation(request.rotation);
  if (!angle) return core_error("bad_arg", angle.error().message);
  if (!(request.size > 0 && request.size < 100))
    return core_error("bad_arg", "size must be a positive height in mm (got " + short_number(request.size) + ")");
  for (const std::string& w : request.justify)
    if (w != "left" && w != "right" && w != "top" && w != "bottom" && w != "mirror")
      return core_error("bad_arg", "justify takes left, right, top, bottom (got " + w + ")");
  const SchPoint p = rounded_point(request.at);
  std::vector<SexprNode> size;
  size.push_back(sexpr_number(request.size));
  size.push_back(sexpr_number(request.size));
  std::vector<SexprNode> font;
  font.push_back(sexpr_list("size", std::move(size)));
  if (request.bold) font.push_back(sexpr_list("bold", [] { std::vector<SexprNode> v; v.push_back(sexpr_atom("yes")); return v; }()));
  if (request.italic) font.push_back(sexpr_list("italic", [] { std::vector<SexprNode> v; v.push_back(sexpr_atom("yes")); return v; }()));
  std::vector<SexprNode> effects;
  effects.push_back(sexpr_list("font", std::move(font)));
  if (!request.justify.empty()) effects.push_back(justify_node(request.justify, nullptr));
  std::vector<SexprNode> at;
  at.push_back(sexpr_number(p.x));
  at.push_back(sexpr_number(p.y));
  at.push_back(sexpr_number(*angle));
  std::string uuid = new_uuid();
  std::vector<SexprNode> id;
  id.push_back(sexpr_quoted(uuid));
  std::vector<SexprNode> kids;
  kids.push_back(sexpr_quoted(request.text));
  kids.push_back(sexpr_list("exclude_from_sim", [] { std::vector<SexprNode> v; v.push_back(sexpr_atom("no")); return v; }()));
  kids.push_back(sexpr_list("at", std::move(at)));
  kids.push_back(sexpr_list("effects", std::move(effects)));
  kids.push_back(sexpr_list("uuid", std::move(id)));
  insert_schematic_item(root, sexpr_list("text", std::move(kids)));
  return uuid;
}

}  // namespace kcore
