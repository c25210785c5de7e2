// The netlist queries: the whole netlist (or KiCad's file in another tool's
// format), one net, one component, and an overview.
#include "kicad-trelvo/families/netlist/handlers.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/netlist/frame.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/utf8.h"

namespace trelvo::verbs_netlist_queries {

using json = nlohmann::json;
using netlist_frame::LoadedNetlist;

namespace {

constexpr std::size_t kRawCap = 200'000;
constexpr std::size_t kListCap = 10;
constexpr std::size_t kCandidateCap = 12;

// The formats in the order replies list them.
constexpr std::string_view kRawFormats[] = {"allegro", "cadstar", "kicadsexpr", "kicadxml",
                                            "orcadpcb2", "pads",  "spice",      "spicemodel"};

// (characters in the text, byte length of its first `cap` characters): a cut
// never splits a UTF-8 sequence.
std::pair<std::size_t, std::size_t> count_and_cut(std::string_view text, std::size_t cap) {
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == cap) cut = i;
    ++chars;
  }
  return {chars, chars > cap ? cut : text.size()};
}

json raw_netlist(const json& args, const std::string& format) {
  auto checked = netlist_frame::checked_sheet(args);
  if (json* failed = std::get_if<json>(&checked)) return std::move(*failed);
  const netlist_frame::CheckedSheet& sheet = std::get<netlist_frame::CheckedSheet>(checked);
  kcore::Result<std::string> text =
      kcore::export_netlist_cli(sheet.cli, sheet.sheet, format, netlist_frame::export_time_limit());
  if (!text) {
    kcore::CoreError e = text.error();
    if (e.code == "cli_failed")
      if (const std::size_t at = e.message.find("kicad-cli netlist export failed"); at != std::string::npos)
        e.message.replace(at, std::string_view("kicad-cli netlist export failed").size(), "raw netlist export failed");
    return netlist_frame::netlist_error_reply(e);
  }
  const auto [chars, cut] = count_and_cut(*text, kRawCap);
  return {{"success", true},
          {"rawFormat", format},
          {"bytes", chars},
          {"truncated", chars > kRawCap},
          {"netlist", text->substr(0, cut)},
          {"_hint", "Raw netlist text in the requested format; parsed queries ignore rawFormat."}};
}

// The text's first character (a whole UTF-8 sequence).
std::string first_character(std::string_view text) {
  std::size_t end = 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return std::string(text.substr(0, std::min(end, text.size())));
}

json count_record(const kcore::NetlistNet& net) { return {{"net", net.name}, {"nodeCount", net.nodes.size()}}; }

// The first ten of `nets` by node count, most first; equal counts keep their order.
json top_nets(std::vector<const kcore::NetlistNet*> nets) {
  std::stable_sort(nets.begin(), nets.end(), [](const kcore::NetlistNet* a, const kcore::NetlistNet* b) {
    return a->nodes.size() > b->nodes.size();
  });
  json out = json::array();
  for (std::size_t i = 0; i < nets.size() && i < kListCap; ++i) out.push_back(count_record(*nets[i]));
  return out;
}

}  // namespace

