// Catalogue records of the lint family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/lint/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kLintBoardArgs[] = {
    takes::path("filePath", "boardPath", kRequired), takes::flag("schematicParity")};
constexpr ArgDecl kLintSchematicArgs[] = {takes::path("filePath", "schematicPath", kRequired)};
constexpr ArgDecl kLintLibraryArgs[] = {takes::path("libraryPath", "filePath", kRequired), takes::list("names")};
constexpr ArgDecl kFormatUpgradeArgs[] = {
    takes::path("filePath", {}, kRequired), takes::text("kind"), takes::flag("force")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kLintSlice[] = {
    {.name = "kicad_lint_board",
     .summary = "Pre-check a board file before opening or ordering it: the file's header and format version, then "
                "KiCad's own DRC (with schematic parity) folded into a flat list with a verdict: proceed, fix or "
                "upgrade.",
     .risk = "read",
     .input = "{\"filePath\" | \"boardPath\": \"C:/.../x.kicad_pcb\", \"schematicParity\"?: true}",
     .example = "kicad_lint_board {\"filePath\":\"C:/p/b.kicad_pcb\"}",
     .hint = "data.violations[{type, severity, description, items}] and data.summary {total, errors, warnings, info} "
             "come from kicad-cli pcb drc --severity-all --all-track-errors; data.fileFormat names the file's "
             "version and formatAge (pre-KiCad-7 ... KiCad 10). _hint is the verdict: \xE2\x9D\x8C errors (do not "
             "fabricate), \xE2\x9A\xA0\xEF\xB8\x8F warnings only, \xE2\x9C\x85 clean; reportMissing:true "
             "means kicad-cli wrote no report, so there is no verdict. A file older than KiCad 8 adds "
             "upgradeSuggested and an UPGRADE clause naming kicad_format_upgrade. A file of another kind answers "
             "wrong_file_type; an old file that kicad-cli refuses says to run kicad-cli pcb upgrade "
             "(kicad_format_upgrade runs it). The board is "
             "only read.",
     .related = {"kicad_lint_schematic", "kicad_format_upgrade", "kicad_run_drc", "kicad_open_board"},
     .pitfalls = {"Schematic parity needs the project's .kicad_sch beside the board: pass schematicParity:false for a "
                  "board without one.",
                  "The check reads the file on disk: save a board that is open in KiCad first."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Cli,
     .args = kLintBoardArgs,
     .run = serve_object<verbs_lint::lint_board>},
    {.name = "kicad_lint_schematic",
     .summary = "Pre-check a schematic before opening it or laying out its board: the file's header and format "
                "version, then KiCad's own ERC folded into a flat list with a verdict: proceed, fix or upgrade.",
     .risk = "read",
     .input = "{\"filePath\" | \"schematicPath\": \"C:/.../x.kicad_sch\"}",
     .example = "kicad_lint_schematic {\"filePath\":\"C:/p/top.kicad_sch\"}",
     .hint = "data.violations[{type, severity, description, items}] and data.summary {total, errors, warnings, info} "
             "come from kicad-cli sch erc --severity-all over the whole hierarchy; data.fileFormat names the file's "
             "version and formatAge. _hint is the verdict: \xE2\x9D\x8C errors, \xE2\x9A\xA0\xEF\xB8\x8F "
             "warnings only, \xE2\x9C\x85 clean; reportMissing:true means kicad-cli wrote no report, so there is "
             "no verdict. A board given here answers wrong_file_type; an old sheet that kicad-cli refuses says to "
             "run kicad-cli sch upgrade (kicad_format_upgrade runs it). The sheet is only read.",
     .related = {"kicad_lint_board", "kicad_format_upgrade", "kicad_run_erc", "kicad_open_schematic"},
     .pitfalls = {"Pass the root sheet: ERC of a sub-sheet alone misses what its parent connects.",
                  "Footprint-link warnings depend on the footprint libraries KiCad's tables list on this machine."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Cli,
     .args = kLintSchematicArgs,
     .run = serve_object<verbs_lint::lint_schematic>},
    {.name = "kicad_lint_library",
     .summary = "Check a symbol library, a footprint file or a footprint folder before installing or shipping it: "
                "structural checks, an inventory, KiCad's own verdict (kicad-cli must load every file), and the "
                "maker's content rules for pads, courtyard, origin, silkscreen, 3D body, description, pins, "
                "footprint link and part number.",
     .risk = "read",
     .input = "{\"libraryPath\" | \"filePath\": \"C:/.../x.kicad_sym\" | \"C:/.../x.kicad_mod\" | \"C:/.../x.pretty\", "
              "\"names\"?: [\"R_0603\"]}",
     .example = "kicad_lint_library {\"libraryPath\":\"C:/p/parts.pretty\"}",
     .hint = "findings[{name, kind, rule, severity, detail}] with errors, warnings and infos; ok is true only with no "
             "error, nothing unread and KiCad accepting every file. A file KiCad refuses is the finding "
             "tool_refuses_file: do not install it. unread lists files or symbols that could not be read. A symbol "
             "library's linked footprints are read for the pin-to-pad rules and named in footprintsReferenced. "
             "kicadParser ok null is no verdict (kicad-cli missing, not starting or too slow), never a refusal. "
             "data.summary.formatAges labels each file version (pre-KiCad-7, KiCad 7 ... KiCad 10). _hint is the "
             "verdict: \xE2\x9D\x8C do not install, \xE2\x9A\xA0\xEF\xB8\x8F read the warnings, \xE2\x9C\x85 "
             "safe. Nothing is written.",
     .related = {"kicad_install_library", "kicad_format_upgrade", "kicad_list_footprints"},
     .pitfalls = {"Only KiCad's verdict says a file will load: structural checks passing is not enough.",
                  "names narrows the content rules to those symbols or footprints; the structural checks still cover "
                  "every file."},
     .timeoutSeconds = 130,
     .mechanism = Mechanism::Cli,
     .args = kLintLibraryArgs,
     .run = serve_object<verbs_lint::lint_library>},
    {.name = "kicad_format_upgrade",
     .summary = "Rewrite a KiCad board, schematic, symbol library, footprint or footprint folder in the current file "
                "format with kicad-cli's upgrade command, keeping a backup of each file first.",
     .risk = "write",
     .input = "{\"filePath\": \"C:/.../x.kicad_pcb\" | \"C:/.../x.kicad_sch\" | \"C:/.../x.kicad_sym\" | "
              "\"C:/.../x.kicad_mod\" | \"C:/.../x.pretty\", \"kind\"?: \"pcb\" | \"sch\" | \"sym\" | \"fp\", "
              "\"force\"?: false}",
     .example = "kicad_format_upgrade {\"filePath\":\"C:/p/old.kicad_sym\",\"kind\":\"sym\"}",
     .hint = "kind is inferred from the extension (.kicad_pcb pcb, .kicad_sch sch, .kicad_sym sym, .kicad_mod and "
             ".pretty fp; a folder by the files directly in it). Each file the run may rewrite is first copied to "
             "{file}.zelk-bak ({folder}.zelk-bak/ for a folder); backups lists those of the files it changed. Every "
             "changed file is read back: a run that fails, times out or leaves a file that does not read as its kind "
             "puts every file back (restored:true). exitCode and stderr are kicad-cli's own; upgrade_failed is "
             "kicad-cli refusing the file. force:true resaves a file that is already current. Close and reopen any "
             "KiCad window holding the file, then run the matching lint verb to confirm.",
     .related = {"kicad_lint_board", "kicad_lint_schematic", "kicad_lint_library"},
     .pitfalls = {"Boards and schematics upgrade only with KiCad 10's kicad-cli (pcb upgrade and sch upgrade are new "
                  "there): with only an older KiCad the answer is not_supported and nothing is touched. Symbol and "
                  "footprint libraries upgrade with any kicad-cli.",
                  "A schematic upgrades one sheet file: upgrade each sub-sheet file of a hierarchy too.",
                  "A KiCad older than the new format can no longer open the file: the backup can."},
     .timeoutSeconds = 180,
     .mechanism = Mechanism::Cli,
     .args = kFormatUpgradeArgs,
     .run = serve_object<verbs_lint::format_upgrade>},
};

}  // namespace

std::span<const VerbSpec> lint_catalogue() { return kLintSlice; }

}  // namespace trelvo
