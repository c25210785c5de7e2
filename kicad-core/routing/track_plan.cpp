#include "kicad-core/routing/track_plan.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {
namespace track_plan_file {

using nlohmann::json;

bool item_has_head(std::string_view item, std::string_view head) {
  if (item.size() < head.size() + 2 || item[0] != '(' || item.substr(1, head.size()) != head) return false;
  const char next = item[head.size() + 1];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

// The id of an item's first (uuid …) or (tstamp …), quoted or bare (KiCad 6
// writes tstamps bare), as KiCad reads it; both when the item carries both,
// so either finds it.
void item_ids(std::string_view item, std::vector<std::string>& out) {
  out.clear();
  for (std::string_view head : kItemIdHeads) {
    const std::string key = "(" + std::string(head) + " ";
    std::size_t at = item.find(key);
    if (at == std::string_view::npos) continue;
    at += key.size();
    const bool quoted = at < item.size() && item[at] == '"';
    if (quoted) ++at;
    const std::size_t close = quoted ? item.find('"', at) : item.find_first_of(" \t\r\n)", at);
    if (close != std::string_view::npos) out.push_back(kicad_item_id(head, item.substr(at, close - at)));
  }
}

// The first top-level segment and arc span of each id, found in one scan.
struct ItemIndex {
  std::unordered_map<std::string, ByteSpan> segments, arcs;
};

ItemIndex index_track_items(std::string_view text) {
  ItemIndex index;
  std::vector<std::string> ids;
  for (const ByteSpan& span : top_level_spans(text)) {
    const std::string_view item = text.substr(span.first, span.second - span.first);
    auto* into = item_has_head(item, "segment") ? &index.segments : item_has_head(item, "arc") ? &index.arcs : nullptr;
    if (!into) continue;
    item_ids(item, ids);
    for (std::string& id : ids) into->emplace(std::move(id), span);
  }
  return index;
}

bool item_locked(std::string_view item) {
  if (item.find("(locked yes)") != std::string_view::npos || item.find("(locked)") != std::string_view::npos)
    return true;
  // Older files write a bare word after the head: (segment locked (start …
  std::size_t at = item.find_first_not_of(" \t\r\n", std::string_view("(segment").size());
  return at != std::string_view::npos && item.substr(at, 6) == "locked" &&
         (at + 6 < item.size() && (item[at + 6] == ' ' || item[at + 6] == '\n' || item[at + 6] == '\t' ||
                                   item[at + 6] == '('));
}

CoreError unchanged(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

// A new end point: a pad's position as it is, else the caller's point
// rounded to 1 nm and held to the board range, so that no value beyond it
// (nor one that is no finite number) reaches the board text or KiCad.
Result<std::pair<double, double>> track_end_point(const RoutePoint& point, const std::vector<PlacedPad>& pads,
                                                  std::string_view label) {
  Result<ResolvedPoint> resolved = resolve_labelled_point(point, pads, label);
  if (!resolved) return resolved.error();
  if (point.pad) return std::pair{resolved->x, resolved->y};
  const std::string key(label);
  Result<double> x = mm_number(json(round6(resolved->x)), key, false);
  if (!x) return x.error();
  Result<double> y = mm_number(json(round6(resolved->y)), key, false);
  if (!y) return y.error();
  return std::pair{*x, *y};
}

// The segment's item text with its own id kept, and its lock: the candidate
// is what the editor will hold, and KiCad keeps a track's lock.
std::string track_item_text(const TrackState& s, const NetChoice& net, std::string_view id, bool locked) {
  std::string text = segment_sexpr(s.startX, s.startY, s.endX, s.endY, s.width, s.layer, net);
  const std::string key = "(uuid \"";
  if (std::size_t at = text.find(key); at != std::string::npos) {
    at += key.size();
    text.replace(at, text.find('"', at) - at, id);
  }
  if (const std::size_t layer = text.find("\t\t(layer "); locked && layer != std::string::npos)
    text.insert(layer, "\t\t(locked yes)\n");
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? text : text.substr(first);
}

// The arc's item text with only its width written anew (an arc holds no
// nested list with a width of its own).
std::string arc_item_text(std::string_view item, double width) {
  std::string text(item);
  const std::string w = "(width " + fmt_mm(width) + ")";
  const std::size_t at = text.find("(width ");
  const std::size_t close = at == std::string::npos ? at : text.find(')', at);
  if (close != std::string::npos) text.replace(at, close + 1 - at, w);
  else text.insert(text.rfind(')'), " " + w);
  return text;
}

json point_json(double x, double y) { return json::array({x, y}); }

}  // namespace track_plan_file

std::optional<ByteSpan> find_item_span(std::string_view text, std::string_view head, std::string_view id) {
  using namespace track_plan_file;
  std::vector<std::string> ids;
  for (const ByteSpan& span : top_level_spans(text)) {
    const std::string_view item = text.substr(span.first, span.second - span.first);
    if (!item_has_head(item, head)) continue;
    item_ids(item, ids);
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& stored) { return same_item_id(stored, id); }))
      return span;
  }
  return std::nullopt;
}

