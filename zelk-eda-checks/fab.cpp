// The board's smallest features and whether a fab can make them: measure_board
// and the fab_check tool.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/arcs.h"
#include "kicad-core/geometry/copper_edge.h"
#include "zelk-eda-checks/board_checks.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace fab_detail {

constexpr double kTolerance = 1e-9;
// Holes further apart in x than this are never compared: no fab limit on
// hole spacing comes near it.
constexpr double kHoleWindowMm = 10;

json copied(const json* row, std::string_view key) { return row ? member_or_null(*row, key) : json(nullptr); }

json copied_xy(const json& row, std::string_view key) {
  const json* obj = member(row, key);
  return json::array({copied(obj, "x"), copied(obj, "y")});
}

// A pad's name as text: KiCad's names are texts, but a number reads as its JSON form.
std::string name_text(const json& row) {
  const json* v = member(row, "name");
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return {};
}

bool is_copper_layer_name(std::string_view layer) {
  return layer == "F.Cu" || layer == "B.Cu" || (layer.starts_with("In") && layer.ends_with(".Cu"));
}

json track_place(const json& t) {
  return {{"net", copied(&t, "net")}, {"layer", copied(&t, "layer")}, {"from", copied_xy(t, "start")}};
}
json via_place(const json& v) { return {{"net", copied(&v, "net")}, {"at", copied_xy(v, "position")}}; }
json pad_place(const json& p) {
  return {{"pad", str_field(p, "ref") + "." + name_text(p)},
          {"at", json::array({copied(&p, "x"), copied(&p, "y")})}};
}
json via_hole_place(const json& v) { return {{"via", copied(&v, "net")}, {"at", copied_xy(v, "position")}}; }

// The smallest positive value of a list of rows; the first row wins ties. The
// place is built only for a row that wins.
struct Least {
  double value = 0;
  bool found = false;
  json at;

  template <class Place>
  void offer(double v, Place&& place) {
    if (!(v > 0) || !std::isfinite(v)) return;
    if (found && !(v < value)) return;
    value = v;
    found = true;
    at = place();
  }
  void put(json& out, const char* key) const {
    if (found) out[key] = {{"mm", round3(value)}, {"at", at}};
  }
};

struct Hole {
  Point centre;
  double drill = 0;
  bool pad = false;
  const json* row = nullptr;
};

json hole_place(const Hole& h) { return h.pad ? pad_place(*h.row) : via_hole_place(*h.row); }

// The closest approach of copper to the outline: track ends, via and pad
// centres as discs, each measured to the nearest outline edge.
void edge_clearance(const json& board, const Polygon& outline, json& out) {
  enum class Kind { Track, Via, Pad };
  struct Best {
    double clearance = 0;
    bool found = false;
    Kind kind = Kind::Track;
    const json* row = nullptr;
    Point at;
  } best;
  const std::vector<kcore::geo::Segment> edges = kcore::geo::ring_edges(outline);
  std::vector<std::size_t> every_edge(edges.size());
  std::iota(every_edge.begin(), every_edge.end(), std::size_t{0});
  auto offer = [&](Point p, double radius, Kind kind, const json& row) {
    // Copper outside the outline is past the edge by its distance, not clear of it.
    const kcore::geo::EdgeApproach near = kcore::geo::copper_edge_approach(
        {p, p, radius}, edges, every_edge, kcore::geo::CopperOutside::PastEdge, &outline);
    const double clearance = round3(near.gap);
    if (best.found && !(clearance < best.clearance)) return;
    best = {clearance, true, kind, &row, p};
  };
  for (const json& t : array_at(board, "tracks")) {
    if (!str_field(t, "layer").ends_with(".Cu")) continue;
    const double r = num_at(t, "width") * 0.5;
    const json* start = member(t, "start");
    const json* end = member(t, "end");
    offer(start ? xy_of(*start) : Point{}, r, Kind::Track, t);
    offer(end ? xy_of(*end) : Point{}, r, Kind::Track, t);
  }
  // An arc track is measured along its length: it may bow nearer the edge
  // than either end.
  for (const json& a : array_at(board, "arcs")) {
    if (!str_field(a, "layer").ends_with(".Cu")) continue;
    const json* centre = member(a, "center");
    for (const Point& p : kcore::geo::arc_copper_points(centre ? xy_of(*centre) : Point{}, num_at(a, "radius"),
                                                        num_at(a, "startAngle"), num_at(a, "endAngle")))
      offer(p, num_at(a, "width") * 0.5, Kind::Track, a);
  }
  for (const json& v : array_at(board, "vias")) {
    const json* pos = member(v, "position");
    offer(pos ? xy_of(*pos) : Point{}, num_at(v, "size") * 0.5, Kind::Via, v);
  }
  for (const json& p : array_at(board, "pads"))
    offer(xy_of(p), 0.5 * std::max(num_at(p, "sizeX"), num_at(p, "sizeY")), Kind::Pad, p);
  if (!best.found) return;
  json place = json::object();
  const json& row = *best.row;
  if (best.kind == Kind::Track) {
    place["track"] = copied(&row, "net");
    place["layer"] = copied(&row, "layer");
  } else if (best.kind == Kind::Via) {
    place["via"] = copied(&row, "net");
  } else {
    const std::string ref = str_field(row, "ref");
    place["pad"] = ref.empty() ? name_text(row) : ref + "." + name_text(row);
  }
  place["at"] = json::array({round3(best.at.x), round3(best.at.y)});
  out["edgeClearance"] = {{"mm", best.clearance}, {"at", std::move(place)}};
}

