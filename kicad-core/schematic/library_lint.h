#pragma once
// Library lint: what a library path is, each file's structural check and a
// small inventory read as text (no tree), KiCad's own verdict on every symbol
// library, and the plain records the checks engine's content rules take.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"

namespace kcore {

// ---- text scanners (byte based, never failing) ----

// The name when the text at `offset` reads (symbol, white space, then a
// double-quoted name of one or more characters; taken verbatim.
std::optional<std::string> quoted_symbol_name(std::string_view text, std::size_t offset);
// Occurrences of "(" + word followed by white space; with `word_start` the
// first character after that white space must be a letter, digit or "_"
// (so "(pin passive" counts and "(pin_names" never does).
std::size_t count_open_tags(std::string_view text, std::string_view word, bool word_start);
// Values of "(" + word + white space + a quoted non-empty value closed right
// before ")", or an unquoted value without white space running to ")".
std::vector<std::string> list_atom_values(std::string_view text, std::string_view word);
std::optional<std::string> first_atom_value(std::string_view text, std::string_view word);
// "[1, 2, 3]".
std::string bracket_number_list(const std::vector<std::uint64_t>& numbers);

// ---- the structural stage ----

// {kind, source_path, summary, symbols, footprints, kicadParser}. kind is
// "symbol_lib_file", "footprint_file", "footprint_lib_dir" or "mixed_dir";
// symbols and footprints hold one result per file ({path, _error} when the
// file failed); kicadParser holds one verdict per symbol library (its path
// added), in file order. A file's `_warnings` name what KiCad loads but
// quietly drops (a symbol defined twice). Sequential: one kicad-cli run per
// symbol library. Fails ("bad_input", with its reason) only when the path
// cannot be linted at all.
Result<nlohmann::json> lint_library_files(const std::filesystem::path& library,
                                          const std::optional<std::filesystem::path>& cli);

// A verdict that is KiCad refusing the file: it answered, and said no. A
// kicad-cli that could not start, a scratch folder that could not be made or
// a run that timed out is no refusal: its verdict is unknown.
bool is_kicad_refusal(const nlohmann::json& verdict);

// ---- the content stage's records ----

// {name, pads, courtyard, silk, bodies, description} of a footprint record
// read by read_footprint_file. Pads: number, x, y, w and h of the pad's box
// on the board's axes (its rotation applied), hole (the larger drill side,
// null without a drill), mechanical (an NPTH, or a pad with no copper layer:
// a paste or mask aperture) and plated. courtyard: [min x, min y, max x,
// max y] or null; silk: [layer, graphics counts] per silkscreen layer;
// bodies: the paths of the 3D models that are shown.
nlohmann::json lint_footprint_entry(const std::string& name, const nlohmann::json& footprint);

// {name, pins, footprint, partNumber} of a symbol read by symbol_info, or
// none for a power symbol. Pins of the first body style; partNumber from the
// first non-blank field whose key, lower-cased without "_", " " and "-", is
// mpn, manufacturerpartnumber, mfrpartnumber, mfrpn or partnumber.
std::optional<nlohmann::json> lint_symbol_entry(const nlohmann::json& info);

// What the structural report read, turned into the engine's `library`:
// {symbols, unread, findings, footprints?}. Each file is read and parsed
// once. A symbol library's linked footprints are looked up (the .pretty
// folder beside the library first, then the library tables of `paths`) only
// when the report holds no footprint; their ids come back in `referenced`.
struct LintLibraryInput {
  std::shared_ptr<nlohmann::json> library;
  std::vector<std::string> referenced;  // sorted
};
struct KicadPaths;
LintLibraryInput lint_library_input(const nlohmann::json& report, const std::filesystem::path& library,
                                    const KicadPaths& paths);

}  // namespace kcore
