#pragma once
// What board editing needs from the live PCB editor (KiCad's IPC API). The
// service installed by default answers that no editor serves any board, so
// every "auto" edit falls back to the closed file; the IPC client installs
// the real one with set_live_board_service().

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/base/util.h"

namespace kcore {

// An open connection to the PCB editor that holds one board.
struct LiveConnection {
  std::string boardPath;
  std::string kicadVersion;         // "10.0.6"
  std::shared_ptr<void> session;    // the IPC client's own state
};

struct LiveBoard {
  std::string text;      // SaveDocumentToString
  std::string revision;  // sha256_hex of the text
  std::string boardPath;
};

// KiCad's own flip for the flip mode of the router.
struct LiveFlipOperation {
  bool native = false;
  bool left_right = false;
  std::vector<std::string> footprintIds;
  // Filled by the transaction: why the native flip was (not) used.
  std::shared_ptr<nlohmann::json> nativeAttempt;
};

class LiveBoardService {
 public:
  virtual ~LiveBoardService() = default;

  // The editor that has exactly the board of filePath open.
  virtual Result<LiveConnection> open_live_board(const nlohmann::json& args);
  virtual Result<LiveBoard> read_live_board(LiveConnection& connection);
  // Deletes deletedIds and creates createdItems as one Undo step (or answers
  // the dry run), then reads the board back.
  virtual Result<nlohmann::json> live_edit_transaction(const nlohmann::json& args,
                                                       LiveConnection& connection,
                                                       const LiveBoard& board,
                                                       const BoardEditResult& result,
                                                       const LiveFlipOperation* flip);
  // The whole live road of kicad_edit_footprint.
  virtual Result<nlohmann::json> edit_footprint_live(const nlohmann::json& args);
  // Paths of the documents open in a running KiCad, or a failure text.
  virtual Result<std::vector<std::string>> live_open_paths(std::chrono::milliseconds wait);

  // Built on the ones above.
  // The named board (or the only open one) and its text.
  virtual Result<LiveBoard> resolve_live_board(const nlohmann::json& args);
  // A 16-digit expectedRevision checked against the live board and replaced
  // by the live SHA-256 revision: (args', translated).
  Result<std::pair<nlohmann::json, bool>> translate_standard_revision(const nlohmann::json& args);
};

// The installed service (never null).
std::shared_ptr<LiveBoardService> live_board_service();
void set_live_board_service(std::shared_ptr<LiveBoardService> service);

// The seven live failures after which an "auto" edit goes to the file.
bool is_live_fallback_code(std::string_view code);

Status require_expected_revision(const nlohmann::json& args);
Status check_expected_revision(const nlohmann::json& args, std::string_view current);
nlohmann::json ipc_error_reply(const CoreError& error);
bool same_board_path(std::string_view a, std::string_view b);

}  // namespace kcore