void hole_spacing(const json& board, json& out) {
  std::vector<Hole> holes;
  for (const json& v : array_at(board, "vias")) {
    const json* pos = member(v, "position");
    holes.push_back({pos ? xy_of(*pos) : Point{}, num_at(v, "drill"), false, &v});
  }
  for (const json& p : array_at(board, "pads"))
    if (num_at(p, "drill") > 0) holes.push_back({xy_of(p), num_at(p, "drill"), true, &p});
  if (holes.empty()) return;
  const Hole* largest = &holes.front();
  for (const Hole& h : holes)
    if (h.drill >= largest->drill) largest = &h;
  out["largestDrill"] = {{"mm", round3(largest->drill)}, {"at", hole_place(*largest)}};

  std::stable_sort(holes.begin(), holes.end(),
                   [](const Hole& a, const Hole& b) { return plain_number_less(a.centre.x, b.centre.x); });
  struct Pair {
    double gap = 0;
    bool found = false;
    std::size_t i = 0, k = 0;
  } via_pair, pad_pair;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const Hole& a = holes[i];
    for (std::size_t k = i + 1; k < holes.size(); ++k) {
      const Hole& b = holes[k];
      if (b.centre.x > a.centre.x + kHoleWindowMm) break;
      const double dx = b.centre.x - a.centre.x, dy = b.centre.y - a.centre.y;
      // The same hole twice, such as a via on a through-hole pad.
      if (std::fabs(dx) < 1e-6 && std::fabs(dy) < 1e-6) continue;
      const double gap = std::sqrt(dx * dx + dy * dy) - (a.drill + b.drill) / 2;
      Pair& kept = a.pad || b.pad ? pad_pair : via_pair;
      if (kept.found && !(gap < kept.gap)) continue;
      kept = {gap, true, i, k};
    }
  }
  for (const auto& [key, pair] : {std::pair{"holeToHoleVia", via_pair}, std::pair{"holeToHolePad", pad_pair}})
    if (pair.found)
      out[key] = {{"mm", round3(pair.gap)},
                  {"at", json::array({hole_place(holes[pair.i]), hole_place(holes[pair.k])})}};
}

// ---- the limits ----

using Limits = std::map<std::string, json>;

const json* number_member(const json* row, std::string_view key) {
  const json* v = row ? member(*row, key) : nullptr;
  return v && v->is_number() ? v : nullptr;
}

bool is_integer(const json* v) { return v && (v->is_number_integer() || v->is_number_unsigned()); }

void record_limits(const json& fab, Limits& limits) {
  auto take = [&](const char* limit, const char* key, const char* field) {
    if (const json* v = number_member(member(fab, key), field)) limits[limit] = *v;
  };
  take("minTrack", "minTraceWidth", "mm");
  if (const json* v = number_member(member(fab, "minCopperClearance"), "mm"))
    limits["minClearance"] = *v;
  else if (const json* s = number_member(member(fab, "minSpacing"), "mm"))
    limits["minClearance"] = *s;
  take("minViaDrill", "minVia", "drillMm");
  take("minViaDiameter", "minVia", "padMm");
  take("minPadHole", "minDrill", "mm");
  take("minPadAnnularRing", "annularRing", "viaMm");
  // The record's ring minimum is the via ring's: a thin via ring must not fit.
  take("minViaAnnularRing", "annularRing", "viaMm");
  take("minEdgeClearance", "copperToBoardEdge", "mm");
  take("minHoleToHoleVia", "holeToHole", "mm");
  take("minSilkLine", "silkLineWidth", "mm");
  const json* size = member(fab, "maxBoardSize");
  const json* x = number_member(size, "xMm");
  const json* y = number_member(size, "yMm");
  if (x && y) limits["maxBoardMm"] = json::array({*x, *y});
  if (const json* layers = member(fab, "layerCount"); is_integer(layers)) limits["maxLayers"] = *layers;
}

