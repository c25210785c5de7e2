#include "kicad-core/board_model/queries.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/base/frame.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {
namespace {

using nlohmann::json;

const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  const auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

const json& array_member(const json& obj, const char* key) {
  static const json kEmpty = json::array();
  const json& v = member(obj, key);
  return v.is_array() ? v : kEmpty;
}

std::string text_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double num_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

struct DesignatorKey {
  std::string_view prefix;
  std::string_view digits;  // leading zeros dropped
  std::string_view rest;
};

DesignatorKey designator_key(std::string_view s) {
  const std::size_t d = std::min(s.find_first_of("0123456789"), s.size());
  std::size_t e = d;
  while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
  std::string_view digits = s.substr(d, e - d);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return {s.substr(0, d), digits, s.substr(e)};
}

// Same byte order as comparing the numbers, for any length of digits.
int compare_digits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

json airline_entry(const std::string& net, const std::vector<geo::Pt>& pts) {
  double x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
  for (const auto& p : pts) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return {{"net", net},
          {"pads", pts.size()},
          {"minXMil", mm_to_mil(x0)},
          {"minYMil", mm_to_mil(y0)},
          {"maxXMil", mm_to_mil(x1)},
          {"maxYMil", mm_to_mil(y1)},
          {"airlineMm", round6(geo::mst_length(pts))}};
}

std::string pad_label(const json& pad) { return text_of(pad, "ref") + "." + text_of(pad, "name"); }

Result<json> list_nets(const json& snap, const json& pads) {
  std::map<std::string, std::uint64_t> counts;
  for (const json& n : array_member(snap, "nets"))
    if (n.is_string()) counts.emplace(n.get<std::string>(), 0);
  for (const json& p : pads) {
    const auto it = counts.find(text_of(p, "net"));
    if (it != counts.end()) ++it->second;
  }
  json nets = json::array();
  for (const auto& [name, count] : counts) nets.push_back({{"name", name}, {"pads", count}});
  return json{{"count", counts.size()}, {"nets", std::move(nets)}};
}

Result<json> net_connections(const json& pads, const BoardQueryArgs& args) {
  const std::optional<std::string>& want = args.net;
  const std::uint64_t limit = args.limit.value_or(4000);
  json entries = json::array();
  std::uint64_t count = 0;
  std::map<std::string, std::vector<geo::Pt>> by_net;
  for (const json& p : pads) {
    const std::string net = text_of(p, "net");
    if (net.empty() || (want && !iequals(net, *want))) continue;
    ++count;
    if (entries.size() < limit)
      entries.push_back({{"net", net}, {"pad", pad_label(p)}, {"xMil", mm_to_mil(member(p, "x"))},
                         {"yMil", mm_to_mil(member(p, "y"))}});
    by_net[net].push_back({num_of(p, "x"), num_of(p, "y")});
  }
  if (want && count == 0) return core_error("unknown_net", "no pad is on net " + *want);
  json nets = json::array();
  for (const auto& [net, pts] : by_net) nets.push_back(airline_entry(net, pts));
  return json{{"data", {{"count", count}, {"pads", std::move(entries)}, {"nets", std::move(nets)}}},
              {"truncated", count > limit}};
}

Result<json> list_designators(const json& comps) {
  std::vector<std::string> refs;
  for (const json& c : comps) {
    const json& r = member(c, "ref");
    if (r.is_string() && !r.get<std::string>().empty()) refs.push_back(r.get<std::string>());
  }
  std::stable_sort(refs.begin(), refs.end(), [](const std::string& a, const std::string& b) { return designator_less(a, b); });
  return json{{"count", refs.size()}, {"designators", refs}};
}

std::vector<std::string> usage_names_in_board_order(const std::vector<std::string>& layers,
                                                    const std::vector<std::pair<std::string, std::uint64_t>>& usage) {
  std::vector<std::string> out;
  for (const std::string& l : layers)
    for (const auto& [name, count] : usage)
      if (name == l && count > 0) {
        out.push_back(l);
        break;
      }
  return out;
}

json outline_summary(const json& snap) {
  const json& outline = array_member(snap, "outline");
  if (outline.size() < 3) return nullptr;
  std::vector<geo::Pt> pts;
  for (const json& p : outline)
    if (p.is_array() && p.size() >= 2) pts.push_back({p[0].is_number() ? p[0].get<double>() : 0.0, p[1].is_number() ? p[1].get<double>() : 0.0});
  std::vector<OutlineEdge> edges;
  auto point = [](const json& v) -> geo::Pt {
    if (!v.is_array() || v.size() < 2) return {};
    return {v[0].is_number() ? v[0].get<double>() : 0.0, v[1].is_number() ? v[1].get<double>() : 0.0};
  };
  for (const json& e : array_member(snap, "outlineEdges")) {
    OutlineEdge edge;
    const geo::Pt s = point(member(e, "start")), en = point(member(e, "end"));
    edge.sx = s.x, edge.sy = s.y, edge.ex = en.x, edge.ey = en.y;
    if (text_of(e, "kind") == "arc") {
      edge.kind = OutlineEdge::Kind::Arc;
      const geo::Pt c = point(member(e, "center"));
      edge.cx = c.x, edge.cy = c.y;
      edge.radius = num_of(e, "radius");
      edge.angle1 = num_of(e, "angle1");
      edge.angle2 = num_of(e, "angle2");
      const auto arc = arc_points(edge.cx, edge.cy, edge.radius, edge.angle1, edge.angle2);
      pts.insert(pts.end(), arc.begin(), arc.end());
    }
    edges.push_back(edge);
  }
  const geo::Box b = *geo::points_bbox(pts);
  return {{"x0", round6(b.min_x)},
          {"y0", round6(b.min_y)},
          {"x1", round6(b.max_x)},
          {"y1", round6(b.max_y)},
          {"widthMm", round6(b.max_x - b.min_x)},
          {"heightMm", round6(b.max_y - b.min_y)},
          {"areaMm2", round6(ring_area(edges))}};
}

}  // namespace

