#pragma once
// The frame every window verb runs in: the caller from its own arguments, the
// focus etiquette's mark from start to end with the row's window traits
// (kRaisesWindow, kUnguarded), the etiquette's tidy-up after a row that asks
// for it (kTidiedAfter), and a KiCad window that raised itself sent back. A
// row names its arm: `.run = window_verb<windows_family::save_arm>`, and what
// the verb opens: `window_verb<open_board_arm, &window_opens::kPcbEditor>`.
// The show verbs run their bodies in the same frame.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// ShownSurface holds a reply by value, so the whole type is needed here.
#include <nlohmann/json.hpp>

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

// Runs an arm inside the window verbs' frame.
nlohmann::json run_window_verb(WindowArmFn arm, const WindowOpens* opens, const CallContext& call,
                               const nlohmann::json& args);

template <WindowArmFn Arm, const WindowOpens* Opens = nullptr, class Json = nlohmann::json>
Json window_verb(const CallContext& call, const Json& args) {
  return run_window_verb(Arm, Opens, call, args);
}

// A show verb's reply and the window verb whose focus etiquette follows it
// (empty: none).
struct ShownSurface {
  nlohmann::json reply;
  std::string etiquetteAs;
};
using ShowBody = std::function<ShownSurface(std::chrono::steady_clock::time_point finish_by)>;
// Runs `body` in the window verbs' frame: the caller from its arguments, the
// etiquette's mark, the user's foreground noted first; `finish_by` (on the
// desktop clock) leaves the etiquette its time inside the row's timeout. The
// etiquette then runs as `etiquetteAs` unless the reply is a refusal, and a
// KiCad window that raised itself goes back.
nlohmann::json run_show_frame(const CallContext& call, const nlohmann::json& args, const ShowBody& body);

}  // namespace trelvo
