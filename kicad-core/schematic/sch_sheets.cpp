#include "kicad-core/schematic/sch_sheets.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kPinPitch = 2.54;
constexpr double kSheetGrid = 1.27;
constexpr double kDefaultSheetW = 25.4;
constexpr double kDefaultSheetH = 20.32;

double snap_to_sheet_grid(double v) { return round4(std::round(v / kSheetGrid) * kSheetGrid); }

bool exists_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<std::size_t> pending_file(const SheetContext& context, const fs::path& p) {
  for (std::size_t i = 0; i < context.new_files.size(); ++i)
    if (same_file(context.new_files[i].first, p)) return i;
  return std::nullopt;
}

bool name_taken(const std::vector<SheetRecord>& records, std::string_view name,
                std::optional<std::string_view> except_uuid = std::nullopt) {
  const std::string lower = ascii_lower(name);
  return std::any_of(records.begin(), records.end(), [&](const SheetRecord& r) {
    return (!except_uuid || r.uuid != *except_uuid) && ascii_lower(r.name) == lower;
  });
}

void sort_changes(ReferenceChanges& changes) {
  std::sort(changes.begin(), changes.end());
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
}

// A sheet's child document for reading or editing, wherever this edit holds
// it: loaded in the tree, pending as a new file, or on disk.
struct ChildDocument {
  SchematicSheet sheet;
  std::optional<std::size_t> loaded;   // index into the tree's files
  std::optional<std::size_t> pending;  // index into the context's new files
};

Result<ChildDocument> open_child(const SheetContext& context, const fs::path& child) {
  ChildDocument out;
  if ((out.loaded = find_loaded_file(context.tree.files, child))) {
    out.sheet = context.tree.files[*out.loaded].sheet;
    return out;
  }
  if ((out.pending = pending_file(context, child))) {
    Result<SchematicSheet> parsed = parse_schematic(context.new_files[*out.pending].second);
    if (!parsed) return parsed.error();
    out.sheet = std::move(*parsed);
    return out;
  }
  Result<SchematicSheet> read = read_schematic(child);
  if (!read) return read.error();
  out.sheet = std::move(*read);
  return out;
}

// Puts an edited child document back where open_child found it.
void store_child(SheetContext& context, const fs::path& child, ChildDocument doc) {
  if (doc.pending) {
    context.new_files[*doc.pending].second = sexpr_to_text(doc.sheet.doc);
    return;
  }
  auto& files = context.tree.files;
  std::size_t index = doc.loaded.value_or(files.size());
  if (!doc.loaded) files.push_back({child, std::move(doc.sheet)});
  else files[index].sheet = std::move(doc.sheet);
  context.tree.changed.insert(index);
}

std::uint64_t next_page_base(const SheetContext& context) {
  return std::max(highest_page(context.tree.entries), context.last_page_handed_out);
}

UsedReferences references_in_use(const SheetContext& context) {
  UsedReferences used = hierarchy_references(context.tree);
  used.insert(context.handed_out_references.begin(), context.handed_out_references.end());
  return used;
}

// Gives the sheets nested in a child document an instance (and a page) under
// each of the child's new instance paths, and the symbols of their loaded
// files a reference for it. A copy first drops the instances it copied.
void add_nested_instances(SheetContext& context, SexprNode& child_root, const fs::path& child_path,
                          const std::vector<std::string>& new_paths, std::string_view project, bool drop_copied,
                          std::uint64_t& next_page, UsedReferences& used, ReferenceChanges& changes,
                          std::vector<std::string>* shared) {
  std::vector<std::size_t> nested;
  for (std::size_t i = 0; i < child_root.children.size(); ++i)
    if (sexpr_head_is(child_root.children[i], "sheet")) nested.push_back(i);
  if (nested.empty()) return;
  if (drop_copied)
    for (std::size_t i : nested) {
      auto& kids = child_root.children[i].children;
      kids.erase(std::remove_if(kids.begin() + 1, kids.end(),
                                [](const SexprNode& c) { return sexpr_head_is(c, "instances"); }),
                 kids.end());
    }
  for (const std::string& path : new_paths)
    for (std::size_t i : nested)
      (void)ensure_sheet_instance(child_root.children[i], project, path, std::to_string(++next_page));
  for (std::size_t i : nested) {
    const SheetRecord rec = read_sheet_node(child_root.children[i]);
    if (shared) shared->push_back(rec.name + " (" + rec.file + ") is shared with the original, not copied");
    const auto loaded = find_loaded_file(context.tree.files, resolve_sheet_file(child_path, rec.file));
    if (!loaded) continue;
    SexprNode& nested_root = context.tree.files[*loaded].sheet.doc.root;
    for (const std::string& path : new_paths) {
      ReferenceChanges c = add_instance_references(nested_root, path + "/" + rec.uuid, std::nullopt, project, used);
      changes.insert(changes.end(), c.begin(), c.end());
    }
    context.tree.changed.insert(*loaded);
  }
}

json references_json(const ReferenceChanges& changes) {
  json out = json::array();
  for (const auto& [from, to] : changes) out.push_back({{"from", from}, {"to", to}});
  return out;
}

json pages_json(const std::vector<SheetPage>& pages) {
  json out = json::array();
  for (const SheetPage& p : pages) out.push_back({{"path", p.path}, {"page", p.page}});
  return out;
}

SexprNode* find_property(SexprNode& node, std::string_view key) {
  for (SexprNode& c : node.children)
    if (sexpr_head_is(c, "property") && sexpr_arg(c, 0) == key) return &c;
  return nullptr;
}

}  // namespace

// ---- sheet pins ----

