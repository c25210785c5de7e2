#pragma once
// Symbols of a .kicad_sym library read and edited on the lossless tree: the
// flattened description (pins, units, body styles, fields) and the drawing
// summary, and edits that rewrite only the symbols they touch (create,
// delete, clone, rename, fields and their visibility). Every edit proves the
// new text is still a library that holds the expected symbols. Nothing here
// writes a file.
//
// Failure codes: "bad_arg" (not a library, parse errors, bad input),
// "symbol_not_found", "symbol_exists", "symbol_in_use".

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/lossless_tree.h"

namespace kcore {

// ---- reading ----

// The tree, or the parser's message / "not a symbol library (the top-level
// list is not kicad_symbol_lib)".
Result<SexprDoc> parse_symbol_library(std::string_view text);

struct LibrarySymbolEntry {
  std::size_t position = 0;  // among the root's children (the head is 0)
  std::string name;
};
// Top-level (symbol "<name>" …) children in file order, duplicates kept.
std::vector<LibrarySymbolEntry> library_symbol_entries(const SexprNode& root);
// Position of the first symbol named exactly so; else "no symbol {} in the
// library (it has: {})" with up to 40 names.
Result<std::size_t> find_library_symbol(const SexprNode& root, std::string_view name);

// Names by a line scan (no parse): a line that starts, after blanks, with
// "(symbol" + blank(s) + '"' gives the text up to the next '"', unit
// sub-symbol names excepted. File order, duplicates kept.
std::vector<std::string> scan_symbol_names(std::string_view text);

// NAME_<digits>_<digits>.
bool is_unit_subsymbol_name(std::string_view name);
// Characters of a pin name; "~" (KiCad's empty name) counts 0.
std::size_t display_len(std::string_view pin_name);

// {symbol, counts, pins, bodyRectangle, polylineBox, units, bodyStyles,
// footprint, footprintFilters, extends} of a symbol, flattened.
Result<nlohmann::json> symbol_summary(std::string_view text, std::string_view name);
// {name, extends, power, fields, unitCount, bodyStyles, pinCount, pins,
// inBom, onBoard, excludeFromSim} of a symbol, flattened.
Result<nlohmann::json> symbol_info(std::string_view text, std::string_view name);
// The same from a library already parsed.
Result<nlohmann::json> symbol_info(const SexprNode& root, std::string_view name);

// ---- editing ----

// The edited tree as text once it checks as a library and every expected
// name reads back from it; else "{} does not read back from the edited
// library" (bad_arg) or the check's message.
Result<std::string> commit_symbol_edit(const SexprDoc& doc, const std::vector<std::string>& expected);

struct SymbolEdit {
  std::string text;
  std::vector<std::string> names;  // rename: the symbols now extending the new name; delete: those left orphaned
};

// A copy of `from` named `to`, directly after it (rename = false), or `from`
// renamed, its children's extends following (rename = true).
Result<SymbolEdit> clone_or_rename_symbol(std::string_view text, std::string_view from, std::string_view to,
                                          bool rename);
// Refuses (symbol_in_use) while other symbols extend it, unless forced.
Result<SymbolEdit> delete_library_symbol(std::string_view text, std::string_view name, bool force);

// Each field set ("set"/"unchanged") or added hidden after the last field
// ("added"); the status per field name.
struct FieldsEdit {
  std::string text;
  std::map<std::string, std::string> status;
};
Result<FieldsEdit> set_symbol_fields(std::string_view text, std::string_view name,
                                     const std::map<std::string, std::string>& values);
// The text with the field shown or hidden (unchanged when it already is).
Result<std::string> set_field_visibility(std::string_view text, std::string_view name, std::string_view field,
                                         bool visible);

// ---- creation ----

struct SymbolPinSpec {
  std::string number, name = "~", type = "passive", shape = "line", side = "left";
  bool placed = false;
  double x = 0, y = 0, rotation = 0;
  double position = 0;
  double length = 2.54;
  std::uint32_t unit = 1;
  bool hidden = false;
};
struct SymbolSpec {
  std::string name, reference = "U", value, footprint, datasheet, description;
  std::optional<std::string> keywords, fpFilters;
  std::map<std::string, std::string> fields;
  std::vector<SymbolPinSpec> pins;
  bool hidePinNumbers = false;
  double pinNameOffset = 1.016;
  bool overwrite = false;
};
// The electrical types and graphic shapes a pin may take, in KiCad's order.
const std::vector<std::string>& pin_electrical_types();
const std::vector<std::string>& pin_graphic_shapes();
// The text of a new, empty library in the given format version.
std::string new_symbol_library_text(int version);
// Format versions: what KiCad 10 and KiCad 9 write.
inline constexpr int kSymbolLibraryVersion10 = 20251024;
inline constexpr int kSymbolLibraryVersion9 = 20241209;

struct SymbolCreation {
  std::string text;
  bool replaced = false;
};
// The library text with the symbol laid out from its pins appended after
// the last symbol (or put in place of one of the same name when
// `overwrite`). Tokens KiCad 9 does not read are left out of older
// libraries.
Result<SymbolCreation> create_library_symbol(std::string_view text, const SymbolSpec& spec);

}  // namespace kcore

namespace kcore {

// ---- alternate bodies and art ----

struct SymbolGraphic {
  enum class Kind { Rectangle, Polyline, Circle, Arc } kind = Kind::Rectangle;
  std::vector<std::pair<double, double>> points;  // start/end, the polyline, center, or start/mid/end
  double radius = 0;
  std::string fill = "none";
  double width = 0.254;
};
// The item's text, e.g. "(circle (center 0 0) (radius 2.54) (stroke …) (fill …))".
std::string symbol_graphic_text(const SymbolGraphic& graphic);

struct AlternateBody {
  std::string text;
  std::vector<std::uint32_t> units;
};
// Every unit of the symbol gets a sub-symbol <name>_<unit>_2 with the drawing
// and a copy of its standard pins (shapes changed by number). KiCad 10
// libraries also get (body_styles demorgan); older ones read the _2
// sub-symbols alone. Refuses a derived symbol, and an existing alternate
// body unless `replace`.
Result<AlternateBody> add_alternate_body(std::string_view text, std::string_view name,
                                         const std::vector<SymbolGraphic>& graphics,
                                         const std::map<std::string, std::string>& pin_shapes, bool replace);

using ArtPolyline = std::vector<std::pair<double, double>>;
struct SymbolArt {
  std::string text;
  std::array<double, 4> body{};  // min x, min y, max x, max y
  double scale = 1;
  std::size_t polylines = 0, points = 0;
};
// The polylines scaled to fit the largest body rectangle of the standard
// body less the margin, centred, aspect kept.
Result<SymbolArt> add_symbol_art(std::string_view text, std::string_view name, std::vector<ArtPolyline> art,
                                 bool clear, double margin);
// The polylines of a symbol's sub-symbols, flattened, in file order.
Result<std::vector<ArtPolyline>> symbol_polylines(std::string_view text, std::string_view name);

}  // namespace kcore
