// Catalogue records of the standard family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/standard/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// A rectangle is read to be refused: KiCad frames only a selection.
constexpr ArgNote kZoomToArgNotes[] = {{"rect", ArgRole::Unlisted}};
// The board source's live road reads the editor's socket (and with it the
// call timeout) from the verb's own arguments.
constexpr ArgNote kBoardSourceReadArgNotes[] = {{"socketPath", ArgRole::Unlisted}};
// The stack-up refuses a frame it cannot read, as the pour reader beside it
// does, though its reply has no coordinates.
constexpr ArgNote kLayerStackArgNotes[] = {{"frame", ArgRole::Unlisted}};
// Like the other board queries of its handler, it answers in the frame asked.
constexpr ArgNote kNetConnectionsArgNotes[] = {{"frame", ArgRole::Unlisted}};

// The arguments each verb takes (the road hands its handler these alone).
constexpr auto kLayerStackArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});
constexpr auto kPourStateArgs = arg_list(shared_args::kBoardSource, {takes::flag("geometry"), takes::text("frame")});
constexpr auto kBodiesArgs = arg_list(shared_args::kBoardSource, {takes::text("frame"), takes::list("refs")});
constexpr auto kBoardSummaryArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});
constexpr auto kNetConnectionsArgs = arg_list(shared_args::kBoardSource, {
    takes::text("frame"), takes::text("net"), takes::number("limit")});
constexpr auto kListNetsArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});
constexpr auto kListDesignatorsArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});
constexpr auto kCopperLayersArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});
constexpr auto kLayersInUseArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});
constexpr auto kComponentDataArgs = arg_list(shared_args::kBoardSource, {
    takes::text("frame"), takes::text("designator", "ref"), takes::number("limit")});
constexpr auto kComponentPinsArgs = arg_list(shared_args::kBoardSource, {
    takes::text("frame"), takes::text("designator", "ref", kRequired)});
constexpr auto kLayersArgs = arg_list(shared_args::kBoardSource);
constexpr auto kSetLayerVisibilityArgs = arg_list(shared_args::kBoardSource, {
    takes::text("layer"), takes::number("layerId"), takes::flag("displayed")});
constexpr auto kZoomToArgs = arg_list(shared_args::kLiveBoard, {
    takes::list("refs"), takes::text("ref"), takes::any("net"), takes::flag("keepSelection"), takes::any("rect")});
constexpr ArgDecl kNormalizeBodiesArgs[] = {
    takes::path("libraryPath", "filePath", kRequired), takes::text("footprintName"), takes::number("minShiftMm"),
    takes::flag("dryRun")};
constexpr auto kAnimateViewArgs = arg_list(shared_args::kLiveBoard, {
    takes::text("preset"), takes::list("steps"), takes::number("pauseMs"), takes::text("lane")});
