#pragma once
// Opening the Symbol or Footprint Editor from inside a running KiCad without
// the user's focus, cursor or keyboard: an open editor is reused; else each
// host window (a related editor, then the project manager, started in the
// background when KiCad does not run) gets the native menu walk, then UI
// Automation's launcher button. Every attempt is written to the caller's
// `pathwaysTried`; a caller's wait limit turns a slow cold start into a
// retryable answer instead of a time-out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/windows/window_list.h"

namespace kcore::windows {

struct EditorPathway {
  std::string_view menuLabel;
  std::string_view uiaName;
  std::span<const WindowKind> hostKinds;
  std::string_view didNotOpenCode;
  std::string_view startingCode;
  std::string_view displayName;
  WindowKind kind;
};

inline constexpr WindowKind kSymbolEditorHosts[] = {WindowKind::SchematicEditor, WindowKind::ProjectManager};
inline constexpr WindowKind kFootprintEditorHosts[] = {WindowKind::PcbEditor, WindowKind::ProjectManager};
inline constexpr EditorPathway kSymbolEditorPathway{"symbol editor",
                                                    "Symbol Editor",
                                                    kSymbolEditorHosts,
                                                    "symbol_editor_did_not_open",
                                                    "symbol_editor_starting",
                                                    "Symbol Editor",
                                                    WindowKind::SymbolEditor};
inline constexpr EditorPathway kFootprintEditorPathway{"footprint editor",
                                                       "Footprint Editor",
                                                       kFootprintEditorHosts,
                                                       "footprint_editor_did_not_open",
                                                       "footprint_editor_starting",
                                                       "Footprint Editor",
                                                       WindowKind::FootprintEditor};

// How long one call may spend opening before it answers "come back later".
struct WaitLimit {
  SteadyTime start;
  std::uint64_t limitSeconds = 110;
};
inline constexpr std::uint64_t kInlineWaitSeconds = 1'000'000;
// Starts now: 1,000,000 s when the caller waits inline, else 110 s.
WaitLimit inline_wait_limit(bool wait_inline);
// Strictly more than the limit has passed.
bool wait_deadline_passed(const WaitLimit& limit);
std::int64_t wait_elapsed_seconds(const WaitLimit& limit);

struct OpenedEditor {
  Hwnd hwnd = 0;
  std::string how;  // "existing", "menu" or "uia"
};

// The editor's window, or a finished failure: its code and message, with its
// reason and the reply's other keys in the detail. `kicad_bin` is the
// installation's bin folder (none: KiCad is not installed).
Result<OpenedEditor> open_editor_by_pathways(const std::optional<std::string>& kicad_bin, const EditorPathway& pathway,
                                             const WaitLimit& limit, std::vector<std::string>& pathways_tried);
// The retryable answer once the wait limit has passed: the editor still
// coming up (startingCode), or nothing coming up (didNotOpenCode).
CoreError editor_wait_error(const EditorPathway& pathway, const WaitLimit& limit,
                            const std::vector<std::string>& pathways_tried);
// A top-level window without owner whose title names KiCad and no editor,
// viewer or calculator.
std::optional<Hwnd> find_project_manager_window();
// Seconds since the user's last input, to a tenth; none when unknown.
std::optional<double> user_idle_seconds();

}  // namespace kcore::windows
