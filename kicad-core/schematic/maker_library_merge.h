#pragma once
// Uploaded symbols merged into the maker's shared library, Zelk.kicad_sym,
// and KiCad's own parser asked about a few symbol blocks in a library text
// of their own. A merge never makes the library worse: a damaged library is
// not touched, the rebuilt text is checked by us, KiCad is asked about the
// upload alone and then about the whole merged library before anything is
// written, and the old text is kept beside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/schematic/symbol_library_text.h"

namespace kcore {

struct KicadPaths;

// A library made of these blocks under a header of its own.
std::string candidate_library_text(const std::vector<std::string>& blocks);

// KiCad's verdict on a library text, staged as candidate.kicad_sym in a
// private folder that is removed again. A text that cannot be staged gives
// an unknown verdict (ok none), never a refusal.
ParserVerdict check_candidate_library(const std::optional<std::filesystem::path>& cli, std::string_view text);

// The symbols of `names` that the verdict does not show KiCad loading: all
// of them when KiCad refused the text, none when its verdict is unknown.
// KiCad 10 exits 0 on a derived symbol whose parent is missing, and only
// leaves it out of its plots.
std::vector<std::string> symbols_kicad_refused(const ParserVerdict& verdict, const std::vector<std::string>& names);

// The blocks of `names`, each with its ancestors, parents first, from
// `library` (derived symbols found by name; a missing parent is left out, so
// KiCad sees the symbol as it would in the library).
std::vector<std::string> blocks_with_ancestors(const std::vector<SymbolBlock>& library,
                                               const std::vector<std::string>& names);

struct SymbolMerge {
  std::vector<std::string> added;  // the uploaded names, in upload order, each occurrence
  std::filesystem::path library;
  std::filesystem::path backup;    // Zelk.kicad_sym.bak
  bool backupWritten = false;
  ParserVerdict verdict;           // KiCad on the whole merged library
};

// Merges the upload's symbols into the maker's library: a symbol of the same
// name is replaced where it stands, new ones go after the last symbol in name
// order (a parent always before the symbols that extend it). Errors, each
// leaving the library untouched: the seed's or the library's own (the
// latter "not_installed" or "maker_library_unavailable"),
// "kicad_user_dir_not_found", "symbol_library_invalid" (the upload), "no_symbols",
// "library_unreadable", "library_corrupt", "merge_internal_error",
// "merged_library_invalid", "kicad_refuses_symbol" and
// "kicad_refuses_merged_library" (both with the detail `kicadParser`),
// "write_failed".
Result<SymbolMerge> merge_symbol_into_library(const KicadPaths& paths, bool kicad_installed,
                                              std::string_view upload);

// The rebuilt library text alone, for a library text and an upload's blocks.
Result<std::string> merged_library_text(std::string_view library_text, const std::vector<SymbolBlock>& upload);

// Which symbols of a library KiCad loads, each judged with its ancestors (a
// derived symbol is never judged without its parent). Without kicad-cli
// nothing is kept or dropped.
struct PruneJudgement {
  std::vector<SymbolBlock> kept;                             // in library order
  std::vector<std::pair<std::string, std::string>> dropped;  // name, KiCad's reason
};
PruneJudgement judge_symbols_for_prune(const std::optional<std::filesystem::path>& cli,
                                       const std::vector<SymbolBlock>& blocks);

}  // namespace kcore
