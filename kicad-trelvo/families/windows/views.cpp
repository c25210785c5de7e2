// Window verbs of the board views: listing a window's menu commands and
// refreshing a PCB editor with its linked viewer. See arms.h.
#include "kicad-trelvo/families/windows/arms.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/windows/editor_windows.h"
#include "kicad-core/windows/launch.h"
#include "kicad-core/windows/viewer_3d.h"
#include "kicad-core/windows/window_list.h"
#include "kicad-core/windows/windows_model.h"
#include "kicad-platform/desktop/clock.h"
#include "kicad-platform/desktop/menu.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/windows/window_replies.h"

namespace trelvo {
// Named apart: the folder compiles as one unit.
namespace window_views {

namespace kw = kcore::windows;
namespace kd = kplat::desktop;
using nlohmann::json;

json menu_items_arm(const json& args) {
  std::optional<kd::Hwnd> hwnd = hwnd_arg(args, {"hwnd"});
  if (!hwnd) hwnd = kw::default_kicad_window();
  if (!hwnd)
    return error_reply("no_window", "No KiCad window found.", "kicad_window_info lists the windows; pass hwnd.");
  const std::string filter = kcore::ascii_lower(string_arg(args, "contains").value_or(""));
  kd::Outcome<std::vector<kd::MenuItem>> tree = kd::menu_tree(*hwnd);
  if (!tree) {
    if (is_not_implemented_error(tree.error())) return not_supported_reply(kMenuWalkFeature);
    return error_reply("menu_walk_failed", tree.error(), "Retry once the window is idle.");
  }
  const std::vector<json> items = kw::menu_item_json(*tree, filter);
  return {{"success", true},
          {"hwnd", *hwnd},
          {"title", kw::window_title(*hwnd)},
          {"count", items.size()},
          {"items", items}};
}

json refresh_board_views_arm(const json& args) {
  const std::optional<kd::Hwnd> pcb = hwnd_arg(args, {"pcbHwnd"});
  if (!pcb) return error_reply("source_editor_required", "Pass the exact pcbHwnd.", "Read kicad_open_editors first.");
  kcore::Result<kw::BoardViewsRefreshed> done = kw::refresh_board_views(*pcb);
  if (!done) {
    const std::string& code = done.error().code;
    // Posted commands cannot be taken back: refreshRequestedFor says which went out.
    if (code == "refresh_invoke_failed") {
      json reply = bare_error_reply(done.error());
      reply.erase("_hint");
      return reply;
    }
    std::string_view hint = "No refresh was invoked.";
    if (code == "source_editor_missing")
      hint = "No substitute was used.";
    else if (code == "viewer_binding_ambiguous")
      hint = "Open the viewer from this exact PCB editor first; nothing was refreshed.";
    else if (code == "refresh_action_missing")
      hint = "No fallback menu or keyboard action was invoked.";
    return core_error_reply(done.error(), hint);
  }
  return {{"success", true},
          {"refreshRequested", true},
          {"sourceHwnd", done->sourceHwnd},
          {"sourcePid", done->sourcePid},
          {"viewerHwnd", done->viewerHwnd},
          {"viewerPid", done->viewerPid},
          {"renderVerified", false},
          {"_hint",
           "Both refresh commands were requested without foreground or cursor actions. Inspect kicad_state screenshots "
           "after rebuilding; command acknowledgement is not render completion."}};
}

}  // namespace window_views

}  // namespace trelvo
