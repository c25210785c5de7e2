// Catalogue records of the show family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/show/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
// What every show verb reads besides its own: the capture, and whether to bring the window forward (and why).
constexpr ArgDecl kShowFrameArgs[] = {takes::flag("capture"), takes::number("captureMaxWidth"), takes::flag("foreground"),
                                      takes::flag("showToUser"), takes::flag("bringToFront"), takes::text("foregroundReason")};
constexpr auto kShowProjectArgs = arg_list(kShowFrameArgs, {
    takes::path("filePath", "project"), takes::number("waitSeconds"), takes::text("traceMasks")});
constexpr auto kShowSymbolArgs = arg_list(kShowFrameArgs, {
    takes::text("symbolName"), takes::text("libraryName", "library"), takes::flag("rescan"), takes::flag("waitInline")});
constexpr auto kShowFootprintArgs = arg_list(kShowFrameArgs, {
    takes::text("footprintName", "footprint"), takes::text("library", "libraryName"), takes::flag("waitInline")});
constexpr auto kShow3dChipArgs = arg_list(kShowFrameArgs, {
    takes::text("footprintName", "footprint"), takes::text("library", "libraryName")});
constexpr auto kShowSchematicArgs = arg_list(kShowFrameArgs, {
    takes::path("filePath", {}, kRequired), takes::number("waitSeconds")});
constexpr auto kShow2dBoardArgs = arg_list(kShowFrameArgs, {
    takes::path("filePath", {}, kRequired), takes::number("waitSeconds")});
constexpr auto kShow3dBoardArgs = arg_list(kShowFrameArgs, {takes::path("filePath"), takes::number("waitSeconds")});
constexpr auto kShowLibraryArgs = arg_list(kShowFrameArgs, {
    takes::text("libraryName", "library", kRequired), takes::text("kind"), takes::text("symbolName"),
    takes::text("footprintName"), takes::flag("waitInline"), takes::flag("rescan")});