std::vector<ChildLabel> read_hierarchical_labels(const SexprNode& root) {
  std::vector<ChildLabel> out;
  for (const SexprNode& c : sexpr_children(root)) {
    if (!sexpr_head_is(c, "hierarchical_label")) continue;
    ChildLabel label;
    label.name = sexpr_arg(c, 0).value_or("");
    label.shape = sexpr_child_value(c, "shape").value_or("input");
    label.uuid = node_uuid(c).value_or("");
    if (std::none_of(out.begin(), out.end(), [&](const ChildLabel& l) { return l.name == label.name; }))
      out.push_back(std::move(label));
  }
  return out;
}

Result<std::vector<ChildLabel>> read_child_labels(const SheetContext& context, const SheetRecord& sheet) {
  const fs::path child = resolve_sheet_file(context.sheet, sheet.file);
  // A loaded child is read where it lies: copying its tree only to list labels
  // would cost a whole parse's memory per sheet.
  if (const std::optional<std::size_t> loaded = find_loaded_file(context.tree.files, child))
    return read_hierarchical_labels(context.tree.files[*loaded].sheet.doc.root);
  if (!pending_file(context, child) && !exists_regular(child))
    return core_error("file_not_found", "the sheet's file " + sheet.file + " does not exist");
  Result<ChildDocument> doc = open_child(context, child);
  if (!doc) return doc.error();
  return read_hierarchical_labels(doc->sheet.doc.root);
}

bool is_output_pin_shape(std::string_view shape) { return shape == "output" || shape == "tri_state"; }

SheetSide nearest_sheet_side(const SheetRecord& s, double x, double y) {
  const double d[4] = {std::fabs(x - s.x), std::fabs(x - (s.x + s.w)), std::fabs(y - s.y), std::fabs(y - (s.y + s.h))};
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (d[i] < d[best]) best = i;
  return static_cast<SheetSide>(best);
}

std::string_view sheet_side_name(SheetSide side) {
  switch (side) {
    case SheetSide::Left: return "left";
    case SheetSide::Right: return "right";
    case SheetSide::Top: return "top";
    case SheetSide::Bottom: return "bottom";
  }
  return "left";
}

std::pair<double, double> edge_point(SheetSide side, const SheetRecord& s, double d) {
  switch (side) {
    case SheetSide::Left: return {s.x, round4(s.y + d)};
    case SheetSide::Right: return {round4(s.x + s.w), round4(s.y + d)};
    case SheetSide::Top: return {round4(s.x + d), s.y};
    case SheetSide::Bottom: return {round4(s.x + d), round4(s.y + s.h)};
  }
  return {s.x, s.y};
}

bool pin_near(const std::vector<SheetPinRecord>& pins, double x, double y) {
  return std::any_of(pins.begin(), pins.end(),
                     [&](const SheetPinRecord& p) { return std::hypot(p.x - x, p.y - y) < kSheetGrid - 1e-6; });  // 1.27 mm apart is free, whatever the rounding
}

Result<std::pair<double, double>> place_sheet_pin(const SheetRecord& s, SheetSide side,
                                                  const std::optional<std::pair<double, double>>& requested) {
  const bool vertical_edge = side == SheetSide::Left || side == SheetSide::Right;
  const double length = vertical_edge ? s.h : s.w;
  const std::string side_name(sheet_side_name(side));
  if (requested) {
    const double along = vertical_edge ? requested->second - s.y : requested->first - s.x;
    const double offset = std::round(along / kPinPitch) * kPinPitch;
    if (offset <= 0 || offset >= length)
      return core_error("bad_arg", "the point is off the " + side_name + " edge (the edge runs " +
                                       format_decimal4(length) + " mm from the sheet corner)");
    const auto p = edge_point(side, s, offset);
    if (pin_near(s.pins, p.first, p.second))
      return core_error("bad_arg", "another pin already sits at " + point_text(p.first, p.second));
    return p;
  }
  for (int k = 1;; ++k) {
    const double offset = k * kPinPitch;
    if (!(offset < length - 0.01)) break;
    const auto p = edge_point(side, s, offset);
    if (!pin_near(s.pins, p.first, p.second)) return p;
  }
  return with_reason(core_error("bad_arg", "no free 2.54 mm slot left on the " + side_name + " edge"),
                     SchReason::NoFreeSheetPinSlot);
}

std::pair<SexprNode, std::string> sheet_pin_node(std::string_view name, std::string_view shape, double x, double y,
                                                 SheetSide side) {
  static constexpr std::string_view kAngle[] = {"180", "0", "90", "270"};
  static constexpr std::string_view kJustify[] = {"left", "right", "right", "left"};
  const auto i = static_cast<std::size_t>(side);
  std::string uuid = new_uuid();
  SexprNode node = sexpr_list(
      "pin", {sexpr_quoted(name), sexpr_atom(shape),
              sexpr_list("at", {sexpr_number(x), sexpr_number(y), sexpr_atom(kAngle[i])}),
              sexpr_list("effects", {default_font_node(), sexpr_list("justify", {sexpr_atom(kJustify[i])})}),
              sexpr_list("uuid", {sexpr_quoted(uuid)})});
  return {std::move(node), std::move(uuid)};
}

// ---- instances and references ----

std::vector<std::string> parent_instance_paths(const SheetContext& context) {
  std::vector<std::string> paths = sheets_using_file(context.tree.entries, context.sheet);
  if (!paths.empty()) return paths;
  return {"/" + sexpr_child_value(edited_root(context), "uuid").value_or("")};
}

std::uint64_t highest_page(const std::vector<SheetEntry>& entries) {
  std::uint64_t best = 0;
  bool any = false;
  for (const SheetEntry& e : entries) {
    if (!e.page) continue;
    if (const auto n = parse_u32_decimal(*e.page)) {
      best = std::max<std::uint64_t>(best, *n);
      any = true;
    }
  }
  return any ? best : 1;
}

