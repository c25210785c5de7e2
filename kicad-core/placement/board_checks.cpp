#include "kicad-core/placement/board_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/geometry/free_space.h"
#include "kicad-core/geometry/net_copper.h"
#include "kicad-core/geometry/net_length_records.h"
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
    return json{{"check", true}, {"overlaps", std::move(overlaps)}, {"outsideOutline", std::move(outside)},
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

  // Obstacles: same-side parts, and that side's tracks and every via, each
  // grown by the clearance; the search's index meets only those near a spot.
  std::vector<geo::SpaceObstacle> obstacles;
  for (const PlacementFootprint& f : view.footprints)
    if (f.side == layer && !(part && f.ref == part->ref))
      obstacles.push_back(geo::SpaceObstacle::of_box(geo::grown(to_geo_box(f.courtyard), req.clearanceMm)));
  std::vector<NetExclusion> own;
  if (part)
    for (const PlacedPad& p : collect_board_pads(pcb))
      if (p.reference == part->ref && !p.net_name.empty()) own.push_back({p.net_code, p.net_name});
  if (req.copper) {
    for (const PcbSegment& s : pcb.segments) {
      if (!s.layer || *s.layer != layer || !s.start || !s.end || !not_excluded(own, s.net.code, s.net.name)) continue;
      obstacles.push_back(geo::SpaceObstacle::of_segment({s.start->x, s.start->y}, {s.end->x, s.end->y},
                                                         (s.width ? *s.width / 2 : 0.1) + req.clearanceMm));
    }
    for (const PcbVia& v : pcb.vias) {
      if (!v.at || !not_excluded(own, v.net.code, v.net.name)) continue;
      const geo::Pt c{v.at->x, v.at->y};
      obstacles.push_back(geo::SpaceObstacle::of_segment(c, c, (v.size ? *v.size / 2 : 0.3) + req.clearanceMm));
    }
  }
  geo::FreeSpaceRules rules;
  rules.step = step;
  rules.radius = req.radiusMm;
  rules.edge_mm = req.edgeMm;
  rules.touching_mm = 1e-6;
  rules.spot_spacing = std::max(2 * step, std::max(w, h) / 2);
  rules.count = req.count;
  const std::vector<geo::FreeSpot> spots = geo::find_free_spots(centre, {ox0, oy0, ox1, oy1}, outline, obstacles, rules);

  const double sy = req.standardFrame ? -1 : 1;
  json out_spots = json::array();
  for (const geo::FreeSpot& s : spots) {
    double y0 = (s.at.y + oy0) * sy, y1 = (s.at.y + oy1) * sy;
    if (y0 > y1) std::swap(y0, y1);
    out_spots.push_back({{"x", r3(s.at.x)}, {"y", r3(s.at.y * sy)}, {"rotation", part ? part->rotation : 0.0},
                         {"distanceMm", r3(s.distance)}, {"extent", {r3(s.at.x + ox0), r3(y0), r3(s.at.x + ox1), r3(y1)}}});
  }
  json reply = {{"found", !out_spots.empty()},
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
  std::vector<geo::AirlinePad> pads;
  if (snapshot_pads.is_array())
    for (const json& p : snapshot_pads) {
      std::string net = json_str(p, "net");
      if (net.starts_with("unconnected-")) net.clear();
      pads.push_back({json_str(p, "ref"), std::move(net), {json_num(p, "x"), json_num(p, "y")}});
    }
  return geo::airline_nets(std::move(pads), plane_threshold, geo::SharedNetScore::OneTree);
}

double ratsnest_total(const RatsnestContext& ctx, const std::vector<TrialPad>& trials) { return geo::airline_score(ctx, trials); }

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

using Tally = geo::NetCopper;

json net_length_json(const std::string& net, const Tally& t) {
  json layers = json::object();
  for (const auto& [layer, len] : t.by_layer) layers[layer] = r3(len);
  return {{"net", net}, {"lengthMm", r3(t.length)}, {"byLayer", std::move(layers)}, {"vias", t.vias}, {"segments", t.segments}};
}

// The board's spelling of a name, ignoring ASCII case.
std::optional<std::string> board_name(const std::vector<std::string>& names, const std::string& wanted) {
  return geo::first_name_ignoring_case(names, wanted);
}

}  // namespace board_checks_file

