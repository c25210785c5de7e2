#pragma once
// The board model: a .kicad_pcb read into plain records of copper, parts and
// outline, every point held y up (KiCad's y negated on reading).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kicad-core/board_model/geometry.h"

namespace kcore {

using geo::Pt;

struct OutlineEdge {
  enum class Kind { Line, Arc };
  Kind kind = Kind::Line;
  // Arcs only: they sweep with increasing angle from angle1 to angle2 (y up).
  double cx = 0, cy = 0, radius = 0, angle1 = 0, angle2 = 0;
  double sx = 0, sy = 0, ex = 0, ey = 0;
};
using OutlineRing = std::vector<OutlineEdge>;

// A copper graphic (gr_line, a side of a gr_rect, ...) is held as tracks and
// arcs too, for it is copper to keep clear of; `graphic` marks its pieces,
// which KiCad does not count among its tracks.
struct BoardTrack {
  std::string layer, net;
  std::optional<std::string> ref, uuid;
  double sx = 0, sy = 0, ex = 0, ey = 0, width = 0;
  bool graphic = false;
};

struct BoardArc {
  std::string layer, net;
  std::optional<std::string> ref;
  double cx = 0, cy = 0, radius = 0, angle1 = 0, angle2 = 0, width = 0;
  bool graphic = false;
};

struct BoardVia {
  std::string layer_from, layer_to;
  std::string net;
  std::string kind = "through";
  double x = 0, y = 0, size = 0, drill = 0;
};

struct BoardPad {
  bool anchor = false;
  double anchor_x = 0, anchor_y = 0;
  std::string ref, name, layer;
  std::vector<std::string> layers;
  std::string net, kicad_shape, pad_type;
  std::optional<std::vector<Pt>> copper_points;
  std::string shape;
  double x = 0, y = 0, size_x = 0, size_y = 0, rotation = 0, drill = 0;
};

struct BoardFootprint {
  std::string ref, value, lib_id;
  std::vector<std::string> attributes;
  double x = 0, y = 0, rotation = 0;
  bool bottom = false, has3d = false;
};

struct BoardZone {
  std::string net, layer;
  std::vector<Pt> points;
  std::vector<std::vector<Pt>> fills;
  std::optional<std::string> name, ref, uuid;
  std::int64_t priority = 0;
  bool hatched = false, graphic = false;
};

struct BoardKeepout {
  std::vector<std::string> layers;
  std::vector<Pt> points;
  std::map<std::string, std::string> rules;
  std::optional<std::string> ref;
};

struct BoardModel {
  std::vector<BoardTrack> tracks;
  std::vector<BoardArc> arcs;
  std::vector<BoardVia> vias;
  std::vector<BoardPad> pads;
  std::vector<BoardFootprint> footprints;
  std::vector<BoardZone> zones;
  std::vector<BoardKeepout> keepouts;
  std::vector<OutlineRing> outline;
  std::vector<std::string> copper_layers;
  std::uint64_t open_edges = 0;
};

}  // namespace kcore
