// "check_clearance": part pairs closer than a threshold, box to box
// (courtyard mode) or pad copper to pad copper (pads mode), closest first.

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <tuple>

#include <nlohmann/json.hpp>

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

std::uint64_t pairs_of(std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// A pair under the threshold before its record is written: the rounded
// distance sorts first, then the order the all-pairs walk finds it in.
struct Hit {
  double rounded = 0;
  double exact = 0;
  std::size_t i = 0, j = 0;
  bool operator<(const Hit& o) const { return std::tie(rounded, i, j) < std::tie(o.rounded, o.i, o.j); }
};

// The `max_pairs` first hits in list order, however many there are: a large
// threshold on a large board must not hold every pair in memory.
class Shortlist {
 public:
  explicit Shortlist(std::uint64_t max_pairs) : max_(max_pairs) {}
  void add(const Hit& h) {
    ++count_;
    if (max_ == 0) return;
    if (heap_.size() < max_) {
      heap_.push(h);
    } else if (h < heap_.top()) {
      heap_.pop();
      heap_.push(h);
    }
  }
  std::uint64_t count() const { return count_; }
  std::vector<Hit> sorted() {
    std::vector<Hit> out;
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  std::uint64_t max_;
  std::uint64_t count_ = 0;
  std::priority_queue<Hit> heap_;
};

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
  // Same side, at least one requested: all pairs of a side less those of its unrequested parts.
  std::uint64_t n[2] = {0, 0}, unwanted[2] = {0, 0};
  for (const CourtyardPart& p : parts) {
    ++n[p.bottom];
    if (!p.wanted) ++unwanted[p.bottom];
  }
  checked = pairs_of(n[0]) - pairs_of(unwanted[0]) + pairs_of(n[1]) - pairs_of(unwanted[1]);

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
  Shortlist shortlist(o.max_pairs);
  for (const auto& [i, j] : close_box_pairs(boxes, o.threshold, search)) {
    const CourtyardPart& a = parts[i];
    const CourtyardPart& b = parts[j];
    if (a.bottom != b.bottom || !(a.wanted || b.wanted)) continue;
    const double gap = box_gap(a.box, b.box);
    if (!(gap < o.threshold - kGapNoise)) continue;
    if (parts_stacked(pads_of(a.ref), pads_of(b.ref), bodies, a.ref, b.ref, o.threshold / 2)) {
      const bool a_first = designator_le(a.ref, b.ref);
      stacked.push_back({{"a", a_first ? a.ref : b.ref},
                         {"b", a_first ? b.ref : a.ref},
                         {"side", a.bottom ? "bottom" : "top"},
                         {"distanceMm", round3(gap)},
                         {"overlapping", gap == 0}});
      continue;
    }
    shortlist.add({round3(gap), gap, i, j});
  }
  count = shortlist.count();
  json out = json::array();
  for (const Hit& h : shortlist.sorted()) {
    const CourtyardPart& a = parts[h.i];
    const CourtyardPart& b = parts[h.j];
    const bool a_first = designator_le(a.ref, b.ref);
    out.push_back({{"a", a_first ? a.ref : b.ref},
                   {"b", a_first ? b.ref : a.ref},
                   {"side", a.bottom ? "bottom" : "top"},
                   {"distanceMm", h.rounded},
                   {"overlapping", h.exact == 0}});
  }
  return out;
}

// ---- pads mode ----

struct PadItem {
  const json* row = nullptr;
  std::string ref, net, pin;
  long layer = 0;  // id of the pad's `layer` JSON value
  bool all_layers = false;
  bool wanted = true;
  BlockerShape shape;
  Box box;
};

bool pads_compared(const PadItem& a, const PadItem& b, const Options& o) {
  if (a.ref == b.ref || !(a.wanted || b.wanted)) return false;
  if (!(a.net.empty() || o.include_same_net || a.net != b.net)) return false;
  return a.all_layers || b.all_layers || a.layer == b.layer;
}

// Pairs inside each group that pass the ref filter and the layer test.
// `group` per pad; a negative group leaves the pad out.
std::uint64_t pairs_in_groups(const std::vector<PadItem>& pads, const std::vector<long>& group) {
  struct Count {
    std::uint64_t all = 0, unwanted = 0;
  };
  std::map<long, std::pair<Count, Count>> by_group;           // (every pad, pads on one layer only)
  std::map<std::pair<long, long>, Count> by_layer;  // pads on one layer only, per layer
  for (std::size_t i = 0; i < pads.size(); ++i) {
    if (group[i] < 0) continue;
    auto& [every, single] = by_group[group[i]];
    ++every.all;
    if (!pads[i].wanted) ++every.unwanted;
    if (pads[i].all_layers) continue;
    ++single.all;
    if (!pads[i].wanted) ++single.unwanted;
    Count& l = by_layer[{group[i], pads[i].layer}];
    ++l.all;
    if (!pads[i].wanted) ++l.unwanted;
  }
  // In a group: pairs that meet on a layer are all pairs less the single-layer
  // pairs on different layers; those with a wanted pad are that less the same
  // count among the unwanted pads.
  std::uint64_t total = 0;
  for (const auto& [g, c] : by_group)
    total += pairs_of(c.first.all) - pairs_of(c.second.all) - pairs_of(c.first.unwanted) +
             pairs_of(c.second.unwanted);
  for (const auto& [k, c] : by_layer) total += pairs_of(c.all) - pairs_of(c.unwanted);
  return total;
}

std::uint64_t pads_pairs_checked(const std::vector<PadItem>& pads, const Options& o) {
  std::map<std::string, long> ref_ids, net_ids;
  std::map<std::pair<std::string, std::string>, long> ref_net_ids;
  std::vector<long> whole(pads.size(), 0), by_ref(pads.size()), by_net(pads.size(), -1),
      by_ref_net(pads.size(), -1);
  for (std::size_t i = 0; i < pads.size(); ++i) {
    by_ref[i] = ref_ids.emplace(pads[i].ref, static_cast<long>(ref_ids.size())).first->second;
    if (pads[i].net.empty() || o.include_same_net) continue;
    by_net[i] = net_ids.emplace(pads[i].net, static_cast<long>(net_ids.size())).first->second;
    by_ref_net[i] =
        ref_net_ids.emplace(std::pair{pads[i].ref, pads[i].net}, static_cast<long>(ref_net_ids.size())).first->second;
  }
  // Pairs with a wanted pad that meet on a layer, less those of one part or
  // of one net (a pair of both is taken off twice, so added back once).
  return pairs_in_groups(pads, whole) - pairs_in_groups(pads, by_ref) - pairs_in_groups(pads, by_net) +
         pairs_in_groups(pads, by_ref_net);
}

json pad_pairs(const PartMap& map, const Options& o, PairSearch search, std::uint64_t& checked,
               std::uint64_t& count) {
  std::vector<PadItem> pads;
  std::map<std::string, long> layer_ids;
  for (const auto& [ref, part] : map) {
    const bool wanted = requested(o, ref);
    for (const json* row : part.pads) {
      PadItem p;
      p.row = row;
      p.ref = str_field(*row, "ref");
      p.net = str_field(*row, "net");
      p.pin = pad_pin_id(*row);
      const json* layer = member(*row, "layer");
      // Two absent layers are equal, and equal to a null one.
      const std::string layer_key = layer ? layer->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
      p.layer = layer_ids.emplace(layer_key, static_cast<long>(layer_ids.size())).first->second;
      p.all_layers = text_at(*row, "layer") == "*.Cu" || num_at(*row, "drill") > 0;
      p.wanted = wanted;
      p.shape = pad_copper_polygon(*row);
      p.box = shape_bbox(p.shape);
      pads.push_back(std::move(p));
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  if (search == PairSearch::AllPairs) {
    checked = 0;
    for (std::size_t i = 0; i < pads.size(); ++i)
      for (std::size_t j = i + 1; j < pads.size(); ++j)
        if (pads_compared(pads[i], pads[j], o)) {
          ++checked;
          candidates.emplace_back(i, j);
        }
  } else {
    checked = pads_pairs_checked(pads, o);
    std::vector<Box> boxes;
    for (const PadItem& p : pads) boxes.push_back(p.box);
    for (const auto& ij : close_box_pairs(boxes, o.threshold, search))
      if (pads_compared(pads[ij.first], pads[ij.second], o)) candidates.push_back(ij);
  }

  Shortlist shortlist(o.max_pairs);
  for (const auto& [i, j] : candidates) {
    if (!(box_gap(pads[i].box, pads[j].box) < o.threshold)) continue;
    const double d = shape_distance(pads[i].shape, pads[j].shape);
    if (d < o.threshold - kGapNoise) shortlist.add({round3(d), d, i, j});
  }
  count = shortlist.count();
  json out = json::array();
  for (const Hit& h : shortlist.sorted()) {
    const PadItem& a = pads[h.i];
    const PadItem& b = pads[h.j];
    const bool a_first = designator_le(a.pin, b.pin);
    const PadItem& first = a_first ? a : b;
    const PadItem& second = a_first ? b : a;
    out.push_back({{"a", first.pin},
                   {"b", second.pin},
                   {"netA", first.net},
                   {"netB", second.net},
                   {"distanceMm", h.rounded},
                   {"touching", h.exact == 0}});
  }
  return out;
}

}  // namespace clearance_impl

json check_clearance_with(const json& input, PairSearch search) {
  namespace ci = clearance_impl;
  const BoardView view = board_view(input);
  if (view.failure) return *view.failure;
  const json& board = *view.board;
  if (std::optional<json> f = board_numbers_fault(board)) return *f;
  if (std::optional<json> f = bodies_fault(input, false)) return *f;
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