UsedReferences hierarchy_references(const SheetTree& tree) {
  UsedReferences used;
  for (std::size_t e = 0; e < tree.entries.size(); ++e) {
    const SexprNode* root = sheet_document(tree, e);
    if (root == nullptr) continue;
    for (const SexprNode& c : sexpr_children(*root))
      if (is_placed_symbol(c)) used.insert(reference_for_path(c, tree.entries[e].path));
  }
  return used;
}

std::string reference_for_path(const SexprNode& symbol, const std::optional<std::string>& path) {
  if (path)
    if (const SexprNode* record = symbol_instance_record(symbol, *path))
      if (auto ref = sexpr_child_value(*record, "reference")) return *ref;
  return property_value(symbol, "Reference").value_or("");
}

std::set<std::string> designators_in_uses(const SexprNode& symbol, const std::vector<std::string>& uses) {
  std::set<std::string> out;
  if (uses.empty()) out.insert(reference_for_path(symbol, std::nullopt));
  for (const std::string& use : uses) out.insert(reference_for_path(symbol, use));
  return out;
}

ReferenceChanges add_instance_references(SexprNode& root, std::string_view new_path,
                                         const std::optional<std::string>& source_path, std::string_view project,
                                         UsedReferences& used) {
  ReferenceChanges changes;
  std::map<std::string, std::string> mapped;  // old -> new, shared by the units of one part
  for (SexprNode& symbol : root.children) {
    if (!is_placed_symbol(symbol)) continue;
    SexprNode* inst = sexpr_find_child(symbol, "instances");
    bool has_path = false;
    if (inst)
      for (const SexprNode& proj : sexpr_children(*inst))
        if (sexpr_head_is(proj, "project"))
          for (const SexprNode& p : sexpr_children(proj))
            has_path = has_path || (sexpr_head_is(p, "path") && sexpr_arg(p, 0) == new_path);
    if (has_path) continue;
    const std::string old = reference_for_path(symbol, source_path);
    std::string fresh;
    if ((!old.empty() && old.front() == '#') || (!old.empty() && old.back() == '?')) {
      fresh = old;
    } else if (auto it = mapped.find(old); it != mapped.end()) {
      fresh = it->second;
    } else if (!used.count(old)) {
      // A reference handed out earlier in this call counts as used like any
      // other, so two symbols never come out with the same one.
      fresh = old;
      used.insert(old);
    } else {
      const std::size_t cut = old.find_first_of("0123456789?");
      const std::string prefix = old.substr(0, cut);
      for (std::uint64_t n = 1;; ++n)
        if (!used.count(prefix + std::to_string(n))) {
          fresh = prefix + std::to_string(n);
          break;
        }
      used.insert(fresh);
    }
    mapped[old] = fresh;
    if (old != fresh) changes.emplace_back(old, fresh);
    const std::string unit = sexpr_child_value(symbol, "unit").value_or("1");
    SexprNode entry = sexpr_list("path", {sexpr_quoted(new_path), sexpr_list("reference", {sexpr_quoted(fresh)}),
                                          sexpr_list("unit", {sexpr_atom(unit)})});
    if (inst == nullptr) {
      SexprNode node = sexpr_list("instances", {sexpr_list("project", {sexpr_quoted(project), std::move(entry)})});
      sexpr_indent(node, 2);
      symbol.children.push_back(std::move(node));
      if (symbol.closing.empty()) symbol.closing = line_indent(1);
    } else if (SexprNode* proj = sexpr_find_child(*inst, "project")) {
      sexpr_indent(entry, 4);
      proj->children.push_back(std::move(entry));
      if (proj->closing.empty()) proj->closing = line_indent(3);
    } else {
      SexprNode node = sexpr_list("project", {sexpr_quoted(project), std::move(entry)});
      sexpr_indent(node, 3);
      inst->children.push_back(std::move(node));
      if (inst->closing.empty()) inst->closing = line_indent(2);
    }
    if (source_path)
      if (SexprNode* prop = find_property(symbol, "Reference"); prop && sexpr_arg(*prop, 1) != fresh)
        sexpr_set_child(*prop, 1, sexpr_quoted(fresh));
  }
  sort_changes(changes);
  return changes;
}

// ---- adding, moving, renaming ----

SexprNode sheet_field_node(std::string_view key, std::string_view value, double x, double y,
                           std::string_view justify1, std::string_view justify2) {
  return sexpr_list("property",
                    {sexpr_quoted(key), sexpr_quoted(value),
                     sexpr_list("at", {sexpr_number(x), sexpr_number(y), sexpr_atom("0")}),
                     sexpr_list("effects", {default_font_node(),
                                            sexpr_list("justify", {sexpr_atom(justify1), sexpr_atom(justify2)})})});
}

std::pair<SexprNode, std::string> sheet_node(std::string_view name, std::string_view file, double x, double y,
                                             double w, double h, std::string_view project,
                                             const std::vector<std::pair<std::string, std::string>>& instances) {
  std::string uuid = new_uuid();
  auto flag = [](std::string_view key, std::string_view value) { return sexpr_list(key, {sexpr_atom(value)}); };
  std::vector<SexprNode> paths;
  paths.push_back(sexpr_quoted(project));
  for (const auto& [path, page] : instances)
    paths.push_back(sexpr_list("path", {sexpr_quoted(path), sexpr_list("page", {sexpr_quoted(page)})}));
  SexprNode node = sexpr_list(
      "sheet",
      {sexpr_list("at", {sexpr_number(x), sexpr_number(y)}), sexpr_list("size", {sexpr_number(w), sexpr_number(h)}),
       flag("exclude_from_sim", "no"), flag("in_bom", "yes"), flag("on_board", "yes"), flag("dnp", "no"),
       flag("fields_autoplaced", "yes"),
       sexpr_list("stroke", {sexpr_list("width", {sexpr_atom("0.1524")}), flag("type", "solid")}),
       sexpr_list("fill", {sexpr_list("color", {sexpr_atom("0"), sexpr_atom("0"), sexpr_atom("0"),
                                                sexpr_atom("0.0000")})}),
       sexpr_list("uuid", {sexpr_quoted(uuid)}),
       sheet_field_node("Sheetname", name, x, round4(y - 0.7116), "left", "bottom"),
       sheet_field_node("Sheetfile", file, x, round4(y + h + 0.5846), "left", "top"),
       sexpr_list("instances", {sexpr_list("project", std::move(paths))})});
  return {std::move(node), std::move(uuid)};
}

