// "teardrops": a four-point copper polygon where a track end meets a via or
// pad of its net, kept clear of other nets' copper on the same layer.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "kicad-core/geometry/box_index.h"
#include "zelk-eda-checks/planners/route_common.h"
#include "zelk-eda-checks/planners/routing_tools.h"
#include "zelk-eda-checks/planners/via_plans.h"

namespace edachecks {

using nlohmann::json;

namespace planners::teardrop_detail {

struct Joint {
  std::string label, net, layer;  // empty layer: every layer
  Point centre;
  double size = 0;
};

struct Copper {
  std::string net, layer;  // empty layer: every layer
  BlockerShape shape;
};

// The copper distance of two shapes, never negative; containment either way
// gives 0. (The part map's shape distance, in the least form teardrops need.)
double teardrop_shape_distance(const BlockerShape& a, const BlockerShape& b) {
  if (b.is_capsule) return std::max(0.0, distance_to_shape(b.a, b.b, a) - b.half_width);
  const Point first = a.is_capsule ? a.a : (a.polygon.empty() ? Point{} : a.polygon.front());
  if (point_in_polygon(first, b.polygon)) return 0;
  double best = INFINITY;
  for (std::size_t i = 0; i < b.polygon.size(); ++i)
    best = std::min(best, distance_to_shape(b.polygon[i], b.polygon[(i + 1) % b.polygon.size()], a));
  return std::max(best, 0.0);
}

bool through(const json& pad) { return num_at(pad, "drill") > 0 || text_at(pad, "layer") == "*.Cu"; }

}  // namespace planners::teardrop_detail

json teardrops(const json& input) {
  using namespace planners::teardrop_detail;
  json failure;
  const json* board_in = planners::board_or_failure(input, failure);
  if (!board_in) return failure;
  const json& board = *board_in;
  const json args = arg_payload(input, "args").value_or(json::object());

  std::vector<std::string> targets{"via", "tht"};
  if (const json* t = member(args, "targets"); t && t->is_array()) {
    targets.clear();
    for (const json& v : *t) {
      if (!v.is_string()) continue;
      std::string low = v.get<std::string>();
      for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      targets.push_back(low);
    }
  }
  auto wants = [&](std::string_view kind) { return std::find(targets.begin(), targets.end(), kind) != targets.end(); };
  const double length_ratio = number_or(args, "lengthRatio", 0.5);
  const double width_ratio = number_or(args, "widthRatio", 1);
  const double clearance_arg = number_or(args, "clearanceMm", 0);
  if (auto bad = planners::refuse_non_finite(
          {{"lengthRatio", length_ratio}, {"widthRatio", width_ratio}, {"clearanceMm", clearance_arg}}))
    return *bad;
  const double clearance = std::fmax(rules_clearance_mm(rule_rows(input)).value_or(0.2), clearance_arg);

  std::vector<const json*> tracks;
  for (const json& t : array_at(board, "tracks"))
    if (!net_name(t).empty() && str_field(t, "layer").ends_with(".Cu")) tracks.push_back(&t);
  std::vector<Joint> joints;
  if (wants("via"))
    for (const json& v : array_at(board, "vias"))
      joints.push_back({"via", net_name(v), "", xy_of(member(v, "position") ? *member(v, "position") : json()),
                        num_at(v, "size")});
  for (const json& pad : array_at(board, "pads")) {
    const bool tht = through(pad);
    if (tht ? !wants("tht") : !wants("smd")) continue;
    joints.push_back({str_field(pad, "ref") + "." + str_field(pad, "name"), net_name(pad),
                      tht ? "" : str_field(pad, "layer"), xy_of(pad),
                      std::min(num_at(pad, "sizeX"), num_at(pad, "sizeY"))});
  }
  std::vector<Copper> copper;
  for (const json* t : tracks) {
    copper.push_back({net_name(*t), str_field(*t, "layer"), planners::track_capsule(*t)});
  }
  for (const json& v : array_at(board, "vias")) {
    copper.push_back({net_name(v), "", planners::via_circle(v)});
  }
  for (const json& pad : array_at(board, "pads"))
    copper.push_back({net_name(pad), through(pad) ? "" : str_field(pad, "layer"), pad_copper_polygon(pad)});
  std::vector<Box> boxes;
  for (const Copper& c : copper) boxes.push_back(shape_bbox(c.shape));
  const kcore::geo::BoxGrid copper_index(std::move(boxes));
  std::vector<Box> joint_boxes;
  for (const Joint& j : joints) joint_boxes.push_back({j.centre.x, j.centre.y, j.centre.x, j.centre.y});
  const kcore::geo::BoxGrid joint_index(std::move(joint_boxes));

  json drops = json::array(), skipped = json::array();
  std::vector<std::uint32_t> near;
  for (const json* t : tracks) {
    const std::string net = net_name(*t), layer = str_field(*t, "layer");
    const double w = num_at(*t, "width");
    const Point s = xy_of(member(*t, "start") ? *member(*t, "start") : json());
    const Point e = xy_of(member(*t, "end") ? *member(*t, "end") : json());
    for (const auto& [end, far] : {std::pair{s, e}, {e, s}}) {
      joint_index.query({end.x - 0.01, end.y - 0.01, end.x + 0.01, end.y + 0.01}, 0, near);
      const Joint* joint = nullptr;
      for (std::uint32_t k : near) {
        const Joint& j = joints[k];
        if (j.net != net || (!j.layer.empty() && j.layer != layer)) continue;
        if (std::hypot(j.centre.x - end.x, j.centre.y - end.y) < 0.01) {
          joint = &j;
          break;
        }
      }
      if (!joint) continue;
      const Point c = joint->centre;
      const double dist = std::hypot(far.x - c.x, far.y - c.y);
      if (dist < 1e-6) continue;
      const double r = joint->size / 2;
      const double h = std::min(r * width_ratio, r);
      const double len = std::min(joint->size * length_ratio + r, 0.8 * dist);
      if (w >= 0.9 * 2 * h || r >= len) continue;
      const Point u{(far.x - c.x) / dist, (far.y - c.y) / dist}, v{-u.y, u.x};
      BlockerShape poly;
      for (const auto& [a, b] : {std::pair{0.0, h}, {len, w / 2}, {len, -w / 2}, {0.0, -h}})
        poly.polygon.push_back(frame_point(c, u, v, a, b));
      const Box pb = shape_bbox(poly);
      copper_index.query({pb.min_x - clearance, pb.min_y - clearance, pb.max_x + clearance, pb.max_y + clearance}, 0,
                         near);
      const Copper* hit = nullptr;
      for (std::uint32_t k : near) {
        const Copper& cu = copper[k];
        if (cu.net == joint->net || (!cu.layer.empty() && cu.layer != layer)) continue;
        if (teardrop_shape_distance(poly, cu.shape) < clearance - 1e-9) {
          hit = &cu;
          break;
        }
      }
      if (hit) {
        skipped.push_back({{"at", joint->label},
                           {"net", joint->net},
                           {"layer", layer},
                           {"why", "no room: it would come within " + shortest_number(clearance) + " mm of " +
                                       hit->net}});
        continue;
      }
      json pts = json::array();
      for (const Point& p : poly.polygon) pts.push_back({round3(p.x), round3(p.y)});
      drops.push_back({{"at", joint->label}, {"net", joint->net}, {"layer", layer}, {"points", pts}});
    }
  }
  return {{"success", true},
          {"teardrops", drops},
          {"count", drops.size()},
          {"skipped", skipped},
          {"clearanceMm", clearance},
          {"targets", targets},
          {"lengthRatio", length_ratio},
          {"widthRatio", width_ratio},
          {"revision", planners::revision_of(board)},
          {"_hint", "A plan: draw each teardrop as a filled copper polygon on its layer and net (the tool's own "
                    "teardrop command where it has one), with expectedRevision: revision, then repour. Each keeps "
                    "clearanceMm from other nets' copper; skipped names the joints with no room."}};
}

}  // namespace edachecks
