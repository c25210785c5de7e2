// The board brought in line with its schematic from outside KiCad: a plan by
// default, and on request the update written into the closed board file with
// a backup, read back and compared again.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/safety_flags.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/pcb_sync/board_sync.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/pcb_sync/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_pcb_sync {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateFailureHint =
    "Read kicad_placement_state (or kicad_routing_state) for the refs, pads and nets of this board, then call again.";

std::string entry_text(const json& entry, const char* key) {
  const json* v = entry.is_object() && entry.contains(key) ? &entry[key] : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The plan as lines an agent can read out: one header per kind of change,
// then one indented line per change.
json change_order_lines(const json& plan) {
  json lines = json::array();
  if (!plan.is_object()) return lines;
  struct Kind {
    const char* title;
    const char* list;
    std::string (*text)(const json&);
  };
  static const Kind kKinds[] = {
      {"Add footprints", "missingFootprints",
       [](const json& e) { return entry_text(e, "ref") + " " + entry_text(e, "value") + " " + entry_text(e, "footprint"); }},
      {"Remove footprints", "extraFootprints",
       [](const json& e) { return entry_text(e, "ref") + " " + entry_text(e, "value") + " " + entry_text(e, "footprint"); }},
      {"Change values", "changedValues",
       [](const json& e) { return entry_text(e, "ref") + ": " + entry_text(e, "from") + " to " + entry_text(e, "to"); }},
      {"Change footprints", "changedFootprints",
       [](const json& e) { return entry_text(e, "ref") + ": " + entry_text(e, "from") + " to " + entry_text(e, "to"); }},
      {"Update fields", "changedFields",
       [](const json& e) {
         std::string names;
         for (const json& f : e.value("fields", json::array())) names += (names.empty() ? "" : ", ") + entry_text(f, "name");
         return entry_text(e, "ref") + ": " + names;
       }},
      {"Change pad nets", "padNetChanges",
       [](const json& e) {
         return "{\"from\":" + json(entry_text(e, "from")).dump() + ",\"pad\":" + json(entry_text(e, "pad")).dump() +
                ",\"to\":" + json(entry_text(e, "to")).dump() + "}";
       }},
      {"Link to symbols", "relinks", [](const json& e) { return entry_text(e, "ref"); }},
      {"Duplicate footprints", "duplicateFootprints",
       [](const json& e) { return e.is_string() ? e.get<std::string>() : std::string(); }},
  };
  for (const Kind& kind : kKinds) {
    const json list = plan.value(kind.list, json::array());
    if (!list.is_array() || list.empty()) continue;
    lines.push_back(std::string(kind.title) + " (" + std::to_string(list.size()) + ")");
    for (const json& e : list) lines.push_back("  " + kind.text(e));
  }
  return lines;
}

// The keys every reply with a plan carries, in the shape of KiCad's own
// dialog: what would be added and removed, the change lines, the steps run.
json finish(json reply) {
  if (!reply.contains("plan") || !reply["plan"].is_object()) return reply;
  const json& plan = reply["plan"];
  json add = json::array(), remove = json::array();
  for (const json& e : plan.value("missingFootprints", json::array())) add.push_back(entry_text(e, "ref"));
  for (const json& e : plan.value("extraFootprints", json::array())) remove.push_back(entry_text(e, "ref"));
  const json counts = plan.value("counts", json::object());
  const bool executed = reply.value("mutated", false);
  reply["preview"] = {{"addParts", std::move(add)},
                      {"removeParts", std::move(remove)},
                      {"sheetParts", counts.value("schematicComponents", json(0))},
                      {"boardParts", counts.value("boardFootprints", json(0))}};
  reply["changeOrder"] = change_order_lines(plan);
  reply["executed"] = executed;
  reply["afterExecute"] = reply.contains("after") ? change_order_lines(reply["after"]) : json::array();
  reply["board"] = reply.value("boardPath", json(nullptr));
  reply["dialogs"] = json::array();
  reply["steps"] = executed ? json{"netlist", "compare", "apply to the closed board file"} : json{"netlist", "compare"};
  return reply;
}

// The library nickname of a "Library:Footprint" id; empty without one.
std::string library_of(const std::string& id) {
  const std::size_t colon = id.find(':');
  return colon == std::string::npos ? std::string() : id.substr(0, colon);
}

// A partial update says so: each part the update left out, with why, and
// for a library that no fp-lib-table names, that library and the parts that
// need it. Nothing else of the reply changes.
void say_what_was_not_applied(json& reply, bool written) {
  const json& left = reply["done"]["notApplied"];
  if (!left.is_array() || left.empty()) return;
  json lines = json::array();
  std::vector<std::string> refs;
  // nickname -> the parts that need it, in the order the update met them.
  std::vector<std::pair<std::string, std::vector<std::string>>> unregistered;
  for (const json& e : left) {
    const std::string reason = entry_text(e, "reason");
    const bool add = entry_text(e, "change") == "add";
    const std::string id = add ? entry_text(e, "footprint") : entry_text(e, "to");
    const std::string ref = entry_text(e, "ref");
    lines.push_back(ref + " (" + (add ? "add " : "footprint to ") + id + "): " + reason);
    refs.push_back(ref);
    if (reason.find("no library named") == std::string::npos) continue;
    const std::string library = library_of(id);
    auto at = std::find_if(unregistered.begin(), unregistered.end(), [&](const auto& u) { return u.first == library; });
    if (at == unregistered.end()) at = unregistered.insert(unregistered.end(), {library, {}});
    at->second.push_back(ref);
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  };
  reply["inSync"] = false;
  reply["partial"] = true;
  reply["notAppliedLines"] = lines;
  reply["notAppliedRefs"] = refs;
  std::string hint = std::string(written ? "Partly applied: " : "Nothing was written: ") + std::to_string(left.size()) +
                     " change(s) could not be applied, for " + joined(refs) + " (notAppliedLines says why).";
  if (!unregistered.empty()) {
    json libraries = json::array();
    for (const auto& [library, parts] : unregistered) {
      libraries.push_back({{"library", library}, {"refs", parts}});
      hint += " Library " + library + " (for " + joined(parts) + ") is in no fp-lib-table:";
    }
    reply["librariesToRegister"] = std::move(libraries);
    hint += " kicad_install_library {libraryPath: the .pretty folder, libraryType:\"footprint\", libraryName: that name} "
            "registers each (or kicad_sch_set_property points the symbol's Footprint field at a library that is), then "
            "call again.";
  } else {
    hint += " Fix what each line names, then call again.";
  }
  if (written) hint += " " + reply.value("_hint", std::string());
  reply["_hint"] = hint;
  reply["output"] = std::string(written ? "Board updated in part: " : "Board not updated: ") +
                    std::to_string(left.size()) + " change(s) not applied (" + joined(refs) + ")";
}

kcore::KicadPaths primary_kicad_paths() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::optional<kcore::KicadInstall> first;
  if (!detection.installs.empty()) first = detection.installs.front();
  return kcore::kicad_path_context(first);
}

