#include "kicad-core/placement/board_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/net_names.h"
#include "kicad-core/kicad_env/family_records.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {

using json = nlohmann::json;

namespace board_checks_file {

// The shortest decimal that reads back as the same double (1 as "1", 0.6 as "0.6").
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

CoreError bad_args(const std::string& message) { return core_error("bad_args", message); }

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

double dist(geo::Pt a, geo::Pt b) { return std::hypot(a.x - b.x, a.y - b.y); }

struct Blocker {
  geo::Pt a, b;
  double reach = 0;  // half width or radius, plus the clearance
};

double json_num(const json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}
std::string json_str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
geo::Pt json_point(const json& v) {
  if (v.is_array() && v.size() >= 2)
    return {v[0].is_number() ? v[0].get<double>() : 0, v[1].is_number() ? v[1].get<double>() : 0};
  return {json_num(v, "x"), json_num(v, "y")};
}
const json& json_list(const json& o, const char* key) {
  static const json empty = json::array();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : empty;
}

double r3(double v) { return round3(v); }

}  // namespace board_checks_file

// ---- free space ----

namespace board_checks_file {

double search_step(double w, double h) { return std::clamp(std::min(w, h) * 0.25, 0.1, 0.5); }

std::optional<CoreError> past_search_grid(double radius, double step) {
  if (radius / step <= kFindSpaceMaxSteps) return std::nullopt;
  return bad_args("radiusMm " + shortest(radius) + " is past the search grid of " + shortest(kFindSpaceMaxSteps) +
                  " steps of " + shortest(step) + " mm for this part: search at most " +
                  shortest(kFindSpaceMaxSteps * step) + " mm around the centre, or move the centre nearer");
}

}  // namespace board_checks_file

std::optional<CoreError> find_space_request_problem(const FindSpaceRequest& req) {
  using namespace board_checks_file;
  if (req.check) return std::nullopt;
  for (const auto& [key, v] : {std::pair{"radiusMm", req.radiusMm}, {"clearanceMm", req.clearanceMm}, {"edgeMm", req.edgeMm}})
    if (!finite_non_negative(v)) return bad_args(std::string(key) + " must be a finite number of millimetres, not negative");
  if (!req.part) {
    if (!req.size) return bad_args("name the part to place (part: \"U3\") or its size (sizeMm: [w, h])");
    const auto [w, h] = *req.size;
    // A part with no width or height has nothing to fit: refused, not placed anywhere.
    if (!finite_non_negative(w) || !finite_non_negative(h) || w == 0 || h == 0)
      return bad_args("sizeMm must be two finite, positive numbers of millimetres");
  }
  if (!req.near) {
    if (req.at && (!std::isfinite(req.at->x) || !std::isfinite(req.at->y)))
      return bad_args("at must be a finite point in mm");
    if (!req.at && !req.part) return bad_args("near (a designator) or at ({x, y} mm) says where to look");
  }
  // A part on the board sets its own grid; a size sets it here.
  if (!req.part) return past_search_grid(req.radiusMm, search_step(req.size->first, req.size->second));
  return std::nullopt;
}

