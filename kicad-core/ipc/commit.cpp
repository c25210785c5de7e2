#include "kicad-core/ipc/commit.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/kicad_limits.h"
#include "kicad-core/base/reasons.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/kicad_env/format_age.h"
#include "kicad-platform/files.h"

namespace kcore::ipc {

std::variant<std::string, IpcErrorParts> begin_commit(IpcSession& session) {
  // A BeginCommit KiCad answers only after our timeout still opened a commit:
  // keep listening a little longer, and drop what it opened.
  const auto grace = std::min(session.call_timeout, std::chrono::milliseconds(5000));
  std::optional<std::string> late_id;
  auto id = ipc::begin_commit(*session.client, session.document, grace, &late_id);
  if (ipc_ok(id)) return std::get<0>(std::move(id));
  if (late_id) (void)drop_commit(session, *late_id);
  return ipc_error_parts(std::get<1>(id));
}

std::optional<IpcErrorParts> end_commit(IpcSession& session, const std::string& id, const std::string& undo_label) {
  auto r = ipc::end_commit(*session.client, session.document, id, CommitAction::Commit, undo_label);
  if (ipc_ok(r)) return std::nullopt;
  return ipc_error_parts(std::get<1>(r));
}

std::optional<IpcErrorParts> drop_commit(IpcSession& session, const std::string& id) {
  auto r = ipc::end_commit(*session.client, session.document, id, CommitAction::Drop, "");
  if (ipc_ok(r)) return std::nullopt;
  return ipc_error_parts(std::get<1>(r));
}

namespace commit_file {

LiveCommit refused(CoreError e) { return {CommitState::Refused, std::move(e)}; }
LiveCommit unknown(CoreError e) { return {CommitState::Unknown, std::move(e)}; }

// The failure of a step KiCad does not serve says so, whichever step it was.
CoreError noting_unserved(CoreError e, const IpcErrorParts& step) {
  return step.unserved ? with_reason(std::move(e), BoardReason::live_call_unserved) : e;
}

}  // namespace commit_file

LiveCommit commit_live(IpcSession& session, const std::optional<std::string>& expected,
                       const std::string& undo_label, const StageEdits& ops) {
  using namespace commit_file;
  Result<std::string> now = live_board_revision(session);
  if (!now) return refused(now.error());
  if (Status gate = check_expected_revision(expected, *now); !gate) return refused(gate.error());

  auto begun = begin_commit(session);
  if (auto* failed = std::get_if<IpcErrorParts>(&begun))
    return refused(
        noting_unserved(with_detail(core_error("mutation_rolled_back", failed->message), "mutated", false), *failed));
  const std::string id = std::get<std::string>(begun);

  if (std::optional<IpcErrorParts> edit = ops(session)) {
    std::optional<IpcErrorParts> drop = drop_commit(session, id);
    if (!drop)
      return refused(noting_unserved(
          with_detail(ipc_core_error(edit->message, edit->timed_out, "mutation_rolled_back"), "mutated", false),
          *edit));
    CoreError e = noting_unserved(ipc_core_error(edit->message, edit->timed_out, "mutation_outcome_unknown"), *edit);
    e = with_detail(std::move(e), "rollbackError", drop->message);
    e = with_detail(std::move(e), "mutated", nullptr);
    return unknown(with_detail(std::move(e), "stillRunning", edit->timed_out || drop->timed_out));
  }
  if (std::optional<IpcErrorParts> commit = end_commit(session, id, undo_label)) {
    // A failed EndCommit may have taken effect: never call it rolled back.
    std::optional<IpcErrorParts> drop = drop_commit(session, id);
    CoreError e =
        noting_unserved(ipc_core_error(commit->message, commit->timed_out, "mutation_outcome_unknown"), *commit);
    if (!drop) e = with_detail(std::move(e), "rollbackAttempted", true);
    else e = with_detail(std::move(e), "rollbackError", drop->message);
    e = with_detail(std::move(e), "mutated", nullptr);
    return unknown(with_detail(std::move(e), "stillRunning", commit->timed_out || (drop && drop->timed_out)));
  }
  return {};
}

LiveReadBack read_back_ids(IpcSession& session, const std::vector<std::int32_t>& types, const LiveItemId& id_of,
                           const std::vector<std::string>& removed,
                           const std::vector<const std::vector<std::string>*>& present) {
  LiveReadBack back;
  auto listed = get_items(*session.client, session.document, types);
  if (!ipc_ok(listed)) {
    back.listError = std::get<1>(listed).description();
    return back;
  }
  std::set<std::string> live;
  for (const AnyMessage& any : std::get<0>(listed))
    if (std::optional<std::string> id = id_of(any)) live.insert(*id);
  for (const std::string& id : removed)
    if (live.contains(id)) back.remaining.push_back(id);
  for (const std::vector<std::string>* ids : present)
    for (const std::string& id : *ids)
      if (!live.contains(id)) back.missing.push_back(id);
  return back;
}

namespace {

// The version stamp in the head of the board's file; none when unreadable.
std::optional<std::int64_t> file_version_of(const std::string& path) {
  std::string head;
  if (kplat::read_file_head(std::filesystem::path(path), kFileVersionHead, head)) return std::nullopt;
  return kicad_file_version(head);
}

}  // namespace

std::optional<CommitSave> save_after_commit(IpcSession& session, bool save) {
  if (!save) return std::nullopt;
  CommitSave out;
  out.versionBefore = file_version_of(session.board_path);
  auto r = save_document(*session.client, session.document);
  if (!ipc_ok(r)) {
    out.error = std::get<1>(r).description();
    return out;
  }
  out.saved = true;
  out.versionAfter = file_version_of(session.board_path);
  return out;
}

void add_format_change(nlohmann::json& reply, const CommitSave& saved) {
  if (!saved.saved || !saved.versionBefore || !saved.versionAfter || *saved.versionAfter <= *saved.versionBefore ||
      *saved.versionBefore < 0)
    return;
  const auto before = static_cast<std::uint64_t>(*saved.versionBefore);
  const auto after = static_cast<std::uint64_t>(*saved.versionAfter);
  const std::string from = format_age_label(FormatFamily::Board, before);
  const std::string to = format_age_label(FormatFamily::Board, after);
  reply["formatUpgraded"] = {{"fromVersion", before}, {"from", from}, {"toVersion", after}, {"to", to}};
  std::string note = "The save wrote the board in " + to + "'s format (file version " + std::to_string(after) +
                     "; it was version " + std::to_string(before) + ", the " + from + " format)";
  // The first release that reads the new stamp: every one before it no longer opens the file.
  for (int major = 6; major <= 99; ++major) {
    const std::optional<std::uint64_t> reads = newest_stamp_read_by(FormatFamily::Board, major);
    if (!reads) break;
    if (*reads < after) continue;
    note += ": KiCad " + std::to_string(major - 1) + " and older can no longer open it";
    break;
  }
  reply["_formatNote"] = note + ".";
}

}  // namespace kcore::ipc