// The comparison, with library ids left out when they are not to be updated.
json plan_of(const kcore::Pcb& pcb, const kcore::KicadNetlist& netlist, bool update_footprints) {
  json plan = kcore::compare_schematic_to_board(pcb, netlist);
  if (!update_footprints) {
    const std::size_t left = plan["changedFootprints"].size();
    plan["changedFootprints"] = json::array();
    plan["changeCount"] = plan["changeCount"].get<std::size_t>() - left;
    plan["inSync"] = plan["changeCount"] == 0;
    plan["footprintsNotCompared"] = true;
  }
  return plan;
}

}  // namespace

json update_pcb_from_schematic(const json& given) {
  json args = given;
  // dryRun:true keeps it a plan whatever else the call asks.
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  const bool execute = bool_arg(args, "execute") && !dry_run;
  const bool apply = execute || (bool_arg(args, "apply") && !dry_run);
  const bool delete_extra = bool_arg(args, "deleteExtra") || bool_arg(args, "allowRemovals");
  const bool keep_board_only = bool_arg(args, "keepBoardOnly");
  const json* update_given = find_arg(args, "updateFootprints");
  const bool update_footprints = !(update_given && *update_given == false);
  const std::optional<std::string> project = nonempty_str_arg(args, "projectPath");
  std::optional<std::string> board = first_string_arg(args, {"filePath", "boardPath"});
  if (!board && project) board = kcore::to_forward_slashes(fs::path(*project).replace_extension("kicad_pcb"));

  // kicad-cli reads a leading "-" as an option: such a path never reaches it.
  for (const auto& [key, value] : {std::pair<const char*, std::optional<std::string>>{"filePath", board},
                                   {"schematicPath", nonempty_str_arg(args, "schematicPath")},
                                   {"projectPath", project},
                                   {"netlistPath", nonempty_str_arg(args, "netlistPath")}})
    if (value && kcore::trim_ws(*value).starts_with('-'))
      return error_reply("invalid_path", std::string(key) + " begins with \"-\": " + *value,
                         "Pass the file's absolute path.");

  kcore::Result<kcore::LoadedBoard> loaded = kcore::load_board_for_edit(board, true);
  if (!loaded) return core_error_reply(loaded.error(), "Pass the board's absolute .kicad_pcb path as filePath.");
  const fs::path board_path(loaded->path);
  // A KiCad 5 board keeps (module ...) lists, which only the full read takes in.
  if (loaded->pcb.footprints.empty() && loaded->text.view().find("(module") != std::string::npos)
    if (kcore::Result<kcore::Pcb> full = kcore::parse_pcb(loaded->text, loaded->path, kcore::PcbDetail::Geometry))
      loaded->pcb = std::move(*full);

  kcore::Result<kcore::NetlistSource> netlist = kcore::load_netlist_source(
      {string_arg(args, "netlistPath"), string_arg(args, "schematicPath"), project}, board_path);
  if (!netlist) {
    json reply = core_error_reply(netlist.error(), "");
    if (netlist.error().code == "not_installed") reply["alternatives"] = kicad_alternatives();
    return reply;
  }

  json reply = {{"success", true},
                {"boardPath", kcore::to_forward_slashes(board_path)},
                {"netlistFrom", netlist->source},
                {"plan", plan_of(loaded->pcb, netlist->netlist, update_footprints)},
                {"mutated", false},
                {"dryRun", !apply}};
  const json& plan = reply["plan"];
  if (const json& off = plan["excludedFromBoard"]; !off.empty()) {
    std::string refs;
    for (const json& r : off) refs += (refs.empty() ? "" : ", ") + r.get<std::string>();
    reply["_note"] = refs + ": the schematic keeps these off the board (Exclude from board), so they are left out of "
                            "the compare and the update, as KiCad's Update PCB leaves them; a footprint of theirs on "
                            "the board counts as extra.";
  }
  if (!apply) {
    reply["_hint"] = plan["inSync"] == true
                         ? "The board matches the schematic; nothing to apply."
                         : "Plan only. apply:true writes it to the board file (the board must be closed in KiCad). In an "
                           "open KiCad, Tools > Update PCB from Schematic (F8) does the same live.";
    return finish(std::move(reply));
  }
  if (plan["inSync"] == true) {
    reply["_hint"] = "The board matches the schematic; nothing was written.";
    return finish(std::move(reply));
  }
  auto failure = [&](json error) {
    error["plan"] = plan;
    error["mutated"] = false;
    error["boardPath"] = reply["boardPath"];
    return finish(std::move(error));
  };
  if (execute && !delete_extra && !keep_board_only && !plan["extraFootprints"].empty())
    return failure(error_reply(
        "removals_not_allowed", "the change would delete board parts that are on no sheet",
        "preview.removeParts names them. allowRemovals:true deletes them; keepBoardOnly:true updates the rest and "
        "leaves them on the board. A part ticked Not in schematic in KiCad's footprint properties (a fiducial, a "
        "mounting hole) is never counted here."));
  if (std::optional<fs::path> lock = kcore::kicad_lock_file(board_path)) {
    json error = error_reply("board_open",
                             "KiCad has this board open: the file cannot be updated under it, and a live update is not "
                             "offered (the IPC API cannot load library footprints into the editor)",
                             "In that KiCad run Tools > Update PCB from Schematic (F8); or save and close the board "
                             "(kicad_close) and call again with apply:true.");
    error["lock"] = kcore::to_forward_slashes(*lock);
    return failure(std::move(error));
  }

  const kcore::KicadPaths paths = primary_kicad_paths();
  const kcore::FootprintLibraryLookup libraries(paths, board_path);
  kcore::Result<kcore::SchematicUpdate> update = kcore::apply_schematic_update(
      loaded->text, loaded->pcb, netlist->netlist, {.deleteExtra = delete_extra, .updateFootprints = update_footprints},
      libraries);
  if (!update) {
    json error = bare_error_reply(update.error());
    if (!error.contains("_hint")) error["_hint"] = kUpdateFailureHint;
    return failure(std::move(error));
  }
  if (update->text == loaded->text) {
    reply["done"] = std::move(update->report);
    reply["_hint"] = "The board matches the schematic as far as this update goes; nothing was written.";
    say_what_was_not_applied(reply, false);
    return finish(std::move(reply));
  }
  kcore::Result<std::optional<std::string>> written =
      kcore::write_planned_copper(board_path, update->text, true, loaded->text);
  if (!written) return failure(core_error_reply(written.error(), ""));

  kcore::Result<kcore::Pcb> reread = kcore::parse_pcb(update->text, loaded->path);
  reply["mutated"] = true;
  reply["done"] = std::move(update->report);
  reply["backup"] = written->value_or("");
  reply["after"] = reread ? plan_of(*reread, netlist->netlist, update_footprints) : json(nullptr);
  reply["_hint"] =
      "Written to the closed board file. Next: kicad_placement_state shows the new parts in their row below the "
      "board; place them with kicad_move_footprint once the board is open, then route. after.changeCount is what is "
      "still different (marked extras stay until deleteExtra:true).";
  say_what_was_not_applied(reply, true);
  return finish(std::move(reply));
}

}  // namespace trelvo::verbs_pcb_sync
