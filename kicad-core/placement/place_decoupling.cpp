// The decoupling planner: each capacitor just outside the IC's box on the
// side nearest one of its power pins, its power pad turned to face the pin,
// slid along that side to the first free spot clear of the IC's planned
// fanout; the batch is then checked as a footprint move would check it.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/geometry/beside.h"
#include "kicad-core/placement/moves.h"
#include "kicad-core/placement/place_tools.h"
#include "kicad-core/schematic/designators.h"

namespace kcore {

using json = nlohmann::json;

namespace place_decoupling_file {

struct FanoutPiece {
  std::string net;
  geo::Pt a, b;
  double half = 0;
};

std::optional<std::size_t> find_footprint(const Pcb& pcb, std::string_view ref) {
  const std::string want = ascii_upper(ref);
  for (std::size_t i = 0; i < pcb.footprints.size(); ++i)
    if (ascii_upper(pcb.footprints[i].reference) == want) return i;
  return std::nullopt;
}

double nearest_pad(const std::vector<PlacedPad>& pads, const std::string& ref, const std::string& net, geo::Pt from,
                   bool& any) {
  double best = 0;
  any = false;
  for (const PlacedPad& p : pads) {
    if (p.reference != ref || p.net_name != net) continue;
    const double d = std::hypot(p.x - from.x, p.y - from.y);
    if (!any || d < best) best = d;
    any = true;
  }
  return best;
}

std::vector<FanoutPiece> fanout_pieces(const Pcb& pcb, const std::string& ic, const std::string& side,
                                       const std::vector<PlacedPad>& pads, double& margin) {
  std::vector<FanoutPiece> out;
  Result<json> plan = plan_footprint_fanout(pcb, ic);
  if (!plan) return out;
  margin = (*plan)["clearanceMm"].get<double>() - 1e-9;
  for (const json& call : (*plan)["calls"]) {
    const std::string net = call["net"].get<std::string>();
    const double track = call["width"].get<double>() / 2, via = call["viaSize"].get<double>() / 2;
    for (const json& path : call["paths"]) {
      const std::vector<PathPoint> pts = next_pad_item(path, pads, side);
      for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
        const PathPoint &p = pts[k], &q = pts[k + 1];
        const double d = std::hypot(q.x - p.x, q.y - p.y);
        if (d >= 1e-6 && p.layer == side) out.push_back({net, {p.x, p.y}, {q.x, q.y}, track});
        else if (d < 1e-6 && p.layer != q.layer) out.push_back({net, {p.x, p.y}, {p.x, p.y}, via});
      }
    }
  }
  return out;
}

}  // namespace place_decoupling_file

