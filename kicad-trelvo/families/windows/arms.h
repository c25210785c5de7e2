#pragma once
// The window family's arms (the work of each verb, in the files named below)
// and the frame every window verb runs in: the caller from its own
// arguments, the focus etiquette's mark from start to end with the row's
// window traits (kRaisesWindow, kUnguarded), the etiquette's tidy-up after a
// row that asks for it (kTidiedAfter), and a KiCad window that raised itself
// sent back. A row names its arm: `.run = window_verb<windows_family::save_arm>`,
// and what the verb opens: `window_verb<open_board_arm, &window_opens::kPcbEditor>`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"

namespace trelvo {

struct CallContext;

using WindowArmFn = nlohmann::json (*)(const nlohmann::json& args);

// What a window-opening verb opens, for the etiquette after it: the editor
// brought forward and labelled, and whether its canvas needs OpenGL.
struct WindowOpens {
  std::optional<kcore::windows::WindowKind> editor;
  bool canvas3d = false;
};

namespace window_opens {
inline constexpr WindowOpens kPcbEditor{kcore::windows::WindowKind::PcbEditor};
inline constexpr WindowOpens kSchematicEditor{kcore::windows::WindowKind::SchematicEditor};
inline constexpr WindowOpens kSymbolEditor{kcore::windows::WindowKind::SymbolEditor};
inline constexpr WindowOpens kFootprintEditor{kcore::windows::WindowKind::FootprintEditor};
inline constexpr WindowOpens k3dViewer{kcore::windows::WindowKind::Viewer3d, true};
inline constexpr WindowOpens k3dCanvas{std::nullopt, true};
}  // namespace window_opens

// Runs an arm inside the window verbs' frame (documents_and_dialogs.cpp).
nlohmann::json run_window_verb(WindowArmFn arm, const WindowOpens* opens, const CallContext& call,
                               const nlohmann::json& args);

template <WindowArmFn Arm, const WindowOpens* Opens = nullptr, class Json = nlohmann::json>
Json window_verb(const CallContext& call, const Json& args) {
  return run_window_verb(Arm, Opens, call, args);
}

// Launching and opening documents and editors, dialogs
// (documents_and_dialogs.cpp); closing KiCad, its editors and documents,
// saving (closing.cpp).
namespace windows_family {
nlohmann::json launch_arm(const nlohmann::json& args);
nlohmann::json open_board_arm(const nlohmann::json& args);
nlohmann::json open_schematic_arm(const nlohmann::json& args);
nlohmann::json open_editors_arm(const nlohmann::json& args);
nlohmann::json close_arm(const nlohmann::json& args);
nlohmann::json close_symbol_editor_arm(const nlohmann::json& args);
nlohmann::json close_footprint_editor_arm(const nlohmann::json& args);
nlohmann::json close_3d_viewer_arm(const nlohmann::json& args);
nlohmann::json dialog_log_arm(const nlohmann::json& args);
nlohmann::json dismiss_dialogs_arm(const nlohmann::json& args);
nlohmann::json window_info_arm(const nlohmann::json& args);
nlohmann::json check_dialogs_arm(const nlohmann::json& args);
nlohmann::json save_arm(const nlohmann::json& args);
nlohmann::json close_document_arm(const nlohmann::json& args);
nlohmann::json close_all_documents_arm(const nlohmann::json& args);

// Shared by those files: a window listing's failure reply, and items joined.
nlohmann::json listing_failure(const kcore::CoreError& error);
std::string joined(const std::vector<std::string>& items, std::string_view sep);
}  // namespace windows_family

// Screenshots, state, foreground and posted input (shots.cpp).
namespace window_shots {
nlohmann::json state_arm(const nlohmann::json& args);
nlohmann::json screenshot_all_arm(const nlohmann::json& args);
nlohmann::json foreground_arm(const nlohmann::json& args);
nlohmann::json send_key_arm(const nlohmann::json& args);
nlohmann::json click_arm(const nlohmann::json& args);
nlohmann::json fix_keyboard_arm(const nlohmann::json& args);
}  // namespace window_shots

// Symbol and Footprint Editor openers and library rescans (editors.cpp).
namespace editors_family {
nlohmann::json open_symbol_editor_arm(const nlohmann::json& args);
nlohmann::json open_footprint_editor_arm(const nlohmann::json& args);
nlohmann::json rescan_libraries_arm(const nlohmann::json& args);
}  // namespace editors_family

// Menu commands and board-view refresh (views.cpp); the 3D viewer's arms
// are in exports.h.
namespace window_views {
nlohmann::json menu_items_arm(const nlohmann::json& args);
nlohmann::json refresh_board_views_arm(const nlohmann::json& args);
}  // namespace window_views

// Teardrops, preview board and software OpenGL (tools.cpp).
namespace window_tools {
nlohmann::json teardrops_arm(const nlohmann::json& args);
nlohmann::json place_footprint_arm(const nlohmann::json& args);
nlohmann::json software_opengl_arm(const nlohmann::json& args);
}  // namespace window_tools

// Arms of documents_and_dialogs.cpp that other window verbs run as steps.
nlohmann::json open_editors_verb(const nlohmann::json& args);
nlohmann::json window_info_verb(const nlohmann::json& args);

}  // namespace trelvo