json fab_summary(const json& fab, const json& args, const json* stack, std::optional<std::int64_t> board_layers) {
  json summary;
  std::optional<std::string> vendor = text_at(fab, "vendor");
  if (!vendor) vendor = text_at(args, "vendor");
  summary["name"] = vendor.value_or("the fab");
  summary["process"] = copied(&fab, "process");
  summary["layers"] = copied(&fab, "layerCount");
  const json& sources = array_at(fab, "sources");
  summary["source"] = sources.empty() ? json(nullptr) : copied(&sources[0], "url");
  summary["read"] = sources.empty() ? json(nullptr) : copied(&sources[0], "dateRead");
  json conditions = json::object();
  if (fab.is_object())
    for (const auto& [key, value] : fab.items())
      if (value.is_object() && value.contains("condition")) conditions[key] = value["condition"];
  summary["conditions"] = std::move(conditions);
  summary["notes"] = copied(&fab, "notes");
  const json* record_layers = member(fab, "layerCount");
  if (board_layers && is_integer(record_layers) && record_layers->get<std::int64_t>() != *board_layers) {
    const std::string board = std::to_string(*board_layers);
    summary["mismatch"] = "the record is for " + record_layers->dump() + " layers; the board has " + board +
                          ": pass the " + board + "-layer record";
  }
  double thickness_um = 35;
  if (stack) {
    const json& layers = array_at(*stack, "layers");
    if (const json* cu = layers.empty() ? nullptr : number_member(&layers[0], "copperUm"))
      thickness_um = as_f64_or_zero(*cu);
  }
  const json* oz = number_member(&args, "copperOz");
  const double weight = oz ? as_f64_or_zero(*oz) : thickness_um / 35;
  summary["copperOz"] = finite_or_null(round3(weight));
  if (weight >= 1.75)
    summary["copperNote"] =
        "the board's outer copper is heavier than the record's 1 oz condition: its notes give the wider track and "
        "gap limits for heavier copper; pass them as limits";
  return summary;
}

// The smallest silkscreen text and line, each with where it is.
void measure_silk(const json& silk, json& measured) {
  Least text;
  for (const json& t : array_at(silk, "texts")) {
    if (text_at(t, "side") == "other") continue;
    text.offer(num_at(t, "size"), [&] {
      return json{{"text", copied(&t, "text")}, {"at", json::array({copied(&t, "x"), copied(&t, "y")})}};
    });
  }
  for (const json& c : array_at(silk, "components"))
    for (const char* field : {"name", "comment"}) {
      const json* f = member(c, field);
      if (!f || !is_true_at(*f, "shown")) continue;
      text.offer(num_at(*f, "size"), [&] {
        return json{{"ref", copied(&c, "ref")},
                    {"text", copied(f, "text")},
                    {"at", json::array({copied(f, "x"), copied(f, "y")})}};
      });
    }
  text.put(measured, "silkText");
  Least line;
  for (const json& l : array_at(silk, "lines")) {
    if (text_at(l, "side") == "other") continue;
    line.offer(num_at(l, "width"), [&] { return json::array({copied(&l, "x1"), copied(&l, "y1")}); });
  }
  if (line.found) measured["silkLine"] = {{"mm", round3(line.value)}, {"at", line.at}};
}

// [a, b] of a size limit; elements that are not numbers read as `missing`.
std::pair<double, double> size_pair(const json& v, double missing) {
  auto at = [&](std::size_t i) {
    return v.is_array() && v.size() > i && v[i].is_number() ? as_f64_or_zero(v[i]) : missing;
  };
  return {at(0), at(1)};
}