std::optional<std::string> set_sheet_property(SexprNode& sheet, std::string_view key, std::string_view value) {
  if (key != "Sheetname" && key != "Sheetfile") return std::nullopt;
  SexprNode* prop = find_property(sheet, key);
  if (prop == nullptr) return std::nullopt;
  std::optional<std::string> old = sexpr_arg(*prop, 1);
  if (prop->children.size() > 2) {
    sexpr_set_child(*prop, 1, sexpr_quoted(value));
  } else {
    SexprNode v = sexpr_quoted(value);
    v.leading = " ";
    prop->children.push_back(std::move(v));
  }
  return old;
}

namespace {

std::pair<double, double> default_sheet_position(const SheetContext& context, double w) {
  const std::vector<SheetRecord> sheets = collect_sheet_records(context);
  if (sheets.empty()) return {25.4, 25.4};
  double right = 0, bottom = 0, top = sheets.front().y;
  for (const SheetRecord& s : sheets) {
    right = std::max(right, s.x + s.w);
    bottom = std::max(bottom, s.y + s.h);
    top = std::min(top, s.y);
  }
  const double page_width = paper_size_mm(read_paper(edited_root(context))).first;
  const double candidate = snap_to_sheet_grid(12.7 + right);
  if (page_width - 10 > candidate + w) return {candidate, snap_to_sheet_grid(top)};
  return {25.4, snap_to_sheet_grid(12.7 + bottom)};
}

std::vector<std::pair<std::string, std::string>> hand_out_pages(SheetContext& context,
                                                                const std::vector<std::string>& parents) {
  std::uint64_t page = next_page_base(context);
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& p : parents) out.emplace_back(p, std::to_string(++page));
  context.last_page_handed_out = page;
  return out;
}

std::vector<SheetPage> new_pages(const std::vector<std::pair<std::string, std::string>>& instances,
                                 const std::string& uuid) {
  std::vector<SheetPage> out;
  for (const auto& [parent, page] : instances) out.push_back({parent + "/" + uuid, page});
  return out;
}

void remember_handed_out(SheetContext& context, const UsedReferences& used) {
  context.handed_out_references.insert(used.begin(), used.end());
}

bool child_known(const SheetContext& context, const fs::path& child) {
  return find_loaded_file(context.tree.files, child) || pending_file(context, child) || exists_regular(child);
}

// Gives an existing child file (and the sheets nested in it) the new
// instance paths with free references. Answers its hierarchical labels.
Result<std::vector<ChildLabel>> link_existing_child(SheetContext& context, const fs::path& child,
                                                    const std::vector<std::string>& new_paths,
                                                    const std::string& project, ReferenceChanges& renamed) {
  Result<ChildDocument> doc = open_child(context, child);
  if (!doc) return doc.error();
  SexprNode& child_root = doc->sheet.doc.root;
  std::vector<ChildLabel> labels = read_hierarchical_labels(child_root);
  UsedReferences used = references_in_use(context);
  for (const std::string& path : new_paths) {
    ReferenceChanges c = add_instance_references(child_root, path, std::nullopt, project, used);
    renamed.insert(renamed.end(), c.begin(), c.end());
  }
  std::uint64_t page = context.last_page_handed_out;
  add_nested_instances(context, child_root, child, new_paths, project, false, page, used, renamed, nullptr);
  context.last_page_handed_out = page;
  remember_handed_out(context, used);
  const bool has_symbols = std::any_of(child_root.children.begin(), child_root.children.end(),
                                       [](const SexprNode& c) { return is_placed_symbol(c); });
  const bool has_sheets = std::any_of(child_root.children.begin(), child_root.children.end(),
                                      [](const SexprNode& c) { return sexpr_head_is(c, "sheet"); });
  if (!renamed.empty() || has_symbols || has_sheets) store_child(context, child, std::move(*doc));
  return labels;
}

// A missing child is made blank with the page's paper, in the page's format
// when that is older than the current one.
void queue_blank_child(SheetContext& context, const fs::path& child, const std::string& name) {
  TitleBlockEdit title;
  title.title = name;
  const SexprNode& parent_root = edited_root(context);
  context.new_files.emplace_back(child,
                                 new_sheet_text(read_paper(parent_root), title, sheet_file_format_for(parent_root)).first);
}

}  // namespace

