#pragma once
// Reading one symbol out of a .kicad_sym library, flattened so that it can be
// embedded in a sheet's lib_symbols.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"

namespace kcore {

struct KicadPaths;

// The (symbol "<name>" ...) node. A symbol that extends another gets the
// ancestor's body (units, pins, graphics renamed to its own name) and the
// properties it does not set itself; at most 8 ancestors. Errors (code
// "symbol_not_found" or "library_unparsable"): the parser's text, "not a
// symbol library: the root list is (<head>)", "symbol <name> not found in the
// library (<count> symbols)", "symbol <name> extends more than 8 ancestors".
Result<SexprNode> load_symbol_flattened(std::string_view library_text, std::string_view name);
// The same from a library already parsed (its (kicad_symbol_lib ...) root),
// for callers that visit many symbols of one file.
Result<SexprNode> load_symbol_flattened(const SexprNode& library_root, std::string_view name);

// The flattened definition of "Library:Symbol" (split at the first ':')
// through the project's sym-lib-table, then KiCad's global one. Errors:
// "bad_arg" for an id without ':', "library_not_found" naming the nickname
// and what the tables could not resolve, "library_unreadable", and those of
// load_symbol_flattened.
Result<SexprNode> load_library_symbol(std::string_view lib_id, const KicadPaths& paths,
                                      const std::optional<std::filesystem::path>& project_dir);

}  // namespace kcore
