// Removing free tracks and vias by their geometry, and track widths per net.
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/board_model/geometry.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace {

using geo::Pt;

// Closer than 0.001 mm, judged in KiCad's whole nanometres: a difference
// written as 0.001 is 1000 nm whatever its binary rounding (85.091 - 85.09).
bool near(double a, double b) { return std::abs(std::round(a * 1e6) - std::round(b * 1e6)) < 1000; }
bool same(Pt a, Pt b) { return near(a.x, b.x) && near(a.y, b.y); }

std::optional<Pt> child_point(SpanList c, std::string_view name) {
  const SpanNode* p = span_find_child(c, name);
  if (!p) return std::nullopt;
  auto x = span_f64_at(p->children(), 1), y = span_f64_at(p->children(), 2);
  if (!x || !y) return std::nullopt;
  return Pt{*x, *y};
}

bool is_track(const SpanNode& c) {
  return c.is_list() && (span_head_is("segment", c.children()) || span_head_is("arc", c.children()));
}

}  // namespace

Result<BoardEditResult> remove_items_routine(const RemoveItemsRequest& request, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  if (request.tracks.empty() && request.vias.empty())
    return unchanged_error("invalid_args", "tracks or vias is required: [{start{x,y}, end{x,y}, layer}] / [{x,y}]");
  auto pt = [](const std::optional<BoardPoint>& p) -> std::optional<Pt> {
    if (!p) return std::nullopt;
    return Pt{p->first, p->second};
  };

  std::set<const SpanNode*> claimed;
  std::vector<TextEdit> edits;
  BoardEditResult result;
  json results = json::array();
  auto claim = [&](const SpanNode* item) {
    auto uuid = item ? span_uuid_child(item->children()) : std::nullopt;
    if (!uuid) return false;
    claimed.insert(item);
    push_delete_edit(edits, text, item->start, item->end);
    result.deletedIds.emplace_back(*uuid);
    return true;
  };
  for (const TrackQuery& req : request.tracks) {
    std::optional<Pt> s = pt(req.start);
    std::optional<Pt> e = pt(req.end);
    if (!s || !e) {
      results.push_back("err:bad item (start and end are required)");
      continue;
    }
    const std::optional<std::string>& layer = req.layer;
    const SpanNode* found = nullptr;
    for (const SpanNode& c : root->children()) {
      if (!is_track(c) || claimed.count(&c)) continue;
      if (layer && span_child_value(c.children(), "layer") != std::optional<std::string_view>(*layer)) continue;
      auto a = child_point(c.children(), "start"), b = child_point(c.children(), "end");
      if (!a || !b) continue;
      if ((same(*a, *s) && same(*b, *e)) || (same(*a, *e) && same(*b, *s))) {
        found = &c;
        break;
      }
    }
    results.push_back(claim(found) ? "ok" : "err:not found");
  }
  for (const std::optional<BoardPoint>& via : request.vias) {
    std::optional<Pt> at = pt(via);
    if (!at) {
      results.push_back("err:bad item (x and y are required)");
      continue;
    }
    const SpanNode* found = nullptr;
    for (const SpanNode& c : root->children()) {
      if (!c.is_list() || !span_head_is("via", c.children()) || claimed.count(&c)) continue;
      auto v = child_point(c.children(), "at");
      if (v && same(*v, *at)) {
        found = &c;
        break;
      }
    }
    results.push_back(claim(found) ? "ok" : "err:not found");
  }
  if (Status s = set_board_edits(result, board, std::move(edits)); !s) return s.error();
  const std::size_t n = result.deletedIds.size();
  result.undoLabel = "Zelk remove " + std::to_string(n) + " item(s)";
  result.copperChanged = true;
  result.set_record({{"results", results}, {"removed", n}});
  return result;
}

Result<std::vector<TrackRecord>> list_board_tracks(const BoardToEdit& board, const std::vector<std::string>& nets,
                                                   const std::optional<std::string>& layer) {
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  std::map<std::string, std::string> names;  // net code -> name
  for (const SpanNode* n : span_children_named(root->children(), "net")) {
    auto code = span_text_at(n->children(), 1), name = span_text_at(n->children(), 2);
    if (code && name && !n->children()[1].quoted()) names[std::string(*code)] = std::string(*name);
  }
  std::vector<TrackRecord> out;
  for (const SpanNode& c : root->children()) {
    if (!is_track(c)) continue;
    auto uuid = span_uuid_child(c.children());
    if (!uuid) continue;
    if (layer && span_child_value(c.children(), "layer") != std::optional<std::string_view>(*layer)) continue;
    std::string net;
    if (const SpanNode* n = span_find_child(c.children(), "net"); n && n->children().size() >= 2 && !n->children()[1].is_list()) {
      if (n->children()[1].quoted()) net = *n->children()[1].text();
      else if (auto it = names.find(std::string(*n->children()[1].text())); it != names.end()) net = it->second;
    }
    if (std::find(nets.begin(), nets.end(), net) == nets.end()) continue;
    double width = 0;
    if (const SpanNode* w = span_find_child(c.children(), "width")) width = span_f64_at(w->children(), 1).value_or(0);
    out.push_back({std::string(*uuid), net, width});
  }
  return out;
}

Result<BoardEditResult> track_width_routine(const BoardToEdit& board, const std::vector<std::string>& nets,
                                            const std::optional<std::string>& layer, double width_mm) {
  if (!(width_mm > 0 && width_mm < 50))
    return unchanged_error("invalid_args", "widthMm must be between 0 and 50 mm, not " + shortest_decimal(width_mm));
  Result<std::vector<TrackRecord>> listed = list_board_tracks(board, nets, layer);
  if (!listed) return listed.error();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  std::map<std::string, const TrackRecord*> by_uuid;
  for (const TrackRecord& t : *listed) by_uuid.emplace(t.uuid, &t);
  std::vector<TextEdit> edits;
  json by_net = json::object();
  std::size_t changed = 0;
  for (const SpanNode& c : root->children()) {
    if (!is_track(c)) continue;
    auto uuid = span_uuid_child(c.children());
    if (!uuid) continue;
    auto it = by_uuid.find(std::string(*uuid));
    if (it == by_uuid.end()) continue;
    by_net[it->second->net] = by_net.value(it->second->net, 0) + 1;
    if (std::abs(it->second->width - width_mm) < 1e-9) continue;
    ++changed;
    const std::string w = "(width " + fmt_mm(width_mm) + ")";
    if (const SpanNode* wn = span_find_child(c.children(), "width")) edits.push_back({wn->start, wn->end, w});
    else push_insert_edit(edits, c.end - 1, " " + w);
  }
  BoardEditResult result;
  if (Status s = set_board_edits(result, board, std::move(edits)); !s) return s.error();
  result.undoLabel = "Zelk track width " + fmt_mm(width_mm) + " mm";
  result.copperChanged = true;
  result.set_record({{"changed", changed}, {"matched", listed->size()}, {"byNet", by_net}, {"widthMm", width_mm}});
  return result;
}

}  // namespace kcore
