// "plan_fanout": the escape plan of one BGA or QFN/QFP. The package, its
// pitch, the sizes and one step per pad (surface stub, dogbone, via in pad,
// stub with via, via grid in an exposed pad) come from the geometry library's
// fanout plan, which the native decoupling planner keeps clear of too; here
// the arguments set its rules, the steps are checked against the board's
// copper and grouped into one route call per net.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/geometry/fanout_plan.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/planners/placetools.h"
#include "zelk-eda-checks/planners/route_common.h"

namespace edachecks {

using nlohmann::json;

namespace fanout_impl {

constexpr const char* kHint =
    "A plan only: send each call to route_net with expectedRevision: revision. conflicts lists vias and stubs "
    "closer than clearanceMm to another net's pad, track, arc or via (vias on every layer, stubs on the part's "
    "side): apply nothing while it is not empty. Pins already reached by their net's copper are skipped "
    "(includeRouted plans them anyway); the exposed-pad grid steps round holes already there. crossesPours names "
    "other nets' pours the plan runs into: repour BEFORE running DRC (until then the pour's pieces read as "
    "shorts), then check that none of them split (splitNets). Via-in-pad needs filled and capped vias: tell the "
    "user first.";
constexpr const char* kViaInPadNote = "via-in-pad needs filled and capped vias (IPC-4761 type VII) from the fab";

json pt(Point p) { return json::array({round3(p.x), round3(p.y)}); }
json path_point(Point p, const std::string& layer) {
  return {{"x", round3(p.x)}, {"y", round3(p.y)}, {"layer", layer}};
}

BlockerShape capsule(Point a, Point b, double half_width) {
  BlockerShape s;
  s.is_capsule = true;
  s.a = a;
  s.b = b;
  s.half_width = half_width;
  return s;
}

// The board's copper that the plan must keep clear of.
struct CopperItem {
  std::string net, layer;
  const char* kind = "track";
  BlockerShape shape;
  Box box;
};

// What the plan adds.
struct PlanItem {
  std::string label, net;
  bool via = false;
  BlockerShape shape;
  Box box;
};

struct BoardPad {
  const json* row = nullptr;
  std::string net;
  bool stub_meets = false;  // a stub on the part layer can touch it
  BlockerShape shape;
  Box box;
};

struct Sizes {
  std::string ref, part_layer, escape_layer, style, requested_style;
  std::vector<std::string> copper;
  double clearance = 0;
  bool include_routed = false;
  std::vector<const json*> smd;  // the part's surface pads, in pad order
  std::vector<kcore::geo::FanoutPad> pads;  // the same, as the plan reads them
  kcore::geo::FanoutShape shape;
  kcore::geo::FanoutSizes sizes;
  kcore::geo::FanoutRules rules;
  const char* package() const { return shape.bga ? "bga" : "perimeter"; }
  bool fits() const { return sizes.dogbone_fits(clearance); }
};

std::optional<double> number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (v && v->is_number()) return as_f64_or_zero(*v);
  return std::nullopt;
}

std::vector<CopperItem> copper_items(const json& board) {
  std::vector<CopperItem> out;
  for (const json& t : array_at(board, "tracks")) {
    const std::string net = net_name(t);
    if (net.empty()) continue;
    const json* s = member(t, "start");
    const json* e = member(t, "end");
    CopperItem c{net, str_field(t, "layer"), "track",
                 capsule(s ? xy_of(*s) : Point{}, e ? xy_of(*e) : Point{}, num_at(t, "width") / 2), {}};
    c.box = shape_bbox(c.shape);
    out.push_back(std::move(c));
  }
  for (const json& a : array_at(board, "arcs")) {
    const std::string net = net_name(a);
    if (net.empty()) continue;
    for (const planners::ArcChord& ch : planners::arc_chords(a)) {
      CopperItem item{net, str_field(a, "layer"), "arc", capsule(ch.a, ch.b, num_at(a, "width") / 2), {}};
      item.box = shape_bbox(item.shape);
      out.push_back(std::move(item));
    }
  }
  for (const json& v : array_at(board, "vias")) {
    const std::string net = net_name(v);
    if (net.empty()) continue;
    const json* p = member(v, "position");
    const Point at = p ? xy_of(*p) : Point{};
    CopperItem c{net, "", "via", capsule(at, at, num_at(v, "size") / 2), {}};
    c.box = shape_bbox(c.shape);
    out.push_back(std::move(c));
  }
  return out;
}

// ---- reading and sizing (the first half) ----

std::optional<json> read_sizes(const json& board, const json& input, const json& args, const PartMap& map,
                               Sizes& z) {
  const std::string ref = trimmed(text_at(args, "ref").value_or(""));
  if (ref.empty()) return fail("bad_args", "ref is required: the BGA or QFN/QFP (\"U3\")");
  auto it = find_part(map, ref);
  if (it == map.end()) return fail("no_such_part", ref + " is not a part on this board");
  z.ref = it->first;
  const PlacedPart& part = it->second;
  z.part_layer = part.bottom ? "B.Cu" : "F.Cu";
  z.copper = copper_by_layer(board, input);

  if (std::optional<std::string> esc = text_at(args, "escapeLayer")) {
    if (std::find(z.copper.begin(), z.copper.end(), *esc) == z.copper.end()) {
      json f = fail("no_such_layer", *esc + " is not a copper layer of this board");
      f["copperLayers"] = z.copper;
      return f;
    }
    z.escape_layer = *esc;
  } else {
    for (const std::string& l : z.copper)
      if (l.starts_with("In")) {
        z.escape_layer = l;
        break;
      }
    if (z.escape_layer.empty()) z.escape_layer = part.bottom ? "F.Cu" : "B.Cu";
  }

  for (const json* pad : part.pads)
    if (num_at(*pad, "drill") == 0) z.smd.push_back(pad);
  if (z.smd.size() < 4)
    return fail("not_a_package", z.ref + " has " + std::to_string(z.smd.size()) +
                                     " surface pads: fanout is for a BGA or a QFN/QFP");
  // The sizes' bounds where the sizes are first read: the part, layer and
  // package refusals answer first.
  if (std::optional<json> f = arg_numbers_fault(
          args, {"pitchMm", "viaMm", "viaSizeMm", "viaDrillMm", "widthMm", "clearanceMm", "stubMm"}))
    return f;
  for (const json* pad : z.smd)
    z.pads.push_back({net_name(*pad), xy_of(*pad), num_at(*pad, "sizeX"), num_at(*pad, "sizeY"),
                      num_at(*pad, "rotation")});

  std::optional<kcore::geo::FanoutShape> shape = kcore::geo::measure_fanout(z.pads, number_arg(args, "pitchMm"));
  if (!shape) return fail("not_a_package", "no pad pitch");
  z.shape = std::move(*shape);

  std::optional<double> via = number_arg(args, member(args, "viaMm") ? "viaMm" : "viaSizeMm");
  z.sizes = kcore::geo::fanout_sizes(z.pads, z.shape, via, number_arg(args, "viaDrillMm"), number_arg(args, "widthMm"));
  if (!(z.sizes.drill < z.sizes.via)) return fail("bad_args", "viaDrillMm must be smaller than viaMm");
  z.clearance =
      std::max(rules_clearance_mm(rule_rows(input)).value_or(0.1), number_or(args, "clearanceMm", 0.0));

  z.requested_style = text_at(args, "style").value_or("auto");
  if (z.requested_style == "auto")
    z.style = z.fits() ? "dogbone" : "via-in-pad";
  else if (z.requested_style == "dogbone" || z.requested_style == "via-in-pad")
    z.style = z.requested_style;
  else
    return fail("bad_args", "style is auto, dogbone or via-in-pad, not " + z.requested_style);

  kcore::geo::FanoutRules& r = z.rules;
  r.via = z.sizes.via;
  r.clearance = z.clearance;
  r.inner_via_in_pad = z.style == "via-in-pad";
  r.via_at_every_stub = is_true_at(args, "viaPerimeter");
  r.stub = number_or(args, "stubMm", 0.4);
  const json* outer = member(args, "surfaceOuterRing");
  r.surface_outer_ring = !(outer && outer->is_boolean() && !outer->get<bool>());
  r.ground_names = kcore::names::GroundNames::WholeName;
  r.y_axis = kcore::geo::YAxis::Up;
  z.include_routed = is_true_at(args, "includeRouted");
  return std::nullopt;
}

// ---- the plan (the second half) ----

struct Plan {
  json rows = json::array();
  std::vector<PlanItem> items;
  std::map<std::string, json> paths;  // net -> paths, byte order of the names
  std::size_t vias = 0;
};

void add_stub(Plan& p, const std::string& label, const std::string& net, Point from, Point to, double width) {
  PlanItem it{label, net, false, capsule(from, to, width / 2), {}};
  it.box = shape_bbox(it.shape);
  p.items.push_back(std::move(it));
}

void add_via(Plan& p, const std::string& label, const std::string& net, Point at, double via) {
  PlanItem it{label, net, true, capsule(at, at, via / 2), {}};
  it.box = shape_bbox(it.shape);
  p.items.push_back(std::move(it));
  ++p.vias;
}

void add_path(Plan& p, const std::string& net, json path) {
  json& list = p.paths[net];
  if (list.is_null()) list = json::array();
  list.push_back(std::move(path));
}

// Marks the signal pads their net's copper already reaches on the part layer or by a via.
void mark_reached(Sizes& z, const std::vector<CopperItem>& copper) {
  std::map<std::string, std::vector<std::size_t>> copper_by_net;
  for (std::size_t i = 0; i < copper.size(); ++i) copper_by_net[copper[i].net].push_back(i);
  for (std::size_t i : z.shape.signal) {
    kcore::geo::FanoutPad& pad = z.pads[i];
    if (pad.net.empty()) continue;
    auto it = copper_by_net.find(pad.net);
    if (it == copper_by_net.end()) continue;
    const BlockerShape shape = pad_copper_polygon(*z.smd[i]);
    for (std::size_t k : it->second) {
      const CopperItem& item = copper[k];
      if (item.layer != z.part_layer && std::string_view(item.kind) != "via") continue;
      if (shape_distance(shape, item.shape) <= 1e-6) {
        pad.reached = true;
        break;
      }
    }
  }
}

std::optional<json> plan_pads(const json& board, Sizes& z, const std::vector<CopperItem>& copper, Plan& plan) {
  using kcore::geo::FanoutStepKind;
  if (!z.include_routed) mark_reached(z, copper);
  if (!z.shape.exposed.empty()) {
    for (const json& v : array_at(board, "vias")) {
      const json* p = member(v, "position");
      z.rules.holes_to_step_round.push_back({p ? xy_of(*p) : Point{}, num_at(v, "size") / 2});
    }
    for (const json& p : array_at(board, "pads"))
      if (num_at(p, "drill") > 0)
        z.rules.holes_to_step_round.push_back(
            {xy_of(p), std::max({num_at(p, "sizeX"), num_at(p, "sizeY"), num_at(p, "drill")}) / 2});
  }
  auto planned = kcore::geo::plan_fanout_steps(z.pads, z.shape, z.rules);
  if (const auto* over = std::get_if<kcore::geo::FanoutOverCap>(&planned))
    return fail("bad_args", z.ref + "." + str_field(*z.smd[over->pad], "name") + " would take " +
                                shortest_number(over->vias) +
                                " vias in its exposed pad: check the pad size or pass a larger viaMm");
  const double via = z.sizes.via, width = z.sizes.width;
  // A BGA's rows say the ball's ring, a perimeter package's the edge the stub leaves by.
  auto place_row = [&](json& row, const kcore::geo::FanoutStep& s) {
    if (z.shape.bga)
      row["ring"] = s.ring;
    else
      row["edge"] = s.side.name;
  };
  for (const kcore::geo::FanoutStep& s : std::get<std::vector<kcore::geo::FanoutStep>>(planned)) {
    const json& pad = *z.smd[s.pad];
    const std::string label = z.ref + "." + str_field(pad, "name");
    const std::string& net = z.pads[s.pad].net;
    const Point c = z.pads[s.pad].centre;
    const json pad_start = {{"pad", label}};
    switch (s.kind) {
      case FanoutStepKind::NoNet:
        plan.rows.push_back({{"pad", label}, {"net", ""}, {"action", "skip"}, {"why", "no net"}});
        break;
      case FanoutStepKind::Reached:
        plan.rows.push_back({{"pad", label}, {"net", net}, {"action", "skip"}, {"why", "already routed"}});
        break;
      case FanoutStepKind::Surface: {
        add_stub(plan, label, net, c, s.at, width);
        add_path(plan, net, json::array({pad_start, path_point(s.at, z.part_layer)}));
        json row = {{"pad", label}, {"net", net}, {"action", "surface"}, {"layer", z.part_layer}, {"stubEnd", pt(s.at)}};
        place_row(row, s);
        plan.rows.push_back(std::move(row));
        break;
      }
      case FanoutStepKind::Dogbone:
      case FanoutStepKind::StubVia: {
        add_stub(plan, label, net, c, s.at, width);
        add_via(plan, label, net, s.at, via);
        add_path(plan, net,
                 json::array({pad_start, path_point(s.at, z.part_layer), path_point(s.at, z.escape_layer)}));
        json row = {{"pad", label},
                    {"net", net},
                    {"action", s.kind == FanoutStepKind::Dogbone ? "dogbone" : "stub+via"},
                    {"layer", z.escape_layer},
                    {"via", pt(s.at)}};
        place_row(row, s);
        plan.rows.push_back(std::move(row));
        break;
      }
      case FanoutStepKind::ViaInPad:
        add_via(plan, label, net, c, via);
        add_path(plan, net, json::array({path_point(c, z.part_layer), path_point(c, z.escape_layer)}));
        plan.rows.push_back({{"pad", label}, {"net", net}, {"ring", s.ring}, {"action", "via-in-pad"},
                             {"layer", z.escape_layer}, {"via", pt(c)}, {"note", kViaInPadNote}});
        break;
      case FanoutStepKind::ViaGrid: {
        json kept = json::array();
        for (const Point& v : s.vias) {
          add_via(plan, label, net, v, via);
          add_path(plan, net, json::array({path_point(v, z.part_layer), path_point(v, z.escape_layer)}));
          kept.push_back(pt(v));
        }
        plan.rows.push_back({{"pad", label}, {"net", net}, {"action", "thermal-via-grid"},
                             {"layer", z.escape_layer}, {"vias", std::move(kept)}, {"viaPitchMm", s.via_pitch},
                             {"keptClearOfHoles", s.dropped}});
        break;
      }
    }
  }
  return std::nullopt;
}

struct Checked {
  json conflicts = json::array();
  std::optional<double> min_via_to_pad;
};

// One plan item against one board pad: the conflict row, and the gap for a via.
void meet_pad(const PlanItem& item, const BoardPad& pad, double clearance, json& conflicts,
              std::optional<double>& via_gap) {
  if (pad.net == item.net) return;
  if (!item.via && !pad.stub_meets) return;
  const double g = shape_distance(item.shape, pad.shape);
  if (item.via && (!via_gap || g < *via_gap)) via_gap = g;
  if (g < clearance - 1e-9)
    conflicts.push_back({{"from", item.label}, {"what", item.via ? "via" : "stub"}, {"with", "pad"},
                         {"pad", pad_pin_id(*pad.row)},
                         {"padNet", member(*pad.row, "net") ? *member(*pad.row, "net") : json(nullptr)},
                         {"gapMm", round3(g)}});
}

void meet_copper(const PlanItem& item, const CopperItem& c, const std::string& part_layer, double clearance,
                 json& conflicts) {
  if (c.net == item.net) return;
  const bool copper_via = std::string_view(c.kind) == "via";
  if (!item.via && !copper_via && c.layer != part_layer) return;
  const double g = shape_distance(item.shape, c.shape);
  if (!(g < clearance - 1e-9)) return;
  const Box b = c.box;
  conflicts.push_back({{"from", item.label}, {"what", item.via ? "via" : "stub"}, {"with", c.kind},
                       {"net", c.net}, {"layer", copper_via ? "every" : c.layer},
                       {"near", pt({(b.min_x + b.max_x) / 2, (b.min_y + b.max_y) / 2})},
                       {"gapMm", round3(g)}});
}

Checked check_conflicts(const std::vector<PlanItem>& items, const std::vector<BoardPad>& pads,
                        const std::vector<CopperItem>& copper, const Sizes& z, PairSearch search) {
  Checked out;
  if (search == PairSearch::AllPairs) {
    for (const PlanItem& item : items) {
      std::optional<double> via_gap;
      for (const BoardPad& pad : pads) meet_pad(item, pad, z.clearance, out.conflicts, via_gap);
      for (const CopperItem& c : copper) meet_copper(item, c, z.part_layer, z.clearance, out.conflicts);
      if (via_gap && (!out.min_via_to_pad || *via_gap < *out.min_via_to_pad)) out.min_via_to_pad = via_gap;
    }
    return out;
  }
  std::vector<Box> pad_boxes, copper_boxes;
  for (const BoardPad& p : pads) pad_boxes.push_back(p.box);
  for (const CopperItem& c : copper) copper_boxes.push_back(c.box);
  const kcore::geo::BoxGrid pad_index(std::move(pad_boxes));
  const kcore::geo::BoxGrid copper_index(std::move(copper_boxes));
  // Conflicts lie within the clearance. The nearest pad of a via is searched a
  // little further; a via with nothing that near leaves the answer to the
  // full walk below, which is exact.
  const double slack = 1e-6;
  const double via_reach = std::max(z.clearance, z.shape.pitch);
  bool any_via = false;
  std::vector<std::size_t> near;
  for (const PlanItem& item : items) {
    std::optional<double> via_gap;
    pad_index.query(item.box, (item.via ? via_reach : z.clearance) + slack, near);
    for (std::size_t k : near) meet_pad(item, pads[k], z.clearance, out.conflicts, via_gap);
    copper_index.query(item.box, z.clearance + slack, near);
    for (std::size_t k : near) meet_copper(item, copper[k], z.part_layer, z.clearance, out.conflicts);
    if (!item.via) continue;
    any_via = true;
    if (via_gap && (!out.min_via_to_pad || *via_gap < *out.min_via_to_pad)) out.min_via_to_pad = via_gap;
  }
  // A smallest gap within via_reach is exact: any pad nearer to any via lies
  // within that via's query. Beyond it, only the full walk knows.
  if (any_via && (!out.min_via_to_pad || *out.min_via_to_pad > via_reach)) {
    out.min_via_to_pad.reset();
    json ignored = json::array();
    for (const PlanItem& item : items) {
      if (!item.via) continue;
      std::optional<double> via_gap;
      for (const BoardPad& pad : pads) meet_pad(item, pad, -1, ignored, via_gap);
      if (via_gap && (!out.min_via_to_pad || *via_gap < *out.min_via_to_pad)) out.min_via_to_pad = via_gap;
    }
  }
  return out;
}

json pours_crossed(const json& board, const std::vector<PlanItem>& items, const std::string& part_layer) {
  json out = json::array();
  std::set<std::pair<std::string, std::string>> listed;
  for (const json& poly : array_at(board, "polygons")) {
    const std::string net = net_name(poly);
    const json& points = array_at(poly, "points");
    if (net.empty() || points.size() < 3) continue;
    const std::string layer = str_field(poly, "layer");
    BlockerShape shape;
    for (const json& p : points) shape.polygon.push_back(xy_pair(p));
    const Box pb = shape_bbox(shape);
    for (const PlanItem& item : items) {
      if (item.net == net) continue;
      if (!item.via && layer != part_layer) continue;
      const Box& b = item.box;
      if (b.min_x > pb.max_x + 1e-6 || pb.min_x > b.max_x + 1e-6 || b.min_y > pb.max_y + 1e-6 ||
          pb.min_y > b.max_y + 1e-6)
        continue;
      if (!(shape_distance(item.shape, shape) <= 1e-9)) continue;
      if (listed.insert({net, layer}).second) out.push_back({{"net", net}, {"layer", layer}});
      break;
    }
  }
  return out;
}

}  // namespace fanout_impl

