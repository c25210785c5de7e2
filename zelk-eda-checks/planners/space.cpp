// "find_space": free spots for a part near another part or a point, or (check
// mode) what already overlaps; "check_orientation": quarter turns of two-pad
// parts scored by the airline length of their nets.

#include "zelk-eda-checks/planners/space.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/free_space.h"
#include "kicad-core/geometry/orientation.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace space_impl {

constexpr const char* kSearchHint =
    "spots[].x/y are where the part's origin goes: move_parts {parts:[{ref, x, y, rotation}]}, then repour (pours "
    "are not avoided: they clear round the new pads). Each spot keeps clearanceMm from other part boxes on that "
    "side, from that side's tracks and vias, and edgeMm from the outline; nearest first. find_space {check: true} "
    "lists parts that already overlap.";
constexpr const char* kCheckHint =
    "Overlaps compare part boxes (pads, and 3D bodies when given) on the same side; placement_check adds margins, "
    "stacked parts and mounting holes. find_space {near, part} finds a free spot; move_parts moves it.";
constexpr const char* kOrientationHint =
    "Advisory only: each two-pad part's quarter turns scored by airline length (MST of a routable net with the pad "
    "there; distance to the nearest pad of a plane-like net such as GND). Turn with move_parts {parts:[{ref, "
    "rotation}]} (position kept), then reroute those nets. Routed copper is not considered: on a routed board, "
    "treat these as hints.";
constexpr double kGrid = 0.25;

json box_json(const Box& b) { return json::array({round3(b.min_x), round3(b.min_y), round3(b.max_x), round3(b.max_y)}); }

struct PartEntry {
  std::string ref;
  PartBox shape;
};

std::vector<PartEntry> part_list(const json& board, const json& input) {
  std::map<std::string, Box> extra;
  if (std::optional<std::vector<BodyBox>> bodies = body_boxes(input))
    for (const BodyBox& b : *bodies) {
      auto [it, fresh] = extra.emplace(b.ref, b.box);
      if (!fresh) it->second = box_union(it->second, b.box);
    }
  std::vector<PartEntry> out;
  for (auto& [ref, shape] : part_shapes(board, extra)) out.push_back({ref, shape});
  return out;
}

const PartEntry* find_entry(const std::vector<PartEntry>& parts, std::string_view ref) {
  for (const PartEntry& p : parts)
    if (equals_ignore_ascii_case(p.ref, ref)) return &p;
  return nullptr;
}

json check_mode(const json& board, const json& input, const std::vector<PartEntry>& parts, const Polygon& outline,
                PairSearch search) {
  const std::optional<std::vector<BodyBox>> bodies = body_boxes(input);
  const json& pads = array_at(board, "pads");
  std::vector<Box> boxes;
  for (const PartEntry& p : parts) boxes.push_back(p.shape.box);
  json overlaps = json::array(), stacked = json::array();
  for (const auto& [i, j] : close_box_pairs(boxes, 0, search)) {
    if (parts[i].shape.bottom != parts[j].shape.bottom || !kcore::geo::boxes_overlap(boxes[i], boxes[j], 0)) continue;
    const json pair = {parts[i].ref, parts[j].ref};
    if (bodies && parts_stacked(pads, *bodies, parts[i].ref, parts[j].ref, 0))
      stacked.push_back(pair);
    else
      overlaps.push_back(pair);
  }
  json outside = json::array();
  if (outline.size() >= 3) {
    std::map<std::string, bool> out_of;
    for (const json& pad : pads) {
      const json* ref = member(pad, "ref");
      if (!ref || !ref->is_string()) continue;
      bool& flag = out_of[ref->get<std::string>()];
      if (!flag && !point_in_polygon(xy_of(pad), outline)) flag = true;
    }
    for (const PartEntry& p : parts)
      if (out_of[p.ref]) outside.push_back(p.ref);
  }
  return {{"success", true},   {"overlaps", std::move(overlaps)}, {"stacked", std::move(stacked)},
          {"outsideOutline", std::move(outside)}, {"parts", parts.size()}, {"bodiesUsed", bodies.has_value()},
          {"_hint", kCheckHint}};
}

}  // namespace space_impl

