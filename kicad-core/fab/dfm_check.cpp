#include "kicad-core/fab/dfm_check.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/fab/fab_scans.h"
#include "kicad-core/geometry/copper_edge.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using nlohmann::json;

namespace {

constexpr double kTol = 1e-6;

json point3(double x, double y) { return {{"x", round3(x)}, {"y", round3(y)}}; }
json point3(geo::Pt p) { return point3(p.x, p.y); }
std::string num(double v) { return format_decimal4(v); }

class Findings {
 public:
  explicit Findings(std::uint64_t max_items) : max_items_(std::max<std::uint64_t>(max_items, 1)) {}

  void add(const std::string& check, const std::string& severity, const std::string& message,
           const json& items = json::array()) {
    json listed = json::array();
    for (std::size_t i = 0; i < items.size() && i < max_items_; ++i) listed.push_back(items[i]);
    findings_.push_back({{"check", check},
                         {"severity", severity},
                         {"message", message},
                         {"count", items.size()},
                         {"items", std::move(listed)}});
  }
  json take() { return std::move(findings_); }

 private:
  std::uint64_t max_items_;
  json findings_ = json::array();
};

std::vector<geo::Box> bounds_of(const std::vector<const FabSegment*>& items) {
  std::vector<geo::Box> boxes;
  boxes.reserve(items.size());
  for (const FabSegment* s : items) boxes.push_back(segment_bounds(*s));
  return boxes;
}
std::vector<const FabSegment*> pointers(const std::vector<FabSegment>& list) {
  std::vector<const FabSegment*> out;
  out.reserve(list.size());
  for (const FabSegment& s : list) out.push_back(&s);
  return out;
}

void check_outline(const FabBoard& board, Findings& out) {
  if (board.outline.empty()) {
    out.add("outline", "error", "No board outline: nothing on Edge.Cuts.");
    return;
  }
  const OutlineClosure closure = count_rounded_points(board);
  if (closure.closed) return;
  json items = json::array();
  for (const geo::Pt& p : closure.loose_ends) items.push_back(point3(p));
  out.add("outline", "error",
          "The Edge.Cuts outline is not closed: " + std::to_string(closure.loose_ends.size()) + " loose end(s).", items);
}

void check_layer_count(const FabBoard& board, const FabProfile& profile, Findings& out) {
  const std::size_t n = board.copper_layers.size();
  if (std::find(profile.layerCounts.begin(), profile.layerCounts.end(), n) != profile.layerCounts.end()) return;
  std::string list = "[";
  for (std::size_t i = 0; i < profile.layerCounts.size(); ++i)
    list += (i ? ", " : "") + std::to_string(profile.layerCounts[i]);
  list += "]";
  out.add("layer_count", "error",
          std::to_string(n) + " copper layers; the " + profile.name + " profile builds " + list + ".");
}

void check_min_track(const FabBoard& board, const FabProfile& profile, Findings& out) {
  json items = json::array();
  std::optional<double> narrowest;
  for (const FabSegment& t : board.tracks) {
    const double width = 2 * t.radius;
    if (!(width < profile.minTrackMm - kTol)) continue;
    if (!std::isnan(width)) narrowest = narrowest ? std::min(*narrowest, width) : width;
    items.push_back({{"width", width},
                     {"layer", t.layers.empty() ? std::string() : t.layers.front()},
                     {"net", t.net},
                     {"at", point3(t.start)}});
  }
  if (items.empty()) return;
  out.add("min_track", "error",
          std::to_string(items.size()) + " track piece(s) narrower than " + num(profile.minTrackMm) +
              " mm (narrowest " + num(narrowest.value_or(0)) + " mm).",
          items);
}

Status check_min_space(const FabBoard& board, const FabProfile& profile, Findings& out) {
  auto gaps = min_space_scan(board, profile.minSpaceMm - kTol);
  if (!gaps) return gaps.error();
  if (gaps->empty()) return ok_status();
  json items = json::array();
  for (const FabGap& g : *gaps)
    items.push_back({{"gap", round3(std::max(0.0, g.gap))}, {"between", {g.a, g.b}}, {"at", point3(g.x, g.y)}});
  out.add("min_space", "error",
          std::to_string(gaps->size()) + " copper gap(s) under " + num(profile.minSpaceMm) + " mm (smallest " +
              num(std::max(0.0, gaps->front().gap)) + " mm).",
          items);
  return ok_status();
}

void check_holes(const FabBoard& board, const FabProfile& profile, Findings& out) {
  json small = json::array();
  json rings = json::array();
  for (const FabHole& h : board.holes) {
    if (h.drill > 0 && h.drill < profile.minDrillMm - kTol)
      small.push_back({{"drill", h.drill}, {"owner", h.label}, {"at", point3(h.x, h.y)}});
  }
  for (const FabHole& h : board.holes) {
    const double ring = (h.size - h.drill) / 2;
    if (h.plated && h.size > 0 && ring < profile.minAnnularMm - kTol)
      rings.push_back({{"ring", round3(ring)}, {"owner", h.label}, {"at", point3(h.x, h.y)}});
  }
  if (!small.empty())
    out.add("min_drill", "error",
            std::to_string(small.size()) + " hole(s) smaller than " + num(profile.minDrillMm) + " mm.", small);
  if (!rings.empty())
    out.add("annular_ring", "error",
            std::to_string(rings.size()) + " plated hole(s) with a copper ring under " + num(profile.minAnnularMm) +
                " mm.",
            rings);
}

Status check_edge_clearance(const FabBoard& board, const FabProfile& profile, Findings& out) {
  if (board.outline.empty()) return ok_status();
  const double limit = profile.minEdgeClearanceMm - kTol;
  const std::vector<const FabSegment*> items = fab_copper_items(board);
  std::vector<geo::Box> edges;
  edges.reserve(board.outline.size());
  for (const geo::Segment& s : board.outline)
    edges.push_back({std::fmin(s.first.x, s.second.x), std::fmin(s.first.y, s.second.y),
                     std::fmax(s.first.x, s.second.x), std::fmax(s.first.y, s.second.y)});
  auto pairs = grid_pair_scan(bounds_of(items), edges, limit, false);
  if (!pairs) return pairs.error();
  // Each item's candidate edges, in the order the grid found them.
  std::map<std::size_t, std::vector<std::size_t>> candidates;  // by item order
  for (const auto& [i, k] : *pairs) candidates[i].push_back(k);
  struct Near {
    double gap;
    geo::Pt at;
  };
  std::map<std::size_t, Near> nearest;
  for (const auto& [i, which] : candidates) {
    const FabSegment& item = *items[i];
    const geo::EdgeApproach near = geo::copper_edge_approach({item.start, item.end, item.radius}, board.outline, which);
    if (near.gap < limit) nearest.emplace(i, Near{near.gap, near.at});
  }
  if (nearest.empty()) return ok_status();
  std::vector<std::pair<std::size_t, Near>> sorted(nearest.begin(), nearest.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.gap < b.second.gap; });
  std::size_t over = 0;
  json list = json::array();
  for (const auto& [i, near] : sorted) {
    if (near.gap < 0) ++over;
    list.push_back({{"gap", round3(near.gap)}, {"item", dfm_item_label(*items[i])}, {"at", point3(near.at)}});
  }
  const std::string suffix = over > 0 ? ", " + std::to_string(over) + " over it" : "";
  out.add("edge_clearance", over > 0 ? "error" : "warning",
          std::to_string(sorted.size()) + " copper item(s) closer than " + num(profile.minEdgeClearanceMm) +
              " mm to the board edge" + suffix + ".",
          list);
  return ok_status();
}

