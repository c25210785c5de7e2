// "check_clearance": part pairs closer than a threshold, box to box
// (courtyard mode) or pad copper to pad copper (pads mode), closest first.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/clearance_pairs.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"

namespace edachecks {

using nlohmann::json;

namespace clearance_impl {

constexpr const char* kCleanHint =
    "No pair is closer than thresholdMm. The tool's DRC (run_drc) is the authority on copper clearance.";
constexpr const char* kPairsHint =
    "pairs are closest first. Move parts apart with move_parts (find_space finds room); overlapping or "
    "touching pairs come first. The tool's DRC (run_drc) is the authority on copper clearance.";

struct Options {
  std::string mode;
  double threshold = 0;
  std::uint64_t max_pairs = 200;
  std::optional<std::vector<std::string>> refs;
  bool include_same_net = false;
};

bool requested(const Options& o, std::string_view ref) {
  if (!o.refs) return true;
  for (const std::string& r : *o.refs)
    if (equals_ignore_ascii_case(r, ref)) return true;
  return false;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json(items[i]).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

// ---- courtyard mode ----

struct CourtyardPart {
  std::string ref;
  bool bottom = false;
  Box box;
  bool wanted = true;
};

json courtyard_pairs(const json& input, const PartMap& map, const Options& o,
                     PairSearch search, json& stacked, std::uint64_t& checked, std::uint64_t& count) {
  std::vector<CourtyardPart> parts;
  for (const auto& [ref, part] : map) {
    if (std::optional<Box> b = part_box_turned(part, part.x, part.y, part.rotation))
      parts.push_back({ref, part.bottom, *b, requested(o, ref)});
  }
  // Same side, at least one requested: a side is the pair count's layer.
  std::vector<kcore::geo::PairItem> items(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    items[i].layer = parts[i].bottom ? 1 : 0;
    items[i].wanted = parts[i].wanted;
    items[i].part = static_cast<std::int64_t>(i);
  }
  checked = kcore::geo::compared_pair_count(items);

  const std::vector<BodyBox> bodies = body_boxes(input).value_or(std::vector<BodyBox>{});
  std::map<std::string, StackPads> stack_pads;
  auto pads_of = [&](const std::string& ref) -> const StackPads& {
    auto it = stack_pads.find(ref);
    if (it != stack_pads.end()) return it->second;
    StackPads sp;
    for (const json* pad : map.at(ref).pads) {
      sp.boxes.push_back(pad_box(*pad));
      if (num_at(*pad, "drill") > 0) sp.drilled = true;
    }
    return stack_pads.emplace(ref, std::move(sp)).first->second;
  };

  std::vector<Box> boxes;
  for (const CourtyardPart& p : parts) boxes.push_back(p.box);
  std::vector<kcore::geo::GapHit> stacked_hits;
  kcore::geo::ClosestPairs found = kcore::geo::closest_pairs(
      boxes, o.threshold, search == PairSearch::AllPairs, o.max_pairs,
      [&](std::size_t i, std::size_t j) -> std::optional<kcore::geo::PairGap> {
        const CourtyardPart& a = parts[i];
        const CourtyardPart& b = parts[j];
        if (a.bottom != b.bottom || !(a.wanted || b.wanted)) return std::nullopt;
        const double gap = box_gap(a.box, b.box);
        if (!(gap < o.threshold - kGapNoise)) return std::nullopt;
        if (parts_stacked(pads_of(a.ref), pads_of(b.ref), bodies, a.ref, b.ref, o.threshold / 2)) {
          stacked_hits.push_back({{round3(gap), gap}, i, j});
          return std::nullopt;
        }
        return kcore::geo::PairGap{round3(gap), gap};
      });
  count = found.count();
  // Stacked pairs in the order a walk over every pair meets them.
  std::sort(stacked_hits.begin(), stacked_hits.end(),
            [](const kcore::geo::GapHit& x, const kcore::geo::GapHit& y) { return std::tie(x.i, x.j) < std::tie(y.i, y.j); });
  auto record = [&](const kcore::geo::GapHit& h) {
    const CourtyardPart& a = parts[h.i];
    const CourtyardPart& b = parts[h.j];
    const bool a_first = designator_le(a.ref, b.ref);
    return json{{"a", a_first ? a.ref : b.ref},
                {"b", a_first ? b.ref : a.ref},
                {"side", a.bottom ? "bottom" : "top"},
                {"distanceMm", h.gap.rounded},
                {"overlapping", h.gap.exact == 0}};
  };
  for (const kcore::geo::GapHit& h : stacked_hits) stacked.push_back(record(h));
  json out = json::array();
  for (const kcore::geo::GapHit& h : found.take_sorted()) out.push_back(record(h));
  return out;
}

// ---- pads mode ----

struct PadItem {
  std::string net, pin;
  kcore::geo::PairItem meets;  // layer, part and net as ids
  BlockerShape shape;
  Box box;
};

bool pads_compared(const PadItem& a, const PadItem& b) {
  const kcore::geo::PairItem &x = a.meets, &y = b.meets;
  if (x.part == y.part || !(x.wanted || y.wanted)) return false;
  if (x.net >= 0 && x.net == y.net) return false;
  return x.all_layers || y.all_layers || x.layer == y.layer;
}

json pad_pairs(const PartMap& map, const Options& o, PairSearch search, std::uint64_t& checked,
               std::uint64_t& count) {
  std::vector<PadItem> pads;
  std::map<std::string, std::int64_t> layer_ids, net_ids;
  std::int64_t part_id = 0;
  for (const auto& [ref, part] : map) {
    const bool wanted = requested(o, ref);
    for (const json* row : part.pads) {
      PadItem p;
      p.net = str_field(*row, "net");
      p.pin = pad_pin_id(*row);
      const json* layer = member(*row, "layer");
      // Two absent layers are equal, and equal to a null one.
      const std::string layer_key = layer ? layer->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
      p.meets.layer = layer_ids.emplace(layer_key, static_cast<std::int64_t>(layer_ids.size())).first->second;
      p.meets.all_layers = text_at(*row, "layer") == "*.Cu" || num_at(*row, "drill") > 0;
      p.meets.wanted = wanted;
      p.meets.part = part_id;
      if (!p.net.empty() && !o.include_same_net)
        p.meets.net = net_ids.emplace(p.net, static_cast<std::int64_t>(net_ids.size())).first->second;
      p.shape = pad_copper_polygon(*row);
      p.box = shape_bbox(p.shape);
      pads.push_back(std::move(p));
    }
    ++part_id;
  }

  std::vector<Box> boxes;
  std::vector<kcore::geo::PairItem> items;
  for (const PadItem& p : pads) {
    boxes.push_back(p.box);
    items.push_back(p.meets);
  }
  const bool all_pairs = search == PairSearch::AllPairs;
  // The walk over every pair counts what it compares: the reference the count is measured against.
  checked = all_pairs ? 0 : kcore::geo::compared_pair_count(items);
  kcore::geo::ClosestPairs found = kcore::geo::closest_pairs(
      boxes, o.threshold, all_pairs, o.max_pairs, [&](std::size_t i, std::size_t j) -> std::optional<kcore::geo::PairGap> {
        if (!pads_compared(pads[i], pads[j])) return std::nullopt;
        if (all_pairs) ++checked;
        if (!(box_gap(pads[i].box, pads[j].box) < o.threshold)) return std::nullopt;
        const double d = shape_distance(pads[i].shape, pads[j].shape);
        if (!(d < o.threshold - kGapNoise)) return std::nullopt;
        return kcore::geo::PairGap{round3(d), d};
      });
  count = found.count();
  json out = json::array();
  for (const kcore::geo::GapHit& h : found.take_sorted()) {
    const PadItem& a = pads[h.i];
    const PadItem& b = pads[h.j];
    const bool a_first = designator_le(a.pin, b.pin);
    const PadItem& first = a_first ? a : b;
    const PadItem& second = a_first ? b : a;
    out.push_back({{"a", first.pin},
                   {"b", second.pin},
                   {"netA", first.net},
                   {"netB", second.net},
                   {"distanceMm", h.gap.rounded},
                   {"touching", h.gap.exact == 0}});
  }
  return out;
}

}  // namespace clearance_impl

json check_clearance_with(const json& input, PairSearch search) {
  namespace ci = clearance_impl;
  const BoardView view = checked_board_view(input, BodyCheck::Rows);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  const json& args = args_of(input);

  ci::Options o;
  o.mode = text_at(args, "mode").value_or("courtyard");
  if (o.mode != "courtyard" && o.mode != "pads") return fail("bad_args", "mode is courtyard or pads, not " + o.mode);
  const bool pads_mode = o.mode == "pads";
  // thresholdMm, when present, decides even when it is no number; else threshold.
  const json* t = member(args, "thresholdMm");
  if (!t) t = member(args, "threshold");
  o.threshold = t && t->is_number() ? as_f64_or_zero(*t) : (pads_mode ? 0.2 : 0.25);
  if (!std::isfinite(o.threshold)) return fail("bad_args", "thresholdMm must be a finite number");
  if (o.threshold < 0) o.threshold = 0;
  const json* mp = member(args, "maxPairs");
  if (mp && (mp->is_number_unsigned() || (mp->is_number_integer() && mp->get<std::int64_t>() >= 0)))
    o.max_pairs = mp->get<std::uint64_t>();
  o.include_same_net = is_true_at(args, "includeSameNet");

  const PartMap map = build_part_map(board, input);
  if (const json* refs = member(args, "refs"); refs && refs->is_array()) {
    o.refs.emplace();
    std::vector<std::string> missing;
    for (const json& r : *refs) {
      if (!r.is_string()) continue;
      o.refs->push_back(r.get<std::string>());
      if (find_part(map, o.refs->back()) == map.end()) missing.push_back(o.refs->back());
    }
    if (!missing.empty()) return fail("no_such_part", "not parts on this board: " + ci::quoted_list(missing));
  }

  json stacked = json::array();
  std::uint64_t checked = 0, count = 0;
  json pairs;
  std::string measured_on;
  if (pads_mode) {
    pairs = ci::pad_pairs(map, o, search, checked, count);
    measured_on =
        "pads: their real copper (copperPoints when given, round pads as circles or stadiums, others as their "
        "turned rectangle)";
  } else {
    pairs = ci::courtyard_pairs(input, map, o, search, stacked, checked, count);
    measured_on = body_boxes(input) ? "part box: its pads and 3D body"
                                    : "part box: its pads only (pass bodies to add the 3D bodies)";
  }
  return {{"success", true},
          {"mode", o.mode},
          {"thresholdMm", o.threshold},
          {"measuredOn", measured_on},
          {"pairsChecked", checked},
          {"violationCount", count},
          {"pairs", std::move(pairs)},
          {"truncated", o.max_pairs < count},
          {"clean", count == 0},
          {"stacked", std::move(stacked)},
          {"_hint", count == 0 ? ci::kCleanHint : ci::kPairsHint}};
}

json check_clearance(const json& input) { return check_clearance_with(input, PairSearch::Indexed); }

}  // namespace edachecks