Result<AddedSheet> add_sheet(SheetContext& context, const AddSheetRequest& request) {
  const std::string name = trim_ws(request.name);
  if (name.empty()) return core_error("bad_arg", "a sheet needs a name");
  if (name_taken(collect_sheet_records(context), name))
    return core_error("bad_arg",
                      "this sheet already has a sheet named " + name + "; sheet names must be unique on a page");
  std::string file = trim_ws(request.file);
  std::replace(file.begin(), file.end(), '\\', '/');
  if (!ascii_lower(file).ends_with(".kicad_sch"))
    return core_error("bad_arg", "file " + file + " must end in .kicad_sch");
  const fs::path child = resolve_sheet_file(context.sheet, file);
  for (const fs::path& up : instance_paths_of_file(context))
    if (same_file(up, child))
      return core_error("bad_arg", file + " is this sheet or one of its parents: a sheet cannot contain itself");

  AddedSheet out;
  out.name = name;
  out.file = file;
  out.child_path = child;
  std::tie(out.w, out.h) = request.size.value_or(std::pair{kDefaultSheetW, kDefaultSheetH});
  if (request.at) {
    out.x = snap_to_sheet_grid(request.at->first);
    out.y = snap_to_sheet_grid(request.at->second);
  } else {
    std::tie(out.x, out.y) = default_sheet_position(context, out.w);
  }
  const std::string project = hierarchy_project_name(context);
  const std::vector<std::string> parents = parent_instance_paths(context);
  const auto instances = hand_out_pages(context, parents);
  auto [node, uuid] = sheet_node(name, file, out.x, out.y, out.w, out.h, project, instances);
  out.uuid = uuid;
  out.pages = new_pages(instances, uuid);
  std::vector<std::string> new_paths;
  for (const SheetPage& p : out.pages) new_paths.push_back(p.path);

  std::vector<ChildLabel> labels;
  if (child_known(context, child)) {
    Result<std::vector<ChildLabel>> linked = link_existing_child(context, child, new_paths, project, out.renamed);
    if (!linked) return linked.error();
    labels = std::move(*linked);
  } else {
    queue_blank_child(context, child, name);
    out.child_created = true;
  }
  out.hierarchical_labels_in_child = labels.size();

  if (request.import_pins)
    for (const ChildLabel& label : labels) {
      const SheetSide side = is_output_pin_shape(label.shape) ? SheetSide::Right : SheetSide::Left;
      Result<std::pair<double, double>> at = place_sheet_pin(read_sheet_node(node), side, std::nullopt);
      if (!at) return at.error();
      auto [pin, pin_uuid] = sheet_pin_node(label.name, label.shape, at->first, at->second, side);
      insert_before_instances(node, std::move(pin));
      out.pins_added.push_back({label.name, label.shape, pin_uuid, side, at->first, at->second});
    }
  insert_schematic_item(edited_root_mut(context), std::move(node));
  sort_changes(out.renamed);
  return out;
}

json added_sheet_json(const AddedSheet& a) {
  json pins = json::array();
  for (const AddedPin& p : a.pins_added)
    pins.push_back({{"name", p.name},
                    {"shape", p.shape},
                    {"side", std::string(sheet_side_name(p.side))},
                    {"at", json_point(p.x, p.y)},
                    {"uuid", p.uuid}});
  return {{"uuid", a.uuid},
          {"name", a.name},
          {"file", a.file},
          {"childPath", to_forward_slashes(a.child_path)},
          {"childCreated", a.child_created},
          {"at", json_point(a.x, a.y)},
          {"size", json_point(a.w, a.h)},
          {"pages", pages_json(a.pages)},
          {"pinsAdded", pins},
          {"hierarchicalLabelsInChild", a.hierarchical_labels_in_child},
          {"renamed", references_json(a.renamed)}};
}

Result<SheetRecord> move_sheet(SheetContext& context, std::string_view key, double x, double y) {
  Result<std::size_t> index = find_sheet(context, key);
  if (!index) return index.error();
  SheetRecord before = sheet_record_at(context, *index);
  translate_sheet(edited_root_mut(context).children[*index], x - before.x, y - before.y);
  return before;
}

Result<std::string> rename_sheet(SheetContext& context, std::string_view key, std::string_view name) {
  Result<std::size_t> index = find_sheet(context, key);
  if (!index) return index.error();
  const std::string fresh = trim_ws(name);
  if (fresh.empty()) return core_error("bad_arg", "a sheet needs a name");
  const SheetRecord rec = sheet_record_at(context, *index);
  if (name_taken(collect_sheet_records(context), fresh, rec.uuid))
    return core_error("bad_arg",
                      "this sheet already has a sheet named " + fresh + "; sheet names must be unique on a page");
  SexprNode& node = edited_root_mut(context).children[*index];
  SexprNode* prop = sheet_field_property(node, SheetField::Name);
  if (prop == nullptr || prop->children.size() < 3)
    return core_error("bad_arg", "the sheet has no name field to rename");
  sexpr_set_child(*prop, 1, sexpr_quoted(fresh));
  return rec.name;
}

// ---- editing and deleting ----

namespace {

constexpr double kEdgeTolerance = 0.001;

// The sheet's name field, in either spelling KiCad has written.
SexprNode* sheet_name_property(SexprNode& sheet) { return sheet_field_property(sheet, SheetField::Name); }
SexprNode* sheet_file_property(SexprNode& sheet) { return sheet_field_property(sheet, SheetField::File); }

void set_property_text(SexprNode& prop, std::string_view value) {
  if (prop.children.size() > 2) {
    sexpr_set_child(prop, 1, sexpr_quoted(value));
    return;
  }
  SexprNode v = sexpr_quoted(value);
  v.leading = " ";
  prop.children.push_back(std::move(v));
}

// The new size's effect on the sheet's pins: refused when a pin would be left
// outside; else pins on the right edge follow it, then pins on the bottom.
Status resize_sheet(SexprNode& node, const SheetRecord& old, double w, double h) {
  const double right = old.x + old.w, bottom = old.y + old.h;
  // A pin on a side edge must stay above the new bottom corner (and one on
  // the top or bottom edge left of the new right corner): a pin in a corner
  // is on no edge.
  for (const SheetPinRecord& pin : old.pins) {
    const bool on_right = std::fabs(pin.x - right) <= kEdgeTolerance;
    const bool on_bottom = std::fabs(pin.y - bottom) <= kEdgeTolerance;
    if (!on_bottom && pin.y >= old.y + h - kEdgeTolerance)
      return core_error("bad_arg", "pin " + pin.name + " at y " + format_decimal4(pin.y) +
                                       " would fall outside the new size; move or delete it first");
    if (!on_right && pin.x >= old.x + w - kEdgeTolerance)
      return core_error("bad_arg", "pin " + pin.name + " at x " + format_decimal4(pin.x) +
                                       " would fall outside the new size; move or delete it first");
  }
  if (SexprNode* size = sexpr_find_child(node, "size")) {
    sexpr_set_child(*size, 0, sexpr_number(w));
    sexpr_set_child(*size, 1, sexpr_number(h));
  }
  for (SexprNode& c : node.children) {
    if (!sexpr_head_is(c, "pin")) continue;
    SexprNode* at = sexpr_find_child(c, "at");
    if (at == nullptr) continue;
    const double x = sexpr_arg_f64(*at, 0).value_or(0), y = sexpr_arg_f64(*at, 1).value_or(0);
    if (std::fabs(x - right) <= kEdgeTolerance) shift_at(*at, w - old.w, 0);
    else if (std::fabs(y - bottom) <= kEdgeTolerance) shift_at(*at, 0, h - old.h);
  }
  if (SexprNode* file = sheet_file_property(node))
    if (SexprNode* at = sexpr_find_child(*file, "at")) shift_at(*at, 0, h - old.h);
  return ok_status();
}

}  // namespace

