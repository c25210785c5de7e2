// "height_check": part heights from their 3D bodies against side limits and
// height-limited regions, and body collisions and close pairs in plan.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placement.h"

namespace edachecks {

using nlohmann::json;

namespace bodies_impl {

constexpr const char* kHint =
    "Heights are each part's tallest body above the surface it sits on (bottom-side parts below the bottom). "
    "collisions and tooClose compare body boxes; the tool's component clearance DRC (run_drc) checks the real "
    "shapes. ok covers the parts that have bodies; complete is false while noBody lists parts with no 3D body and "
    "so no height: give them one (add_body) before trusting the check.";

struct PartHeight {
  bool top = true;
  double height = 0;
  Box box;
};

json rect_json(const Box& b) { return json::array({round3(b.min_x), round3(b.min_y), round3(b.max_x), round3(b.max_y)}); }

// One kept result per pair of parts.
struct PairResult {
  bool overlapping = false;
  double value = 0;
  Point at;
};

}  // namespace bodies_impl

json height_check(const json& input) {
  namespace bi = bodies_impl;
  const json& args = args_of(input);
  std::optional<std::vector<BodyBox>> read = body_boxes(input);
  if (!read)
    return fail("no_bodies", "the input has no bodies: pass the bodies companion (<prefix>_bodies) as bodies");
  // The bodies first: a call without them hears that before any bound of its options.
  if (std::optional<json> f = arg_numbers_fault(args, {"maxTopMm", "maxBottomMm", "minGapMm"})) return *f;
  if (std::optional<json> f = bodies_fault(input, true)) return *f;
  const std::vector<BodyBox>& bodies = *read;

  std::map<std::string, bi::PartHeight> heights;
  for (const BodyBox& b : bodies) {
    auto [it, fresh] = heights.emplace(b.ref, bi::PartHeight{b.top, std::max(b.z1, 0.0), b.box});
    if (fresh) continue;
    it->second.height = std::max(it->second.height, b.z1);
    it->second.box = box_union(it->second.box, b.box);
  }
  json rows = json::array();
  for (const auto& [ref, h] : heights)
    rows.push_back({{"ref", ref}, {"side", h.top ? "top" : "bottom"}, {"heightMm", round3(h.height)},
                    {"rect", bi::rect_json(h.box)}});
  std::stable_sort(rows.begin(), rows.end(), height_less);

  json over = json::array();
  for (const auto& [key, side] : {std::pair{"maxTopMm", "top"}, std::pair{"maxBottomMm", "bottom"}}) {
    const json* limit = member(args, key);
    if (!limit || !limit->is_number()) continue;
    const double l = as_f64_or_zero(*limit);
    for (const json& row : rows) {
      if (row["side"] != side) continue;
      const double h = row["heightMm"].get<double>();
      if (h > l)
        over.push_back({{"ref", row["ref"]}, {"side", side}, {"heightMm", h}, {"limitMm", *limit},
                        {"overByMm", round3(h - l)}});
    }
  }

  json region_hits = json::array();
  const json& regions = array_at(args, "regions");
  for (std::size_t n = 0; n < regions.size(); ++n) {
    const json& region = regions[n];
    const json* max_mm = member(region, "maxMm");
    if (!max_mm || !max_mm->is_number() || !std::isfinite(as_f64_or_zero(*max_mm)))
      return fail("bad_args", "each region is {rect:[x1,y1,x2,y2], maxMm, side?, name?}");
    std::vector<double> r;
    for (const json& v : array_at(region, "rect"))
      if (v.is_number()) r.push_back(as_f64_or_zero(v));
    if (r.size() != 4 || !std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); }))
      return fail("bad_args", "region.rect is [x1, y1, x2, y2] in mm");
    const Box rect{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
    const bool top = text_at(region, "side") != "bottom";
    const std::string label = text_at(region, "name").value_or("region " + std::to_string(n + 1));
    const double limit = as_f64_or_zero(*max_mm);
    std::map<std::string, double> tallest;
    for (const BodyBox& b : bodies) {
      if (b.top != top || !(b.z1 > limit)) continue;
      if (!(b.box.max_x > rect.min_x && rect.max_x > b.box.min_x && b.box.max_y > rect.min_y &&
            rect.max_y > b.box.min_y))
        continue;
      auto [it, fresh] = tallest.emplace(b.ref, b.z1);
      if (!fresh) it->second = std::max(it->second, b.z1);
    }
    for (const auto& [ref, z] : tallest)
      region_hits.push_back({{"region", label}, {"ref", ref}, {"heightMm", round3(z)}, {"maxMm", *max_mm},
                             {"overByMm", round3(z - limit)}});
  }

  const double g = number_or(args, "minGapMm", 0);
  std::vector<std::size_t> order(bodies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return plain_number_less(bodies[a].box.min_x, bodies[b].box.min_x);
  });
  std::map<std::pair<std::string, std::string>, bi::PairResult> kept;
  for (std::size_t ka = 0; ka < order.size(); ++ka) {
    const BodyBox& a = bodies[order[ka]];
    for (std::size_t kb = ka + 1; kb < order.size(); ++kb) {
      const BodyBox& b = bodies[order[kb]];
      if (b.box.min_x > a.box.max_x + g) break;
      if (a.ref == b.ref || a.top != b.top) continue;
      if (!(std::min(a.z1, b.z1) - std::max(a.z0, b.z0) > 0)) continue;
      const auto [overlapping, value] = shape_gap(a, b);
      if (!overlapping && value >= g) continue;
      const Point at{round3((std::min(a.box.max_x, b.box.max_x) + std::max(a.box.min_x, b.box.min_x)) / 2),
                     round3((std::min(a.box.max_y, b.box.max_y) + std::max(a.box.min_y, b.box.min_y)) / 2)};
      const auto key = a.ref < b.ref ? std::pair{a.ref, b.ref} : std::pair{b.ref, a.ref};
      auto [it, fresh] = kept.emplace(key, bi::PairResult{overlapping, value, at});
      if (fresh) continue;
      bi::PairResult& k = it->second;
      const bool replace = overlapping ? (!k.overlapping || value > k.value) : (!k.overlapping && k.value > value);
      if (replace) k = {overlapping, value, at};
    }
  }
  json collisions = json::array(), too_close = json::array();
  for (const auto& [key, r] : kept) {
    const json parts = {key.first, key.second};
    const json at = {r.at.x, r.at.y};
    if (r.overlapping)
      collisions.push_back({{"parts", parts}, {"overlapMm", round3(r.value)}, {"at", at}});
    else
      too_close.push_back({{"parts", parts}, {"gapMm", round3(r.value)}, {"at", at}});
  }

  json no_body = json::array();
  std::set<std::string> listed;
  if (std::optional<json> payload = arg_payload(input, "bodies"))
    for (const json& v : array_at(*payload, "noBody"))
      if (v.is_string()) {
        no_body.push_back(v);
        listed.insert(v.get<std::string>());
      }
  if (const BoardView view = board_view(input); view.board)
    for (const json& c : array_at(*view.board, "components")) {
      const std::optional<std::string> ref = text_at(c, "ref");
      if (!ref || heights.count(*ref) || listed.count(*ref)) continue;
      no_body.push_back(*ref);
      listed.insert(*ref);
    }

  std::size_t limit = 25;
  if (const json* l = member(args, "limit");
      l && (l->is_number_unsigned() || (l->is_number_integer() && l->get<std::int64_t>() >= 0)))
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(l->get<std::uint64_t>(), rows.size()));
  json tallest = {{"top", nullptr}, {"bottom", nullptr}};
  for (const json& row : rows) {
    json& slot = tallest[row["side"].get<std::string>()];
    if (slot.is_null()) slot = row;
  }
  json shown(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows.size())));
  const bool ok = over.empty() && region_hits.empty() && collisions.empty() && too_close.empty();
  return {{"success", true},
          {"ok", ok},
          {"complete", no_body.empty()},
          {"bodies", bodies.size()},
          {"parts", rows.size()},
          {"tallest", std::move(tallest)},
          {"overLimit", std::move(over)},
          {"regionHits", std::move(region_hits)},
          {"collisions", std::move(collisions)},
          {"tooClose", std::move(too_close)},
          {"minGapMm", g},
          {"noBody", std::move(no_body)},
          {"heights", std::move(shown)},
          {"_hint", bi::kHint}};
}

}  // namespace edachecks