Status check_silk_over_pads(const FabBoard& board, Findings& out) {
  const std::vector<const FabSegment*> strokes = pointers(board.silk);
  const std::vector<const FabSegment*> pads = pointers(board.pads);
  auto pairs = grid_pair_scan(bounds_of(strokes), bounds_of(pads), 0, false);
  if (!pairs) return pairs.error();
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<json> records;
  for (const auto& [i, k] : *pairs) {
    const FabSegment& stroke = *strokes[i];
    const FabSegment& pad = *pads[k];
    if (!in_filter_or_all(pad.layers, stroke.layers.empty() ? std::string() : stroke.layers.front())) continue;
    const ClosestApproach c = segment_closest_approach(stroke.start, stroke.end, pad.start, pad.end);
    if (!(c.distance < stroke.radius + pad.radius - kTol)) continue;
    if (!seen.emplace(stroke.label, pad.label).second) continue;
    records.push_back({{"silk", stroke.label.empty() ? std::string("board") : stroke.label},
                       {"pad", pad.label},
                       {"at", point3(c.point)}});
  }
  std::stable_sort(records.begin(), records.end(), [](const json& a, const json& b) {
    return a["pad"].get_ref<const std::string&>() < b["pad"].get_ref<const std::string&>();
  });
  json items = json::array();
  for (json& r : records) {
    if (!items.empty() && items.back()["silk"] == r["silk"] && items.back()["pad"] == r["pad"]) continue;
    items.push_back(std::move(r));
  }
  if (items.empty()) return ok_status();
  out.add("silk_over_pads", "warning",
          std::to_string(items.size()) +
              " silkscreen stroke(s) on exposed pads (the fab clips them, or they stop solder wetting).",
          items);
  return ok_status();
}