Result<json> board_find_space(const Pcb& pcb, const std::vector<geo::Pt>& outline, const FindSpaceRequest& req) {
  using namespace board_checks_file;
  const PlacementView view = placement_view(pcb);
  if (req.check) {
    json overlaps = json::array();
    for (const OverlapPair& p : find_courtyard_overlaps(view.footprints)) overlaps.push_back({p.a, p.b});
    json outside = json::array();
    for (const PlacementFootprint& f : view.footprints)
      if (f.insideOutline == false) outside.push_back(f.ref);
    const bool ok = overlaps.empty() && outside.empty();
    return json{{"success", true}, {"check", true}, {"overlaps", std::move(overlaps)}, {"outsideOutline", std::move(outside)},
                {"ok", ok},
                {"note", "Courtyards decide (their real outline where the footprint has one, else the box of its pads "
                         "plus 0.25 mm)."}};
  }
  if (std::optional<CoreError> refused = find_space_request_problem(req)) return std::move(*refused);
  auto find_ref = [&](const std::string& ref) -> const PlacementFootprint* {
    for (const PlacementFootprint& f : view.footprints)
      if (ascii_lower(f.ref) == ascii_lower(ref)) return &f;
    return nullptr;
  };
  const PlacementFootprint* part = nullptr;
  if (req.part) {
    part = find_ref(*req.part);
    if (!part) return core_error("no_such_part", *req.part + " is not on this board");
  }
  double ox0, oy0, ox1, oy1;
  if (part) {
    ox0 = part->courtyard.minX - part->x, oy0 = part->courtyard.minY - part->y;
    ox1 = part->courtyard.maxX - part->x, oy1 = part->courtyard.maxY - part->y;
  } else {
    const auto [w, h] = *req.size;
    ox0 = -w / 2, oy0 = -h / 2, ox1 = w / 2, oy1 = h / 2;
  }
  const double w = ox1 - ox0, h = oy1 - oy0;
  std::string layer = part ? part->side : "F.Cu";
  if (req.side) layer = (*req.side == "bottom" || *req.side == "B.Cu") ? "B.Cu" : "F.Cu";
  geo::Pt centre;
  if (req.near) {
    const PlacementFootprint* n = find_ref(*req.near);
    if (!n) return core_error("no_such_part", *req.near + " is not on this board");
    centre = {n->x, n->y};
  } else if (req.at) {
    centre = {req.at->x, req.standardFrame ? -req.at->y : req.at->y};
  } else {
    centre = {part->x, part->y};
  }
  if (outline.size() < 3) return core_error("no_outline", "the board has no closed outline on Edge.Cuts");

  const double step = search_step(w, h);
  if (std::optional<CoreError> refused = past_search_grid(req.radiusMm, step)) return std::move(*refused);
  const auto n = static_cast<std::int64_t>(std::ceil(req.radiusMm / step));

  // Obstacles: same-side parts, and copper near enough to matter.
  // Parts out of reach of every candidate box are never tested.
  const double part_reach = req.radiusMm + std::max(w, h) + req.clearanceMm + 1;
  std::vector<geo::Box> parts;
  for (const PlacementFootprint& f : view.footprints)
    if (f.side == layer && !(part && f.ref == part->ref) &&
        geo::segment_box_distance(centre, centre, to_geo_box(f.courtyard)) <= part_reach)
      parts.push_back(to_geo_box(f.courtyard));
  std::vector<NetExclusion> own;
  if (part)
    for (const PlacedPad& p : collect_board_pads(pcb))
      if (p.reference == part->ref && !p.net_name.empty()) own.push_back({p.net_code, p.net_name});
  std::vector<Blocker> tracks, vias;
  if (req.copper) {
    const double reach = req.radiusMm + std::max(w, h) + 2;
    for (const PcbSegment& s : pcb.segments) {
      if (!s.layer || *s.layer != layer || !s.start || !s.end || !not_excluded(own, s.net.code, s.net.name)) continue;
      const geo::Pt a{s.start->x, s.start->y}, b{s.end->x, s.end->y};
      if (dist(a, centre) > reach && dist(b, centre) > reach) continue;
      tracks.push_back({a, b, (s.width ? *s.width / 2 : 0.1) + req.clearanceMm});
    }
    for (const PcbVia& v : pcb.vias) {
      if (!v.at || !not_excluded(own, v.net.code, v.net.name)) continue;
      const geo::Pt c{v.at->x, v.at->y};
      if (dist(c, centre) > reach) continue;
      vias.push_back({c, c, (v.size ? *v.size / 2 : 0.3) + req.clearanceMm});
    }
  }
  const std::vector<geo::Segment> edges = geo::ring_edges(outline);

  struct Candidate {
    double d, x, y;
  };
  std::vector<Candidate> candidates;
  for (std::int64_t i = -n; i <= n; ++i)
    for (std::int64_t j = -n; j <= n; ++j) {
      const double x = centre.x + static_cast<double>(i) * step, y = centre.y + static_cast<double>(j) * step;
      const double d = std::hypot(x - centre.x, y - centre.y);
      if (d <= req.radiusMm) candidates.push_back({d, x, y});
    }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.d < b.d; });
  const double spacing = std::max(2 * step, std::max(w, h) / 2);
  std::vector<Candidate> spots;
  for (const Candidate& c : candidates) {
    if (spots.size() >= req.count) break;
    bool crowded = false;
    for (const Candidate& s : spots) crowded = crowded || std::hypot(s.x - c.x, s.y - c.y) < spacing;
    if (crowded) continue;
    const geo::Box box{c.x + ox0, c.y + oy0, c.x + ox1, c.y + oy1};
    bool fits = true;
    for (const geo::Pt corner : {geo::Pt{box.min_x, box.min_y}, geo::Pt{box.max_x, box.min_y}, geo::Pt{box.max_x, box.max_y},
                                 geo::Pt{box.min_x, box.max_y}})
      fits = fits && geo::point_in_polygon(corner.x, corner.y, outline);
    for (std::size_t e = 0; fits && e < edges.size(); ++e)
      fits = geo::segment_box_distance(edges[e].first, edges[e].second, box) >= req.edgeMm;
    const geo::Box wide = geo::grown(box, req.clearanceMm);
    for (std::size_t k = 0; fits && k < parts.size(); ++k) fits = !geo::boxes_overlap(wide, parts[k]);
    for (std::size_t k = 0; fits && k < tracks.size(); ++k)
      fits = geo::segment_box_distance(tracks[k].a, tracks[k].b, box) > tracks[k].reach;
    for (std::size_t k = 0; fits && k < vias.size(); ++k) fits = geo::segment_box_distance(vias[k].a, vias[k].a, box) > vias[k].reach;
    if (fits) spots.push_back(c);
  }

  const double sy = req.standardFrame ? -1 : 1;
  json out_spots = json::array();
  for (const Candidate& s : spots) {
    double y0 = (s.y + oy0) * sy, y1 = (s.y + oy1) * sy;
    if (y0 > y1) std::swap(y0, y1);
    out_spots.push_back({{"x", r3(s.x)}, {"y", r3(s.y * sy)}, {"rotation", part ? part->rotation : 0.0},
                         {"distanceMm", r3(s.d)}, {"extent", {r3(s.x + ox0), r3(y0), r3(s.x + ox1), r3(y1)}}});
  }
  json reply = {{"success", true},
              {"found", !out_spots.empty()},
              {"part", part ? json(part->ref) : json(nullptr)},
              {"side", layer == "B.Cu" ? "bottom" : "top"},
              {"near", {{"x", r3(centre.x)}, {"y", r3(centre.y * sy)}}},
              {"sizeMm", {r3(w), r3(h)}},
              {"spots", out_spots},
              {"searched",
               {{"radiusMm", req.radiusMm}, {"stepMm", r3(step)}, {"clearanceMm", req.clearanceMm},
                {"edgeMm", req.edgeMm}, {"copper", req.copper}}}};
  if (out_spots.empty())
    reply["reason"] = req.count == 0 ? "count is 0: no spot was asked for"
                                     : "no spot within radiusMm of the centre keeps the part inside the outline, edgeMm "
                                       "from its edges and clearanceMm from the other parts and copper";
  return reply;
}

