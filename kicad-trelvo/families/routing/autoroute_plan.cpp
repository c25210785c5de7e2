// kicad_autoroute with the engine "ai": nothing is routed; the agent gets
// what it needs to route the board net by net with kicad_route_net.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/items.h"
#include "kicad-core/routing/board_pads.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/routing/autoroute.h"
#include "kicad-trelvo/families/routing/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAiPlanWhy =
    "The routing verbs already give the AI what it needs: pads, nets, zones, a live revision, one native undo step "
    "per trace and DRC per step. The AI sees the board, honours the schematic's intent (current, return paths, "
    "thermal) and can explain every trace; an autorouter cannot. Any capable model can drive kicad_route_net: a "
    "public board of 94 footprints was routed this way, net by net, to zero unconnected items by a capable model "
    "of today, and newer models will.";

constexpr const char* kAiPlanWhat =
    "Route every net in `nets` (netsRemaining first) with kicad_route_net, one net per call, using expectedRevision "
    "from the previous response.";

const char* const kAiPlanSteps[] = {
    "Confirm with the user that they chose engine ai (say why it is recommended; offer freerouting as the "
    "deterministic alternative, installed on demand).",
    "If existing.source is file, open the board in the PCB editor with the IPC API on (kicad_ipc_api "
    "{\"enable\":true}, relaunch) and call kicad_routing_state for a revision.",
    "For each net: pick waypoints from `pads` (mm, +y down), keep clearance from other nets' pads and copper, change "
    "layer with {\"x\",\"y\",\"layer\":\"B.Cu\"} waypoints (a through via lands there), then kicad_route_net {net, "
    "points|paths, width, expectedRevision, dryRun:true} to preflight, then dryRun:false with the same revision.",
    "Read routing_state between nets (netsRemaining) and finish with kicad_routing_validate: clean requires zero "
    "errors and zero unconnected items.",
    "Report which engine produced the copper (ai) and that every net is one native Undo step.",
};

constexpr const char* kAiPlanHint =
    "Nothing was routed. Ask the user which engine they want if you have not already: ai is recommended (see "
    "planRequest.why_ai); freerouting is the deterministic alternative (kicad_autoroute {\"engine\":\"freerouting\"}, "
    "installed on demand through kicad_freerouting). Then route with kicad_route_net per net, expectedRevision "
    "chained from each response, and validate with kicad_routing_validate. Report the engine used.";

json ai_plan_field(const json& answer, const char* key) {
  return answer.is_object() && answer.contains(key) ? answer[key] : json(nullptr);
}

}  // namespace

json autoroute_engines_json() {
  const bool found = kcore::locate_freerouting().exe.has_value();
  return json::array(
      {{{"engine", "ai"}, {"recommended", true}, {"available", true}, {"why", kAiPlanWhy}},
       {{"engine", "freerouting"},
        {"recommended", false},
        {"available", found},
        {"installed", found},
        {"supported", true},
        {"what",
         "A deterministic pass for the user who wants one: the bridge writes a Specctra DSN from the board, runs "
         "Freerouting headless (installed on demand into the bridge's own folder, 88 MB download with its own Java "
         "runtime, never a UAC prompt) and applies the SES result live as one native undo step per net, or into the "
         "closed file with a backup, then runs DRC. kicad_freerouting {\"action\":\"status\"} says whether it is "
         "present."},
        {"status", "kicad_freerouting {\"action\":\"status\"}"},
        {"install", "kicad_freerouting {\"action\":\"install\"}"}}});
}