void compare(const Limits& limits, const json& measured, std::optional<double> rule,
             std::optional<std::int64_t> board_layers, json& outside) {
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"minTrack", "track"},
      {"minViaDrill", "viaDrill"},
      {"minViaDiameter", "viaDiameter"},
      {"minViaAnnularRing", "viaAnnularRing"},
      {"minPadHole", "padHole"},
      {"minPadAnnularRing", "padAnnularRing"},
      {"minSmdPad", "smdPad"},
      {"minEdgeClearance", "edgeClearance"},
      {"minHoleToHoleVia", "holeToHoleVia"},
      {"minHoleToHolePad", "holeToHolePad"},
      {"minSilkLine", "silkLine"},
      {"minSilkText", "silkText"},
  };
  auto limit_number = [&](const char* name) -> const json* {
    auto it = limits.find(name);
    return it != limits.end() && it->second.is_number() ? &it->second : nullptr;
  };
  for (const auto& [limit, key] : kPairs) {
    const json* lim = limit_number(limit);
    const json* m = member(measured, key);
    if (!lim || !m) continue;
    const double board = num_at(*m, "mm");
    if (as_f64_or_zero(*lim) > board + kTolerance)
      outside.push_back({{"limit", limit}, {"limitMm", *lim}, {"boardMm", board}, {"at", copied(m, "at")}});
  }
  if (const json* lim = limit_number("minClearance"); lim && rule && as_f64_or_zero(*lim) > *rule + kTolerance)
    outside.push_back(
        {{"limit", "minClearance"}, {"limitMm", *lim}, {"boardMm", *rule}, {"at", "the board's clearance rule"}});
  if (auto it = limits.find("maxLayers"); it != limits.end() && is_integer(&it->second) && board_layers &&
                                          *board_layers > it->second.get<std::int64_t>())
    outside.push_back({{"limit", "maxLayers"}, {"limit_", it->second}, {"board", *board_layers}});
  const json* largest = member(measured, "largestDrill");
  if (const json* lim = limit_number("maxDrill"); lim && largest && num_at(*largest, "mm") > as_f64_or_zero(*lim) + kTolerance)
    outside.push_back({{"limit", "maxDrill"},
                       {"limitMm", *lim},
                       {"boardMm", num_at(*largest, "mm")},
                       {"at", copied(largest, "at")},
                       {"note", "larger holes are milled (routed) instead"}});
  const json* size = member(measured, "boardSize");
  if (!size) return;
  const json& wh = (*size)["mm"];
  const double w = as_f64_or_zero(wh[0]), h = as_f64_or_zero(wh[1]);
  if (auto it = limits.find("minBoardMm"); it != limits.end() && it->second.is_array()) {
    const auto [a, b] = size_pair(it->second, 0);
    if (!(std::min(a, b) <= std::min(w, h) + kTolerance && std::max(a, b) <= std::max(w, h) + kTolerance))
      outside.push_back({{"limit", "minBoardMm"}, {"limitMm", it->second}, {"boardMm", wh}});
  }
  if (auto it = limits.find("maxBoardMm"); it != limits.end() && it->second.is_array()) {
    const auto [x, y] = size_pair(it->second, std::numeric_limits<double>::max());
    if ((x < w || y < h) && (y < w || x < h))
      outside.push_back({{"limit", "maxBoardMm"}, {"limitMm", it->second}, {"boardMm", wh}});
  }
}

constexpr const char* kMeasuredOnlyHint =
    "Measured only. Pass a fab's record from zelk/pcb-design-rules as fab, or limits:{minTrack, minClearance, "
    "minViaDrill, minViaDiameter, minViaAnnularRing, minPadHole, minPadAnnularRing, minSmdPad, minEdgeClearance, "
    "minHoleToHoleVia, minHoleToHolePad, maxDrill, minSilkLine, minSilkText, maxLayers, minBoardMm:[w,h], "
    "maxBoardMm:[w,h]} in mm, to check them.";
constexpr const char* kCheckedHint =
    "outsideLimits names each feature below the fab's limit, where it is, and the page the limit came from. "
    "notChecked lists limits the input gave nothing to measure against (pass rules, stack or silk). Read fab.notes: "
    "costlier options and recommended sizes are there. Fix the board (set_track_width, add_rule, a footprint "
    "change) or choose the fab's advanced service; then run run_drc.";

}  // namespace fab_detail