json find_space_with(const json& input, PairSearch search) {
  namespace si = space_impl;
  const BoardView view = checked_board_view(input, BodyCheck::Rows);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);
  const Polygon outline = outline_polygon(board);
  const std::vector<si::PartEntry> parts = si::part_list(board, input);
  if (is_true_at(args, "check")) return si::check_mode(board, input, parts, outline, search);

  // The part to place: one on the board, or a size.
  const si::PartEntry* moving = nullptr;
  if (std::optional<std::string> part = text_at(args, "part")) moving = si::find_entry(parts, *part);
  double w = 0, h = 0;
  Point offset;
  bool bottom = false;
  if (moving) {
    const Box& b = moving->shape.box;
    w = b.max_x - b.min_x;
    h = b.max_y - b.min_y;
    const Point centre{(b.min_x + b.max_x) / 2, (b.min_y + b.max_y) / 2};
    Point origin = centre;
    for (const json& c : array_at(board, "components")) {
      const std::optional<std::string> ref = text_at(c, "ref");
      if (!ref || !equals_ignore_ascii_case(*ref, moving->ref)) continue;
      if (const json* x = member(c, "x"); x && x->is_number()) origin.x = as_f64_or_zero(*x);
      if (const json* y = member(c, "y"); y && y->is_number()) origin.y = as_f64_or_zero(*y);
      break;
    }
    offset = {origin.x - centre.x, origin.y - centre.y};
    bottom = moving->shape.bottom;
  } else {
    const json* size = member(args, "sizeMm");
    if (!size || !size->is_array() || size->size() != 2)
      return fail("bad_args", "part (a designator on the board) or sizeMm [w, h] is required");
    w = std::max(as_f64_or_zero((*size)[0]), 0.01);
    h = std::max(as_f64_or_zero((*size)[1]), 0.01);
    if (!std::isfinite(w) || !std::isfinite(h) || w > 1e4 || h > 1e4)
      return fail("bad_args", "sizeMm must hold two finite numbers of mm, at most 10000");
  }
  if (std::optional<std::string> side = text_at(args, "side"); side == "top" || side == "bottom")
    bottom = *side == "bottom";

  Point centre;
  if (std::optional<std::string> near = text_at(args, "near")) {
    const si::PartEntry* p = si::find_entry(parts, *near);
    if (!p) return fail("no_such_part", *near + " is not on the board");
    centre = {(p->shape.box.min_x + p->shape.box.max_x) / 2, (p->shape.box.min_y + p->shape.box.max_y) / 2};
  } else if (const json* at = member(args, "at"); at && at->is_object()) {
    centre = xy_of(*at);
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || std::fabs(centre.x) > 1e4 ||
        std::fabs(centre.y) > 1e4)
      return fail("bad_args", "at {x, y} must hold finite numbers of mm, at most 10000");
  } else {
    return fail("bad_args", "near (a designator) or at {x, y} is required");
  }
  // The lengths' bounds after the part, side and centre, which answer first.
  if (std::optional<json> f = arg_numbers_fault(args, {"radiusMm", "clearanceMm", "edgeMm"})) return *f;

  const json* radius_arg = member(args, "radiusMm");
  const double radius = radius_arg && radius_arg->is_number() ? as_f64_or_zero(*radius_arg) : 10;
  if (radius > kFindSpaceMaxRadiusMm)
    return fail("bad_args", "radiusMm is at most " + shortest_number(kFindSpaceMaxRadiusMm) +
                                " mm: the search grid grows with its square. Search near another part or point");
  std::uint64_t count = 5;
  if (const json* c = member(args, "count");
      c && (c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0)))
    count = c->get<std::uint64_t>();
  const double clearance = number_or(args, "clearanceMm", 0.25);
  const double edge = number_or(args, "edgeMm", 0.3);
  const json* copper_arg = member(args, "copper");
  const bool copper = !(copper_arg && copper_arg->is_boolean() && !copper_arg->get<bool>());

  std::vector<kcore::geo::SpaceObstacle> obstacles;
  for (const si::PartEntry& p : parts) {
    if (p.shape.bottom != bottom) continue;
    if (moving && equals_ignore_ascii_case(p.ref, moving->ref)) continue;
    obstacles.push_back(kcore::geo::SpaceObstacle::of_box(kcore::geo::grown(p.shape.box, clearance)));
  }
  if (copper) {
    const std::string layer = bottom ? "B.Cu" : "F.Cu";
    for (const json& t : array_at(board, "tracks")) {
      const std::optional<std::string> net = text_at(t, "net");
      if (text_at(t, "layer") != layer || !net || net->empty()) continue;
      const json* s = member(t, "start");
      const json* e = member(t, "end");
      const Point a = s ? xy_of(*s) : Point{}, b = e ? xy_of(*e) : Point{};
      obstacles.push_back(kcore::geo::SpaceObstacle::of_box(kcore::geo::grown(
          {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)}, num_at(t, "width") / 2 + clearance)));
    }
    for (const json& v : array_at(board, "vias")) {
      const json* p = member(v, "position");
      const Point c = p ? xy_of(*p) : Point{};
      obstacles.push_back(kcore::geo::SpaceObstacle::of_box(kcore::geo::grown({c.x, c.y, c.x, c.y}, num_at(v, "size") / 2 + clearance)));
    }
  }

  const json size_json = json::array({round3(w), round3(h)});
  const json part_json = moving ? json(moving->ref) : json(nullptr);
  auto answer = [&](json spots) {
    return json{{"success", true}, {"found", true}, {"spots", std::move(spots)}, {"part", part_json},
                {"sizeMm", size_json},  {"side", bottom ? "bottom" : "top"}, {"_hint", si::kSearchHint}};
  };
  // Nothing asked, nothing searched.
  if (count == 0) return answer(json::array());
  // A part wider or taller than the board can go nowhere on it, whatever the radius.
  if (outline.size() >= 3) {
    Box ob{outline[0].x, outline[0].y, outline[0].x, outline[0].y};
    for (const Point& p : outline) ob = box_union(ob, {p.x, p.y, p.x, p.y});
    const double room_w = ob.max_x - ob.min_x - 2 * edge, room_h = ob.max_y - ob.min_y - 2 * edge;
    if (w > room_w || h > room_h) {
      json r = answer(json::array());
      r["found"] = false;
      r["reason"] = "a " + shortest_number(round3(w)) + " x " + shortest_number(round3(h)) +
                    " mm part does not fit on the " + shortest_number(round3(ob.max_x - ob.min_x)) + " x " +
                    shortest_number(round3(ob.max_y - ob.min_y)) + " mm board with edgeMm " + shortest_number(edge) +
                    " from its edge";
      return r;
    }
  }

  kcore::geo::FreeSpaceRules rules;
  rules.step = si::kGrid;
  rules.radius = radius;
  rules.edge_mm = edge;
  rules.taken_clearance = clearance;
  rules.count = static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));
  rules.scan = search == PairSearch::Indexed ? kcore::geo::ObstacleScan::Indexed : kcore::geo::ObstacleScan::Linear;
  json spots = json::array();
  for (const kcore::geo::FreeSpot& c : kcore::geo::find_free_spots(centre, {-w / 2, -h / 2, w / 2, h / 2}, outline, obstacles, rules))
    spots.push_back({{"x", round3(c.at.x + offset.x)},
                     {"y", round3(c.at.y + offset.y)},
                     {"distanceMm", round3(c.distance)},
                     {"extent", si::box_json({c.at.x - w / 2, c.at.y - h / 2, c.at.x + w / 2, c.at.y + h / 2})}});
  if (spots.empty()) {
    json f = fail("no_space", "no free " + shortest_number(round3(w)) + " x " + shortest_number(round3(h)) +
                                  " mm spot within " + shortest_number(radius) + " mm");
    f["spots"] = json::array();
    return f;
  }
  return answer(std::move(spots));
}

