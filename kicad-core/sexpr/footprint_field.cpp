#include "kicad-core/sexpr/footprint_field.h"

#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

std::optional<std::string_view> footprint_child_field(std::optional<std::string_view> head,
                                                      std::optional<std::string_view> first) {
  if (!head || !first) return std::nullopt;
  if (*head == "property") return first;
  if (*head != "fp_text") return std::nullopt;
  if (*first == "reference") return std::string_view("Reference");
  if (*first == "value") return std::string_view("Value");
  return std::nullopt;
}

std::optional<std::string_view> footprint_field_text(TokenTree footprint, std::string_view name) {
  std::optional<std::string_view> found;
  for (TokenTree c : footprint.children())
    if (footprint_child_field(token_tree_head(c), token_tree_atom_at(c, 1)) == name)
      if (std::optional<std::string_view> v = token_tree_atom_at(c, 2)) found = v;
  return found;
}

}  // namespace kcore
