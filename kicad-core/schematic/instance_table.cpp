#include "kicad-core/schematic/instance_table.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace fs = std::filesystem;

namespace instance_table {

std::optional<long> file_version(const SexprNode& root) {
  const std::optional<std::string> v = sexpr_child_value(root, "version");
  if (!v) return std::nullopt;
  const std::optional<double> n = parse_number_text(*v);
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

std::map<std::string, InstanceTableRow> read_rows(const SexprNode& table) {
  std::map<std::string, InstanceTableRow> out;
  for (const SexprNode& p : sexpr_children(table)) {
    if (!sexpr_head_is(p, "path")) continue;
    const std::optional<std::string> path = sexpr_arg(p, 0);
    if (!path) continue;
    InstanceTableRow row;
    row.reference = sexpr_child_value(p, "reference").value_or("");
    row.unit = sexpr_child_value(p, "unit").value_or("1");
    if (sexpr_find_child(p, "value")) row.value = sexpr_child_value(p, "value").value_or("");
    if (sexpr_find_child(p, "footprint")) row.footprint = sexpr_child_value(p, "footprint").value_or("");
    out.emplace(*path, std::move(row));
  }
  return out;
}

SexprNode keyword_with(std::string_view head, SexprNode arg) {
  std::vector<SexprNode> kids;
  kids.push_back(std::move(arg));
  return sexpr_list(head, std::move(kids));
}

// (path "<p>" (reference "<r>") (unit <u>)): the newer form of one row.
SexprNode record_node(const std::string& path, const InstanceTableRow& row) {
  std::vector<SexprNode> kids;
  kids.push_back(sexpr_quoted(path));
  kids.push_back(keyword_with("reference", sexpr_quoted(row.reference)));
  kids.push_back(keyword_with("unit", sexpr_atom(row.unit)));
  return sexpr_list("path", std::move(kids));
}

// One record read out of a symbol's (instances ...).
struct Record {
  std::string reference, page;
  std::optional<std::string> unit;
  bool variants = false;
};

std::map<std::string, Record> take_records(SexprNode& symbol) {
  std::map<std::string, Record> out;
  auto& kids = symbol.children;
  for (std::size_t i = 1; i < kids.size();) {
    if (!sexpr_head_is(kids[i], "instances")) {
      ++i;
      continue;
    }
    for (const SexprNode& project : sexpr_children(kids[i])) {
      if (!sexpr_head_is(project, "project")) continue;
      for (const SexprNode& p : sexpr_children(project)) {
        if (!sexpr_head_is(p, "path")) continue;
        const std::optional<std::string> path = sexpr_arg(p, 0);
        if (!path || out.count(*path)) continue;
        Record r;
        r.reference = sexpr_child_value(p, "reference").value_or("");
        r.page = sexpr_child_value(p, "page").value_or("");
        r.unit = sexpr_child_value(p, "unit");
        r.variants = sexpr_find_child(p, "variant") != nullptr;
        out.emplace(*path, std::move(r));
      }
    }
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

std::map<std::string, std::string> read_pages(const SexprNode& table) {
  std::map<std::string, std::string> out;
  for (const SexprNode& p : sexpr_children(table))
    if (sexpr_head_is(p, "path"))
      if (const std::optional<std::string> path = sexpr_arg(p, 0))
        out.emplace(*path, sexpr_child_value(p, "page").value_or(""));
  return out;
}

// (instances (project "<name>" <records>)) laid out as a child of a symbol.
SexprNode instances_node(std::vector<SexprNode> records) {
  std::vector<SexprNode> project;
  project.push_back(sexpr_list("project", std::move(records)));
  SexprNode instances = sexpr_list("instances", std::move(project));
  sexpr_indent(instances, 2);
  return instances;
}

CoreError too_old(const SexprNode& root, std::string what) {
  CoreError e = core_error("sheet_format_too_old",
                           "this sheet is in KiCad 6's file format (version " +
                               sexpr_child_value(root, "version").value_or("unknown") + "), which cannot hold " +
                               std::move(what) + "; nothing was written");
  const std::optional<long> v = file_version(root);
  return with_detail(std::move(e), "fileVersion", v ? nlohmann::json(*v) : nlohmann::json(nullptr));
}

void set_arg(SexprNode& row, std::string_view head, const std::string& text, bool quoted) {
  SexprNode* child = sexpr_find_child(row, head);
  if (child == nullptr) return;
  if (sexpr_arg(*child, 0) == text) return;
  sexpr_set_child(*child, 0, quoted ? sexpr_quoted(text) : sexpr_atom(text));
}

}  // namespace instance_table

bool sheet_keeps_instance_table(const SexprNode& root) {
  const std::optional<long> v = instance_table::file_version(root);
  return v && *v < kSymbolInstancesInSymbolsVersion;
}

void lift_instance_table(SchematicSheet& sheet, const fs::path& path) {
  SexprNode& doc = sheet.doc.root;
  if (!sheet_keeps_instance_table(doc)) return;
  auto view = std::make_shared<InstanceTableView>();
  std::map<std::string, InstanceTableRow> table;
  std::map<std::string, std::string> page_table;
  if (const SexprNode* own = sexpr_find_child(doc, "symbol_instances")) {
    const std::optional<std::string> uuid = sexpr_child_value(doc, "uuid");
    if (!uuid) return;
    view->root = path;
    view->rootUuid = *uuid;
    view->prefixes = {""};
    view->project = sheet.projectName.value_or(file_stem_string(path));
    table = instance_table::read_rows(*own);
    if (const SexprNode* pages = sexpr_find_child(doc, "sheet_instances")) page_table = instance_table::read_pages(*pages);
  } else {
    const std::optional<fs::path> root = find_root_schematic(path);
    if (!root || same_file(*root, path)) return;
    Result<SchematicSheet> top = read_schematic_as_written(*root);
    if (!top) return;
    const SexprNode* rows = sexpr_find_child(top->doc.root, "symbol_instances");
    const std::optional<std::string> uuid = sexpr_child_value(top->doc.root, "uuid");
    if (rows == nullptr || !uuid) return;
    const std::optional<InstanceScope> uses = sheet_instance_paths(path, doc);
    if (!uses) return;
    const std::string head = "/" + *uuid;
    for (const std::string& p : uses->paths)
      if (p.rfind(head, 0) == 0) view->prefixes.push_back(p.substr(head.size()));
    if (view->prefixes.empty()) return;
    view->root = *root;
    view->rootUuid = *uuid;
    view->project = uses->project;
    table = instance_table::read_rows(*rows);
    if (const SexprNode* pages = sexpr_find_child(top->doc.root, "sheet_instances"))
      page_table = instance_table::read_pages(*pages);
  }
  for (SexprNode& node : doc.children) {
    if (!sexpr_head_is(node, "sheet") || sexpr_find_child(node, "instances")) continue;
    const std::optional<std::string> uuid = node_uuid(node);
    if (!uuid) continue;
    view->sheets.insert(*uuid);
    std::vector<SexprNode> records;
    records.push_back(sexpr_quoted(view->project));
    for (const std::string& prefix : view->prefixes) {
      auto page = page_table.find(prefix + "/" + *uuid);
      if (page == page_table.end()) continue;
      view->pages.insert(*page);
      std::vector<SexprNode> kids;
      kids.push_back(sexpr_quoted("/" + view->rootUuid + prefix));
      kids.push_back(instance_table::keyword_with("page", sexpr_quoted(page->second)));
      records.push_back(sexpr_list("path", std::move(kids)));
    }
    if (records.size() > 1) node.children.push_back(instance_table::instances_node(std::move(records)));
  }
  for (SexprNode& symbol : doc.children) {
    if (!is_placed_symbol(symbol)) continue;
    const std::optional<std::string> uuid = node_uuid(symbol);
    if (!uuid) continue;
    view->fields[*uuid] = {property_value(symbol, "Value").value_or(""),
                           property_value(symbol, "Footprint").value_or("")};
    // A symbol that already carries records is left as it is.
    if (sexpr_find_child(symbol, "instances")) continue;
    std::vector<SexprNode> records;
    records.push_back(sexpr_quoted(view->project));
    for (const std::string& prefix : view->prefixes) {
      auto row = table.find(prefix + "/" + *uuid);
      if (row == table.end()) continue;
      view->rows.insert(*row);
      records.push_back(instance_table::record_node("/" + view->rootUuid + prefix, row->second));
    }
    if (records.size() > 1) symbol.children.push_back(instance_table::instances_node(std::move(records)));
  }
  sheet.instanceTable = std::move(view);
}

Result<LoweredSheet> lower_instance_table(const SchematicSheet& sheet) {
  const SexprNode& original = sheet.doc.root;
  if (!sheet_keeps_instance_table(original)) return LoweredSheet{sexpr_to_text(sheet.doc), std::nullopt, {}};
  SexprDoc doc = sheet.doc;
  const InstanceTableView* view = sheet.instanceTable.get();
  LoweredSheet out;
  std::set<std::string> present;
  for (SexprNode& node : doc.root.children) {
    if (sexpr_head_is(node, "sheet")) {
      const std::map<std::string, instance_table::Record> pages = instance_table::take_records(node);
      if (pages.empty()) continue;
      const std::optional<std::string> uuid = node_uuid(node);
      // A new sheet symbol's file would need instance data of its own too.
      if (!view || !uuid || !view->sheets.count(*uuid))
        return instance_table::too_old(original, "a new sheet symbol (upgrade the project to add or copy sheets)");
      for (const std::string& prefix : view->prefixes) {
        auto record = pages.find("/" + view->rootUuid + prefix);
        if (record == pages.end()) continue;
        const std::string key = prefix + "/" + *uuid;
        auto was = view->pages.find(key);
        if (was == view->pages.end() || was->second != record->second.page) out.changes.pages[key] = record->second.page;
      }
      continue;
    }
    if (!is_placed_symbol(node)) continue;
    const std::map<std::string, instance_table::Record> records = instance_table::take_records(node);
    for (const auto& [path, r] : records)
      if (r.variants) return instance_table::too_old(original, "design variants");
    const std::optional<std::string> uuid = node_uuid(node);
    if (!view || !uuid) continue;
    present.insert(*uuid);
    const std::string value = property_value(node, "Value").value_or("");
    const std::string footprint = property_value(node, "Footprint").value_or("");
    auto was = view->fields.find(*uuid);
    const bool value_kept = was != view->fields.end() && was->second.first == value;
    const bool footprint_kept = was != view->fields.end() && was->second.second == footprint;
    for (const std::string& prefix : view->prefixes) {
      const std::string key = prefix + "/" + *uuid;
      auto record = records.find("/" + view->rootUuid + prefix);
      auto old = view->rows.find(key);
      // A part the table never named is read from its own fields: it stays
      // out of the table unless the edit gave it a record.
      if (old == view->rows.end() && was != view->fields.end() && record == records.end()) continue;
      InstanceTableRow row;
      if (old != view->rows.end()) row = old->second;
      else {
        // A new row says what KiCad 6 writes: every field, the unit placed.
        row.reference = property_value(node, "Reference").value_or("");
        row.unit = std::to_string(symbol_unit(node));
        row.value = value;
        row.footprint = footprint;
      }
      if (record != records.end()) {
        row.reference = record->second.reference;
        if (record->second.unit) row.unit = *record->second.unit;
      }
      // KiCad takes a row's value and footprint over the symbol's fields, so
      // a field the edit changed goes into the row too; one it left alone
      // keeps the row's text.
      if (row.value && !value_kept) row.value = value;
      if (row.footprint && !footprint_kept) row.footprint = footprint;
      if (old == view->rows.end() || !(old->second == row)) out.changes.set[key] = row;
    }
  }
  if (view) {
    for (const auto& [key, row] : view->rows) {
      const std::string uuid = key.substr(key.rfind('/') + 1);
      if (!present.count(uuid)) out.changes.removed.insert(key);
    }
    out.root = view->root;
  }
  out.text = sexpr_to_text(doc);
  return out;
}

namespace instance_table {

bool apply_pages(SexprNode& root, const std::map<std::string, std::string>& pages) {
  if (pages.empty()) return false;
  SexprNode* table = sexpr_find_child(root, "sheet_instances");
  if (table == nullptr) return false;
  bool changed = false;
  std::set<std::string> done;
  for (SexprNode& row : table->children) {
    const std::optional<std::string> path = sexpr_head_is(row, "path") ? sexpr_arg(row, 0) : std::nullopt;
    if (!path) continue;
    auto want = pages.find(*path);
    if (want == pages.end() || !done.insert(*path).second) continue;
    const std::string before = sexpr_compact_text(row);
    set_arg(row, "page", want->second, true);
    changed = changed || sexpr_compact_text(row) != before;
  }
  for (const auto& [path, page] : pages) {
    if (done.count(path)) continue;
    std::vector<SexprNode> kids;
    kids.push_back(sexpr_quoted(path));
    kids.push_back(keyword_with("page", sexpr_quoted(page)));
    SexprNode row = sexpr_list("path", std::move(kids));
    sexpr_indent(row, 2);
    table->children.push_back(std::move(row));
    changed = true;
  }
  return changed;
}

}  // namespace instance_table

bool apply_instance_table_changes(SexprNode& root, const InstanceTableChanges& changes) {
  if (changes.empty()) return false;
  bool changed = instance_table::apply_pages(root, changes.pages);
  SexprNode* table = sexpr_find_child(root, "symbol_instances");
  if (table == nullptr) return changed;
  bool rows_have_fields = false;
  std::set<std::string> done;
  auto& kids = table->children;
  for (std::size_t i = 1; i < kids.size();) {
    SexprNode& row = kids[i];
    const std::optional<std::string> path = sexpr_head_is(row, "path") ? sexpr_arg(row, 0) : std::nullopt;
    if (path && sexpr_find_child(row, "value")) rows_have_fields = true;
    if (path && changes.removed.count(*path) && !changes.set.count(*path)) {
      kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
      continue;
    }
    if (path) {
      auto want = changes.set.find(*path);
      if (want != changes.set.end() && done.insert(*path).second) {
        const std::string before = sexpr_compact_text(row);
        instance_table::set_arg(row, "reference", want->second.reference, true);
        instance_table::set_arg(row, "unit", want->second.unit, false);
        if (want->second.value) instance_table::set_arg(row, "value", *want->second.value, true);
        if (want->second.footprint) instance_table::set_arg(row, "footprint", *want->second.footprint, true);
        changed = changed || sexpr_compact_text(row) != before;
      }
    }
    ++i;
  }
  for (const auto& [path, want] : changes.set) {
    if (done.count(path)) continue;
    std::vector<SexprNode> fields;
    fields.push_back(sexpr_quoted(path));
    fields.push_back(instance_table::keyword_with("reference", sexpr_quoted(want.reference)));
    fields.push_back(instance_table::keyword_with("unit", sexpr_atom(want.unit)));
    if (rows_have_fields || kids.size() <= 1) {
      fields.push_back(instance_table::keyword_with("value", sexpr_quoted(want.value.value_or(""))));
      fields.push_back(instance_table::keyword_with("footprint", sexpr_quoted(want.footprint.value_or(""))));
    }
    SexprNode row = sexpr_list("path", std::move(fields));
    sexpr_indent(row, 2);
    // The table closes on its own line; the new row goes before that.
    kids.push_back(std::move(row));
    changed = true;
  }
  return changed;
}

std::optional<CoreError> instance_form_refusal(const SexprNode& root) {
  if (!sheet_keeps_instance_table(root)) return std::nullopt;
  for (const SexprNode& node : sexpr_children(root))
    if ((is_placed_symbol(node) || sexpr_head_is(node, "sheet")) && sexpr_find_child(node, "instances"))
      return instance_table::too_old(root, "instance blocks inside symbols or sheets");
  return std::nullopt;
}

}  // namespace kcore
