#pragma once
// The placement and library of a Specctra design: one component and one
// image per footprint (placed at rotation 0 on the front, its pins where
// they lie on the board), one pin per copper pad, one padstack per distinct
// pad or via shape, and which pins each net holds.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/plane.h"

namespace kcore {

struct Pcb;
class TokenTree;

// One (pad ...) of a footprint: mm in the footprint's frame, KiCad's y down.
struct DsnPad {
  std::optional<double> drill;
  std::string number, type, shape;
  std::vector<std::string> layers;
  std::string net;
  std::vector<geo::Pt> customPoints;
  double x = 0, y = 0, angle = 0;
  double width = 0, height = 0;
  double offsetX = 0, offsetY = 0;
  bool exact = true;
};

// What one call of the writer gathers as it goes.
struct DsnState {
  const Pcb* pcb = nullptr;
  std::vector<std::string> copper;
  std::optional<std::set<std::string>> netFilter;  // none: every net
  std::map<std::string, std::string> padstacks;    // name -> text, byte order
  std::map<std::string, std::vector<std::string>> nets;  // net -> pin references
  std::vector<std::string> notes;
  std::vector<std::string> approximatedPads;
  std::string images, placement;
  std::size_t components = 0, pins = 0;
};

// The pads of a footprint that have a position, in file order.
std::vector<DsnPad> read_dsn_pads(TokenTree footprint, const Pcb& pcb);
// A custom pad's outline points from its primitives, and whether only
// polygons, rectangles and circles made them.
std::pair<std::vector<geo::Pt>, bool> custom_pad_points(TokenTree pad);

std::string via_padstack_name(double diameter, double drill);
std::string via_padstack_text(const std::string& name, double diameter, const std::vector<std::string>& copper);
// Enters the via padstack unless its name is there already.
void add_via_padstack(DsnState& state, const std::string& name, double diameter);

// Components, images, pins, pad padstacks and the net map of every
// footprint. Fails ("dsn_failed", naming the item) on a position, angle or
// size that is not a finite number.
Status write_dsn_footprints(TokenTree root, DsnState& state);

}  // namespace kcore
