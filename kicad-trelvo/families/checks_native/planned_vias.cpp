// kicad_thermal_vias and kicad_via_fence: the checks engine plans the via
// centres on the board as read; a dry run answers the plan, otherwise the
// vias go into the closed file through the DRC gate, or into the open PCB
// editor as one Undo step.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/planned_copper.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/copper_commit.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/checks_native/copper_handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/shared/board/verbs_live.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo::verbs_checks_native_copper {

using json = nlohmann::json;

namespace {

enum class ViaKind { Thermal, Fence };

struct ViaSpec {
  double x = 0, y = 0;  // KiCad's frame
  double size = 0.6, drill = 0.3;
};

struct ViaPlan {
  ViaKind kind = ViaKind::Thermal;
  json reply;  // the plan-only reply so far: success, planned, frame, revision, engine
  std::vector<ViaSpec> vias;
  std::string net, part, pad;
  std::size_t count = 0;
};

const json* number_at(const json& object, const char* key) {
  const json* v = kcore::arg_ptr(object, key);
  return v && v->is_number() ? v : nullptr;
}

std::string text_or_empty(const json& object, const char* key) {
  const json* v = kcore::arg_ptr(object, key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  return "";
}

// The number as JSON writes it (0.6, 1, 2.5).
std::string plain_number(const json& v) { return v.dump(); }

// The project's Default net class via, 0.6 / 0.3 without one.
std::pair<double, double> default_via(const std::string& board_path) {
  const json project = kcore::project_beside_board(board_path);
  std::pair<double, double> out{0.6, 0.3};
  if (std::optional<json> cls = kcore::default_netclass(project)) {
    if (const json* d = number_at(*cls, "via_diameter")) out.first = d->get<double>();
    if (const json* d = number_at(*cls, "via_drill")) out.second = d->get<double>();
  }
  return out;
}

std::variant<ViaPlan, json> plan_vias(const CallContext& call, const json& args, ViaKind kind,
                                      const BoardSource& source, bool standard) {
  auto snapshot = kcore::read_board_snapshot(source.text, source.path, true);
  if (auto* why = std::get_if<std::string>(&snapshot))
    return error_reply("board_unparsable", *why, "A damaged file opens and saves in KiCad to repair it.");
  const json* size = number_at(args, "size");
  const json* drill = number_at(args, "drill");
  if (size && drill && (drill->get<double>() <= 0 || drill->get<double>() >= size->get<double>()))
    return error_reply("bad_via_geometry", "drill " + plain_number(*drill) + " is not smaller than size " +
                                               plain_number(*size),
                       "A via's drill must be smaller than its pad.");
  const auto [via_size, via_drill] = default_via(source.path);
  json stripped = strip_common_args(args);
  if (kind == ViaKind::Fence && !stripped.contains("clearance")) {
    std::optional<double> largest;
    const json rows = kcore::project_clearances(kcore::project_beside_board(source.path));
    if (rows.is_array())
      for (const json& row : rows)
        if (const json* c = number_at(row, "clearanceMm"); c && (!largest || c->get<double>() > *largest))
          largest = c->get<double>();
    if (largest) stripped["clearance"] = *largest;
  }
  const json input = {{"board", std::get<json>(snapshot)},
                      {"rules", json::array({{{"kind", "via"},
                                              {"name", "Default net class via"},
                                              {"sizeMm", via_size},
                                              {"drillMm", via_drill}}})},
                      {"args", stripped}};
  json engine = edachecks::engine::run(kind == ViaKind::Thermal ? "thermal_vias" : "via_fence", input);
  const json* ok = kcore::arg_ptr(engine, "success");
  if (!ok || *ok != true) {
    engine["_hint"] = kind == ViaKind::Thermal
                          ? "kicad_component_pins lists the part's pads with their sizes and nets."
                          : "kicad_list_nets names the nets exactly; kicad_net_lengths shows which are routed.";
    return engine;
  }
  const json* planned_in = kcore::arg_ptr(engine, "planned");
  json planned = planned_in && planned_in->is_object() ? *planned_in : json::object();
  ViaPlan plan;
  plan.kind = kind;
  const json* via = kcore::arg_ptr(planned, "via");
  double chosen_size = via_size, chosen_drill = via_drill;
  if (via && via->is_object()) {
    if (const json* s = number_at(*via, "sizeMm")) chosen_size = s->get<double>();
    if (const json* d = number_at(*via, "drillMm")) chosen_drill = d->get<double>();
  }
  json kicad_points = json::array();
  if (const json* points = kcore::arg_ptr(planned, "points"); points && points->is_array())
    for (const json& p : *points) {
      const double x = p.is_array() && p.size() > 0 && p[0].is_number() ? p[0].get<double>() : 0.0;
      const double y = p.is_array() && p.size() > 1 && p[1].is_number() ? -p[1].get<double>() + 0.0 : 0.0;
      plan.vias.push_back({x, y, chosen_size, chosen_drill});
      kicad_points.push_back({x, y});
    }
  if (const json* n = number_at(planned, "vias")) plan.count = n->get<std::size_t>();
  plan.net = kind == ViaKind::Thermal ? text_or_empty(planned, "net") : text_or_empty(args, "viaNet");
  plan.part = text_or_empty(planned, "part");
  plan.pad = text_or_empty(planned, "pad");
  if (!standard && planned.contains("points")) planned["points"] = std::move(kicad_points);
  kcore::Result<std::string> revision = kcore::standard_revision_of_text(source.text);
  plan.reply = {{"success", true},
                {"planned", std::move(planned)},
                {"frame", standard ? "standard" : "kicad"},
                {"revision", revision ? *revision : std::string()},
                {"engine", engine.value("engine", json())}};
  (void)call;
  return plan;
}

// "U3.17" for a pad's grid; a pour's grid has no part: "the GND pour".
std::string where_placed(const ViaPlan& plan) {
  if (plan.part.empty() && plan.pad.empty()) return "the " + plan.net + " pour";
  return plan.part + "." + plan.pad;
}

std::pair<std::string, std::string> outer_copper_layers(const kcore::Pcb& pcb) {
  const std::vector<std::string> names = kcore::copper_layer_names(pcb.layers);
  return {names.empty() ? "F.Cu" : names.front(), names.empty() ? "B.Cu" : names.back()};
}

std::vector<std::string> via_items(const ViaPlan& plan, const kcore::Pcb& pcb, const kcore::NetChoice& net) {
  std::vector<std::string> items;
  const auto layers = outer_copper_layers(pcb);
  for (const ViaSpec& v : plan.vias) items.push_back(kcore::via_sexpr(v.x, v.y, v.size, v.drill, layers, net));
  return items;
}

json add_vias_to_file(const json& args, const BoardSource& source, const ViaPlan& plan) {
  if (const json* expected = kcore::arg_ptr(args, "expectedRevision");
      expected && expected->is_string() && *expected != plan.reply["revision"])
    return error_reply("stale_board", "expectedRevision does not match the board file",
                       "Read it again (kicad_routing_state {model:\"standard\"}) and pass its revision.");
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(source.text, source.path);
  if (!pcb) return error_reply("board_unparsable", pcb.error().message, "Open and save it in KiCad to repair it.");
  kcore::Result<kcore::NetChoice> net = kcore::resolve_net_name(*pcb, kcore::net_named(plan.net));
  if (!net) return board_edit_error_reply(net.error());
  const std::string candidate = kcore::append_board_items(source.text, via_items(plan, *pcb, *net));
  auto written = write_through_drc_gate(args, source, candidate);
  if (auto* refused = std::get_if<json>(&written)) return std::move(*refused);
  GatedWrite& w = std::get<GatedWrite>(written);
  return {{"success", true},    {"mutated", true},           {"boardPath", source.path},
          {"backupPath", w.backupPath}, {"revision", w.revision}, {"reloaded", false},
          {"drc", std::move(w.drc)}};
}

json add_vias_live(const json& args, const ViaPlan& plan) {
  auto opened = open_gated_live_board(args, plan.reply["revision"].get<std::string>());
  if (auto* refused = std::get_if<json>(&opened)) return std::move(*refused);
  GatedLiveBoard& live = std::get<GatedLiveBoard>(opened);
  kcore::Result<kcore::NetChoice> net = kcore::resolve_net_name(live.board.pcb, kcore::net_named(plan.net));
  if (!net) {
    const std::string why = net.error().message.empty() ? "no such net" : net.error().message;
    return ipc_error_reply(kcore::with_detail(kcore::core_error("unknown_net", why), "mutated", false));
  }
  kcore::PlannedCopper copper;
  copper.netName = net->name;
  const auto layers = outer_copper_layers(live.board.pcb);
  for (const ViaSpec& v : plan.vias) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !(v.drill > 0) || !(v.drill < v.size)) {
      const json shown = {{"at", {v.x, v.y}}, {"size", v.size}, {"drill", v.drill}};
      return ipc_error_reply(kcore::with_detail(
          kcore::core_error("bad_via", "a via needs a finite at and 0 < drill < size: " + shown.dump()), "mutated",
          false));
    }
    copper.vias.push_back({v.x, v.y, {layers.first, layers.second}, v.size, v.drill});
  }
  if (copper.vias.empty())
    return ipc_error_reply(
        kcore::with_detail(kcore::core_error("nothing_to_place", "vias is empty"), "mutated", false));
  copper.itemTexts = via_items(plan, live.board.pcb, *net);
  kcore::ipc::LiveEditSwitches switches;
  switches.validate = !(kcore::arg_ptr(args, "validate") && args["validate"] == false);
  switches.save = bool_arg(args, "save");
  switches.expectedRevision = live.translated.expected;
  const std::string label =
      plan.kind == ViaKind::Thermal ? "Zelk thermal vias " + where_placed(plan) : std::string("Zelk via fence");
  // The live copper commit's refusal words every candidate "Candidate route".
  kcore::Result<json> committed =
      kcore::ipc::commit_live_copper(live.dirs, live.session, switches, live.board, copper, label);
  if (!committed) return ipc_error_reply(committed.error());
  json result = std::move(*committed);
  word_live_copper(result);
  result.erase("_hint");
  for (const char* key : {"netName", "segments"}) result.erase(key);
  if (live.translated.replaced)
    if (std::optional<kcore::ipc::LiveRevisions> now = kcore::ipc::read_live_revisions(live.target, live.dirs)) {
      result["kicadRevision"] = now->kicadRevision;
      result["revision"] = now->standardRevision;
    }
  return result;
}