json autoroute_ai_plan(const json& args, bool dry_run) {
  kcore::Result<kcore::LoadedBoard> board =
      kcore::load_board_for_edit(first_string_arg(args, {"filePath"}), true);
  if (!board) return core_error_reply(board.error(), "");
  const kcore::Pcb& pcb = board->pcb;
  std::optional<std::vector<std::string>> filter;
  if (const json* nets = kcore::arg_ptr(args, "nets"); nets && nets->is_array()) filter = string_entries(nets);
  auto selected = [&](const std::string& name) {
    return !filter || std::find(filter->begin(), filter->end(), name) != filter->end();
  };
  const std::vector<kcore::PlacedPad> pads = kcore::collect_board_pads(pcb);
  const kcore::BoardPadListing listing = kcore::list_board_pads(pcb, {});

  // Nets keyed as their items name them: by name on boards without numbers.
  std::map<std::string, std::vector<std::string>> pads_of;
  for (const kcore::PlacedPad& p : pads) pads_of[p.net().dump()].push_back(p.name);
  std::set<std::string> with_copper;
  for (const kcore::PcbSegment& s : pcb.segments) with_copper.insert(kcore::net_ref_json(pcb.nets_by_name, s.net).dump());
  json nets = json::array();
  std::set<std::string> board_names;
  for (const kcore::PcbNet& n : pcb.nets) {
    board_names.insert(n.name);
    if (n.name.empty() || !selected(n.name)) continue;
    const std::string key = kcore::net_ref_json(pcb.nets_by_name, kcore::NetRef{n.code, n.name}).dump();
    const auto it = pads_of.find(key);
    const json pad_names = it == pads_of.end() ? json::array() : json(it->second);
    nets.push_back({{"name", n.name},
                    {"number", n.code ? json(*n.code) : json(nullptr)},
                    {"padCount", pad_names.size()},
                    {"pads", pad_names},
                    {"hasCopper", with_copper.contains(key)}});
  }
  std::stable_sort(nets.begin(), nets.end(), [](const json& a, const json& b) {
    if (a["padCount"] != b["padCount"]) return a["padCount"].get<std::size_t>() > b["padCount"].get<std::size_t>();
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  json unknown = json::array();
  if (filter)
    for (const std::string& name : *filter)
      if (!board_names.contains(name)) unknown.push_back(name);
  json pad_list = json::array();
  for (const kcore::PlacedPad& p : pads)
    if (!filter || selected(p.net_name)) pad_list.push_back(kcore::ipc::pad_json(p));

  json live_args = {{"filePath", board->path}};
  if (const json* socket = kcore::arg_ptr(args, "socketPath")) live_args["socketPath"] = *socket;
  const json live = verbs_live_file::routing_state(live_args, kcore::ipc::current_live_kicad_dirs());
  const bool is_live = live.is_object() && live.value("success", false) == true;
  json existing;
  if (is_live) {
    json revision = ai_plan_field(live, "revision");
    if (revision.is_null()) revision = ai_plan_field(live, "kicadRevision");
    existing = {{"source", "live-editor"},
                {"revision", revision},
                {"segments", ai_plan_field(live, "segments")},
                {"vias", ai_plan_field(live, "vias")},
                {"nets", ai_plan_field(live, "nets")},
                {"netsRemaining", ai_plan_field(live, "netsRemaining")}};
  } else {
    json remaining = json::array();
    for (const json& n : nets)
      if (n["padCount"].get<std::size_t>() >= 2 && !n["hasCopper"].get<bool>()) remaining.push_back(n["name"]);
    existing = {{"source", "file"},
                {"revision", nullptr},
                {"segments", kcore::ipc::live_tracks_json(pcb.segments)},
                {"vias", kcore::ipc::live_vias_json(pcb.vias)},
                {"netsRemaining", std::move(remaining)},
                {"live",
                 {{"errorCode", ai_plan_field(live, "errorCode")},
                  {"error", ai_plan_field(live, "error")},
                  {"_hint", ai_plan_field(live, "_hint")}}}};
  }
  const std::size_t net_count = nets.size();
  const std::size_t pad_count = pad_list.size();
  json reply = {{"success", true},
                {"engine", "ai"},
                {"dryRun", dry_run},
                {"mutated", false},
                {"boardPath", board->path},
                {"copperLayers", listing.copperLayers},
                {"netFormat", listing.netsByName ? "name" : "number"},
                {"defaultWidth", listing.defaultWidth},
                {"boardDimensions", kcore::bounds_json(listing.boardDimensions)},
                {"pads", std::move(pad_list)},
                {"padCount", pad_count},
                {"nets", std::move(nets)},
                {"netCount", net_count},
                {"unknownNets", std::move(unknown)},
                {"existing", existing},
                {"engines", autoroute_engines_json()},
                {"planRequest", {{"what", kAiPlanWhat}, {"steps", kAiPlanSteps}, {"why_ai", kAiPlanWhy}}},
                {"_hint", kAiPlanHint}};
  if (is_live) reply["revision"] = existing["revision"];
  return reply;
}

}  // namespace trelvo