json extract_netlist(const json& args) {
  if (const json* raw = kcore::arg_ptr(args, "rawFormat"); raw && raw->is_string()) {
    if (const std::optional<std::string> format = string_arg(args, "rawFormat")) {
      // Trimmed, then compared case and all: "KiCadXML" names no format.
      const std::string f = kcore::trim_ws(*format);
      if (std::find(std::begin(kRawFormats), std::end(kRawFormats), f) == std::end(kRawFormats)) {
        json reply = error_reply("bad_arg", "unsupported rawFormat: " + f, "Pick one of `allowed`.");
        reply["allowed"] = kRawFormats;
        return reply;
      }
      return raw_netlist(args, f);
    }
  }
  auto loaded = netlist_frame::load_root_netlist(args);
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const LoadedNetlist& got = std::get<LoadedNetlist>(loaded);
  const json* include = kcore::arg_ptr(args, "includeNodes");
  const bool nodes = !(include && include->is_boolean() && !include->get<bool>());
  json nets = json::array();
  for (const kcore::NetlistNet& net : got.netlist.nets) {
    json record = {{"name", net.name}, {"code", net.code}};
    if (nodes) {
      json list = json::array();
      for (const kcore::NetlistNode& n : net.nodes) list.push_back(netlist_frame::netlist_pin_json(n));
      record["nodes"] = std::move(list);
    } else {
      record["nodeCount"] = net.nodes.size();
    }
    nets.push_back(std::move(record));
  }
  json components = json::object();
  for (const kcore::NetlistComponent& c : got.netlist.components)
    components[c.ref] = netlist_frame::netlist_component_json(c);
  return {{"success", true},
          {"componentCount", got.netlist.components.size()},
          {"netCount", got.netlist.nets.size()},
          {"components", std::move(components)},
          {"nets", std::move(nets)},
          {"path", got.path},
          {"_hint",
           "Read-only. For one net use kicad_trace_net; for one component use kicad_find_connections. Both "
           "re-derive from the same export."}};
}

json trace_net(const json& args) {
  const std::optional<std::string> given = string_arg(args, "netName");
  if (!given)
    return error_reply("missing_arg", "netName is required", "kicad_extract_netlist {includeNodes:false} lists every net name.");
  const std::string name = kcore::trim_ws(*given);
  auto loaded = netlist_frame::load_root_netlist(args);
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const LoadedNetlist& got = std::get<LoadedNetlist>(loaded);
  const std::vector<kcore::NetlistNet>& nets = got.netlist.nets;
  auto found = std::find_if(nets.begin(), nets.end(), [&](const kcore::NetlistNet& n) { return n.name == name; });
  const std::string lower = kplat::unicode_lower(name);
  if (found == nets.end())
    found = std::find_if(nets.begin(), nets.end(),
                         [&](const kcore::NetlistNet& n) { return kplat::unicode_lower(n.name) == lower; });
  if (found == nets.end()) {
    json reply = error_reply("net_not_found", "net not found: " + name,
                             "No net has that exact name. `candidates` holds substring matches; KiCad auto-names "
                             "unlabeled nets after a pin, like 'Net-(R1-Pad1)', or 'Net-(P3-P1)' by a pin's own name.");
    json candidates = json::array();
    for (const kcore::NetlistNet& n : nets)
      if (candidates.size() < kCandidateCap && kplat::unicode_lower(n.name).find(lower) != std::string::npos)
        candidates.push_back(n.name);
    reply["candidates"] = std::move(candidates);
    reply["netCount"] = nets.size();
    return reply;
  }
  json nodes = json::array();
  for (const kcore::NetlistNode& n : found->nodes) nodes.push_back(netlist_frame::netlist_pin_json(n));
  return {{"success", true},          {"net", found->name}, {"code", found->code},
          {"nodeCount", nodes.size()}, {"nodes", nodes},     {"path", got.path},
          {"_hint", "Read-only trace from the schematic netlist."}};
}

