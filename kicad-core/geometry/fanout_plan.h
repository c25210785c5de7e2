#pragma once
// The fanout plan of one BGA or QFN/QFP, on pad records its callers read from
// their own boards: which pads are exposed, the pitch, the package, the sizes
// by pitch, and one escape step per pad (a surface stub, a stub ending in a
// via, a dogbone, a via in the pad, the via grid of an exposed pad). The
// callers word the steps as route calls and check them against their copper.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kicad-core/geometry/net_names.h"
#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// An exposed pad never needs more vias than this; more means sizes no part has.
inline constexpr std::int64_t kMaxExposedPadVias = 4096;

// Half the extent of a w x h pad turned by `rotation_deg`, along x
// (`along_x`) or along y: the reach of its box from its centre.
double pad_half_reach(double w, double h, double rotation_deg, bool along_x);

// The via grid of an exposed pad: a pitch of via + 0.5 mm, at least 1 mm, and
// as many columns and rows as fit its extent on the board's axes (a quarter
// turn swaps its sides), at least one each.
struct ViaGrid {
  double pitch = 1;
  double columns = 1, rows = 1;  // whole numbers, unbounded until checked
  double span_x = 0, span_y = 0;
  double vias() const { return columns * rows; }
  // False past kMaxExposedPadVias, and for sizes that give no number.
  bool within_cap() const { return vias() <= static_cast<double>(kMaxExposedPadVias); }
};
ViaGrid exposed_pad_via_grid(double w, double h, double rotation_deg, double via);

// One surface pad of the part, in pad order.
struct FanoutPad {
  std::string net;
  Pt centre;
  double w = 0, h = 0, rotation = 0;
  bool reached = false;  // its net's copper touches it already: it gets no step
};

// What the pads measure. Exposed pads have more than 4 times the median pad
// area; the rest are signal pads and decide the pitch, the box and the package.
struct FanoutShape {
  std::vector<std::size_t> signal, exposed;  // indices into the pads
  double pitch = 0;
  Pt centroid;
  Box box;
  bool bga = false;  // a signal pad lies more than half a pitch inside the box
};
// `pitch` when it is given and above 0, else the median nearest-neighbour
// distance rounded to 1 um. None when no pitch comes out (pads on one centre).
std::optional<FanoutShape> measure_fanout(const std::vector<FanoutPad>& pads, std::optional<double> pitch);

// Via, drill and track width by pitch unless given, and the room a dogbone
// via leaves to the balls around it.
struct FanoutSizes {
  double via = 0, drill = 0, width = 0;
  double room = 0;  // rounded to 1 um
  bool dogbone_fits(double clearance) const { return room + 1e-9 >= clearance; }
};
FanoutSizes fanout_sizes(const std::vector<FanoutPad>& pads, const FanoutShape& shape, std::optional<double> via,
                         std::optional<double> drill, std::optional<double> width);

struct FanoutHole {
  Pt centre;
  double radius = 0;
};

// The rules of the per-pad steps that are not measured from the pads.
struct FanoutRules {
  double via = 0;
  double clearance = 0;  // to the holes the exposed-pad grid steps round
  double stub = 0.4;     // a perimeter stub's length past the pad's edge
  bool inner_via_in_pad = false;    // a BGA's inner balls: a via in the pad, else a dogbone
  bool surface_outer_ring = true;   // a BGA's outer ring escapes on the surface
  bool via_at_every_stub = false;   // every perimeter stub ends in a via, not only ground's
  names::GroundNames ground_names = names::GroundNames::WholeName;  // the nets whose stubs end in a via
  YAxis y_axis = YAxis::Up;         // which side names the pads' frame gives
  std::vector<FanoutHole> holes_to_step_round;  // the exposed-pad grid drops vias this near
};

enum class FanoutStepKind { NoNet, Reached, Surface, Dogbone, ViaInPad, StubVia, ViaGrid };
struct FanoutStep {
  std::size_t pad = 0;
  FanoutStepKind kind = FanoutStepKind::NoNet;
  std::int64_t ring = 0;  // a BGA ball's ring, 0 outermost
  BoxSide side;           // where a stub leaves
  Pt at;                  // the stub's end, or the via
  // The exposed-pad grid: the vias kept, the step between them, those dropped.
  std::vector<Pt> vias;
  double via_pitch = 0;
  std::int64_t dropped = 0;
};
// An exposed pad whose grid would pass kMaxExposedPadVias.
struct FanoutOverCap {
  std::size_t pad = 0;
  double vias = 0;
};
// The signal pads' steps in pad order (a BGA's by ring, a perimeter's by the
// nearest side of the box), then each exposed pad with a net's via grid.
std::variant<std::vector<FanoutStep>, FanoutOverCap> plan_fanout_steps(const std::vector<FanoutPad>& pads,
                                                                      const FanoutShape& shape,
                                                                      const FanoutRules& rules);

}  // namespace kcore::geo