Result<EditedSheet> edit_sheet(SheetContext& context, const SheetEditRequest& request) {
  Result<std::size_t> index = find_sheet(context, request.key);
  if (!index) return index.error();
  const SheetRecord old = sheet_record_at(context, *index);
  EditedSheet out;
  std::vector<std::string>& changes = out.changes;

  // Checked before anything changes, so a refused edit leaves the page whole.
  std::optional<std::string> name;
  if (request.name && !trim_ws(*request.name).empty() && trim_ws(*request.name) != old.name) {
    name = trim_ws(*request.name);
    if (name_taken(collect_sheet_records(context), *name, old.uuid))
      return core_error("bad_arg", "another sheet on this page is already named " + *name);
  }
  std::optional<std::string> file;
  fs::path child;
  if (request.file && !trim_ws(*request.file).empty()) {
    file = trim_ws(*request.file);
    std::replace(file->begin(), file->end(), '\\', '/');
    if (!ascii_lower(*file).ends_with(".kicad_sch"))
      return core_error("bad_arg", "file " + *file + " must end in .kicad_sch");
    child = resolve_sheet_file(context.sheet, *file);
    for (const fs::path& up : instance_paths_of_file(context))
      if (same_file(up, child))
        return core_error("bad_arg", to_forward_slashes(child) +
                                         " is this sheet or one of its parents: a sheet cannot contain itself");
  }
  std::optional<std::pair<double, double>> size;
  if (request.size) {
    size = round_point4(request.size->first, request.size->second);
    auto fits = [](double v) { return v >= 2.54 && v <= 2000; };
    if (!fits(size->first) || !fits(size->second))
      return core_error("bad_arg", "sheet size " + format_decimal4(size->first) + " x " +
                                       format_decimal4(size->second) + " mm is out of range");
  }
  if (!name && !file && !size && !request.at)
    return core_error("bad_arg", "nothing to change: pass newName, file, size or at");

  if (name) {
    SexprNode* prop = sheet_name_property(edited_root_mut(context).children[*index]);
    if (prop == nullptr) return core_error("bad_arg", "the sheet has no name field to rename");
    set_property_text(*prop, *name);
    changes.push_back("name " + old.name + " -> " + *name);
  }
  if (file) {
    std::string suffix;
    if (!child_known(context, child)) {
      queue_blank_child(context, child, name.value_or(old.name));
      out.child_created = true;
      suffix = " (created blank)";
    } else if (!same_file(child, resolve_sheet_file(context.sheet, old.file))) {
      std::vector<std::string> paths;
      for (const std::string& parent : parent_instance_paths(context)) paths.push_back(parent + "/" + old.uuid);
      ReferenceChanges renamed;
      Result<std::vector<ChildLabel>> linked =
          link_existing_child(context, child, paths, hierarchy_project_name(context), renamed);
      if (!linked) return linked.error();
    }
    SexprNode* prop = sheet_file_property(edited_root_mut(context).children[*index]);
    if (prop == nullptr) return core_error("bad_arg", "the sheet has no file field to change");
    set_property_text(*prop, *file);
    changes.push_back("file " + old.file + " -> " + *file + suffix);
  }
  if (size) {
    SexprNode& node = edited_root_mut(context).children[*index];
    if (Status resized = resize_sheet(node, old, size->first, size->second); !resized) return resized.error();
    changes.push_back("size " + format_decimal4(old.w) + "x" + format_decimal4(old.h) + " -> " +
                      format_decimal4(size->first) + "x" + format_decimal4(size->second));
  }
  if (request.at) {
    translate_sheet(edited_root_mut(context).children[*index], request.at->first - old.x, request.at->second - old.y);
    const SheetRecord now = sheet_record_at(context, *index);
    changes.push_back("at " + point_text(old.x, old.y) + " -> " + point_text(now.x, now.y));
  }
  const SheetRecord now = sheet_record_at(context, *index);
  out.uuid = now.uuid;
  out.name = now.name;
  out.file = now.file;
  std::tie(out.x, out.y, out.w, out.h) = std::tuple{now.x, now.y, now.w, now.h};
  return out;
}

json edited_sheet_json(const EditedSheet& e) {
  return {{"uuid", e.uuid},         {"name", e.name},       {"file", e.file},
          {"at", json_point(e.x, e.y)}, {"size", json_point(e.w, e.h)}, {"changes", e.changes},
          {"childCreated", e.child_created}};
}

