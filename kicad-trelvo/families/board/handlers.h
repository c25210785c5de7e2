#pragma once
// The board family's handlers, named by the rows of catalog.cpp.

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/families/board/roads.h"

namespace kcore::ipc {
struct LiveKicadDirs;
}

namespace trelvo {
struct CallContext;
}

namespace trelvo::verbs_board_file {

// Edits on the live editor's board or the closed file (edits.cpp).
nlohmann::json board_outline(const nlohmann::json& args);
nlohmann::json set_layer_count(const nlohmann::json& args);
nlohmann::json add_mounting_hole(const nlohmann::json& args);
nlohmann::json add_footprint(const nlohmann::json& args);
nlohmann::json swap_footprint(const nlohmann::json& args);
nlohmann::json delete_graphics(const nlohmann::json& args);
nlohmann::json flip_footprint(const nlohmann::json& args);
nlohmann::json delete_footprint(const nlohmann::json& args);
nlohmann::json edit_footprint(const nlohmann::json& args);
nlohmann::json remove_items(const CallContext& call, const nlohmann::json& args);
nlohmann::json edit_pours(const nlohmann::json& args);
nlohmann::json update_from_library(const nlohmann::json& args);
nlohmann::json footprint_graphics(const nlohmann::json& args);
nlohmann::json footprint_models(const nlohmann::json& args);

}  // namespace trelvo::verbs_board_file

namespace trelvo::verbs_board_art {

// kicad_import_svg (artwork.cpp).
nlohmann::json import_svg(const nlohmann::json& args);

}  // namespace trelvo::verbs_board_art

namespace trelvo::board_live {

// Live only (live_selection.cpp).
nlohmann::json live_select_items(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_get_selection(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_save_board(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);
nlohmann::json live_refill_zones(const nlohmann::json& args, const kcore::ipc::LiveKicadDirs& dirs);

}  // namespace trelvo::board_live
