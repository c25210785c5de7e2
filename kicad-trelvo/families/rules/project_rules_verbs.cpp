// The net classes and board constraints of a project file: the caller's
// arguments read into typed edits, one read-plan-write cycle of the project
// layer, and the reply.
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/project/project_rules.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/rules/handlers.h"
#include "kicad-trelvo/families/rules/rules_shared.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_rules {

using nlohmann::json;

json rules_reply(const kcore::CoreError& error) {
  if (error.code == "rule_exists") return core_error_reply(error, "Pass replace:true to swap it, or remove it first.");
  // The project file's refusals: none beside the board, unreadable, or no project JSON.
  if (error.code == "project_not_found")
    return core_error_reply(error, "Netclasses and board constraints live in the .kicad_pro beside the board (same "
                                   "stem). Open the board in KiCad once and save to create it.");
  if (error.code == "project_unreadable") return core_error_reply(error, "Is the file locked by another program?");
  if (error.code == "project_unparsable")
    return core_error_reply(error, "Open the project in KiCad and save it to rewrite the file.");
  if (error.code == "project_open")
    return core_error_reply(error, "Save and close the project in KiCad (kicad_close), then repeat the call; or pass "
                                   "allowOpen:true and reopen the project without saving it first.");
  return core_error_reply(error, kRulesHint);
}

std::optional<std::string> rules_project_arg(const json& args) {
  for (const char* key : {"projectPath", "filePath", "boardPath"}) {
    const json* v = kcore::arg_ptr(args, key);
    if (v && v->is_string()) {
      std::string path = kcore::trim_ws(v->get_ref<const std::string&>());
      if (path.empty()) return std::nullopt;
      return path;
    }
  }
  return std::nullopt;
}

bool rules_has_edit(const json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json* v = kcore::arg_ptr(args, key);
    if (v && !v->is_null()) return true;
  }
  return false;
}

namespace {

kcore::CoreError rules_input_error(std::string code, std::string message) {
  return kcore::core_error(std::move(code), std::move(message));
}

// A length or count argument: a finite number, zero or more.
kcore::Result<double> mm_value(const json* value, std::string_view field) {
  if (!value || !value->is_number())
    return rules_input_error("invalid_value", std::string(field) + " must be a number in mm");
  const double v = value->get<double>();
  if (!std::isfinite(v) || v < 0)
    return rules_input_error("invalid_value", std::string(field) + " must be a finite, non-negative number in mm");
  return v == 0 ? 0.0 : v;
}

std::vector<std::string> rules_strings(const json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const json& e : *list)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// ---- net classes ----

kcore::Result<kcore::NetclassUpdate> netclass_update(const json& element) {
  const json* given = kcore::arg_ptr(element, "name");
  kcore::NetclassUpdate update;
  if (given && given->is_string()) update.name = kcore::trim_ws(given->get_ref<const std::string&>());
  if (update.name.empty()) return rules_input_error("invalid_set", "every class in set needs a name");
  const auto fields = kcore::netclass_fields();
  std::optional<double> diameter, drill;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json* v = element.contains(fields[i].arg) ? kcore::arg_ptr(element, fields[i].arg)
                                                     : kcore::arg_ptr(element, fields[i].stored);
    if (!v || v->is_null()) continue;
    kcore::Result<double> mm = mm_value(v, fields[i].arg);
    if (!mm) return mm.error();
    update.values.emplace_back(i, *mm);
    if (fields[i].arg == "viaDiameter") diameter = *mm;
    if (fields[i].arg == "viaDrill") drill = *mm;
  }
  if (diameter && drill && !(*drill < *diameter))
    return rules_input_error("invalid_value", "class " + update.name + ": viaDrill " + kcore::shortest_decimal(*drill) +
                                                  " must be smaller than viaDiameter " +
                                                  kcore::shortest_decimal(*diameter));
  return update;
}