json board_net_lengths(const json& snapshot, const NetLengthsRequest& req, const std::vector<LengthPair>& default_pairs) {
  using namespace board_checks_file;
  geo::NetCopperTally tally(geo::ArcSweep::Reduced);
  for (const json& t : json_list(snapshot, "tracks"))
    tally.track(json_str(t, "net"), json_str(t, "layer"), json_point(t.value("start", json())), json_point(t.value("end", json())));
  for (const json& a : json_list(snapshot, "arcs"))
    tally.arc(json_str(a, "net"), json_str(a, "layer"), json_num(a, "radius"), json_num(a, "startAngle"), json_num(a, "endAngle"));
  for (const json& v : json_list(snapshot, "vias")) tally.via(json_str(v, "net"));
  const std::map<std::string, Tally>& tallies = tally.nets();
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
    for (const auto* e : geo::listed_nets(tallies, geo::NetListing::Routed))
      entries.emplace_back(r3(e->second.length), net_length_json(e->first, e->second));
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
                     {"skewMm", r3(geo::pair_skew(lp, ln, geo::SkewSign::Absolute))}, {"routed", lp > 0 && ln > 0}});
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
    std::vector<double> lengths;
    for (const auto& m : members) lengths.push_back(m.second);
    const geo::LengthGroupRecord rec = geo::length_group(lengths, tolerance, geo::LongestTie::First);
    const double greatest = rec.greatest, spread = rec.spread;
    const std::string longest = rec.longest ? members[*rec.longest].first : "";
    const bool within = rec.within;
    if (!within) ++out_of_tolerance;
    json list = json::array();
    for (const auto& [net, len] : members) list.push_back({{"net", net}, {"lengthMm", r3(len)}, {"shortByMm", r3(greatest - len)}});
    groups.push_back({{"nets", std::move(list)}, {"spreadMm", r3(spread)}, {"toleranceMm", tolerance},
                      {"withinTolerance", within}, {"longest", longest}});
  }
  return {{"nets", std::move(nets)},
          {"pairs", std::move(pairs)},
          {"groups", std::move(groups)},
          {"groupsOutOfTolerance", out_of_tolerance},
          {"unknownNets", std::move(unknown)},
          {"unroutedNets", std::move(unrouted)},
          {"note", "Routed copper only: tracks and arcs end to end on each layer. Vias are counted, their barrel is not "
                   "added (KiCad's Net Inspector can add it from the stack-up)."}};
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

Result<json> silk_planner_input(std::string_view board_text, const std::optional<std::string>& path) {
  Result<json> silk = read_silk_state(board_text, true);
  if (!silk) return core_error("board_unparsable", silk.error().message);
  auto snapshot = read_board_snapshot(board_text, path, true);
  if (auto* why = std::get_if<std::string>(&snapshot)) return core_error("board_unparsable", *why);
  return json{{"board", std::move(std::get<json>(snapshot))}, {"silk", std::move(*silk)}};
}

json silk_field_rows(const json& planned, const json& silk) {
  using namespace board_checks_file;
  std::map<std::string, const json*> fields;
  for (const json& p : json_list(silk, "parts"))
    if (p.is_object() && p.contains("designator") && p["designator"].is_object()) fields.emplace(json_str(p, "ref"), &p["designator"]);
  std::vector<std::pair<DesignatorKey, json>> rows;
  if (planned.is_array())
    for (const json& p : planned) {
      const std::string ref = json_str(p, "ref");
      auto it = fields.find(ref);
      auto field = [&](const char* key) { return it != fields.end() && it->second->contains(key) ? (*it->second)[key] : json(nullptr); };
      // KiCad's y runs down; a centred label stays centred when mirrored.
      const double y = -json_num(p, "y");
      const json rotation = p.contains("rotation") && p["rotation"].is_number() ? p["rotation"] : json(0);
      rows.emplace_back(designator_sort_key(ref), json{{"ref", ref}, {"id", field("id")}, {"layer", field("layer")},
                                                       {"x", r3(json_num(p, "x"))}, {"y", r3(y == 0 ? 0.0 : y)},
                                                       {"size", json_num(p, "size")}, {"rotation", rotation},
                                                       {"side", json_str(p, "side")}, {"at", json_str(p, "at")}});
    }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return designator_order(a.first, b.first); });
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

}  // namespace kcore
