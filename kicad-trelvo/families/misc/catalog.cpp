// Catalogue records of the misc family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/misc/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kIpcApiArgs[] = {takes::flag("enable")};
constexpr ArgDecl kExportOstrelArgs[] = {
    takes::path("filePath", {}, kRequired), takes::path("outputDir"), takes::text("name")};
constexpr ArgDecl kErrorsArgs[] = {takes::flag("includeAll")};
constexpr ArgDecl kLogTailArgs[] = {
    takes::number("sinceOffset"), takes::number("maxBytes"), takes::flag("errorsOnly"), takes::path("path")};
constexpr ArgDecl kTrelvoCallArgs[] = {takes::text("method")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kMiscSlice[] = {
    {.name = "kicad_ipc_api",
     .summary = "Read or flip KiCad's IPC API server switch (Preferences > Plugins) that live routing needs.",
     .risk = "config",
     .input = "{\"enable\"?: true | false}",
     .example = "kicad_ipc_api {\"enable\":true}",
     .hint = "Without enable it only reads the switch in the newest KiCad's kicad_common.json. A change keeps kicad_common.json.zelk-bak and replaces the file atomically; KiCad reads the switch at start, so close and relaunch it. kicadRunning says whether a running KiCad would overwrite the edit on exit.",
     .related = {"kicad_readiness", "kicad_routing_state", "kicad_close", "kicad_launch"},
     .pitfalls = {"A KiCad that is running rewrites kicad_common.json from memory when it exits: close it before the change, or the edit is undone.", "No kicad_common.json until KiCad has started once: settings_not_found."},
     .timeoutSeconds = 15,
     .mechanism = Mechanism::File,
     .args = kIpcApiArgs,
     .run = serve<misc_family::ipc_api>},
    {.name = "kicad_export_ostrel",
     .summary = "One-shot ostrel export pack: STEP + silk renders + sch/pro discovery for the Zelk ostrel pipeline.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_pcb\", \"outputDir\"?: \"<board folder>/ostrel_output\", \"name\"?: \"<board stem>\"}",
     .example = "kicad_export_ostrel {\"filePath\":\"C:/p/widget.kicad_pcb\"}",
     .hint = "Writes <stem>.step (mandatory) and <stem>-silk-top.png / -silk-bottom.png (optional) into outputDir and finds the .kicad_sch and .kicad_pro beside the board. data.nextSteps holds the container commands (vorral convert, then zelk-ostrel create); data.missing lists what could not be made.",
     .related = {"kicad_export_step", "kicad_render_board"},
     .pitfalls = {"A failed render is a note in data.missing, not a failure; a failed STEP export fails the verb."},
     .timeoutSeconds = 700,
     .mechanism = Mechanism::Cli,
     .args = kExportOstrelArgs,
     .run = serve<misc_family::export_ostrel>},
    {.name = "kicad_errors",
     .summary = "Every KiCad error/warning DIALOG on screen, with its exact text (read-only, background).",
     .risk = "read",
     .input = "{\"includeAll\"?: false}",
     .example = "kicad_errors {}",
     .hint = "Lists KiCad dialogs whose title holds error, warning, problem, failed or cannot as a whole word (includeAll lists every KiCad dialog), with message (the longest text) and allText. Nothing is clicked or raised.",
     .related = {"kicad_log_tail", "kicad_dismiss_dialogs", "kicad_screenshot_all"},
     .pitfalls = {"A task dialog may keep its text out of reach: then message is empty and readTextWith names the desktop_ui_tree call that reads it."},
     .timeoutSeconds = 15,
     .mechanism = Mechanism::File,
     .args = kErrorsArgs,
     .run = serve<misc_family::kicad_errors>},
    {.name = "kicad_log_tail",
     .summary = "New KiCad log output since a byte offset: what KiCad said about ITSELF (read-only).",
     .risk = "read",
     .input = "{\"sinceOffset\"?: 0, \"maxBytes\"?: 200000, \"errorsOnly\"?: false, \"path\"?: \"<a log in the launch-log or bridge-log folder>\"}",
     .example = "kicad_log_tail {\"sinceOffset\":1024,\"errorsOnly\":true}",
     .hint = "Reads the newest launch log from sinceOffset; pass nextOffset back next time to get only what is new. Each line comes with its level (error, warning, trace, info, debug, fatal); levels counts them.",
     .related = {"kicad_errors", "kicad_screenshot_all"},
     .pitfalls = {"Only KiCad instances the bridge launched have a log; a KiCad the user started writes none.", "path must name a file in the launch-log or bridge-log folder; anything else is refused."},
     .timeoutSeconds = 15,
     .mechanism = Mechanism::File,
     .args = kLogTailArgs,
     .run = serve<misc_family::log_tail>},
    {.name = "kicad_trelvo_status",
     .summary = "Retired: the in-KiCad Python plugin (reverse bridge) is not part of the native bridge. Reports that, plus what replaced each of its jobs.",
     .risk = "read",
     .input = "{}",
     .example = "kicad_trelvo_status {}",
     .hint = "Always deployed:false and alive:0; the _hint names the verbs that replaced the plugin's jobs.",
     .related = {"kicad_routing_state", "kicad_rescan_libraries"},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local,
     .args = kNoArgs,
     .run = serve<misc_family::trelvo_status>},
    {.name = "kicad_trelvo_call",
     .summary = "Retired: there is no in-KiCad plugin to call. Use the verb that does the job directly.",
     .risk = "read",
     .input = "{\"method\"?: \"ping\"}",
     .example = "kicad_trelvo_call {\"method\":\"ping\"}",
     .hint = "ping, status, health or no method answer a pong; any other method answers plugin_retired with the replacement verb.",
     .related = {"kicad_describe"},
     .pitfalls = {"Method names are compared case-sensitively: Ping is not ping."},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local,
     .args = kTrelvoCallArgs,
     .run = serve<misc_family::trelvo_call>},
    {.name = "kicad_install_plugin",
     .summary = "Retired: the native bridge installs no Python plugin into KiCad. Returns success with nothing to do so old scripts keep working.",
     .risk = "read",
     .input = "{}",
     .example = "kicad_install_plugin {}",
     .hint = "Nothing is installed or changed.",
     .related = {"kicad_uninstall", "kicad_plugin_diagnose"},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local,
     .args = kNoArgs,
     .timingClass = "install_plugin",
     .run = serve<misc_family::install_plugin>},
    {.name = "kicad_plugin_diagnose",
     .summary = "Retired: reports that no plugin is expected and whether a leftover Python plugin payload is still on disk.",
     .risk = "read",
     .input = "{}",
     .example = "kicad_plugin_diagnose {}",
     .hint = "leftoverPayload lists zelk_bridge.py and usercustomize.py files the Python bridge left in KiCad's user folders; kicad_uninstall removes them.",
     .related = {"kicad_uninstall"},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::File,
     .args = kNoArgs,
     .run = serve<misc_family::plugin_diagnose>},
};

}  // namespace

std::span<const VerbSpec> misc_catalogue() { return kMiscSlice; }

}  // namespace trelvo