Status check_via_in_pad(const FabBoard& board, Findings& out) {
  const std::vector<const FabSegment*> vias = pointers(board.vias);
  const std::vector<const FabSegment*> pads = pointers(board.pads);
  auto pairs = grid_pair_scan(bounds_of(vias), bounds_of(pads), 0, false);
  if (!pairs) return pairs.error();
  json items = json::array();
  for (const auto& [i, k] : *pairs) {
    const FabSegment& via = *vias[i];
    const FabSegment& pad = *pads[k];
    if (!pad.smd) continue;
    if (!(segment_closest_approach(via.start, via.start, pad.start, pad.end).distance < pad.radius)) continue;
    items.push_back({{"via", "via at (" + num(via.start.x) + ", " + num(via.start.y) + ")"},
                     {"pad", pad.label},
                     {"at", point3(via.start)}});
  }
  if (items.empty()) return ok_status();
  out.add("via_in_pad", "warning",
          std::to_string(items.size()) +
              " via(s) inside SMD pads: order filled and capped vias, or solder wicks down the hole.",
          items);
  return ok_status();
}

// One track piece leaving a joint: its direction (to its far end) and radius.
struct Spoke {
  geo::Pt dir;
  double radius = 0;
};

// The far end of one piece lies inside the other's copper: the acute wedge
// between them is filled, no etchant pools there (a short stub into a wide
// track, as autorouters leave at pads).
bool buried(geo::Pt joint, const Spoke& a, const Spoke& b) {
  const geo::Pt far{joint.x + a.dir.x, joint.y + a.dir.y};
  const geo::Pt other{joint.x + b.dir.x, joint.y + b.dir.y};
  return segment_closest_approach(far, far, joint, other).distance <= b.radius;
}