Result<TrackChangePlan> plan_track_changes(const Pcb& pcb, std::string_view text, const TrackEditRequest& request) {
  using namespace track_plan_file;
  const std::vector<PlacedPad> pads = collect_board_pads(pcb);
  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  const ItemIndex items = index_track_items(text);
  std::unordered_map<std::string_view, const PcbSegment*> segment_of;
  for (const PcbSegment& s : pcb.segments)
    if (s.uuid) segment_of.emplace(*s.uuid, &s);
  std::unordered_map<std::string_view, const PcbArc*> arc_of;
  if (request.arcWidths)
    for (const PcbArc& a : pcb.arcs)
      if (a.uuid) arc_of.emplace(*a.uuid, &a);
  std::set<std::string_view> via_ids;
  for (const PcbVia& v : pcb.vias)
    if (v.uuid) via_ids.insert(*v.uuid);

  TrackChangePlan plan;
  std::vector<TextEdit> edits;
  for (const TrackEditAsk& ask : request.asks) {
    if (ask.fault && ask.fault->first == TrackAskField::Id) return ask.fault->second;
    const std::string& id = ask.id;
    const auto found = segment_of.find(id);
    const auto arc_span = items.arcs.find(id);
    const bool arc = found == segment_of.end() && request.arcWidths && arc_span != items.arcs.end();
    const auto arc_found = arc ? arc_of.find(id) : arc_of.end();
    const PcbArc* arc_item = arc_found == arc_of.end() ? nullptr : arc_found->second;
    if (found == segment_of.end() && !arc) {
      if (items.arcs.count(id))
        return unchanged("unknown_track", id + " is an arc; only straight tracks are modified (remove and route it again)");
      if (via_ids.count(id)) return unchanged("unknown_track", id + " is a via, not a track");
      return unchanged("unknown_track", id + " is not a track on this board");
    }
    if (arc && (ask.layer || ask.start || ask.end))
      return core_error("invalid_changes", "arc " + id + " takes a new width only; remove and route it again to move it");
    if (arc && !arc_item) return core_error("unknown_track", "arc " + id + " does not read");
    const std::optional<PcbPoint>& start = arc ? arc_item->start : found->second->start;
    const std::optional<PcbPoint>& end = arc ? arc_item->end : found->second->end;
    const std::optional<double>& width = arc ? arc_item->width : found->second->width;
    const std::optional<std::string>& layer = arc ? arc_item->layer : found->second->layer;
    const NetRef& net_ref = arc ? arc_item->net : found->second->net;
    if (!start || !end || !width || !layer) return core_error("unknown_track", id + " has incomplete geometry");
    PlannedTrackChange change;
    change.id = id;
    change.arc = arc;
    const NetChoice net = make_net_ref(pcb, net_ref.code, net_ref.name);
    change.net = net.name;
    change.before = {start->x, start->y, end->x, end->y, *width, *layer};
    change.after = change.before;
    auto refused_at = [&ask](TrackAskField field) { return ask.fault && ask.fault->first == field; };
    if (refused_at(TrackAskField::Width)) return ask.fault->second;
    if (ask.width) change.after.width = *ask.width;
    if (refused_at(TrackAskField::Layer)) return ask.fault->second;
    if (ask.layer) {
      if (std::find(copper.begin(), copper.end(), *ask.layer) == copper.end())
        return with_detail(core_error("unknown_layer", "Unknown copper layer: " + *ask.layer), "copperLayers", copper);
      change.after.layer = *ask.layer;
    }
    if (refused_at(TrackAskField::Start)) return ask.fault->second;
    if (ask.start) {
      Result<std::pair<double, double>> p = track_end_point(*ask.start, pads, "start");
      if (!p) return p.error();
      change.after.startX = p->first, change.after.startY = p->second;
    }
    if (refused_at(TrackAskField::End)) return ask.fault->second;
    if (ask.end) {
      Result<std::pair<double, double>> p = track_end_point(*ask.end, pads, "end");
      if (!p) return p.error();
      change.after.endX = p->first, change.after.endY = p->second;
    }
    const TrackState& a = change.after;
    const TrackState& b = change.before;
    if (!arc && same_point(a.startX, a.startY, a.endX, a.endY)) return core_error("zero_length", "track " + id + " would have zero length");
    if (a.width != b.width) change.changed.push_back("width");
    if (a.layer != b.layer) change.changed.push_back("layer");
    if (!same_point(a.startX, a.startY, b.startX, b.startY)) change.changed.push_back("start");
    if (!same_point(a.endX, a.endY, b.endX, b.endY)) change.changed.push_back("end");
    if (change.changed.empty()) {
      CoreError e = core_error("no_change", "track " + id + " already has that geometry");
      e = with_detail(std::move(e), "track", track_state_json(b));
      return with_detail(std::move(e), "mutated", false);
    }
    const auto& spans = arc ? items.arcs : items.segments;
    const auto span = spans.find(id);
    if (span == spans.end()) return core_error("unknown_track", id + " was not found in the board text");
    const std::string_view item = text.substr(span->second.first, span->second.second - span->second.first);
    const bool locked = item_locked(item);
    if (locked && !request.allowLocked)
      return unchanged("track_locked", "track " + id + " is locked; pass allowLocked:true to change it anyway");
    edits.push_back({span->second.first, span->second.second,
                     arc ? arc_item_text(item, a.width) : track_item_text(a, net, id, locked)});
    plan.changes.push_back(std::move(change));
  }
  Result<std::string> candidate = apply_text_edits(text, std::move(edits));
  if (!candidate) return candidate.error();
  plan.candidateText = std::move(*candidate);
  return plan;
}

