#include "kicad-core/schematic/symbol_library.h"

#include <set>
#include <vector>

#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace {

const SexprNode* find_symbol(const SexprNode& root, std::string_view name) {
  for (const SexprNode& c : sexpr_children(root)) {
    if (!sexpr_head_is(c, "symbol")) continue;
    const auto n = sexpr_arg(c, 0);
    if (n && *n == name) return &c;
  }
  return nullptr;
}

std::string child_key(const SexprNode& c) {
  const std::string head(sexpr_head(c).value_or(""));
  if (head == "property") return "property\x1f" + sexpr_arg(c, 0).value_or("");
  return head;
}

// Renames a unit sub-symbol "<parent>_u_s" to "<child>_u_s".
void rename_sub_symbol(SexprNode& sub, std::string_view parent, std::string_view child) {
  const auto n = sexpr_arg(sub, 0);
  if (!n || n->size() <= parent.size() || n->compare(0, parent.size(), parent) != 0 || (*n)[parent.size()] != '_')
    return;
  sexpr_set_child(sub, 0, sexpr_quoted(std::string(child) + n->substr(parent.size())));
}

}  // namespace

Result<SexprNode> load_symbol_flattened(std::string_view library_text, std::string_view name) {
  auto doc = parse_sexpr_file(library_text);
  if (!doc) return core_error("library_unparsable", doc.error().message);
  const auto head = sexpr_head(doc->root);
  if (!head || *head != "kicad_symbol_lib")
    return core_error("library_unparsable",
                      "not a symbol library: the root list is (" + std::string(head.value_or("")) + ")");
  return load_symbol_flattened(doc->root, name);
}

Result<SexprNode> load_symbol_flattened(const SexprNode& library_root, std::string_view name) {
  const SexprNode* sym = find_symbol(library_root, name);
  if (sym == nullptr) {
    std::size_t count = 0;
    for (const SexprNode& c : sexpr_children(library_root))
      if (sexpr_head_is(c, "symbol")) ++count;
    return core_error("symbol_not_found", "symbol " + std::string(name) + " not found in the library (" +
                                              std::to_string(count) + " symbols)");
  }
  SexprNode out = *sym;
  for (int depth = 0;; ++depth) {
    const auto parent_name = sexpr_child_value(out, "extends");
    if (!parent_name) break;
    if (depth >= 8)
      return core_error("symbol_not_found", "symbol " + std::string(name) + " extends more than 8 ancestors");
    const SexprNode* parent = find_symbol(library_root, *parent_name);
    if (parent == nullptr)
      return core_error("symbol_not_found", "symbol " + *parent_name + " (extended by " + std::string(name) +
                                                ") not found in the library");
    std::set<std::string> own;
    std::vector<SexprNode> kids;
    for (std::size_t i = 0; i < out.children.size(); ++i) {
      const SexprNode& c = out.children[i];
      if (c.is_list() && sexpr_head_is(c, "extends")) continue;
      if (c.is_list()) own.insert(child_key(c));
      kids.push_back(c);
    }
    for (std::size_t i = 2; i < parent->children.size(); ++i) {
      SexprNode c = parent->children[i];
      if (!c.is_list()) continue;
      if (sexpr_head_is(c, "symbol")) {
        rename_sub_symbol(c, *parent_name, name);
      } else if (own.count(child_key(c)) != 0) {
        continue;
      }
      kids.push_back(std::move(c));
    }
    // The parent's own (extends ...) carries the walk one level further up.
    out.children = std::move(kids);
  }
  return out;
}

Result<SexprNode> load_library_symbol(std::string_view lib_id, const KicadPaths& paths,
                                      const std::optional<std::filesystem::path>& project_dir) {
  if (lib_id.find(':') == std::string_view::npos)
    return core_error("bad_arg", "libId must be Library:Symbol (got " + std::string(lib_id) + ")");
  const auto [nickname, item] = split_lib_id(lib_id);
  const LibraryResolution libs = resolve_library_nickname(paths, project_dir, "symbol");
  const ResolvedLibrary* found = nullptr;
  for (const ResolvedLibrary& l : libs.libraries)
    if (l.nickname == nickname) {
      found = &l;
      break;
    }
  if (found == nullptr) {
    std::string why = "no symbol library named " + nickname + " in the project or global sym-lib-table";
    for (const std::string& p : libs.problems) why += "; " + p;
    return core_error("library_not_found", why);
  }
  std::optional<std::string> text = kplat::read_file(found->path);
  if (!text) return core_error("library_unreadable", "cannot read " + found->path);
  return load_symbol_flattened(*text, item);
}

}  // namespace kcore
