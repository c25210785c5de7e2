#pragma once
// Record writers the snapshot, the revision and the board reads share, and
// the helpers that flatten arcs, curves and circles into points.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/model.h"
#include "kicad-core/sexpr/token_tree.h"

namespace kcore {

// One object per edge; arcs keep their angles in both frames.
nlohmann::json outline_edges_json(const std::vector<OutlineEdge>& edges, bool standard);
// Sets `ref` when a reference is given; the record is returned either way.
nlohmann::json with_ref(nlohmann::json record, const std::optional<std::string>& ref);

// Points of an arc from its start angle, two degrees a step at most; equal
// angles make a full circle.
std::vector<Pt> arc_points(double cx, double cy, double r, double angle1, double angle2);
// The ring as a closed point list, last point not repeated.
std::vector<Pt> ring_polygon(const std::vector<OutlineEdge>& ring);
double ring_area(const std::vector<OutlineEdge>& ring);
// Sort orders: larger ring area first; larger largest x first.
bool larger_ring_first(const std::vector<OutlineEdge>& a, const std::vector<OutlineEdge>& b);
bool larger_max_x_first(const std::vector<Pt>& a, const std::vector<Pt>& b);

// Point i of 32 steps of a cubic Bezier; fewer control points use the first weights.
Pt bezier_point(const std::vector<Pt>& control, int i);
Pt circle_point16(double cx, double cy, double r, int i);

// (head, second atom) of each child list after `skip` leading children.
std::vector<std::pair<std::string, std::string>> child_pairs(TokenTree list, std::size_t skip);

}  // namespace kcore
