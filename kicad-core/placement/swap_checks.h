#pragma once
// What putting another footprint in a placed part's place leaves on the
// board, in KiCad's frame: the parts its courtyard now overlaps, and the pads
// whose tracks and vias no longer reach them (the copper stays where the old
// pads were).

#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/board_model/pcb.h"

namespace kcore {

// One pad of the part whose copper ends where the old pad of that number was
// and the new one is not.
struct PadLeftByCopper {
  std::string pad, net;
  std::vector<geo::Pt> ends;  // the track ends and vias on the old pad, board order
};

struct SwapFindings {
  std::vector<std::string> courtyardOverlaps;  // references, reference order
  std::vector<PadLeftByCopper> padsLeftByTracks;  // old pad order
};

// `fresh` is the new footprint where it will stand, in place of the board's
// footprint `ref`. Overlaps count where both courtyards are drawn, as KiCad's
// DRC judges them.
SwapFindings swap_findings(const Pcb& board, std::string_view ref, const PcbFootprint& fresh);

}  // namespace kcore
