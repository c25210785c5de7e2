#pragma once
// One KiCad window at a time: menu commands found by label and posted,
// closing the way a user would (the host application, else WM_CLOSE) with
// save prompts reported instead of pressed, saving through KiCad's API or
// the editor's own File > Save, the documents the editors show and which of
// them other agents use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/dialogs.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

// ---- menu commands ----
struct FiredMenuItem {
  std::uint32_t id = 0;
  std::string label;
};
// The command posted; nothing when no item matches; an error text (no menu
// bar, a dead window, a refused post, an ambiguous label).
using MenuFire = std::variant<FiredMenuItem, std::monostate, std::string>;
MenuFire fire_menu_item(Hwnd hwnd, std::string_view label);
// The foreground window when it is KiCad's, else the first KiCad window.
std::optional<Hwnd> default_kicad_window();
void tap_key(Hwnd hwnd, std::uint16_t vk);

// ---- titles and documents ----
struct TitleParts {
  std::string name;
  std::string kind;  // board, schematic, library, project, model
  bool modified = false;
  std::optional<std::string> bracket;
};
std::optional<TitleParts> parse_window_title(std::string_view title);
// The document name of an editor's title (the whole title when it does not
// parse), its unsaved mark and whether it is a never-saved scratch document.
std::string window_document_name(std::string_view title);
bool is_unsaved_title(std::string_view title);
bool is_scratch_document(std::string_view title);

// The boards and schematics that the (unowned) editor windows name.
std::vector<std::string> documents_of_windows(const std::vector<WindowInfo>& windows);
// Records the documents for the current caller, then answers those another
// named caller used within 12 hours: [{name, openedBy}].
std::vector<nlohmann::json> documents_in_use_by_others(const std::vector<WindowInfo>& windows);
// Records the documents the KiCad windows show now for the current caller.
void refresh_document_users();

// The first PCB editor (for a .kicad_pcb) or Schematic Editor (.kicad_sch)
// whose title names the path's file stem, ignoring ASCII case.
std::optional<WindowInfo> find_editor_for_path(std::string_view path);
// Whether the editor's document is the file at `path` and not a namesake in
// another folder: a board by the paths KiCad's API lists, else by the
// editor process's command line. None when neither can tell.
std::optional<bool> editor_holds_path(const WindowInfo& editor, std::string_view path);

// Whether a KiCad editor holds the sheet, so that its next save would write
// over an edit of the file: a Schematic Editor window names the sheet or its
// project's root sheet, or KiCad's lock file sits beside either (the
// Schematic Editor locks the root sheet it opened). A lock this machine's
// KiCad left behind while no KiCad runs holds nothing.
bool editor_holds_sheet(const std::filesystem::path& sheet, const std::optional<std::filesystem::path>& root);

// Where a board is open that no listed window shows (a desktop without a
// window list, or an editor whose window is not KiCad's own top level): an
// editor on one of KiCad's sockets serves it (the default one, or the
// api-<pid>.sock of a KiCad that found it taken); an editor holds it (KiCad's
// lock file beside it) but cannot say yet ("not ready") or serves its API
// somewhere this server does not reach; or it is not open.
enum class UnlistedBoard { Served, HeldNotReady, HeldUnreached, NotOpen };
struct UnlistedBoardFind {
  UnlistedBoard where = UnlistedBoard::NotOpen;
  // The socket of the editor that serves it; none for KiCad's default one.
  std::optional<std::string> socket;
};
UnlistedBoardFind find_unlisted_board(const std::string& path);

// ---- closing ----
struct CloseOutcome {
  bool closed = false;
  std::string method;  // "zk:desktop_close_window", "local:WM_CLOSE" or "none"
};
CloseOutcome close_window_and_wait(Hwnd hwnd, std::string_view reason, std::chrono::milliseconds wait);

struct CloseContext {
  std::vector<std::string> closed;
  std::vector<std::string> stillOpen;
  std::vector<nlohmann::json> unsavedChanges;  // {window, dialog, body}
  std::vector<nlohmann::json> attempts;        // {window, dialog, attempts}
  bool discard = false;
};
// 1 closed, 2 closed after Discard was pressed, 0 still open (a prompt that
// stayed up is added to unsavedChanges).
int close_editor_window(CloseContext& context, const WindowInfo& window);

struct EditorCloseResult {
  std::vector<std::string> closedTitles;
  std::vector<std::string> failedTitles;
  std::vector<std::string> closeVia;
  std::optional<KicadDialog> savePrompt;
};
// Closes every window of one kind; a listing failure is the error.
Result<EditorCloseResult> close_editors_of_kind(WindowKind kind, std::string_view label);

// ---- saving ----
struct SaveOutcome {
  bool saved = false;
  std::string text;  // "IPC SaveDocument" or "File > Save"; else the error text
};
SaveOutcome save_editor_window(const WindowInfo& window, const std::optional<std::string>& path);
// A board through KiCad's API: the given path, else the one board open; the
// written file must read back as the editor's board. `socket` none is
// KiCad's default socket.
Status save_open_board(const std::optional<std::string>& path,
                       const std::optional<std::string>& socket = std::nullopt);

}  // namespace kcore::windows
