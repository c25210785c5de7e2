#pragma once
// The bill of materials and the schematic-to-board cross-check: one part
// record per designator built from the sheets' parts (and the board's
// components when given), the BOM lines grouped by manufacturer part number,
// their checks, and the CSV texts for ordering and assembly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

// "bom": sheetParts, the optional board and args {variant, boards} in; lines,
// checks, alternates and the five CSV files out.
nlohmann::json bom(const nlohmann::json& input);

// "cross_check": the sheets' designators against the board's.
nlohmann::json cross_check(const nlohmann::json& input);

struct BomPlacement {
  double x = 0, y = 0, rotation = 0;
  bool bottom = false;
};

struct BomPart {
  std::string designator;  // as written on the first unit seen
  std::string value, description, lib_ref, source_library, footprint;
  bool managed = false;
  std::vector<std::pair<std::string, std::string>> params;  // names unique ignoring ASCII case
  std::optional<BomPlacement> placement;
  bool excluded = false;  // kept out of the BOM
  bool dnp = false;       // not fitted
};

struct BomParts {
  std::vector<BomPart> parts;                   // by upper-cased designator, byte order
  std::vector<std::string> board_not_on_sheet;  // natural designator order
};

// The text of a JSON value: a string is itself, null or absent is empty,
// anything else its compact JSON.
std::string json_value_text(const nlohmann::json* v);

// The parameter name lists the BOM reads through.
enum class BomField { Mpn, Manufacturer, Mouser, Digikey, Lcsc, Value, Description, Package, Dnp, Fitted };

// The records of the sheet parts merged with the board's components (board
// may be null), or a bad_args failure naming a board number that is not finite.
std::optional<nlohmann::json> build_bom_parts(const std::vector<nlohmann::json>& sheet_parts,
                                              const nlohmann::json* board, BomParts& out);
// The first usable value (trimmed, not empty, not a "=..." formula) of the
// field's names, each name matched ignoring ASCII case; empty when none.
std::string param_by_names(const std::vector<std::pair<std::string, std::string>>& params, BomField field);
// The Value parameter when there is one, else the record's value.
std::string part_value(const BomPart& part);
// An MPN or manufacturer that says the part is not bought (none..., n/a,
// "not purchased", "pcb copper", ...).
bool marked_not_purchased(const std::vector<std::pair<std::string, std::string>>& params);

// The parts lists' CSV text with rows ended by CR LF, as the order files
// have them.
std::string render_csv(const std::vector<std::vector<std::string>>& rows);

// One row of JLCPCB's placement file: millimetres and degrees as the board
// gives them.
struct CplRow {
  std::string designator{};
  double x = 0, y = 0, rotation = 0;
  bool bottom = false;
};
// What the Footprint column of bom-jlcpcb.csv holds.
enum class JlcFootprintCell {
  LibraryId,  // the line's footprint as it stands
  Name,       // the name after the last ":" (the library nickname dropped)
};
// The CPL rows of the purchased, fitted parts with a placement, in
// designator order.
std::vector<CplRow> bom_cpl_rows(const std::vector<BomPart>& parts);
// The five files in order: bom.csv, bom-jlcpcb.csv, cpl-jlcpcb.csv,
// bom-mouser.csv, bom-digikey.csv, each {name, text}. `placed` in file order;
// a board count of 0 counts as 1 in the distributor quantities.
nlohmann::json bom_csv_files(const nlohmann::json& lines, const std::vector<CplRow>& placed, std::uint64_t boards,
                             JlcFootprintCell footprint);

}  // namespace edachecks
