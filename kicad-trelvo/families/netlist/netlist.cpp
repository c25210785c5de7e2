// The compiled netlist verb: every net with its pins as Ref.Pin, one net,
// the comparison with the nets a caller expects, and each part's pins.
#include "kicad-trelvo/families/netlist/handlers.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-platform/utf8.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/netlist/frame.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace verbs_netlist_compiled {

std::vector<std::string> pin_ids(const kcore::NetlistNet& net) {
  std::vector<std::string> out;
  for (const kcore::NetlistNode& n : net.nodes) out.push_back(n.ref + "." + n.pin);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// {net, missing, extra[, absent]} for each expected net that differs, in key order.
json expect_mismatches(const kcore::KicadNetlist& netlist, const json& expect) {
  std::map<std::string, const kcore::NetlistNet*> index;
  for (const kcore::NetlistNet& net : netlist.nets) index[kplat::unicode_lower(net.name)] = &net;
  json mismatches = json::array();
  for (const auto& [key, value] : expect.items()) {
    std::vector<std::string> want;
    if (value.is_array())
      for (const json& p : value)
        if (p.is_string()) want.push_back(p.get<std::string>());
    auto found = index.find(kplat::unicode_lower(key));
    if (found == index.end()) {
      mismatches.push_back({{"net", key}, {"absent", true}, {"missing", want}, {"extra", json::array()}});
      continue;
    }
    const std::vector<std::string> have = pin_ids(*found->second);
    json missing = json::array(), extra = json::array();
    for (const std::string& p : want)
      if (!contains(have, p)) missing.push_back(p);
    for (const std::string& p : have)
      if (!contains(want, p)) extra.push_back(p);
    if (!missing.empty() || !extra.empty())
      mismatches.push_back({{"net", found->second->name}, {"missing", missing}, {"extra", extra}});
  }
  return mismatches;
}

// Each component with its pins in designator order of their numbers.
json part_records(const kcore::KicadNetlist& netlist) {
  struct Pin {
    kcore::DesignatorKey key;
    json record;
  };
  std::map<std::string, std::vector<Pin>> groups;
  for (const kcore::NetlistNet& net : netlist.nets)
    for (const kcore::NetlistNode& n : net.nodes) {
      std::string name = n.pinfunction;
      if (const std::string suffix = "_" + n.pin; name.ends_with(suffix)) name.resize(name.size() - suffix.size());
      groups[n.ref].push_back({kcore::designator_sort_key(n.pin),
                               {{"number", n.pin}, {"name", name}, {"electrical", n.pintype}, {"net", net.name}}});
    }
  json parts = json::array();
  for (const kcore::NetlistComponent& c : netlist.components) {
    json pins = json::array();
    if (auto g = groups.find(c.ref); g != groups.end()) {
      std::stable_sort(g->second.begin(), g->second.end(),
                       [](const Pin& a, const Pin& b) { return kcore::designator_order(a.key, b.key); });
      for (Pin& p : g->second) pins.push_back(std::move(p.record));
      groups.erase(g);  // a later component of the same reference gets none
    }
    parts.push_back({{"designator", c.ref}, {"libReference", c.libsource}, {"comment", c.value},
                     {"footprint", c.footprint}, {"description", c.description}, {"pins", std::move(pins)}});
  }
  return parts;
}

// The compiled netlist of the saved hierarchy, through kicad-cli.
json netlist(const json& args) {
  json request = args.is_object() ? args : json::object();
  if (!string_arg(request, "filePath"))
    if (auto project = string_arg(request, "projectPath"))
      request["filePath"] =
          kcore::path_to_utf8(fs::path(kcore::trim_ws(*project)).replace_extension("kicad_sch"));
  auto loaded = netlist_frame::load_root_netlist(request);
  if (json* failed = std::get_if<json>(&loaded)) return std::move(*failed);
  const netlist_frame::LoadedNetlist& got = std::get<netlist_frame::LoadedNetlist>(loaded);

  const std::optional<std::string> only = string_arg(args, "net");
  const std::string only_lower = only ? kplat::unicode_lower(*only) : std::string();
  json nets = json::object();
  for (const kcore::NetlistNet& net : got.netlist.nets)
    if (!only || kplat::unicode_lower(net.name) == only_lower) nets[net.name] = pin_ids(net);
  if (only && nets.empty()) {
    json reply = error_reply("no_such_net", "no net named " + *only + " in " + got.path,
                             "kicad_netlist without net lists every net name.");
    reply["netCount"] = got.netlist.nets.size();
    return reply;
  }
  json reply = {{"success", true}, {"path", got.path}, {"netCount", nets.size()}, {"nets", std::move(nets)},
                {"compileErrors", json::array()}};
  bool mismatched = false;
  if (const json* expect = kcore::arg_ptr(args, "expect"); expect && expect->is_object()) {
    json mismatches = expect_mismatches(got.netlist, *expect);
    mismatched = !mismatches.empty();
    reply["ok"] = !mismatched;
    reply["mismatches"] = std::move(mismatches);
  }
  if (const json* parts = kcore::arg_ptr(args, "parts"); parts && parts->is_boolean() && parts->get<bool>())
    reply["parts"] = part_records(got.netlist);
  reply["_hint"] = mismatched
      ? "mismatches lists each expected net that differs: missing pins are not on it, extra pins are on it but were "
        "not expected. Fix the schematic (kicad_sch_wire, kicad_sch_label) and read again."
      : "nets is {net: [Ref.Pin]} across every sheet. Pass expect to check a schematic pin by pin, parts:true for "
        "each part's pins with their electrical types.";
  return reply;
}

}  // namespace verbs_netlist_compiled

}  // namespace trelvo
