#include "kicad-core/schematic/symbol_fields.h"

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {

namespace {

std::string_view symfield_head(const SpanNode& node) {
  const SpanList kids = node.children();
  return kids.empty() ? std::string_view() : kids.front().text().value_or(std::string_view());
}

Result<const SpanNode*> symfield_find(const SpanDoc& doc, std::string_view name) {
  for (const SpanNode& child : doc.root().children()) {
    if (!child.is_list() || symfield_head(child) != "symbol") continue;
    const SpanList kids = child.children();
    if (kids.size() > 1 && kids[1].text() == std::optional<std::string_view>(name)) return &child;
  }
  return core_error("symbol_not_found", "no symbol " + std::string(name) + " in the library");
}

}  // namespace

Result<std::map<std::string, std::string>> library_symbol_fields(std::string_view library_text, std::string_view name) {
  Result<SpanDoc> doc = parse_span_tree(library_text);
  if (!doc) return core_error("library_unparsable", "the library does not parse: " + doc.error().message);
  Result<const SpanNode*> symbol = symfield_find(*doc, name);
  if (!symbol) return symbol.error();
  std::map<std::string, std::string> fields;
  for (const SpanNode& child : (*symbol)->children()) {
    if (!child.is_list() || symfield_head(child) != "property" || child.children().size() < 3) continue;
    const auto key = child.children()[1].text();
    const auto value = child.children()[2].text();
    if (key && value) fields.emplace(std::string(*key), std::string(*value));
  }
  return fields;
}

Result<std::string> set_library_symbol_fields(std::string_view library_text, std::string_view name,
                                              const std::vector<std::pair<std::string, std::string>>& fields) {
  Result<SpanDoc> doc = parse_span_tree(library_text);
  if (!doc) return core_error("library_unparsable", "the library does not parse: " + doc.error().message);
  Result<const SpanNode*> symbol = symfield_find(*doc, name);
  if (!symbol) return symbol.error();
  std::map<std::string, const SpanNode*> existing;
  const SpanNode* last_property = nullptr;
  for (const SpanNode& child : (*symbol)->children()) {
    if (!child.is_list() || symfield_head(child) != "property" || child.children().size() < 3) continue;
    last_property = &child;
    if (const auto key = child.children()[1].text()) existing.emplace(std::string(*key), &child);
  }
  // New fields go after the last field, else after the symbol's name.
  const std::size_t insert_at = last_property ? last_property->end : (*symbol)->children()[1].end;
  std::string indent = "\n\t\t";
  if (last_property) {
    const std::size_t line = library_text.rfind('\n', last_property->start);
    if (line != std::string_view::npos) indent = "\n" + std::string(library_text.substr(line + 1, last_property->start - line - 1));
  }
  std::vector<TextEdit> edits;
  std::string added;
  std::map<std::string, std::string> final_values;
  for (const auto& [key, value] : fields) final_values[key] = value;
  for (const auto& [key, value] : fields) {
    if (final_values.count(key) == 0) continue;  // written once, with its last value
    const std::string text = final_values[key];
    final_values.erase(key);
    if (auto it = existing.find(key); it != existing.end()) {
      const SpanNode& atom = it->second->children()[2];
      edits.push_back({atom.start, atom.end, sexpr_quote(text)});
      continue;
    }
    added += indent + "(property " + sexpr_quote(key) + " " + sexpr_quote(text) +
             " (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))";
  }
  if (!added.empty()) edits.push_back({insert_at, insert_at, added});
  return apply_text_edits(library_text, std::move(edits));
}

}  // namespace kcore
