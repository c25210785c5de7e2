#pragma once
// Standalone silkscreen lines, rectangles, arcs and curves created, replaced
// and removed on the live board by UUID as one Undo step, after KiCad's DRC
// (warnings count) has checked the board with the batch applied.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/edit_request.h"
#include "kicad-core/ipc/client.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/silk_text_batch.h"

namespace kcore::ipc {

struct SilkGraphicSpec {
  std::string id;
  std::string layer;  // F.SilkS or B.SilkS
  std::string kind;   // line, rect, arc, bezier
  std::vector<std::pair<double, double>> points;  // mm, KiCad's frame
  double stroke = 0;
};

struct SilkGraphicsBatch {
  LiveTarget target;
  std::optional<std::string> expectedRevision;
  std::vector<SilkGraphicSpec> creates;  // ids assigned here
  std::vector<SilkGraphicSpec> updates;
  std::vector<std::string> removes;
  bool dryRun = false;
  bool save = false;
  // Each list's entries above stop before its first refused entry, which is
  // answered at its turn (see SilkEntryRefusal).
  std::optional<SilkEntryRefusal> createsRefusal, updatesRefusal, removesRefusal;
};

// "silk_graphics_refused" with the message and mutated false.
CoreError refuse_silk_graphic(const std::string& message);

// The board-file item of a graphic (for the DRC candidate).
std::string silk_graphic_sexpr(const SilkGraphicSpec& spec);
// Native BoardGraphicShape items in Any envelopes, in order.
std::vector<AnyMessage> silk_graphics_to_kiapi(const std::vector<SilkGraphicSpec>& specs);
// The UUID of one encoded BoardGraphicShape; none when malformed.
std::optional<std::string> decode_item_ids(std::string_view bytes);
// Fails unless the reply's ids are exactly the requested ones.
std::optional<std::string> check_reply_uuids(const std::vector<AnyMessage>& items,
                                             const std::vector<std::string>& ids);

Result<SilkBatchOutcome> silk_graphics_batch_live(const SilkGraphicsBatch& batch, const LiveKicadDirs& dirs);

}  // namespace kcore::ipc
