#pragma once
// The live board as the editor holds it, its revisions, and the gates that
// refuse an edit made against an older board.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/base/util.h"

namespace kcore::ipc {

struct LiveBoard {
  std::string text;
  Pcb pcb;
  std::string revision;  // KicadRevision: SHA-256 of the text
};

Result<LiveBoard> read_live_board(IpcSession& session);
Result<std::string> live_board_revision(IpcSession& session);
Result<std::string> require_expected_revision(const nlohmann::json& args);
Status check_expected_revision(const nlohmann::json& args, const std::string& current);

struct TranslatedArgs {
  std::shared_ptr<const nlohmann::json> args;
  bool replaced = false;
};
Result<TranslatedArgs> translate_standard_revision(const nlohmann::json& args, const LiveKicadDirs& dirs);

using LiveOperation = std::function<Result<nlohmann::json>(const nlohmann::json& args, const LiveKicadDirs&)>;
Result<nlohmann::json> with_board_revision(const nlohmann::json& args, const LiveKicadDirs& dirs,
                                           const LiveOperation& operation);

struct SettleResult {
  std::optional<std::string> revision;
  bool settled = false;
};
struct SettleTiming {
  std::chrono::milliseconds poll{300};
  std::chrono::milliseconds quiet_settle{3000};  // settled without any change after this
  std::chrono::milliseconds limit{12000};
};
SettleResult wait_for_revision_settle(const std::string& before,
                                      const std::function<std::optional<std::string>()>& read_revision,
                                      SettleTiming timing = {});
// live_board_revision on the session, a failure counted as no answer.
std::optional<std::string> settle_read_revision(IpcSession& session);

}  // namespace kcore::ipc