bool designator_less(std::string_view a, std::string_view b) {
  const DesignatorKey ka = designator_key(a), kb = designator_key(b);
  if (const int c = ka.prefix.compare(kb.prefix)) return c < 0;
  if (const int c = compare_digits(ka.digits, kb.digits)) return c < 0;
  return ka.rest < kb.rest;
}

namespace {

// Copper items per copper layer, as layer_usage_counts counts them.
class LayerTally {
 public:
  explicit LayerTally(const std::vector<std::string>& copper) : copper_(copper) {
    for (const std::string& l : copper) counts_.emplace(l, 0);
  }
  void item(const std::string& layer) {
    const auto it = counts_.find(layer);
    if (it != counts_.end()) ++it->second;
  }
  // `listed`: the pad's own layers where its record lists them.
  void pad(const std::string& layer, const std::vector<std::string>* listed) {
    if (layer != "*.Cu") return item(layer);
    for (const std::string& l : listed ? *listed : copper_) item(l);
  }
  void via(const std::string& from, const std::string& to) {
    const auto a = std::find(copper_.begin(), copper_.end(), from);
    const auto b = std::find(copper_.begin(), copper_.end(), to);
    if (a == copper_.end() || b == copper_.end()) return;
    for (auto it = std::min(a, b); it <= std::max(a, b); ++it) item(*it);
  }
  std::vector<std::pair<std::string, std::uint64_t>> densest_first() const {
    std::vector<std::pair<std::string, std::uint64_t>> out(counts_.begin(), counts_.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    return out;
  }

 private:
  const std::vector<std::string>& copper_;
  std::map<std::string, std::uint64_t> counts_;
};

// What the summary is made of, from the snapshot or from the model.
struct SummaryInputs {
  std::vector<std::string> layers;
  std::vector<std::pair<std::string, std::uint64_t>> usage;
  std::size_t components = 0, top = 0, pads = 0;
  json board, counts, unconnected, revision, outline;
};

json layers_in_use_answer(const std::vector<std::pair<std::string, std::uint64_t>>& usage) {
  json used = json::array();
  std::vector<std::string> empty;
  for (const auto& [name, count] : usage) {
    if (count > 0) {
      used.push_back({{"name", name}, {"primitives", count}});
    } else {
      empty.push_back(name);
    }
  }
  std::sort(empty.begin(), empty.end());
  return json{{"copperLayersInUse", std::move(used)}, {"copperLayersEmpty", empty}};
}

// layer_usage_counts on the model's snapshot, from the model.
std::vector<std::pair<std::string, std::uint64_t>> model_layer_usage(const BoardModel& m) {
  LayerTally tally(m.copper_layers);
  for (const BoardTrack& t : m.tracks) tally.item(t.layer);
  for (const BoardArc& a : m.arcs) tally.item(a.layer);
  for (const BoardZone& z : m.zones) tally.item(z.layer);
  // A "*.Cu" pad's record lists its layers only when it is not on all of them.
  for (const BoardPad& p : m.pads)
    tally.pad(p.layer, p.layer == "*.Cu" && p.layers.size() != m.copper_layers.size() ? &p.layers : nullptr);
  for (const BoardVia& v : m.vias) tally.via(v.layer_from, v.layer_to);
  return tally.densest_first();
}

json summary_answer(const SummaryInputs& in) {
  const std::vector<std::string> in_use = usage_names_in_board_order(in.layers, in.usage);
  json summary = {{"board", in.board},
                  {"components", in.components},
                  {"componentsTop", in.top},
                  {"componentsBottom", in.components - in.top},
                  {"nets", member(in.counts, "nets")},
                  {"pads", in.pads},
                  {"copperLayers", in.layers.size()},
                  {"copperLayersInUseNames", in_use},
                  {"copperLayersInUse", in_use.size()},
                  {"unconnected", in.unconnected},
                  {"counts", in.counts},
                  {"revision", in.revision},
                  {"outline", in.outline}};
  return json{{"summary", std::move(summary)}};
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> layer_usage_counts(
    const std::vector<std::string>& copper_layers, const json& snap) {
  LayerTally tally(copper_layers);
  for (const char* part : {"tracks", "arcs", "polygons"})
    for (const json& item : array_member(snap, part)) tally.item(text_of(item, "layer"));
  std::vector<std::string> listed;
  for (const json& p : array_member(snap, "pads")) {
    const json& layers = member(p, "layers");
    listed.clear();
    if (layers.is_array())
      for (const json& l : layers)
        if (l.is_string()) listed.push_back(l.get<std::string>());
    tally.pad(text_of(p, "layer"), layers.is_array() ? &listed : nullptr);
  }
  for (const json& v : array_member(snap, "vias")) {
    const json& layers = array_member(v, "layers");
    if (layers.size() < 2 || !layers[0].is_string() || !layers[1].is_string()) continue;
    tally.via(layers[0].get<std::string>(), layers[1].get<std::string>());
  }
  return tally.densest_first();
}

json layers_in_use_of_model(const BoardModel& m) { return layers_in_use_answer(model_layer_usage(m)); }

json board_summary_of_model(const BoardModel& m, const std::optional<std::string>& file, const std::string& revision,
                            bool standard, std::uint64_t unconnected) {
  SummaryInputs in;
  in.layers = m.copper_layers;
  in.usage = model_layer_usage(m);
  in.components = m.footprints.size();
  for (const BoardFootprint& f : m.footprints) in.top += !f.bottom;
  in.pads = m.pads.size();
  in.board = file ? json(*file) : json(nullptr);
  in.counts = snapshot_counts(m);
  in.unconnected = unconnected;
  in.revision = revision;
  in.outline = outline_summary(snapshot_outline(m, standard));
  return summary_answer(in);
}

namespace {

// The record of one part from its pads (those whose ref equals the part's), in board order.
template <class Pads>
json component_record_of(const Pads& own_pads, const json& comp) {
  const json& ref = member(comp, "ref");
  std::optional<geo::Box> box;
  std::size_t count = 0;
  std::set<std::string> nets;
  constexpr double kDeg = 3.14159265358979323846 / 180.0;
  for (const json* pad : own_pads) {
    const json& p = *pad;
    ++count;
    const double a = num_of(p, "sizeX") / 2, b = num_of(p, "sizeY") / 2, r = num_of(p, "rotation") * kDeg;
    const double hx = b * std::fabs(std::sin(r)) + a * std::fabs(std::cos(r));
    const double hy = b * std::fabs(std::cos(r)) + a * std::fabs(std::sin(r));
    const double x = num_of(p, "x"), y = num_of(p, "y");
    if (!box) {
      box = geo::Box{x - hx, y - hy, x + hx, y + hy};
    } else {
      box->min_x = std::min(box->min_x, x - hx), box->max_x = std::max(box->max_x, x + hx);
      box->min_y = std::min(box->min_y, y - hy), box->max_y = std::max(box->max_y, y + hy);
    }
    const std::string net = text_of(p, "net");
    if (!net.empty()) nets.insert(net);
  }
  json rec = json::object();
  rec["designator"] = ref.is_string() ? ref : json("");
  for (const char* k : {"pattern", "footprint"}) rec[k] = member(comp, k);
  rec["comment"] = member(comp, "value");
  rec["side"] = member(comp, "side");
  rec["bottom"] = text_of(comp, "side") == "bottom";
  for (const char* k : {"x", "y", "rotation"}) rec[k] = member(comp, k);
  if (box) {
    rec["padsBox"] = {round6(box->min_x), round6(box->min_y), round6(box->max_x), round6(box->max_y)};
    rec["w"] = round6(box->max_x - box->min_x);
    rec["h"] = round6(box->max_y - box->min_y);
  } else {
    rec["padsBox"] = nullptr;
    rec["w"] = 0;
    rec["h"] = 0;
  }
  rec["pads"] = count;
  rec["nets"] = std::vector<std::string>(nets.begin(), nets.end());
  rec["attributes"] = member(comp, "attributes");
  rec["has3d"] = member(comp, "has3d");
  return rec;
}

// Each text ref's pads in board order, so that the parts are not each a
// pass over every pad.
class PadsByRef {
 public:
  explicit PadsByRef(const json& pads) : pads_(pads) {
    for (const json& p : pads) {
      const json& ref = member(p, "ref");
      if (ref.is_string()) by_ref_[ref.get_ref<const std::string&>()].push_back(&p);
    }
  }
  json record(const json& comp) const {
    const json& ref = member(comp, "ref");
    if (!ref.is_string()) return component_data_record(pads_, comp);
    const auto it = by_ref_.find(ref.get_ref<const std::string&>());
    static const std::vector<const json*> kNone;
    return component_record_of(it == by_ref_.end() ? kNone : it->second, comp);
  }

 private:
  const json& pads_;
  std::unordered_map<std::string_view, std::vector<const json*>> by_ref_;
};

}  // namespace

json component_data_record(const json& pads, const json& comp) {
  const json& ref = member(comp, "ref");
  std::vector<const json*> own;
  for (const json& p : pads)
    if (member(p, "ref") == ref) own.push_back(&p);
  return component_record_of(own, comp);
}

json component_pin_records(const json& pads, std::string_view designator) {
  std::vector<json> pins;
  for (const json& p : pads) {
    if (!iequals(text_of(p, "ref"), designator)) continue;
    pins.push_back({{"name", member(p, "name")}, {"net", member(p, "net")}, {"x", member(p, "x")},
                    {"y", member(p, "y")}, {"layer", member(p, "layer")}, {"w", member(p, "sizeX")},
                    {"h", member(p, "sizeY")}, {"rotation", member(p, "rotation")},
                    {"hole", member(p, "drill")}, {"shape", member(p, "shape")}});
  }
  std::stable_sort(pins.begin(), pins.end(), [](const json& a, const json& b) {
    return designator_less(text_of(a, "name"), text_of(b, "name"));
  });
  return json(std::move(pins));
}

Result<json> standard_board_query(const json& snap, std::string_view query, const BoardQueryArgs& args) {
  const json& pads = array_member(snap, "pads");
  const json& comps = array_member(snap, "components");
  std::vector<std::string> layers;
  for (const json& l : array_member(snap, "copperLayers"))
    if (l.is_string()) layers.push_back(l.get<std::string>());

  if (query == "list_nets") return list_nets(snap, pads);
  if (query == "net_connections") return net_connections(pads, args);
  if (query == "list_designators") return list_designators(comps);
  if (query == "copper_layers") {
    json out = json::array();
    for (std::size_t i = 0; i < layers.size(); ++i) out.push_back({{"name", layers[i]}, {"index", i}});
    return json{{"count", layers.size()}, {"layers", std::move(out)}};
  }
  if (query == "layers_in_use") return layers_in_use_answer(layer_usage_counts(layers, snap));
  if (query == "board_summary") {
    SummaryInputs in;
    in.layers = std::move(layers);
    in.usage = layer_usage_counts(in.layers, snap);
    in.components = comps.size();
    for (const json& c : comps) in.top += text_of(c, "side") == "top";
    in.pads = pads.size();
    const json& file = member(snap, "file");
    in.board = file.is_string() ? file : json(nullptr);
    in.counts = member(snap, "counts");
    in.unconnected = member(snap, "unconnected");
    in.revision = member(snap, "revision");
    in.outline = outline_summary(snap);
    return summary_answer(in);
  }
  if (query == "component_data") {
    const std::optional<std::string>& des = args.designator;
    if (!des) {
      const std::uint64_t limit = args.limit.value_or(500);
      const PadsByRef by_ref(pads);
      json records = json::array();
      for (const json& c : comps) {
        if (records.size() >= limit) break;
        records.push_back(by_ref.record(c));
      }
      return json{{"count", comps.size()}, {"truncated", comps.size() > limit}, {"components", std::move(records)}};
    }
    for (const json& c : comps)
      if (iequals(text_of(c, "ref"), *des)) return json{{"component", component_data_record(pads, c)}};
    return core_error("designator_not_found", "no part " + *des + " on the board");
  }
  if (query == "component_pins") {
    const std::optional<std::string>& des = args.designator;
    if (!des) return core_error("bad_args", "designator is required (e.g. U1)");
    const bool known = std::any_of(comps.begin(), comps.end(), [&](const json& c) { return iequals(text_of(c, "ref"), *des); });
    if (!known) return core_error("designator_not_found", "no part " + *des + " on the board");
    json pins = component_pin_records(pads, *des);
    return json{{"designator", *des}, {"count", pins.size()}, {"pins", std::move(pins)}};
  }
  return core_error("bad_args", "no view named " + std::string(query));
}

}  // namespace kcore