json measure_board(const json& board) {
  using namespace fab_detail;
  json out = json::object();
  Least track, via_drill, via_diameter, via_ring, pad_hole, pad_ring, smd_pad;
  for (const json& t : array_at(board, "tracks"))
    if (is_copper_layer_name(str_field(t, "layer"))) track.offer(num_at(t, "width"), [&] { return track_place(t); });
  for (const json& a : array_at(board, "arcs"))
    if (is_copper_layer_name(str_field(a, "layer"))) track.offer(num_at(a, "width"), [&] { return track_place(a); });
  for (const json& v : array_at(board, "vias")) {
    const double size = num_at(v, "size"), drill = num_at(v, "drill");
    auto place = [&] { return via_place(v); };
    via_drill.offer(drill, place);
    via_diameter.offer(size, place);
    via_ring.offer((size - drill) * 0.5, place);
  }
  std::int64_t drilled = 0;
  for (const json& p : array_at(board, "pads")) {
    const double drill = num_at(p, "drill"), sx = num_at(p, "sizeX"), sy = num_at(p, "sizeY");
    auto place = [&] { return pad_place(p); };
    if (drill > 0) {
      ++drilled;
      pad_hole.offer(drill, place);
      if (sx > drill) pad_ring.offer((std::min(sx, sy) - drill) * 0.5, place);
    } else if (drill == 0) {
      smd_pad.offer(std::min(sx, sy), place);
    }
  }
  track.put(out, "track");
  via_drill.put(out, "viaDrill");
  via_diameter.put(out, "viaDiameter");
  via_ring.put(out, "viaAnnularRing");
  pad_hole.put(out, "padHole");
  pad_ring.put(out, "padAnnularRing");
  smd_pad.put(out, "smdPad");
  if (const std::optional<Box> box = outline_bbox(board)) {
    out["boardSize"] = {{"mm", json::array({round3(box->max_x - box->min_x), round3(box->max_y - box->min_y)})}};
    const Polygon outline = outline_polygon(board);
    if (outline.size() >= 3) edge_clearance(board, outline, out);
  }
  hole_spacing(board, out);
  const json* tracks = member(board, "tracks");
  out["counts"] = {{"tracks", tracks && tracks->is_array() ? json(tracks->size()) : json(nullptr)},
                   {"vias", array_at(board, "vias").size()},
                   {"pads", array_at(board, "pads").size()},
                   {"drilledPads", drilled}};
  return out;
}

json fab_check(const json& input) {
  using namespace fab_detail;
  const BoardView view = checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  const json& args = args_of(input);
  json measured = measure_board(*view.board);
  const std::optional<double> rule = min_rule_clearance(rule_rows(input));
  if (rule) measured["clearanceRule"] = {{"mm", *rule}};
  const std::optional<json> stack = stack_of(input);
  std::optional<std::int64_t> board_layers;
  if (const json* n = stack ? member(*stack, "copperLayers") : nullptr; is_integer(n)) {
    board_layers = n->get<std::int64_t>();
    measured["copperLayers"] = *n;
  }

  Limits limits;
  json summary = nullptr;
  const json* fab = member(input, "fab");
  if (fab && fab->is_null()) fab = nullptr;
  if (fab) {
    record_limits(*fab, limits);
    summary = fab_summary(*fab, args, stack ? &*stack : nullptr, board_layers);
  }
  if (const json* given = member(args, "limits"); given && given->is_object())
    for (const auto& [name, value] : given->items()) limits[name] = value;

  if (limits.count("minSilkText") || limits.count("minSilkLine"))
    if (const std::optional<json> silk = arg_payload(input, "silk")) measure_silk(*silk, measured);

  json outside = json::array();
  compare(limits, measured, rule, board_layers, outside);
  if (fab) {
    const json source = {{"name", summary["name"]}, {"url", summary["source"]}, {"read", summary["read"]}};
    for (json& row : outside) row["source"] = source;
  }
  json not_checked = json::array();
  const std::pair<const char*, bool> counterparts[] = {{"minClearance", rule.has_value()},
                                                       {"minSilkText", measured.contains("silkText")},
                                                       {"minSilkLine", measured.contains("silkLine")},
                                                       {"maxLayers", board_layers.has_value()}};
  for (const auto& [name, present] : counterparts)
    if (limits.count(name) && !present) not_checked.push_back(name);
  json checked = json::array();
  for (const auto& [name, value] : limits) checked.push_back(name);
  const bool any = !limits.empty();
  const bool fits = outside.empty();
  return {{"success", true},
          {"fab", std::move(summary)},
          {"measured", std::move(measured)},
          {"limitsChecked", std::move(checked)},
          {"outsideLimits", std::move(outside)},
          {"notChecked", std::move(not_checked)},
          {"fits", any ? json(fits) : json(nullptr)},
          {"costlierOrBelowRecommended", json::array()},
          {"_hint", any ? kCheckedHint : kMeasuredOnlyHint}};
}

}  // namespace edachecks
