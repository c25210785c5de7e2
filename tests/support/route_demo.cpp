#include "tests/support/route_demo.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_model/pcb.h"
#include "tests/support/files.h"

namespace trelvo_test {

namespace {

using nlohmann::json;

json demo_waypoint(const std::vector<kcore::PlacedPad>& pads, const std::string& net, double x, double y,
                   const std::string& layer, bool first) {
  for (const kcore::PlacedPad& p : pads)
    if (p.net_name == net && std::abs(p.x - x) < 1e-6 && std::abs(p.y - y) < 1e-6) {
      if (!first || p.footprint_layer == layer) return p.name;
      return {{"pad", p.name}, {"layer", layer}};
    }
  if (first) return {{"x", x}, {"y", y}, {"layer", layer}};
  return {x, y};
}

}  // namespace

std::string without_net_copper(const std::string& text, const std::string& net) {
  std::string out;
  std::size_t from = 0;
  const std::string tag = "(net \"" + net + "\")";
  for (std::size_t at = 0; (at = text.find("\n\t(", at)) != std::string::npos; ++at) {
    const std::size_t open = at + 2;
    if (text.compare(open, 8, "(segment") != 0 && text.compare(open, 4, "(via") != 0) continue;
    const std::string item = list_text_at(text, open);
    if (item.find(tag) == std::string::npos) continue;
    out += text.substr(from, at - from);
    from = open + item.size();
  }
  return out + text.substr(from);
}

json demo_net_route(const std::string& text, const std::string& net) {
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(text);
  if (!pcb) return json::object();
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(*pcb);
  json paths = json::array();
  double width = 1e9, via_size = 1e9, via_drill = 1e9;
  for (const kcore::PcbSegment& s : pcb->segments) {
    if (s.net.name != net || !s.start || !s.end || !s.width || !s.layer) continue;
    width = std::min(width, *s.width);
    paths.push_back({demo_waypoint(pads, net, s.start->x, s.start->y, *s.layer, true),
                     demo_waypoint(pads, net, s.end->x, s.end->y, *s.layer, false)});
  }
  for (const kcore::PcbVia& v : pcb->vias) {
    if (v.net.name != net || !v.at || !v.size || !v.drill) continue;
    via_size = std::min(via_size, *v.size);
    via_drill = std::min(via_drill, *v.drill);
    paths.push_back({json{v.at->x, v.at->y}, {{"x", v.at->x}, {"y", v.at->y}, {"layer", "B.Cu"}}});
  }
  return {{"net", net}, {"width", width}, {"viaSize", via_size}, {"viaDrill", via_drill}, {"paths", paths}};
}

}  // namespace trelvo_test
