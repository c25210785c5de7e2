// Putting another library footprint on one placed part.
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/placement/swap_checks.h"

namespace kcore {

using json = nlohmann::json;

Result<BoardEditResult> swap_footprint_routine(const SwapFootprintRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  const std::string& lib_text = request.library.text;
  const std::string& lib_id = request.library.id;

  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  const std::string& ref = request.ref;
  Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(root->children(), std::vector<std::string>{ref});
  if (!found) return found.error();
  const SpanNode& old_fp = *(*found)[0];
  Result<std::string> fresh =
      replacement_footprint_text(text, old_fp, lib_text, lib_id, board_copper_layer_count(root->children()));
  if (!fresh) return fresh.error();
  // The board as KiCad reads it, arcs included: its nets for the pads given
  // one, and its copper and courtyards for what the new footprint leaves.
  Result<Pcb> pcb = parse_pcb(text, "board.kicad_pcb", PcbDetail::Model);
  if (!pcb) return unchanged_error("board_unparsable", pcb.error().message);
  const PadNets& assigns = request.assigns;
  if (!assigns.empty()) {
    fresh = assign_pad_nets(*fresh, *pcb, assigns);
    if (!fresh) return fresh.error();
  }
  if (request.assignsRefusal) return *request.assignsRefusal;
  Result<SpanDoc> nn = parse_span_tree(*fresh);
  if (!nn) return unchanged_error("edit_failed", nn.error().message);

  std::set<std::string> old_numbers;
  const std::vector<const SpanNode*> old_pads = span_children_named(old_fp.children(), "pad");
  for (const SpanNode* p : old_pads)
    if (auto n = span_text_at(p->children(), 1); n && !n->empty()) old_numbers.insert(std::string(*n));
  json kept = json::array(), without = json::array();
  const std::vector<const SpanNode*> new_pads = span_children_named(nn->children(), "pad");
  for (const SpanNode* p : new_pads) {
    const std::string number(span_text_at(p->children(), 1).value_or(""));
    if (old_numbers.count(number)) kept.push_back(number);
    if (number.empty() || span_text_at(p->children(), 2) == std::optional<std::string_view>("np_thru_hole")) continue;
    if (!span_find_child(p->children(), "net")) without.push_back(number);
  }
  // The new footprint where it will stand, read as the board reads it.
  Result<Pcb> placed = parse_pcb("(kicad_pcb\n" + *fresh + "\n)", "footprint", PcbDetail::Model);
  json overlaps = json::array(), left = json::array();
  if (placed && !placed->footprints.empty()) {
    const SwapFindings findings = swap_findings(*pcb, ref, placed->footprints.front());
    overlaps = findings.courtyardOverlaps;
    for (const PadLeftByCopper& pad : findings.padsLeftByTracks) {
      json ends = json::array();
      for (const geo::Pt& p : pad.ends) ends.push_back(json::array({p.x, p.y}));
      left.push_back({{"pad", pad.pad}, {"net", pad.net}, {"ends", std::move(ends)}});
    }
  }
  json reply = {{"ref", ref},
                {"from", std::string(span_text_at(old_fp.children(), 1).value_or(""))},
                {"to", lib_id},
                {"padsBefore", old_pads.size()},
                {"padsAfter", new_pads.size()},
                {"netsKeptOnPads", kept},
                {"padsWithoutNet", without},
                {"assigned", json(assigns)},
                {"courtyardOverlaps", std::move(overlaps)},
                {"tracksLeftOffPads", std::move(left)}};
  return plan_footprint_replacements(board, {{&old_fp, std::move(*fresh)}}, "Zelk swap " + ref + " to " + lib_id,
                                     std::move(reply), true);
}

}  // namespace kcore