Status check_acid_traps(const FabBoard& board, Findings& out) {
  using Key = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  std::map<Key, std::vector<Spoke>> joints;
  for (const FabSegment& t : board.tracks) {
    const double dx = t.end.x - t.start.x, dy = t.end.y - t.start.y;
    if (!(std::hypot(dx, dy) >= 1e-6)) continue;
    const std::string layer = t.layers.empty() ? std::string() : t.layers.front();
    joints[{layer, t.net, round_i64(t.start.x * 1000), round_i64(t.start.y * 1000)}].push_back({{dx, dy}, t.radius});
    joints[{layer, t.net, round_i64(t.end.x * 1000), round_i64(t.end.y * 1000)}].push_back({{-dx, -dy}, t.radius});
  }
  // Joints of two or more pieces, then the pads and vias that cover each,
  // found on the grid rather than against every pad and via.
  std::vector<std::pair<const Key*, const std::vector<Spoke>*>> meeting;
  std::vector<geo::Box> points;
  for (const auto& [key, spokes] : joints) {
    if (spokes.size() < 2) continue;
    const double x = std::get<2>(key) / 1000.0, y = std::get<3>(key) / 1000.0;
    meeting.emplace_back(&key, &spokes);
    points.push_back({x, y, x, y});
  }
  std::vector<const FabSegment*> covers = pointers(board.pads);
  for (const FabSegment& v : board.vias) covers.push_back(&v);
  auto pairs = grid_pair_scan(points, bounds_of(covers), 0, false);
  if (!pairs) return pairs.error();
  std::vector<bool> covered(meeting.size(), false);
  for (const auto& [j, k] : *pairs) {
    if (covered[j]) continue;
    const auto& [layer, net, kx, ky] = *meeting[j].first;
    covered[j] = within_clearance(layer, {kx / 1000.0, ky / 1000.0}, *covers[k]);
  }

  struct Trap {
    double angle, x, y;
    std::string layer, net;
  };
  std::vector<Trap> traps;
  for (std::size_t j = 0; j < meeting.size(); ++j) {
    if (covered[j]) continue;
    const auto& [layer, net, kx, ky] = *meeting[j].first;
    const std::vector<Spoke>& spokes = *meeting[j].second;
    const geo::Pt at{kx / 1000.0, ky / 1000.0};
    std::optional<double> smallest;
    for (std::size_t i = 0; i < spokes.size(); ++i)
      for (std::size_t k = i + 1; k < spokes.size(); ++k) {
        const geo::Pt a = spokes[i].dir, b = spokes[k].dir;
        const double cosv = (a.x * b.x + a.y * b.y) / (std::hypot(a.x, a.y) * std::hypot(b.x, b.y));
        const double angle = std::acos(std::max(-1.0, std::min(1.0, cosv))) * 57.29577951308232;
        if (!(angle > 1 && angle < 89.5) || (smallest && angle >= *smallest)) continue;
        if (buried(at, spokes[i], spokes[k]) || buried(at, spokes[k], spokes[i])) continue;
        smallest = angle;
      }
    if (smallest) traps.push_back({round_scaled(*smallest, 10), at.x, at.y, layer, net});
  }
  if (traps.empty()) return ok_status();
  std::stable_sort(traps.begin(), traps.end(), [](const Trap& a, const Trap& b) {
    return std::tie(a.angle, a.x, a.y) < std::tie(b.angle, b.x, b.y);
  });
  json items = json::array();
  for (const Trap& t : traps)
    items.push_back({{"angle", t.angle}, {"layer", t.layer}, {"net", t.net}, {"at", point3(t.x, t.y)}});
  out.add("acid_traps", "warning",
          std::to_string(traps.size()) + " track joint(s) at an acute angle (acid traps).", items);
  return ok_status();
}

bool has_attribute(const FabFootprint& fp, std::string_view word) {
  return std::find(fp.attributes.begin(), fp.attributes.end(), word) != fp.attributes.end();
}

void check_models(const FabBoard& board, Findings& out) {
  json items = json::array();
  for (const FabFootprint& fp : board.footprints) {
    if (fp.has_model || has_attribute(fp, "board_only") || has_attribute(fp, "exclude_from_pos_files") ||
        fp.reference.starts_with("#"))
      continue;
    items.push_back({{"ref", fp.reference}, {"footprint", fp.name}});
  }
  if (items.empty()) return;
  out.add("3d_models", "info",
          std::to_string(items.size()) +
              " footprint(s) without a 3D model (the STEP export and the 3D check will miss them).",
          items);
}

void check_fiducials(const FabBoard& board, Findings& out) {
  const bool any = std::any_of(board.footprints.begin(), board.footprints.end(), [](const FabFootprint& fp) {
    return ascii_upper(fp.reference).starts_with("FID") || ascii_lower(fp.name).find("fiducial") != std::string::npos;
  });
  if (!any)
    out.add("fiducials", "warning",
            "Assembly requested but the board has no fiducials. Most assembly lines want three (or panel fiducials "
            "on the rails).");
}

