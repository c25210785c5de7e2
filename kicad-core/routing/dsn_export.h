#pragma once
// A KiCad board as a Specctra DSN design file for an autorouter: structure
// (copper layers, boundary, planes and keepouts, vias, the default rule),
// placement, library, network with the net classes, and the existing copper
// as protected wiring; with what was written, counted.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"

namespace kcore {

struct Pcb;
struct RouteRules;

struct DsnExport {
  std::string text;
  std::vector<std::string> routedNets;   // two pins or more, byte order
  std::vector<std::string> unknownNets;  // requested, not on the board, repeats kept
  std::string boundarySource;
  std::vector<std::string> layers;
  std::vector<std::string> approximatedPads;
  std::vector<std::string> powerLayers;
  std::vector<std::string> planeLayers;
  std::vector<std::string> notes;
  std::size_t components = 0, pins = 0, nets = 0, existingWires = 0, existingVias = 0, boundaryPoints = 0, planes = 0,
              keepouts = 0;
  std::string viaPadstack;
};

struct DsnRequest {
  std::string designName = "board";
  std::optional<std::vector<std::string>> nets;  // none: every net
  bool reservePlanes = false;
};

// The design file of a board text and its parsed Pcb. A pure function.
// Fails ("dsn_failed") with "empty board text", "the board has no copper
// layers", "no Edge.Cuts outline and no pads: nothing to route inside", or a
// message naming an item whose position, size or rule is not a finite
// number; nothing is returned in part.
Result<DsnExport> export_dsn(const Pcb& pcb, std::string_view board_text, const RouteRules& rules,
                             const DsnRequest& request);

// The board file read, parsed (a text the board reader refuses fails with
// its "board_unparsable"), its rules loaded from the project beside it, and
// exported; the design name is the file's stem.
Result<DsnExport> export_board_dsn(const std::filesystem::path& board, DsnRequest request);

}  // namespace kcore
