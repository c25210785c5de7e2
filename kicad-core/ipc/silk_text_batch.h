#pragma once
// Standalone silkscreen texts created, replaced and removed on the live
// board by UUID as one Undo step, after KiCad's DRC (warnings count) has
// checked the board with the batch applied.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/connection.h"

namespace kcore::ipc {

inline constexpr std::size_t kMaxSilkRows = 2000;

struct SilkTextBatch {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  std::vector<SilkTextRow> creates;  // ids left empty: assigned here
  std::vector<SilkTextRow> updates;  // each with the id of an editable text
  std::vector<std::string> removes;
  bool allowOffBoard = false;
  bool dryRun = false;
  bool save = false;
  bool fromStandardFrame = false;  // the runtime turned y-up coordinates round
};

// "silk_text_refused" with the message and mutated false.
CoreError silk_text_refused(const std::string& message);

// One kiapi BoardText per row, in row order.
std::vector<AnyMessage> silk_rows_to_kiapi(const std::vector<SilkTextRow>& rows);

Result<nlohmann::json> silk_text_batch_live(const SilkTextBatch& batch, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