nlohmann::json track_state_json(const TrackState& s) {
  using track_plan_file::point_json;
  return {{"start", point_json(s.startX, s.startY)}, {"end", point_json(s.endX, s.endY)}, {"width", s.width},
          {"layer", s.layer}};
}

nlohmann::json track_changes_json(const std::vector<PlannedTrackChange>& changes) {
  nlohmann::json out = nlohmann::json::array();
  for (const PlannedTrackChange& c : changes) {
    out.push_back({{"id", c.id},
                   {"net", c.net},
                   {"before", track_state_json(c.before)},
                   {"after", track_state_json(c.after)},
                   {"changed", c.changed}});
    if (c.arc) out.back()["kind"] = "arc";
  }
  return out;
}

namespace track_plan_file {

template <typename Item>
bool shows_change(const Item* s, const PlannedTrackChange& c) {
  auto close = [](double a, double b) { return std::fabs(a - b) < 0.00001; };
  return s && s->width && s->start && s->end && close(*s->width, c.after.width) &&
         close(s->start->x, c.after.startX) && close(s->start->y, c.after.startY) && close(s->end->x, c.after.endX) &&
         close(s->end->y, c.after.endY) && s->layer == c.after.layer;
}

template <typename Item>
const Item* first_of(const std::unordered_map<std::string_view, const Item*>& index, const std::string& id) {
  const auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace track_plan_file

std::vector<std::string> unverified_track_changes(const Pcb& board, const std::vector<PlannedTrackChange>& changes) {
  using namespace track_plan_file;
  std::unordered_map<std::string_view, const PcbSegment*> first;
  for (const PcbSegment& s : board.segments)
    if (s.uuid) first.emplace(*s.uuid, &s);
  std::unordered_map<std::string_view, const PcbArc*> first_arc;
  for (const PcbArc& a : board.arcs)
    if (a.uuid) first_arc.emplace(*a.uuid, &a);
  std::vector<std::string> out;
  for (const PlannedTrackChange& c : changes) {
    bool ok = false;
    if (!c.arc) {
      ok = shows_change(first_of(first, c.id), c);
    } else {
      ok = shows_change(first_of(first_arc, c.id), c);
    }
    if (!ok) out.push_back(c.id);
  }
  return out;
}

}  // namespace kcore
