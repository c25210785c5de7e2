#include "kicad-core/schematic/part_params.h"

#include <algorithm>

#include "kicad-core/schematic/sch_sheets.h"
#include "kicad-core/schematic/sheet_edits.h"
#include "kicad-core/schematic/symbols.h"

namespace kcore {

namespace fs = std::filesystem;

namespace {

// (name, value) of each (property "<name>" "<value>" ...) child, in order.
std::vector<std::pair<std::string, std::string>> symbol_property_pairs(const SexprNode& symbol) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const SexprNode& c : sexpr_children(symbol)) {
    if (!sexpr_head_is(c, "property")) continue;
    const auto name = sexpr_arg(c, 0), value = sexpr_arg(c, 1);
    if (name && value) out.emplace_back(*name, *value);
  }
  return out;
}

bool is_part_designator(const std::string& designator) { return !designator.empty() && designator[0] != '#'; }

// The instance paths under which the tree uses a file.
std::vector<std::string> uses_of_file(const SheetTree& tree, std::size_t file_index) {
  std::vector<std::string> out;
  for (const SheetEntry& e : tree.entries)
    if (e.file_index == file_index) out.push_back(e.path);
  return out;
}

}  // namespace

Result<SheetTree> load_single_sheet(const fs::path& sheet) {
  Result<SchematicSheet> doc = read_schematic(sheet);
  if (!doc) return doc.error();
  SheetTree tree;
  tree.root = sheet;
  SheetEntry entry;
  entry.file_index = 0;
  entry.path = "/" + sexpr_child_value(doc->doc.root, "uuid").value_or("");
  entry.sheet_path = "/";
  entry.file = sheet;
  entry.name = file_stem_string(sheet);
  tree.files.push_back({sheet, std::move(*doc)});
  tree.entries.push_back(std::move(entry));
  return tree;
}

PartTable part_table(const SheetTree& tree) {
  PartTable table;
  for (const SheetEntry& entry : tree.entries) {
    if (!entry.file_index) continue;
    const LoadedSheetFile& file = tree.files[*entry.file_index];
    for (const SexprNode& symbol : sexpr_children(file.sheet.doc.root)) {
      if (!is_placed_symbol(symbol)) continue;
      const std::vector<std::pair<std::string, std::string>> props = symbol_property_pairs(symbol);
      if (std::none_of(props.begin(), props.end(), [](const auto& p) { return p.first == "Reference"; })) continue;
      const std::string designator = reference_for_path(symbol, entry.path);
      if (!is_part_designator(designator)) continue;
      auto [it, fresh] = table.try_emplace(designator);
      if (fresh) it->second.sheet = to_forward_slashes(file.path);
      it->second.params.emplace("Reference", designator);
      for (const auto& [name, value] : props) it->second.params.emplace(name, value);
    }
  }
  return table;
}

ParameterWrite set_part_parameters(SheetTree& tree, const std::vector<std::string>& designators,
                                   const std::vector<std::pair<std::string, std::string>>& params) {
  ParameterWrite out;
  std::set<std::string> found;
  for (std::size_t f = 0; f < tree.files.size(); ++f) {
    std::vector<std::string> uses = uses_of_file(tree, f);
    SexprNode& root = tree.files[f].sheet.doc.root;
    const std::string before = sexpr_to_text(tree.files[f].sheet.doc);
    for (const std::string& designator : designators) {
      // The units placing the designator in some use of this file, and the
      // designators the same units carry in the other uses.
      std::vector<std::size_t> units;
      std::set<std::string> others;
      for (std::size_t i = 0; i < root.children.size(); ++i) {
        const SexprNode& symbol = root.children[i];
        if (!is_placed_symbol(symbol)) continue;
        const std::set<std::string> carried = designators_in_uses(symbol, uses);
        if (!carried.count(designator)) continue;
        units.push_back(i);
        for (const std::string& d : carried)
          if (d != designator) others.insert(d);
      }
      if (units.empty()) continue;
      found.insert(designator);
      for (const auto& [name, value] : params) {
        ParameterChange change{designator, name, value, std::nullopt, units.size(),
                               to_forward_slashes(tree.files[f].path), {others.begin(), others.end()}};
        for (std::size_t k = 0; k < units.size(); ++k) {
          std::optional<std::string> previous = set_symbol_field(root.children[units[k]], name, value);
          if (k == 0) change.previous = std::move(previous);
        }
        out.changes.push_back(std::move(change));
      }
    }
    if (sexpr_to_text(tree.files[f].sheet.doc) != before) tree.changed.insert(f);
  }
  for (const std::string& designator : designators)
    if (!found.count(designator) &&
        std::find(out.not_found.begin(), out.not_found.end(), designator) == out.not_found.end())
      out.not_found.push_back(designator);
  out.found = found.size();
  return out;
}

}  // namespace kcore