constexpr ArgDecl kProgressArgs[] = {takes::flag("all")};
constexpr ArgDecl kVerbTimesArgs[] = {takes::number("limit")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kShowSlice[] = {
    {.name = "kicad_show_project",
     .summary = "Show the whole electronics PROJECT: the KiCad Project Manager (top of the design tree).",
     .risk = "read",
     .input = "{filePath?|project? (.kicad_pro), waitSeconds?, traceMasks?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_project {\"filePath\":\"C:/p/board.kicad_pro\",\"waitSeconds\":20}",
     .hint = "Launches KiCad on the project (kicad_launch's idempotent semantics) in the background; surface \"project\". When KiCad already runs, mechanism is \"existing\" and _projectNote says the path was not opened.",
     .related = {"kicad_launch", "kicad_show_schematic", "kicad_show_2d_board"},
     .pitfalls = {"KiCad already running means the given project was not opened: open its sheets with kicad_show_schematic and its board with kicad_show_2d_board.",
                   "Window verbs run under the KiCad drive lock: one at a time."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kShowProjectArgs,
     .timingClass = "show_project",
     .run = serve<show_project>},
    {.name = "kicad_show_symbol",
     .summary = "Show a schematic symbol in the Symbol Editor (design/library surface).",
     .risk = "read",
     .input = "{symbolName?, libraryName?|library?, rescan?, waitInline?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_symbol {\"symbolName\":\"LM358\",\"libraryName\":\"Amplifier_Operational\"}",
     .hint = "A warm Symbol Editor already on the symbol is reused; rescan:true reloads it. The window is opened in the background and proved up and painted; the reply's surface names what is shown, with evidence or evidenceUnavailable.",
     .related = {"kicad_open_symbol_editor", "kicad_show_library", "kicad_search_library"},
     .pitfalls = {"Names are case-sensitive and must be registered in the sym-lib-table: check with kicad_search_library first."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kShowSymbolArgs,
     .timingClass = "show_symbol",
     .run = serve<show_symbol>},
    {.name = "kicad_show_footprint",
     .summary = "Show a footprint in the Footprint Editor.",
     .risk = "read",
     .input = "{footprintName?|footprint?, libraryName?|library?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_footprint {\"footprintName\":\"R_0603_1608Metric\",\"libraryName\":\"Resistor_SMD\"}",
     .hint = "A warm Footprint Editor already on the footprint is always reused (no rescan). The window is opened in the background and proved up and painted; the reply's surface names what is shown, with evidence or evidenceUnavailable.",
     .related = {"kicad_open_footprint_editor", "kicad_show_3d_chip", "kicad_fp_info"},
     .pitfalls = {"The footprint NAME is the .kicad_mod file stem, which is often not the name declared inside the file."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kShowFootprintArgs,
     .timingClass = "show_footprint",
     .run = serve<show_footprint>},
    {.name = "kicad_show_3d_chip",
     .summary = "Show a single part in 3D (the footprint's 3D view).",
     .risk = "read",
     .input = "{footprintName?|footprint?, libraryName?|library?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_3d_chip {\"footprintName\":\"SOIC-8_3.9x4.9mm_P1.27mm\",\"libraryName\":\"Package_SO\"}",
     .hint = "Opens the footprint in the Footprint Editor, then its 3D Viewer. shows.verified says the editor the view was rendered from is on the part you asked for; models reports the part's 3D model coverage.",
     .related = {"kicad_show_footprint", "kicad_model_check", "kicad_open_3d_viewer"},
     .pitfalls = {"The 3D Viewer's title carries no part identity: wrong_part_in_3d_view means the view shows something else.",
                   "models.renderVerified is always false: read the frame to see the body."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Window,
     .args = kShow3dChipArgs,
     .timingClass = "show_3d_chip",
     .run = serve<show_3d_chip>},
    {.name = "kicad_show_schematic",
     .summary = "Show a schematic (2D) in the Schematic Editor.",
     .risk = "read",
     .input = "{filePath (.kicad_sch), waitSeconds?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_schematic {\"filePath\":\"C:/p/board.kicad_sch\"}",
     .hint = "Opens the sheet with kicad_open_schematic, then proves the window (its title must name the file). The window is opened in the background and proved up and painted; the reply's surface names what is shown, with evidence or evidenceUnavailable.",
     .related = {"kicad_open_schematic", "kicad_show_2d_board", "kicad_show_project"},
     .pitfalls = {"filePath is required by the opener: missing_arg otherwise."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kShowSchematicArgs,
     .timingClass = "show_schematic",
     .run = serve<show_schematic>},
    {.name = "kicad_show_2d_board",
     .summary = "Show the 2D board layout in the PCB Editor.",
     .risk = "read",
     .input = "{filePath (.kicad_pcb), waitSeconds?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_2d_board {\"filePath\":\"C:/p/board.kicad_pcb\"}",
     .hint = "Opens the board with kicad_open_board, then proves the window (its title must name the file). The window is opened in the background and proved up and painted; the reply's surface names what is shown, with evidence or evidenceUnavailable.",
     .related = {"kicad_open_board", "kicad_show_3d_board", "kicad_routing_state"},
     .pitfalls = {"filePath is required by the opener: missing_arg otherwise."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kShow2dBoardArgs,
     .timingClass = "show_2d_board",
     .run = serve<show_2d_board>},
    {.name = "kicad_show_3d_board",
     .summary = "Show the whole board in 3D (the board's 3D viewer).",
     .risk = "read",
     .input = "{filePath? (.kicad_pcb; without it the board already open), reason?, waitSeconds?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_3d_board {\"filePath\":\"C:/p/board.kicad_pcb\"}",
     .hint = "Opens the board in the PCB Editor, then its 3D Viewer. With a filePath, models reports which footprints have 3D models and which the viewer's toggles hide.",
     .related = {"kicad_show_2d_board", "kicad_model_check", "kicad_3d_viewer_settings"},
     .pitfalls = {"The viewer's SMD/through-hole/virtual toggles can hide every body: kicad_3d_viewer_settings reads and sets them.",
                   "models.renderVerified is always false: read the frame to see the bodies."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Window,
     .args = kShow3dBoardArgs,
     .timingClass = "show_3d_board",
     .run = serve<show_3d_board>},
    {.name = "kicad_show_library",
     .summary = "Browse a symbol or footprint library (no part loaded).",
     .risk = "read",
     .input = "{libraryName|library, kind?:\"symbol\"|\"footprint\", symbolName?, footprintName?, timeout?, waitInline?, rescan?, capture?, captureMaxWidth?, foreground?, foregroundReason?}",
     .example = "kicad_show_library {\"libraryName\":\"Device\"}",
     .hint = "kicad_show_library {\"libraryName\":\"Device\"}: add kind:\"footprint\" for the footprint side.",
     .related = {"kicad_show_symbol", "kicad_show_footprint", "kicad_list_installed_libraries"},
     .pitfalls = {"libraryName is required (missing_arg before anything is opened).",
                   "kind other than \"footprint\" or \"fp\" opens the symbol side."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Window,
     .args = kShowLibraryArgs,
     .timingClass = "show_library",
     .run = serve<show_library>},
    {.name = "kicad_progress",
     .summary = "What this bridge is doing RIGHT NOW: one progress block per in-flight phase for THIS caller (stepLabel, percent, etaSec, confidence, blockedBy, stepShot), plus the machine's timing history.",
     .risk = "read",
     .input = "{all?:false}",
     .example = "kicad_progress {\"all\":true}",
     .hint = "Scoped to YOU: `active` holds only the phases this caller started (wiki #46). Pass all:true for every in-flight phase on the box; each frame carries `caller` regardless. Poll this while a long verb runs (1s is fine). `active` holds one progress block per in-flight phase: stepLabel is the human line for a status bar, percent/etaSec drive the bar, and confidence says whether the estimate is measured on THIS machine or still a default. An empty `active` with busy:false means the bridge is idle - it does NOT mean a verb failed. blockedBy names a human-controlled wait (a modal dialog), where a bar should stop animating and say so.",
     .related = {"kicad_status", "kicad_verb_times", "kicad_describe"},
     .pitfalls = {"An empty active with busy:false means idle, not failed: look for a finished run in kicad_status operations.yours."},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local,
     .args = kProgressArgs,
     .run = serve<progress_verb>},
    {.name = "kicad_verb_times",
     .summary = "Measured per-verb run times ON THIS MACHINE: count, p50, p90, max, last, failures from the append-only run log, sorted by p90 descending.",
     .risk = "read",
     .input = "{limit?:40}",
     .example = "kicad_verb_times {\"limit\":10}",
     .hint = "Per-verb count/p50/p90/max/last/failures from this machine's append-only run log, sorted by p90 descending. Sourced from every dispatch, so the numbers converge just by the bridge being used - no measurement pass. The rolling estimate window is separate; kicad_progress and the progress blocks draw from that.",
     .related = {"kicad_progress", "kicad_status"},
     .pitfalls = {"limit absent, 0 or not a whole number means 40."},
     .timeoutSeconds = 10,
     .mechanism = Mechanism::Local,
     .args = kVerbTimesArgs,
     .run = serve<verb_times_verb>},
};

}  // namespace

std::span<const VerbSpec> show_catalogue() { return kShowSlice; }

}  // namespace trelvo
