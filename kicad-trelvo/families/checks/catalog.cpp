// Catalogue records of the checks family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/checks/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
// The board every check reads (live or from its file), in the standard frame only.
constexpr ArgDecl kChecksBoardArgs[] = {takes::path("filePath"), takes::text("source"), takes::text("socketPath"),
                                        takes::number("ipcTimeoutMs"), takes::text("frame")};
constexpr auto kFabCheckArgs = arg_list(kChecksBoardArgs, {
    takes::any("fab"), takes::text("process"), takes::text("vendor"), takes::number("copperOz"),
    takes::object("limits")});
constexpr auto kCopperBalanceArgs = arg_list(kChecksBoardArgs, {takes::number("resolutionMm")});
constexpr auto kReturnPathArgs = arg_list(kChecksBoardArgs, {
    takes::number("resolutionMm"), takes::list("referenceNets"), takes::list("nets"), takes::number("fixMarginMm")});
constexpr auto kImpedanceArgs = arg_list(kChecksBoardArgs, {
    takes::number("z0"), takes::number("diff"), takes::number("gapMm"), takes::list("layers"), takes::object("apply")});
constexpr auto kCurrentCapacityArgs = arg_list(kChecksBoardArgs, {
    takes::object("nets", {}, kRequired), takes::number("riseC"), takes::number("platingUm")});

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kChecksSlice[] = {
    {.name = "kicad_fab_check",
     .summary = "Check whether a fab can make the board: track, clearance, drill, annular ring, edge and hole-to-hole measurements, layer count and silkscreen against the fab's capability record and your own limits.",
     .risk = "read",
     .input = "{filePath, source?:\"auto\"|\"live\"|\"file\", frame?:\"standard\", fab?:\"jlcpcb\"|{capability record}, vendor?, copperOz?, limits?:{minTrack,minClearance,minViaDrill,...}}",
     .example = "kicad_fab_check {\"filePath\":\"C:/p/b.kicad_pcb\",\"limits\":{\"minTrack\":0.15,\"minClearance\":0.15},\"source\":\"file\"}",
     .hint = "The board comes from the live editor when it serves it, else from the file (source says which); the checks engine measures in the standard frame and nothing is written. outsideLimits lists each measurement past a limit with where it is; without fab or limits the board is only measured. measured.clearanceRule is the clearance KiCad's DRC applies on this board: the least that any of its nets gets from its net class, raised to the Board Setup minimum.",
     .related = {"kicad_set_design_rules", "kicad_run_drc", "kicad_assembly_check"},
     .pitfalls = {"A fab name needs its capability record (no_fab_record when none is found); kicad_list_design_rules lists the fabs.",
                   "A measurement is not KiCad's DRC: run kicad_run_drc with the fab's rules too."},
     .timeoutSeconds = 90,
     .mechanism = Mechanism::Ipc,
     .args = kFabCheckArgs,
     .run = serve_object<verbs_checks_signal::fab_check>},
    {.name = "kicad_copper_balance",
     .summary = "Measure how much of the board each copper layer covers and compare mirrored layers (top with bottom, first inner with last), which warp a board when they differ.",
     .risk = "read",
     .input = "{filePath, source?:\"auto\"|\"live\"|\"file\", frame?:\"standard\", resolutionMm?:0.1}",
     .example = "kicad_copper_balance {\"filePath\":\"C:/p/b.kicad_pcb\",\"resolutionMm\":0.2}",
     .hint = "The board comes from the live editor when it serves it, else from the file (source says which); the checks engine measures in the standard frame and nothing is written. layers gives each layer's coverage, pairs each mirrored pair with ok; balanced is true when every pair is.",
     .related = {"kicad_apply_zone_plan", "kicad_zone_state", "kicad_return_path"},
     .pitfalls = {"Pours that were never filled have no copper to count (poursWithoutRegions): refill them first (kicad_refill_zones)."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Ipc,
     .args = kCopperBalanceArgs,
     .run = serve_object<verbs_checks_signal::copper_balance>},
    {.name = "kicad_return_path",
     .summary = "Find signal tracks that run over no reference copper (GND or another plane net on a neighbouring layer), and plan pour patches that close the gaps.",
     .risk = "read",
     .input = "{filePath, source?:\"auto\"|\"live\"|\"file\", frame?:\"standard\", resolutionMm?:0.1, referenceNets?:[names], nets?:[names], fixMarginMm?:1.0}",
     .example = "kicad_return_path {\"filePath\":\"C:/p/b.kicad_pcb\",\"nets\":[\"USB_D+\",\"USB_D-\"],\"referenceNets\":[\"GND\"]}",
     .hint = "The board comes from the live editor when it serves it, else from the file (source says which); the checks engine measures in the standard frame and nothing is written. nets lists the tracks with gaps; fix is a ready kicad_apply_zone_plan call that pours the patches. ok is true when no gap was found.",
     .related = {"kicad_apply_zone_plan", "kicad_copper_balance", "kicad_routing_state"},
     .pitfalls = {"With no pour or plane on any net there is no reference copper and every signal is reported: pour GND or name referenceNets.",
                   "Pours that were never filled count as no copper: refill them first."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Ipc,
     .args = kReturnPathArgs,
     .run = serve_object<verbs_checks_signal::return_path>},
    {.name = "kicad_impedance",
     .summary = "For every copper layer of the board's stack-up, the track width for a target single-ended impedance and the pair width and gap for a target differential impedance.",
     .risk = "read",
     .input = "{filePath, source?:\"auto\"|\"live\"|\"file\", frame?:\"standard\", z0?:50, diff?, gapMm?, layers?:[names], apply?:{scope, name?:\"Impedance\"}}",
     .example = "kicad_impedance {\"filePath\":\"C:/p/b.kicad_pcb\",\"z0\":50,\"diff\":90}",
     .hint = "The board comes from the live editor when it serves it, else from the file (source says which); the checks engine measures in the standard frame and nothing is written. layers gives a width per layer (and a pair width and gap with diff); apply:{scope} adds a ready kicad_custom_rules call. warnings flag stack-ups and widths that are unlikely to be right.",
     .related = {"kicad_custom_rules", "kicad_netclasses", "kicad_route_diff_pair"},
     .pitfalls = {"The answer is only as good as the board's stack-up (Board Setup > Physical Stackup): a default stack-up gives a rough width.",
                   "Closed-form estimates, not a field solver: ask the fab for its controlled-impedance widths."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kImpedanceArgs,
     .run = serve_object<verbs_checks_signal::impedance>},
    {.name = "kicad_current_capacity",
     .summary = "Check whether the copper of named nets carries the current you give: the narrowest track per layer and the vias, against the allowed temperature rise.",
     .risk = "read",
     .input = "{filePath, source?:\"auto\"|\"live\"|\"file\", frame?:\"standard\", nets:{\"<net>\":amperes,...}, riseC?:10, platingUm?:25}",
     .example = "kicad_current_capacity {\"filePath\":\"C:/p/b.kicad_pcb\",\"nets\":{\"VBUS\":2,\"GND\":2}}",
     .hint = "The board comes from the live editor when it serves it, else from the file (source says which); the checks engine measures in the standard frame and nothing is written. Each net row names its narrowest track per layer with the current it carries at riseC, and its vias; ok is false where the copper is too thin.",
     .related = {"kicad_set_track_width", "kicad_netclasses", "kicad_routing_state"},
     .pitfalls = {"nets is required: an object of net names to amperes, each above 0.",
                   "Pours are not measured: poursOn only names the layers where the net has a pour, so judge those by hand."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::Ipc,
     .args = kCurrentCapacityArgs,
     .run = serve_object<verbs_checks_signal::current_capacity>},
};

}  // namespace

std::span<const VerbSpec> checks_catalogue() { return kChecksSlice; }

}  // namespace trelvo
