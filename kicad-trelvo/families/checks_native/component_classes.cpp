// Verbs of the checks_native family.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/board_edit/class_rooms.h"
#include "kicad-core/board_edit/component_classes.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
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

// The listing into the reply; the refusal when the board does not read.
std::optional<json> listing_into(json& reply, const std::string& text, bool standard) {
  kcore::Result<json> listed = kcore::component_classes(text, standard);
  if (!listed) return core_error_reply(listed.error(), "A damaged file opens and saves in KiCad to repair it.");
  reply["classes"] = std::move((*listed)["classes"]);
  reply["rooms"] = std::move((*listed)["rooms"]);
  reply["frame"] = standard ? "standard" : "kicad";
  return std::nullopt;
}

// The rules file beside the board: its text, empty when there is none yet.
kcore::Result<std::string> rules_text_of(const std::filesystem::path& rules) {
  std::error_code ec;
  if (!std::filesystem::exists(rules, ec) && !ec) return std::string();
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(rules, text))
    return kcore::with_detail(kcore::core_error("rules_unreadable", "could not read " + rules.generic_string() + ": " + *why),
                              "mutated", false);
  return text;
}

// The board goes first; when the rules file then cannot be written the board
// is put back as it was read, so a room never outlives its rule or the reverse.
json write_board_then_rules(const BoardSource& source, const std::string& board_text, bool backup,
                            const std::filesystem::path& rules, const std::optional<std::string>& new_rules,
                            const std::string& old_rules, std::optional<std::string>& backup_path) {
  kcore::Result<std::optional<std::string>> written = kcore::write_planned_copper(source.path, board_text, backup, source.text);
  if (!written) return core_error_reply(written.error(), "");
  backup_path = *written;
  if (!new_rules) return nullptr;
  // A rules file that was missing when read is expected missing (empty) now:
  // one created meanwhile refuses this write instead of being replaced.
  kcore::Result<std::string> rules_written = kcore::write_checked_with_backup(rules, *new_rules, old_rules);
  if (rules_written) return nullptr;
  std::optional<std::string> restore_failed = kcore::write_file_atomic(source.path, source.text);
  json refused = core_error_reply(rules_written.error(), "Nothing was changed; check the rules file and its folder.");
  refused["mutated"] = restore_failed.has_value();
  if (restore_failed) refused["boardRestoreError"] = *restore_failed;
  return refused;
}

json written_reply(json reply, const BoardSource& source, const std::string& text, bool standard,
                   const std::optional<std::string>& backup_path) {
  reply["backupPath"] = backup_path ? json(*backup_path) : json(nullptr);
  reply_provenance(reply, source);
  if (std::optional<json> refused = listing_into(reply, text, standard)) return std::move(*refused);
  reply["_hint"] = kWrittenHint;
  return reply;
}

// Takes the class off every footprint and its room off the board, and its
// room rule out of the project's rules file.
json remove_class(const std::string& name, const BoardSource& source, bool standard, bool backup) {
  kcore::Result<std::string> text = kcore::remove_component_class(source.text, name);
  if (text) text = kcore::remove_room_zones(*text, name);
  if (!text) return core_error_reply(text.error(), "");

  std::filesystem::path rules = source.path;
  rules.replace_extension(".kicad_dru");
  kcore::Result<std::string> rules_text = rules_text_of(rules);
  if (!rules_text) return core_error_reply(rules_text.error(), "Check the rules file beside the board.");
  kcore::Result<std::optional<std::string>> pruned = kcore::remove_custom_rule(*rules_text, kcore::room_zone_name(name));
  if (!pruned) return error_reply("edit_failed", pruned.error().message, "Repair the rules file (kicad_custom_rules), then run this again.");
  if (*text == source.text && !*pruned)
    return error_reply("class_not_found", "no footprint, room or rule carries the class \"" + name + "\"",
                       "Leave name out to list the classes; names are taken character for character.");

  std::optional<std::string> backup_path;
  json refused = write_board_then_rules(source, *text, backup, rules, *pruned, *rules_text, backup_path);
  if (!refused.is_null()) return refused;
  return written_reply({{"success", true}, {"name", name}, {"removed", true}, {"ruleRemoved", pruned->has_value()}},
                       source, *text, standard, backup_path);
}

