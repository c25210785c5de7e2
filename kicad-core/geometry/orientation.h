#pragma once
// Turn advice for two-pad parts: each part scored as it stands and turned by
// a quarter, a half and three quarters of a turn about its origin, by the
// airline length of its nets (pad positions only, routed copper ignored),
// and the best turn suggested when it saves enough. Optionally a turn that
// would push a part into a neighbour's box is held back.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

struct AirlinePad {
  std::string ref, net;
  Pt at;
};

// How the pads of one moved part that share a net are scored.
enum class SharedNetScore {
  // One spanning tree over the whole net with the moved pads where they go;
  // the net is plane-like when it has more pads than the threshold
  // (kicad_check_orientation's ratsnest total).
  OneTree,
  // Each moved pad alone, against the net's pads that stay put; the net is
  // plane-like when those number at least the threshold (the engine's
  // check_orientation tool).
  EachPad,
};

// Pads and their named nets. A pad with an empty net is on no net.
struct AirlineNets {
  std::vector<AirlinePad> pads;
  std::map<std::string, std::vector<std::size_t>> nets;  // pads in order
  std::size_t plane_net_pads = 12;
  SharedNetScore shared = SharedNetScore::OneTree;
};
AirlineNets airline_nets(std::vector<AirlinePad> pads, std::size_t plane_net_pads, SharedNetScore shared);

struct MovedPad {
  std::size_t pad = 0;
  Pt at;
};
// The airline score of the moved pads' nets: a spanning tree over a small
// net, the nearest pad that stays put for each moved pad of a plane-like one.
double airline_score(const AirlineNets& nets, const std::vector<MovedPad>& moved);

struct TurnablePart {
  std::string ref;
  Pt origin;
  double rotation = 0;  // degrees as read
};
// A part's room: its box and side, for the neighbour test.
struct PartRoom {
  std::string ref;
  bool bottom = false;
  Box box;
};

struct TurnRules {
  double min_gain_mm = 0.6;
  // +1 where y runs up, -1 in KiCad's frame: a turn is counter-clockwise on the board.
  double turn_sign = 1;
  // A part whose present turn scores best is listed when the threshold is 0 or below.
  bool list_unturned = false;
  // Parts' rooms; a turn into a neighbour's room is held back (none: no test).
  const std::vector<PartRoom>* rooms = nullptr;
};

struct TurnAdvice {
  std::string ref;
  double rotation = 0, suggested = 0;
  int turn = 0;
  double now_mm = 0, then_mm = 0;  // rounded to 0.001 mm
  double saves_mm = 0;
};
struct HeldTurn {
  std::string ref;
  double suggested = 0, then_mm = 0;
  std::vector<std::string> collides_with;
};
struct TurnReport {
  std::size_t checked = 0;
  std::vector<TurnAdvice> suggestions;  // largest saving first, board order among equals
  std::vector<HeldTurn> held;
};

// `parts` in board order, already filtered; a part is examined when exactly
// two pads carry its reference.
TurnReport advise_turns(const AirlineNets& nets, const std::vector<TurnablePart>& parts, const TurnRules& rules);

}  // namespace kcore::geo