Result<DeletedSheet> delete_sheet(SheetContext& context, std::string_view key) {
  Result<std::size_t> index = find_sheet(context, key);
  if (!index) return index.error();
  const SheetRecord rec = sheet_record_at(context, *index);
  DeletedSheet out;
  out.uuid = rec.uuid;
  out.name = rec.name;
  out.file = rec.file;
  out.child_path = resolve_sheet_file(context.sheet, rec.file);
  out.pins_removed = rec.pins.size();
  for (const SheetEntry& e : context.tree.entries)
    if (e.parent && e.uuid != rec.uuid && same_file(e.file, out.child_path)) ++out.used_elsewhere;
  auto& kids = edited_root_mut(context).children;
  kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(*index));
  return out;
}

// ---- page numbers ----

namespace {

// Sets the root's own page in (sheet_instances (path "/" (page ...))),
// making what is missing.
void set_root_page(SexprNode& root, const std::string& page) {
  SexprNode* instances = sexpr_find_child(root, "sheet_instances");
  if (instances == nullptr) {
    SexprNode fresh = sexpr_list("sheet_instances", {});
    sexpr_indent(fresh, 1);
    auto& kids = root.children;
    std::size_t at = kids.size();
    for (std::size_t i = 1; i < kids.size(); ++i)
      if (sexpr_head_is(kids[i], "embedded_fonts")) {
        at = i;
        break;
      }
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), std::move(fresh));
    instances = &kids[at];
  }
  for (SexprNode& p : instances->children) {
    if (!sexpr_head_is(p, "path") || sexpr_arg(p, 0) != "/") continue;
    if (SexprNode* pg = sexpr_find_child(p, "page")) {
      if (pg->children.size() > 1) {
        sexpr_set_child(*pg, 0, sexpr_quoted(page));
      } else {
        SexprNode value = sexpr_quoted(page);
        value.leading = " ";
        pg->children.push_back(std::move(value));
      }
      return;
    }
    SexprNode fresh = sexpr_list("page", {sexpr_quoted(page)});
    sexpr_indent(fresh, 3);
    p.children.push_back(std::move(fresh));
    if (p.closing.empty()) p.closing = line_indent(2);
    return;
  }
  SexprNode path = sexpr_list("path", {sexpr_quoted("/"), sexpr_list("page", {sexpr_quoted(page)})});
  sexpr_indent(path, 2);
  instances->children.push_back(std::move(path));
  if (instances->closing.empty()) instances->closing = line_indent(1);
}

}  // namespace

PageRenumbering renumber_pages(SheetContext& context) {
  SheetTree& tree = context.tree;
  const std::string project = hierarchy_project_name(context);
  std::vector<std::size_t> order;
  collect_subtree(tree, 0, order);
  PageRenumbering out;
  for (std::size_t n = 0; n < order.size(); ++n) {
    SheetEntry& entry = tree.entries[order[n]];
    const std::string page = std::to_string(n + 1);
    if (entry.page == page) continue;
    if (!entry.parent) {
      set_root_page(tree.files[0].sheet.doc.root, page);
      tree.changed.insert(0);
    } else {
      const SheetEntry& parent = tree.entries[*entry.parent];
      SexprNode& parent_root = tree.files[*parent.file_index].sheet.doc.root;
      SexprNode* symbol = nullptr;
      for (SexprNode& c : parent_root.children)
        if (sexpr_head_is(c, "sheet") && node_uuid(c) == entry.uuid) symbol = &c;
      if (symbol == nullptr) {
        out.problems.emplace_back(order[n], "its sheet symbol " + entry.uuid.value_or("") + " is not in " +
                                                to_forward_slashes(parent.file) + "; it keeps its page");
        continue;
      }
      (void)ensure_sheet_instance(*symbol, project, parent.path, page);
      tree.changed.insert(*parent.file_index);
    }
    out.renumbered.push_back({order[n], entry.page, page});
    entry.page = page;
  }
  return out;
}

// ---- duplicating ----

void refresh_uuids(SexprNode& node, UuidMap& map) {
  if (!node.is_list()) return;
  if (sexpr_head_is(node, "uuid") && node.children.size() > 1) {
    const std::string old = sexpr_arg(node, 0).value_or("");
    auto [it, fresh] = map.emplace(old, std::string());
    if (fresh) it->second = new_uuid();
    sexpr_set_child(node, 0, sexpr_quoted(it->second));
    return;
  }
  for (SexprNode& c : node.children) refresh_uuids(c, map);
}

namespace {

// "<stem>_copy.kicad_sch", "<stem>_copy2.kicad_sch", ... beside the source
// child, written relative to the edited file's folder.
std::string copy_file_name(const SheetContext& context, const fs::path& source_child) {
  const fs::path folder = source_child.has_parent_path() ? source_child.parent_path() : fs::path(".");
  const std::string stem = source_child.has_stem() ? file_stem_string(source_child) : std::string("sheet");
  fs::path chosen;
  for (int n = 1;; ++n) {
    const std::string name = stem + "_copy" + (n == 1 ? std::string() : std::to_string(n)) + ".kicad_sch";
    chosen = folder / name;
    if (!exists_any(chosen) && !pending_file(context, chosen)) break;
  }
  const fs::path edited_folder = context.sheet.has_parent_path() ? context.sheet.parent_path() : fs::path(".");
  std::error_code ec;
  const fs::path a = fs::absolute(folder, ec).lexically_normal();
  const fs::path b = fs::absolute(edited_folder, ec).lexically_normal();
  const fs::path rel = a.lexically_relative(b);
  const std::string name = file_name_string(chosen);
  if (rel.empty() || rel == ".") return name;
  if (*rel.begin() != "..") return rel.generic_string() + "/" + name;
  return to_forward_slashes(fs::absolute(chosen, ec).lexically_normal());
}

}  // namespace