// ---- ratsnest of trial placements ----

RatsnestContext ratsnest_context(const json& snapshot_pads, std::size_t plane_threshold) {
  using namespace board_checks_file;
  RatsnestContext ctx;
  ctx.planeThreshold = plane_threshold;
  if (!snapshot_pads.is_array()) return ctx;
  for (const json& p : snapshot_pads) {
    RatsnestPad pad{json_str(p, "ref"), json_str(p, "net"), json_num(p, "x"), json_num(p, "y")};
    if (!pad.net.empty() && !pad.net.starts_with("unconnected-")) ctx.nets[pad.net].push_back(ctx.pads.size());
    ctx.pads.push_back(std::move(pad));
  }
  return ctx;
}

double ratsnest_total(const RatsnestContext& ctx, const std::vector<TrialPad>& trials) {
  std::vector<std::string> touched;
  for (const TrialPad& t : trials)
    if (t.pad < ctx.pads.size() && ctx.nets.count(ctx.pads[t.pad].net)) touched.push_back(ctx.pads[t.pad].net);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  auto trial_of = [&](std::size_t pad) -> const TrialPad* {
    for (const TrialPad& t : trials)
      if (t.pad == pad) return &t;
    return nullptr;
  };
  double total = 0;
  for (const std::string& net : touched) {
    const std::vector<std::size_t>& members = ctx.nets.at(net);
    if (members.size() <= ctx.planeThreshold) {
      std::vector<geo::Pt> pts;
      for (std::size_t i : members) {
        const TrialPad* t = trial_of(i);
        pts.push_back(t ? geo::Pt{t->x, t->y} : geo::Pt{ctx.pads[i].x, ctx.pads[i].y});
      }
      total += geo::mst_length(pts);
      continue;
    }
    // A plane net: each trial pad to its nearest pad that stays put.
    for (std::size_t i : members) {
      const TrialPad* t = trial_of(i);
      if (!t) continue;
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t k : members)
        if (!trial_of(k)) best = std::min(best, std::hypot(ctx.pads[k].x - t->x, ctx.pads[k].y - t->y));
      if (std::isfinite(best)) total += best;
    }
  }
  return total;
}

