// Verbs of the netlist family.
#include "kicad-trelvo/families/netlist/handlers.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-trelvo/args.h"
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

// The compiled netlist of the saved hierarchy, through kicad-cli: every net
// by KiCad's own name with its pins as Ref.Pin; one net by name (case
// ignored); or the comparison with the nets the caller expects.
json netlist(const json& args) {
  std::optional<std::string> path = string_arg(args, "filePath");
  if (!path)
    if (auto project = string_arg(args, "projectPath"))
      path = kcore::path_to_utf8(fs::path(kcore::trim_ws(*project)).replace_extension("kicad_sch"));
  if (!path) return error_reply("missing_arg", "filePath is required", "Pass the root .kicad_sch (or projectPath).");
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (detection.installs.empty()) {
    json reply = error_reply("not_installed", "KiCad not installed", "See alternatives.");
    reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  kcore::Result<kcore::KicadNetlist> loaded = kcore::netlist_from_schematic(detection.installs.front().kicadCli, *path);
  if (!loaded) return core_error_reply(loaded.error(), "Check the path and that KiCad can open the schematic (kicad_run_erc).");
  const std::string shown = kcore::to_forward_slashes(fs::path(*path));

  const std::optional<std::string> only = string_arg(args, "net");
  const std::string only_lower = only ? kcore::ascii_lower(*only) : std::string();
  json nets = json::object();
  for (const kcore::NetlistNet& net : loaded->nets)
    if (!only || kcore::ascii_lower(net.name) == only_lower) nets[net.name] = pin_ids(net);
  if (only && nets.empty()) {
    json reply = error_reply("no_such_net", "no net named " + *only + " in " + shown,
                             "kicad_netlist without net lists every net name.");
    reply["netCount"] = loaded->nets.size();
    return reply;
  }
  json reply = {{"success", true}, {"path", shown}, {"netCount", nets.size()}, {"nets", nets},
                {"compileErrors", json::array()}};
  bool mismatched = false;
  if (const json* expect = kcore::arg_ptr(args, "expect"); expect && expect->is_object()) {
    std::map<std::string, const kcore::NetlistNet*> index;
    for (const kcore::NetlistNet& net : loaded->nets) index[kcore::ascii_lower(net.name)] = &net;
    json mismatches = json::array();
    for (const auto& [key, value] : expect->items()) {
      std::vector<std::string> want;
      if (value.is_array())
        for (const json& p : value)
          if (p.is_string()) want.push_back(p.get<std::string>());
      auto found = index.find(kcore::ascii_lower(key));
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
    mismatched = !mismatches.empty();
    reply["ok"] = !mismatched;
    reply["mismatches"] = std::move(mismatches);
  }
  reply["_hint"] = mismatched
      ? "mismatches lists each expected net that differs: missing pins are not on it, extra pins are on it but were "
        "not expected. Fix the schematic (kicad_sch_wire, kicad_sch_label) and read again."
      : "nets is {net: [Ref.Pin]} across every sheet. Pass expect to check a schematic pin by pin, parts:true for "
        "each part's pins with their electrical types.";
  return reply;
}

}  // namespace verbs_netlist_compiled

}  // namespace trelvo