void check_drc(const DrcOutcome& drc, Findings& out) {
  if (drc.kind == DrcOutcome::Kind::NotRun || (drc.kind == DrcOutcome::Kind::Report && !drc.report)) {
    out.add("drc", "warning",
            "KiCad DRC did not run (" + drc.reason +
                "); DRC errors and unconnected items are not checked, so a pass is provisional.");
    return;
  }
  if (drc.kind == DrcOutcome::Kind::NoReport) {
    // kicad-cli ran and left nothing to read: that is no provisional pass.
    out.add("drc", "error",
            "KiCad DRC gave no report (" + drc.reason + "); the board cannot pass until KiCad's DRC has run.");
    return;
  }
  const json summary = summarize_drc_erc_report(*drc.report);
  const std::uint64_t e = json_as_u64(arg_ptr(summary, "errors")).value_or(0);
  const std::uint64_t u = json_as_u64(arg_ptr(summary, "unconnected")).value_or(0);
  const std::uint64_t count = e >= u ? e - u : 0;
  if (count > 0) {
    json items = json::array();
    if (const json* first = arg_ptr(summary, "first"); first && first->is_array())
      for (const json& entry : *first) {
        const json* type = arg_ptr(entry, "type");
        if (type && type->is_string() && *type == "unconnected_items") continue;
        items.push_back(entry);
      }
    out.add("drc", "error", "KiCad DRC: " + std::to_string(count) + " error(s).", items);
  }
  if (u > 0)
    out.add("unconnected", "error",
            "KiCad DRC: " + std::to_string(u) + " unconnected item(s): the board is not fully routed.");
}

}  // namespace

Status check_fab_profile(const FabProfile& profile) {
  const std::pair<const char*, double> limits[] = {{"minTrackMm", profile.minTrackMm},
                                                   {"minSpaceMm", profile.minSpaceMm},
                                                   {"minDrillMm", profile.minDrillMm},
                                                   {"minAnnularMm", profile.minAnnularMm},
                                                   {"minEdgeClearanceMm", profile.minEdgeClearanceMm}};
  for (const auto& [key, v] : limits)
    if (!std::isfinite(v) || v < 0 || v > 100)
      return core_error("invalid_profile", std::string(key) + " is " + format_decimal4(v) +
                                               ": a fab limit is a finite length from 0 to 100 mm");
  return ok_status();
}

Result<json> dfm_check(const FabBoard& board, const FabProfile& profile, std::uint64_t max_items, bool assembly,
                       const DrcOutcome& drc) {
  if (Status ok = check_fab_profile(profile); !ok) return ok.error();
  if (Status ok = check_fab_board_bounds(board); !ok) return ok.error();
  Findings out(max_items);
  check_outline(board, out);
  check_layer_count(board, profile, out);
  check_min_track(board, profile, out);
  if (Status ok = check_min_space(board, profile, out); !ok) return ok.error();
  check_holes(board, profile, out);
  if (Status ok = check_edge_clearance(board, profile, out); !ok) return ok.error();
  if (Status ok = check_silk_over_pads(board, out); !ok) return ok.error();
  if (Status ok = check_via_in_pad(board, out); !ok) return ok.error();
  if (Status ok = check_acid_traps(board, out); !ok) return ok.error();
  check_models(board, out);
  if (assembly) check_fiducials(board, out);
  check_drc(drc, out);

  json findings = out.take();
  std::uint64_t errors = 0, warnings = 0;
  for (const json& f : findings) {
    if (f["severity"] == "error") ++errors;
    else if (f["severity"] == "warning") ++warnings;
  }
  json size = nullptr;
  if (const auto extent = geo::segments_extent(board.outline))
    size = {{"widthMm", round3(extent->first)}, {"heightMm", round3(extent->second)}};
  return json{{"pass", errors == 0},
              {"errors", errors},
              {"warnings", warnings},
              {"findings", std::move(findings)},
              {"checked",
               {"outline", "layer_count", "min_track", "min_space", "min_drill", "annular_ring", "edge_clearance",
                "silk_over_pads", "via_in_pad", "acid_traps", "3d_models", "fiducials", "drc"}},
              {"profile",
               {{"name", profile.name},
                {"minTrackMm", profile.minTrackMm},
                {"minSpaceMm", profile.minSpaceMm},
                {"minDrillMm", profile.minDrillMm},
                {"minAnnularMm", profile.minAnnularMm},
                {"minEdgeClearanceMm", profile.minEdgeClearanceMm},
                {"layerCounts", profile.layerCounts},
                {"source", profile.source}}},
              {"board",
               {{"copperLayers", board.copper_layers.size()},
                {"thicknessMm", board.thickness_mm},
                {"size", size},
                {"footprints", board.footprints.size()},
                {"tracks", board.tracks.size()},
                {"vias", board.vias.size()},
                {"holes", board.holes.size()}}}};
}

}  // namespace kcore