void collect_graphic_points(std::vector<geo::Pt>& out, const SpanNode& node) {
  const SpanList kids = node.children();
  const std::optional<std::string_view> head = span_head(kids);
  if (!head) return;
  for (std::string_view name : {"start", "end", "mid", "center", "at", "xy"})
    if (*head == name) {
      const auto x = span_f64_at(kids, 1), y = span_f64_at(kids, 2);
      if (x && y) out.push_back({*x, *y});
      return;
    }
}

// ---- net lengths ----

namespace board_checks_file {

struct Tally {
  double length = 0;
  std::map<std::string, double> by_layer;
  std::size_t vias = 0, segments = 0;
};

json net_length_json(const std::string& net, const Tally& t) {
  json layers = json::object();
  for (const auto& [layer, len] : t.by_layer) layers[layer] = r3(len);
  return {{"net", net}, {"lengthMm", r3(t.length)}, {"byLayer", std::move(layers)}, {"vias", t.vias}, {"segments", t.segments}};
}

// The board's spelling of a name, ignoring ASCII case.
std::optional<std::string> board_name(const std::vector<std::string>& names, const std::string& wanted) {
  const std::string w = ascii_lower(wanted);
  for (const std::string& n : names)
    if (ascii_lower(n) == w) return n;
  return std::nullopt;
}

}  // namespace board_checks_file