// The room's box in KiCad's frame, or the failure reply.
std::variant<std::array<double, 4>, json> room_box(const json& room, const std::string& text, const BoardSource& source,
                                                   const std::vector<std::string>& members, bool standard) {
  if (room.is_object() && room.contains("rect") && room["rect"].is_array() && room["rect"].size() == 4) {
    const json& r = room["rect"];
    if (!std::all_of(r.begin(), r.end(), [](const json& v) { return v.is_number(); }))
      return error_reply("bad_args", "room.rect takes four numbers [x1, y1, x2, y2] in mm", "room: {rect: [10, 5, 30, 25]}");
    double x1 = r[0].get<double>(), y1 = r[1].get<double>(), x2 = r[2].get<double>(), y2 = r[3].get<double>();
    if (standard) y1 = -y1, y2 = -y2;
    return std::array<double, 4>{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
  }
  const double margin = room.is_object() && room.contains("marginMm") && room["marginMm"].is_number() ? room["marginMm"].get<double>() : 1.0;
  auto snapshot = kcore::read_board_snapshot(text, source.path, false);
  if (auto* why = std::get_if<std::string>(&snapshot)) return error_reply("edit_failed", *why, "");
  const json& pads = std::get<json>(snapshot).contains("pads") ? std::get<json>(snapshot)["pads"] : json();
  std::optional<std::array<double, 4>> box = kcore::member_pad_box(pads, members, margin);
  if (!box)
    return error_reply("no_pads", "none of the members has pads on the board to fit a room around",
                       "Pass room: {rect: [x1, y1, x2, y2]}.");
  return *box;
}

json make_class(const std::string& name, const json& args, const BoardSource& source, bool standard, bool backup) {
  const std::vector<std::string> wanted = string_entries(kcore::arg_ptr(args, "members"));
  if (wanted.empty())
    return error_reply("bad_args", "members is required to make a class", "members: [\"U1\", \"R1\"]; leave name out to list.");
  kcore::Result<kcore::ClassMembership> made = kcore::add_component_class(source.text, name, wanted);
  if (!made) return core_error_reply(made.error(), "");
  std::string text = std::move(made->text);
  json reply = {{"success", true}, {"name", name}, {"members", made->members}, {"missing", made->missing}};

  std::filesystem::path rules = source.path;
  rules.replace_extension(".kicad_dru");
  std::optional<std::string> new_rules;
  std::string old_rules;
  const json* room = kcore::arg_ptr(args, "room");
  if (room && !room->is_null() && *room != json(false)) {
    auto box = room_box(*room, text, source, wanted, standard);
    if (auto* refused = std::get_if<json>(&box)) return *refused;
    const std::array<double, 4> b = std::get<std::array<double, 4>>(box);
    kcore::Result<std::string> cleared = kcore::remove_room_zones(text, name);
    if (!cleared) return error_reply("edit_failed", cleared.error().message, "");
    text = kcore::append_board_items(*cleared, {kcore::room_zone_text(name, b)});
    kcore::Result<std::string> rule = kcore::room_rule_text(name);
    if (!rule) return core_error_reply(rule.error(), "Use letters, digits, spaces, - and _.");
    kcore::Result<std::string> rules_text = rules_text_of(rules);
    if (!rules_text) return core_error_reply(rules_text.error(), "Check the rules file beside the board.");
    old_rules = *rules_text;
    kcore::Result<std::string> put = kcore::insert_custom_rule(old_rules, *rule, true);
    if (!put) return error_reply("edit_failed", put.error().message, "Repair the rules file (kicad_custom_rules), then run this again.");
    new_rules = std::move(*put);
    reply["room"] = *rule;
    reply["roomMm"] = kcore::rounded_box_json(b, standard);
  }
  std::optional<std::string> backup_path;
  json refused = write_board_then_rules(source, text, backup, rules, new_rules, old_rules, backup_path);
  if (!refused.is_null()) return refused;
  return written_reply(std::move(reply), source, text, standard, backup_path);
}

json component_classes(const CallContext& call, const json& args) {
  auto frame = parse_frame_arg(call);
  if (auto* refused = std::get_if<json>(&frame)) return *refused;
  const bool standard = std::get<bool>(frame);
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const BoardSource& source = std::get<BoardSource>(board);

  const json* remove = kcore::arg_ptr(args, "remove");
  const bool removing = remove && *remove == json(true);
  const std::optional<std::string> name = string_arg(args, "name");  // character for character, blanks kept
  if (!name || name->find_first_not_of(" \t\r\n") == std::string::npos) {
    // A blank name with members or remove is a slip, not a request for the list.
    if (removing || arg_present(args, "members"))
      return error_reply("bad_args", "name is required to make or remove a class", "name: \"Channel A\"; leave name out to list.");
    json reply = {{"success", true}};
    reply_provenance(reply, source);
    if (std::optional<json> refused = listing_into(reply, source.text.str(), standard)) return std::move(*refused);
    reply["_hint"] = kListHint;
    return reply;
  }
  if (kcore::Status ok = kcore::check_rule_class_name(*name); !ok)
    return error_reply("bad_args", ok.error().message, "Use letters, digits, spaces, - and _.");
  if (source.isLive)
    return error_reply("needs_closed_board",
                       "the board is open in the PCB editor: classes and rooms are written into the file",
                       "Save the board, close it in KiCad, and run this again (listing works live).");
  const json* backup = kcore::arg_ptr(args, "backup");
  const bool keep_backup = !(backup && backup->is_boolean() && !backup->get<bool>());
  if (removing) return remove_class(*name, source, standard, keep_backup);
  // KiCad's rule expressions read a backslash as an escape: a new class keeps clear of it.
  if (name->find('\\') != std::string::npos)
    return error_reply("bad_args", "a new class name cannot hold a backslash", "Use letters, digits, spaces, - and _.");
  return make_class(*name, args, source, standard, keep_backup);
}

}  // namespace verbs_checks_native_classes

}  // namespace trelvo