json find_connections(const json& args) {
  const std::optional<std::string> given = string_arg(args, "reference");
  if (!given) return error_reply("missing_arg", "reference is required", "A component reference like U1, R5, J2.");
  const std::string ref = kcore::trim_ws(*given);
  auto loaded = netlist_frame::load_root_netlist(args);
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const LoadedNetlist& got = std::get<LoadedNetlist>(loaded);
  const kcore::NetlistComponent* component = kcore::find_netlist_component(got.netlist.components, ref);
  if (component == nullptr) {
    json reply = error_reply("component_not_found", "component not found: " + ref,
                             "kicad_extract_netlist lists every reference.");
    const std::string lower = kplat::unicode_lower(ref);
    json candidates = json::array();
    for (const kcore::NetlistComponent& c : got.netlist.components)
      if (kplat::unicode_lower(c.ref) == lower) candidates.push_back(c.ref);
    if (candidates.empty() && !lower.empty()) {
      std::vector<std::string> refs;
      for (const kcore::NetlistComponent& c : got.netlist.components) refs.push_back(c.ref);
      std::sort(refs.begin(), refs.end());
      const std::string first = kplat::unicode_lower(first_character(ref));
      for (const std::string& r : refs)
        if (candidates.size() < kCandidateCap && kplat::unicode_lower(r).starts_with(first)) candidates.push_back(r);
    }
    reply["candidates"] = std::move(candidates);
    return reply;
  }
  struct PinRecord {
    std::string pin;
    json record;
  };
  std::vector<PinRecord> pins;
  for (const kcore::NetlistNet& net : got.netlist.nets)
    for (const kcore::NetlistNode& n : net.nodes) {
      if (n.ref != ref) continue;
      json peers = json::array();
      for (const kcore::NetlistNode& o : net.nodes)
        if (o.ref != ref) peers.push_back({{"ref", o.ref}, {"pin", o.pin}, {"pinfunction", o.pinfunction}});
      pins.push_back({n.pin,
                      {{"pin", n.pin}, {"pinfunction", n.pinfunction}, {"pintype", n.pintype}, {"net", net.name},
                       {"connectedTo", std::move(peers)}}});
    }
  std::stable_sort(pins.begin(), pins.end(), [](const PinRecord& a, const PinRecord& b) {
    return a.pin.size() != b.pin.size() ? a.pin.size() < b.pin.size() : a.pin < b.pin;
  });
  json list = json::array();
  for (PinRecord& p : pins) list.push_back(std::move(p.record));
  return {{"success", true},
          {"reference", ref},
          {"component", netlist_frame::netlist_component_json(*component)},
          {"pinCount", list.size()},
          {"pins", std::move(list)},
          {"path", got.path},
          {"_hint", "Read-only. Pins absent here are not in any net (check analyze_connections.unconnected)."}};
}

json analyze_connections(const json& args) {
  auto loaded = netlist_frame::load_root_netlist(args);
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const LoadedNetlist& got = std::get<LoadedNetlist>(loaded);
  json single = json::array();
  std::vector<const kcore::NetlistNet*> all, power;
  std::vector<std::string> first_seen;
  std::map<std::string, std::size_t> pins_of;
  for (const kcore::NetlistNet& net : got.netlist.nets) {
    all.push_back(&net);
    if (net.nodes.size() == 1) single.push_back({{"net", net.name}, {"node", netlist_frame::netlist_pin_json(net.nodes[0])}});
    if (std::any_of(net.nodes.begin(), net.nodes.end(),
                    [](const kcore::NetlistNode& n) { return n.pintype == "power_in" || n.pintype == "power_out"; }))
      power.push_back(&net);
    for (const kcore::NetlistNode& n : net.nodes)
      if (pins_of[n.ref]++ == 0) first_seen.push_back(n.ref);
  }
  std::stable_sort(first_seen.begin(), first_seen.end(),
                   [&](const std::string& a, const std::string& b) { return pins_of[a] > pins_of[b]; });
  json components = json::array();
  for (std::size_t i = 0; i < first_seen.size() && i < kListCap; ++i)
    components.push_back({{"ref", first_seen[i]}, {"connectedPins", pins_of[first_seen[i]]}});
  return {{"success", true},
          {"componentCount", got.netlist.components.size()},
          {"netCount", got.netlist.nets.size()},
          {"suspectedUnconnected", std::move(single)},
          {"powerNets", top_nets(power)},
          {"highestFanoutNets", top_nets(all)},
          {"mostConnectedComponents", std::move(components)},
          {"path", got.path},
          {"_hint",
           "Heuristic overview from the netlist alone. suspectedUnconnected lists nets with a single node: usually a "
           "missed wire, sometimes an intentional test point or no-connect; kicad_run_erc is the authoritative check "
           "and knows about no-connect flags."}};
}

}  // namespace trelvo::verbs_netlist_queries
