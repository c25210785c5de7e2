#pragma once
// The live silkscreen verbs of the routing family.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/silk_text.h"

namespace kcore::ipc {
struct LiveKicadDirs;
struct SilkBatchOutcome;
}

namespace trelvo {

struct CallContext;

// One text definition of a silk batch, checked; "silk_text_refused".
kcore::Result<kcore::SilkTextRow> parse_silk_text_row(const nlohmann::json& row, const std::string& id);

// The replies of a graphics and of a text batch, from what the batch did.
nlohmann::json silk_graphics_batch_reply(const kcore::ipc::SilkBatchOutcome& outcome);
nlohmann::json silk_text_batch_reply(const kcore::ipc::SilkBatchOutcome& outcome);

nlohmann::json live_silk_graphics_batch(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_silk_fields_batch(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_text_bounds(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_silk_text_batch(const CallContext& call, const nlohmann::json& args,
                                    const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
