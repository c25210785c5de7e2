#pragma once
// What follows a verb that opened or touched KiCad windows: KiCad's dialogs
// are looked at, screenshotted and reported, and only harmless notices are
// pressed away (a save, recovery or unknown prompt may hold someone's work,
// so it stays up for a person or the agent to answer); an OpenGL fault is
// remembered; a new window stays behind the user's own unless the agent gave
// a reason the person can read; KiCad windows that came forward are sent
// back; the editor window is labelled in the host with the agent's name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

// "PCB Editor", "Schematic Editor", "Symbol Editor", "Footprint Editor",
// "3D Viewer": the label an editor window gets; none for other kinds.
std::optional<std::string_view> etiquette_editor_label(WindowKind kind);
// kicad_foreground's own reason needs this many characters (trimmed); an
// opening verb's foreground request needs any reason at all.
inline constexpr std::size_t kForegroundReasonMin = 10;

struct EtiquetteRequest {
  // The verb opens or raises windows: the whole treatment (a look for
  // dialogs while it loads, the foreground only for a reason, KiCad's windows
  // sent back, its editor labelled).
  bool windowOpening = false;
  std::optional<WindowKind> editor;  // the editor it opens, when it names one
  bool readOnly = false;
  bool foregroundAsked = false;
  std::string reason;          // trimmed; may be empty
  Hwnd replyHwnd = 0;          // the window the verb reported, 0 when none
  bool succeeded = true;       // the reply's success is not false
  Hwnd userForeground = 0;     // the user's window when the verb began; 0 when none
  std::string callerThread;    // the agent's thread name; empty when none
  // When the verb's caller stops waiting: no pause runs past it and no host
  // call starts that could; none means the etiquette's own limits only.
  std::optional<SteadyTime> finishBy;
};

struct EtiquetteOutcome {
  std::vector<nlohmann::json> dialogs;  // {title, body, benign, action, screenshot?, progress?}
  bool hadError = false;                // some entry was not benign
  bool windowOpening = false;
  std::optional<bool> broughtToUser;    // a window-opening verb asked for the foreground
  std::vector<nlohmann::json> focusEvents;
  std::optional<std::string> labeledFor;
};

EtiquetteOutcome run_window_etiquette(const EtiquetteRequest& request);

// Announces the reason through the host, sanctions the window's foreground
// for 20 s and brings it forward; true when it came forward.
bool foreground_notice(Hwnd hwnd, std::string_view reason);
// Sends a KiCad window that holds the foreground behind the user's window
// and gives that window the foreground back: the event, or none when KiCad
// did not hold the foreground.
std::optional<nlohmann::json> push_kicad_windows_back(Hwnd user_foreground);

// The process-wide mark that KiCad said it "Could not use OpenGL"; cleared
// once software OpenGL is switched on.
bool opengl_fault_flagged();
void clear_opengl_fault();

}  // namespace kcore::windows
