#include "kicad-core/routing/route_points.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kcore {
namespace route_points_file {

// The lookup key of a pad name: trimmed, '-' and ' ' as '.', upper case.
std::string pad_key(std::string_view text) {
  std::string key = trim_ws(text);
  std::replace(key.begin(), key.end(), '-', '.');
  std::replace(key.begin(), key.end(), ' ', '.');
  return ascii_upper(key);
}

}  // namespace route_points_file

Result<const PlacedPad*> lookup_board_pad(const std::vector<PlacedPad>& pads, std::string_view text) {
  using route_points_file::pad_key;
  const std::string key = pad_key(text);
  for (const PlacedPad& p : pads)
    if (ascii_upper(p.name) == key) return &p;
  const std::string ref = key.substr(0, key.find('.'));
  nlohmann::json candidates = nlohmann::json::array();
  for (const PlacedPad& p : pads)
    if (candidates.size() < kMaxPadCandidates && ascii_upper(p.reference) == ref) candidates.push_back(p.name);
  if (candidates.empty())
    for (const PlacedPad& p : pads)
      if (candidates.size() < kMaxPadCandidates) candidates.push_back(p.name);
  return with_detail(core_error("unknown_pad", "no pad '" + std::string(text) + "' on this board"), "candidates",
                     std::move(candidates));
}

Result<ResolvedPoint> resolve_route_point(const RoutePoint& point, const std::vector<PlacedPad>& pads) {
  if (point.pad) {
    Result<const PlacedPad*> pad = lookup_board_pad(pads, *point.pad);
    if (!pad) return pad.error();
    return ResolvedPoint{(*pad)->x, (*pad)->y, *pad};
  }
  if (point.x && point.y) return ResolvedPoint{*point.x, *point.y, nullptr};
  return core_error("bad_point", "could not read a point from " + point.written);
}

Result<ResolvedPoint> resolve_labelled_point(const RoutePoint& point, const std::vector<PlacedPad>& pads,
                                             std::string_view label) {
  Result<ResolvedPoint> resolved = resolve_route_point(point, pads);
  if (!resolved) {
    const CoreError& e = resolved.error();
    return core_error(e.code.empty() ? "bad_point" : e.code,
                      std::string(label) + ": " + (e.message.empty() ? "bad point" : e.message));
  }
  resolved->pad = nullptr;
  return resolved;
}

bool same_point(double ax, double ay, double bx, double by) { return ax == bx && ay == by; }

Result<NetChoice> resolve_route_net(const Pcb& pcb, std::string_view name) {
  const PcbNet* found = nullptr;
  std::size_t matches = 0;
  for (const PcbNet& n : pcb.nets)
    if (n.name == name && matches++ == 0) found = &n;
  if (matches == 1) return make_net_ref(pcb, found->code, found->name);
  // Near misses: "gnd" offers "GND" and "/GND_A".
  const std::string lower = ascii_lower(name);
  nlohmann::json candidates = nlohmann::json::array();
  for (const PcbNet& n : pcb.nets)
    if (candidates.size() < kMaxNetCandidates && ascii_lower(n.name).find(lower) != std::string::npos)
      candidates.push_back(n.name);
  return with_detail(core_error("unknown_net", "No unique net named '" + std::string(name) + "'"), "candidates",
                     std::move(candidates));
}

NetChoice make_net_ref(const Pcb& pcb, std::optional<std::int64_t> code, std::optional<std::string> name) {
  NetChoice out;
  out.by_name = pcb.nets_by_name;
  if (name) {
    out.name = std::move(*name);
  } else if (code) {
    for (const PcbNet& n : pcb.nets)
      if (n.code == code) {
        out.name = n.name;
        break;
      }
  }
  out.code = code;
  if (!out.code)
    for (const PcbNet& n : pcb.nets)
      if (n.name == out.name) {
        out.code = n.code;
        break;
      }
  return out;
}

bool pad_has_copper_on(const PlacedPad& pad, std::string_view layer) { return layers_have_copper_on(pad.layers, layer); }


}  // namespace kcore
