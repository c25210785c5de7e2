#include "kicad-core/routing/file_copper.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/routing/board_pads.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {
namespace file_copper_file {

// A pad's net as an end gives it: none when the pad names no net.
std::optional<NetChoice> endpoint_net(const PlacedPad* pad) {
  if (!pad) return std::nullopt;
  const nlohmann::json ref = pad->net();
  if (ref.is_null() || (ref.is_number_integer() && ref.get<std::int64_t>() == 0) ||
      (ref.is_string() && ref.get_ref<const std::string&>().empty()))
    return std::nullopt;
  return NetChoice{pad->net_code, pad->net_name, pad->by_name};
}

CoreError not_copper(const std::string& message, const std::vector<std::string>& copper) {
  return with_detail(core_error("unknown_layer", message), "copperLayers", copper);
}

bool is_copper(const std::vector<std::string>& copper, const std::string& layer) {
  return std::find(copper.begin(), copper.end(), layer) != copper.end();
}

// The ends of a track that sit on a pad whose copper is elsewhere.
std::optional<std::string> dangling_end(const PlacedPad* pad, const std::string& layer) {
  if (!pad) return std::nullopt;
  bool on = pad_has_copper_on(*pad, layer), copper = false;
  for (const std::string& l : pad->layers) {
    if (l.ends_with(".Cu")) copper = true;
    if (l.find('*') != std::string::npos && layer.starts_with(std::string_view(l).substr(0, l.size() - 1))) on = true;
  }
  if (on || !copper) return std::nullopt;
  std::string layers;
  for (const std::string& l : pad->layers) layers += (layers.empty() ? "" : ", ") + l;
  return "pad " + pad->name + " is not on " + layer + " (it is on " + layers +
         "): this end of the track is dangling, not connected";
}

// The shortest decimal that reads back as the number.
std::string shortest(double v) { return nlohmann::json(v).dump(); }

}  // namespace file_copper_file

Result<FileTrack> plan_file_track(const Pcb& pcb, const std::vector<PlacedPad>& pads,
                                  const FileTrackRequest& request) {
  using namespace file_copper_file;
  Result<ResolvedPoint> start = resolve_route_point(request.start, pads);
  if (!start) return start.error();
  Result<ResolvedPoint> end = resolve_route_point(request.end, pads);
  if (!end) return end.error();

  FileTrack out;
  if (request.net) {
    Result<NetChoice> asked = resolve_net_name(pcb, *request.net);
    if (!asked) return asked.error();
    out.net = *asked;
  } else if (std::optional<NetChoice> n = endpoint_net(start->pad)) {
    out.net = *n;
  } else if (std::optional<NetChoice> m = endpoint_net(end->pad)) {
    out.net = *m;
  } else {
    return core_error("missing_net", "no net given and neither endpoint is a pad on a net");
  }
  for (const PlacedPad* pad : {start->pad, end->pad})
    if (endpoint_net(pad) && pad->net() != out.net.net())
      return core_error("net_mismatch", "pad " + pad->name + " is on net '" + pad->net_name +
                                            "', not the net you asked to route ('" + out.net.name + "')");
  // New ends are board lengths like every coordinate a write takes.
  double ends[4] = {start->x, start->y, end->x, end->y};
  for (int i = 0; i < 4; ++i) {
    Result<double> v = mm_number(nlohmann::json(ends[i]), i < 2 ? "start" : "end", false);
    if (!v) return v.error();
    ends[i] = *v;
  }
  out.length = std::hypot(ends[2] - ends[0], ends[3] - ends[1]);
  if (out.length < 1e-6) return core_error("zero_length", "start and end are the same point");

  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  std::string layer = "F.Cu";
  if (request.layer) layer = *request.layer;
  else if (start->pad && !start->pad->footprint_layer.empty()) layer = start->pad->footprint_layer;
  if (!is_copper(copper, layer)) return not_copper("'" + layer + "' is not a copper layer on this board", copper);

  double width = 0;
  if (request.width) {
    Result<double> w = mm_number(nlohmann::json(*request.width), "width", false);
    if (!w) return w.error();
    width = *w;  // zero or less is refused by the write itself
  } else {
    const nlohmann::json net_ref = out.net.net();
    width = typical_track_width(pcb, &net_ref);
  }
  out.segment = {layer, ends[0], ends[1], ends[2], ends[3], width};
  out.text = segment_sexpr(ends[0], ends[1], ends[2], ends[3], width, layer, out.net);
  for (const PlacedPad* pad : {start->pad, end->pad})
    if (std::optional<std::string> warning = dangling_end(pad, layer)) out.warnings.push_back(std::move(*warning));
  return out;
}

Result<FileVia> plan_file_via(const Pcb& pcb, const std::vector<PlacedPad>& pads, const FileViaRequest& request) {
  using namespace file_copper_file;
  Result<ResolvedPoint> at = resolve_route_point(request.at, pads);
  if (!at) return at.error();
  FileVia out;
  if (request.net) {
    Result<NetChoice> asked = resolve_net_name(pcb, *request.net);
    if (!asked) return asked.error();
    out.net = *asked;  // a given net is not compared with the pad's
  } else if (std::optional<NetChoice> n = endpoint_net(at->pad)) {
    out.net = *n;
  } else {
    return core_error("missing_net", "no net given and `at` is not a pad on a net");
  }
  Result<double> x = mm_number(nlohmann::json(at->x), "at", false);
  if (!x) return x.error();
  Result<double> y = mm_number(nlohmann::json(at->y), "at", false);
  if (!y) return y.error();

  const std::vector<std::string> copper = copper_layer_names(pcb.layers);
  std::vector<std::string> layers;
  if (request.layers) layers = *request.layers;
  else if (copper.empty()) layers = {"F.Cu", "B.Cu"};
  else layers = {copper.front(), copper.back()};
  if (layers.size() < 2 || !is_copper(copper, layers[0]) || !is_copper(copper, layers[1]))
    return not_copper("via layers " + nlohmann::json(layers).dump() + " are not both copper on this board", copper);

  Result<double> size = mm_number(nlohmann::json(request.size.value_or(0.6)), "size", false);
  if (!size) return size.error();
  Result<double> drill = mm_number(nlohmann::json(request.drill.value_or(0.3)), "drill", false);
  if (!drill) return drill.error();
  if (*drill >= *size)
    return core_error("bad_via_geometry",
                      "drill " + shortest(*drill) + " is not smaller than pad size " + shortest(*size));
  out.via.x = *x;
  out.via.y = *y;
  out.via.layers = {layers[0], layers[1]};
  out.via.size = *size;
  out.via.drill = *drill;
  out.text = via_sexpr(*x, *y, *size, *drill, {layers[0], layers[1]}, out.net);
  return out;
}

std::optional<std::string> first_pad_net(const std::vector<RoutePoint>& points, const std::vector<PlacedPad>& pads) {
  for (const RoutePoint& p : points) {
    Result<ResolvedPoint> at = resolve_route_point(p, pads);
    if (at && at->pad && !at->pad->net_name.empty()) return at->pad->net_name;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> write_board_items(const LoadedBoard& board, const std::vector<std::string>& items,
                                                     bool backup) {
  return write_appended_copper(board.path, board.text, items, backup);
}

}  // namespace kcore