// The four edits of one call, read in the order they apply.
kcore::Result<kcore::NetclassEdit> netclass_edit(const json& args) {
  kcore::NetclassEdit edit;
  if (const json* set = kcore::arg_ptr(args, "set")) {
    if (!set->is_object() && !set->is_array())
      return rules_input_error("invalid_set",
                               "set is {name, clearance?, trackWidth?, viaDiameter?, viaDrill?, diffPairWidth?, "
                               "diffPairGap?, ...} or a list of them");
    edit.set.emplace();
    for (const json& element : set->is_object() ? json::array({*set}) : *set) {
      kcore::Result<kcore::NetclassUpdate> update = netclass_update(element);
      if (!update) return update.error();
      edit.set->push_back(std::move(*update));
    }
  }
  if (const json* assign = kcore::arg_ptr(args, "assign")) {
    const json* cls = assign->is_object() && assign->contains("netclass") ? kcore::arg_ptr(*assign, "netclass")
                                                                          : kcore::arg_ptr(*assign, "class");
    if (!cls || !cls->is_string())
      return rules_input_error("invalid_assign", "assign is {netclass, patterns:[\"USB_*\", \"GND\"]}");
    std::vector<std::string> patterns = rules_strings(
        assign->contains("patterns") ? kcore::arg_ptr(*assign, "patterns") : kcore::arg_ptr(*assign, "nets"));
    if (patterns.empty())
      return rules_input_error("invalid_assign", "assign.patterns lists at least one pattern or net name");
    edit.assign = kcore::NetclassAssign{cls->get<std::string>(), std::move(patterns)};
  }
  if (const json* unassign = kcore::arg_ptr(args, "unassign")) {
    kcore::NetclassUnassign withdraw{rules_strings(kcore::arg_ptr(*unassign, "patterns")), std::nullopt};
    if (const json* cls = kcore::arg_ptr(*unassign, "netclass"); cls && cls->is_string())
      withdraw.netclass = cls->get<std::string>();
    edit.unassign = std::move(withdraw);
  }
  if (const json* remove = kcore::arg_ptr(args, "remove"); remove && remove->is_string())
    edit.remove = remove->get<std::string>();
  return edit;
}

// ---- board constraints ----

kcore::Result<kcore::BoardRulesEdit> board_rules_edit(const json& args) {
  kcore::BoardRulesEdit edit;
  if (const json* rules = kcore::arg_ptr(args, "rules")) {
    if (!rules->is_object()) return rules_input_error("invalid_rules", "rules is an object like {\"minClearance\": 0.15}");
    edit.rules.emplace();
    for (const auto& [key, value] : rules->items()) {  // sorted by key
      const kcore::BoardConstraintKey* constraint = kcore::find_board_constraint(key);
      if (!constraint) {
        json known = json::array();
        for (const kcore::BoardConstraintKey& k : kcore::board_constraint_keys()) known.push_back(k.arg);
        return kcore::with_detail(rules_input_error("unknown_rule", "unknown board constraint " + key), "known",
                                  std::move(known));
      }
      kcore::Result<double> mm = mm_value(&value, key);
      if (!mm) return mm.error();
      edit.rules->emplace_back(constraint, *mm);
    }
  }
  if (const json* widths = kcore::arg_ptr(args, "trackWidths")) {
    if (!widths->is_array()) return rules_input_error("invalid_track_widths", "trackWidths is a list of widths in mm");
    edit.trackWidths.emplace();
    for (const json& w : *widths) {
      kcore::Result<double> mm = mm_value(&w, "trackWidths[]");
      if (!mm) return mm.error();
      if (!(*mm > 0)) return rules_input_error("invalid_value", "every track width must be positive");
      edit.trackWidths->push_back(*mm);
    }
    edit.trackWidthsGiven = std::make_shared<const json>(*widths);
  }
  if (const json* vias = kcore::arg_ptr(args, "viaSizes")) {
    if (!vias->is_array())
      return rules_input_error("invalid_via_sizes", "viaSizes is a list of {diameter, drill} in mm");
    edit.viaSizes.emplace();
    for (const json& v : *vias) {
      kcore::Result<double> diameter = mm_value(kcore::arg_ptr(v, "diameter"), "viaSizes[].diameter");
      if (!diameter) return diameter.error();
      kcore::Result<double> drill = mm_value(kcore::arg_ptr(v, "drill"), "viaSizes[].drill");
      if (!drill) return drill.error();
      if (*drill == 0 || !(*drill < *diameter))
        return rules_input_error("invalid_value", "via " + kcore::shortest_decimal(*diameter) + "/" +
                                                      kcore::shortest_decimal(*drill) +
                                                      ": drill must be positive and smaller than the diameter");
      edit.viaSizes->push_back({*diameter, *drill});
    }
    edit.viaSizesGiven = std::make_shared<const json>(*vias);
  }
  if (const json* pairs = kcore::arg_ptr(args, "diffPairs")) {
    if (!pairs->is_array())
      return rules_input_error("invalid_diff_pairs", "diffPairs is a list of {width, gap, viaGap?} in mm");
    edit.diffPairs.emplace();
    for (const json& p : *pairs) {
      kcore::Result<double> width = mm_value(kcore::arg_ptr(p, "width"), "diffPairs[].width");
      if (!width) return width.error();
      kcore::Result<double> gap = mm_value(kcore::arg_ptr(p, "gap"), "diffPairs[].gap");
      if (!gap) return gap.error();
      double via_gap = *gap;
      if (p.is_object() && p.contains("viaGap")) {
        kcore::Result<double> given = mm_value(kcore::arg_ptr(p, "viaGap"), "diffPairs[].viaGap");
        if (!given) return given.error();
        via_gap = *given;
      }
      edit.diffPairs->push_back({*width, *gap, via_gap});
    }
    edit.diffPairsGiven = std::make_shared<const json>(*pairs);
  }
  return edit;
}