json board_net_lengths(const json& snapshot, const NetLengthsRequest& req, const std::vector<LengthPair>& default_pairs) {
  using namespace board_checks_file;
  std::map<std::string, Tally> tallies;
  for (const json& t : json_list(snapshot, "tracks")) {
    const std::string net = json_str(t, "net");
    if (net.empty()) continue;
    const geo::Pt a = json_point(t.value("start", json())), b = json_point(t.value("end", json()));
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    Tally& tally = tallies[net];
    tally.length += len;
    tally.by_layer[json_str(t, "layer")] += len;
    ++tally.segments;
  }
  for (const json& a : json_list(snapshot, "arcs")) {
    const std::string net = json_str(a, "net");
    if (net.empty()) continue;
    const double len = json_num(a, "radius") * geo::arc_sweep(json_num(a, "startAngle"), json_num(a, "endAngle")) * M_PI / 180;
    Tally& tally = tallies[net];
    tally.length += len;
    tally.by_layer[json_str(a, "layer")] += len;
    ++tally.segments;
  }
  for (const json& v : json_list(snapshot, "vias")) {
    const std::string net = json_str(v, "net");
    if (!net.empty()) ++tallies[net].vias;
  }
  std::vector<std::string> names;
  for (const json& n : json_list(snapshot, "nets")) {
    if (n.is_string()) names.push_back(n.get<std::string>());
    else if (n.is_object()) names.push_back(json_str(n, "name"));
  }
  auto length_of = [&](const std::string& net) {
    auto it = tallies.find(net);
    return it == tallies.end() ? 0.0 : it->second.length;
  };

  std::vector<std::pair<double, json>> entries;
  json unknown = json::array(), unrouted = json::array();
  if (!req.nets) {
    for (const auto& [net, t] : tallies)
      if (t.segments) entries.emplace_back(r3(t.length), net_length_json(net, t));
  } else {
    for (const std::string& wanted : *req.nets) {
      const std::optional<std::string> found = board_name(names, wanted);
      if (!found) {
        unknown.push_back(ascii_lower(wanted));
        continue;
      }
      auto it = tallies.find(*found);
      if (it != tallies.end() && it->second.segments) entries.emplace_back(r3(it->second.length), net_length_json(*found, it->second));
      else unrouted.push_back(*found);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json nets = json::array();
  for (auto& e : entries) nets.push_back(std::move(e.second));

  json pairs = json::array();
  for (const LengthPair& p : req.pairs ? *req.pairs : default_pairs) {
    const std::string name = p.name ? *p.name : p.pos + "/" + p.neg;
    const std::optional<std::string> pos = board_name(names, p.pos), neg = board_name(names, p.neg);
    if (!pos || !neg) {
      pairs.push_back({{"name", name}, {"pos", p.pos}, {"neg", p.neg}, {"error", "not nets on this board"}});
      continue;
    }
    const double lp = length_of(*pos), ln = length_of(*neg);
    pairs.push_back({{"name", name}, {"pos", *pos}, {"neg", *neg}, {"posMm", r3(lp)}, {"negMm", r3(ln)},
                     {"skewMm", r3(std::fabs(lp - ln))}, {"routed", lp > 0 && ln > 0}});
  }

  json groups = json::array();
  std::size_t out_of_tolerance = 0;
  for (const LengthGroup& g : req.groups) {
    const double tolerance = g.toleranceMm.value_or(0.5);
    std::vector<std::pair<std::string, double>> members;
    for (const std::string& n : g.nets) {
      const std::string resolved = board_name(names, n).value_or(n);
      members.emplace_back(resolved, length_of(resolved));
    }
    double greatest = 0, least = 0;
    std::string longest;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == 0 || members[i].second > greatest) greatest = members[i].second, longest = members[i].first;
      if (i == 0 || members[i].second < least) least = members[i].second;
    }
    const double spread = members.empty() ? 0 : greatest - least;
    const bool within = tolerance + 1e-9 >= spread;
    if (!within) ++out_of_tolerance;
    json list = json::array();
    for (const auto& [net, len] : members) list.push_back({{"net", net}, {"lengthMm", r3(len)}, {"shortByMm", r3(greatest - len)}});
    groups.push_back({{"nets", std::move(list)}, {"spreadMm", r3(spread)}, {"toleranceMm", tolerance},
                      {"withinTolerance", within}, {"longest", longest}});
  }
  return {{"success", true},
          {"nets", std::move(nets)},
          {"pairs", std::move(pairs)},
          {"groups", std::move(groups)},
          {"groupsOutOfTolerance", out_of_tolerance},
          {"unknownNets", std::move(unknown)},
          {"unroutedNets", std::move(unrouted)},
          {"note", "Routed copper only: tracks and arcs end to end on each layer. Vias are counted, their barrel is not "
                   "added (KiCad's Net Inspector can add it from the stack-up)."}};
}

