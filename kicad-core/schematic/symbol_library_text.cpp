#include "kicad-core/schematic/symbol_library_text.h"

#include <map>
#include <set>

#include "kicad-core/base/structure_checks.h"
#include "kicad-core/board_model/library_census.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/sexpr/list_scan.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/utf8.h"

namespace kcore {

namespace {

CoreError library_text_error(std::string message) {
  return core_error("symbol_library_invalid", std::move(message));
}

bool is_ws(char c) { return sexpr_scan::is_strict_ws(static_cast<unsigned char>(c)); }

// The first white-space-separated word after the list's "(", without the
// closing parens a keyword written against them picks up.
std::string list_keyword(std::string_view text, std::size_t open) {
  std::size_t start = open + 1;
  while (start < text.size() && is_ws(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_ws(text[end])) ++end;
  std::string_view word = text.substr(start, end - start);
  while (!word.empty() && word.back() == ')') word.remove_suffix(1);
  return std::string(word);
}

}  // namespace

namespace {

// The root list's scan once the text has passed the structural check that
// every library write passes, so a refusal reads the same on every road.
Result<ListScan> scan_library_root(std::string_view text) {
  if (std::optional<std::string> why = check_symbol_library_text(text)) return library_text_error(*why);
  const auto balance = check_sexpr_balance(text);
  const SexprSpan* span = std::get_if<SexprSpan>(&balance);
  if (!span) return library_text_error(std::get<std::string>(balance));
  const ListScan scan = scan_list_children(text, span->open);
  if (scan.unterminated_string) return library_text_error("unterminated quoted string");
  if (scan.close == ListScan::npos)
    return library_text_error("unbalanced s-expression: the top-level list never closes");
  return scan;
}

}  // namespace

Result<std::vector<SymbolBlock>> validate_symbol_library_text(std::string_view text) {
  Result<ListScan> scan = scan_library_root(text);
  if (!scan) return scan.error();
  std::vector<SymbolBlock> blocks;
  for (const ListScan::Child& child : scan->children) {
    const std::string_view block = text.substr(child.begin, child.end - child.begin);
    if (std::optional<std::string> name = top_level_symbol_name(block))
      blocks.push_back({std::move(*name), std::string(block), child.begin});
  }
  return blocks;
}

Result<std::vector<LibraryItem>> scan_symbol_library_items(std::string_view text) {
  Result<ListScan> scan = scan_library_root(text);
  if (!scan) return scan.error();
  std::vector<LibraryItem> items;
  for (const ListScan::Child& child : scan->children) {
    const std::string_view item = text.substr(child.begin, child.end - child.begin);
    items.push_back({std::string(item), list_keyword(item, 0), top_level_symbol_name(item)});
  }
  return items;
}

Result<std::vector<SymbolBlock>> check_symbol_library(std::string_view text) {
  Result<std::vector<SymbolBlock>> blocks = validate_symbol_library_text(text);
  if (!blocks) return blocks;
  std::map<std::string, std::optional<std::string>, std::less<>> parents;
  for (const SymbolBlock& block : *blocks) parents.emplace(block.name, extends_parent(block.text));
  for (const SymbolBlock& block : *blocks) {
    std::string at = block.name;
    for (int depth = 0;; ++depth) {
      const auto it = parents.find(at);
      if (it == parents.end())
        return library_text_error("symbol " + block.name + " extends " + at + ", which is not in the library");
      if (!it->second) break;
      if (depth == 8) return library_text_error("symbol " + block.name + ": extends chain deeper than 8");
      at = *it->second;
    }
  }
  return blocks;
}

std::optional<std::string> extends_parent(std::string_view block) {
  const std::size_t open = block.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  for (const ListScan::Child& child : scan_list_children(block, open).children) {
    const std::string_view item = block.substr(child.begin, child.end - child.begin);
    if (list_keyword(item, 0) != "extends") continue;
    const TokenDoc doc = parse_token_tree_in_place(item);
    if (std::optional<std::string_view> parent = token_tree_atom_at(doc.root(), 1)) return std::string(*parent);
  }
  return std::nullopt;
}

std::optional<std::string> top_level_symbol_name(std::string_view block) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < block.size() && is_ws(block[i])) ++i;
  };
  skip_ws();
  if (i >= block.size() || block[i] != '(') return std::nullopt;
  ++i;
  skip_ws();
  if (block.substr(i, 6) != "symbol") return std::nullopt;
  i += 6;
  skip_ws();
  if (i >= block.size() || block[i] != '"') return std::nullopt;
  std::string name;
  for (++i; i < block.size(); ++i) {
    if (block[i] == '"') return name;
    if (block[i] == '\\') {
      if (++i >= block.size()) break;
    }
    name += block[i];
  }
  return std::nullopt;
}

std::optional<std::size_t> find_list_close(std::string_view text) {
  long depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const sexpr_scan::QuotedScan q = sexpr_scan::scan_quoted(text, i);
      if (q.close == sexpr_scan::npos) return std::nullopt;
      i = q.close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

SymbolLibrarySplit split_symbol_library_text(std::string_view text) {
  SymbolLibrarySplit split;
  const std::optional<std::size_t> end = find_list_close(text);
  const std::size_t head_size = end ? *end + 1 : text.size();
  if (Result<std::vector<SymbolBlock>> head = validate_symbol_library_text(text.substr(0, head_size)))
    split.blocks = std::move(*head);

  // Symbols written after the library's end (a tool that appended to the file
  // instead of inserting) are taken when each is whole on its own.
  std::size_t at = head_size;
  while (at < text.size()) {
    const std::size_t open = text.find('(', at);
    if (open == std::string_view::npos) break;
    const std::string_view rest = text.substr(open);
    const std::optional<std::size_t> close = find_list_close(rest);
    if (!close) {
      split.notes.push_back(top_level_symbol_name(rest).value_or("<unnamed block>"));
      break;
    }
    const std::string_view block = rest.substr(0, *close + 1);
    at = open + *close + 1;
    const std::optional<std::string> name = top_level_symbol_name(block);
    if (!name) continue;
    if (validate_symbol_library_text("(kicad_symbol_lib\n" + std::string(block) + "\n)"))
      split.blocks.push_back({*name, std::string(block), open});
    else
      split.notes.push_back(*name);
  }

  std::set<std::string> seen;
  std::size_t dropped = 0;
  std::erase_if(split.blocks, [&](const SymbolBlock& b) {
    if (seen.insert(kplat::unicode_lower(b.name)).second) return false;
    ++dropped;
    return true;
  });
  if (dropped > 0) split.notes.push_back("<" + std::to_string(dropped) + " duplicate copies skipped>");
  return split;
}

std::vector<std::string> read_library_symbol_names(const std::filesystem::path& file) {
  std::string text;
  if (kplat::read_file(file, text)) return {};
  if (Result<std::vector<std::string>> names = library_symbol_names(text)) return std::move(*names);
  std::vector<std::string> names;
  for (SymbolBlock& block : split_symbol_library_text(text).blocks) names.push_back(std::move(block.name));
  return names;
}

Result<SexprNode> flatten_extends(const std::vector<SymbolBlock>& blocks, std::string_view name) {
  std::string library = "(kicad_symbol_lib\n";
  for (const SymbolBlock& block : blocks) library.append(block.text).append("\n");
  library += ")\n";
  return load_symbol_flattened(library, name);
}

}  // namespace kcore