namespace {

// A copy of a child in another folder keeps naming the same nested files:
// their relative names are rewritten from the copy's folder.
void repoint_nested_sheets(SexprNode& copy, const fs::path& source_child, const fs::path& new_child) {
  std::error_code ec;
  const fs::path from = fs::weakly_canonical(fs::absolute(new_child.parent_path(), ec), ec);
  if (ec || from == fs::weakly_canonical(fs::absolute(source_child.parent_path(), ec), ec)) return;
  for (SexprNode& node : copy.children) {
    if (!sexpr_head_is(node, "sheet")) continue;
    const SheetRecord rec = read_sheet_node(node);
    if (rec.file.empty() || fs::path(rec.file).is_absolute()) continue;
    const fs::path target = fs::weakly_canonical(fs::absolute(resolve_sheet_file(source_child, rec.file), ec), ec);
    if (ec) continue;
    const std::string relative = target.lexically_relative(from).generic_string();
    if (SexprNode* prop = sheet_file_property(node); prop && !relative.empty()) set_property_text(*prop, relative);
  }
}

}  // namespace

Result<DuplicatedSheet> duplicate_sheet(SheetContext& context, const DuplicateSheetRequest& request) {
  Result<std::size_t> index = find_sheet(context, request.key);
  if (!index) return index.error();
  const SheetRecord source = sheet_record_at(context, *index);
  const fs::path source_child = resolve_sheet_file(context.sheet, source.file);
  if (!exists_regular(source_child) && !find_loaded_file(context.tree.files, source_child) &&
      !pending_file(context, source_child))
    return core_error("file_not_found", "the sheet's file " + source.file + " does not exist; nothing to duplicate");
  const std::vector<SheetRecord> sheets = collect_sheet_records(context);
  std::string name = request.name ? trim_ws(*request.name) : std::string();
  if (name.empty())
    for (int n = 2; name.empty() || name_taken(sheets, name); ++n) name = source.name + std::to_string(n);
  if (name_taken(sheets, name)) return core_error("bad_arg", "this page already has a sheet named " + name);
  std::string file = request.file ? trim_ws(*request.file) : std::string();
  std::replace(file.begin(), file.end(), '\\', '/');
  if (file.empty()) file = copy_file_name(context, source_child);
  const fs::path child = resolve_sheet_file(context.sheet, file);
  if (exists_any(child) || pending_file(context, child))
    return core_error("bad_arg", file + " already exists; pass another file name");

  DuplicatedSheet out;
  out.name = name;
  out.file = file;
  out.child_path = child;
  out.from_uuid = source.uuid;
  out.from_name = source.name;
  out.from_file = source.file;
  const auto at = request.at.value_or(std::pair{source.x + source.w + 12.7, source.y});
  out.x = snap_to_sheet_grid(at.first);
  out.y = snap_to_sheet_grid(at.second);
  out.w = source.w;
  out.h = source.h;
  const std::string project = hierarchy_project_name(context);
  const std::vector<std::string> parents = parent_instance_paths(context);
  const auto instances = hand_out_pages(context, parents);
  auto [node, uuid] = sheet_node(name, file, out.x, out.y, out.w, out.h, project, instances);
  out.uuid = uuid;
  out.pages = new_pages(instances, uuid);
  for (const SheetPinRecord& pin : source.pins) {
    const SheetSide side = nearest_sheet_side(source, pin.x, pin.y);
    auto [pin_node, pin_uuid] = sheet_pin_node(pin.name, pin.shape, round4(pin.x - source.x + out.x),
                                               round4(pin.y - source.y + out.y), side);
    insert_before_instances(node, std::move(pin_node));
  }
  out.pins_copied = source.pins.size();

  Result<ChildDocument> doc = open_child(context, source_child);
  if (!doc) return doc.error();
  SexprNode& copy = doc->sheet.doc.root;
  UuidMap uuids;
  refresh_uuids(copy, uuids);
  UsedReferences used = references_in_use(context);
  for (SexprNode& c : copy.children)
    if (is_placed_symbol(c))
      c.children.erase(std::remove_if(c.children.begin() + 1, c.children.end(),
                                      [](const SexprNode& k) { return sexpr_head_is(k, "instances"); }),
                       c.children.end());
  const std::string source_path = parents.front() + "/" + source.uuid;
  std::vector<std::string> new_paths;
  for (const SheetPage& p : out.pages) {
    new_paths.push_back(p.path);
    ReferenceChanges c = add_instance_references(copy, p.path, source_path, project, used);
    out.renamed.insert(out.renamed.end(), c.begin(), c.end());
  }
  repoint_nested_sheets(copy, source_child, child);
  std::uint64_t page = context.last_page_handed_out;
  add_nested_instances(context, copy, child, new_paths, project, true, page, used, out.renamed,
                       &out.shared_nested_sheets);
  context.last_page_handed_out = page;
  remember_handed_out(context, used);
  context.new_files.emplace_back(child, sexpr_to_text(doc->sheet.doc));
  insert_schematic_item(edited_root_mut(context), std::move(node));
  sort_changes(out.renamed);
  return out;
}

json duplicated_sheet_json(const DuplicatedSheet& d) {
  return {{"uuid", d.uuid},
          {"name", d.name},
          {"file", d.file},
          {"childPath", to_forward_slashes(d.child_path)},
          {"from", {{"uuid", d.from_uuid}, {"name", d.from_name}, {"file", d.from_file}}},
          {"at", json_point(d.x, d.y)},
          {"size", json_point(d.w, d.h)},
          {"pages", pages_json(d.pages)},
          {"pinsCopied", d.pins_copied},
          {"renamed", references_json(d.renamed)},
          {"sharedNestedSheets", d.shared_nested_sheets}};
}

}  // namespace kcore
