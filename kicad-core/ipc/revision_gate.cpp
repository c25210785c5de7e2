#include "kicad-core/ipc/revision_gate.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/failures.h"

namespace kcore::ipc {
namespace {

using nlohmann::json;

bool is_standard_form(const json* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.size() != 16) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<std::string> live_text(IpcSession& session) {
  return ipc_result(save_document_to_string(*session.client, session.document));
}

}  // namespace

Result<LiveBoard> read_live_board(IpcSession& session) {
  Result<std::string> text = live_text(session);
  if (!text) return text.error();
  Result<Pcb> pcb = parse_pcb(*text, session.board_path);
  if (!pcb) return core_error("board_unparsable", "could not parse the live board: " + pcb.error().message);
  LiveBoard board{std::move(*text), std::move(*pcb), {}};
  board.revision = sha256_hex(board.text);
  return board;
}

Result<std::string> live_board_revision(IpcSession& session) {
  Result<std::string> text = live_text(session);
  if (!text) return text.error();
  return sha256_hex(*text);
}

Result<std::string> require_expected_revision(const json& args) {
  const json* v = arg_ptr(args, "expectedRevision");
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    return with_detail(core_error("revision_required",
                                  "Pass expectedRevision: the revision a read of this board returned "
                                  "(kicad_routing_state, kicad_placement_state or a previous edit's reply)"),
                       "mutated", false);
  return v->get<std::string>();
}

Status check_expected_revision(const json& args, const std::string& current) {
  const json* v = arg_ptr(args, "expectedRevision");
  if (v && v->is_string() && v->get_ref<const std::string&>() == current) return ok_status();
  CoreError e = core_error("stale_board", "expectedRevision must match the current live board");
  e = with_detail(std::move(e), "currentRevision", current);
  return with_detail(std::move(e), "mutated", false);
}

Result<TranslatedArgs> translate_standard_revision(const json& args, const LiveKicadDirs& dirs) {
  const json* v = arg_ptr(args, "expectedRevision");
  if (!is_standard_form(v)) return TranslatedArgs{std::make_shared<const json>(args), false};
  Result<IpcSession> session = open_live_board(args, dirs);
  if (!session) return session.error();
  Result<std::string> text = live_text(*session);
  if (!text) return text.error();
  Result<std::string> standard = standard_revision_of_text(*text);
  if (!standard) return core_error("board_unparsable", standard.error().message);
  if (*standard != v->get<std::string>()) return stale_live_revision(*standard);
  json copy = args;
  copy["expectedRevision"] = sha256_hex(*text);
  return TranslatedArgs{std::make_shared<const json>(std::move(copy)), true};
}

Result<json> with_board_revision(const json& args, const LiveKicadDirs& dirs, const LiveOperation& operation) {
  Result<TranslatedArgs> translated = translate_standard_revision(args, dirs);
  if (!translated) return translated.error();
  Result<json> reply = operation(*translated->args, dirs);
  if (!reply || !translated->replaced) return reply;
  const json* success = arg_ptr(*reply, "success");
  if (!success || !success->is_boolean() || !success->get<bool>()) return reply;
  Result<IpcSession> session = open_live_board(*translated->args, dirs);
  if (!session) return reply;
  Result<std::string> text = live_text(*session);
  if (!text) return reply;
  Result<std::string> standard = standard_revision_of_text(*text);
  if (!standard) return reply;
  (*reply)["kicadRevision"] = sha256_hex(*text);
  (*reply)["revision"] = *standard;
  return reply;
}

SettleResult wait_for_revision_settle(const std::string& before,
                                      const std::function<std::optional<std::string>()>& read_revision,
                                      SettleTiming timing) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool changed = false;
  int equal_in_row = 0;
  std::optional<std::string> previous;
  for (;;) {
    if (std::optional<std::string> rev = read_revision()) {
      if (*rev != before) changed = true;
      equal_in_row = (previous && *previous == *rev) ? equal_in_row + 1 : 0;
      previous = *rev;
      const auto elapsed = Clock::now() - start;
      if (changed && equal_in_row >= 2) return {previous, true};
      if (!changed && equal_in_row >= 2 && elapsed >= timing.quiet_settle) return {previous, true};
    }
    if (Clock::now() - start >= timing.limit) return {previous, false};
    std::this_thread::sleep_for(timing.poll);
  }
}

std::optional<std::string> settle_read_revision(IpcSession& session) {
  Result<std::string> rev = live_board_revision(session);
  if (!rev) return std::nullopt;
  return *rev;
}

}  // namespace kcore::ipc
