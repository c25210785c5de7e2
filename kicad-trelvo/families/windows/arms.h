#pragma once
// The window family's arms, the work of each verb, in the files named below;
// window_frame.h has the frame they run in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/kicad_presence.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-trelvo/shared/windows/window_frame.h"

namespace trelvo {

// Listing the editors and windows, dialogs (documents_and_dialogs.cpp);
// closing KiCad, its editors and documents, saving (closing.cpp).
namespace windows_family {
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

// Shared by those files: a window listing's failure reply.
nlohmann::json listing_failure(const kcore::CoreError& error);
// What shows KiCad running where the desktop lists no KiCad window: its
// process ids (kicadPids) and the API sockets where an editor answers
// (ipcSockets), and a sentence naming them ("KiCad is running (...)", then
// " but this desktop lists no KiCad window").
std::string kicad_presence_words(const kcore::windows::KicadPresence& here);
std::string unlisted_kicad_words(const kcore::windows::KicadPresence& here);
void add_unlisted_kicad(nlohmann::json& reply, const kcore::windows::KicadPresence& here);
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

// Library rescans (editors.cpp).
namespace editors_family {
nlohmann::json rescan_libraries_arm(const nlohmann::json& args);
}  // namespace editors_family

// Menu commands and board-view refresh (views.cpp).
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
