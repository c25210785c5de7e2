// "place_decoupling": chooses the decoupling capacitors of one IC (its supply
// nets, the capacitors across ground and a supply that no other IC is nearer
// to) and places each just outside the IC's box beside a pin of its net,
// power pad towards the pin, clear of other parts, the outline and the IC's
// planned fanout; then checks the moved board with the placement review.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/beside.h"
#include "kicad-core/geometry/net_names.h"
#include "kicad-core/geometry/part_kinds.h"

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placement.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace decoupling_impl {

constexpr const char* kHint =
    "Read the plan, then send moveArgs to move_parts. The caps' old tracks stay where they were: route the stubs "
    "again (plan_route, route_net) and repour. leftOut lists caps the default left for another IC or a signal net; "
    "name them in caps to place them here.";

double nearest_on_net(const json& pad, const PlacedPart& part, const std::string& net) {
  const Point p = xy_of(pad);
  double best = std::numeric_limits<double>::max();
  for (const json* q : part.pads) {
    if (net_name(*q) != net) continue;
    const Point c = xy_of(*q);
    best = std::min(best, std::hypot(c.x - p.x, c.y - p.y));
  }
  return best;
}

struct Candidate {
  const json* supply_pad = nullptr;
  std::string net;
};

struct Choice {
  std::string ic;
  const PlacedPart* part = nullptr;
  Box box;
  double gap = 0.3;
  std::vector<std::string> power_nets, supply_nets, eligible;
  std::vector<std::string> chosen;
  json left_out = json::array();
};

struct KeepOut {
  std::string net;
  BlockerShape shape;
};

struct Round {
  json placements = json::array();
  json skipped = json::array();
  json moves = json::array();
};

std::string upper(std::string_view s) { return ascii_upper(s); }

// The first half: input, IC, nets and the capacitors to place.
std::optional<json> choose(const json& args, const PartMap& map, Choice& c) {
  std::optional<std::string> text;
  if (const json* ic = member(args, "ic")) {
    if (ic->is_string()) text = ic->get<std::string>();
  } else {
    text = text_at(args, "ref");
  }
  const std::string wanted = text ? trimmed(*text) : std::string();
  if (wanted.empty()) return fail("bad_args", "ic is required: the IC's reference (\"U1\")");
  // The gap's bound after the IC text: a call without an IC hears that first.
  if (std::optional<json> f = arg_numbers_fault(args, {"gapMm", "gap"})) return f;
  const json* g = member(args, "gapMm");
  if (!g) g = member(args, "gap");
  c.gap = g && g->is_number() ? std::max(as_f64_or_zero(*g), 0.0) : 0.3;

  auto it = find_part(map, wanted);
  if (it == map.end()) return fail("no_such_part", wanted + " is not a part on this board");
  c.ic = it->first;
  c.part = &it->second;
  const std::optional<Box> box = part_box_turned(*c.part, c.part->x, c.part->y, c.part->rotation);
  if (!box) return fail("no_pads", c.ic + " has no pads in the board model");
  c.box = *box;

  std::set<std::string> power;
  for (const json* pad : c.part->pads) {
    const std::string net = net_name(*pad);
    if (!net.empty() && !kcore::names::is_ground(net, kcore::names::GroundNames::WholeName)) power.insert(net);
  }
  c.power_nets.assign(power.begin(), power.end());

  std::map<std::string, Candidate> candidates;
  std::map<std::string, int> per_net;
  for (const auto& [ref, part] : map) {
    std::vector<std::string> nets;
    for (const json* pad : part.pads) nets.push_back(net_name(*pad));
    const std::optional<std::size_t> supply = kcore::names::decoupling_supply_pad(
        ref, nets, kcore::names::LetterCase::AsWritten, kcore::names::GroundNames::WholeName);
    if (!supply) continue;
    candidates[ref] = {part.pads[*supply], nets[*supply]};
    ++per_net[nets[*supply]];
  }
  for (const std::string& net : c.power_nets)
    if (is_supply_net(per_net, net)) c.supply_nets.push_back(net);

  const json* caps = member(args, "caps");
  if (caps && caps->is_array()) {
    c.eligible = c.power_nets;
    for (const json& v : *caps)
      if (v.is_string()) c.chosen.push_back(v.get<std::string>());
  } else {
    c.eligible = c.supply_nets;
    std::vector<std::pair<const std::string*, const PlacedPart*>> others;
    for (const auto& [ref, part] : map)
      if (kcore::names::is_ic(ref, part.pads.size(), kcore::names::LetterCase::AsWritten) &&
          part.bottom == c.part->bottom)
        others.emplace_back(&ref, &part);
    for (const auto& [ref, cand] : candidates) {
      if (!std::binary_search(c.power_nets.begin(), c.power_nets.end(), cand.net)) continue;
      if (!is_supply_net(per_net, cand.net)) {
        c.left_out.push_back({{"cap", ref}, {"net", cand.net}, {"why", "signal_net"},
                              {"detail", cand.net + " has one cap to ground and is not named like a supply: a "
                                                    "crystal's load or a filter. Pass caps to place it anyway"}});
        continue;
      }
      const double d0 = nearest_on_net(*cand.supply_pad, *c.part, cand.net);
      const std::string* taker = nullptr;
      double best = d0;
      for (const auto& [other_ref, other] : others) {
        if (*other_ref == c.ic) continue;
        const double d = nearest_on_net(*cand.supply_pad, *other, cand.net);
        if (d < best) best = d, taker = other_ref;
      }
      if (taker) {
        c.left_out.push_back({{"cap", ref}, {"net", cand.net}, {"why", "nearer_another_ic"},
                              {"detail", ref + " is nearer " + *taker + "'s " + cand.net +
                                             " pin; it decouples that IC. Pass caps to place it here anyway"}});
        continue;
      }
      c.chosen.push_back(ref);
    }
  }
  std::stable_sort(c.chosen.begin(), c.chosen.end(),
                   [](const std::string& a, const std::string& b) { return designator_before(a, b); });
  if (!c.chosen.empty()) return std::nullopt;
  json f = fail("no_caps", "no capacitor across ground and a supply of " + c.ic + ": pass caps:[...]");
  f["icPowerNets"] = c.supply_nets;
  f["leftOut"] = c.left_out;
  return f;
}

std::vector<KeepOut> fanout_keep_outs(const json& board, const json& input, const std::string& ic,
                                      double& clearance) {
  std::vector<KeepOut> out;
  clearance = -0.000001;
  const json plan = plan_fanout_for(board, input, {{"ref", ic}}, PairSearch::Indexed);
  if (!is_true_at(plan, "success")) return out;
  const double w = num_at(plan, "widthMm") / 2;
  const double v = member(plan, "via") ? num_at(*member(plan, "via"), "size") / 2 : 0;
  std::map<std::string, const json*> by_pin;
  for (const json& pad : array_at(board, "pads")) by_pin.emplace(pad_pin_id(pad), &pad);
  auto capsule = [](Point a, Point b, double r) {
    BlockerShape s;
    s.is_capsule = true;
    s.a = a, s.b = b, s.half_width = r;
    return s;
  };
  for (const json& row : array_at(plan, "pads")) {
    auto it = by_pin.find(str_field(row, "pad"));
    const std::optional<std::string> net = text_at(row, "net");
    if (it == by_pin.end() || !net) continue;
    const Point c = xy_of(*it->second);
    if (const json* end = member(row, "stubEnd")) out.push_back({*net, capsule(c, xy_pair(*end), w)});
    if (const json* via = member(row, "via")) {
      const Point p = xy_pair(*via);
      out.push_back({*net, capsule(c, p, w)});
      out.push_back({*net, capsule(p, p, v)});
    }
  }
  clearance = num_at(plan, "clearanceMm") - 0.000001;
  return out;
}

// The copy of one pad row with the part moved to (x, y, rotation).
json moved_pad(const json& pad, const PlacedPart& part, double x, double y, double rotation) {
  json out = pad;
  const Point c = turn_point(part, xy_of(pad), x, y, rotation);
  out["x"] = c.x;
  out["y"] = c.y;
  out["rotation"] = num_at(pad, "rotation") + rotation - part.rotation;
  out.erase("copperPoints");
  return out;
}

struct Placer {
  const json& board;
  const PartMap& map;
  const Choice& c;
  const Polygon& outline;
  const std::vector<KeepOut>& keep_outs;
  double keep_out_clearance;

  Round run(const std::set<std::string>& excluded) const {
    Round r;
    std::set<std::string> skip;
    for (const std::string& ref : c.chosen)
      if (!excluded.count(upper(ref))) skip.insert(upper(ref));
    std::vector<Box> obstacles;
    for (const auto& [ref, part] : map) {
      if (part.bottom != c.part->bottom || skip.count(upper(ref))) continue;
      if (std::optional<Box> b = part_box_turned(part, part.x, part.y, part.rotation)) obstacles.push_back(*b);
    }
    for (const json& pad : array_at(board, "pads")) {
      if (!(text_at(pad, "layer") == "*.Cu" || num_at(pad, "drill") > 0)) continue;
      const json* ref = member(pad, "ref");
      auto it = ref && ref->is_string() ? map.find(ref->get<std::string>()) : map.end();
      if (it != map.end() && it->second.bottom == c.part->bottom) continue;
      const double drill = num_at(pad, "drill");
      obstacles.push_back(kcore::geo::rotated_rect_bbox(num_at(pad, "x"), num_at(pad, "y"), std::max(num_at(pad, "sizeX"), drill),
                                          std::max(num_at(pad, "sizeY"), drill), num_at(pad, "rotation")));
    }
    std::vector<std::string> used;
    for (const std::string& cap : c.chosen) place(cap, obstacles, used, r);
    return r;
  }

  void place(const std::string& wanted, std::vector<Box>& obstacles, std::vector<std::string>& used,
             Round& r) const {
    auto it = find_part(map, wanted);
    if (it == map.end()) {
      r.skipped.push_back({{"cap", wanted}, {"why", "no_such_part"}});
      return;
    }
    const std::string& ref = it->first;
    const PlacedPart& cap = it->second;
    if (cap.bottom != c.part->bottom) {
      r.skipped.push_back({{"cap", ref}, {"why", "other_side"},
                           {"detail", ref + " is on the other side from " + c.ic +
                                          ": move it over first (move_parts with side)"}});
      return;
    }
    const json* power = nullptr;
    for (const json* pad : cap.pads)
      if (std::find(c.eligible.begin(), c.eligible.end(), net_name(*pad)) != c.eligible.end()) {
        power = pad;
        break;
      }
    if (!power) {
      r.skipped.push_back({{"cap", ref}, {"why", "no_shared_power_net"}});
      return;
    }
    const std::string net = net_name(*power);
    std::vector<json> pins;
    for (const json* pad : c.part->pads)
      if (net_name(*pad) == net) pins.push_back(*pad);
    std::stable_sort(pins.begin(), pins.end(),
                     [&](const json& a, const json& b) { return decoupling_candidate_less(a, b, used); });
    const json& pin = pins.front();
    const std::string pin_name = str_field(pin, "name");
    used.push_back(pin_name);
    const Point pin_at = xy_of(pin);
    const kcore::geo::BoxSide side = kcore::geo::nearest_box_side(c.box, pin_at, kcore::geo::YAxis::Up);

    const double rotation = kcore::geo::facing_quarter_turn(
        [&](int degrees) { return turn_point(cap, xy_of(*power), 0, 0, degrees); }, side, 0);
    const std::optional<Box> base = part_box_turned(cap, 0, 0, rotation);
    if (!base) {
      r.skipped.push_back({{"cap", ref}, {"why", "no_pads"}});
      return;
    }
    const Point off = turn_point(cap, xy_of(*power), 0, 0, rotation);
    const kcore::geo::BesideSpot spot = kcore::geo::spot_beside(c.box, c.gap, side, *base, off, pin_at);

    for (int k = 0; k < kcore::geo::kBesideTries; ++k) {
      const int t = kcore::geo::beside_steps(k);
      const double x = round3(spot.first.x + (spot.along_x ? t * spot.step : 0));
      const double y = round3(spot.first.y + (spot.along_x ? 0 : t * spot.step));
      const std::optional<Box> A = part_box_turned(cap, x, y, rotation);
      if (!A || !fits(cap, *A, x, y, rotation, obstacles)) continue;
      obstacles.push_back(*A);
      const Point pp = turn_point(cap, xy_of(*power), x, y, rotation);
      r.placements.push_back({{"cap", ref},
                              {"net", net},
                              {"pin", c.ic + "." + pin_name},
                              {"side", side.name},
                              {"x", x},
                              {"y", y},
                              {"rotation", static_cast<int>(rotation)},
                              {"powerPad", ref + "." + str_field(*power, "name")},
                              {"padToPinMm", round3(std::hypot(pp.x - pin_at.x, pp.y - pin_at.y))},
                              {"slidMm", round3(t * spot.step)},
                              {"from", {{"x", cap.x}, {"y", cap.y}, {"rotation", cap.rotation}}}});
      r.moves.push_back({{"ref", ref}, {"x", x}, {"y", y}, {"rotation", static_cast<int>(rotation)}});
      return;
    }
    r.skipped.push_back(
        {{"cap", ref}, {"why", "no_free_spot"}, {"pin", c.ic + "." + pin_name}, {"side", side.name}});
  }

  bool fits(const PlacedPart& cap, const Box& A, double x, double y, double rotation,
            const std::vector<Box>& obstacles) const {
    for (const Box& o : obstacles)
      if (!(box_gap(o, A) >= c.gap - 0.001)) return false;
    if (outline.size() >= 3)
      for (const Point corner : {Point{A.min_x, A.min_y}, Point{A.max_x, A.min_y}, Point{A.max_x, A.max_y},
                                 Point{A.min_x, A.max_y}})
        if (!point_in_polygon(corner, outline)) return false;
    for (const json* pad : cap.pads) {
      const std::string net = net_name(*pad);
      const BlockerShape shape = pad_copper_polygon(moved_pad(*pad, cap, x, y, rotation));
      for (const KeepOut& k : keep_outs)
        if (k.net != net && !(shape_distance(shape, k.shape) >= keep_out_clearance)) return false;
    }
    return true;
  }
};

// The review of the board with the caps moved, narrowed to the rows about them.
json validate(const json& board, const json& input, const PartMap& map, const json& moves) {
  if (moves.empty()) return {{"ok", true}, {"reason", "nothing to place"}};
  std::map<std::string, const json*> moved;
  for (const json& m : moves) moved[m["ref"].get<std::string>()] = &m;
  json copy = board;
  for (json& comp : copy["components"]) {
    auto it = moved.find(str_field(comp, "ref"));
    if (it == moved.end()) continue;
    comp["x"] = (*it->second)["x"];
    comp["y"] = (*it->second)["y"];
    comp["rotation"] = (*it->second)["rotation"];
  }
  auto pose = [&](const std::string& ref) {
    const json& m = *moved.at(ref);
    return std::tuple{num_at(m, "x"), num_at(m, "y"), num_at(m, "rotation")};
  };
  if (copy.contains("pads") && copy["pads"].is_array())
    for (json& pad : copy["pads"]) {
      const std::string ref = str_field(pad, "ref");
      if (!moved.count(ref)) continue;
      const auto [x, y, rot] = pose(ref);
      const PlacedPart& part = map.at(ref);
      json next = moved_pad(pad, part, x, y, rot);
      next["rotation"] = kcore::geo::wrap_360(next["rotation"].get<double>());
      pad = std::move(next);
    }
  json bodies = nullptr;
  if (std::optional<json> payload = arg_payload(input, "bodies")) {
    bodies = *payload;
    json* list = bodies.is_array() ? &bodies : (bodies.contains("bodies") ? &bodies["bodies"] : nullptr);
    if (list && list->is_array())
      for (json& row : *list) {
        const std::string ref = str_field(row, "ref");
        if (!moved.count(ref)) continue;
        const auto [x, y, rot] = pose(ref);
        const PlacedPart& part = map.at(ref);
        // Read the body as the readers do (corners, a turned rectangle, or a
        // box) and move that; a moved box alone would leave corners behind.
        json one = json::array({row});
        const std::vector<BodyBox> read = *body_boxes({{"bodies", one}});
        if (read.empty()) continue;
        const BodyBox& b = read.front();
        std::vector<Point> corners = b.corners ? *b.corners
                                               : std::vector<Point>{{b.box.min_x, b.box.min_y}, {b.box.max_x, b.box.min_y},
                                                                    {b.box.max_x, b.box.max_y}, {b.box.min_x, b.box.max_y}};
        Box box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
        json moved_corners = json::array();
        for (Point& p : corners) {
          p = turn_point(part, p, x, y, rot);
          box = box_union(box, {p.x, p.y, p.x, p.y});
          moved_corners.push_back({p.x, p.y});
        }
        row["x0"] = box.min_x, row["y0"] = box.min_y, row["x1"] = box.max_x, row["y1"] = box.max_y;
        if (b.corners) row["corners"] = std::move(moved_corners);
        row.erase("cx"), row.erase("cy"), row.erase("w"), row.erase("h");
        if (!b.corners) row.erase("corners");
      }
  }
  const json review = placement_check({{"board", std::move(copy)}, {"bodies", bodies}, {"args", json::object()}});
  if (!is_true_at(review, "success")) return {{"ok", false}, {"check", review}};
  auto concerns = [&](const json& row) {
    if (moved.count(str_field(row, "ref"))) return true;
    for (const json& p : array_at(row, "parts"))
      if (p.is_string() && moved.count(p.get<std::string>())) return true;
    return false;
  };
  json out = {{"ok", true}, {"by", "placement_check on the board with the caps moved"}};
  for (const char* key : {"courtyardOverlaps", "offOrOverEdge", "onMountingHoles", "nearEdge"}) {
    json rows = json::array();
    for (const json& row : array_at(review, key))
      if (concerns(row)) rows.push_back(row);
    out[key] = std::move(rows);
  }
  out["ok"] = out["courtyardOverlaps"].empty() && out["offOrOverEdge"].empty() && out["onMountingHoles"].empty();
  return out;
}

}  // namespace decoupling_impl

