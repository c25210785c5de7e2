#include "kicad-core/routing/board_pads.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-platform/utf8.h"

namespace kcore {
namespace board_pads_file {

bool has_layer(const std::vector<std::string>& layers, std::string_view name) {
  return std::find(layers.begin(), layers.end(), name) != layers.end();
}

// A pad that names no net: null, the code 0 or the empty name.
bool netless(const nlohmann::json& ref) {
  return ref.is_null() || (ref.is_number_integer() && ref.get<std::int64_t>() == 0) ||
         (ref.is_string() && ref.get_ref<const std::string&>().empty());
}

}  // namespace board_pads_file

double typical_track_width(const Pcb& pcb, const nlohmann::json* net) {
  if (net)
    if (std::optional<double> w = most_common_value(segment_widths_on_net(pcb, *net))) return *w;
  std::vector<double> all;
  for (const PcbSegment& s : pcb.segments)
    if (s.width && *s.width != 0) all.push_back(*s.width);
  return most_common_value(std::move(all)).value_or(0.2);
}

std::vector<std::string> back_footprints_with_front_pads(const Pcb& pcb) {
  using board_pads_file::has_layer;
  std::vector<std::string> out;
  for (const PcbFootprint& fp : pcb.footprints) {
    if (!fp.layer || *fp.layer != "B.Cu") continue;
    for (const PcbPad& pad : fp.pads) {
      if (pad.pad_type == "smd" && has_layer(pad.layers, "F.Cu") && !has_layer(pad.layers, "B.Cu") &&
          !has_layer(pad.layers, "*.Cu")) {
        out.push_back(fp.reference);
        break;
      }
    }
  }
  return out;
}

BoardPadListing list_board_pads(const Pcb& pcb, const BoardPadFilter& filter) {
  BoardPadListing out;
  const std::vector<PlacedPad> all = collect_board_pads(pcb);

  // Counts are over the whole board, whatever the filters keep.
  std::map<std::string, std::size_t> counts;
  for (const PlacedPad& p : all) {
    if (board_pads_file::netless(p.net())) continue;
    ++counts[p.net_name.empty() ? "net" + std::to_string(p.net_code.value_or(0)) : p.net_name];
  }

  const nlohmann::json wanted = filter.net ? filter.net->net() : nlohmann::json();
  const std::string wanted_ref = filter.reference ? kplat::unicode_lower(*filter.reference) : std::string();
  for (const PlacedPad& p : all) {
    if (filter.net && p.net() != wanted) continue;
    if (filter.reference && kplat::unicode_lower(p.reference) != wanted_ref) continue;
    out.pads.push_back(p);
  }

  std::set<nlohmann::json> tracked;
  for (const PcbSegment& s : pcb.segments) tracked.insert(net_ref_json(pcb.nets_by_name, s.net));
  for (const PcbNet& n : pcb.nets) {
    if (n.name.empty()) continue;
    NetPadCount entry{n.code, n.name, 0, false};
    if (auto it = counts.find(n.name); it != counts.end()) entry.pads = it->second;
    const nlohmann::json ref = net_ref_json(pcb.nets_by_name, NetRef{n.code, n.name});
    entry.hasCopper = tracked.contains(ref);
    if (entry.pads >= 2 && !entry.hasCopper) out.netsWithoutTracks.push_back(n.name);
    out.nets.push_back(std::move(entry));
  }
  std::sort(out.netsWithoutTracks.begin(), out.netsWithoutTracks.end());
  if (out.netsWithoutTracks.size() > kMaxNetsWithoutTracks) out.netsWithoutTracks.resize(kMaxNetsWithoutTracks);

  out.copperLayers = copper_layer_names(pcb.layers);
  out.netsByName = pcb.nets_by_name;
  out.defaultWidth = typical_track_width(pcb, nullptr);
  out.existingTracks = pcb.segments.size();
  out.existingVias = pcb.vias.size();
  out.boardDimensions = pcb.outline;
  out.backFootprintsWithFrontPads = back_footprints_with_front_pads(pcb);
  return out;
}

nlohmann::json bounds_json(const std::optional<OutlineBox>& box) {
  if (!box) return nullptr;
  return {{"min_x", box->min_x}, {"min_y", box->min_y}, {"max_x", box->max_x},
          {"max_y", box->max_y}, {"width", box->width}, {"height", box->height}};
}

}  // namespace kcore
