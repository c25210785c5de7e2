// Catalogue records of the project family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/project/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// The arguments each verb takes (the road hands its handler these alone).
constexpr ArgDecl kProjectCreateArgs[] = {
    takes::path("parentDir", "directory dir", kRequired), takes::text("name", {}, kRequired), takes::text("title"),
    takes::number("layers"), takes::text("fabRules"), takes::object("textVariables"), takes::flag("dryRun")};
constexpr ArgDecl kProjectInfoArgs[] = {takes::path("projectPath", "filePath path", kRequired)};
constexpr ArgDecl kProjectRenameArgs[] = {
    takes::path("projectPath", "filePath path", kRequired), takes::text("newName", "name", kRequired),
    takes::flag("dryRun")};
constexpr ArgDecl kProjectSnapshotArgs[] = {
    takes::path("projectPath", "filePath path", kRequired), takes::text("label"), takes::flag("pdfs")};

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kProjectSlice[] = {
    {.name = "kicad_project_create",
     .summary = "Create a new KiCad 10 project folder: <name>.kicad_pro, a blank .kicad_sch and a blank .kicad_pcb (2 to 32 copper layers), optional title and text variables; a fab rules name is recorded to stage later.",
     .risk = "write",
     .input = "{\"parentDir\": \"C:/work\", \"name\": \"my-board\", \"title\"?, \"layers\"?: 2, \"fabRules\"?, \"textVariables\"?: {\"REV\": \"A\"}, \"dryRun\"?: false}",
     .example = "kicad_project_create {\"parentDir\":\"C:/work\",\"name\":\"sensor\",\"layers\":4,\"title\":\"Sensor\",\"dryRun\":true}",
     .hint = "Makes parentDir/name/ with the three files (KiCad 10 formats, read by KiCad 10 only). fabRules is recorded as the text variable FAB_RULES; _next suggests kicad_set_design_rules to stage it.",
     .related = {"kicad_project_info", "kicad_set_design_rules", "kicad_show_project"},
     .pitfalls = {"A folder that already holds a .kicad_pro, or a schematic or board of the new name, is refused (project_exists): nothing is written over.", "layers must be even, 2 to 32."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kProjectCreateArgs,
     .traits = kStandardNamed,
     .run = serve_object<verbs_project_file::project_create>},
    {.name = "kicad_project_info",
     .summary = "A project at a glance: name, files with sizes and dates, the schematic sheet tree, the board (layers, footprints, nets, size), text variables, net classes, last modified, and KiCad lock files.",
     .risk = "read",
     .input = "{\"projectPath\": \"C:/work/sensor/sensor.kicad_pro\" | the project folder | its .kicad_sch or .kicad_pcb}",
     .example = "kicad_project_info {\"projectPath\":\"C:/work/sensor\"}",
     .hint = "Files only. locks not empty means a document of the project is open in KiCad: file edits made now are overwritten when the editor saves.",
     .related = {"kicad_project_rename", "kicad_project_snapshot"},
     .pitfalls = {"An editor open without a lock file is not detected."},
     .timeoutSeconds = 30,
     .mechanism = Mechanism::File,
     .args = kProjectInfoArgs,
     .traits = kStandardNamed,
     .run = serve_object<verbs_project_file::project_info>},
    {.name = "kicad_project_rename",
     .summary = "Rename a project: the .kicad_pro, root .kicad_sch, .kicad_pcb, .kicad_prl (and .kicad_dru, backups folder), with the references inside updated (project file entries, every schematic's instance headers, the board's sheet references and title). Refused while KiCad has the project open.",
     .risk = "write",
     .input = "{\"projectPath\", \"newName\": \"new-name\", \"dryRun\"?: false}",
     .example = "kicad_project_rename {\"projectPath\":\"C:/work/sensor\",\"newName\":\"sensor-v2\",\"dryRun\":true}",
     .hint = "dryRun returns the plan with locks and windows. The folder keeps its name and child sheet files keep theirs; every rewritten file is checked before anything is written, and a failure before the removes puts the old project back.",
     .related = {"kicad_project_info", "kicad_show_project"},
     .pitfalls = {"Refused (project_open) while lock files or KiCad windows show the project: close it in KiCad first.", "Files outside the folder that name the old files keep the old names."},
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .args = kProjectRenameArgs,
     .traits = kStandardNamed,
     .run = serve_object<verbs_project_file::project_rename>},
    {.name = "kicad_project_snapshot",
     .summary = "Timestamped copy of the project's files into <project>/snapshots/<stamp>[-label]/, plus schematic and board PDFs made with kicad-cli.",
     .risk = "write",
     .input = "{\"projectPath\", \"label\"?: \"before-reroute\", \"pdfs\"?: true}",
     .example = "kicad_project_snapshot {\"projectPath\":\"C:/work/sensor\",\"label\":\"before reroute\"}",
     .hint = "Copies what is on disk (an editor's unsaved changes are not in it); libraries in sub-folders are not copied. Without kicad-cli the copy still happens and pdfNote says why there are no PDFs.",
     .related = {"kicad_project_info"},
     .pitfalls = {"Snapshots live inside the project folder: ignore snapshots/ in version control if unwanted."},
     .timeoutSeconds = 300,
     .mechanism = Mechanism::Cli,
     .args = kProjectSnapshotArgs,
     .traits = kStandardNamed,
     .run = serve_object<verbs_project_file::project_snapshot>},
};

}  // namespace

std::span<const VerbSpec> project_catalogue() { return kProjectSlice; }

}  // namespace trelvo