std::vector<LengthPair> default_length_pairs(const json& snapshot) {
  using namespace board_checks_file;
  std::vector<std::string> nets;
  for (const json& n : json_list(snapshot, "nets")) nets.push_back(n.is_string() ? n.get<std::string>() : json_str(n, "name"));
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  std::vector<LengthPair> out;
  for (names::NamedPair& p : names::length_pairs(nets)) out.push_back({std::move(p.name), std::move(p.pos), std::move(p.neg)});
  return out;
}

std::optional<double> routed_net_length(const json& snapshot, const std::string& net) {
  NetLengthsRequest req;
  req.nets = std::vector<std::string>{net};
  const json r = board_net_lengths(snapshot, req, {});
  if (!r["nets"].empty()) return r["nets"][0]["lengthMm"].get<double>();
  if (!r["unroutedNets"].empty()) return 0.0;
  return std::nullopt;
}

// ---- silk designators ----

namespace board_checks_file {

struct PadBox {
  std::string ref, layer;
  geo::Box box;
};
struct Body {
  std::string ref, side;
  geo::Box box;
  const json* part = nullptr;
};

std::vector<PadBox> pad_boxes(const json& pads) {
  std::vector<PadBox> out;
  if (!pads.is_array()) return out;
  for (const json& p : pads)
    out.push_back({json_str(p, "ref"), json_str(p, "layer"),
                   geo::rotated_rect_bbox(json_num(p, "x"), json_num(p, "y"), json_num(p, "sizeX"), json_num(p, "sizeY"),
                                          json_num(p, "rotation"))});
  return out;
}

std::optional<geo::Box> body_box(const json& part, const std::vector<PadBox>& pads) {
  const json& bb = part.is_object() && part.contains("bodyBox") ? part["bodyBox"] : json();
  if (bb.is_array() && bb.size() == 4 && std::all_of(bb.begin(), bb.end(), [](const json& v) { return v.is_number(); })) {
    const double x1 = bb[0].get<double>(), y1 = bb[1].get<double>(), x2 = bb[2].get<double>(), y2 = bb[3].get<double>();
    return geo::Box{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
  }
  const std::string ref = json_str(part, "ref");
  std::optional<geo::Box> box;
  for (const PadBox& p : pads) {
    if (p.ref != ref) continue;
    if (!box) box = p.box;
    else box = geo::Box{std::min(box->min_x, p.box.min_x), std::min(box->min_y, p.box.min_y),
                        std::max(box->max_x, p.box.max_x), std::max(box->max_y, p.box.max_y)};
  }
  return box;
}

// Pads whose box overlaps the text box grown by the pad clearance, on the part's side.
std::size_t pads_under_text(const geo::Box& text, const std::string& side, const std::vector<PadBox>& pads, double clearance) {
  const geo::Box g = geo::grown(text, clearance - 1e-9);
  std::size_t n = 0;
  for (const PadBox& p : pads) {
    const bool on_side = p.layer == "*.Cu" || ((side == "bottom") == p.layer.starts_with("B."));
    if (on_side && geo::boxes_overlap(g, p.box)) ++n;
  }
  return n;
}

}  // namespace board_checks_file

Result<json> place_silk_designators(const json& silk, const json& pads, const std::vector<geo::Pt>& outline,
                                    const SilkDesignatorRequest& req) {
  using namespace board_checks_file;
  const double size = req.size;
  const double min_size = std::min(req.minSize.value_or(size), size);
  if (!std::isfinite(size) || size <= 0 || !std::isfinite(min_size) || min_size <= 0)
    return bad_args("size and minSize must be positive, finite text sizes in mm");
  for (const auto& [key, v] : {std::pair{"gap", req.gap}, {"padClearance", req.padClearance}, {"silkClearance", req.silkClearance}})
    if (!std::isfinite(v)) return bad_args(std::string(key) + " must be a finite number of millimetres");
  if ((size - min_size) / 0.1 + 1 > kSilkMaxSizesTried)
    return bad_args("size " + shortest(size) + " to minSize " + shortest(min_size) + " is more than " +
                    shortest(kSilkMaxSizesTried) + " sizes 0.1 mm apart; narrow the range");
  const std::vector<PadBox> pad_list = pad_boxes(pads);
  const json& parts = json_list(silk, "parts");

  json on_pads = json::array();
  for (const json& p : parts) {
    const json& d = p.is_object() && p.contains("designator") ? p["designator"] : json();
    if (d.is_object() && d.contains("shown") && d["shown"] == false) continue;
    const double h = d.is_object() && d.contains("heightMm") && d["heightMm"].is_number() ? d["heightMm"].get<double>() : 1;
    const geo::Box box = text_box_estimate(json_point(d.is_object() && d.contains("at") ? d["at"] : json()), json_str(d, "text"), h);
    const std::size_t n = pads_under_text(box, json_str(p, "side"), pad_list, req.padClearance);
    if (n) on_pads.push_back({{"ref", p.is_object() && p.contains("ref") ? p["ref"] : json(nullptr)}, {"pads", n}});
  }

  std::vector<Body> bodies, selected;
  for (const json& p : parts) {
    const std::optional<geo::Box> box = body_box(p, pad_list);
    if (!box) continue;
    Body b{json_str(p, "ref"), json_str(p, "side"), *box, &p};
    bodies.push_back(b);
    if (!req.refs || std::any_of(req.refs->begin(), req.refs->end(),
                                 [&](const std::string& r) { return ascii_lower(r) == ascii_lower(b.ref); }))
      selected.push_back(b);
  }
  auto area = [](const geo::Box& b) { return (b.max_x - b.min_x) * (b.max_y - b.min_y); };
  std::stable_sort(selected.begin(), selected.end(), [&](const Body& a, const Body& b) { return area(a.box) > area(b.box); });

  struct Line {
    std::string side;
    geo::Pt a, b;
    double width;
  };
  std::vector<Line> lines;
  for (const json& l : json_list(silk, "lines"))
    lines.push_back({json_str(l, "side"), {json_num(l, "x1"), json_num(l, "y1")}, {json_num(l, "x2"), json_num(l, "y2")},
                     json_num(l, "width")});
  std::vector<std::pair<std::string, geo::Box>> texts;
  for (const json& t : json_list(silk, "texts")) {
    const double s = t.is_object() && t.contains("size") && t["size"].is_number() ? t["size"].get<double>() : 1;
    texts.emplace_back(json_str(t, "side"), text_box_estimate({json_num(t, "x"), json_num(t, "y")}, json_str(t, "text"), s));
  }
  const std::vector<geo::Segment> edges = outline.size() >= 3 ? geo::ring_edges(outline) : std::vector<geo::Segment>{};

  std::vector<geo::Box> planned_boxes;
  std::vector<std::pair<DesignatorKey, json>> planned;
  json unplaced = json::array();
  for (const Body& part : selected) {
    const json& d = part.part->contains("designator") ? (*part.part)["designator"] : json();
    const std::string text = json_str(d, "text");
    const geo::Box& body = part.box;
    const double cx = (body.min_x + body.max_x) / 2, cy = (body.min_y + body.max_y) / 2;
    const double bw = (body.max_x - body.min_x) / 2, bh = (body.max_y - body.min_y) / 2;
    bool done = false;
    for (double m = size; !done && m >= min_size - 1e-9; m = round3(m - 0.1)) {
      const geo::Box t0 = text_box_estimate({0, 0}, text, m);
      const double tw = t0.max_x, th = t0.max_y;
      const double ya = body.min_y - req.gap - th, yb = body.max_y + req.gap + th;
      const double xr = body.max_x + req.gap + tw, xl = body.min_x - req.gap - tw;
      const double ex = std::max(bw - tw, 0.0), ey = std::max(bh - th, 0.0);
      const std::pair<const char*, geo::Pt> candidates[] = {
          {"above", {cx, ya}},          {"below", {cx, yb}},          {"right", {xr, cy}},          {"left", {xl, cy}},
          {"above", {cx - ex, ya}},     {"above", {cx + ex, ya}},     {"below", {cx - ex, yb}},     {"below", {cx + ex, yb}},
          {"right", {xr, cy - ey}},     {"right", {xr, cy + ey}},     {"left", {xl, cy - ey}},      {"left", {xl, cy + ey}},
          {"above right", {xr, ya}},    {"above left", {xl, ya}},     {"below right", {xr, yb}},    {"below left", {xl, yb}},
          {"on the body", {cx, cy}}};
      for (const auto& [name, at] : candidates) {
        const geo::Box r = text_box_estimate(at, text, m);
        if (std::string_view(name) == "on the body" && !geo::box_contains(body, r)) continue;
        if (pads_under_text(r, part.side, pad_list, req.padClearance)) continue;
        bool clear = true;
        for (std::size_t k = 0; clear && k < bodies.size(); ++k)
          clear = bodies[k].ref == part.ref || bodies[k].side != part.side || !geo::boxes_overlap(bodies[k].box, r);
        for (std::size_t k = 0; clear && k < planned_boxes.size(); ++k)
          clear = !geo::boxes_overlap(geo::grown(planned_boxes[k], req.silkClearance), r);
        for (std::size_t k = 0; clear && k < lines.size(); ++k)
          clear = lines[k].side != part.side ||
                  geo::segment_box_distance(lines[k].a, lines[k].b, r) >= lines[k].width / 2 + req.silkClearance;
        for (std::size_t k = 0; clear && k < texts.size(); ++k)
          clear = texts[k].first != part.side || !geo::boxes_overlap(geo::grown(texts[k].second, req.silkClearance), r);
        if (clear && !edges.empty()) {
          for (const geo::Pt c : {geo::Pt{r.min_x, r.min_y}, geo::Pt{r.max_x, r.min_y}, geo::Pt{r.max_x, r.max_y},
                                  geo::Pt{r.min_x, r.max_y}})
            clear = clear && geo::point_in_polygon(c.x, c.y, outline);
          for (std::size_t e = 0; clear && e < edges.size(); ++e)
            clear = geo::segment_box_distance(edges[e].first, edges[e].second, r) >= 0.2;
        }
        if (!clear) continue;
        planned_boxes.push_back(r);
        planned.emplace_back(designator_sort_key(part.ref),
                             json{{"ref", part.ref},
                                  {"id", d.is_object() && d.contains("id") ? d["id"] : json(nullptr)},
                                  {"layer", d.is_object() && d.contains("layer") ? d["layer"] : json(nullptr)},
                                  {"x", r3(at.x)}, {"y", r3(at.y)}, {"size", m}, {"rotation", 0},
                                  {"side", part.side}, {"at", name}});
        done = true;
        break;
      }
    }
    if (!done)
      unplaced.push_back({{"ref", part.ref},
                          {"why", "no spot beside it at " + shortest(min_size) + " to " + shortest(size) +
                                      " mm clear of pads, other parts, labels and the silkscreen"}});
  }
  std::stable_sort(planned.begin(), planned.end(),
                   [](const auto& a, const auto& b) { return designator_order(a.first, b.first); });
  json planned_json = json::array();
  for (auto& p : planned) planned_json.push_back(std::move(p.second));
  return json{{"planned", std::move(planned_json)}, {"unplaced", std::move(unplaced)}, {"onPadsBefore", std::move(on_pads)},
          {"size", size}, {"minSize", min_size}, {"gap", req.gap}, {"padClearance", req.padClearance},
          {"silkClearance", req.silkClearance}};
}

}  // namespace kcore
