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

// Net name (exact text, byte order) to its copper; pieces without a net name
// are left out.
class NetCopperTally {
 public:
  void track(const std::string& net, const std::string& layer, Pt a, Pt b);
  // An arc of `radius` from `start` to `end` degrees (counter-clockwise);
  // equal angles sweep nothing.
  void arc(const std::string& net, const std::string& layer, double radius, double start, double end);
  void via(const std::string& net);
  const std::map<std::string, NetCopper>& nets() const { return nets_; }
  std::map<std::string, NetCopper> take() { return std::move(nets_); }

 private:
  void add(const std::string& net, const std::string& layer, double length);
  std::map<std::string, NetCopper> nets_;
};

}  // namespace kcore::geo