constexpr auto kSilkStateArgs = arg_list(shared_args::kBoardSource, {takes::text("frame")});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kStandardSlice[] = {
    {.name = "kicad_layer_stack",
     .summary = "The board's stack-up: copper layers top to bottom with copper thickness and the dielectric under each (thickness, Dk, material), the masks and the board thickness. For impedance, current capacity and fab quotes.",
     .risk = "read",
     .input = "{\"filePath\"?: \"C:/p/b.kicad_pcb\", \"source\"?: \"auto|live|file\", \"socketPath\"?}",
     .example = "kicad_layer_stack {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). Thicknesses in um; dielectricUm and dk1000 (Dk x 1000) are the dielectric BELOW each copper layer. fromDefaults true: the board has no stack-up of its own.",
     .related = {"kicad_copper_layers", "kicad_layers", "kicad_pour_state"},
     .pitfalls = {"fromDefaults true means KiCad's defaults (35 um copper, FR4 Dk 4.5), not the real build.", "frame is checked although the stack-up has no coordinates."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kLayerStackArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::layer_stack>,
     .argNotes = kLayerStackArgNotes},
    {.name = "kicad_pour_state",
     .summary = "Every copper pour (zone) on every layer with the copper KiCad actually poured: filled area per zone and per layer, islands, and the zones that poured nothing.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"geometry\"?: true, \"frame\"?: \"standard|kicad\"}",
     .example = "kicad_pour_state {\"filePath\":\"C:/p/b.kicad_pcb\",\"geometry\":false}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). filledMm2 is the copper KiCad poured (holes cut); unfilled lists zones that poured nothing.",
     .related = {"kicad_layer_stack", "kicad_board_summary"},
     .pitfalls = {"A board saved without refilling has stale fills: refill (KiCad: B) before trusting the numbers."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kPourStateArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::pour_state_verb>},
    {.name = "kicad_bodies",
     .summary = "Every part's 3D body as a box: its footprint rectangle on the board and its height range above the surface it sits on, read from the 3D model files the footprints name. For height checks, enclosure fit and placement review.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?: \"standard|kicad\", \"refs\"?: [\"U1\", ...]}",
     .example = "kicad_bodies {\"filePath\":\"C:/p/b.kicad_pcb\",\"refs\":[\"U1\",\"J2\"]}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). Boxes in mm (y up unless frame kicad); z0/z1 from the surface the part sits on; corners for parts not turned by a multiple of 90 degrees. noBody lists parts whose model could not be read, with the reason.",
     .related = {"kicad_normalize_bodies", "kicad_silk_state", "kicad_component_data"},
     .pitfalls = {"A part in noBody is invisible to height and clearance checks.", "Models are found through KiCad's path variables; .wrl names fall back to a .step beside them.", "Embedded models (kicad-embed://) are not read yet."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kBodiesArgs,
     .frame = Frame::Standard,
     .run = serve_object<bodies_verb>,
     .argNotes = kBoardSourceReadArgNotes},
    {.name = "kicad_board_summary",
     .summary = "One-screen summary of the board: parts by side, nets, pads, copper layers and those actually in use, the outline's size and area, unconnected and the revision.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?: \"standard|kicad\"}",
     .example = "kicad_board_summary {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). mm, y up unless frame kicad. summary.titleBlock and summary.extents (everything placed) are included; revision equals kicad_routing_state's.",
     .related = {"kicad_list_nets", "kicad_layers_in_use", "kicad_routing_state"},
     .pitfalls = {"An open editor's unsaved edits are only in a live read (source live-editor)."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kBoardSummaryArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::board_summary>},
    {.name = "kicad_net_connections",
     .summary = "Every pad on the board with its net and owner (U1.3), and per net its span and airline length: the minimum spanning tree over its pads, the shortest copper a router could need (the standard's net_connections).",
     .risk = "read",
     .input = "{\"filePath\"?, \"net\"?: \"GND\", \"limit\"?: 4000, \"source\"?}",
     .example = "kicad_net_connections {\"filePath\":\"C:/p/b.kicad_pcb\",\"net\":\"GND\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). Pad positions in mils (xMil, yMil); airlineMm per net.",
     .related = {"kicad_list_nets", "kicad_component_pins"},
     .pitfalls = {"limit caps the pads listed (truncated says so)."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kNetConnectionsArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::net_connections>,
     .argNotes = kNetConnectionsArgNotes},
    {.name = "kicad_list_nets",
     .summary = "Every net on the board with its pad count.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?}",
     .example = "kicad_list_nets {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). ",
     .related = {"kicad_net_connections", "kicad_board_summary"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kListNetsArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::list_nets>},
    {.name = "kicad_list_designators",
     .summary = "Every part designator on the board, in natural order (R2 before R10).",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?}",
     .example = "kicad_list_designators {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). ",
     .related = {"kicad_component_data", "kicad_component_pins"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kListDesignatorsArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::list_designators>},
    {.name = "kicad_copper_layers",
     .summary = "The board's copper layers top to bottom by KiCad's names (F.Cu, In1.Cu.., B.Cu).",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?}",
     .example = "kicad_copper_layers {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). ",
     .related = {"kicad_layers_in_use", "kicad_layers", "kicad_layer_stack"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kCopperLayersArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::copper_layers>},
    {.name = "kicad_layers_in_use",
     .summary = "Which copper layers actually carry copper (tracks, arcs, vias, pads, pours), densest first, and which are empty.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?}",
     .example = "kicad_layers_in_use {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). ",
     .related = {"kicad_copper_layers", "kicad_board_summary"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kLayersInUseArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::layers_in_use>},
    {.name = "kicad_component_data",
     .summary = "Placement data for one part or all of them: footprint, value, side, position, rotation, the size of its pads' extent, pad count and the nets on its pads.",
     .risk = "read",
     .input = "{\"designator\"?: \"U1\", \"limit\"?: 500, \"filePath\"?, \"source\"?, \"frame\"?}",
     .example = "kicad_component_data {\"filePath\":\"C:/p/b.kicad_pcb\",\"designator\":\"U1\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). mm, y up unless frame kicad. An unknown designator is designator_not_found.",
     .related = {"kicad_list_designators", "kicad_component_pins"},
     .pitfalls = {"limit caps the parts listed (truncated says so)."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kComponentDataArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::component_data>},
    {.name = "kicad_component_pins",
     .summary = "Every pad of one part with its net, position, layer, size, rotation and hole.",
     .risk = "read",
     .input = "{\"designator\": \"U1\", \"filePath\"?, \"source\"?, \"frame\"?}",
     .example = "kicad_component_pins {\"filePath\":\"C:/p/b.kicad_pcb\",\"designator\":\"U1\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). mm, y up unless frame kicad.",
     .related = {"kicad_component_data", "kicad_net_connections"},
     .pitfalls = {"designator is required."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kComponentPinsArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::component_pins>},
    {.name = "kicad_layers",
     .summary = "The board's whole layer set: KiCad's id, name, kind (signal, power, mixed, user) and the user's name for each, and whether the open PCB editor shows it.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"socketPath\"?}",
     .example = "kicad_layers {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). displayed is what the PCB editor shows now on a live read, null from the file. ids feed kicad_set_layer_visibility's layerId.",
     .related = {"kicad_set_layer_visibility", "kicad_copper_layers"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kLayersArgs,
     .run = serve_object<verbs_standard_file::layers>},
    {.name = "kicad_set_layer_visibility",
     .summary = "Show or hide one layer in the open PCB editor (KiCad's own layer visibility, through its API), read back.",
     .risk = "write",
     .input = "{\"filePath\"?, \"layer\": \"F.SilkS\" | \"layerId\": 5, \"displayed\"?: true}",
     .example = "kicad_set_layer_visibility {\"layer\":\"F.SilkS\",\"displayed\":false}",
     .hint = "A view setting only; the board file does not change. Without filePath the one board open in the PCB editor is used. data.displayed is read back from KiCad.",
     .related = {"kicad_layers", "kicad_zoom_to"},
     .pitfalls = {"Only displayed:false hides; any other value shows.", "Needs KiCad's PCB editor with the IPC API on."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::Ipc,
     .args = kSetLayerVisibilityArgs,
     .run = serve_object<verbs_standard_file::set_layer_visibility>},
    {.name = "kicad_zoom_to",
     .summary = "Frame the open PCB editor's view on parts or a whole net (or the whole board), with KiCad's own Zoom to Selected Objects run through its API, so it works while KiCad stays in the background.",
     .risk = "read",
     .input = "{\"filePath\"?, \"refs\"?: [\"U1\"] | \"ref\"?: \"U1\", \"net\"?: \"GND\", \"keepSelection\"?: false}",
     .example = "kicad_zoom_to {\"refs\":[\"U1\",\"C3\"]}",
     .hint = "Selects what is to be framed, zooms with KiCad's own action and clears the selection again unless keepSelection. Nothing on the board changes.",
     .related = {"kicad_set_layer_visibility", "kicad_screenshot_all"},
     .pitfalls = {"A rectangle cannot be framed: pass refs or net.", "An editor busy with an interactive tool refuses the action (press Escape in it)."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::Ipc,
     .args = kZoomToArgs,
     .run = serve_object<verbs_standard_file::zoom_to>,
     .argNotes = kZoomToArgNotes},
    {.name = "kicad_normalize_bodies",
     .summary = "Move each 3D model of a footprint library (or one footprint) onto its pad cluster when its body sits more than minShiftMm from the pads' centre, by its offset; models already on their pads are left alone.",
     .risk = "write",
     .input = "{\"libraryPath\": \"C:/lib/My.pretty\" | \"C:/lib/My.pretty/X.kicad_mod\", \"footprintName\"?, \"minShiftMm\"?: 2, \"dryRun\"?: false}",
     .example = "kicad_normalize_bodies {\"libraryPath\":\"C:/lib/My.pretty\",\"dryRun\":true}",
     .hint = "Only the model offset changes; each written file keeps a .kicad_mod.bak. A second run changes nothing. dryRun lists the moves.",
     .related = {"kicad_bodies", "kicad_update_footprints_from_library"},
     .pitfalls = {"Bodies that belong off their pads (an overhanging connector) are moved too: raise minShiftMm or leave the footprint out.", "Centres in the board plane only; heights are untouched."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kNormalizeBodiesArgs,
     .run = serve_object<normalize_bodies_verb>},
    {.name = "kicad_animate_view",
     .summary = "Camera choreography on the open board, run inside the bridge so the timing is tight enough to narrate over: zooms on the PCB editor (KiCad's own actions through its API), and in the 3D Viewer orbits, rolls, views, pans and flips (its View-menu commands), all in the background.",
     .risk = "input",
     .input = "{\"preset\"?: \"punch_in|orbit|showcase3d|flip|finale\", \"steps\"?: [name | {\"step\", \"count\"}], \"pauseMs\"?: 600, \"lane\"?: \"pcb|3d\", \"filePath\"?, \"socketPath\"? (the PCB editor's API socket), \"ipcTimeoutMs\"?}",
     .example = "kicad_animate_view {\"preset\":\"punch_in\"}",
     .hint = "Runs KiCad's own view commands with a pause between them; nothing on the board changes.",
     .related = {"kicad_zoom_to"},
     .timeoutSeconds = 240,
     .mechanism = Mechanism::Window,
     .args = kAnimateViewArgs,
     .run = serve_object<animate_view_verb>},
    {.name = "kicad_silk_state",
     .summary = "The silkscreen as it stands: every part's body box, its designator and value as placed (text, position, size, rotation, shown), and the free texts and graphics on both silkscreen layers.",
     .risk = "read",
     .input = "{\"filePath\"?, \"source\"?, \"frame\"?: \"standard|kicad\"}",
     .example = "kicad_silk_state {\"filePath\":\"C:/p/b.kicad_pcb\",\"frame\":\"kicad\"}",
     .hint = "Reads the PCB editor's live board when it serves it (source \"live-editor\", kicadVersion), else the file (source \"file\"; live says why). Positions in mm; pass frame:\"standard\" with y-up positions to the silkscreen batch verbs.",
     .related = {"kicad_silk_fields_batch", "kicad_bodies"},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kSilkStateArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_standard_file::silk_state>,
     .argNotes = kBoardSourceReadArgNotes},
};

}  // namespace

std::span<const VerbSpec> standard_catalogue() { return kStandardSlice; }

}  // namespace trelvo
