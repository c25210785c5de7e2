#pragma once
// The PCB editor's view, steered through its IPC API: which layers it shows,
// and framing the view on a selection or the whole board. Nothing here
// changes the board or its file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/ipc/connection.h"

namespace kcore::ipc {

// KiCad's BoardLayer number of a canonical layer name ("F.SilkS", "In1.Cu",
// "User.3"), and back; none for a name KiCad has no layer for.
std::optional<std::int32_t> board_layer_from_name(std::string_view name);
std::optional<std::string> board_layer_canonical_name(std::int32_t value);

IpcResult<std::vector<std::int32_t>> get_visible_layers(IpcClient& client, const std::string& document);
IpcResult<std::monostate> set_visible_layers(IpcClient& client, const std::string& document,
                                             const std::vector<std::int32_t>& layers);

// The canonical names of the layers the editor shows for the target's board.
Result<std::vector<std::string>> visible_layer_names_live(const LiveTarget& target, const LiveKicadDirs& dirs);

struct LayerVisibility {
  bool was = false;        // shown before
  bool displayed = false;  // shown after, as read back
};
// Shows or hides one layer: the old set without it, plus it at the end when
// shown. Fails "missing_arg" (empty name), "unknown_layer" (no KiCad layer
// of that name) before connecting, and "not_applied" (detail displayed)
// when the read-back disagrees.
Result<LayerVisibility> set_layer_visibility_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                                  const std::string& layer, bool show);

// KiCad's RunAction answer as a word: "Ok", "Invalid", "FrameNotOpen" or
// "Unknown(n)".
std::string run_action_status_name(std::int32_t status);

struct ZoomOutcome {
  std::int32_t status = 0;
  bool cleared = false;  // the selection was cleared afterwards
};
// Runs `action` on the target's board; with `clear_selection` clears the
// selection afterwards on the same connection.
Result<ZoomOutcome> run_view_action_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                         const std::string& action, bool clear_selection);

// A run of view actions on one connection: each action `count` times, with
// `after_each` called after every one KiCad ran. Gives the number run; the
// first refusal fails "action_failed" (detail actionStatus, ran).
struct ViewActionRun {
  std::string action;
  std::uint32_t count = 1;
};
Result<std::uint32_t> run_view_actions_live(const LiveTarget& target, const LiveKicadDirs& dirs,
                                            const std::vector<ViewActionRun>& actions,
                                            const std::function<void()>& after_each);

}  // namespace kcore::ipc
