#include "kicad-core/placement/align.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/placement/boxes.h"

namespace kcore {

namespace align_file {

constexpr const char* kModes = "left, right, top, bottom, centerX, centerY, distributeX or distributeY";

CoreError refused(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

struct Chosen {
  const PlacementFootprint* fp;
  PlaceBox box;
  double dx = 0, dy = 0;
};

// The box edges along one axis.
double lo(const PlaceBox& b, bool on_x) { return on_x ? b.minX : b.minY; }
double hi(const PlaceBox& b, bool on_x) { return on_x ? b.maxX : b.maxY; }

void shift(Chosen& c, bool on_x, double d) { (on_x ? c.dx : c.dy) = d; }

// Spreads the chosen footprints along one axis: sorted by box centre, the
// first box stays and the others follow at the gap.
void distribute(std::vector<Chosen>& chosen, bool on_x, std::optional<double> gap_arg) {
  std::stable_sort(chosen.begin(), chosen.end(), [on_x](const Chosen& a, const Chosen& b) {
    return (lo(a.box, on_x) + hi(a.box, on_x)) / 2 < (lo(b.box, on_x) + hi(b.box, on_x)) / 2;
  });
  const double start = lo(chosen.front().box, on_x), end = hi(chosen.back().box, on_x);
  double total = 0;
  for (const Chosen& c : chosen) total += hi(c.box, on_x) - lo(c.box, on_x);
  const double gap = gap_arg.value_or((end - start - total) / static_cast<double>(chosen.size() - 1));
  double cursor = start;
  for (Chosen& c : chosen) {
    shift(c, on_x, cursor - lo(c.box, on_x));
    cursor += hi(c.box, on_x) - lo(c.box, on_x) + gap;
  }
}

}  // namespace align_file

bool align_distributes(std::string_view mode) { return mode == "distributeX" || mode == "distributeY"; }

Status check_align_choice(const AlignRequest& request) {
  using align_file::refused;
  if (request.refs.size() < 2) return refused("invalid_refs", "Align at least two footprints");
  if (!request.mode) return refused("missing_arg", std::string("mode: ") + align_file::kModes);
  return ok_status();
}

Status check_align_mode(const AlignRequest& request) {
  using align_file::refused;
  const std::string mode = request.mode.value_or("");
  constexpr std::string_view kKnown[] = {"left", "right", "top", "bottom", "centerX", "centerY", "distributeX",
                                         "distributeY"};
  if (std::find(std::begin(kKnown), std::end(kKnown), mode) == std::end(kKnown))
    return refused("invalid_args", "mode '" + mode + "' is not " + align_file::kModes);
  if (align_distributes(mode) && request.refs.size() == 2)
    return refused("invalid_refs", "Distribute needs at least three footprints");
  return ok_status();
}

Result<AlignPlan> align_targets(const Pcb& pcb, const AlignRequest& request) {
  using namespace align_file;
  if (Status s = check_align_choice(request); !s) return s.error();
  const std::vector<std::string>& refs = request.refs;
  const std::string& mode = *request.mode;

  const PlacementView view = placement_view(pcb);
  std::vector<Chosen> chosen;
  for (const std::string& ref : refs) {
    const auto it = std::find_if(view.footprints.begin(), view.footprints.end(), [&](const PlacementFootprint& f) {
      return ascii_lower(f.ref) == ascii_lower(ref);
    });
    if (it == view.footprints.end()) return refused("unknown_footprint", "No footprint with reference '" + ref + "'");
    chosen.push_back({&*it, request.byAnchor ? PlaceBox{it->x, it->y, it->x, it->y} : it->courtyard});
  }
  if (request.refusal) return *request.refusal;
  if (Status s = check_align_mode(request); !s) return s.error();
  const std::optional<double> to = request.to;

  auto edge = [&](bool on_x, bool low, auto pick) {
    double t = low ? lo(chosen.front().box, on_x) : hi(chosen.front().box, on_x);
    for (const Chosen& c : chosen) t = pick(t, low ? lo(c.box, on_x) : hi(c.box, on_x));
    return t;
  };
  auto align_edge = [&](bool on_x, bool low) {
    const double target = to ? *to
                          : low ? edge(on_x, true, [](double a, double b) { return std::min(a, b); })
                                : edge(on_x, false, [](double a, double b) { return std::max(a, b); });
    for (Chosen& c : chosen) shift(c, on_x, target - (low ? lo(c.box, on_x) : hi(c.box, on_x)));
  };
  auto align_centre = [&](bool on_x) {
    double target = 0;
    if (to) {
      target = *to;
    } else {
      for (const Chosen& c : chosen) target += (lo(c.box, on_x) + hi(c.box, on_x)) / 2;
      target /= static_cast<double>(chosen.size());
    }
    for (Chosen& c : chosen) shift(c, on_x, target - (lo(c.box, on_x) + hi(c.box, on_x)) / 2);
  };

  if (mode == "left") align_edge(true, true);
  else if (mode == "right") align_edge(true, false);
  else if (mode == "top") align_edge(false, true);
  else if (mode == "bottom") align_edge(false, false);
  else if (mode == "centerX") align_centre(true);
  else if (mode == "centerY") align_centre(false);
  else distribute(chosen, mode == "distributeX", request.gap);

  AlignPlan plan{mode, request.byAnchor ? "anchor" : "courtyard", {}, 0};
  for (const Chosen& c : chosen) plan.targets.push_back({c.fp->ref, round6(c.fp->x + c.dx), round6(c.fp->y + c.dy)});
  for (const AlignTarget& t : plan.targets) {
    const bool away = std::any_of(chosen.begin(), chosen.end(), [&](const Chosen& c) {
      return c.fp->ref == t.ref && (std::fabs(c.fp->x - t.x) > 1e-6 || std::fabs(c.fp->y - t.y) > 1e-6);
    });
    plan.moving += away ? 1 : 0;
  }
  return plan;
}

nlohmann::json align_plan_json(const AlignPlan& plan) {
  nlohmann::json targets = nlohmann::json::array();
  for (const AlignTarget& t : plan.targets) targets.push_back({{"ref", t.ref}, {"x", t.x}, {"y", t.y}});
  return {{"mode", plan.mode}, {"by", plan.by}, {"targets", std::move(targets)}, {"moving", plan.moving}};
}

}  // namespace kcore
