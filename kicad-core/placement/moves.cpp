#include "kicad-core/placement/moves.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace moves_file {

CoreError unmoved(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

void grow(PlaceBox& b, double x, double y, bool& any) {
  if (!any) {
    b = {x, y, x, y};
    any = true;
    return;
  }
  b.minX = std::min(b.minX, x);
  b.minY = std::min(b.minY, y);
  b.maxX = std::max(b.maxX, x);
  b.maxY = std::max(b.maxY, y);
}

bool overlap(const PlaceBox& a, const PlaceBox& b) {
  return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

bool inside(const PlaceBox& inner, const PlaceBox& outer) {
  return inner.minX >= outer.minX && inner.maxX <= outer.maxX && inner.minY >= outer.minY && inner.maxY <= outer.maxY;
}

using geo::Pt;

// A footprint's courtyard outline at a pose, else its box's four sides.
std::vector<std::pair<Pt, Pt>> outline_at(const PcbFootprint& fp, const MovePose& pose, const PlaceBox& box) {
  std::vector<std::pair<Pt, Pt>> out;
  if (fp.courtyard_edges.size() >= 3) {
    for (const auto& [a, b] : fp.courtyard_edges) {
      const PcbPoint pa = local_to_board(a, pose.x, pose.y, pose.rotation);
      const PcbPoint pb = local_to_board(b, pose.x, pose.y, pose.rotation);
      out.push_back({{pa.x, pa.y}, {pb.x, pb.y}});
    }
    return out;
  }
  const Pt c[4] = {{box.minX, box.minY}, {box.maxX, box.minY}, {box.maxX, box.maxY}, {box.minX, box.maxY}};
  for (int i = 0; i < 4; ++i) out.push_back({c[i], c[(i + 1) % 4]});
  return out;
}

// Even-odd over the closed outline's sides.
bool inside_outline(Pt p, const std::vector<std::pair<Pt, Pt>>& sides) {
  bool in = false;
  for (const auto& [a, b] : sides)
    if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) in = !in;
  return in;
}

// Two outlines whose boxes overlap: sides that cross, or one inside the
// other (a corner, or the box centre for outlines that coincide).
bool outlines_overlap(const std::vector<std::pair<Pt, Pt>>& a, const PlaceBox& box_a,
                      const std::vector<std::pair<Pt, Pt>>& b, const PlaceBox& box_b) {
  for (const auto& [a1, a2] : a)
    for (const auto& [b1, b2] : b)
      if (geo::segments_cross(a1, a2, b1, b2)) return true;
  for (const auto& [p, q] : a)
    if (inside_outline(p, b)) return true;
  for (const auto& [p, q] : b)
    if (inside_outline(p, a)) return true;
  const Pt ca{(box_a.minX + box_a.maxX) / 2, (box_a.minY + box_a.maxY) / 2};
  const Pt cb{(box_b.minX + box_b.maxX) / 2, (box_b.minY + box_b.maxY) / 2};
  return (inside_outline(ca, b) && inside_outline(ca, a)) || (inside_outline(cb, a) && inside_outline(cb, b));
}

std::string side_of(const PcbFootprint& fp) { return fp.layer && *fp.layer == "B.Cu" ? "B.Cu" : "F.Cu"; }

}  // namespace moves_file

json bbox_json(const PlaceBox& b) { return {{"minX", b.minX}, {"minY", b.minY}, {"maxX", b.maxX}, {"maxY", b.maxY}}; }

FootprintBox footprint_box(const PcbFootprint& fp, double x, double y, std::optional<double> rotation) {
  const double r = rotation.value_or(0);
  FootprintBox out;
  bool any = false;
  for (const PcbPoint& p : fp.courtyard_points) {
    const PcbPoint b = local_to_board(p, x, y, r);
    moves_file::grow(out.box, b.x, b.y, any);
  }
  if (any) {
    out.source = "courtyard";
    return out;
  }
  for (const PcbPad& pad : fp.pads) {
    if (!pad.x || !pad.y) continue;
    const double hw = pad.width.value_or(0) / 2, hh = pad.height.value_or(0) / 2;
    const double pr = pad.rotation.value_or(0) - r;  // the pad's own turn, relative to the footprint
    const double c = std::cos(pr * M_PI / 180), s = std::sin(pr * M_PI / 180);
    for (auto [dx, dy] : {std::pair{-hw, -hh}, std::pair{hw, -hh}, std::pair{hw, hh}, std::pair{-hw, hh}}) {
      const PcbPoint corner{*pad.x + dx * c + dy * s, *pad.y - dx * s + dy * c};
      const PcbPoint b = local_to_board(corner, x, y, r);
      moves_file::grow(out.box, b.x, b.y, any);
    }
  }
  if (any) {
    out.box = {out.box.minX - 0.25, out.box.minY - 0.25, out.box.maxX + 0.25, out.box.maxY + 0.25};
    out.source = "pads+0.25mm";
    return out;
  }
  out.box = {x - 0.5, y - 0.5, x + 0.5, y + 0.5};
  out.source = "position";
  return out;
}