Result<DecouplingPlan> plan_decoupling(const Pcb& pcb, const DecouplingRequest& request) {
  namespace dp = place_decoupling_file;
  if (!request.ic || request.ic->empty()) return core_error("missing_ref", "Pass ic: the IC reference (e.g. \"U1\")");
  const std::optional<std::size_t> ic_index = dp::find_footprint(pcb, *request.ic);
  if (!ic_index) return core_error("unknown_footprint", "No footprint " + *request.ic);
  const PlacementView view = placement_view(pcb);
  const PlacementFootprint& ic = view.footprints[*ic_index];
  const geo::Box ic_box = to_geo_box(ic.courtyard);
  const double gap = std::max(request.gap, 0.0);
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);

  DecouplingPlan out;
  out.ic = ic.ref;
  out.ic_side = ic.side;
  out.leave_fanout = request.leaveFanout;
  out.gap = gap;
  std::set<std::string> power_nets;
  for (const PlacedPad& p : pads)
    if (p.reference == ic.ref && !p.net_name.empty() && !names::is_ground(p.net_name, names::GroundNames::LastSegment))
      power_nets.insert(p.net_name);
  out.power_nets.assign(power_nets.begin(), power_nets.end());

  // ---- the capacitors to place ----
  std::vector<std::string>& caps = out.caps;
  if (request.caps) {
    caps = *request.caps;
  } else {
    std::map<std::string, int> per_net;
    std::vector<std::pair<std::size_t, DecouplingCandidate>> candidates;
    for (std::size_t i = 0; i < pcb.footprints.size(); ++i)
      if (std::optional<DecouplingCandidate> c = decoupling_candidate(pcb.footprints[i])) {
        ++per_net[c->net];
        candidates.emplace_back(i, *c);
      }
    for (const auto& [i, c] : candidates) {
      if (!power_nets.count(c.net)) continue;
      const PcbFootprint& cap = pcb.footprints[i];
      if (per_net[c.net] == 1 && !names::is_supply(c.net, names::SupplyNames::RailWords)) {
        out.left_out.push_back({.ref = cap.reference, .net = c.net, .reason = DecouplingLeftOutReason::SignalNet});
        continue;
      }
      const geo::Pt at{cap.at ? cap.at->x : 0, cap.at ? cap.at->y : 0};
      bool any = false;
      const double d_this = dp::nearest_pad(pads, ic.ref, c.net, at, any);
      std::optional<std::pair<double, std::string>> other;
      for (const PcbFootprint& f : pcb.footprints) {
        if (!is_ic_footprint(f) || f.reference == ic.ref) continue;
        const double d = dp::nearest_pad(pads, f.reference, c.net, at, any);
        if (any && (!other || d < other->first)) other = {d, f.reference};
      }
      if (other && other->first < d_this) {
        out.left_out.push_back({.ref = cap.reference,
                                .net = c.net,
                                .reason = DecouplingLeftOutReason::NearerAnotherIc,
                                .other_ic = other->second,
                                .other_mm = other->first,
                                .own_mm = d_this});
        continue;
      }
      caps.push_back(cap.reference);
    }
    sort_references(caps);
  }
  if (caps.empty()) return out;

  // ---- obstacles, keep-outs and the outline ----
  std::set<std::string> to_place;
  for (const std::string& c : caps) to_place.insert(ascii_upper(c));
  std::vector<geo::Box> obstacles;
  for (const PlacementFootprint& f : view.footprints)
    if (f.side == ic.side && !to_place.count(ascii_upper(f.ref))) obstacles.push_back(to_geo_box(f.courtyard));
  for (const PadShape& s : pad_shapes(pcb)) {
    const auto [front, back] = pad_sides(s.layers);
    if (!(front && back)) continue;
    for (const PlacementFootprint& f : view.footprints)
      if (f.ref == s.ref && f.side != ic.side) {
        obstacles.push_back(s.box);
        break;
      }
  }
  for (const PlacementFootprint& f : view.footprints) {
    if (f.side != ic.side || !to_place.count(ascii_upper(f.ref))) continue;
    bool powered = false;
    for (const PlacementPad& p : f.pads) powered = powered || power_nets.count(p.net);
    if (!powered) obstacles.push_back(to_geo_box(f.courtyard));
  }
  double margin = 0;
  const std::vector<dp::FanoutPiece> pieces =
      request.leaveFanout ? dp::fanout_pieces(pcb, ic.ref, ic.side, pads, margin) : std::vector<dp::FanoutPiece>{};
  const std::optional<geo::Box> outline = view.outline ? std::optional(to_geo_box(*view.outline)) : std::nullopt;

  // ---- each capacitor in turn ----
  std::set<std::string> used_pins;
  std::vector<MoveTarget> targets;
  for (const std::string& want : caps) {
    const std::optional<std::size_t> index = dp::find_footprint(pcb, want);
    if (!index) {
      out.skipped.push_back({.ref = want, .reason = DecouplingSkipReason::UnknownFootprint});
      continue;
    }
    const PcbFootprint& cap = pcb.footprints[*index];
    const PlacementFootprint& rec = view.footprints[*index];
    if (rec.side != ic.side) {
      out.skipped.push_back({.ref = cap.reference, .reason = DecouplingSkipReason::OtherSide, .cap_side = rec.side});
      continue;
    }
    const PcbPad* power = nullptr;
    for (const PcbPad& p : cap.pads)
      if (power_nets.count(p.net_name)) {
        power = &p;
        break;
      }
    if (!power) {
      out.skipped.push_back({.ref = cap.reference, .reason = DecouplingSkipReason::NoSharedPowerNet});
      continue;
    }
    std::vector<const PlacedPad*> pins;
    for (const PlacedPad& p : pads)
      if (p.reference == ic.ref && p.net_name == power->net_name) pins.push_back(&p);
    std::stable_sort(pins.begin(), pins.end(), [&](const PlacedPad* a, const PlacedPad* b) {
      const bool ua = used_pins.count(a->name), ub = used_pins.count(b->name);
      if (ua != ub) return !ua;
      return designator_order(split_reference(a->number), split_reference(b->number));
    });
    if (pins.empty()) {
      out.skipped.push_back({.ref = cap.reference, .reason = DecouplingSkipReason::NoSharedPowerNet});
      continue;
    }
    const PlacedPad& pin = *pins.front();
    used_pins.insert(pin.name);
    const geo::BoxSide side = geo::nearest_box_side(ic_box, {pin.x, pin.y}, geo::YAxis::Down);

    const PcbPoint local{power->x.value_or(0), power->y.value_or(0)};
    const int rotation = geo::facing_quarter_turn(
        [&](int angle) {
          const PcbPoint t = local_to_board(local, 0, 0, angle);
          return geo::Pt{t.x, t.y};
        },
        side, 1e9);  // cos 90 is not exactly 0
    const double rot = rotation == 270 ? -90 : rotation;
    const PcbPoint turned = local_to_board(local, 0, 0, rot);
    const geo::Box turned_box = to_geo_box(footprint_box(cap, 0, 0, rot).box);
    const geo::BesideSpot spot = geo::spot_beside(ic_box, gap, side, turned_box, {turned.x, turned.y}, {pin.x, pin.y});

    bool placed = false;
    for (int k = 0; k < geo::kBesideTries && !placed; ++k) {
      const double offset = geo::beside_steps(k) * spot.step;
      const double x = round6(spot.first.x + (spot.along_x ? offset : 0));
      const double y = round6(spot.first.y + (spot.along_x ? 0 : offset));
      bool blocked = false;
      for (const PcbPad& p : cap.pads) {
        if (blocked || !p.x || !p.y) continue;
        const PcbPoint c = local_to_board({*p.x, *p.y}, x, y, rot);
        const double radius = std::max(p.width.value_or(0), p.height.value_or(0)) / 2;
        for (const dp::FanoutPiece& piece : pieces) {
          if (!p.net_name.empty() && piece.net == p.net_name) continue;
          if (geo::point_segment_distance({c.x, c.y}, piece.a, piece.b) - radius - piece.half < margin) {
            blocked = true;
            break;
          }
        }
      }
      const geo::Box box = to_geo_box(footprint_box(cap, x, y, rot).box);
      for (const geo::Box& o : obstacles) blocked = blocked || geo::boxes_overlap(box, o);
      if (blocked || (outline && !geo::box_contains(*outline, box))) continue;
      placed = true;
      obstacles.push_back(box);
      const PcbPoint pad_at = local_to_board(local, x, y, rot);
      out.placements.push_back({.ref = cap.reference,
                                .net = power->net_name,
                                .pin = pin.name,
                                .side = std::string(side.name),
                                .power_pad = cap.reference + "." + power->number,
                                .x = x,
                                .y = y,
                                .rotation = rot,
                                .pad_to_pin_mm = round3(std::hypot(pad_at.x - pin.x, pad_at.y - pin.y)),
                                .slid_mm = round3(offset),
                                .from_x = rec.x,
                                .from_y = rec.y,
                                .from_rotation = rec.rotation});
      MoveTarget t;
      t.ref = cap.reference;
      t.x = x;
      t.y = y;
      t.rotation = rot;
      targets.push_back(std::move(t));
    }
    if (!placed) {
      out.skipped.push_back(
          {.ref = cap.reference, .reason = DecouplingSkipReason::NoFreeSpot, .pin = pin.name, .side = std::string(side.name)});
      obstacles.push_back(to_geo_box(rec.courtyard));
    }
  }

  out.fanout_pieces = pieces.size();
  if (!targets.empty()) {
    MoveRequest check;
    check.moves = std::move(targets);
    Result<MovePlan> plan = move_footprints_checked(pcb, check);
    out.checked = true;
    if (plan) out.checks = plan->checks;
    else out.refusal = plan.error();
  }
  return out;
}

}  // namespace kcore
