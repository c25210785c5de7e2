// Catalogue records of the checks_native family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/checks_native/copper_handlers.h"
#include "kicad-trelvo/families/checks_native/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

constexpr ArgNote kSilkscreenPrepArgNotes[] = {{"deleteOutsideBoard", ArgRole::SafetyFlag}, {"socketPath", ArgRole::Unlisted}};
// The board source's live road reads the editor's socket (and with it the
// call timeout) from the verb's own arguments.
constexpr ArgNote kLiveBoardSourceArgNotes[] = {{"socketPath", ArgRole::Unlisted}};

// The arguments each verb takes (the road hands its handler these alone).
// The board every native check reads (live or from its file), in the frame the call names.
constexpr ArgDecl kNativeBoardArgs[] = {takes::path("filePath"), takes::text("source"), takes::text("socketPath"),
                                        takes::number("ipcTimeoutMs"), takes::text("frame")};
constexpr auto kNetLengthsArgs = arg_list(kNativeBoardArgs, {
    takes::list("nets"), takes::list("pairs"), takes::list("groups")});
constexpr auto kCheckOrientationArgs = arg_list(kNativeBoardArgs, {
    takes::list("parts"), takes::number("minImprovementMm"), takes::number("planeNetPads")});
constexpr auto kFindSpaceArgs = arg_list(kNativeBoardArgs, {
    takes::text("part"), takes::list("sizeMm"), takes::any("near"), takes::any("at"), takes::text("side"),
    takes::number("radiusMm"), takes::number("count"), takes::number("clearanceMm"), takes::number("edgeMm"),
    takes::flag("copper"), takes::flag("check")});
constexpr auto kHeightCheckArgs = arg_list(kNativeBoardArgs, {
    takes::number("maxTopMm"), takes::number("maxBottomMm"), takes::list("regions"), takes::number("minGapMm"),
    takes::number("limit"), takes::list("refs")});
constexpr auto kPlacementCheckArgs = arg_list(kNativeBoardArgs, {takes::number("marginMm"), takes::number("edgeMm")});
constexpr auto kPlanRouteArgs = arg_list(kNativeBoardArgs, {
    takes::any("net", {}, kRequired), takes::any("from", {}, kRequired), takes::any("to", {}, kRequired),
    takes::number("widthMm"), takes::list("layers"), takes::flag("allowVias"), takes::number("viaSizeMm"),
    takes::number("viaDrillMm"), takes::number("gridMm"), takes::number("viaCost"), takes::number("clearanceMm"),
    takes::number("edgeClearanceMm"), takes::flag("avoidPours"), takes::number("pourCost"), takes::number("maxNodes"),
    takes::any("smooth")});
constexpr auto kReviewBoardArgs = arg_list(kNativeBoardArgs, {
    takes::flag("includeSchematic"), takes::path("schematicPath"), takes::list("checks"),
    takes::list("alwaysChecked"), takes::number("gridMm"), takes::number("edgeMm")});
constexpr auto kThermalViasArgs = arg_list(kNativeBoardArgs, {
    takes::text("ref"), takes::object("pour"), takes::text("pad"), takes::number("pitchMm"), takes::number("insetMm"),
    takes::number("clearance"), takes::number("edgeClearanceMm"), takes::number("size"), takes::number("drill"),
    takes::flag("dryRun"), takes::text("expectedRevision"), takes::flag("save"), takes::flag("backup"),
    takes::flag("validate")});
constexpr auto kViaFenceArgs = arg_list(kNativeBoardArgs, {
    takes::text("viaNet", {}, kRequired), takes::list("nets"), takes::any("edge"), takes::number("freqGHz"),
    takes::number("pitchMm"), takes::number("offsetMm"), takes::number("edgeInsetMm"), takes::number("clearance"),
    takes::number("size"), takes::number("drill"), takes::flag("dryRun"), takes::text("expectedRevision"),
    takes::flag("save"), takes::flag("backup"), takes::flag("validate")});
constexpr auto kSilkDesignatorsArgs = arg_list(kNativeBoardArgs, {
    takes::number("size"), takes::number("minSize"), takes::number("minTextHeight"), takes::number("gap"),
    takes::number("padClearance"), takes::number("silkClearance"), takes::list("refs"), takes::any("anchor"),
    takes::any("avoid"), takes::flag("dryRun"), takes::flag("save"), takes::flag("backup"), takes::flag("validate")});