CoreError refuse_side_change(const std::string& ref, const std::string& side, const std::string& target) {
  CoreError e = moves_file::unmoved("side_change_not_supported",
                                    "Footprint " + ref + " is on " + side + "; moving it to " + target +
                                        " is a flip, which kicad_move_footprint does not do yet; nothing was moved");
  return with_detail(std::move(e), "_hint",
                     "KiCad replaces the whole footprint on an IPC update, so a flip means mirroring every pad, shape "
                     "and text and swapping their layers client-side, which the bridge does not do yet. Flip the "
                     "footprint in the PCB editor (select it, press F), read kicad_placement_state again, then move "
                     "it with the same side or without side.");
}

Result<MovePlan> move_footprints_checked(const Pcb& pcb, const MoveRequest& request) {
  using moves_file::unmoved;
  if (!request.moves) return request.moves.error();
  MovePlan plan;
  for (const MoveTarget& m : *request.moves) {
    if (!m.ref || trim_ws(*m.ref).empty()) return unmoved("missing_ref", "Every move needs a ref");
    const std::string ref = trim_ws(*m.ref);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < pcb.footprints.size() && !index; ++i)
      if (ascii_lower(pcb.footprints[i].reference) == ascii_lower(ref)) index = i;
    if (!index) {
      std::vector<std::string> refs;
      for (const PcbFootprint& f : pcb.footprints) refs.push_back(f.reference);
      std::sort(refs.begin(), refs.end());
      if (refs.size() > 40) refs.resize(40);
      return with_detail(unmoved("unknown_footprint", "No footprint with reference '" + ref + "'"), "candidates", refs);
    }
    const PcbFootprint& fp = pcb.footprints[*index];
    for (const LiveMovePlan& done : plan.moves)
      if (done.footprintIndex == *index) return unmoved("invalid_refs", "'" + ref + "' appears twice in refs");
    if (!fp.uuid) return unmoved("footprint_without_uuid", "Footprint " + fp.reference + " has no uuid; the editor cannot address it");
    if (fp.locked && !request.allowLocked)
      return unmoved("footprint_locked", "Footprint " + fp.reference + " is locked; pass allowLocked:true to move it anyway");
    if (!m.x) return m.x.error();
    if (!m.y) return m.y.error();
    if (m.rotation && !*m.rotation) return m.rotation->error();
    LiveMovePlan move;
    move.ref = fp.reference;
    move.uuid = *fp.uuid;
    move.side = moves_file::side_of(fp);
    move.before = {fp.at ? fp.at->x : 0, fp.at ? fp.at->y : 0, fp.at ? fp.at->rotation.value_or(0) : 0};
    move.target = {round_decimals_signed(*m.x, 6), round_decimals_signed(*m.y, 6),
                   m.rotation ? normalize_angle(round_decimals_signed(**m.rotation, 6)) : move.before.rotation};
    if (m.side && !*m.side) return m.side->error();
    move.targetSide = m.side ? **m.side : move.side;
    move.flipped = move.targetSide != move.side;
    if (move.flipped) return refuse_side_change(move.ref, move.side, move.targetSide);
    const FootprintBox before = footprint_box(fp, move.before.x, move.before.y, move.before.rotation);
    const FootprintBox after = footprint_box(fp, move.target.x, move.target.y, move.target.rotation);
    move.courtyardSource = after.source;
    move.courtyardBefore = before.box;
    move.courtyardAfter = after.box;
    move.footprintIndex = *index;
    plan.moves.push_back(std::move(move));
  }

  // Every footprint where it will stand, compared on its side.
  std::vector<std::pair<PlaceBox, std::string>> boxes(pcb.footprints.size());
  std::vector<MovePose> poses(pcb.footprints.size());
  std::vector<const LiveMovePlan*> moved(pcb.footprints.size(), nullptr);
  for (const LiveMovePlan& m : plan.moves) moved[m.footprintIndex] = &m;
  for (std::size_t i = 0; i < pcb.footprints.size(); ++i) {
    const PcbFootprint& f = pcb.footprints[i];
    if (moved[i]) {
      boxes[i] = {moved[i]->courtyardAfter, moved[i]->targetSide};
      poses[i] = moved[i]->target;
    } else {
      poses[i] = {f.at ? f.at->x : 0, f.at ? f.at->y : 0, f.at ? f.at->rotation.value_or(0) : 0};
      boxes[i] = {footprint_box(f, poses[i].x, poses[i].y, poses[i].rotation).box, moves_file::side_of(f)};
    }
  }
  json overlaps = json::array();
  std::vector<std::string> offending;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      if (!moved[i] && !moved[j]) continue;
      if (boxes[i].second != boxes[j].second || !moves_file::overlap(boxes[i].first, boxes[j].first)) continue;
      // Boxes meet; real courtyard outlines (an L-shaped part, a rotated
      // one) may still leave room.
      const PcbFootprint &fi = pcb.footprints[i], &fj = pcb.footprints[j];
      if ((fi.courtyard_edges.size() >= 3 || fj.courtyard_edges.size() >= 3) &&
          !moves_file::outlines_overlap(moves_file::outline_at(fi, poses[i], boxes[i].first), boxes[i].first,
                                        moves_file::outline_at(fj, poses[j], boxes[j].first), boxes[j].first))
        continue;
      overlaps.push_back({{"a", pcb.footprints[i].reference}, {"b", pcb.footprints[j].reference}, {"side", boxes[i].second}});
      for (std::size_t k : {i, j})
        if (moved[k] && std::find(offending.begin(), offending.end(), moved[k]->ref) == offending.end())
          offending.push_back(moved[k]->ref);
    }
  json outside = json::array();
  std::optional<PlaceBox> outline;
  if (pcb.outline) outline = PlaceBox{pcb.outline->min_x, pcb.outline->min_y, pcb.outline->max_x, pcb.outline->max_y};
  if (outline)
    for (const LiveMovePlan& m : plan.moves)
      if (!moves_file::inside(m.courtyardAfter, *outline)) outside.push_back(m.ref);
  const bool overlap_refused = !overlaps.empty() && !request.allowOverlap;
  const bool outside_refused = !outside.empty() && !request.allowOutside;
  json checks = {{"courtyardOverlaps", overlaps}, {"outsideOutline", outside},
                 {"outline", outline ? bbox_json(*outline) : json(nullptr)}, {"outlineChecked", outline.has_value()},
                 {"ok", !overlap_refused && !outside_refused}};
  if (overlap_refused) {
    CoreError e = unmoved("courtyard_overlap", "The requested position collides with " +
                                                   std::to_string(overlaps.size()) +
                                                   " other footprint(s); nothing was moved");
    e = with_detail(std::move(e), "overlaps", overlaps);
    e = with_detail(std::move(e), "offendingRefs", offending);
    e = with_detail(std::move(e), "checks", checks);
    return with_detail(std::move(e), "_hint",
                       "Courtyards must not overlap on the same side. Pick a free spot (kicad_placement_state "
                       "lists every courtyard), or pass allowOverlap:true to place anyway and fix it afterwards.");
  }
  if (outside_refused) {
    CoreError e = unmoved("outside_outline", std::to_string(outside.size()) +
                                                 " footprint(s) would lie outside the board outline; nothing was moved");
    e = with_detail(std::move(e), "outsideRefs", outside);
    e = with_detail(std::move(e), "checks", checks);
    return with_detail(std::move(e), "_hint",
                       "The courtyard must fit inside the Edge.Cuts box (checks.outline). Pass allowOutside:true to "
                       "park a footprint off the board on purpose.");
  }
  plan.checks = std::make_shared<const json>(std::move(checks));
  std::vector<std::string> refs;
  for (const LiveMovePlan& m : plan.moves) refs.push_back(m.ref);
  std::sort(refs.begin(), refs.end());
  if (refs.size() == 1) plan.undoLabel = "Zelk: place " + refs[0];
  else if (refs.size() <= 4) {
    plan.undoLabel = "Zelk: place ";
    for (std::size_t i = 0; i < refs.size(); ++i) plan.undoLabel += (i ? ", " : "") + refs[i];
  } else {
    plan.undoLabel = "Zelk: place " + std::to_string(refs.size()) + " footprints (" + refs[0] + ", " + refs[1] + ", " +
                     refs[2] + ", ...)";
  }
  return plan;
}

json move_report(const MovePlan& plan) {
  json moves = json::array();
  json refs = json::array();
  auto pose = [](const MovePose& p, const std::string& side) {
    return json{{"x", p.x}, {"y", p.y}, {"rotation", p.rotation}, {"side", side}};
  };
  for (const LiveMovePlan& m : plan.moves) {
    moves.push_back({{"ref", m.ref}, {"uuid", m.uuid}, {"before", pose(m.before, m.side)},
                     {"after", pose(m.target, m.targetSide)}, {"courtyardBefore", bbox_json(m.courtyardBefore)},
                     {"courtyardAfter", bbox_json(m.courtyardAfter)}, {"courtyardSource", m.courtyardSource},
                     {"flipped", m.flipped}});
    refs.push_back(m.ref);
  }
  return {{"moves", moves}, {"movedRefs", refs}, {"checks", plan.checks ? *plan.checks : json::object()},
          {"undoLabel", plan.undoLabel}};
}

}  // namespace kcore
