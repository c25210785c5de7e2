#pragma once
// The serpentine search of the length tuners: which straight track of a net
// takes how many bumps of what height, where they stand along it, and which
// side of it is clear. Bumps are p/2 wide and A high; n of them add 2nA. The
// rules that differ between the tuners are fields of MeanderRules; what
// "clear" means for a new segment is the caller's (its board records).

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

// The first value of each rule below is the engine's length_tune tool's, the
// second kicad_length_tune's.
// Where each bump stands in its pitch cell: rising at the cell's start, or
// centred in it (rising a quarter pitch in).
enum class BumpPlacement { CellStart, CellCentre };
// The run kept free of bumps at each end of the track: twice the width, or
// the larger of that and half the pitch.
enum class BumpEndMargin { TwoWidths, HalfPitchOrTwoWidths };
// Which new segments a side must keep clear: every segment of the new path,
// or only the bumps' rises, tops and falls (the straight pieces between them
// lie on the old track).
enum class MeanderTest { WholePath, BumpsOnly };

struct MeanderRules {
  double clearance = 0.2;          // sets the default pitch
  double maxAmplitude = 3;         // the highest bump
  std::optional<double> pitch;     // default per track: max(4w, 2w + 4 clearance)
  double maxBumps = 1000;          // more on one track is no plan
  BumpPlacement placement = BumpPlacement::CellStart;
  BumpEndMargin endMargin = BumpEndMargin::TwoWidths;
  MeanderTest test = MeanderTest::WholePath;
};

struct MeanderTrack {
  Pt start, end;
  double length = 0;  // as the caller measures it; the track's direction is (end - start) / length
  double width = 0;
};

struct MeanderPlan {
  std::size_t track = 0;  // index of the winning candidate
  bool left = true;       // side +1: the normal (-u.y, u.x)
  int bumps = 0;
  double amplitude = 0, pitch = 0;
  std::vector<Pt> points;  // start, four per bump, end; consecutive repeats merged
};

enum class MeanderMiss { TooShort, Blocked };

struct MeanderSearch {
  std::optional<MeanderPlan> plan;
  std::vector<MeanderMiss> missed;  // one per candidate before the winner, in order
  int sides = 0;                    // sides tried over all candidates
};

// Whether the new segment a-b of candidate `track` keeps clear of the board.
using MeanderClear = std::function<bool(Pt a, Pt b, std::size_t track)>;

// The first candidate, in the order given, with room for the bumps that add
// `missing` and a clear side (left, then right).
MeanderSearch find_meander(const std::vector<MeanderTrack>& tracks, double missing, const MeanderRules& rules,
                           const MeanderClear& clear);

// The summed length of a polyline's segments (a serpentine's, a pair half's).
double polyline_length(const std::vector<Pt>& pts);

}  // namespace kcore::geo