constexpr auto kLengthTuneArgs = arg_list(kNativeBoardArgs, {
    takes::any("net", {}, kRequired), takes::number("targetMm"), takes::any("matchTo"), takes::number("clearance"),
    takes::number("maxAmplitudeMm"), takes::number("pitchMm"), takes::flag("dryRun"), takes::text("expectedRevision"),
    takes::flag("save"), takes::flag("backup"), takes::flag("validate")});
constexpr auto kSilkscreenPrepArgs = arg_list(shared_args::kBoardSource, {
    takes::flag("check"), takes::flag("deleteOutsideBoard", {}, kSafety), takes::flag("moveText"),
    takes::number("textSize"), takes::flag("backup"), takes::flag("dryRun")});
constexpr auto kComponentClassesArgs = arg_list(kNativeBoardArgs, {
    takes::text("name"), takes::list("members"), takes::any("room"), takes::flag("remove"), takes::flag("backup")});
constexpr auto kAutoClassesArgs = arg_list(shared_args::kBoardSource, {
    takes::flag("apply"), takes::number("powerWidthMm"), takes::flag("dryRun")});
constexpr ArgDecl kPinPadCheckArgs[] = {
    takes::path("filePath"), takes::path("pcbPath"), takes::path("projectPath"), takes::text("source"),
    takes::text("socketPath"), takes::number("ipcTimeoutMs"), takes::path("schematicPath"), takes::path("netlistPath")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kChecksNativeSlice[] = {
    {.name = "kicad_net_lengths",
     .summary = "Routed length of nets (tracks and arcs, per layer, vias), differential-pair skew and matched-length groups.",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",nets?:[name],pairs?:[{name?,pos,neg}],groups?:[{nets:[name],toleranceMm?:0.5}]}",
     .example = "kicad_net_lengths {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"nets\":[\"USB_D+\",\"USB_D-\"],\"groups\":[{\"nets\":[\"USB_D+\",\"USB_D-\"],\"toleranceMm\":0.2}]}",
     .hint = "Lengths in mm of routed copper. A group out of tolerance names each net's shortByMm: lengthen those (KiCad: Route > Tune Length).",
     .related = {"kicad_length_tune", "kicad_list_nets", "kicad_plan_route"},
     .pitfalls = {"Pairs default to the nets KiCad's router pairs (+/-, _P/_N, P/N); pass pairs for other names.",
                  "Read from the file, unsaved edits in an open editor are not counted: the reply's source says which board answered.",
                  "A name the board does not know is listed in unknownNets, a known net without copper in unroutedNets."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kNetLengthsArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::net_lengths>},
    {.name = "kicad_check_orientation",
     .summary = "Two-pad parts whose turn by 90, 180 or 270 degrees would shorten their airlines (advisory, nothing moves).",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",parts?:[ref],minImprovementMm?:0.6,planeNetPads?:12}",
     .example = "kicad_check_orientation {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"minImprovementMm\":0.6}",
     .hint = "Advisory only, nothing moved: turn a part with kicad_move_footprint {ref, x, y, rotation}.",
     .related = {"kicad_move_footprint", "kicad_score_placement", "kicad_placement_check"},
     .pitfalls = {"Only parts with exactly two pads are scored; a net with more than planeNetPads pads is scored as a plane (nearest pad).",
                  "suggested is the absolute rotation to set; turnBy is counter-clockwise as seen on the board in either frame."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kCheckOrientationArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::check_orientation>},
    {.name = "kicad_find_space",
     .summary = "Free spots for a part (on the board or by size) near a part or a point, clear of courtyards, copper and the edge; or check one spot.",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",part?|sizeMm?:[w,h],near?|at?:{x,y},side?:\"top\"|\"bottom\",radiusMm?:10,count?:5,clearanceMm?:0.25,edgeMm?:0.3,copper?:true,check?:false}",
     .example = "kicad_find_space {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"sizeMm\":[3,2],\"near\":\"U1\",\"radiusMm\":8,\"count\":3}",
     .hint = "Move the part to a spot with kicad_move_footprint {ref, x, y} in the reply's frame (frame:\"standard\" for y up); its own courtyard and outline checks still run.",
     .related = {"kicad_move_footprint", "kicad_placement_check", "kicad_add_footprint"},
     .pitfalls = {"Name the part (part) or give its size (sizeMm, two positive mm), and where to look (near or at).",
                  "Points are y up unless frame:\"kicad\"; check:true judges the part where it is instead of searching."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kFindSpaceArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::find_space>},
    {.name = "kicad_height_check",
     .summary = "Will the assembled board fit its enclosure: part heights from their 3D bodies against limits and lid regions, bodies colliding or too close.",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",maxTopMm?,maxBottomMm?,regions?:[{rect:[x1,y1,x2,y2],maxMm,side?,name?}],minGapMm?,limit?:25}",
     .example = "kicad_height_check {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"maxTopMm\":8,\"maxBottomMm\":2}",
     .hint = "Heights in mm above the side each part sits on; regions use the reply's frame. A part in noBody has no readable 3D model, so its height is unknown.",
     .related = {"kicad_bodies", "kicad_placement_check", "kicad_show_3d_board"},
     .pitfalls = {"Parts without a readable 3D model are listed in noBody and judged nowhere: fix their models before trusting ok.",
                  "regions are rectangles in the reply's frame (y up unless frame:\"kicad\")."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kHeightCheckArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::height_check>},
    {.name = "kicad_placement_check",
     .summary = "Placement review before routing: courtyards overlapping on the same side, parts off or over the board edge, pads near the edge, parts on mounting holes.",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",marginMm?:0.1,edgeMm?:0.5}",
     .example = "kicad_placement_check {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"edgeMm\":0.5}",
     .hint = "Read with the parts' 3D bodies where they load. In KiCad: move_parts is kicad_move_footprint.",
     .related = {"kicad_move_footprint", "kicad_find_space", "kicad_run_drc"},
     .pitfalls = {"bodiesUsed false means the 3D bodies could not be read: the check ran on courtyards and pads alone.",
                  "Read from the file, unsaved moves in an open editor are not judged: the reply's source says which board answered."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kPlacementCheckArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::placement_check>},
    {.name = "kicad_plan_route",
     .summary = "Plan a path for one net between two pads under the project's clearances and width, without changing the board; answers ready kicad_route_net arguments.",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",net,from:\"U1.3\",to:\"R2.1\",widthMm?,layers?:[name],allowVias?,viaSizeMm?,viaDrillMm?,gridMm?,viaCost?,clearanceMm?,edgeClearanceMm?,avoidPours?,pourCost?,maxNodes?}",
     .example = "kicad_plan_route {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"net\":\"SDA\",\"from\":\"U1.3\",\"to\":\"R2.1\",\"layers\":[\"F.Cu\",\"B.Cu\"]}",
     .hint = "Nothing is written. Hand routeNet to kicad_route_net as it is: it carries filePath, frame and expectedRevision, so a board that changed since the plan is refused.",
     .related = {"kicad_route_net", "kicad_net_lengths", "kicad_routing_state"},
     .pitfalls = {"found false means no path under these rules: reason says why (try layers, allowVias or a finer gridMm).",
                  "Copper texts and graphics are not obstacles to the plan: look near them before routing."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Ipc,
     .args = kPlanRouteArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::plan_route>},
    {.name = "kicad_review_board",
     .summary = "Design review of the whole board in one read: duplicate designators, parts off or near the edge, placeholder values, one-pin nets, missing footprints, vendor numbers and datasheets, disabled or missing design rules.",
     .risk = "read",
     .input = "{filePath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,frame?:\"standard\"|\"kicad\",includeSchematic?:true,schematicPath?,checks?:[name],alwaysChecked?:[kind],gridMm?,edgeMm?:0.5}",
     .example = "kicad_review_board {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"gridMm\":0.127}",
     .hint = "Findings are errors first, each with its severity. schematic says which schematic gave the sheets' parts (or why none was read); skipped names the checks a missing input stopped.",
     .related = {"kicad_run_drc", "kicad_placement_check", "kicad_pin_pad_check"},
     .pitfalls = {"The sheets' parts come from the saved schematic beside the board (or schematicPath) through kicad-cli: unsaved sheet edits are not in it.",
                  "notImplemented lists what this review does not judge: silence there is not a clean board."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::File,
     .args = kReviewBoardArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_board::review_board>},
    {.name = "kicad_thermal_vias",
     .summary = "Plan and add a grid of vias inside one pad of one part (an exposed ground or thermal pad), on the pad's net.",
     .risk = "write",
     .input = "{filePath?,source?,socketPath?,frame?:\"standard\"|\"kicad\",ref|pour:{net,layer?},pad?,pitchMm?,insetMm?,clearance?,size?,drill?,dryRun?:false,expectedRevision?,save?,backup?:true,validate?:true}",
     .example = "kicad_thermal_vias {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"pour\":{\"net\":\"GND\"},\"pitchMm\":10,\"clearance\":0.45,\"dryRun\":true}",
     .hint = "dryRun:true plans and writes nothing. A closed board is written only after KiCad's DRC finds no new error (a .zelk-bak beside it); a live board changes in one Undo step.",
     .related = {"kicad_component_pins", "kicad_via_fence", "kicad_run_drc"},
     .pitfalls = {"New vias without a pour on the far side draw KiCad's dangling-via warnings: drc.newWarnings lists them and they do not stop the write; only new errors do.",
                  "pad defaults to the part's largest pad; kicad_component_pins lists the pads with their sizes and nets."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kThermalViasArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_copper::thermal_vias>},
    {.name = "kicad_via_fence",
     .summary = "Plan and add a row of stitching vias along nets or the board edge, on the fence's net, at a pitch from the frequency or given.",
     .risk = "write",
     .input = "{filePath?,source?,socketPath?,frame?:\"standard\"|\"kicad\",viaNet,nets?:[name],edge?,freqGHz?,pitchMm?,offsetMm?,edgeInsetMm?,clearance?,size?,drill?,dryRun?:false,expectedRevision?,save?,backup?:true,validate?:true}",
     .example = "kicad_via_fence {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"viaNet\":\"GND\",\"edge\":true,\"dryRun\":true}",
     .hint = "dryRun:true plans and writes nothing. A closed board is written only after KiCad's DRC finds no new error (a .zelk-bak beside it); a live board changes in one Undo step.",
     .related = {"kicad_list_nets", "kicad_thermal_vias", "kicad_net_lengths"},
     .pitfalls = {"clearance defaults to the project's largest net-class clearance; a refused write names the new DRC errors under violations.",
                  "kicad_list_nets names the nets exactly; kicad_net_lengths shows which are routed."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::Ipc,
     .args = kViaFenceArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_copper::via_fence>},
    {.name = "kicad_silk_designators",
     .summary = "Place every reference designator on the silkscreen clear of pads, other silk and the board edge, shrinking to minSize where room is short.",
     .risk = "write",
     .input = "{filePath?,source?,socketPath?,frame?:\"standard\"|\"kicad\",size?:1,minSize?,gap?:0.2,padClearance?:0.15,silkClearance?:0.15,refs?:[ref],dryRun?:false,save?,backup?:true,validate?:true}",
     .example = "kicad_silk_designators {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"size\":1,\"minSize\":0.8,\"dryRun\":true}",
     .hint = "dryRun:true plans and writes nothing (the plan the apply tries first). A closed board is written after KiCad's DRC finds no new error (a .zelk-bak beside it); a live board goes through kicad_silk_fields_batch (KiCad's DRC of the edit) in one Undo step. attempts lists each try: its labels, the spots KiCad's DRC refused in its words, and the outcome.",
     .related = {"kicad_silk_fields_batch", "kicad_silkscreen_prep", "kicad_text_bounds"},
     .pitfalls = {"size and minSize below the board's minimum text height are raised to it.",
                  "A label KiCad's DRC refuses is planned again clear of every spot refused so far (the planner's next spot, sizes down to minSize) and tried again with the rest, up to four attempts on either road; a label with no spot left goes to unplaced (why starts with KiCad's DRC:). Labels that cannot be written (a locked part, no field uuid) are listed in skipped."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kSilkDesignatorsArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_classes::silk_designators>},
    {.name = "kicad_length_tune",
     .summary = "Lengthen one routed net to targetMm or to another net's length by replacing one straight track with a serpentine.",
     .risk = "write",
     .input = "{filePath?,source?,socketPath?,frame?:\"standard\"|\"kicad\",net,targetMm?|matchTo?,clearance?:0.2,maxAmplitudeMm?:3,pitchMm?,dryRun?:false,expectedRevision?,save?,backup?:true,validate?:true}",
     .example = "kicad_length_tune {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"net\":\"Net-(U1A-G)\",\"targetMm\":72,\"dryRun\":true}",
     .hint = "dryRun:true plans and writes nothing. kicad_net_lengths reads the result back; the serpentine only adds length.",
     .related = {"kicad_net_lengths", "kicad_route_net", "kicad_run_drc"},
     .pitfalls = {"pitchMm (at least 0.1), maxAmplitudeMm (at least 0.05) and clearance must be finite numbers once there is length to add (a net already long enough answers changed:false); a closed board is written only when KiCad's DRC finds no new error.",
                  "A net already longer than the target is not shortened: reroute it instead."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::Ipc,
     .args = kLengthTuneArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_copper::length_tune>},
    {.name = "kicad_silkscreen_prep",
     .summary = "Ready the silkscreen for fabrication: delete board silk outside the outline, move designators off pads, clip silk by the mask, and count silk DRC findings before and after.",
     .risk = "write",
     .input = "{filePath,source?,check?:true,deleteOutsideBoard?:true,moveText?:true,textSize?,backup?:true,dryRun?:false}",
     .example = "kicad_silkscreen_prep {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"check\":false,\"moveText\":false,\"backup\":true}",
     .hint = "Writes the closed board (a .zelk-bak beside it); before and after count KiCad's silkscreen DRC findings. dryRun:true plans every step (the designator moves as a dry run of kicad_silk_designators) and writes nothing (after is null). A board the prep leaves as it was is checked once (after repeats before).",
     .related = {"kicad_silk_designators", "kicad_run_drc", "kicad_export_gerber"},
     .pitfalls = {"Close the board in KiCad first: the file is edited, not the editor's copy.",
                  "Only board-level silkscreen lying wholly outside the outline is deleted; footprint silk is never touched."},
     .timeoutSeconds = 600,
     .mechanism = Mechanism::File,
     .args = kSilkscreenPrepArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_classes::silkscreen_prep>,
     .argNotes = kSilkscreenPrepArgNotes},
    {.name = "kicad_component_classes",
     .summary = "List, make or remove component classes and their rooms: a named set of parts that custom rules can scope with A.hasComponentClass.",
     .risk = "write",
     .input = "{filePath,source?,frame?:\"standard\"|\"kicad\",name?,members?:[ref],room?:true|{marginMm}|{rect:[x1,y1,x2,y2]},remove?:false,backup?:true}",
     .example = "kicad_component_classes {\"filePath\":\"/home/me/p/board.kicad_pcb\"}",
     .hint = "Make one with name and members (room:true keeps them together); scope rules with A.hasComponentClass('<name>').",
     .related = {"kicad_custom_rules", "kicad_run_drc", "kicad_auto_classes"},
     .pitfalls = {"Writing needs the board closed in KiCad; listing works live.",
                  "The class name is taken character for character, blanks included; a quote or control character is refused, and a new class cannot hold a backslash.",
                  "The board is written first, then the room's rule in the .kicad_dru; when the rule cannot be written the board is put back."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kComponentClassesArgs,
     .frame = Frame::Standard,
     .run = serve_object<verbs_checks_native_classes::component_classes>,
     .argNotes = kLiveBoardSourceArgNotes},
    {.name = "kicad_auto_classes",
     .summary = "Propose net classes from the nets' names (GND, Power, HighSpeed, Clock, with differential pairs); apply:true writes them through kicad_netclasses.",
     .risk = "write",
     .input = "{filePath,source?,apply?:false,powerWidthMm?:0.5,dryRun?}",
     .example = "kicad_auto_classes {\"filePath\":\"/home/me/p/board.kicad_pcb\",\"apply\":false}",
     .hint = "Proposes only unless apply:true; each written class is one kicad_netclasses step, so the project file keeps a backup.",
     .related = {"kicad_netclasses", "kicad_list_nets", "kicad_component_classes"},
     .pitfalls = {"A net falls into the first class whose test it passes: GND, then Power, HighSpeed, Clock; ground and supply names follow the same rule as the checks engine's.",
                  "Nets are assigned by exact name; the members of a differential pair no name test takes go to HighSpeed."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kAutoClassesArgs,
     .run = serve_object<verbs_checks_native_classes::auto_classes>,
     .argNotes = kLiveBoardSourceArgNotes},
    {.name = "kicad_pin_pad_check",
     .summary = "Part by part, whether every symbol pin has a pad on its footprint (exact numbers), which pads have no pin, and which parts are only on the sheets or only on the board.",
     .risk = "read",
     .input = "{filePath?|pcbPath?|projectPath?,source?:\"auto\"|\"live\"|\"file\",socketPath?,schematicPath?,netlistPath?}",
     .example = "kicad_pin_pad_check {\"projectPath\":\"/home/me/p/board.kicad_pro\"}",
     .hint = "A pin with no pad can never reach copper: fix the footprint or the symbol's pin numbers, then kicad_update_pcb_from_schematic.",
     .related = {"kicad_update_pcb_from_schematic", "kicad_review_board", "kicad_netlist"},
     .pitfalls = {"Pin and pad numbers compare exactly, as KiCad assigns nets: a1 is not A1.",
                  "The schematic is read from its saved file through kicad-cli; mounting, exposed and shield pads (MH, MP, SH, EP, PAD, TAB, 0) need no pin."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::File,
     .args = kPinPadCheckArgs,
     .run = serve_object<verbs_checks_native_board::pin_pad_check>},
};

}  // namespace

std::span<const VerbSpec> checks_native_catalogue() { return kChecksNativeSlice; }

}  // namespace trelvo
