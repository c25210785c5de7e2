#pragma once
// Routed copper per net: tracks end to end, arcs along their sweep, vias
// counted (their barrels are not added). One tally behind every net length.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "kicad-core/geometry/plane.h"

namespace kcore::geo {

struct NetCopper {
  double length = 0;                       // unrounded sum
  std::map<std::string, double> by_layer;  // unrounded sums
  std::uint64_t vias = 0;
  std::uint64_t segments = 0;  // tracks and arcs
};

// How an arc's angles give its sweep: reduced to one turn (equal angles
// sweep nothing), or rising from the start (the end taken above it, so
// equal angles are a whole turn and angles past a turn apart sweep more).
// kicad_net_lengths (and routed_net_length) reduce; the engine's
// net_lengths tool rises.
enum class ArcSweep { Reduced, Rising };

// Net name (exact text, byte order) to its copper; pieces without a net name
// are left out.
class NetCopperTally {
 public:
  explicit NetCopperTally(ArcSweep sweep) : sweep_(sweep) {}
  void track(const std::string& net, const std::string& layer, Pt a, Pt b);
  // An arc of `radius` from `start` to `end` degrees, swept by the tally's rule.
  void arc(const std::string& net, const std::string& layer, double radius, double start, double end);
  void via(const std::string& net);
  const std::map<std::string, NetCopper>& nets() const { return nets_; }
  std::map<std::string, NetCopper> take() { return std::move(nets_); }

 private:
  void add(const std::string& net, const std::string& layer, double length);
  ArcSweep sweep_;
  std::map<std::string, NetCopper> nets_;
};

}  // namespace kcore::geo
