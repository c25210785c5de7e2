#pragma once

// SVG artwork placed on a board layer as filled gr_poly items, holes joined to
// their outline by zero-width cuts. The routine reads no file: its verb hands
// it the SVG text with the typed placement.

#include <optional>
#include <string>
#include <vector>

#include "kicad-core/artwork/svg_artwork.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_edit/primitives.h"

namespace kcore {

struct SvgImportRequest {
  std::string svg;                            // the document text
  std::optional<std::string> layer;           // none: F.SilkS; a non-text layer is "" (refused)
  double toleranceMm = 0.02;
  std::optional<double> width;                // mm; wins over scale
  std::optional<double> scale;
  double x = 0, y = 0;                        // KiCad's frame, mm
  bool center = false;                        // x, y name the centre, else the top-left corner
  std::optional<bool> mirror;                 // none: mirrored on B.* layers
  std::optional<NetAsk> net;                  // asked for (copper layers only)
  // A width or scale, or a position, that could not be read: answered where
  // the routine sizes, or places, the artwork it has read.
  std::optional<CoreError> sizeRefusal, placeRefusal;
};

// The layers artwork may go on, in the order the refusal lists them.
const std::vector<std::string>& svg_import_layers();

// Most points the placed polygons may have together.
inline constexpr std::size_t kSvgImportMaxVertices = 200'000;
// The board range every placed point stays within, as for any edit's coordinates.
inline constexpr double kSvgImportMaxCoordinate = kBoardRangeMm;

// Rings of all elements into polygons: even nesting depth outlines, odd depth
// holes, each hole joined to its outline (the outline counter-clockwise in the
// SVG's y-down frame as read, holes the other way).
std::vector<artwork::SvgRing> svg_polygons_with_holes(const std::vector<artwork::SvgRing>& rings);

// The reader's failures in the board import's words ("svg_unreadable", ...).
CoreError svg_read_error(const artwork::SvgFailure& failure);

Result<BoardEditResult> import_svg_routine(const SvgImportRequest& request, const BoardToEdit& board);

}  // namespace kcore