json plan_fanout_for(const json& board, const json& input, const json& args, PairSearch search) {
  namespace fi = fanout_impl;
  const PartMap map = build_part_map(board, input);
  fi::Sizes z;
  if (std::optional<json> f = fi::read_sizes(board, input, args, map, z)) return *f;

  const std::vector<fi::CopperItem> copper = fi::copper_items(board);
  fi::Plan plan;
  if (std::optional<json> f = fi::plan_pads(board, z, copper, plan)) return *f;

  std::vector<fi::BoardPad> pads;
  for (const json& row : array_at(board, "pads")) {
    fi::BoardPad p;
    p.row = &row;
    p.net = net_name(row);
    const std::string layer = str_field(row, "layer");
    p.stub_meets = layer == z.part_layer || layer == "*.Cu" || num_at(row, "drill") > 0;
    p.shape = pad_copper_polygon(row);
    p.box = shape_bbox(p.shape);
    pads.push_back(std::move(p));
  }
  fi::Checked checked = fi::check_conflicts(plan.items, pads, copper, z, search);

  json calls = json::array();
  for (auto& [net, paths] : plan.paths)
    calls.push_back({{"net", net}, {"layer", z.part_layer}, {"width", z.sizes.width}, {"viaSize", z.sizes.via},
                     {"viaDrill", z.sizes.drill}, {"paths", std::move(paths)}});
  json warnings = json::array();
  if (z.shape.bga && z.style == "dogbone" && !z.fits())
    warnings.push_back("a " + shortest_number(z.sizes.via) + " mm dogbone via leaves " + shortest_number(z.sizes.room) +
                       " mm to the balls at " + shortest_number(z.shape.pitch) + " mm pitch, under the " +
                       shortest_number(z.clearance) + " mm clearance: use via-in-pad or a smaller via");
  const json* revision = member(board, "revision");
  const std::size_t call_count = calls.size();
  return {{"success", true},
          {"ref", z.ref},
          {"package", z.package()},
          {"padCount", z.smd.size()},
          {"pitchMm", z.shape.pitch},
          {"side", z.part_layer},
          {"escapeLayer", z.escape_layer},
          {"copperLayers", z.copper},
          {"style", z.shape.bga ? z.style : "stubs"},
          {"requestedStyle", z.requested_style},
          {"dogboneRoomMm", z.sizes.room},
          {"dogboneFits", z.fits()},
          {"via", {{"size", z.sizes.via}, {"drill", z.sizes.drill}}},
          {"widthMm", z.sizes.width},
          {"clearanceMm", z.clearance},
          {"pads", std::move(plan.rows)},
          {"calls", std::move(calls)},
          {"callCount", call_count},
          {"viaCount", plan.vias},
          {"minViaToPadMm", checked.min_via_to_pad ? json(round3(*checked.min_via_to_pad)) : json(nullptr)},
          {"conflicts", std::move(checked.conflicts)},
          {"crossesPours", fi::pours_crossed(board, plan.items, z.part_layer)},
          {"warnings", std::move(warnings)},
          {"revision", revision ? *revision : json(nullptr)},
          {"_hint", fi::kHint}};
}

json plan_fanout_with(const json& input, PairSearch search) {
  const BoardView view = checked_board_view(input, BodyCheck::None);
  if (view.failure) return *view.failure;
  return plan_fanout_for(*view.board, input, args_of(input), search);
}

json plan_fanout(const json& input) { return plan_fanout_with(input, PairSearch::Indexed); }

}  // namespace edachecks
