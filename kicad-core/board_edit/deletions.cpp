// Deleting placed footprints and board graphics.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"

namespace kcore {

using json = nlohmann::json;

Result<BoardEditResult> delete_footprints_routine(const DeleteFootprintsRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  Result<Pcb> pcb = parse_board_pcb(text);
  if (!pcb) return pcb.error();
  const std::vector<std::string>* refs = &request.refs;
  Result<std::vector<const SpanNode*>> found = find_footprints_by_refs(root->children(), *refs);
  if (!found) return found.error();
  if (Status s = check_unlocked(*found, request.allowLocked); !s) return s.error();

  BoardEditResult result;
  std::vector<TextEdit> edits;
  json deleted = json::array();
  for (const SpanNode* fp : *found) {
    const std::string ref = footprint_reference(fp->children());
    push_delete_edit(edits, text, fp->start, fp->end);
    auto uuid = span_uuid_child(fp->children());
    if (!uuid) return unchanged_error("footprint_without_uuid", ref + " has no uuid");
    result.deletedIds.emplace_back(*uuid);
    std::set<std::string> nets;
    for (const PcbFootprint& f : pcb->footprints) {
      if (f.reference != ref) continue;
      for (const PcbPad& pad : f.pads)
        if (pad.net && pad.net->name && !pad.net->name->empty()) nets.insert(*pad.net->name);
      break;
    }
    auto lib = span_text_at(fp->children(), 1);
    deleted.push_back({{"ref", ref},
                       {"footprint", lib ? json(std::string(*lib)) : json(nullptr)},
                       {"uuid", std::string(*uuid)},
                       {"nets", std::vector<std::string>(nets.begin(), nets.end())}});
    PlacementCheck gone;
    gone.checkPose = false;
    gone.reference = ref;
    gone.present = false;
    result.placementChecks.push_back(gone);
  }
  if (Status s = set_board_edits(result, board, std::move(edits)); !s) return s.error();
  std::string label = "Zelk delete ";
  for (std::size_t i = 0; i < refs->size(); ++i) label += (i ? ", " : "") + (*refs)[i];
  result.undoLabel = label;
  result.copperChanged = true;
  const std::size_t count = deleted.size();
  result.set_record({{"deleted", std::move(deleted)}, {"count", count}});
  return result;
}

Result<BoardEditResult> delete_graphics_routine(const DeleteGraphicsRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  const std::vector<std::string>& uuids = request.uuids;
  const std::optional<std::string>& layer = request.layer;
  const std::vector<std::string>& types = request.kinds;
  const bool type_given = !types.empty();
  static const std::set<std::string> kKinds = {"line", "rect", "circle", "arc", "polygon",
                                               "bezier", "text", "textbox", "dimension"};
  for (const std::string& t : types)
    if (!kKinds.count(t))
      return unchanged_error("invalid_args", "type '" + t + "' is not one of line, rect, circle, arc, polygon, "
                                             "bezier, text, textbox, dimension");
  if (uuids.empty() && !layer && !type_given)
    return unchanged_error("missing_arg", "Pass uuids, or a layer and/or type filter (dryRun:true lists what would go)");

  std::vector<const SpanNode*> matched;
  std::set<std::string> seen;
  for (const SpanNode& c : root->children()) {
    if (!c.is_list()) continue;
    auto kind = graphic_kind(span_head(c.children()).value_or(""));
    if (!kind) continue;
    auto uuid = span_uuid_child(c.children());
    if (!uuids.empty()) {
      if (uuid && std::find(uuids.begin(), uuids.end(), *uuid) != uuids.end()) {
        matched.push_back(&c);
        seen.insert(std::string(*uuid));
      }
      continue;
    }
    if (layer) {
      bool on = span_child_value(c.children(), "layer") == std::optional<std::string_view>(*layer);
      if (!on)
        if (const SpanNode* ls = span_find_child(c.children(), "layers"))
          for (std::size_t i = 1; i < ls->children().size(); ++i)
            on = on || (!ls->children()[i].is_list() && *ls->children()[i].text() == *layer);
      if (!on) continue;
    }
    if (type_given && std::find(types.begin(), types.end(), std::string(*kind)) == types.end()) continue;
    matched.push_back(&c);
  }
  if (!uuids.empty()) {
    std::vector<std::string> missing;
    for (const std::string& u : uuids)
      if (!seen.count(u)) missing.push_back(u);
    if (!missing.empty())
      return with_detail(unchanged_error("unknown_ids", std::to_string(missing.size()) + " uuid(s) are not board graphics"),
                         "missing", missing);
  }
  BoardEditResult result;
  std::vector<TextEdit> edits;
  json deleted = json::array();
  bool copper = false;
  for (const SpanNode* g : matched) {
    auto uuid = span_uuid_child(g->children());
    if (!uuid) return unchanged_error("item_without_uuid", "A matching graphic has no uuid; a live commit could not address it");
    result.deletedIds.emplace_back(*uuid);
    if (auto l = span_child_value(g->children(), "layer"); l && l->ends_with(".Cu")) copper = true;
    deleted.push_back(graphic_json(*g));
    push_delete_edit(edits, text, g->start, g->end);
  }
  if (Status s = set_board_edits(result, board, std::move(edits)); !s) return s.error();
  result.undoLabel = "Zelk delete graphics";
  result.copperChanged = copper;
  const std::size_t count = deleted.size();
  result.set_record({{"deleted", std::move(deleted)}, {"count", count}});
  return result;
}

}  // namespace kcore