json find_space(const json& input) { return find_space_with(input, PairSearch::Indexed); }

// ---- orientation advice ----

json check_orientation(const json& input) {
  const BoardView view = checked_board_view(input, BodyCheck::None, {"minImprovementMm"});
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);
  kcore::geo::TurnRules rules;
  rules.min_gain_mm = number_or(args, "minImprovementMm", 0.6);
  rules.list_unturned = true;
  std::uint64_t plane_pads = 12;
  if (const json* p = member(args, "planeNetPads");
      p && (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0)))
    plane_pads = p->get<std::uint64_t>();
  std::vector<std::string> wanted;
  for (const json& v : array_at(args, "parts"))
    if (v.is_string()) wanted.push_back(v.get<std::string>());

  std::vector<kcore::geo::AirlinePad> pads;
  for (const json& pad : array_at(board, "pads")) pads.push_back({str_field(pad, "ref"), text_at(pad, "net").value_or(""), xy_of(pad)});
  const kcore::geo::AirlineNets nets =
      kcore::geo::airline_nets(std::move(pads), static_cast<std::size_t>(plane_pads), kcore::geo::SharedNetScore::EachPad);
  std::vector<kcore::geo::TurnablePart> parts;
  for (const json& comp : array_at(board, "components")) {
    const std::string ref = str_field(comp, "ref");
    if (!wanted.empty() && std::none_of(wanted.begin(), wanted.end(),
                                        [&](const std::string& w) { return equals_ignore_ascii_case(w, ref); }))
      continue;
    parts.push_back({ref, {num_at(comp, "x"), num_at(comp, "y")}, num_at(comp, "rotation")});
  }
  // Part boxes: pads, and bodies (courtyards) when the input carries them.
  std::vector<kcore::geo::PartRoom> rooms;
  for (const space_impl::PartEntry& p : space_impl::part_list(board, input)) rooms.push_back({p.ref, p.shape.bottom, p.shape.box});
  rules.rooms = &rooms;
  const kcore::geo::TurnReport report = kcore::geo::advise_turns(nets, parts, rules);

  json suggestions = json::array(), colliding = json::array();
  for (const kcore::geo::TurnAdvice& s : report.suggestions)
    suggestions.push_back({{"ref", s.ref},
                           {"rotation", s.rotation},
                           {"suggested", s.suggested},
                           {"airlineNowMm", s.now_mm},
                           {"airlineThenMm", s.then_mm},
                           {"savesMm", s.saves_mm}});
  for (const kcore::geo::HeldTurn& h : report.held)
    colliding.push_back({{"ref", h.ref}, {"suggested", h.suggested}, {"airlineThenMm", h.then_mm}, {"collidesWith", h.collides_with}});
  return {{"success", true}, {"checked", report.checked}, {"suggestions", std::move(suggestions)},
          {"collides", std::move(colliding)}, {"_hint", space_impl::kOrientationHint}};
}

}  // namespace edachecks
