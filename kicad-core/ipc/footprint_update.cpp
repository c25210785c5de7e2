#include "kicad-core/ipc/footprint_update.h"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/commit.h"
#include "kicad-core/ipc/item_commands.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"

namespace kcore::ipc {

using json = nlohmann::json;

namespace footprint_update_file {

// FootprintAttributes field of each attribute flag.
const std::map<std::string, std::uint32_t>& flag_fields() {
  static const std::map<std::string, std::uint32_t> kFields = {
      {"boardOnly", 3},      {"excludeFromPosFiles", 4}, {"excludeFromBom", 5},
      {"allowMissingCourtyard", 6}, {"dnp", 7},          {"allowSoldermaskBridges", 9}};
  return kFields;
}

CoreError refused(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

// The Field message with its text replaced; none when it carries no text.
std::optional<std::string> field_with_text(std::string_view field, const std::string& text) {
  bool found = false;
  auto r = pb::pb_rewrite_message(field, [&](std::uint32_t f, std::uint8_t w, pb::Slice board_text) -> pb::Decision {
    if (f != 3 || w != 2) return pb::Keep{};
    auto bt = pb::pb_rewrite_message(board_text, [&](std::uint32_t g, std::uint8_t gw, pb::Slice t) -> pb::Decision {
      if (g != 2 || gw != 2) return pb::Keep{};
      found = true;
      bool had = false;
      auto nt = pb::pb_rewrite_message(t, [&](std::uint32_t h, std::uint8_t, pb::Slice) -> pb::Decision {
        if (h != 5) return pb::Keep{};
        had = true;
        return pb::Replace{text};
      });
      if (!pb::pb_ok(nt)) return pb::Fail{pb::pb_error_text(nt)};
      pb::Bytes out = std::get<0>(std::move(nt));
      if (!had) pb::pb_write_bytes(out, 5, text);
      return pb::Replace{std::move(out)};
    });
    if (!pb::pb_ok(bt)) return pb::Fail{pb::pb_error_text(bt)};
    return pb::Replace{std::get<0>(std::move(bt))};
  });
  if (!pb::pb_ok(r) || !found) return std::nullopt;
  return std::get<0>(std::move(r));
}

std::string attributes_with_flags(std::string_view attrs, const std::vector<std::pair<std::string, bool>>& flags) {
  std::map<std::uint32_t, bool> set;
  for (const auto& [key, value] : flags) set[flag_fields().at(key)] = value;
  auto kept = pb::pb_rewrite_message(attrs, [&](std::uint32_t f, std::uint8_t, pb::Slice) -> pb::Decision {
    return set.count(f) ? pb::Decision(pb::Drop{}) : pb::Decision(pb::Keep{});
  });
  pb::Bytes out = pb::pb_ok(kept) ? std::get<0>(std::move(kept)) : pb::Bytes(attrs);
  for (const auto& [field, value] : set)
    if (value) pb::pb_write_varint_field(out, field, 1);
  return out;
}

}  // namespace footprint_update_file

std::string footprint_message_reference(std::string_view footprint) {
  auto fields = pb::pb_parse_fields(footprint);
  if (!pb::pb_ok(fields)) return {};
  for (const pb::PbField& f : std::get<0>(fields)) {
    if (f.number != 7 || f.wire_type != 2) continue;
    auto field = pb::pb_parse_fields(f.value);
    if (!pb::pb_ok(field)) return {};
    for (const pb::PbField& g : std::get<0>(field)) {
      if (g.number != 3 || g.wire_type != 2) continue;
      auto bt = pb::pb_parse_fields(g.value);
      if (!pb::pb_ok(bt)) return {};
      for (const pb::PbField& h : std::get<0>(bt)) {
        if (h.number != 2 || h.wire_type != 2) continue;
        auto text = pb::pb_parse_fields(h.value);
        if (!pb::pb_ok(text)) return {};
        for (const pb::PbField& t : std::get<0>(text))
          if (t.number == 5 && t.wire_type == 2) return pb::pb_text_lossy(t.value);
      }
    }
  }
  return {};
}

Result<std::string> apply_in_place_change(std::string_view footprint, const FootprintInPlaceChange& change) {
  std::vector<std::pair<std::string, bool>> flags;
  for (const auto& [key, value] : change.attributes) {
    if (!value) return footprint_update_file::refused("invalid_args", key + " must be true or false");
    if (!footprint_update_file::flag_fields().count(key))
      return footprint_update_file::refused("invalid_args", "unknown attribute " + key);
    flags.emplace_back(key, *value);
  }
  std::optional<std::string> failure;
  bool had_attributes = false, had_value = false, had_reference = false;
  auto out = pb::pb_rewrite_message(footprint, [&](std::uint32_t f, std::uint8_t w, pb::Slice v) -> pb::Decision {
    if (w == 2 && f == 8 && change.value) {
      had_value = true;
      std::optional<std::string> next = footprint_update_file::field_with_text(v, *change.value);
      if (!next) return pb::Fail{"KiCad sent the footprint without a value field"};
      return pb::Replace{*next};
    }
    if (w == 2 && f == 7 && change.newReference) {
      had_reference = true;
      std::optional<std::string> next = footprint_update_file::field_with_text(v, *change.newReference);
      if (!next) return pb::Fail{"KiCad sent the footprint without a reference field"};
      return pb::Replace{*next};
    }
    if (w == 2 && f == 11 && !flags.empty()) {
      had_attributes = true;
      return pb::Replace{footprint_update_file::attributes_with_flags(v, flags)};
    }
    if (w == 2 && f == 6 && !flags.empty()) {
      auto def = pb::pb_rewrite_message(v, [&](std::uint32_t g, std::uint8_t gw, pb::Slice a) -> pb::Decision {
        if (g == 3 && gw == 2) return pb::Replace{footprint_update_file::attributes_with_flags(a, flags)};
        return pb::Keep{};
      });
      if (!pb::pb_ok(def)) return pb::Fail{pb::pb_error_text(def)};
      return pb::Replace{std::get<0>(std::move(def))};
    }
    if (f == 5 && change.locked) return pb::Drop{};
    return pb::Keep{};
  });
  if (!pb::pb_ok(out)) return footprint_update_file::refused("ipc_error", pb::pb_error_text(out));
  if (change.value && !had_value)
    return footprint_update_file::refused("ipc_error", "KiCad sent the footprint without a value field");
  if (change.newReference && !had_reference)
    return footprint_update_file::refused("ipc_error", "KiCad sent the footprint without a reference field");
  std::string bytes = std::get<0>(std::move(out));
  if (!flags.empty() && !had_attributes)
    pb::pb_write_bytes(bytes, 11, footprint_update_file::attributes_with_flags("", flags));
  if (change.locked) pb::pb_write_varint_field(bytes, 5, *change.locked ? 2 : 1);
  return bytes;
}

Result<LiveEdited> update_footprints_live(IpcSession& session, const LiveEditSwitches& switches,
                                          const std::string& /*live_text*/, const std::string& revision,
                                          const BoardEditResult& plan,
                                          const std::vector<FootprintInPlaceChange>& changes) {
  constexpr LiveCommitKind kKind = LiveCommitKind::UpdateFootprints;
  json reply = {{"source", "live-editor"}, {"boardPath", session.board_path}};
  if (plan.record) merge_json_object(reply, *plan.record);
  if (switches.dryRun) {
    reply["dryRun"] = true;
    reply["mutated"] = false;
    reply["undoSteps"] = 0;
    reply["revision"] = revision;
    return live_edited(std::move(reply), kKind, LiveEnd::DryRun);
  }
  Result<std::vector<AnyMessage>> items = ipc_result(get_items_by_id(*session.client, session.document, plan.deletedIds));
  if (!items) return items.error();
  if (items->size() != plan.deletedIds.size())
    return footprint_update_file::refused("footprint_not_found",
                                          "The editor no longer holds every footprint; read the board again");
  std::vector<AnyMessage> updated;
  for (AnyMessage& item : *items) {
    if (item.type_name() != "kiapi.board.types.FootprintInstance")
      return footprint_update_file::refused("footprint_not_found", "the item is not a footprint");
    const std::string ref = footprint_message_reference(item.value);
    const FootprintInPlaceChange* change = nullptr;
    for (const FootprintInPlaceChange& c : changes)
      if (ascii_lower(c.ref) == ascii_lower(ref)) change = &c;
    if (!change && changes.size() == 1) change = &changes.front();
    if (!change) return footprint_update_file::refused("footprint_not_found", "no edit names " + ref);
    Result<std::string> bytes = apply_in_place_change(item.value, *change);
    if (!bytes) return bytes.error();
    updated.push_back({item.type_url, std::move(*bytes)});
  }

  LiveCommit committed = commit_live(session, switches.expectedRevision, plan.undoLabel,
                                     [&](IpcSession& s) -> std::optional<IpcErrorParts> {
    auto r = update_items(*s.client, s.document, updated);
    if (!ipc_ok(r)) return ipc_error_parts(std::get<1>(r));
    std::size_t ok = 0;
    for (const ItemResult& item : std::get<0>(r).items) ok += item.code == 1 ? 1 : 0;
    if (ok != updated.size()) return IpcErrorParts{"KiCad did not update every footprint", false};
    return std::nullopt;
  });
  if (!committed) return committed.error();

  reply["mutated"] = true;
  reply["undoSteps"] = 1;
  reply["undoLabel"] = plan.undoLabel;
  reply["commit"] = "update-items";
  reply["saved"] = false;
  LiveEnd end = LiveEnd::Committed;
  Result<LiveBoard> back = read_live_board(session);
  if (!back) {
    reply["postCommitError"] = back.error().message;
    end = LiveEnd::Unread;
  } else {
    reply["revision"] = back->revision;
    Result<SpanDoc> doc = parse_span_tree(std::string_view(back->text));
    if (!doc) {
      // The edit is committed: a read-back the parser refuses is reported, never a failure.
      reply["postCommitError"] = "board_unparsable: " + doc.error().message;
      reply["verified"] = false;
      end = LiveEnd::Unread;
    } else {
      json readback = json::array();
      bool all_ok = true;
      const json* edited = plan.record ? &(*plan.record)["edited"] : nullptr;
      if (edited && edited->is_array())
        for (const json& entry : *edited) {
          const json& after = entry["after"];
          json live = nullptr;
          for (const SpanNode& child : doc->root().children())
            if (span_head_is("footprint", child.children()) &&
                span_uuid_child(child.children()) == std::optional<std::string_view>(after.value("uuid", "")))
              live = footprint_fields_json(child.children());
          const bool ok = !live.is_null() && live["ref"] == after["ref"] &&
                          live["fields"].value("Value", json()) == after["fields"].value("Value", json()) &&
                          live["attributes"] == after["attributes"] && live["locked"] == after["locked"];
          all_ok = all_ok && ok;
          readback.push_back({{"ref", after["ref"]}, {"ok", ok}, {"live", live}});
        }
      reply["readback"] = readback;
      reply["verified"] = all_ok;
      if (!all_ok) {
        reply["postCommitError"] =
            "the live footprint does not show every planned change; inspect it and use Edit > Undo if it is wrong";
        end = LiveEnd::Unverified;
      }
    }
  }
  if (std::optional<CommitSave> saved = save_after_commit(session, switches.save)) {
    reply["saved"] = saved->saved;
    if (saved->error) reply["postCommitSaveError"] = *saved->error;
    add_format_change(reply, *saved);
  }
  return live_edited(std::move(reply), kKind, end);
}

Result<SavedBoard> save_board_live(const LiveTarget& target, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  namespace fs = std::filesystem;
  const fs::path file(session->board_path);
  auto mtime = [&]() -> std::optional<fs::file_time_type> {
    std::error_code ec;
    fs::file_time_type t = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return t;
  };
  const std::optional<fs::file_time_type> before_time = mtime();
  const std::optional<std::string> before_bytes = kplat::read_file(file);
  Result<std::string> text = ipc_result(save_document_to_string(*session->client, session->document));
  if (!text) return text.error();
  if (Result<std::monostate> saved = ipc_result(save_document(*session->client, session->document)); !saved)
    return saved.error();
  const std::optional<fs::file_time_type> after_time = mtime();
  const std::optional<std::string> after_bytes = kplat::read_file(file);

  SavedBoard out;
  out.boardPath = session->board_path;
  out.save.saved = true;
  if (before_bytes) out.save.versionBefore = kicad_file_version(std::string_view(*before_bytes).substr(0, kFileVersionHead));
  if (after_bytes) out.save.versionAfter = kicad_file_version(std::string_view(*after_bytes).substr(0, kFileVersionHead));
  out.revision = sha256_hex(*text);
  // Written only on evidence: new bytes, or a new nanosecond mtime.
  if (before_bytes && after_bytes && *before_bytes != *after_bytes) out.fileWritten = true;
  else if (before_time && after_time && *before_time != *after_time) out.fileWritten = true;
  else if (!after_bytes || !after_time)
    out.fileWrittenWhy = "the board file cannot be read from here after the save";
  else if (!before_bytes || !before_time)
    out.fileWrittenWhy = "the board file could not be read before the save, so nothing shows it changed";
  else
    out.fileWrittenWhy = "neither the file's content nor its modification time changed (KiCad may have found "
                         "nothing to save)";
  if (after_bytes) {
    Result<std::string> file_rev = standard_revision_of_text(*after_bytes);
    Result<std::string> editor_rev = standard_revision_of_text(*text);
    if (file_rev && editor_rev) out.fileMatchesEditor = *file_rev == *editor_rev;
  }
  return out;
}

}  // namespace kcore::ipc
