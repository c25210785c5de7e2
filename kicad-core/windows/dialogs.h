#pragma once
// KiCad's dialogs: finding them, reading their message, telling a save
// prompt, a progress box, a tool window and a harmless notice apart, pressing
// the harmless ones away (each press logged), and switching KiCad to its
// software canvas when it cannot use OpenGL. Nothing that may hold someone's
// work is ever pressed unless the caller sweeps every dialog.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

// ---- what a dialog is, by its words ----
bool is_tool_window_title(std::string_view title);
bool is_save_prompt(std::string_view title, std::string_view body);
bool is_loading_title(std::string_view title, std::string_view body);
bool is_benign_notice(std::string_view title, std::string_view body);
// KiCad could not use OpenGL: the one notice that switches the canvas.
bool is_opengl_notice(std::string_view title, std::string_view body);

enum class DialogDisposition { Progress, BenignNotice, Dismissable, Keep };
DialogDisposition dialog_disposition(std::string_view title, std::string_view body, bool all);

struct KicadDialog {
  std::string title;
  std::string className;
  std::string body;
  Hwnd hwnd = 0;
  Hwnd owner = 0;
  bool operator==(const KicadDialog&) const = default;
};

// KiCad's dialogs now on screen, in window-list order (the cached list of
// every window); none when the list cannot be read.
std::vector<KicadDialog> find_kicad_dialogs();
// The "Static" children's texts, trimmed, blanks and repeats dropped, joined
// by two spaces; empty when the children cannot be listed.
std::string dialog_body_text(Hwnd dialog);
std::optional<KicadDialog> find_save_prompt();
// The texts of the dialog's "Button" children, '&' removed, in child order.
std::vector<std::string> dialog_button_texts(Hwnd dialog);

// Presses a positive button, else a negative one, else posts Escape and
// WM_CLOSE: "clicked-button" or "escape+WM_CLOSE"; none when nothing could be
// delivered at all (then nothing may be logged as done).
std::optional<std::string> dismiss_dialog(Hwnd dialog);

// ---- the log of what was pressed (newest 200, oldest first) ----
inline constexpr std::size_t kDialogLogCap = 200;
// Appends {at, title, body, benign, action, screenshot?} from the record.
void log_dismissed_dialog(const nlohmann::json& record, bool benign);
std::vector<nlohmann::json> dialog_log_entries();
void clear_dialog_log();

// ---- the sweep ----
struct SweepOptions {
  bool all = false;
  bool screenshot = true;
  // May switch KiCad's canvas to software rendering when an OpenGL notice is
  // dismissed.
  bool allowCanvasSwitch = true;
  // The primary installation's version, asked only when the canvas switches
  // (detection runs KiCad's tools).
  std::function<std::optional<std::string>()> kicadVersion;
};
struct SweepResult {
  std::vector<nlohmann::json> dismissed;
  std::vector<nlohmann::json> remaining;  // of the last pass
  bool forcedSoftwareCanvas = false;
};
// At most 5 passes within 25 s, 400 ms apart, while a pass dismissed something.
SweepResult sweep_dialogs(const SweepOptions& options);

// A screenshot of the dialog through the host application: its path, empty
// when the capture failed, or the host call's error text.
std::string capture_dialog_evidence(Hwnd dialog, std::string_view title);
// The screenshot's path, or none when no picture was taken.
std::optional<std::string> dialog_screenshot_path(Hwnd dialog, std::string_view title);
// graphics.canvas_type = 2 in kicad_common.json; true when a file was written.
// A file that exists but does not read as JSON is left alone.
bool force_software_canvas(const std::optional<std::string>& kicad_version);

}  // namespace kcore::windows