json serve_vias(const CallContext& call, const json& args, ViaKind kind) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  const bool standard = std::get<bool>(frame);
  auto read = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&read)) return std::move(*refused);
  const BoardSource& source = std::get<BoardSource>(read);
  auto planned = plan_vias(call, args, kind, source, standard);
  if (auto* refused = std::get_if<json>(&planned)) return std::move(*refused);
  ViaPlan& plan = std::get<ViaPlan>(planned);
  json reply = plan.reply;
  if (plan.count == 0) {
    reply["applied"] = 0;
    reply["failed"] = 0;
    reply["_hint"] = kind == ViaKind::Thermal
                         ? "No via fits that is not already there: the pad holds its vias (existingVias, "
                           "skippedNearExisting) or is too small for the pitch."
                         : "No spot is clear of other copper and pads, other vias and the edge. A smaller via or "
                           "clearance, or offsetMm, may find room.";
    return reply;
  }
  if (kcore::safety_flag(args, "dryRun")) {
    reply["dryRun"] = true;
    reply["applied"] = 0;
    reply["failed"] = 0;
    reply["_hint"] = source_note(source) + "A plan only: run again without dryRun to place " +
                     std::to_string(plan.count) + " via(s).";
    return reply;
  }
  json result = source.isLive ? add_vias_live(args, plan) : add_vias_to_file(args, source, plan);
  const json* ok = kcore::arg_ptr(result, "success");
  if (!ok || *ok != true) return result;
  result["planned"] = reply["planned"];
  result["applied"] = plan.count;
  result["failed"] = 0;
  result["frame"] = reply["frame"];
  result["engine"] = reply["engine"];
  reply_provenance(result, source);
  const std::string n = std::to_string(plan.count);
  result["_hint"] =
      kind == ViaKind::Thermal
          ? n + " thermal via(s) in " + where_placed(plan) + " on " + plan.net + ". Pour " + plan.net +
                " on the far side (kicad_add_zone) so the heat spreads; until then KiCad's DRC warns each via is "
                "dangling. kicad_run_drc checks the board."
          : n + " fence via(s) on " + plan.net +
                ". Refill the pours so they join the vias (kicad_zone_state {refill:true}), then kicad_run_drc; "
                "kicad_return_path shows where a net still runs over a gap.";
  return result;
}

}  // namespace

json thermal_vias(const CallContext& call, const json& args) { return serve_vias(call, args, ViaKind::Thermal); }
json via_fence(const CallContext& call, const json& args) { return serve_vias(call, args, ViaKind::Fence); }

}  // namespace trelvo::verbs_checks_native_copper
