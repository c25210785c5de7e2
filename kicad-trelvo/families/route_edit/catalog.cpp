// Catalogue records of the route_edit family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/route_edit/handlers.h"
#include "kicad-trelvo/verb_handler.h"
#include "kicad-trelvo/shared/board/verbs_live.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"

namespace trelvo {
namespace {

// Its rows' standard-shape facts beyond the renames.
constexpr StandardShape kCopyRoutingShape{.flipPoints = {"offset"}, .flipBox = "box",
                                         .moveArgs = std_shape::copy_routing_move};

// The arguments each verb takes (the road hands its handler these alone).
constexpr auto kModifyTrackArgs = arg_list(shared_args::kLiveBoard, {
    takes::text("expectedRevision"), takes::list("changes"), takes::list("itemIds"), takes::text("id"),
    takes::number("width"), takes::text("layer"), takes::any("start"), takes::any("end"), takes::flag("dryRun"),
    takes::flag("validate"), takes::flag("allowLocked"), takes::flag("includeArcs"), takes::flag("save")});
constexpr auto kRouteDiffPairArgs = arg_list(shared_args::kLiveBoard, {
    takes::text("expectedRevision"), takes::text("netP"), takes::text("netN"), takes::text("pair"),
    takes::list("centerline", {}, kRequired), takes::number("gap"), takes::number("width"), takes::text("layer"),
    takes::number("viaSize"), takes::number("viaDrill"), takes::number("viaGap"), takes::text("pSide"),
    takes::text("pStart"), takes::text("nStart"), takes::text("pEnd"), takes::text("nEnd"), takes::flag("dryRun"),
    takes::flag("validate"), takes::flag("save")});
constexpr auto kCopyRoutingArgs = arg_list(shared_args::kLiveBoard, {
    takes::text("expectedRevision"), takes::object("source", {}, kRequired), takes::any("offset", {}, kRequired),
    takes::object("refMap"), takes::object("refPattern"), takes::object("netMap"), takes::flag("keepUnmappedNets"),
    takes::list("layers"), takes::flag("dryRun"), takes::flag("validate"), takes::flag("save")});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kRouteEditSlice[] = {
    {.name = "kicad_modify_track",
     .summary = "Change the width, layer or endpoints of existing tracks by id, live in the PCB editor as ONE Undo step after a KiCad DRC preflight.",
     .risk = "write",
     .input = "{filePath, socketPath?, ipcTimeoutMs?, expectedRevision, changes:[{id (segments[].uuid), width?:0.3, layer?:\"B.Cu\", start?:[x,y]|\"U1.3\", end?:[x,y]|\"U1.3\"}] | itemIds:[id]+width?+layer?, dryRun?:false, validate?:true, allowLocked?:false, includeArcs?:false, save?:false}",
     .example = "kicad_modify_track {\"filePath\":\"C:/p/b.kicad_pcb\",\"itemIds\":[\"<track uuid>\"],\"width\":0.4,\"dryRun\":true}",
     .hint = "Ids are segments[].uuid from kicad_routing_state. The candidate board (every change applied) goes through KiCad DRC against the current one; new errors refuse it (drc_rejected, mutated:false). The commit updates KiCad's own track items (net, lock and id kept). changes[] shows before and after; verified is the read-back. dryRun:true checks without editing and, with no editor, plans against the file.",
     .related = {"kicad_routing_state", "kicad_route_net", "kicad_remove_route", "kicad_routing_validate"},
     .pitfalls = {"Straight tracks only: an arc id is refused (unknown_track says so); remove and route it again. With includeArcs:true an arc id takes a new width (nothing else).",
                   "Moving an endpoint does not drag the tracks joined to it; a dangling end shows in kicad_routing_validate.",
                   "A locked track is refused (track_locked) unless allowLocked:true.",
                   "Never retry a timed-out commit blindly (mutation_outcome_unknown); read kicad_routing_state first."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kModifyTrackArgs,
     .run = live_verb<route_edit_family::modify_track>},
    {.name = "kicad_route_diff_pair",
     .summary = "Route a differential pair as two coupled parallel paths offset from one centerline (gap, width, layer, vias placed as pairs), each half through kicad_route_net's planner, DRC preflight, ONE Undo step, with the length skew reported.",
     .risk = "write",
     .input = "{filePath, socketPath?, ipcTimeoutMs?, expectedRevision, netP (\"USB_D+\") with netN? (\"USB_D-\") | pair (\"USB_D\"), centerline:[[x,y]|{x,y,layer?}] (2..256), gap?, width?, layer?, viaSize?:0.6, viaDrill?:0.3, viaGap?, pSide?:\"left\"|\"right\", pStart?, nStart?, pEnd?, nEnd? (pads such as \"J1.3\"), dryRun?:false, validate?:true, save?:false}",
     .example = "kicad_route_diff_pair {\"filePath\":\"C:/p/b.kicad_pcb\",\"pair\":\"USB_D\",\"centerline\":[[20,24],[26,24],[28,26]],\"pEnd\":\"J1.2\",\"nEnd\":\"J1.3\",\"dryRun\":true}",
     .hint = "The centerline is the middle of the pair; P runs on its left (in travel direction, +y down) unless pSide:right. gap and width default to the P net's netclass diff pair values in the .kicad_pro (sizesFrom says where they came from). A layer on a centerline point changes layer there with a via pair spaced viaSize + viaGap apart. pStart/nStart/pEnd/nEnd join pads to the offset ends (checked to be on the right net). skewMm and longer report the length mismatch.",
     .related = {"kicad_route_net", "kicad_netclasses", "kicad_routing_state", "kicad_routing_validate"},
     .pitfalls = {"Corners sharper than about 130 degrees of turn are refused (corner_too_sharp): split them into two 45 degree bends.",
                   "The pad joins are plain stubs, not coupled; keep the centerline ends close to the pads.",
                   "No length tuning: skewMm is reported, tune in KiCad (Route > Tune Skew) or adjust the centerline."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kRouteDiffPairArgs,
     .run = live_verb<route_edit_family::route_diff_pair>},
    {.name = "kicad_copy_routing",
     .summary = "Copy the tracks and vias inside a source box to a target offset, optionally remapping nets by pairing footprints (refMap or a reference pattern), live with DRC preflight as ONE Undo step.",
     .risk = "write",
     .input = "{filePath, socketPath?, ipcTimeoutMs?, expectedRevision, source:{minX,minY,maxX,maxY}, offset:{dx,dy}|[dx,dy], refMap? ({\"U1\":\"U5\"}), refPattern? ({\"from\":\"CH1_*\",\"to\":\"CH2_*\"}, or sheet paths {\"from\":\"/CH1/\",\"to\":\"/CH2/\"}), netMap? ({\"SIG\":\"SIG2\"}), keepUnmappedNets? (boolean), layers? ([\"F.Cu\"]), dryRun?:false, validate?:true, save?:false}",
     .example = "kicad_copy_routing {\"filePath\":\"C:/p/b.kicad_pcb\",\"source\":{\"minX\":10,\"minY\":10,\"maxX\":30,\"maxY\":25},\"offset\":{\"dx\":25,\"dy\":0},\"refPattern\":{\"from\":\"CH1_*\",\"to\":\"CH2_*\"},\"dryRun\":true}",
     .hint = "A track is copied when both ends are in the box, a via when its centre is. A refPattern starting with \"/\" pairs two instances of a repeated sheet: each footprint of the source sheet with the target sheet's footprint placed from the same symbol, whatever their references. With refMap or refPattern each source pad's net maps to the same pad number's net on the partner footprint (netMap overrides); copper whose net has no mapping is skipped (skipped[] says why) unless keepUnmappedNets:true. Without a remap the copy keeps its nets. netMap and refMap are echoed so you can check the pairing before committing; dryRun first.",
     .related = {"kicad_routing_state", "kicad_route_net", "kicad_remove_route", "kicad_placement_state"},
     .pitfalls = {"Only through vias are copied (blind or buried ones are skipped).",
                   "The copy connects only where the target pads really sit at the same offset; place the target channel identically first.",
                   "One source net mapping to two target nets is refused (net_map_conflict) unless netMap settles it."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Ipc,
     .args = kCopyRoutingArgs,
     .traits = kStandardBoard,
     .shape = &kCopyRoutingShape,
     .run = live_verb<route_edit_family::copy_routing>},
};

}  // namespace

std::span<const VerbSpec> route_edit_catalogue() { return kRouteEditSlice; }

}  // namespace trelvo
