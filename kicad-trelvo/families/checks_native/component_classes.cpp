// Verbs of the checks_native family.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/board_edit/component_classes.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/board_source.h"
#include "kicad-trelvo/road/road.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

using json = nlohmann::json;

namespace verbs_checks_native_classes {

constexpr const char* kListHint =
    "Make one with name and members (room:true keeps them together); scope rules with A.hasComponentClass('<name>').";
constexpr const char* kWrittenHint =
    "Written into the closed board (a .zelk-bak beside it). kicad_run_drc checks the room: a member outside it is an "
    "assertion_failure. Scope other rules with A.hasComponentClass('<name>').";

void listing_into(json& reply, const std::string& text, bool standard) {
  json listed = kcore::component_classes(text, standard);
  reply["classes"] = std::move(listed["classes"]);
  reply["rooms"] = std::move(listed["rooms"]);
  reply["frame"] = standard ? "standard" : "kicad";
}

// Takes the class off every footprint and its room off the board, and its
// room rule out of the project's rules file.
json remove_class(const std::string& name, const BoardSource& source, bool standard, bool backup) {
  kcore::Result<std::string> text = kcore::remove_component_class(source.text, name);
  if (text) text = kcore::remove_room_zones(*text, name);
  if (!text) return error_reply("edit_failed", text.error().message, "");

  std::filesystem::path rules = source.path;
  rules.replace_extension(".kicad_dru");
  bool rule_removed = false;
  std::string rules_text;
  if (!kplat::read_file(rules, rules_text)) {
    kcore::Result<std::optional<std::string>> pruned = kcore::remove_custom_rule(rules_text, kcore::room_zone_name(name));
    if (!pruned) return error_reply("edit_failed", pruned.error().message, "Repair the rules file (kicad_custom_rules), then run this again.");
    if (*pruned) {
      kcore::Result<std::string> written = kcore::write_checked_with_backup(rules, **pruned, rules_text);
      if (!written) return core_error_reply(written.error(), "Nothing was changed; check the rules file's permissions.");
      rule_removed = true;
    }
  }

  kcore::Result<std::optional<std::string>> written = kcore::write_planned_copper(source.path, *text, backup, source.text);
  if (!written) return core_error_reply(written.error(), "");
  json reply = {{"success", true}, {"name", name}, {"removed", true}, {"ruleRemoved", rule_removed},
                {"backupPath", written->has_value() ? json(**written) : json(nullptr)}};
  reply_provenance(reply, source);
  listing_into(reply, *text, standard);
  reply["_hint"] = kWrittenHint;
  return reply;
}

json component_classes(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return *refused;
  const bool standard = std::get<bool>(frame);
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const BoardSource& source = std::get<BoardSource>(board);

  const std::optional<std::string> name = string_arg(args, "name");  // character for character, blanks kept
  if (!name) {
    json reply = {{"success", true}};
    reply_provenance(reply, source);
    listing_into(reply, source.text, standard);
    reply["_hint"] = kListHint;
    return reply;
  }
  if (kcore::Status ok = kcore::check_rule_class_name(*name); !ok)
    return error_reply("bad_args", ok.error().message, "Use letters, digits, spaces, - and _.");
  if (source.isLive)
    return error_reply("needs_closed_board",
                       "the board is open in the PCB editor: classes and rooms are written into the file",
                       "Save the board, close it in KiCad, and run this again (listing works live).");
  const json* remove = kcore::arg_ptr(args, "remove");
  const json* backup = kcore::arg_ptr(args, "backup");
  const bool keep_backup = !(backup && backup->is_boolean() && !backup->get<bool>());
  if (remove && remove->is_boolean() && remove->get<bool>()) return remove_class(*name, source, standard, keep_backup);
  return error_reply("not_implemented", "making a component class is not available in this build yet",
                     "List classes (leave name out) or remove one (name and remove:true).");
}

}  // namespace verbs_checks_native_classes

}  // namespace trelvo