json place_decoupling(const json& input) {
  namespace di = decoupling_impl;
  const BoardView view = checked_board_view(input, BodyCheck::NamedRows);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);
  const PartMap map = build_part_map(board, input);
  di::Choice c;
  if (std::optional<json> f = di::choose(args, map, c)) return *f;

  double keep_out_clearance = -0.000001;
  std::vector<di::KeepOut> keep_outs;
  const json* leave = member(args, "leaveFanout");
  if (!(leave && leave->is_boolean() && !leave->get<bool>()))
    keep_outs = di::fanout_keep_outs(board, input, c.ic, keep_out_clearance);

  const Polygon outline = outline_polygon(board);
  const di::Placer placer{board, map, c, outline, keep_outs, keep_out_clearance};
  std::set<std::string> excluded;
  di::Round round;
  // Each round that skips a capacitor on the board counts its present box in
  // the next one; the exclusions only grow, so this ends within chosen + 1 rounds.
  for (;;) {
    round = placer.run(excluded);
    bool grew = false;
    for (const json& s : round.skipped) {
      const std::string cap = str_field(s, "cap");
      if (find_part(map, cap) != map.end() && excluded.insert(di::upper(cap)).second) grew = true;
    }
    if (!grew) break;
  }

  const json* revision = member(board, "revision");
  const json rev = revision ? *revision : json(nullptr);
  return {{"success", true},
          {"ic", c.ic},
          {"icPowerNets", c.supply_nets},
          {"gapMm", c.gap},
          {"placements", round.placements},
          {"skipped", round.skipped},
          {"leftOut", c.left_out},
          {"moveArgs", {{"parts", round.moves}, {"expectedRevision", rev}}},
          {"validation", di::validate(board, input, map, round.moves)},
          {"revision", rev},
          {"measuredOn", body_boxes(input) ? "part boxes: pads and 3D bodies"
                                           : "part boxes: pads only (pass bodies to keep clear of 3D bodies too)"},
          {"_hint", di::kHint}};
}

}  // namespace edachecks
