#pragma once
// The live silkscreen verbs of the routing family.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_edit/silk_text.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {

struct CallContext;

// One text definition of a silk batch, checked; "silk_text_refused".
kcore::Result<kcore::SilkTextRow> parse_silk_text_row(const nlohmann::json& row, const std::string& id);

nlohmann::json live_silk_graphics_batch(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_silk_fields_batch(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_text_bounds(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_silk_text_batch(const CallContext& call, const nlohmann::json& args,
                                    const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo
