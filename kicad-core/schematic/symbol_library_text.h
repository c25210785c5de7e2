#pragma once
// Symbol library text (.kicad_sym) checked and taken apart without a full
// parse: the structural check that also cuts out each top-level symbol, the
// salvage split that also finds symbols left after the library's end, the
// symbol names of a library file, and the flattening of a derived symbol.
// Offsets in messages are byte offsets from the start of the text. Nothing
// here writes a file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

// One top-level (symbol "<name>" ...) list of a library, exactly as written.
struct SymbolBlock {
  std::string name;
  std::string text;
  std::size_t offset = 0;  // where the block starts in the text it was cut from
};

// The library's top-level symbols in file order, when the text is one
// balanced (kicad_symbol_lib ...) list with nothing but white space after it.
// Fails ("symbol_library_invalid") with "unterminated quoted string", "no
// s-expression found", "unbalanced s-expression: the top-level list never
// closes", "unbalanced s-expression: extra ')' at offset {}", "not a symbol
// library (top-level list is '{}')" or "trailing content after the library's
// closing paren: {}" (up to 40 characters of it).
Result<std::vector<SymbolBlock>> validate_symbol_library_text(std::string_view text);

// One child list of the library's root list, exactly as written: a symbol
// (with its name) or a header item such as (version ...).
struct LibraryItem {
  std::string text;
  std::string head;                 // the list's first word
  std::optional<std::string> name;  // for a symbol
};

// Every child list of the root list in file order, with the structural
// check and messages of validate_symbol_library_text.
Result<std::vector<LibraryItem>> scan_symbol_library_items(std::string_view text);

// validate_symbol_library_text, then every derived symbol's chain of
// parents: each must be in the library, at most 8 deep. KiCad refuses a
// whole library when one derived symbol misses its parent. Fails
// ("symbol_library_invalid") with the structural message, "symbol {}
// extends {}, which is not in the library" or "symbol {}: extends chain
// deeper than 8".
Result<std::vector<SymbolBlock>> check_symbol_library(std::string_view text);

// The parent a derived symbol's block names in its (extends "...") item.
std::optional<std::string> extends_parent(std::string_view block);

// The name of a (symbol "<name>" ...) block; a backslash takes the character
// after it literally. None for any other text.
std::optional<std::string> top_level_symbol_name(std::string_view block);

// Offset of the ")" that closes the first list of the text (quoted strings
// honoured); none when the text ends first.
std::optional<std::size_t> find_list_close(std::string_view text);

struct SymbolLibrarySplit {
  std::vector<SymbolBlock> blocks;
  std::vector<std::string> notes;  // one per symbol that could not be taken
};

// Every symbol that can be had from the text: the library's own (when its
// head passes the structural check), then complete symbols appended after
// the library's closing paren. Later copies of a name (letter case ignored)
// are dropped and counted in a last note. Never fails.
SymbolLibrarySplit split_symbol_library_text(std::string_view text);

// The top-level symbol names of a library file in file order (derived symbols
// included, units not); a file that does not parse gives the names the
// salvage split finds, an unreadable one none.
std::vector<std::string> read_library_symbol_names(const std::filesystem::path& file);

// The symbol `name` of the blocks with its extends chain (at most 8 deep)
// resolved by load_symbol_flattened, or its message.
Result<SexprNode> flatten_extends(const std::vector<SymbolBlock>& blocks, std::string_view name);

}  // namespace kcore
