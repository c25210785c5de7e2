// Catalogue records of the netlist family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/netlist/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

constexpr const char* kNeedsCli = "needs kicad-cli (KiCad >= 7)";
constexpr const char* kSavedSchematic = "Reads the saved schematic (kicad-cli): save it in KiCad first.";

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kSchematicReviewArgs[] = {takes::path("filePath", "projectPath", kRequired)};
constexpr ArgDecl kCrossCheckArgs[] = {
    takes::path("sheet", "filePath schematicPath"), takes::path("board", "boardPath"), takes::path("projectPath"),
    takes::text("source"), takes::text("socketPath"), takes::number("ipcTimeoutMs")};
constexpr ArgDecl kExtractNetlistArgs[] = {
    takes::path("filePath", {}, kRequired), takes::flag("includeNodes"), takes::text("rawFormat")};
constexpr ArgDecl kNetlistArgs[] = {
    takes::path("filePath", "projectPath", kRequired), takes::text("net"), takes::object("expect"),
    takes::flag("parts")};
constexpr ArgDecl kTraceNetArgs[] = {takes::path("filePath", {}, kRequired), takes::text("netName", {}, kRequired)};
constexpr ArgDecl kFindConnectionsArgs[] = {
    takes::path("filePath", {}, kRequired), takes::text("reference", {}, kRequired)};
