// Lossless tree: parsing any bytes never crashes, and whatever parses (as a
// file or as a sequence of forms) writes back byte for byte; layout and compact writing never crash either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kicad-core/sexpr/lossless_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = kcore::parse_sexpr_file(text)) {
    if (kcore::sexpr_to_text(*doc) != text) std::abort();
    kcore::SexprDoc copy = *doc;
    kcore::relayout_children(copy.root, 0);
    const std::string laid_out = kcore::sexpr_to_text(copy);
    auto again = kcore::parse_sexpr_file(laid_out);
    if (!again || kcore::sexpr_compact_text(again->root) != kcore::sexpr_compact_text(doc->root))
      std::abort();
    for (const kcore::SexprNode& c : doc->root.children) {
      (void)kcore::sexpr_atom_unquoted(c);
      (void)kcore::sexpr_at_xy(c);
      (void)kcore::sexpr_is_locked(c);
      (void)kcore::sexpr_numeric_args(c);
    }
  }
  if (auto forms = kcore::parse_sexpr_forms(text)) {
    if (kcore::sexpr_forms_to_text(*forms) != text) std::abort();
  }
  if (auto node = kcore::parse_sexpr_snippet(text)) {
    std::string out;
    kcore::sexpr_write(*node, out);
    if (!text.starts_with(out)) std::abort();
  }
  return 0;
}
