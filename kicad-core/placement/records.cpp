#include "kicad-core/placement/records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kcore {

using json = nlohmann::json;

namespace records_file {

constexpr const char* kRatsnestMethod = "minimum spanning tree over pad centres per net";

json refs_json(const std::vector<std::string>& refs) { return json(refs); }

std::vector<std::string> outside_refs(const PlacementView& view) {
  std::vector<std::string> out;
  for (const PlacementFootprint& f : view.footprints)
    if (f.insideOutline == false) out.push_back(f.ref);
  return out;
}

std::vector<std::string> parked_of(const PlacementView& view) {
  return view.outline ? parked_refs(view.footprints, *view.outline) : std::vector<std::string>{};
}

json ratsnest_json(double total) { return {{"totalMm", total}, {"method", kRatsnestMethod}}; }

json footprint_json(const PlacementFootprint& f, bool with_pads) {
  json o = {{"ref", f.ref},
            {"value", f.value},
            {"footprint", f.footprint},
            {"uuid", f.uuid ? json(*f.uuid) : json(nullptr)},
            {"side", f.side},
            {"x", f.x},
            {"y", f.y},
            {"rotation", f.rotation},
            {"courtyard", bbox_json(f.courtyard)},
            {"courtyardSource", f.courtyardSource},
            {"padCount", f.padCount},
            {"locked", f.locked},
            {"insideOutline", f.insideOutline ? json(*f.insideOutline) : json(nullptr)}};
  if (with_pads) {
    json pads = json::array();
    for (const PlacementPad& p : f.pads) pads.push_back({{"pad", p.pad}, {"net", p.net}});
    o["pads"] = std::move(pads);
  }
  return o;
}

json copy_or(const json& summary, const char* key, json fallback) {
  auto it = summary.find(key);
  return it == summary.end() || it->is_null() ? fallback : *it;
}

}  // namespace records_file

const std::vector<std::string>& placement_violation_types() {
  static const std::vector<std::string> types = {
      "courtyards_overlap", "malformed_courtyard", "missing_courtyard", "copper_edge_clearance", "silk_edge_clearance",
      "silk_over_copper",   "silk_overlap",        "hole_clearance",    "holes_co_located",      "drilled_holes_too_close",
      "items_not_allowed",  "clearance",           "shorting_items",    "footprint_type_mismatch"};
  return types;
}

std::vector<std::string> parked_refs(const std::vector<PlacementFootprint>& records, const PlaceBox& outline) {
  std::vector<std::string> out;
  for (const PlacementFootprint& f : records)
    if (f.insideOutline == false && f.courtyard.minX >= outline.maxX - 1e-6) out.push_back(f.ref);
  return out;
}

json placement_state_record(const Pcb& pcb, bool detail) {
  const PlacementView view = placement_view(pcb);
  const bool omit = view.footprints.size() > kPadNetFootprintLimit && !detail;
  const Ratsnest rats = ratsnest_mst(pcb);
  const std::size_t overlaps = find_courtyard_overlaps(view.footprints).size();
  json footprints = json::array();
  for (const PlacementFootprint& f : view.footprints) footprints.push_back(records_file::footprint_json(f, !omit));
  json nets = json::array();
  for (const NetCluster& c : rats.nets)
    nets.push_back({{"name", c.name}, {"padCount", c.padCount}, {"refs", c.refs}, {"mstLengthMm", c.mstLengthMm}});
  json layers = json::array();
  for (const PcbLayer& l : pcb.layers) layers.push_back(l.name);
  return {{"outline", bbox_json(view.outline)},
          {"layers", std::move(layers)},
          {"copperLayers", copper_layer_names(pcb.layers)},
          {"footprintCount", view.footprints.size()},
          {"footprints", std::move(footprints)},
          {"padNetsOmitted", omit},
          {"netCount", rats.nets.size()},
          {"nets", std::move(nets)},
          {"ratsnest", records_file::ratsnest_json(rats.totalMm)},
          {"courtyardOverlapCount", overlaps},
          {"outsideOutline", records_file::outside_refs(view)},
          {"parked", records_file::parked_of(view)}};
}

json placement_validation_record(const Pcb& pcb) {
  const PlacementView view = placement_view(pcb);
  const std::vector<OverlapPair> overlaps = find_courtyard_overlaps(view.footprints);
  const std::vector<std::string> outside = records_file::outside_refs(view);
  std::vector<std::string> without;
  for (const PlacementFootprint& f : view.footprints)
    if (f.courtyardSource != "courtyard") without.push_back(f.ref);
  return {{"outline", bbox_json(view.outline)},
          {"footprintCount", view.footprints.size()},
          {"courtyardOverlaps", overlap_pairs_json(overlaps)},
          {"courtyardOverlapCount", overlaps.size()},
          {"outsideOutline", outside},
          {"parked", records_file::parked_of(view)},
          {"withoutCourtyard", without},
          {"ratsnest", records_file::ratsnest_json(ratsnest_mst(pcb).totalMm)},
          {"placed", overlaps.empty() && outside.empty()}};
}

json placement_drc_summary(const json& summary) {
  const std::vector<std::string>& types = placement_violation_types();
  json placement = json::array();
  std::size_t total = 0, errors = 0;
  if (summary.is_object())
    if (auto it = summary.find("violations"); it != summary.end() && it->is_array()) {
      total = it->size();
      for (const json& v : *it) {
        const json* type = v.is_object() && v.contains("type") ? &v["type"] : nullptr;
        if (!type || !type->is_string() || std::find(types.begin(), types.end(), type->get<std::string>()) == types.end())
          continue;
        if (v.contains("severity") && v["severity"] == "error") ++errors;
        placement.push_back(v);
      }
    }
  const json s = summary.is_object() ? summary : json::object();
  json out = {{"available", true},
              {"source", records_file::copy_or(s, "source", nullptr)},
              {"errors", records_file::copy_or(s, "errors", 0)},
              {"warnings", records_file::copy_or(s, "warnings", 0)},
              {"unconnected", records_file::copy_or(s, "unconnected", 0)},
              {"placementViolationCount", placement.size()},
              {"otherViolationCount", total - placement.size()},
              {"placementViolations", placement},
              {"placementErrors", errors},
              {"placementTypes", types},
              {"placementClean", errors == 0},
              {"projectRulesCopied", records_file::copy_or(s, "projectRulesCopied", json::array())},
              {"zonesRefilled", records_file::copy_or(s, "zonesRefilled", false)}};
  for (const char* key : {"unconnectedReportMayBeTruncated", "unconnectedCountIsLowerBound",
                          "violationReportMayBeTruncated", "possiblyTruncatedViolationTypes"})
    if (s.contains(key)) out[key] = s[key];
  return out;
}

}  // namespace kcore
