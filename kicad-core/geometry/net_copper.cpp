#include "kicad-core/geometry/net_copper.h"

#include <cmath>
#include <numbers>

#include "kicad-core/geometry/arcs.h"

namespace kcore::geo {

void NetCopperTally::add(const std::string& net, const std::string& layer, double length) {
  if (net.empty()) return;
  NetCopper& n = nets_[net];
  n.length += length;
  n.by_layer[layer] += length;
  ++n.segments;
}

void NetCopperTally::track(const std::string& net, const std::string& layer, Pt a, Pt b) {
  add(net, layer, std::hypot(b.x - a.x, b.y - a.y));
}

void NetCopperTally::arc(const std::string& net, const std::string& layer, double radius, double start, double end) {
  const double sweep = sweep_ == ArcSweep::Reduced ? arc_sweep(start, end) : rising_sweep(start, end);
  add(net, layer, radius * sweep * std::numbers::pi / 180);
}

void NetCopperTally::via(const std::string& net) {
  if (!net.empty()) ++nets_[net].vias;
}

}  // namespace kcore::geo
