// The file road of the copper-adding verbs: the DRC gate, then one atomic
// write with its backup.
#include "kicad-trelvo/families/checks_native/copper_handlers.h"

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_checks_native_copper {

using json = nlohmann::json;

std::variant<GatedWrite, json> write_through_drc_gate(const json& args, const BoardSource& source,
                                                      const std::string& candidate) {
  GatedWrite out{nullptr, nullptr, {}};
  const json* validate = kcore::arg_ptr(args, "validate");
  if (!(validate && *validate == false)) {
    kcore::ipc::DrcGateRequest gate{kcore::ipc::current_live_kicad_dirs().kicad_cli, source.path, source.text.str(),
                                    candidate};
    kcore::Result<json> passed = kcore::ipc::drc_gate(gate);
    if (!passed) return ipc_error_reply(passed.error());
    out.drc = std::move(*passed);
  }
  const bool backup = flag_arg_default_true(args, "backup");
  kcore::Result<std::optional<std::string>> written =
      kcore::write_planned_copper(source.path, candidate, backup, source.text);
  if (!written) return board_edit_error_reply(written.error());
  if (*written) out.backupPath = **written;
  kcore::Result<std::string> revision = kcore::standard_revision_of_text(candidate);
  out.revision = revision ? *revision : std::string();
  return out;
}

std::variant<GatedLiveBoard, json> open_gated_live_board(const json& args, const std::string& planned) {
  GatedLiveBoard live{kcore::ipc::current_live_kicad_dirs(), read_live_target(args), {}, {}, {}};
  kcore::Result<std::optional<std::string>> given = expected_revision_arg(args);
  if (!given) return ipc_error_reply(given.error());
  const std::optional<std::string> expected = *given ? **given : planned;
  kcore::Result<kcore::ipc::TranslatedRevision> translated =
      kcore::ipc::translate_standard_revision(live.target, expected, live.dirs);
  if (!translated) return ipc_error_reply(translated.error());
  live.translated = std::move(*translated);
  kcore::Result<kcore::ipc::IpcSession> session = kcore::ipc::open_live_board(live.target, live.dirs);
  if (!session) return ipc_error_reply(session.error());
  live.session = std::move(*session);
  kcore::Result<kcore::ipc::LiveBoard> board = kcore::ipc::read_live_board(live.session);
  if (!board) return ipc_error_reply(board.error());
  live.board = std::move(*board);
  if (kcore::Status gate = kcore::check_expected_revision(live.translated.expected, live.board.revision); !gate)
    return ipc_error_reply(gate.error());
  return live;
}

}  // namespace trelvo::verbs_checks_native_copper
