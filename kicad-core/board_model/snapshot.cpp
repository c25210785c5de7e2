#include "kicad-core/board_model/snapshot.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/connectivity.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/base/beside.h"
#include "kicad-core/base/frame.h"

namespace kcore {

using nlohmann::json;

namespace {

std::set<std::string> snapshot_net_names(const BoardModel& m) {
  std::set<std::string> names;
  for (const auto& p : m.pads) names.insert(p.net);
  for (const auto& t : m.tracks) names.insert(t.net);
  for (const auto& a : m.arcs) names.insert(a.net);
  for (const auto& v : m.vias) names.insert(v.net);
  for (const auto& z : m.zones) names.insert(z.net);
  names.erase(std::string());
  return names;
}

// Tracks and arcs as KiCad counts them: copper graphics are none.
template <class Parts>
std::size_t routed_count(const Parts& parts) {
  return static_cast<std::size_t>(std::count_if(parts.begin(), parts.end(), [](const auto& p) { return !p.graphic; }));
}

json counts_json(const BoardModel& m, std::size_t nets) {
  return {{"tracks", routed_count(m.tracks)}, {"arcs", routed_count(m.arcs)},
          {"vias", m.vias.size()},     {"pads", m.pads.size()},
          {"components", m.footprints.size()}, {"polygons", m.zones.size()},
          {"nets", nets}};
}

}  // namespace

json snapshot_nets(const BoardModel& m) {
  const std::set<std::string> names = snapshot_net_names(m);
  return json(std::vector<std::string>(names.begin(), names.end()));
}

json snapshot_counts(const BoardModel& m) { return counts_json(m, snapshot_net_names(m).size()); }

json snapshot_outline(const BoardModel& m, bool standard) {
  json outline = json::array();
  if (!m.outline.empty())
    for (const OutlineEdge& e : m.outline.front()) outline.push_back(frame_point_json(e.sx, e.sy, standard));
  json edges = m.outline.empty() ? json::array() : outline_edges_json(m.outline.front(), standard);
  return {{"outline", std::move(outline)}, {"outlineEdges", std::move(edges)}};
}

json board_parts_of(const BoardModel& m, const std::string& revision, bool standard) {
  const std::set<std::string> names = snapshot_net_names(m);
  json snap = json::object();
  snap["frame"] = standard ? "standard" : "kicad";
  snap["revision"] = revision;
  snap["nets"] = json(std::vector<std::string>(names.begin(), names.end()));
  snap["copperLayers"] = m.copper_layers;
  snap["pads"] = model_pads_json(m.pads, m.copper_layers.size(), standard);
  snap["components"] = model_components_json(m.footprints, standard);
  return snap;
}

json build_board_snapshot(const BoardModel& m, const std::optional<std::string>& file,
                          const std::string& revision, bool standard) {
  // The connectivity reads the model as the records below do and shares
  // nothing with them, so it runs beside them; the keys come out sorted
  // whatever the order they are set in.
  Beside<Connectivity> analysed([&m](const std::atomic<bool>*) { return analyse_connectivity(m); },
                                "kicad-connectivity");

  json snap = board_parts_of(m, revision, standard);
  snap["units"] = "mm";
  snap["file"] = file ? json(*file) : json(nullptr);
  snap["boardId"] = snap["file"];
  snap["counts"] = counts_json(m, snap["nets"].size());

  snap["tracks"] = model_tracks_json(m.tracks, standard, true);
  snap["arcs"] = model_arcs_json(m.arcs, standard, true);
  snap["vias"] = model_vias_json(m.vias, standard);
  snap["polygons"] = model_polygons_json(m.zones, standard, true);

  const Connectivity& conn = analysed.get();
  snap["unconnected"] = conn.unconnected;
  json split = json::array();
  for (const SplitNet& s : conn.split_nets) {
    json pieces = json::array();
    for (const SplitNetPiece& p : s.pieces) {
      json labels = json::array();
      for (std::size_t i = 0; i < p.pad_labels.size() && i < 6; ++i) labels.push_back(p.pad_labels[i]);
      pieces.push_back({{"pads", std::move(labels)}, {"padCount", p.pad_labels.size()}});
    }
    split.push_back({{"net", s.net}, {"groups", s.pieces.size()}, {"pieces", std::move(pieces)}});
  }
  snap["splitNets"] = std::move(split);

  json outline = snapshot_outline(m, standard);
  snap["outline"] = std::move(outline["outline"]);
  snap["outlineEdges"] = std::move(outline["outlineEdges"]);
  if (m.outline.size() >= 2) {
    json cutouts = json::array();
    for (std::size_t i = 1; i < m.outline.size(); ++i) cutouts.push_back(outline_edges_json(m.outline[i], standard));
    snap["cutouts"] = std::move(cutouts);
  }
  if (!m.keepouts.empty()) {
    json keepouts = json::array();
    for (const BoardKeepout& k : m.keepouts) {
      json pts = json::array();
      for (const Pt& p : k.points) pts.push_back(frame_point_json(p.x, p.y, standard));
      json rules = json::object();
      for (const auto& [rule, value] : k.rules) rules[rule] = value;
      keepouts.push_back(with_ref({{"layers", k.layers}, {"points", std::move(pts)}, {"rules", std::move(rules)}},
                                  k.ref));
    }
    snap["keepouts"] = std::move(keepouts);
  }
  if (!conn.isolated.empty()) {
    json iso = json::array();
    for (const IsolatedCopper& c : conn.isolated)
      iso.push_back({{"net", c.net}, {"layer", c.layer}, {"at", point_json(c.at.x, c.at.y, standard)},
                     {"areaMm2", round6(c.area)}});
    snap["isolatedCopper"] = std::move(iso);
  }
  json unfilled = json::array();
  for (const BoardZone& z : m.zones)
    if (!z.graphic && z.fills.empty())
      unfilled.push_back({{"net", z.net}, {"layer", z.layer}, {"name", z.name ? json(*z.name) : json(nullptr)}});
  if (!unfilled.empty()) snap["unfilledZones"] = std::move(unfilled);
  if (m.open_edges != 0) snap["outlineOpenEdges"] = m.open_edges;
  return snap;
}

}  // namespace kcore
