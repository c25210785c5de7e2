#pragma once
// Cross-probing: a board footprint is linked to its schematic symbol by its
// symbol path ("/<sheet uuid>/<symbol uuid>"). The footprints that match a
// symbol query, each with the symbol of the sheets it links to, or the
// symbol that has no footprint.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

// (file name, text) of one sheet.
using SheetText = std::pair<std::string, std::string>;

// Every .kicad_sch of one folder (not its sub-folders), by file name in byte
// order; unreadable files and folders give nothing.
std::vector<SheetText> read_sheet_folder(const std::filesystem::path& folder);

struct SchematicSymbol {
  std::string file;  // its sheet's file name
  std::string uuid;
  std::vector<std::string> instances;  // "path|reference" of each instance
  std::string reference, libId, value;
};

// The placed symbols of the sheets, sheet by sheet in document order; a sheet
// that does not parse gives none.
std::vector<SchematicSymbol> schematic_symbols(const std::vector<SheetText>& sheets);

struct CrossProbeQuery {
  std::optional<std::string> reference, symbolUuid, path;
};

struct CrossProbeMatch {
  std::string ref;
  std::optional<std::string> footprintUuid, footprint;
  std::string side;
  double x = 0, y = 0, rotation = 0;
  std::optional<std::string> symbolPath, symbolUuid, sheetName, sheetFile;
  std::optional<SchematicSymbol> symbol;
  bool linked = false;
};

struct CrossProbe {
  std::vector<CrossProbeMatch> matches;  // board order
  std::optional<SchematicSymbol> symbolWithoutFootprint;
};

// The board text's footprints that match the query. "missing_arg" without
// any query; a board that does not parse fails as the board edits do.
Result<CrossProbe> cross_probe_board(std::string_view board_text, const std::vector<SheetText>& sheets,
                                     const CrossProbeQuery& query);

// The text after the last '/', the whole text without one.
std::string last_path_segment(std::string_view path);

}  // namespace kcore
