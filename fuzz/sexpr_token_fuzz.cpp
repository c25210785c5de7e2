// Token tree: reading any bytes never crashes, and every node and reader
// stays inside the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kicad-core/sexpr/token_tree.h"

namespace {
std::size_t walk(kcore::TokenTree node) {
  std::size_t count = 0;
  std::vector<kcore::TokenTree> todo{node};
  while (!todo.empty()) {
    const kcore::TokenTree n = todo.back();
    todo.pop_back();
    ++count;
    if (n.is_atom()) {
      count += n.text().size();
      continue;
    }
    (void)kcore::token_tree_head(n);
    (void)kcore::token_tree_point(n);
    (void)kcore::token_tree_find(n, "at");
    kcore::TokenChildren rest = n.children();
    (void)kcore::token_tree_find_xy(rest, "xy");
    for (kcore::TokenTree c : n.children()) todo.push_back(c);
  }
  return count;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  if (doc.root() && doc.nesting_too_deep()) std::abort();
  if (doc.root() && walk(doc.root()) > 4 * size + 8) std::abort();
  return 0;
}
