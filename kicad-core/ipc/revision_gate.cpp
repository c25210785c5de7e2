#include "kicad-core/ipc/revision_gate.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/ipc/failures.h"

namespace kcore::ipc {
namespace {

bool is_standard_form(const std::optional<std::string>& v) {
  if (!v) return false;
  const std::string& s = *v;
  if (s.size() != 16) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<std::string> live_text(IpcSession& session) {
  return ipc_result(save_document_to_string(*session.client, session.document));
}

}  // namespace

Result<LiveBoard> read_live_board(IpcSession& session, PcbDetail detail) {
  Result<std::string> text = live_text(session);
  if (!text) return text.error();
  Result<Pcb> pcb = parse_pcb(*text, session.board_path, detail);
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

Result<TranslatedRevision> translate_standard_revision(const LiveTarget& target,
                                                       const std::optional<std::string>& expected,
                                                       const LiveKicadDirs& dirs) {
  if (!is_standard_form(expected)) return TranslatedRevision{expected, false};
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return session.error();
  Result<std::string> text = live_text(*session);
  if (!text) return text.error();
  Result<std::string> standard = standard_revision_of_text(*text);
  if (!standard) return core_error("board_unparsable", standard.error().message);
  if (*standard != *expected) return stale_live_revision(*standard);
  return TranslatedRevision{sha256_hex(*text), true};
}

std::optional<LiveRevisions> read_live_revisions(const LiveTarget& target, const LiveKicadDirs& dirs) {
  Result<IpcSession> session = open_live_board(target, dirs);
  if (!session) return std::nullopt;
  Result<std::string> text = live_text(*session);
  if (!text) return std::nullopt;
  Result<std::string> standard = standard_revision_of_text(*text);
  if (!standard) return std::nullopt;
  return LiveRevisions{sha256_hex(*text), *standard};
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