constexpr ArgDecl kAnalyzeConnectionsArgs[] = {takes::path("filePath", {}, kRequired)};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kNetlistSlice[] = {
    {.name = "kicad_schematic_review",
     .summary = "Review the schematic before updating the board: every pin (with its electrical type) against KiCad's own netlist of the design. Errors: power pins on no net, outputs driving each other. Warnings: pins on no net, one-pin nets, inputs nothing drives, IC supplies with no decoupling capacitor to ground.",
     .risk = "read",
     .input = "{\"projectPath\": \"C:/.../x.kicad_pro\" | \"filePath\": \"C:/.../x.kicad_sch\" (the root sheet)}",
     .example = "kicad_schematic_review {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\"}",
     .hint = "ok is true with no errors. errors and warnings are [{check, pin|net, ...}]; decoupling lists each IC supply net with its ICs and capacitors. KiCad's single-pin unconnected-(...) nets count as no net; a pin with a no-connect flag is expected to be unconnected. The standard's schematic_review, computed by its engine (engine says which). kicad_run_erc is KiCad's own ERC with its rules.",
     .related = {"kicad_run_erc", "kicad_extract_netlist", "kicad_pin_pad_check", "kicad_update_pcb_from_schematic"},
     .pitfalls = {"Pin types come from the symbols: a passive pin is never 'undriven'.", kSavedSchematic},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli,
     .args = kSchematicReviewArgs,
     .run = serve_object<verbs_netlist_reviews::schematic_review>},
    {.name = "kicad_cross_check",
     .summary = "Compare the schematic's designators with the board's (the standard's cross_check, computed by its engine): parts on the sheets but not on the board, and parts on the board but not on any sheet.",
     .risk = "read",
     .input = "{\"sheet\" | \"filePath\": \"C:/.../x.kicad_sch\" (the root sheet: the whole hierarchy), \"board\" | \"boardPath\": \"C:/.../x.kicad_pcb\", \"projectPath\"?: \"C:/.../x.kicad_pro\" (both beside it), \"source\"?: \"auto\"|\"live\"|\"file\" (the board)}",
     .example = "kicad_cross_check {\"projectPath\":\"C:/Users/tovi/proj/proj.kicad_pro\"}",
     .hint = "matched, onSheetNotOnBoard (update the board: kicad_update_pcb_from_schematic) and onBoardNotOnSheet (parts placed by hand or left after a schematic change). The sheets are read through KiCad's own netlist of the saved schematic, every sheet of the hierarchy; the board from the open PCB editor when it serves it, else the file. sameProject is false when the two are in different folders: the differences then mean little.",
     .related = {"kicad_update_pcb_from_schematic", "kicad_analyze_connections", "kicad_schematic_review", "kicad_bom"},
     .pitfalls = {kSavedSchematic,
                  "Parts kept out of the BOM by kind (mounting holes, fiducials) are not counted as missing from the board."},
     .timeoutSeconds = 120,
     .mechanism = Mechanism::Cli,
     .args = kCrossCheckArgs,
     .run = serve_object<verbs_netlist_reviews::cross_check>},
    {.name = "kicad_extract_netlist",
     .summary = "Extract the full netlist from a schematic: every component and every net with its nodes (read-only, via kicad-cli).",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"includeNodes\"?: bool, \"rawFormat\"?: \"spice|orcadpcb2|kicadsexpr|kicadxml|cadstar|allegro|pads|spicemodel\"}",
     .example = "kicad_extract_netlist {\"filePath\":\"C:/Users/tovi/proj/board.kicad_sch\",\"includeNodes\":false}",
     .hint = "Absolute .kicad_sch path. includeNodes:false returns net names/sizes only, use it first on big schematics. rawFormat returns the netlist FILE text in another tool's format instead of the parsed model.",
     .related = {"kicad_trace_net", "kicad_find_connections", "kicad_analyze_connections"},
     .pitfalls = {kNeedsCli, "hierarchical designs: pass the ROOT sheet",
                  "A raw netlist longer than 200000 characters is cut there: truncated is true and bytes gives the whole length."},
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli,
     .args = kExtractNetlistArgs,
     .run = serve_object<verbs_netlist_queries::extract_netlist>},
    {.name = "kicad_netlist",
     .summary = "The compiled netlist in the Morvane Standard's shape: every net with its pins as Ref.Pin across every sheet (hierarchy resolved); or one net; or compare with the nets you expect. parts:true adds each part's pins with their electrical types.",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\" | \"projectPath\": \"C:/.../x.kicad_pro\", \"net\"?: \"GND\", \"expect\"?: {\"GND\": [\"U1.4\", \"C3.2\"]}, \"parts\"?: true}",
     .example = "kicad_netlist {\"projectPath\":\"C:/Users/tovi/proj/board.kicad_pro\",\"expect\":{\"VBUS\":[\"J1.1\",\"U1.1\"]}}",
     .hint = "nets is {net: [\"U1.8\", ...]}: every net by KiCad's own name, its pins as Ref.Pin. Check a schematic you drew or edited before updating the board: pass expect and read mismatches ({net, missing, extra}; absent:true when the net is not there at all). Net names match case-insensitively. parts:true gives every part with its pins (number, name, electrical: input, output, bidirectional, tri_state, passive, power_in, power_out, open_collector, open_emitter, free, unspecified, no_connect), the input to a schematic review.",
     .related = {"kicad_extract_netlist", "kicad_trace_net", "kicad_run_erc", "kicad_sch_wire"},
     .pitfalls = {"Reads the saved schematic through kicad-cli: unsaved edits in the open editor are not in it.",
                  "An unconnected pin is its own net, named unconnected-(U1-Pad3) by KiCad.",
                  "electrical can carry +no_connect: the pin has a no-connect flag on the sheet."},
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli,
     .args = kNetlistArgs,
     .run = serve<verbs_netlist_compiled::netlist>},
    {.name = "kicad_trace_net",
     .summary = "Every pin on one named net (read-only).",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"netName\": \"GND\"}",
     .example = "kicad_trace_net {\"filePath\":\"C:/Users/tovi/proj/board.kicad_sch\",\"netName\":\"GND\"}",
     .hint = "filePath + netName. A miss returns candidates instead of an empty success; unlabeled nets are auto-named after a pin as KiCad's netlist writes them, like Net-(R1-Pad1), or Net-(P3-P1) by a pin's own name.",
     .related = {"kicad_extract_netlist", "kicad_find_connections"},
     .pitfalls = {kNeedsCli},
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli,
     .args = kTraceNetArgs,
     .run = serve_object<verbs_netlist_queries::trace_net>},
    {.name = "kicad_find_connections",
     .summary = "Everything one component connects to, pin by pin, with peer pins per net (read-only).",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\", \"reference\": \"U1\"}",
     .example = "kicad_find_connections {\"filePath\":\"C:/Users/tovi/proj/board.kicad_sch\",\"reference\":\"U1\"}",
     .hint = "filePath + reference (U1, R5). Pins absent from the answer are in no net.",
     .related = {"kicad_trace_net", "kicad_analyze_connections"},
     .pitfalls = {kNeedsCli},
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli,
     .args = kFindConnectionsArgs,
     .run = serve_object<verbs_netlist_queries::find_connections>},
    {.name = "kicad_analyze_connections",
     .summary = "Connectivity overview: suspected-unconnected pins, power nets, highest-fanout nets/components (read-only).",
     .risk = "read",
     .input = "{\"filePath\": \"C:/.../x.kicad_sch\"}",
     .example = "kicad_analyze_connections {\"filePath\":\"C:/Users/tovi/proj/board.kicad_sch\"}",
     .hint = "Heuristic from the netlist alone; kicad_run_erc is the authoritative check and knows no-connect flags.",
     .related = {"kicad_extract_netlist", "kicad_run_erc"},
     .pitfalls = {kNeedsCli, "single-node nets can be intentional test points"},
     .timeoutSeconds = 150,
     .mechanism = Mechanism::Cli,
     .args = kAnalyzeConnectionsArgs,
     .run = serve_object<verbs_netlist_queries::analyze_connections>},
};

}  // namespace

std::span<const VerbSpec> netlist_catalogue() { return kNetlistSlice; }

}  // namespace trelvo
