// Catalogue records of the composite family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/composite/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kReadSheetFileArgs[] = {
    takes::path("path", "filePath sheet", kRequired), takes::flag("pins"), takes::flag("params")};
constexpr ArgDecl kCompileArgs[] = {takes::path("filePath", "projectPath", kRequired), takes::number("limit")};
constexpr ArgDecl kListInstalledLibrariesArgs[] = {takes::path("projectPath"), takes::text("kind")};
constexpr ArgDecl kReplicateLayoutArgs[] = {
    takes::path("filePath", {}, kRequired), takes::list("source", {}, kRequired),
    takes::list("targets", {}, kRequired), takes::text("anchor"), takes::text("expectedRevision"),
    takes::flag("dryRun"), takes::flag("allowOverlap"), takes::flag("allowOutside"), takes::flag("allowLocked"),
    takes::flag("save")};
constexpr ArgDecl kDiffPairsArgs[] = {
    takes::path("filePath", {}, kRequired), takes::text("source"), takes::text("name"), takes::text("pos"),
    takes::text("neg"), takes::number("widthMm"), takes::number("gapMm"), takes::flag("remove"), takes::flag("dryRun")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kCompositeSlice[] = {
    {.name = "kicad_read_sheet_file",
     .summary = "Read one schematic sheet as a part list: every unit of every symbol with its reference, value, footprint, position and, by default, its pins.",
     .risk = "read",
     .input = "{path|filePath|sheet (.kicad_sch), pins?:true, params?:false}",
     .example = "kicad_read_sheet_file {\"filePath\":\"C:/p/board.kicad_sch\",\"pins\":true,\"params\":true}",
     .hint = "One entry per unit, built from kicad_sch_components and kicad_sch_pins; params:true adds each symbol's fields. Only this sheet: sub-sheets are read one by one.",
     .related = {"kicad_sch_components", "kicad_sch_pins", "kicad_compile"},
     .pitfalls = {"pins are on unless pins is exactly false; fields are off unless params is exactly true."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kReadSheetFileArgs,
     .run = serve_object<composite_verbs::read_sheet_file>},
    {.name = "kicad_compile",
     .summary = "Compile a schematic project: KiCad's ERC and netlist of the root sheet in one reply, with counts by class, the messages, the nets and the parts.",
     .risk = "read",
     .input = "{filePath (root .kicad_sch) | projectPath (.kicad_pro or its folder), limit?:200}",
     .example = "kicad_compile {\"filePath\":\"C:/p/board.kicad_sch\",\"limit\":50}",
     .hint = "clean:true means ERC found no error and the netlist was exported. messages are ERC's, at most limit (truncated says so); nets and parts come from KiCad's netlist, netlistError says why they are missing.",
     .related = {"kicad_run_erc", "kicad_netlist", "kicad_read_sheet_file"},
     .pitfalls = {"Pass the ROOT sheet (or the project): a sub-sheet alone is checked out of context."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .args = kCompileArgs,
     .run = serve_object<composite_verbs::compile>},
    {.name = "kicad_list_installed_libraries",
     .summary = "List the symbol and footprint libraries KiCad can use: the user's global tables and the project's own, each with its path and whether it is on disk.",
     .risk = "read",
     .input = "{projectPath? (.kicad_pro or its folder), kind?:\"symbol\"|\"footprint\"|\"both\"}",
     .example = "kicad_list_installed_libraries {\"kind\":\"footprint\"}",
     .hint = "A library with exists:false is in a table but not on this machine: KiCad shows its parts as missing. skipped lists the table problems met while reading (a table that does not parse, a row that cannot be resolved).",
     .related = {"kicad_install_library", "kicad_search_library", "kicad_show_library"},
     .pitfalls = {"Without projectPath only the global tables are listed; a project's own sym-lib-table and fp-lib-table come with projectPath."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kListInstalledLibrariesArgs,
     .run = serve_object<composite_verbs::list_installed_libraries>},
    {.name = "kicad_replicate_layout",
     .summary = "Place repeated channels like a placed one: each target group of parts takes the source group's relative placement, moved as one checked kicad_move_footprint.",
     .risk = "write",
     .input = "{filePath, source:[refs] (2 or more), targets:[[refs],...] (same order as source), anchor?, expectedRevision?, dryRun?, allowOverlap?, allowOutside?, allowLocked?, save?}",
     .example = "kicad_replicate_layout {\"filePath\":\"C:/p/b.kicad_pcb\",\"source\":[\"R1\",\"C1\"],\"targets\":[[\"R2\",\"C2\"]],\"dryRun\":true}",
     .hint = "Each target keeps its anchor part (the first source part unless anchor) where it is and places the others at the source's offsets and rotations. The moves go through kicad_move_footprint with its checks; moves lists them. Copy the routing after with kicad_copy_routing.",
     .related = {"kicad_move_footprint", "kicad_copy_routing", "kicad_placement_state"},
     .pitfalls = {"Each target lists one part per source part, in the same order.",
                   "A target part on the other side of the board is refused: flip it first.",
                   "A real move is live only, like kicad_move_footprint: use dryRun:true on a closed file."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .args = kReplicateLayoutArgs,
     .run = serve_object<composite_verbs::replicate_layout>},
    {.name = "kicad_diff_pairs",
     .summary = "List the board's differential pairs (nets that differ only by +/-, P/N or _P/_N) with their net classes, or define or remove a pair's net class.",
     .risk = "write",
     .input = "{filePath, source?:\"auto\", name?, pos?, neg?, widthMm?, gapMm?, remove?:false, dryRun?}",
     .example = "kicad_diff_pairs {\"filePath\":\"C:/p/b.kicad_pcb\",\"name\":\"USB\",\"pos\":\"USB_D+\",\"neg\":\"USB_D-\",\"widthMm\":0.2,\"gapMm\":0.15,\"dryRun\":true}",
     .hint = "Without name it lists the pairs found by name. With name, pos and neg it writes a net class holding both nets with the pair's width and gap (kicad_netclasses); remove:true drops the class. dryRun:true says what would be written.",
     .related = {"kicad_netclasses", "kicad_route_diff_pair", "kicad_list_nets"},
     .pitfalls = {"KiCad's router pairs only nets that differ by +/-, P/N or _P/_N: rename others in the schematic first (not_a_kicad_pair).",
                   "pos and neg must be nets of the board, spelled exactly (kicad_list_nets)."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kDiffPairsArgs,
     .run = serve_object<composite_verbs::diff_pairs>},
};

}  // namespace

std::span<const VerbSpec> composite_catalogue() { return kCompositeSlice; }

}  // namespace trelvo
