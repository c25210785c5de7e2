// The fabrication and signal checks: each hands the whole board (live or
// file, always in the standard frame) to one tool of the checks engine and
// relays its answer, with the engine's suggested fixes rewritten as ready
// calls of other verbs. Nothing is written.
#include "kicad-trelvo/families/checks/handlers.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/project/rule_packs.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/road.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo::verbs_checks_signal {

using json = nlohmann::json;

namespace {

constexpr const char* kUnparsableHint = "A damaged file opens and saves in KiCad to repair it.";
constexpr const char* kNoRecordHint =
    "Name a vendor zelk/pcb-design-rules has (jlcpcb, pcbway, osh-park, eurocircuits, aisler ...), pass its record "
    "as fab, or give limits:{...} in mm.";
constexpr const char* kAssumedStack =
    "this board has no stack-up of its own: KiCad's defaults (35 um copper, FR4 Dk 4.5) were used. Set Board Setup > "
    "Physical Stackup.";
constexpr const char* kVerbMap =
    " In KiCad: apply_pours is kicad_apply_zone_plan, add_rule is kicad_custom_rules, place_vias is kicad_add_via, "
    "set_track_width is kicad_set_track_width.";

json member_or_null(const json& object, const char* key) {
  const json* v = kcore::arg_ptr(object, key);
  return v ? *v : json(nullptr);
}

std::string text_member(const json& object, const char* key) {
  const json* v = kcore::arg_ptr(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The vendor name as the site files it: trimmed, lower case, a space or
// underscore as "-", only ASCII letters, digits and "-" kept.
std::string vendor_slug(std::string_view name) {
  std::string slug;
  for (char c : kcore::ascii_lower(kcore::trim_ws(name))) {
    if (c == ' ' || c == '_' || c == '-') slug += '-';
    else if (std::isalnum(static_cast<unsigned char>(c))) slug += c;
  }
  return slug;
}

// The record of the vendor that fits the board, or the lookup's failure text.
std::variant<json, std::string> find_fab_record(const std::string& name, const json* process, int copper_layers) {
  const std::string slug = vendor_slug(name);
  const kcore::RulePackSite site = kcore::rule_pack_site();
  const std::string address = kcore::fab_record_url(site, slug);
  kcore::Result<std::string> body = kcore::fetch_rules_page(address, site);
  if (!body) return "no record for " + slug + " on zelk/pcb-design-rules (" + body.error().message + ")";
  std::variant<json, std::string> read = kplat::read_outside_json(*body);
  if (const std::string* why = std::get_if<std::string>(&read)) return address + " is not JSON: " + *why;
  const json doc = std::move(std::get<json>(read));
  const json* records = kcore::arg_ptr(doc, "records");
  const json* first = nullptr;
  const json* fitting = nullptr;
  if (records && records->is_array())
    for (const json& r : *records) {
      if (process && !(r.is_object() && r.contains("process") && r["process"] == *process)) continue;
      if (!first) first = &r;
      const json* layers = kcore::arg_ptr(r, "layerCount");
      if (!fitting && layers && layers->is_number() && layers->get<double>() == copper_layers) fitting = &r;
    }
  const json* chosen = fitting ? fitting : first;
  if (!chosen) {
    std::string why = slug + " has no record";
    if (process) why += " for the " + (process->is_string() ? process->get<std::string>() : process->dump()) + " process";
    return why;
  }
  json record = *chosen;
  if (record.is_object()) record["vendor"] = member_or_null(doc, "vendor");
  return record;
}

json zone_polygon_json(const json& pour) {
  return {{"name", member_or_null(pour, "name")},
          {"net", member_or_null(pour, "net")},
          {"layers", json::array({member_or_null(pour, "layer")})},
          {"polygon", member_or_null(pour, "points")}};
}

json rule_constraint_json(const json& rule) {
  json constraints = json::array();
  if (text_member(rule, "kind") == "diffpair") {
    constraints.push_back({{"type", "track_width"},
                           {"min", member_or_null(rule, "minWidth")},
                           {"opt", member_or_null(rule, "width")},
                           {"max", member_or_null(rule, "maxWidth")}});
    constraints.push_back({{"type", "diff_pair_gap"},
                           {"min", member_or_null(rule, "minGap")},
                           {"opt", member_or_null(rule, "gap")},
                           {"max", member_or_null(rule, "maxGap")}});
  } else {
    constraints.push_back({{"type", "track_width"},
                           {"min", member_or_null(rule, "min")},
                           {"opt", member_or_null(rule, "preferred")},
                           {"max", member_or_null(rule, "max")}});
  }
  return {{"name", member_or_null(rule, "name")},
          {"layer", member_or_null(rule, "layer")},
          {"condition", member_or_null(rule, "scope")},
          {"constraints", std::move(constraints)}};
}

void rebuild_return_path_fix(json& reply, const std::string& path, const json& revision) {
  const json* fix = kcore::arg_ptr(reply, "fix");
  if (!fix || !fix->is_object()) return;
  json zones = json::array();
  if (const json* fargs = kcore::arg_ptr(*fix, "args"))
    if (const json* pours = kcore::arg_ptr(*fargs, "pours"); pours && pours->is_array())
      for (const json& p : *pours) zones.push_back(zone_polygon_json(p));
  json plan = *fix;
  plan["verb"] = "kicad_apply_zone_plan";
  plan["args"] = {{"filePath", path},
                  {"expectedRevision", revision},
                  {"frame", "standard"},
                  {"ownedItemIds", json::array()},
                  {"zones", std::move(zones)}};
  plan["note"] = text_member(*fix, "note") + " Then kicad_zone_state {refill:true} and kicad_return_path again.";
  reply["fix"] = std::move(plan);
}

void rebuild_impedance_apply(json& reply, const std::string& path) {
  const json* apply = kcore::arg_ptr(reply, "apply");
  if (!apply || !apply->is_object()) return;
  json rules = member_or_null(*apply, "rules");
  json add = json::array();
  if (rules.is_array())
    for (const json& r : rules) add.push_back(rule_constraint_json(r));
  reply["apply"] = {{"verb", "kicad_custom_rules"},
                    {"args", {{"filePath", path}, {"add", std::move(add)}}},
                    {"rules", std::move(rules)},
                    {"note",
                     "A plan only: nothing changed. Run kicad_custom_rules with args (the rules go into the project's "
                     ".kicad_dru), then kicad_run_drc."}};
}

// The clearance KiCad's DRC applies on this board: the least of what each
// of its nets gets from its class, raised to the board minimum. Every class
// the project lists would also count classes no net of the board is in.
json applied_clearance_rows(const std::string& board_path, const json& board) {
  kcore::Pcb nets;  // the rules read the board's net names only
  std::vector<std::string> names;
  for (const json& name : board.value("nets", json::array()))
    if (name.is_string()) {
      names.push_back(name.get<std::string>());
      nets.nets.push_back({std::nullopt, names.back()});
    }
  const kcore::RouteRules rules = kcore::load_route_rules(std::filesystem::path(board_path), nets);
  const kcore::AppliedClearance least = kcore::least_applied_clearance(rules, names);
  return json::array({{{"kind", "clearance"}, {"name", "net class " + least.className}, {"clearanceMm", least.mm}}});
}

json run_check(const CallContext& call, const json& given, std::string_view tool) {
  const json args = given.is_object() ? given : json::object();
  if (const json* frame = kcore::arg_ptr(args, "frame"); frame && frame->is_string() && *frame != "standard")
    return error_reply("bad_args", "the checks answer in the standard's frame only (mm, y up)", "Leave frame out.");
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return std::move(*refused);
  auto resolved = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&resolved)) return std::move(*refused);
  const BoardSource& source = std::get<BoardSource>(resolved);

  // The snapshot, stack-up and pours from one parse of the board.
  std::variant<json, std::string> parsed = kcore::read_board_for_checks(source.text, source.path);
  json* read = std::get_if<json>(&parsed);
  const json* stack = read ? &(*read)["stack"] : nullptr;
  json copy = args;
  if (tool == "fab_check") {
    if (const json* fab = kcore::arg_ptr(copy, "fab"); fab && fab->is_string()) {
      int layers = 2;
      if (stack)
        if (const json* n = kcore::arg_ptr(*stack, "copperLayers"); n && n->is_number_integer()) layers = n->get<int>();
      auto record = find_fab_record(fab->get<std::string>(), kcore::arg_ptr(copy, "process"), layers);
      if (auto* why = std::get_if<std::string>(&record)) return error_reply("no_fab_record", *why, kNoRecordHint);
      copy["fab"] = std::move(std::get<json>(record));
    }
  }

  if (auto* why = std::get_if<std::string>(&parsed)) return error_reply("board_unparsable", *why, kUnparsableHint);
  const json revision = member_or_null((*read)["board"], "revision");
  const bool assumed_stack = stack->value("fromDefaults", false);

  json input = std::move(*read);
  input["args"] = strip_common_args(copy);
  if (tool == "fab_check") {
    kcore::Result<json> silk = kcore::read_silk_state(source.text, true);
    if (!silk) return error_reply("board_unparsable", silk.error().message, kUnparsableHint);
    input["silk"] = std::move(*silk);
    input["rules"] = applied_clearance_rows(source.path, input["board"]);
    if (const json* fab = kcore::arg_ptr(copy, "fab"); fab && fab->is_object()) {
      input["fab"] = *fab;
      input["args"].erase("fab");
    }
  }

  json reply = edachecks::engine::run(tool, input);
  if (!(reply.is_object() && reply.value("success", false) == true)) return reply;
  reply["revision"] = revision;
  reply["frame"] = "standard";
  if ((tool == "impedance" || tool == "current_capacity") && assumed_stack)
    reply["assumed"] = kAssumedStack;
  if (tool == "return_path") rebuild_return_path_fix(reply, source.path, revision);
  if (tool == "impedance") rebuild_impedance_apply(reply, source.path);
  const std::string engine_hint = text_member(reply, "_hint");
  reply_provenance(reply, source);
  reply["_hint"] = source_note(source) + engine_hint + kVerbMap;
  return reply;
}

}  // namespace

json fab_check(const CallContext& call, const json& args) { return run_check(call, args, "fab_check"); }
json copper_balance(const CallContext& call, const json& args) { return run_check(call, args, "copper_balance"); }
json return_path(const CallContext& call, const json& args) { return run_check(call, args, "return_path"); }
json impedance(const CallContext& call, const json& args) { return run_check(call, args, "impedance"); }
json current_capacity(const CallContext& call, const json& args) { return run_check(call, args, "current_capacity"); }

}  // namespace trelvo::verbs_checks_signal
