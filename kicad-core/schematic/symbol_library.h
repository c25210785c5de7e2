#pragma once
// Reading one symbol out of a .kicad_sym library, flattened so that it can be
// embedded in a sheet's lib_symbols.

#include <string>
#include <string_view>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/util.h"

namespace kcore {

// The (symbol "<name>" ...) node. A symbol that extends another gets the
// ancestor's body (units, pins, graphics renamed to its own name) and the
// properties it does not set itself; at most 8 ancestors. Errors (code
// "symbol_not_found" or "library_unparsable"): the parser's text, "not a
// symbol library: the root list is (<head>)", "symbol <name> not found in the
// library (<count> symbols)", "symbol <name> extends more than 8 ancestors".
Result<SexprNode> load_symbol_flattened(std::string_view library_text, std::string_view name);

}  // namespace kcore