// ---- the cycle ----

struct RulesVerb {
  std::initializer_list<const char*> editKeys;
  std::string_view readHint;
  std::function<kcore::Status(const json& args, json& project, json& changes)> edit;
  std::function<json(const json& project, const std::filesystem::path& project_file)> report;
};

json project_rules_verb(const json& args, const RulesVerb& verb) {
  const std::optional<std::string> given = rules_project_arg(args);
  if (!given)
    return error_reply("missing_arg", "Pass projectPath (the .kicad_pro) or filePath (the board beside it)", kRulesHint);
  kcore::ProjectRulesCall call{.given = *given,
                               .dryRun = kcore::safety_flag(args, "dryRun"),
                               .allowOpen = bool_arg(args, "allowOpen"),
                               .report = verb.report};
  if (rules_has_edit(args, verb.editKeys))
    call.edit = [&](json& project, json& changes) { return verb.edit(args, project, changes); };
  kcore::Result<kcore::ProjectRulesOutcome> done = kcore::run_project_rules(call);
  if (!done) return rules_reply(done.error());

  json reply = {{"success", true}, {"projectPath", done->projectPath}};
  if (done->stage == kcore::ProjectRulesStage::Read) {
    reply["mutated"] = false;
    reply["kicadOpen"] = done->kicadOpen;
    reply["_hint"] = verb.readHint;
  } else {
    reply["changes"] = *done->changes;
    reply["changeCount"] = done->changes->size();
    reply["dryRun"] = call.dryRun;
    reply["mutated"] = done->stage == kcore::ProjectRulesStage::Written;
    reply["kicadOpen"] = done->kicadOpen;
    switch (done->stage) {
      case kcore::ProjectRulesStage::NoChange:
        reply["_hint"] = "Nothing to change: the project already has these values. Nothing was written.";
        break;
      case kcore::ProjectRulesStage::DryRun:
        reply["_hint"] =
            "dryRun: the changes above were computed and nothing was written. Submit without dryRun to write them.";
        break;
      default:
        reply["backup"] = done->backup;
        reply["kicadMustReload"] = true;
        reply["_hint"] =
            "Written. KiCad reads the project file when the project or board is opened and writes its own copy back "
            "when you save, so close KiCad (or the project) before this edit and reopen it afterwards; an editor "
            "that was open during the edit will overwrite it on its next save.";
    }
  }
  // Locks that a KiCad no longer running here left behind: they hold nothing.
  if (!done->staleLocks.empty()) reply["staleLocks"] = done->staleLocks;
  for (const auto& [key, value] : done->report->items()) reply[key] = value;
  return reply;
}

}  // namespace

json netclasses(const json& args) {
  return project_rules_verb(
      args, {.editKeys = {"set", "assign", "unassign", "remove"},
             .readHint = "Read only. Edit with set / assign / unassign / remove (several in one call land as one write).",
             .edit =
                 [](const json& a, json& project, json& changes) -> kcore::Status {
                   kcore::Result<kcore::NetclassEdit> edit = netclass_edit(a);
                   if (!edit) return edit.error();
                   return kcore::apply_netclass_edit(project, *edit, changes);
                 },
             .report =
                 [](const json& project, const std::filesystem::path& file) {
                   std::filesystem::path board = file;
                   board.replace_extension(".kicad_pcb");
                   return kcore::netclass_report(project, kcore::board_net_names(board));
                 }});
}

json board_rules(const json& args) {
  return project_rules_verb(
      args, {.editKeys = {"rules", "trackWidths", "viaSizes", "diffPairs"},
             .readHint = "Read only. Edit with rules / trackWidths / viaSizes / diffPairs.",
             .edit =
                 [](const json& a, json& project, json& changes) -> kcore::Status {
                   // A project KiCad never saved a board into is refused before
                   // any argument is looked at.
                   if (kcore::Status present = kcore::check_design_settings(project); !present) return present;
                   kcore::Result<kcore::BoardRulesEdit> edit = board_rules_edit(a);
                   if (!edit) return edit.error();
                   return kcore::apply_board_rules_edit(project, *edit, changes);
                 },
             .report = [](const json& project, const std::filesystem::path&) {
               return kcore::board_settings_report(project);
             }});
}

}  // namespace trelvo::verbs_rules
