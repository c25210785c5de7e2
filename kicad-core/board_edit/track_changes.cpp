#include "kicad-core/board_edit/track_changes.h"

#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {

namespace {

std::string_view track_change_head(const SpanNode& node) {
  const SpanList kids = node.children();
  return kids.empty() ? std::string_view() : kids.front().text().value_or(std::string_view());
}

// Replaces the child list `name` by `replacement`, or adds it before the item's ")".
void track_change_set(std::vector<TextEdit>& edits, const SpanNode& item, std::string_view name, std::string replacement) {
  if (const SpanNode* child = span_find_child(item.children(), name)) {
    edits.push_back({child->start, child->end, std::move(replacement)});
    return;
  }
  push_insert_edit(edits, item.end - 1, " " + replacement);
}

}  // namespace

Result<BoardEditResult> track_changes_routine(const std::vector<TrackChange>& changes, const BoardToEdit& board) {
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  std::map<std::string, const SpanNode*> items;
  for (const SpanNode& c : root->children()) {
    if (!c.is_list()) continue;
    const std::string_view head = track_change_head(c);
    if (head != "segment" && head != "arc" && head != "via") continue;
    if (auto uuid = span_uuid_child(c.children())) items.emplace(std::string(*uuid), &c);
  }
  std::vector<TextEdit> edits;
  nlohmann::json changed = nlohmann::json::array();
  for (const TrackChange& change : changes) {
    const auto it = items.find(change.id);
    if (it == items.end()) return unchanged_error("unknown_track", "no track " + change.id + " on the board");
    const SpanNode& item = *it->second;
    const std::string_view head = track_change_head(item);
    if (change.width) {
      if (!(*change.width > 0 && *change.width < 50))
        return unchanged_error("invalid_args", "width must be between 0 and 50 mm, not " + nlohmann::json(*change.width).dump());
      track_change_set(edits, item, head == "via" ? "size" : "width", (head == "via" ? "(size " : "(width ") + fmt_mm(*change.width) + ")");
    }
    if (change.layer) {
      if (head == "via" || !change.layer->ends_with(".Cu"))
        return unchanged_error("invalid_args", "layer " + *change.layer + " is no copper layer of a track");
      track_change_set(edits, item, "layer", "(layer \"" + *change.layer + "\")");
    }
    if (change.start || change.end) {
      if (head != "segment") return unchanged_error("invalid_args", "only a segment's ends move: " + change.id + " is a " + std::string(head));
      if (change.start)
        track_change_set(edits, item, "start", "(start " + fmt_mm(change.start->first) + " " + fmt_mm(change.start->second) + ")");
      if (change.end)
        track_change_set(edits, item, "end", "(end " + fmt_mm(change.end->first) + " " + fmt_mm(change.end->second) + ")");
    }
    changed.push_back(change.id);
  }
  BoardEditResult result;
  if (Status s = set_board_edits(result, board, std::move(edits)); !s) return s.error();
  result.undoLabel = "Zelk modify tracks";
  result.copperChanged = true;
  result.inPlaceTracks = std::make_shared<const std::vector<TrackChange>>(changes);
  result.set_record({{"changed", changed.size()}, {"ids", changed}});
  return result;
}

}  // namespace kcore
