#include "kicad-core/board_model/pcb_geometry.h"

#include "kicad-core/board_model/geometry.h"

namespace kcore {

PcbPoint local_to_board(PcbPoint local, double ox, double oy, double rotation_deg) {
  const geo::Pt p = geo::local_to_board({local.x, local.y}, ox, oy, rotation_deg);
  return {p.x, p.y};
}

std::vector<PcbPoint> arc_points_3pt(PcbPoint s, PcbPoint m, PcbPoint e) {
  std::vector<PcbPoint> out;
  for (const geo::Pt& p : geo::arc_points_3pt({s.x, s.y}, {m.x, m.y}, {e.x, e.y})) out.push_back({p.x, p.y});
  return out;
}

std::string flip_layer_name(std::string_view name, int copper_layers) {
  return geo::flip_layer_name(name, copper_layers);
}

}  // namespace kcore
