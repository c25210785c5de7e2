#include "kicad-core/placement/moves.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace moves_file {

CoreError unmoved(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

std::string side_of(const PcbFootprint& fp) { return footprint_side(fp); }

}  // namespace moves_file

CoreError missing_move_ref() { return moves_file::unmoved("missing_ref", "Every move needs a ref"); }

CoreError refuse_side_change(const std::string& ref, const std::string& side, const std::string& target) {
  return with_reason(moves_file::unmoved("side_change_not_supported",
                                         "Footprint " + ref + " is on " + side + "; moving it to " + target + " is a flip"),
                     BoardReason::side_change_unsupported);
}

Result<MovePlan> move_footprints_checked(const Pcb& pcb, const MoveRequest& request) {
  using moves_file::unmoved;
  MovePlan plan;
  for (const MoveTarget& m : request.moves) {
    const std::string ref = trim_ws(m.ref);
    if (ref.empty()) return missing_move_ref();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < pcb.footprints.size() && !index; ++i)
      if (ascii_lower(pcb.footprints[i].reference) == ascii_lower(ref)) index = i;
    if (!index) {
      std::vector<std::string> refs;
      for (const PcbFootprint& f : pcb.footprints) refs.push_back(f.reference);
      sort_references(refs);
      if (refs.size() > 40) refs.resize(40);
      return with_detail(unmoved("unknown_footprint", "No footprint with reference '" + ref + "'"), "candidates", refs);
    }
    const PcbFootprint& fp = pcb.footprints[*index];
    for (const LiveMovePlan& done : plan.moves)
      if (done.footprintIndex == *index) return unmoved("invalid_refs", "'" + fp.reference + "' appears twice in refs");
    if (!fp.uuid || fp.uuid->empty()) return unmoved("footprint_without_uuid", "Footprint " + fp.reference + " has no uuid; the editor cannot address it");
    if (fp.locked && !request.allowLocked)
      return unmoved("footprint_locked", "Footprint " + fp.reference + " is locked; pass allowLocked:true to move it anyway");
    if (m.invalid) return *m.invalid;
    LiveMovePlan move;
    move.ref = fp.reference;
    move.uuid = *fp.uuid;
    move.side = moves_file::side_of(fp);
    move.before = {fp.at ? fp.at->x : 0, fp.at ? fp.at->y : 0, fp.at ? fp.at->rotation.value_or(0) : 0};
    move.target = {round_decimals_signed(m.x, 6), round_decimals_signed(m.y, 6),
                   m.rotation ? normalize_angle(round_decimals_signed(*m.rotation, 6)) : move.before.rotation};
    move.targetSide = m.side ? *m.side : move.side;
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

  // The candidate board: every footprint where it will stand.
  PlacementView view = placement_view(pcb);
  std::vector<bool> moved(pcb.footprints.size(), false);
  std::vector<std::string> moved_refs;
  for (const LiveMovePlan& m : plan.moves) {
    PlacementFootprint& r = view.footprints[m.footprintIndex];
    r.x = m.target.x, r.y = m.target.y, r.rotation = m.target.rotation, r.side = m.targetSide;
    r.courtyard = m.courtyardAfter;
    r.courtyardSource = m.courtyardSource;
    r.outline = courtyard_segments(pcb.footprints[m.footprintIndex], r.x, r.y, r.rotation);
    r.insideOutline = inside_outline(view, r.courtyard);
    moved[m.footprintIndex] = true;
    moved_refs.push_back(m.ref);
  }
  auto is_moved = [&](const std::string& ref) {
    return std::find(moved_refs.begin(), moved_refs.end(), ref) != moved_refs.end();
  };
  std::vector<OverlapPair> kept;
  for (OverlapPair& p : find_courtyard_overlaps(view.footprints))
    if (is_moved(p.a) || is_moved(p.b)) kept.push_back(std::move(p));
  std::vector<std::string> offending;
  for (const OverlapPair& p : kept)
    for (const std::string* r : {&p.a, &p.b})
      if (!is_moved(*r) && std::find(offending.begin(), offending.end(), *r) == offending.end()) offending.push_back(*r);
  sort_references(offending);
  json outside = json::array();
  for (std::size_t i = 0; i < view.footprints.size(); ++i)
    if (moved[i] && view.footprints[i].insideOutline == false) outside.push_back(view.footprints[i].ref);
  const json overlaps = overlap_pairs_json(kept);
  json checks = {{"courtyardOverlaps", overlaps}, {"outsideOutline", outside},
                 {"outline", bbox_json(view.outline)}, {"outlineChecked", view.outline.has_value()},
                 {"ok", kept.empty() && outside.empty()}};
  if (!kept.empty() && !request.allowOverlap) {
    CoreError e = with_reason(unmoved("courtyard_overlap", "The requested position collides with " +
                                                               std::to_string(offending.size()) +
                                                               " other footprint(s); nothing was moved"),
                              BoardReason::courtyard_overlap);
    e = with_detail(std::move(e), "overlaps", overlaps);
    e = with_detail(std::move(e), "offendingRefs", offending);
    return with_detail(std::move(e), "checks", checks);
  }
  if (!outside.empty() && !request.allowOutside) {
    CoreError e = with_reason(unmoved("outside_outline", std::to_string(outside.size()) +
                                                             " footprint(s) would lie outside the board outline; "
                                                             "nothing was moved"),
                              BoardReason::outside_outline);
    e = with_detail(std::move(e), "outsideRefs", outside);
    return with_detail(std::move(e), "checks", checks);
  }
  plan.checks = std::make_shared<const json>(std::move(checks));
  plan.undoLabel = move_undo_label(std::move(moved_refs));
  return plan;
}

std::string move_undo_label(std::vector<std::string> refs) {
  sort_references(refs);
  std::string label = "Zelk: place ";
  if (refs.size() >= 5)
    return label + std::to_string(refs.size()) + " footprints (" + refs[0] + ", " + refs[1] + ", " + refs[2] + ", ...)";
  for (std::size_t i = 0; i < refs.size(); ++i) label += (i ? ", " : "") + refs[i];
  return label;
}

Result<MovePlan> move_footprints_checked(const Pcb& pcb, const Result<MoveRequest>& request) {
  if (!request) return request.error();
  return move_footprints_checked(pcb, *request);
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
