#pragma once
// What a fabricator reads from a closed board: its footprints as parts, the
// bill-of-materials lines they group into, and the board's facts (size,
// layers, finest features, holes, parts per side, a closed outline).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/fab_board.h"

namespace kcore {

// One footprint of the board, as a part.
struct ScannedFootprint {
  std::string reference;
  std::string value;
  std::string footprint;                          // library identifier
  std::string layer = "F.Cu";
  std::vector<std::string> attributes;            // (attr ...) words in order
  std::map<std::string, std::string> properties;  // by name
  std::uint64_t smd_pads = 0;
  std::uint64_t tht_pads = 0;
  bool has_model = false;
};

// The board model (with its geometry: outline, arcs, drawings) and the
// fabrication board, both read from one parse of the text.
struct FabReading {
  Pcb pcb;
  FabBoard board;
};

// A board text read for the fabrication outputs: the root must be a
// kicad_pcb list. Fails "board_unparsable" with "empty board file" or "not a
// kicad_pcb file".
Result<FabReading> read_fab_reading(std::string_view board_text, const std::string& path_label);

// The board's direct footprints in file order.
std::vector<ScannedFootprint> scan_board_footprints(const Pcb& pcb);

// Not exclude_from_bom, not board_only, and a reference not starting "#".
bool footprint_in_bom(const ScannedFootprint& fp);
// The attribute word "dnp".
bool has_dnp_attribute(const ScannedFootprint& fp);

// Field names tried in order: manufacturer part number, LCSC number, maker.
extern const std::vector<std::string_view> kMpnFieldNames;
extern const std::vector<std::string_view> kLcscFieldNames;
extern const std::vector<std::string_view> kManufacturerFieldNames;

// The first name of `names` (in order) that a property matches ignoring
// ASCII case (properties walked in name order) with a non-blank value; that
// value trimmed, else "".
std::string fab_field_value(const ScannedFootprint& fp, const std::vector<std::string_view>& names);

struct FabBomLine {
  std::vector<std::string> references;  // designator order
  std::string value;
  std::string footprint;
  std::string mpn;
  std::string manufacturer;
  std::string lcsc;
  bool dnp = false;
};

// BOM footprints grouped by value, footprint, MPN and DNP (the LCSC number
// and maker from the first part in board order that has one); references and
// lines in designator order.
std::vector<FabBomLine> group_fab_bom_lines(const std::vector<ScannedFootprint>& parts);

// Lines (DNP left out) without an LCSC number (fab "jlcpcb") or an MPN
// (any other fab), each "R1,R2 (10k)".
std::vector<std::string> fab_bom_gaps(const std::vector<FabBomLine>& lines, std::string_view fab);

// The BOM CSV of the package: neutral columns ("generic") or JLCPCB's
// assembly columns ("jlcpcb", DNP lines left out).
std::string fab_bom_csv(const std::vector<FabBomLine>& lines, std::string_view fab);

// The board's facts as one object: widthMm, heightMm, areaCm2, layers,
// thicknessMm, minTrackMm, minSpaceMm, minDrillMm, holes, viaCount,
// drillSizes, smdParts, thtParts, uniqueParts, totalParts, smdJoints,
// thtJoints, assemblySides, outlineClosed. The copper gap (under 1 mm,
// between items of different nets) and the outline's closure are read from
// the reading's fabrication board.
nlohmann::json board_facts(const FabReading& reading, const std::vector<ScannedFootprint>& parts);

}  // namespace kcore
